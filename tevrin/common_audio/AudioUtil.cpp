/*
 * Converts samples one at a time between 16-bit integers, unit-scale floats and 16-bit-scale
 * floats, and averages interleaved channels to mono. Both float-to-16-bit slices go through one
 * rounding function, and the float-to-float forms share one clamp. Nothing is kept between calls.
 * Lengths are checked before the first sample is written, so a mismatch stops the process with the
 * destination untouched.
 */
#include "tevrin/common_audio/AudioUtil.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevrin::audio_util {
namespace {

constexpr float kScale = 32768.0f;
// An exact power of two, so multiplying by it gives the same result as dividing by kScale.
constexpr float kInverseScale = 1.0f / 32768.0f;

void requireSameLength(std::size_t a, std::size_t b) { check(a == b, "slice length mismatch"); }

// Both comparisons are false for NaN, which therefore falls through as v.
float clampKeepingNan(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

void checkDownmix(std::size_t interleavedLength, std::size_t numFrames, std::size_t numChannels,
                  std::size_t monoLength) {
    check(numChannels > 0, "num_channels must be > 0");
    check(numFrames > 0, "num_frames must be > 0");
    // Dividing the maximum avoids a wrapped product that could match the length by chance; the
    // zero-channel check has to come first.
    const bool fits = numFrames <= std::numeric_limits<std::size_t>::max() / numChannels;
    check(fits && numFrames * numChannels == interleavedLength, "interleaved length mismatch");
    check(monoLength >= numFrames, "mono buffer too short");
}

}  // namespace

std::int16_t floatS16ToS16(float v) {
    // Casting NaN to an integer is undefined, so it must leave before the cast.
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -32768.0f, 32767.0f);
    // The bias is added in single precision, as the conversion is defined.
    v = v < 0.0f ? v - 0.5f : v + 0.5f;
    // The cast drops the fraction: 2.5 became 3.0 and gives 3, -2.5 gives -3. At the limits
    // 32767.5 and -32768.5 still truncate into the 16-bit range.
    return static_cast<std::int16_t>(static_cast<std::int32_t>(v));
}

void floatToS16Slice(std::span<const float> source, std::span<std::int16_t> destination) {
    requireSameLength(source.size(), destination.size());
    // Unit-scale 1.0 becomes 32768 and is clamped to 32767, while -1.0 reaches -32768 exactly.
    for (std::size_t i = 0; i < source.size(); ++i) destination[i] = floatS16ToS16(kScale * source[i]);
}

void floatS16ToS16Slice(std::span<const float> source, std::span<std::int16_t> destination) {
    requireSameLength(source.size(), destination.size());
    for (std::size_t i = 0; i < source.size(); ++i) destination[i] = floatS16ToS16(source[i]);
}

void s16ToFloatSlice(std::span<const std::int16_t> source, std::span<float> destination) {
    requireSameLength(source.size(), destination.size());
    for (std::size_t i = 0; i < source.size(); ++i) destination[i] = static_cast<float>(source[i]) / kScale;
}

void s16ToFloatS16Slice(std::span<const std::int16_t> source, std::span<float> destination) {
    requireSameLength(source.size(), destination.size());
    for (std::size_t i = 0; i < source.size(); ++i) destination[i] = static_cast<float>(source[i]);
}

void floatS16ToFloatSlice(std::span<const float> source, std::span<float> destination) {
    requireSameLength(source.size(), destination.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        destination[i] = clampKeepingNan(source[i], -kScale, kScale) * kInverseScale;
    }
}

void floatS16ToFloatSliceInplace(std::span<float> samples) {
    for (float& v : samples) v = clampKeepingNan(v, -kScale, kScale) * kInverseScale;
}

void floatToFloatS16Slice(std::span<const float> source, std::span<float> destination) {
    requireSameLength(source.size(), destination.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        destination[i] = clampKeepingNan(source[i], -1.0f, 1.0f) * kScale;
    }
}

void floatToFloatS16SliceInplace(std::span<float> samples) {
    for (float& v : samples) v = clampKeepingNan(v, -1.0f, 1.0f) * kScale;
}

void downmixInterleavedToMonoF32(std::span<const float> interleaved, std::size_t numFrames, std::size_t numChannels,
                                 std::span<float> mono) {
    checkDownmix(interleaved.size(), numFrames, numChannels, mono.size());
    const float channels = static_cast<float>(numChannels);
    for (std::size_t f = 0; f < numFrames; ++f) {
        // Starting from -0.0 keeps the sign when all channels are -0.0; a start of +0.0 would give
        // +0.0.
        float s = -0.0f;
        for (std::size_t c = 0; c < numChannels; ++c) s += interleaved[f * numChannels + c];
        mono[f] = s / channels;
    }
}

void downmixInterleavedToMonoI16(std::span<const std::int16_t> interleaved, std::size_t numFrames,
                                 std::size_t numChannels, std::span<std::int16_t> mono) {
    checkDownmix(interleaved.size(), numFrames, numChannels, mono.size());
    // 64-bit sums cannot overflow for any channel count; the quotient is a 16-bit mean.
    const auto channels = static_cast<std::int64_t>(numChannels);
    for (std::size_t f = 0; f < numFrames; ++f) {
        std::int64_t s = 0;
        for (std::size_t c = 0; c < numChannels; ++c) s += interleaved[f * numChannels + c];
        // Both operands are signed, so negative sums divide properly: -1 and -2 sum to -3 and give
        // -1.
        mono[f] = static_cast<std::int16_t>(s / channels);
    }
}

}  // namespace tevrin::audio_util
