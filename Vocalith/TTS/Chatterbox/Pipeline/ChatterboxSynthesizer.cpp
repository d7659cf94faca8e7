#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>

namespace vocalith {
namespace {

namespace C = ChatterboxConstants;
namespace Steps = ChatterboxPipelineSteps;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

}  // namespace

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                float cfgWeight, float temperature,
                                                                float repetitionPenalty, float minP, float topP,
                                                                std::uint64_t seed,
                                                                const std::unique_lock<std::mutex>& isolation) const {
    assert(isolation.owns_lock());
    (void)isolation;
    const ChatterboxModels& m = models_;
    const std::string code = asciiLowercased(std::string(language));
    if (!C::isSupportedLanguage(code)) throw ChatterboxError(ChatterboxError::UnsupportedLanguage{code});
    Steps::requireFiniteSetting("guidance weight", cfgWeight);
    Steps::requireFiniteSetting("temperature", temperature);
    Steps::requireFiniteSetting("repetition penalty", repetitionPenalty);
    Steps::requireFiniteSetting("min-p", minP);
    Steps::requireFiniteSetting("top-p", topP);
    if (!m.tokenizer || !m.prefill || !m.decode || !m.flow || !m.vocoder)
        throw ChatterboxError::processingFailed("model set not loaded");

    std::vector<std::int64_t> ids{C::startTextToken};
    const auto encoded = m.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    ids.push_back(C::stopTextToken);
    const std::int64_t c = m.voice.condEmb.rows;
    const auto l = static_cast<std::int64_t>(ids.size());
    const std::int64_t p = c + l + 2;
    if (p > C::prefillLength) throw ChatterboxError(ChatterboxError::TextTooLong{l, C::prefillLength - 2 - c});

    const auto prefillInput = Steps::buildPrefillEmbeds(m, ids);
    const auto prefillStart = std::chrono::steady_clock::now();
    auto prefillOutputs = m.prefill->prediction(
        coreml::MLDictionaryFeatureProvider({{"inputs_embeds", Steps::arrayFeature(prefillInput)},
                                             {"input_len", Steps::arrayFeature(Steps::lengthInput(p))}}));
    std::shared_ptr<MLMultiArray> prefillLogits, prefillAlign, kvK, kvV;
    {
        const char* missing = "prefill outputs missing";
        prefillLogits = Steps::modelOutput(*prefillOutputs, "logits", missing);
        prefillAlign = Steps::modelOutput(*prefillOutputs, "align_attn", missing);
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

    ChatterboxAlignmentAnalyzer analyzer(c, c + l, C::stopSpeechToken);
    SplitMix64 rng{seed};
    const auto decodeStart = std::chrono::steady_clock::now();
    std::vector<float> logits = ChatterboxMLSupport::floatBuffer(*prefillLogits);
    std::vector<std::vector<float>> rows = Steps::prefillAlignRows(ChatterboxMLSupport::floatBuffer(*prefillAlign), p);
    const char* logitsSource = "prefill";

    const std::int64_t maxSteps = std::min<std::int64_t>(C::maxContext - p - 1, C::maxNewTokens);
    std::vector<std::int64_t> generated{C::startSpeechToken};
    std::vector<std::int64_t> speech;
    const auto stepInput = MLMultiArray::make({2, 1, m.layout.hiddenSize}, MLMultiArrayDataType::float32);
    const auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider stepInputs(
        {{"inputs_embeds", Steps::arrayFeature(stepInput)}, {"cur_len", Steps::arrayFeature(curLen)}});
    for (std::int64_t n = 0;; ++n) {
        std::vector<float> guided = Steps::guidanceMix(logits, cfgWeight, logitsSource);
        analyzer.step(guided, rows, generated.back());
        const std::int64_t token = sample(guided, generated, temperature, repetitionPenalty, minP, topP, rng);
        generated.push_back(token);
        if (token == C::stopSpeechToken) {
            result.decodeSteps = n + 1;
            break;
        }
        if (token < C::speechVocabSize) speech.push_back(token);
        Steps::fillStepEmbeds(*stepInput, m, token, n);
        curLen->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(p + n);
        const auto outputs = m.decode->prediction(stepInputs, *state);
        const char* missing = "decode outputs missing";
        const auto stepLogits = Steps::modelOutput(*outputs, "logits", missing);
        const auto stepAlign = Steps::modelOutput(*outputs, "align_attn", missing);
        logits = ChatterboxMLSupport::floatBuffer(*stepLogits);
        logitsSource = "decode";
        rows.assign(1, Steps::decodeAlignRow(ChatterboxMLSupport::floatBuffer(*stepAlign), p + n + 1));
        // The last decode output is not sampled.
        if (n + 1 >= maxSteps) {
            result.decodeSteps = maxSteps;
            break;
        }
    }
    result.decodeSeconds = secondsSince(decodeStart);

    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const auto promptTokens = static_cast<std::int64_t>(m.voice.promptTokens.size());
    const auto speechCount = static_cast<std::int64_t>(speech.size());
    if (promptTokens + speechCount > C::flowTokenBucket)
        throw ChatterboxError(ChatterboxError::GenerationTooLong{speechCount, C::flowTokenBucket - promptTokens});

    const auto flowStart = std::chrono::steady_clock::now();
    const std::vector<float> mel = Steps::runFlow(m, speech, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = std::chrono::steady_clock::now();
    result.samples = Steps::runVocoder(m, mel, 2 * speechCount, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    result.speechTokenCount = speechCount;
    return result;
}

}  // namespace vocalith
