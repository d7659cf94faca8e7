#pragma once
// Configuration of the Sortformer diarizer. Lengths count model frames (8 mel frames, 80 ms)
// unless they say mel frames. The member initialisers are the `default` preset;
// ModelNames::Sortformer::defaultConfiguration gives the values that match each exported model.
// numSpeakers, preEncoderDims, subsamplingFactor, sampleRate, melWindow, melStride, melFeatures
// and maxIndex are the model's constants: every preset and the initialiser set them as below.
#include "Vocalith/ModelNames.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int numSpeakers = 4;
    int preEncoderDims = 512;
    int subsamplingFactor = 8;
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    int melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int maxIndex = 99999;

    // The normalising initialiser: chunkLen at least 1, a cache long enough for one speech frame
    // and the silence frames of every slot, an update period between chunkLen and
    // fifoLen + chunkLen. Throws SortformerError.configurationError for a negative context, FIFO
    // or silence count, or lengths whose chunk arithmetic would not fit 32 bits.
    static SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                                 ModelNames::Sortformer::ModelPrecision precision, int chunkLen, int chunkLeftContext,
                                 int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                                 float silenceThreshold, int spkcacheSilFramesPerSpk, float predScoreThreshold,
                                 float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                 float minPosScoresRate, bool debugMode);

    // The presets of the published models (literal values).
    static SortformerConfig defaults() { return {}; }
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
    static SortformerConfig efficientV2_1();

    // 0.08 s for the presets, computed in 32-bit float.
    float frameDurationSeconds() const;
    // Mel frames of a full chunk with both contexts (the model's chunk input length); throws
    // SortformerError.configurationError when that does not fit 64 bits.
    int64_t chunkMelFrames() const;
    // Mel frames of a chunk's core.
    int64_t coreFrames() const;
    // Both drive a model with the same input shapes; throws as chunkMelFrames does.
    bool isCompatible(const SortformerConfig& other) const;

    bool operator==(const SortformerConfig&) const = default;
};

namespace ModelNames::Sortformer {
// The configuration the variant's exported model was built for.
SortformerConfig defaultConfiguration(Variant variant);
// Whether a configuration's chunk window, FIFO and speaker cache fit the variant's model.
bool isCompatible(Variant variant, const SortformerConfig& config);
// The configuration's bundle; none when it names no model variant.
std::optional<std::string> bundle(const SortformerConfig& config);
}  // namespace ModelNames::Sortformer

}  // namespace vocalith
