/*
 * Supplies the encoder's frame lengths, the choice of a length for a recording, and the conversion
 * between precisions and their text names.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace vocalith {

const std::vector<int>& SenseVoiceConfig::buckets() {
    static const std::vector<int> list{128, 256, 512, 1024, 1800};
    return list;
}

int SenseVoiceConfig::maxFrames(const std::vector<int>& buckets) { return buckets.empty() ? 1800 : buckets.back(); }

// Needs ascending buckets, since the first that fits wins: with the defaults 300 frames give 512.
// For 2000 frames the answer is 1800, smaller than asked, so the caller must cut its frames first.
int SenseVoiceConfig::pickBucket(int64_t frames, const std::vector<int>& buckets) {
    for (int bucket : buckets)
        if (bucket >= frames) return bucket;
    return maxFrames(buckets);
}

std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        // Leaves the switch for the shared return below, which also gives values outside the
        // enumeration a defined result.
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (rawValue == "int8") return SenseVoiceEncoderPrecision::int8;
    if (rawValue == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

}  // namespace vocalith
