/*
 * Picks the encoder's input length for a frame count and converts the precision setting to and
 * from its text form.
 */
#include "Vocalith/ASR/Paraformer/ParaformerConfig.hpp"

namespace vocalith {

int ParaformerConfig::pickEncoderBucket(int64_t frames) {
    // The buckets ascend, so the first fit is the smallest: 128 frames give 128, 300 give 512.
    for (int bucket : encoderBuckets)
        if (bucket >= frames) return bucket;
    return encoderBuckets.back();
}

std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return ParaformerPrecision::fp16;
    if (rawValue == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

}  // namespace vocalith
