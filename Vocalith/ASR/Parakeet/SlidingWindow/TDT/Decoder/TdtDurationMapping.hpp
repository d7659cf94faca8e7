#pragma once
// The joint model's duration class as a number of encoder frames.
#include <cstdint>
#include <vector>

namespace vocalith {

struct TdtDurationMapping {
    // durationBins[index]; throws ASRError::processingFailed "Duration bin index out of range: <index>"
    // when the index is outside the list.
    static int mapDurationBin(int64_t index, const std::vector<int>& durationBins);
};

}  // namespace vocalith
