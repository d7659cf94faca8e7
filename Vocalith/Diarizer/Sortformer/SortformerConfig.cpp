/*
 * Builds Sortformer configurations and decides whether one fits a model. A table of chunk geometry
 * keyed by variant feeds both defaultConfiguration and the variant check, while the named presets
 * repeat the same numbers as literals, so a change to a variant has to be made in both places.
 * SortformerConfig::make is the route for values chosen by a caller: it rejects or clamps them,
 * which the presets and direct writes to the fields do not. Frame counts and the frame duration
 * are derived from the fields on each call, so they follow later edits.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"

#include <algorithm>
#include <cstdint>

namespace vocalith::ModelNames::Sortformer {
namespace {

// The chunk geometry each exported model was traced with.
struct VariantShape {
    int chunkLen;
    int chunkRightContext;
    int fifoLen;
    int spkcacheUpdatePeriod;
};

// The V2 and V2_1 releases of a variant share one shape. For the balanced pair, {6, 7, 188, 144}
// gives a window of 6 + 1 + 7 = 14 model frames, or 112 mel frames.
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
    // Reached only for a value outside the enumerators; it gets the fast shape, so the function
    // has a result on every path.
    return {6, 7, 40, 31};
}

// These three do not vary by variant, which is why they stand outside the table. Both
// defaultConfiguration and isCompatible read them, so the two cannot disagree.
constexpr int kChunkLeftContext = 1;
constexpr int kSubsamplingFactor = 8;
constexpr int kSpkcacheLen = 188;

}  // namespace

// Sets every field itself and leans on no member initialiser, so the result stays tied to the
// variant even if the struct's defaults change.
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
    // Only the sum of the three lengths counts here, not how it is split. The first operand is
    // widened so that the additions run in 64 bits.
    const long long window =
        static_cast<long long>(config.chunkLen) + config.chunkLeftContext + config.chunkRightContext;
    const long long factor = config.subsamplingFactor;
    // The zero test must come first, since the remainder and the division would otherwise divide
    // by zero. The remainder test stops a rounded quotient from matching: 112 expected frames with
    // a factor of 8 need a window of 14, while a factor of 5 fails outright.
    const bool framesMatch = factor != 0 && expectedFrames % factor == 0 && window == expectedFrames / factor;
    // spkcacheUpdatePeriod is left out, so a configuration that differs only in it still counts as
    // compatible.
    return framesMatch && config.fifoLen == s.fifoLen && config.spkcacheLen == kSpkcacheLen;
}

std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

}  // namespace vocalith::ModelNames::Sortformer

namespace vocalith {
namespace {

using ModelNames::Sortformer::Variant;

// Fields not passed in keep their member initialisers, among them the left context of 1 and the
// cache length of 188. Nothing is clamped, so the arguments must already satisfy the limits that
// make enforces.
SortformerConfig preset(Variant variant, int chunkLen, int chunkRightContext, int fifoLen, int spkcacheUpdatePeriod) {
    SortformerConfig config;
    config.modelVariant = variant;
    config.chunkLen = chunkLen;
    config.chunkRightContext = chunkRightContext;
    config.fifoLen = fifoLen;
    config.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
    return config;
}

}  // namespace

SortformerConfig SortformerConfig::make(std::optional<Variant> modelVariant,
                                        ModelNames::Sortformer::ModelPrecision precision, int chunkLen,
                                        int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                        int spkcacheUpdatePeriod, float silenceThreshold, int spkcacheSilFramesPerSpk,
                                        float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                        float weakBoostRate, float minPosScoresRate, bool debugMode) {
    if (chunkLeftContext < 0 || chunkRightContext < 0)
        throw SortformerError::configurationError("chunk contexts must not be negative");
    if (fifoLen < 0) throw SortformerError::configurationError("fifoLen must not be negative");
    if (spkcacheSilFramesPerSpk < 0)
        throw SortformerError::configurationError("spkcacheSilFramesPerSpk must not be negative");
    SortformerConfig config;
    config.modelVariant = modelVariant;
    config.precision = precision;
    config.chunkLen = std::max(chunkLen, 1);
    config.chunkLeftContext = chunkLeftContext;
    config.chunkRightContext = chunkRightContext;
    config.fifoLen = fifoLen;
    // Every length below is later multiplied by the mel frames per model frame and the embedding
    // width; keep those products far inside 32 bits.
    constexpr int64_t kLimit = 1 << 20;
    // One speech frame plus the silence frames for each slot: with 3 silence frames and 4 speakers
    // this is (3 + 1) * 4 = 16. It is widened before the + 1, which would overflow an int at its
    // maximum.
    const int64_t minCache = (static_cast<int64_t>(spkcacheSilFramesPerSpk) + 1) * config.numSpeakers;
    // This has to precede the int arithmetic on fifoLen + chunkLen below, which is then bounded by
    // twice the limit.
    if (static_cast<int64_t>(config.chunkLen) + chunkLeftContext + chunkRightContext > kLimit || fifoLen > kLimit ||
        spkcacheLen > kLimit || minCache > kLimit)
        throw SortformerError::configurationError("chunk, FIFO or cache lengths are too large");
    config.spkcacheLen = static_cast<int>(std::max<int64_t>(spkcacheLen, minCache));
    // The outer max wins, so the period is never below chunkLen. With chunkLen 6 and fifoLen 40
    // the range is 6 to 46: a request of 144 becomes 46, 2 becomes 6 and 31 stays.
    config.spkcacheUpdatePeriod = std::max(config.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + config.chunkLen));
    config.silenceThreshold = silenceThreshold;
    config.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    config.predScoreThreshold = predScoreThreshold;
    config.scoresBoostLatest = scoresBoostLatest;
    config.strongBoostRate = strongBoostRate;
    config.weakBoostRate = weakBoostRate;
    config.minPosScoresRate = minPosScoresRate;
    config.debugMode = debugMode;
    return config;
}

SortformerConfig SortformerConfig::fastV2() { return preset(Variant::fastV2, 6, 7, 40, 31); }
SortformerConfig SortformerConfig::fastV2_1() { return preset(Variant::fastV2_1, 6, 7, 40, 31); }
SortformerConfig SortformerConfig::balancedV2() { return preset(Variant::balancedV2, 6, 7, 188, 144); }
SortformerConfig SortformerConfig::balancedV2_1() { return preset(Variant::balancedV2_1, 6, 7, 188, 144); }
SortformerConfig SortformerConfig::highContextV2() { return preset(Variant::highContextV2, 340, 40, 40, 340); }
SortformerConfig SortformerConfig::highContextV2_1() { return preset(Variant::highContextV2_1, 340, 40, 40, 340); }
SortformerConfig SortformerConfig::efficientV2_1() { return preset(Variant::efficientV2_1, 25, 7, 40, 31); }

float SortformerConfig::frameDurationSeconds() const {
    // For the defaults, 8 * 160 / 16000 = 0.08.
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

int64_t SortformerConfig::chunkMelFrames() const {
    // Three ints summed and multiplied by a fourth can pass 64 bits only for absurd settings.
    const __int128 frames =
        (static_cast<__int128>(chunkLen) + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    // The range is tested before the narrowing cast, which would otherwise silently lose the high
    // bits.
    if (frames > INT64_MAX || frames < INT64_MIN)
        throw SortformerError::configurationError("the chunk's mel frame count does not fit 64 bits");
    return static_cast<int64_t>(frames);
}

// With the defaults 8 * 6 = 48 mel frames, the distance the stream advances per full chunk.
int64_t SortformerConfig::coreFrames() const { return static_cast<int64_t>(subsamplingFactor) * chunkLen; }

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    // Compares the total window in mel frames, so the variant, the precision and the scoring
    // thresholds play no part.
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace vocalith
