#pragma once

#include <cmath>
#include <span>

namespace tevrin {

// The channels of one frame, each a run of samples on the 16-bit float scale; stages work in
// place on the first samples-per-channel of every run.
using ChannelViews = std::span<const std::span<float>>;
using ConstChannelViews = std::span<const std::span<const float>>;

constexpr int kFrameDurationMs = 10;
// A frame is speech when the detector's probability reaches this value.
constexpr float kVadConfidenceThreshold = 0.95f;
// The level of one 16-bit step: 20·log10(1/32768).
constexpr float kMinLevelDbfs = -90.309f;

// Level on the 16-bit scale to dBFS; everything at or below one step is the minimum level.
inline float floatS16ToDbfs(float v) {
    if (v <= 1.0f) return kMinLevelDbfs;
    return 20.0f * std::log10(v) + kMinLevelDbfs;
}

// At a frame without speech, the run of speech frames before it ends: a run long enough to count
// makes its tentative state the confirmed one, a shorter one falls back to the confirmed state. With
// runs of a single frame the tentative state alone is used, and neither changes.
template <typename State>
void endSpeechRun(int& runLength, int minRunFrames, State& tentative, State& confirmed) {
    if (minRunFrames > 1) {
        if (runLength >= minRunFrames) {
            confirmed = tentative;
        } else if (runLength > 0) {
            tentative = confirmed;
        }
    }
    runLength = 0;
}

}  // namespace tevrin
