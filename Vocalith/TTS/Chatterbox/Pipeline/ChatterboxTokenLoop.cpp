/*
 * Runs the prompt through the prefill model once and moves the resulting key-value caches into a
 * new state of the decode model, which the decode() loop then advances token by token. The outputs
 * are fetched and both cache sizes checked before that state is made, so an unusable prediction
 * throws before anything is seeded.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxTokenLoop.hpp"

#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "platform/coreml/MLState.hpp"

namespace vocalith::ChatterboxTokenLoop {

Prefilled prefill(coreml::MLModel& prefillModel, const coreml::MLModel& decode,
                  const std::shared_ptr<coreml::MLMultiArray>& embeds, std::int64_t inputLength,
                  std::int64_t layerCount, std::int64_t layerElements, AlignmentOutput alignment) {
    namespace PipelineSteps = ChatterboxPipelineSteps;
    const auto start = std::chrono::steady_clock::now();
    auto outputs = prefillModel.prediction(coreml::MLDictionaryFeatureProvider(
        {{"inputs_embeds", PipelineSteps::arrayFeature(embeds)},
         {"input_len", PipelineSteps::arrayFeature(PipelineSteps::lengthInput(inputLength))}}));
    const char* missing = "prefill outputs missing";
    Prefilled prefilled;
    prefilled.logits = PipelineSteps::modelOutput(*outputs, "logits", missing);
    if (alignment == AlignmentOutput::read)
        prefilled.alignAttn = PipelineSteps::modelOutput(*outputs, "align_attn", missing);
    auto kvK = PipelineSteps::modelOutput(*outputs, "kv_k", missing);
    auto kvV = PipelineSteps::modelOutput(*outputs, "kv_v", missing);
    // Stops the clock before the size checks and the seeding, so their time is in neither this
    // figure nor the one decode() measures.
    prefilled.seconds = secondsSince(start);

    // Each cache has to hold this many values by itself: 4 layers of 100 elements need 400 in kv_k
    // and another 400 in kv_v.
    const std::int64_t cacheValues = layerCount * layerElements;
    PipelineSteps::requireOutputSize("prefill", "kv_k", kvK->count(), cacheValues);
    PipelineSteps::requireOutputSize("prefill", "kv_v", kvV->count(), cacheValues);
    prefilled.state = decode.makeState();
    ChatterboxMLSupport::seedState(*prefilled.state, *kvK, *kvV, layerCount, layerElements);
    return prefilled;  // the caches live on in the state only
}

}  // namespace vocalith::ChatterboxTokenLoop
