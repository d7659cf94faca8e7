#pragma once
// The legacy acoustic chain: seven models, run one after another, turn one sequence of token ids,
// the two halves of a style row and a speed into 24 kHz mono samples.
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith {

// Where the chain takes its models from: the model store.
class KokoroAneModelSource {
public:
    virtual ~KokoroAneModelSource() = default;
    // The loaded model of a stage. Throws KokoroAneError::modelNotLoaded with its bundle name.
    virtual std::shared_ptr<const coreml::MLModel> model(KokoroAneStage stage) = 0;
};

namespace KokoroAneSynthesizer {

// Frames per token from the duration model's values: every value tested first (NaN or infinite:
// KokoroAneError::nonFiniteModelOutput), then each rounded half away from zero and held to
// 1 … KokoroAneConstants::maxAcousticFrames.
std::vector<std::int32_t> predictedDurations(std::span<const float> values);

// Runs the seven stages. Throws KokoroAneError: invalidVoicePack for a style half that is not 128
// values (before any model is asked for), modelNotLoaded from the source, predictionFailed,
// unexpectedOutputShape for a missing output, nonFiniteModelOutput for a duration that is NaN or
// infinite, acousticFramesExceedCap beyond 2000 frames; platform::CancellationError once `stop`
// is requested, seen between the stages or failing a prediction. Stage times are those of the
// predictions alone.
KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, KokoroAneModelSource& store,
                                    std::stop_token stop = {});

}  // namespace KokoroAneSynthesizer

}  // namespace vocalith
