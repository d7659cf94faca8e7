#pragma once
// A user's pronunciations of chosen Chinese words: each word maps to tokens that are either a
// pinyin syllable with a tone digit or raw bopomofo output copied unchanged. Consulted before the
// phonemiser's own dictionaries, longest match first.
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyin.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

struct MandarinCustomLexicon {
    struct Bopomofo {
        std::string text;
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    using Entries = std::map<std::string, std::vector<Token>>;
    using TokenTexts = std::map<std::string, std::vector<std::string>>;

    Entries entries;
    int maxKeyCharCount = 0;  // grapheme clusters of the longest word

    MandarinCustomLexicon() = default;
    explicit MandarinCustomLexicon(Entries entries);
    // Validates every token; throws KokoroAneError.inputProcessingFailed.
    static MandarinCustomLexicon fromTokenTexts(const TokenTexts& entries);

    static const MandarinCustomLexicon& empty();
    std::size_t count() const { return entries.size(); }
    bool isEmpty() const { return entries.empty(); }
    // This lexicon's entries plus the other's; the other's tokens win for a shared word.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    // Lines "word token…", "#" comments; a CR before each LF is ignored. Throws
    // KokoroAneError.inputProcessingFailed.
    static MandarinCustomLexicon parse(std::string_view text);
    // A file beyond the cap of a custom lexicon is refused unread (KokoroAneError.inputProcessingFailed);
    // file errors propagate as std::filesystem::filesystem_error.
    static MandarinCustomLexicon load(const std::filesystem::path& file);

    bool operator==(const MandarinCustomLexicon&) const = default;
};

}  // namespace vocalith
