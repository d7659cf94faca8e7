#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSampler.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <string>

namespace vocalith {
namespace {

namespace N = ChatterboxNanoConstants;
namespace Steps = ChatterboxPipelineSteps;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void nanoCopyRow(float* out, const float* row, std::int64_t width) { std::copy_n(row, width, out); }

// [1, 512, H]: the conditioning rows as stored, text row `id` for each id, the start-of-speech
// row; zeros after.
std::shared_ptr<MLMultiArray> nanoPrefillEmbeds(const ChatterboxNanoModels& m, const std::vector<std::int64_t>& ids) {
    const std::int64_t h = m.layout.hiddenSize;
    const auto& cond = m.voice.condEmb;
    if (cond.cols != h || static_cast<std::int64_t>(cond.values.size()) < cond.rows * h)
        throw ChatterboxError::processingFailed("conditioning rows are not " + std::to_string(h) + " wide");
    auto array = MLMultiArray::make({1, N::prefillLength, h}, MLMultiArrayDataType::float32);
    float* out = array->dataAs<float>();
    nanoCopyRow(out, cond.values.data(), cond.rows * h);
    out += cond.rows * h;
    for (const std::int64_t id : ids) {
        nanoCopyRow(out, Steps::tableRow(m.tables.textEmb, "text_emb", id, h), h);
        out += h;
    }
    nanoCopyRow(out, Steps::tableRow(m.tables.speechEmb, "speech_emb", N::startSpeechToken, h), h);
    return array;
}

// The scores of a model's "logits", at least one per output token.
std::vector<float> nanoLogits(const MLMultiArray& array, const char* model) {
    auto logits = ChatterboxMLSupport::floatBuffer(array);
    Steps::requireOutputSize(model, "logits", static_cast<std::int64_t>(logits.size()), N::outputVocabSize);
    return logits;
}

}  // namespace

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(
    std::string_view text, float temperature, std::int64_t topK, float topP, float repetitionPenalty,
    std::uint64_t seed, const std::unique_lock<std::mutex>& isolation) const {
    assert(isolation.owns_lock());
    (void)isolation;
    const ChatterboxNanoModels& m = models_;
    Steps::requireFiniteSetting("temperature", temperature);
    Steps::requireFiniteSetting("top-p", topP);
    Steps::requireFiniteSetting("repetition penalty", repetitionPenalty);
    if (!m.tokenizer || !m.prefill || !m.decode || !m.flow || !m.vocoder)
        throw ChatterboxError::processingFailed("model set not loaded");

    const std::vector<std::int64_t> ids = m.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
    const std::int64_t c = m.voice.condEmb.rows;
    const auto idCount = static_cast<std::int64_t>(ids.size());
    const std::int64_t l = c + idCount + 1;
    if (l > N::prefillLength) throw ChatterboxError(ChatterboxError::TextTooLong{idCount, N::prefillLength - 1 - c});

    const auto prefillInput = nanoPrefillEmbeds(m, ids);
    const auto prefillStart = std::chrono::steady_clock::now();
    auto prefillOutputs = m.prefill->prediction(
        coreml::MLDictionaryFeatureProvider({{"inputs_embeds", Steps::arrayFeature(prefillInput)},
                                             {"input_len", Steps::arrayFeature(Steps::lengthInput(l))}}));
    std::shared_ptr<MLMultiArray> prefillLogits, kvK, kvV;
    {
        const char* missing = "prefill outputs missing";
        prefillLogits = Steps::modelOutput(*prefillOutputs, "logits", missing);
        kvK = Steps::modelOutput(*prefillOutputs, "kv_k", missing);
        kvV = Steps::modelOutput(*prefillOutputs, "kv_v", missing);
    }
    Result result;
    result.prefillSeconds = secondsSince(prefillStart);

    const std::int64_t cacheValues = m.layout.layerCount * m.layout.layerElements;
    Steps::requireOutputSize("prefill", "kv_k", kvK->count(), cacheValues);
    Steps::requireOutputSize("prefill", "kv_v", kvV->count(), cacheValues);
    const auto state = m.decode->makeState();
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, m.layout.layerCount, m.layout.layerElements);
    // The caches live on in the state only.
    kvK.reset();
    kvV.reset();
    prefillOutputs.reset();

    const auto decodeStart = std::chrono::steady_clock::now();
    std::vector<float> logits = nanoLogits(*prefillLogits, "prefill");
    prefillLogits.reset();
    const auto promptTokens = static_cast<std::int64_t>(m.voice.promptTokens.size());
    const std::int64_t tokenSlots = flowTokenBucket(m.capacity);
    // A prompt that fills the slots leaves no budget, however long it is.
    const std::int64_t budget = generationBudget(m.capacity, static_cast<int>(std::min(promptTokens, tokenSlots)));
    const std::int64_t maxSteps = std::min<std::int64_t>(N::maxContext - 1 - l, N::maxNewTokens);
    SplitMix64 rng{seed};
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> speech;
    const std::vector<std::int64_t> startHistory{N::startSpeechToken};
    const std::int64_t h = m.layout.hiddenSize;
    const auto stepEmbeds = MLMultiArray::make({1, 1, h}, MLMultiArrayDataType::float32);
    const auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider stepInputs(
        {{"inputs_embeds", Steps::arrayFeature(stepEmbeds)}, {"cur_len", Steps::arrayFeature(curLen)}});
    while (true) {
        const std::int64_t token = ChatterboxNanoSampler::sample(logits, all.empty() ? startHistory : all, temperature,
                                                                 topK, topP, repetitionPenalty, rng);
        all.push_back(token);
        if (token == N::stopSpeechToken) break;
        if (token < N::speechVocabSize) speech.push_back(token);
        const auto speechCount = static_cast<std::int64_t>(speech.size());
        if (speechCount > budget) throw ChatterboxError(ChatterboxError::GenerationTooLong{speechCount, budget});
        // A decode model with more scores than the table has rows cannot have its choice fed back.
        nanoCopyRow(stepEmbeds->dataAs<float>(), Steps::tableRow(m.tables.speechEmb, "speech_emb", token, h), h);
        curLen->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(l + static_cast<std::int64_t>(all.size()) - 1);
        const auto outputs = m.decode->prediction(stepInputs, *state);
        logits = nanoLogits(*Steps::modelOutput(*outputs, "logits", "decode outputs missing"), "decode");
        // The last decode output is not sampled.
        if (static_cast<std::int64_t>(all.size()) >= maxSteps) break;
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<std::int64_t>(all.size());

    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    speech.insert(speech.end(), N::silenceTokenCount, N::silenceToken);
    const auto speechCount = static_cast<std::int64_t>(speech.size());
    result.speechTokenCount = speechCount;

    const std::int64_t frames = melFrameBucket(m.capacity);
    const auto flowStart = std::chrono::steady_clock::now();
    const std::vector<float> mel = Steps::runFlow(*m.flow, m.voice, speech, tokenSlots, frames, rng);
    result.flowSeconds = secondsSince(flowStart);

    const auto vocoderStart = std::chrono::steady_clock::now();
    const std::int64_t melFrames = 2 * speechCount;
    result.samples = Steps::runVocoder(*m.vocoder, m.voice, mel, melFrames, frames, N::samplesPerMelFrame, rng);
    // Every token gets its two frames: shorter audio would be a clipped sentence passed off as whole.
    Steps::requireOutputSize("vocoder", "audio", static_cast<std::int64_t>(result.samples.size()),
                             melFrames * N::samplesPerMelFrame);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

}  // namespace vocalith
