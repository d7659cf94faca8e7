#pragma once
// A word bigram language model read from an ARPA text file (1- and 2-grams; higher orders are
// passed over), with scores in natural-log units.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace vocalith {

struct ARPAErrorCases {
    enum class Case { cannotOpen, tooLarge };
    struct CannotOpen {
        static constexpr Case errorCase = Case::cannotOpen;
        std::string path;
    };
    // Beyond the hub reader's cap of a language model; the reason names the file and the cap.
    struct TooLarge {
        static constexpr Case errorCase = Case::tooLarge;
        std::string path;
        std::string reason;
    };
    using Payload = std::variant<CannotOpen, TooLarge>;
    static std::string describe(const Payload& payload);
};

class ARPAError : public CaseError<ARPAErrorCases> {
public:
    using CaseError::CaseError;
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;
    // Longer lines are skipped with a warning without being held in memory whole.
    static constexpr size_t maxLineBytes = size_t{1} << 20;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    // Malformed lines (first field not a number, text that is not UTF-8, over-long lines) are
    // skipped with one warning each. Throws ARPAError: cannotOpen when the file is missing, not a
    // regular file (a pipe or device never ends) or cannot be opened, tooLarge beyond the cap of
    // HubFileKinds::languageModel; std::filesystem::filesystem_error when reading fails midway.
    static ARPALanguageModel load(const std::filesystem::path& from);

    // The bigram's log-probability when stored, else the previous word's backoff plus the word's
    // unigram log-probability (unkLogProb for an unknown word).
    float score(std::string_view word, const std::optional<std::string>& prev = std::nullopt) const;

    static const AppLogger& logger();

    bool operator==(const ARPALanguageModel&) const = default;
};

}  // namespace vocalith
