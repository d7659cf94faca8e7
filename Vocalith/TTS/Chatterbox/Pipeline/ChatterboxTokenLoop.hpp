#pragma once
// The token-model half of both Chatterbox engines' requests: one prefill prediction whose key-value
// caches seed the stateful decode model, then token after token on that state until the stop token
// or the step limit. What the engines do differently is their `Steps` (see decode()): how a token
// is chosen from the scores they hold, what the step input carries for it and which step outputs
// they read back; the rest (the feature names, the position input, the order of the checks, the
// timing and the stop rules) is this one loop.
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vocalith::ChatterboxTokenLoop {

// Throws ChatterboxError processingFailed "model set not loaded" unless every model and the
// tokenizer of the set are there.
template <class Models>
void requireLoaded(const Models& m) {
    if (!m.tokenizer || !m.prefill || !m.decode || !m.flow || !m.vocoder)
        throw ChatterboxError::processingFailed("model set not loaded");
}

struct Prefilled {
    std::shared_ptr<coreml::MLMultiArray> logits;
    std::shared_ptr<coreml::MLMultiArray> alignAttn;  // only when asked for
    std::shared_ptr<coreml::MLState> state;           // the decode model's, holding the prefill's caches
    double seconds = 0;                               // the prefill prediction
};

enum class AlignmentOutput { skip, read };

// The prefill model over `embeds` of which `inputLength` rows are the prompt; its "logits",
// "align_attn" when asked for, and its caches "kv_k" and "kv_v" of layerCount × layerElements
// values written into a new state of `decode` (the caches are not kept otherwise). Throws
// ChatterboxError processingFailed "prefill outputs missing", a cache named with its size when it
// is short, and what the state seeding throws.
Prefilled prefill(coreml::MLModel& prefillModel, const coreml::MLModel& decode,
                  const std::shared_ptr<coreml::MLMultiArray>& embeds, std::int64_t inputLength,
                  std::int64_t layerCount, std::int64_t layerElements, AlignmentOutput alignment);

struct Limits {
    std::int64_t inputLength = 0;      // the prefill's rows: the first step's position
    std::int64_t maxSteps = 0;         // the last decode output is not sampled
    std::int64_t stopToken = 0;        // ends the loop; never a speech token
    std::int64_t speechVocabSize = 0;  // the tokens below it are speech
    // ChatterboxError generationTooLong as soon as the speech tokens exceed it.
    std::optional<std::int64_t> speechBudget;
};

struct Decoded {
    std::vector<std::int64_t> speech;  // the sampled speech tokens, in order
    std::int64_t steps = 0;            // tokens sampled, the stop token included
    double seconds = 0;                // after the cache seeding to the end of the loop
};

// What an engine gives the loop. begin() takes the prefill's outputs (inside the decode timing);
// choose(step) draws the next token from the scores held (and keeps its own history); fill() writes
// the step input for `token` at `step`; take() reads a decode prediction's outputs for the next choice.
template <class S>
concept Steps = requires(S steps, const Prefilled& prefilled, coreml::MLMultiArray& input,
                         const coreml::MLFeatureProvider& outputs, std::int64_t value) {
    steps.begin(prefilled);
    { steps.choose(value) } -> std::convertible_to<std::int64_t>;
    steps.fill(input, value, value);
    steps.take(outputs, value);
};

// Token by token on `decode` with `state`: a step input of `stepRows` rows of `hiddenSize` floats
// ("inputs_embeds") and the position inputLength + step ("cur_len"). Throws
// ChatterboxError processingFailed "no speech tokens generated" when the loop ends without one, the
// budget's generationTooLong, and what the steps and the model throw.
template <Steps S>
Decoded decode(S& steps, coreml::MLModel& decode, coreml::MLState& state, const Prefilled& prefilled,
               std::int64_t stepRows, std::int64_t hiddenSize, const Limits& limits) {
    namespace PipelineSteps = ChatterboxPipelineSteps;
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    Decoded decoded;
    const auto start = std::chrono::steady_clock::now();
    steps.begin(prefilled);
    const auto stepInput = MLMultiArray::make({stepRows, 1, hiddenSize}, MLMultiArrayDataType::float32);
    const auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider stepInputs(
        {{"inputs_embeds", PipelineSteps::arrayFeature(stepInput)}, {"cur_len", PipelineSteps::arrayFeature(curLen)}});
    for (std::int64_t n = 0;; ++n) {
        const std::int64_t token = steps.choose(n);
        decoded.steps = n + 1;
        if (token == limits.stopToken) break;
        if (token < limits.speechVocabSize) decoded.speech.push_back(token);
        const auto speechCount = static_cast<std::int64_t>(decoded.speech.size());
        if (limits.speechBudget && speechCount > *limits.speechBudget)
            throw ChatterboxError(ChatterboxError::GenerationTooLong{speechCount, *limits.speechBudget});
        steps.fill(*stepInput, token, n);
        curLen->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(limits.inputLength + n);
        const auto outputs = decode.prediction(stepInputs, state);
        steps.take(*outputs, n);
        // The last decode output is not sampled.
        if (n + 1 >= limits.maxSteps) break;
    }
    decoded.seconds = secondsSince(start);
    if (decoded.speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    return decoded;
}

}  // namespace vocalith::ChatterboxTokenLoop
