#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include <utility>

namespace vocalith {

float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<RescoringResult>> replacements) const {
    return ASRResult{std::move(newText), confidence,          duration,           processingTime,         tokenTimings,
                     performanceMetrics, std::move(detected), std::move(applied), std::move(replacements)};
}

}  // namespace vocalith
