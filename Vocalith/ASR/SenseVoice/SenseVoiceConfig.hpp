#pragma once
// The SenseVoice engine's constants and its choice of encoder precision.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vocalith {

struct SenseVoiceConfig {
    static constexpr int featureDim = 560;
    static const std::vector<int>& buckets();  // 128, 256, 512, 1024, 1800
    static constexpr int numQueryTokens = 4;
    static constexpr int blankId = 0;
    static constexpr int32_t defaultLanguage = 0;
    static constexpr int32_t defaultTextNorm = 15;
    static constexpr int sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;

    // The last bucket, 1800 for none.
    static int maxFrames(const std::vector<int>& buckets = SenseVoiceConfig::buckets());
    // The first bucket that holds `frames`, else the last; 1800 for no buckets.
    static int pickBucket(int64_t frames, const std::vector<int>& buckets = SenseVoiceConfig::buckets());
};

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

std::string_view rawValue(SenseVoiceEncoderPrecision precision);
// Exact, case-sensitive match of a raw value.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue);

}  // namespace vocalith
