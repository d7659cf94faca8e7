#pragma once
// The value types in which the recognisers hand back what they heard.
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include <cstdint>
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
};

// One decision of the vocabulary rescorer (VocabularyRescorer::RescoringResult names this type).
struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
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
};

}  // namespace vocalith
