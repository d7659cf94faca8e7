#pragma once
// The LocalVQE model of the voice-activity kit (localVqeDelayBundle in VoiceActivityStandIns.hpp)
// written as an ML program that the runtime runs, with the same features, shapes and types: inputs
// "mic" and "ref" [1, n] and the recurrent state "in_tail" [1, 256]; outputs "enhanced" [1, n], the
// incoming tail followed by the first n − 256 values of mic − ref, and "out_tail" [1, 256], the last
// 256 values of mic − ref. The output lags the input by exactly 256 samples.
#include <cstdint>
#include <filesystem>

namespace programkit {

// Throws std::invalid_argument for a block shorter than the tail.
void writeLocalVqeProgramBundle(const std::filesystem::path& bundle, int64_t samplesPerCall);

}  // namespace programkit
