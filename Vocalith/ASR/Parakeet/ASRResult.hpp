#pragma once
// The value types in which the recognisers hand back what they heard, and their JSON form: keys
// are the field names; an absent optional field writes no key, and reads back absent from a
// missing key or a null. Reading fails with nlohmann::json::exception when a required key is
// missing or a value has the wrong type (an integer field given a fraction, a float field a
// number beyond the float range); unknown keys are ignored.
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// One recognised token; a leading "▁" (U+2581) in `token` marks the start of a word.
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the stream or file
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

// One word assembled from tokens; it carries no confidence.
struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
};

// One decision of the vocabulary rescorer (VocabularyRescorer::RescoringResult names this type).
struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;

    bool operator==(const RescoringResult&) const = default;
};

// The result of one recognition pass; built whole, a changed copy is a new value.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of recognised audio
    double processingTime = 0;  // wall seconds spent recognising
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<RescoringResult>> ctcReplacements;

    // Real-time factor in 32-bit arithmetic; infinite (or NaN) for a zero processing time.
    float rtfx() const;

    // A copy with the text and the three vocabulary-boosting fields replaced.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied,
                            std::optional<std::vector<RescoringResult>> replacements) const;

    bool operator==(const ASRResult&) const = default;
};

// Groups tokens into words: a token beginning with "▁" or a space starts a word (that one mark
// is dropped), others continue it; empty, "<blank>" and "<pad>" tokens are skipped. Words are
// trimmed of spaces and tabs (not line breaks) and dropped when nothing is left.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

void to_json(nlohmann::json& json, const TokenTiming& value);
void from_json(const nlohmann::json& json, TokenTiming& value);
void to_json(nlohmann::json& json, const WordTiming& value);
void from_json(const nlohmann::json& json, WordTiming& value);
void to_json(nlohmann::json& json, const RescoringResult& value);
void from_json(const nlohmann::json& json, RescoringResult& value);
void to_json(nlohmann::json& json, const ASRResult& value);
void from_json(const nlohmann::json& json, ASRResult& value);

}  // namespace vocalith
