#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace vocalith::ModelNames::Sortformer {
namespace {

// The chunk geometry each exported model was traced with.
struct VariantShape {
    int chunkLen;
    int chunkRightContext;
    int fifoLen;
    int spkcacheUpdatePeriod;
};

VariantShape shape(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
        case Variant::fastV2_1: return {6, 7, 40, 31};
        case Variant::balancedV2:
        case Variant::balancedV2_1: return {6, 7, 188, 144};
        case Variant::highContextV2:
        case Variant::highContextV2_1: return {340, 40, 40, 340};
        case Variant::efficientV2_1: return {25, 7, 40, 31};
    }
    return {6, 7, 40, 31};
}

constexpr int kChunkLeftContext = 1;
constexpr int kSubsamplingFactor = 8;
constexpr int kSpkcacheLen = 188;

}  // namespace

SortformerConfig defaultConfiguration(Variant variant) {
    const VariantShape s = shape(variant);
    SortformerConfig config;
    config.modelVariant = variant;
    config.precision = ModelPrecision::fp16;
    config.numSpeakers = 4;
    config.preEncoderDims = 512;
    config.subsamplingFactor = kSubsamplingFactor;
    config.chunkLen = s.chunkLen;
    config.chunkLeftContext = kChunkLeftContext;
    config.chunkRightContext = s.chunkRightContext;
    config.fifoLen = s.fifoLen;
    config.spkcacheLen = kSpkcacheLen;
    config.spkcacheUpdatePeriod = s.spkcacheUpdatePeriod;
    config.spkcacheSilFramesPerSpk = 3;
    config.debugMode = false;
    config.sampleRate = 16000;
    config.melWindow = 400;
    config.melStride = 160;
    config.melFeatures = 128;
    config.silenceThreshold = 0.2f;
    config.predScoreThreshold = 0.25f;
    config.scoresBoostLatest = 0.05f;
    config.strongBoostRate = 0.75f;
    config.weakBoostRate = 1.5f;
    config.minPosScoresRate = 0.5f;
    config.maxIndex = 99999;
    return config;
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
    const VariantShape s = shape(variant);
    // Mel frames per model chunk must match what the model was traced with. Compared by
    // division so that no configuration value can overflow the product.
    const long long expectedFrames =
        static_cast<long long>(s.chunkLen + kChunkLeftContext + s.chunkRightContext) * kSubsamplingFactor;
    const long long window =
        static_cast<long long>(config.chunkLen) + config.chunkLeftContext + config.chunkRightContext;
    const long long factor = config.subsamplingFactor;
    const bool framesMatch = factor != 0 && expectedFrames % factor == 0 && window == expectedFrames / factor;
    return framesMatch && config.fifoLen == s.fifoLen && config.spkcacheLen == kSpkcacheLen;
}

std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

}  // namespace vocalith::ModelNames::Sortformer
