#pragma once
// The Paraformer engine's constants and its choice of encoder and decoder precision.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct ParaformerConfig {
    static constexpr int featureDim = 560;
    static constexpr int encoderDim = 512;
    static constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};
    static constexpr int decoderEncFrames = 512;
    static constexpr int decoderMaxTokens = 128;
    static constexpr int blankId = 0;
    static constexpr int sosId = 1;
    static constexpr int eosId = 2;
    static constexpr float cifThreshold = 1.0f;
    static constexpr float cifTailThreshold = 0.45f;
    static constexpr int sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;

    // The first bucket that holds `frames`; 1800 beyond the last.
    static int pickEncoderBucket(int64_t frames);
};

enum class ParaformerPrecision { fp16, int8 };

std::string_view rawValue(ParaformerPrecision precision);
// Exact, case-sensitive match of a raw value.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue);

}  // namespace vocalith
