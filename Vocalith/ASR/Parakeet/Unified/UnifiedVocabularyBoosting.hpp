#pragma once
// The vocabulary-boosting session as the unified recognisers use it: one call that may replace
// recognised words by vocabulary terms.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// What rescoring made of one text.
struct UnifiedRescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    std::vector<std::string> detectedTerms;
};

class UnifiedVocabularyBoosting {
public:
    virtual ~UnifiedVocabularyBoosting() = default;
    // Token times are seconds from the first of the given 16 kHz samples. None when nothing can be
    // rescored. Never throws.
    virtual std::optional<UnifiedRescoreOutput> rescore(const std::string& text,
                                                        const std::vector<TokenTiming>& tokenTimings,
                                                        const std::vector<float>& audioSamples) = 0;
};

}  // namespace vocalith
