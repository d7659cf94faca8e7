#pragma once
#include "Vocalith/ModelNames.hpp"

#include <optional>
#include <string>

namespace vocalith {

// Configuration of the Sortformer diarizer. ModelNames::Sortformer::defaultConfiguration
// gives the values that match each exported model.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int numSpeakers = 0;
    int preEncoderDims = 0;
    int subsamplingFactor = 0;
    int chunkLen = 0;
    int chunkLeftContext = 0;
    int chunkRightContext = 0;
    int fifoLen = 0;
    int spkcacheLen = 0;
    int spkcacheUpdatePeriod = 0;
    int spkcacheSilFramesPerSpk = 0;
    bool debugMode = false;
    int sampleRate = 0;
    int melWindow = 0;
    int melStride = 0;
    int melFeatures = 0;
    float silenceThreshold = 0;
    float predScoreThreshold = 0;
    float scoresBoostLatest = 0;
    float strongBoostRate = 0;
    float weakBoostRate = 0;
    float minPosScoresRate = 0;
    int maxIndex = 0;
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
