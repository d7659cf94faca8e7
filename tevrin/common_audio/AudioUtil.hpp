#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Conversions between the engine's three sample formats: 16-bit integers, float in unit scale
// (full scale ±1) and float in 16-bit scale (full scale ±32768). Pair forms need source and
// destination of equal length ("slice length mismatch" stops the process otherwise).
namespace tevrin::audio_util {

// Conversions to 16 bits clamp first, then round halves away from zero; NaN gives 0.
void floatToS16Slice(std::span<const float> source, std::span<std::int16_t> destination);
void floatS16ToS16Slice(std::span<const float> source, std::span<std::int16_t> destination);
void s16ToFloatSlice(std::span<const std::int16_t> source, std::span<float> destination);
void s16ToFloatS16Slice(std::span<const std::int16_t> source, std::span<float> destination);
// Float-to-float conversions clamp and scale; NaN stays NaN.
void floatS16ToFloatSlice(std::span<const float> source, std::span<float> destination);
void floatS16ToFloatSliceInplace(std::span<float> samples);
void floatToFloatS16Slice(std::span<const float> source, std::span<float> destination);
void floatToFloatS16SliceInplace(std::span<float> samples);

// The 16-bit rounding of one 16-bit-scale float.
std::int16_t floatS16ToS16(float v);

// Mean of each frame's channels into mono[0 .. numFrames−1]; the rest of mono is left alone.
void downmixInterleavedToMonoF32(std::span<const float> interleaved, std::size_t numFrames, std::size_t numChannels,
                                 std::span<float> mono);
// Integer mean, truncated toward zero.
void downmixInterleavedToMonoI16(std::span<const std::int16_t> interleaved, std::size_t numFrames,
                                 std::size_t numChannels, std::span<std::int16_t> mono);

}  // namespace tevrin::audio_util
