#pragma once
// The LuxTTS grapheme-to-phoneme converter: English text to the engine's phoneme string (IPA with
// the stress marks "ˈ" and "ˌ", spaces and clause punctuation), from a pronunciation lexicon and
// auxiliary tables loaded once. Copies share the immutable tables and may be used from any thread.
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

class LuxTtsG2p {
public:
    // A lexicon row: the ordinary pronunciation and the position-dependent variants.
    struct Row {
        std::string mid;
        std::optional<std::string> final;
        std::optional<std::string> unstr;
        std::optional<std::string> vowel;
        std::optional<std::string> pause;
        std::optional<std::string> start;
        std::optional<std::string> rvar;
        bool operator==(const Row&) const = default;
    };
    struct PhraseEntry {
        std::optional<std::string> mid;
        std::optional<std::string> midcap;
        std::optional<std::string> final;
        std::optional<std::string> vowel;
        std::optional<std::string> start;
        std::optional<std::string> startcap;
        std::optional<std::string> rvar;
        bool atEndOnly = false;
    };
    using WordSet = std::unordered_set<std::string>;

    // The lexicon inflated at most (the real one is 2.4 MB); the compressed file is read under the
    // cap of a packed lexicon.
    static constexpr std::size_t maxInflatedLexiconBytes = std::size_t{256} << 20;
    // The table built from it at most: its entries, and the bytes of their words and pronunciations.
    // The shipped lexicon holds 105,709 entries of some 2.18 million such bytes, some 35 MB of table; both
    // caps are about 3.8 times those, room for a larger dictionary. Each entry costs some 330 bytes
    // however short its line, so without them short lines within the text's cap would build a table
    // of gigabytes; at the caps it is some 150 MB.
    static constexpr std::size_t maxLexiconEntries = 400'000;
    static constexpr std::size_t maxLexiconTableBytes = std::size_t{8} << 20;

    // From the resource folder beside the executable. LuxTtsError::tokenizerFailed
    // "bundled G2P resources missing" when it or a file in it is missing; else as below.
    LuxTtsG2p();
    // The raw-DEFLATE lexicon and the auxiliary JSON. Throws the file system's error for a file that
    // cannot be read, nlohmann::json::parse_error for an auxiliary file that is not JSON, and
    // LuxTtsError::tokenizerFailed: "cannot decompress lexicon: …", "lexicon is not UTF-8",
    // "malformed G2P aux JSON", or the cap a file or the lexicon's table exceeds.
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    // The whole normalisation pass, then phonemizeNormalized. LuxTtsError::inputTooLong for a text
    // over the front end's limit (FrontendTextLimit).
    std::string phonemize(std::string_view text) const;
    // Already normalised text to the phoneme string. LuxTtsError::inputTooLong for a text over the
    // front end's limit, or, when `sentBytes` states the size of the text it was written from, for
    // that over the limit or the text given over FrontendTextLimit::derivedBytes.
    std::string phonemizeNormalized(std::string_view text, std::size_t sentBytes = FrontendTextLimit::theText) const;

    // The row of the word ("’" read as "'"), else of its lower-cased form, else (for a word with
    // letters beyond ASCII) of its folded form (see folded); null when none.
    const Row* lookup(std::string_view word) const;
    // A word the lexicon lacks: -s forms of known words, letters, camel-case parts.
    std::string oovPron(std::string_view word) const;
    // The word's letters by name, the last stressed "ˈ" and the others "ˌ"; a word with letters beyond
    // ASCII by those of its folded form. Letters the table names not (another script's) are left out:
    // a word of none of its letters is the empty text.
    std::string spellLetters(std::string_view word) const;

    // The word with its letters beyond ASCII written as the lexicon spells its loan words: accents and
    // compatibility forms dropped (NFKD: "é" → "e", "ﬁ" → "fi", "Ａ" → "A"), and the letters that do not
    // decompose by their usual spelling (ß → ss, æ → ae, œ → oe, ø → o, ł → l, đ → d, þ → th, ð → d,
    // ı → i, ħ → h, ŧ → t, ŋ → ng, ŀ → l; a capital as "Ae" in a word of small letters, "AE" in one of
    // capitals, but ẞ as "ss" unless its word is of capitals). A letter that folds to nothing of ASCII
    // loses only its accents. None when nothing changes.
    static std::optional<std::string> folded(std::string_view word);
    // The -s ending after a pronunciation: "ɪz" after a sibilant, "s" after a voiceless sound, "z".
    static std::string suffixS(std::string_view pronunciation);
    // The name without its stress marks, `mark` put before its first vowel (or in front).
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    // The word split at case changes ("HTMLParser" gives "HTML", "Parser").
    static std::vector<std::string> camelParts(std::string_view word);

    const std::unordered_map<std::string, Row>& entries() const;
    const std::unordered_map<std::string, PhraseEntry>& phrases() const;
    std::int64_t maxPhraseLength() const;
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs() const;
    const WordSet& verbf() const;
    const WordSet& verbsf() const;
    const WordSet& nounf() const;
    const WordSet& pastf() const;
    const WordSet& verbextend() const;
    const WordSet& pauseWords() const;
    const WordSet& allcapsWords() const;
    const std::unordered_map<std::string, std::string>& letters() const;

    struct Tables;

private:
    std::shared_ptr<const Tables> tables_;
};

}  // namespace vocalith
