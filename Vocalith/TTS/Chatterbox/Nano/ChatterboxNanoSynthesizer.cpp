/*
 * Turns text into samples in one pass: the normalised text becomes ids, the ids and the voice's
 * conditioning rows become one prefill input, and a token loop driven by NanoDecodeSteps extends
 * the prefill result into speech tokens. These go through the flow model to mel frames and through
 * the vocoder to audio. One generator, seeded per request, is handed to the sampler, the flow and
 * the vocoder in that order, so reordering these stages can change what a seed produces.
 */
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSampler.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxTokenLoop.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <string>

namespace vocalith {
namespace {

namespace N = ChatterboxNanoConstants;
namespace Steps = ChatterboxPipelineSteps;
namespace Loop = ChatterboxTokenLoop;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void nanoCopyRow(float* out, const float* row, std::int64_t width) { std::copy_n(row, width, out); }

// [1, 512, H]: the conditioning rows as stored, text row `id` for each id, the start-of-speech
// row; zeros after.
std::shared_ptr<MLMultiArray> nanoPrefillEmbeds(const ChatterboxNanoModels& m, const std::vector<std::int64_t>& ids) {
    const std::int64_t h = m.layout.hiddenSize;
    const auto& cond = m.voice.condEmb;
    // The rows are copied below as one block, so their width must equal h exactly, and the size
    // check keeps the copy from reading past the stored values.
    if (cond.cols != h || static_cast<std::int64_t>(cond.values.size()) < cond.rows * h)
        throw ChatterboxError::processingFailed("conditioning rows are not " + std::to_string(h) + " wide");
    // The array has room for 512 rows and the writes below are not checked against it: synthesize
    // must have refused longer prompts first.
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

// The Nano choice: the top-k / top-p sampler over the tokens sampled so far (the start-of-speech
// token alone before the first); the step input is the token's speech embedding row as stored.
class NanoDecodeSteps {
public:
    // Keeps references to the models and the generator, so both must outlive this object. The
    // generator is shared on purpose: the flow and vocoder stages carry on from the state that
    // sampling leaves.
    NanoDecodeSteps(const ChatterboxNanoModels& models, float temperature, std::int64_t topK, float topP,
                    float repetitionPenalty, SplitMix64& rng)
        : models_(models),
          temperature_(temperature),
          topK_(topK),
          topP_(topP),
          repetitionPenalty_(repetitionPenalty),
          rng_(rng) {}

    // The first choice is made from the prefill scores; later ones use the scores that take()
    // stores after a decode step.
    void begin(const Loop::Prefilled& prefilled) { logits_ = nanoLogits(*prefilled.logits, "prefill"); }

    std::int64_t choose(std::int64_t) {
        // The sampler overwrites logits_ while filtering, so one set of scores serves one choice
        // and take() must refill it before the next. The start token counts as history for the
        // first choice only.
        const std::int64_t token = ChatterboxNanoSampler::sample(logits_, all_.empty() ? startHistory_ : all_,
                                                                 temperature_, topK_, topP_, repetitionPenalty_, rng_);
        all_.push_back(token);
        return token;
    }

    // A decode model with more scores than the table has rows cannot have its choice fed back.
    void fill(MLMultiArray& input, std::int64_t token, std::int64_t) {
        const std::int64_t h = models_.layout.hiddenSize;
        nanoCopyRow(input.dataAs<float>(), Steps::tableRow(models_.tables.speechEmb, "speech_emb", token, h), h);
    }

    void take(const coreml::MLFeatureProvider& outputs, std::int64_t) {
        logits_ = nanoLogits(*Steps::modelOutput(outputs, "logits", "decode outputs missing"), "decode");
    }

private:
    const ChatterboxNanoModels& models_;
    const float temperature_;
    const std::int64_t topK_;
    const float topP_, repetitionPenalty_;
    SplitMix64& rng_;
    std::vector<float> logits_;
    // Records each chosen token, whether or not it is a speech token, since the repetition penalty
    // works on everything sampled.
    std::vector<std::int64_t> all_;
    const std::vector<std::int64_t> startHistory_{N::startSpeechToken};
};

}  // namespace

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(
    std::string_view text, float temperature, std::int64_t topK, float topP, float repetitionPenalty,
    std::uint64_t seed, const std::unique_lock<std::mutex>& isolation) const {
    // The lock is the caller's proof that no other request is using these models, and it must stay
    // held for the whole call.
    assert(isolation.owns_lock());
    (void)isolation;
    const ChatterboxNanoModels& m = models_;
    // The sampler makes the same checks, but here a bad setting is refused before any time goes
    // into encoding and prefill.
    Steps::requireFiniteSetting("temperature", temperature);
    Steps::requireFiniteSetting("top-p", topP);
    Steps::requirePositiveSetting("repetition penalty", repetitionPenalty);
    Loop::requireLoaded(m);

    const std::vector<std::int64_t> ids = m.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
    const std::int64_t c = m.voice.condEmb.rows;
    const auto idCount = static_cast<std::int64_t>(ids.size());
    // Conditioning rows, text rows and one start-of-speech row. With 150 conditioning rows, 361
    // text tokens give 512 and fit; 362 give 513 and are refused with a max of 361.
    const std::int64_t l = c + idCount + 1;
    if (l > N::prefillLength) throw ChatterboxError(ChatterboxError::TextTooLong{idCount, N::prefillLength - 1 - c});

    const auto prefillInput = nanoPrefillEmbeds(m, ids);
    const Loop::Prefilled prefilled = Loop::prefill(*m.prefill, *m.decode, prefillInput, l, m.layout.layerCount,
                                                    m.layout.layerElements, Loop::AlignmentOutput::skip);
    Result result;
    result.prefillSeconds = prefilled.seconds;

    const auto promptTokens = static_cast<std::int64_t>(m.voice.promptTokens.size());
    // The voice's prompt tokens and the generated ones share the flow model's slots, so the
    // prompt's length reduces the budget for speech.
    const std::int64_t tokenSlots = flowTokenBucket(m.capacity);
    // A prompt that fills the slots leaves no budget, however long it is.
    const std::int64_t budget = generationBudget(m.capacity, static_cast<int>(std::min(promptTokens, tokenSlots)));
    SplitMix64 rng{seed};
    NanoDecodeSteps steps(m, temperature, topK, topP, repetitionPenalty, rng);
    // The prompt is at most 512 long, so the context term is at least 1023 and the 1000 of
    // maxNewTokens decides. The context term takes effect only if these constants change.
    const Loop::Limits limits{.inputLength = l,
                              .maxSteps = std::min<std::int64_t>(N::maxContext - 1 - l, N::maxNewTokens),
                              .stopToken = N::stopSpeechToken,
                              .speechVocabSize = N::speechVocabSize,
                              .speechBudget = budget};
    Loop::Decoded decoded = Loop::decode(steps, *m.decode, *prefilled.state, prefilled, 1, m.layout.hiddenSize, limits);
    result.decodeSeconds = decoded.seconds;
    result.generatedTokenCount = decoded.steps;

    std::vector<std::int64_t>& speech = decoded.speech;
    // The silence goes in after decoding, so it counts in speechTokenCount and takes flow slots
    // but is missing from generatedTokenCount.
    speech.insert(speech.end(), N::silenceTokenCount, N::silenceToken);
    const auto speechCount = static_cast<std::int64_t>(speech.size());
    result.speechTokenCount = speechCount;

    const std::int64_t frames = melFrameBucket(m.capacity);
    const auto flowStart = std::chrono::steady_clock::now();
    // The flow gets the full slot and frame counts of the capacity besides the tokens, because the
    // model's arrays have a fixed size however short the speech is.
    const std::vector<float> mel = Steps::runFlow(*m.flow, m.voice, speech, tokenSlots, frames, rng);
    result.flowSeconds = secondsSince(flowStart);

    const auto vocoderStart = std::chrono::steady_clock::now();
    // For example, 120 decoded tokens and 3 of silence make 123, hence 246 mel frames and 246 ×
    // 480 = 118080 samples, or 4.92 s at 24 kHz.
    const std::int64_t melFrames = 2 * speechCount;
    result.samples = Steps::runVocoder(*m.vocoder, m.voice, mel, melFrames, frames, N::samplesPerMelFrame, rng);
    // Every token gets its two frames: shorter audio would be a clipped sentence passed off as whole.
    Steps::requireOutputSize("vocoder", "audio", static_cast<std::int64_t>(result.samples.size()),
                             melFrames * N::samplesPerMelFrame);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

}  // namespace vocalith
