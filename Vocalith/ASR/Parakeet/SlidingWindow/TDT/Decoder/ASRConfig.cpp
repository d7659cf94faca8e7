/*
 * Builds the engine's settings from caller-given values and bounds two of them on the way in. The
 * bounds are applied only in this constructor: the fields are public, so a later assignment can
 * store a value below them.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ASRConfig.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vocalith {

// A concurrency of 0 or -3 is stored as 1; a gap of 0.2 is stored as 0.5, while 2.0 stays 2.0.
ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, int64_t streamingThreshold, std::optional<bool> melChunkContext,
                     bool dualDecodeArbitration, bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max(1, parallelChunkConcurrency)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      seamGapRepairMinGapSeconds(std::isnan(seamGapRepairMinGapSeconds) ? 0.5
                                                                        : std::max(0.5, seamGapRepairMinGapSeconds)),
      seamTimingRealignment(seamTimingRealignment) {}

}  // namespace vocalith
