#pragma once

#include "sidecar/native/tandu-aec/tandu_aec.h"
#include "tevrin/pipeline/AudioProcessingConfig.hpp"
#include "tevrin/pipeline/StreamConfig.hpp"

namespace tevrin::ffi {

// Negative values become 0; the channel count keeps its low 16 bits.
StreamConfig toStreamConfig(const WapStreamConfig& format);
// Every flag is read by its lowest bit.
AudioProcessingConfig toPipelineConfig(const WapConfig& config);
// Absent stages show their defaults.
WapConfig toWapConfig(const AudioProcessingConfig& config);
WapStatistics toWapStatistics(const AudioProcessingStats& stats);

}  // namespace tevrin::ffi
