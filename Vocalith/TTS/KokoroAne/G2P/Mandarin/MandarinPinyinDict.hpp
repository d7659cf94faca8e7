#pragma once
// The Mandarin reading tables: single characters with their candidate readings (the first is the
// default) and multi-character phrases with one reading per character, from two compact byte files.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vocalith {

struct MandarinPinyinDictErrorCases {
    enum class Case { truncated };
    struct Truncated {
        static constexpr Case errorCase = Case::truncated;
        std::string part;  // where reading stopped
    };
    using Payload = std::variant<Truncated>;
    static std::string describe(const Payload& payload);
};

class MandarinPinyinDictError : public CaseError<MandarinPinyinDictErrorCases> {
public:
    using CaseError::CaseError;
};

struct MandarinPinyinDict {
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;
    using LoadError = MandarinPinyinDictError;

    Phrases phrases;
    Singles singles;
    int maxPhraseCharCount = 1;  // grapheme clusters of the longest phrase key, at least 1

    MandarinPinyinDict() = default;
    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Throw MandarinPinyinDictError (truncated) for a cut or malformed file; later records win.
    static Singles parseSingles(std::string_view data);
    static Phrases parsePhrases(std::string_view data);
    // A file beyond the cap of a reading table is refused unread, so that a wrong file under the
    // name fails before it is held whole (KokoroAneError.inputProcessingFailed); file errors
    // propagate as std::filesystem::filesystem_error.
    static MandarinPinyinDict load(const std::filesystem::path& singlesFile, const std::filesystem::path& phrasesFile);
};

}  // namespace vocalith
