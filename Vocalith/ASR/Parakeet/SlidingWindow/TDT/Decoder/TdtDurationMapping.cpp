/*
 * Turns the joint model's duration class into a frame count by a checked table lookup: with five
 * bins, index 4 is the last accepted and 5 throws.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include <string>

namespace vocalith {

int TdtDurationMapping::mapDurationBin(int64_t index, const std::vector<int>& durationBins) {
    if (index < 0 || index >= static_cast<int64_t>(durationBins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    return durationBins[static_cast<size_t>(index)];
}

}  // namespace vocalith
