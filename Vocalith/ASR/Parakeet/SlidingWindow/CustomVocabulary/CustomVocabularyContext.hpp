#pragma once
// A custom vocabulary: the user's terms (with aliases, weights, token ids and per-term thresholds)
// and the vocabulary-wide thresholds; the vocabulary file in its JSON and plain-text forms; and the
// loader that also provides the CTC model set and gives each term its CTC token ids. Problems with
// single terms are logged (category "CustomVocabulary") and never fail a load.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

struct CustomVocabularyLimits {
    // Terms are names and short phrases; a longer "term" is a pasted paragraph or a file that is not a
    // vocabulary, and would only cost time and stack wherever terms are matched.
    static constexpr std::size_t maxTermScalars = 256;
    // More than maxTermScalars Unicode scalars (counted on UTF-8 lead bytes; nothing is decoded).
    static bool tooLong(std::string_view text);
    // The text for a log line: at most its first 40 scalars, then "…" when cut.
    static std::string quoted(std::string_view text);
};

struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    std::optional<float> minSimilarity;  // in [0, 1]: below 0 and NaN become 0, above 1 becomes 1
    std::string textLowercased;          // derived from text; never serialised

    CustomVocabularyTerm() = default;
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    bool operator==(const CustomVocabularyTerm&) const = default;
};

// The JSON document of a vocabulary file.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;
};

// Keys as the fields; absent optionals are left out. Reading requires "text" (and "terms") and
// raises nlohmann::json::exception for a missing key or a value of another type.
void to_json(nlohmann::json& json, const CustomVocabularyTerm& term);
void from_json(const nlohmann::json& json, CustomVocabularyTerm& term);
void to_json(nlohmann::json& json, const CustomVocabularyConfig& config);
void from_json(const nlohmann::json& json, CustomVocabularyConfig& config);

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    int minTermLength = 3;

    // Terms and aliases of more than CustomVocabularyLimits::maxTermScalars are dropped with a
    // warning by both forms.
    // The JSON form. Throws CocoaFileError for the read (also beyond the hub reader's caps of a custom
    // vocabulary), nlohmann::json::exception for the document.
    static CustomVocabularyContext load(const std::filesystem::path& url);
    // The plain-text form: "term" or "term: alias, alias" per line, "#" comments. Throws
    // CocoaFileError for the read (also beyond the byte cap of a custom vocabulary) or text that is
    // not UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& url);
    // JSON when the first byte other than space, tab, LF or CR (after a UTF-8 byte-order mark) is
    // "{", else plain text, where a line starting with "{" or "[" is kept as a term with a warning.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& url);
    // Downloads (without force) and loads the CTC set of the variant, reads the file, and gives each
    // term the CTC tokenizer's ids of its text (dropping terms without any). Raises every error of
    // those steps unchanged.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                           CtcModelVariant ctcVariant);

private:
    struct Sanitized {
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    // Drops newlines and non-space white space when the text holds a control character (and only
    // then; never trims), and names what else is unusual about it.
    static Sanitized sanitizeVocabularyTerm(std::string_view text);
};

}  // namespace vocalith
