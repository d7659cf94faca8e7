#pragma once
// Filter-bank frames over digital silence, and re-centring of the bands on the frames that carry
// signal, so that zero padding does not shift the features.
#include <cstdint>
#include <span>
#include <vector>

namespace vocalith::SilenceAwareFbank {

inline constexpr std::int64_t hopSamples = 160;
inline constexpr std::int64_t windowSamples = 400;

// One flag per frame: true when the frame's 400-sample window (hop 160) holds no non-zero sample;
// a window past the end of the audio is silent. NaN counts as non-zero, −0.0 as zero.
std::vector<bool> silentFrames(std::span<const float> audio, std::int64_t frameCount);

// When some but not all frames are silent, subtracts from every frame of each of the first
// `bandCount` bands the band's mean over the voiced frames, and returns true; otherwise changes
// nothing and returns false. Element (band b, frame f) is at b × bandStride + f × frameStride; the
// caller guarantees that the buffer covers every band and the `silent.size()` frames.
bool recenter(float* features, std::int64_t bandCount, std::int64_t bandStride, std::int64_t frameStride,
              const std::vector<bool>& silent);

}  // namespace vocalith::SilenceAwareFbank
