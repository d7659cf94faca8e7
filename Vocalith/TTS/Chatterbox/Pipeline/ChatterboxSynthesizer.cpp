/*
 * Runs one speech request from text to samples: it validates the settings, encodes the text, runs
 * the prefill, decodes speech tokens and passes them to the flow model and the vocoder.
 * ChatterboxDecodeSteps supplies the per-token work to the shared decode loop and keeps what must
 * survive between steps: the latest logits, the alignment rows and the token history. begin has to
 * load the prefill's results before choose can run, and take replaces them after a decode call.
 * One random generator, local to the request, serves sampling, flow and vocoder in that order.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxTokenLoop.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>

namespace vocalith {
namespace {

namespace C = ChatterboxConstants;
namespace Steps = ChatterboxPipelineSteps;
namespace Loop = ChatterboxTokenLoop;

// The multilingual choice: the guidance mix of the batch's two rows, the alignment analyser's
// edits, then the sampler over the history that starts with the start-of-speech token.
class ChatterboxDecodeSteps {
public:
    // The analyser receives c and c + l, the bounds of the text within the prefill layout: 34
    // conditioning rows and 20 text ids give 34 and 54. Members initialise in declaration order,
    // which this list follows.
    ChatterboxDecodeSteps(const ChatterboxModels& models, std::int64_t conditioningRows, std::int64_t textLength,
                          std::int64_t inputLength, float cfgWeight, float temperature, float repetitionPenalty,
                          float minP, float topP, SplitMix64& rng)
        : models_(models),
          analyzer_(conditioningRows, conditioningRows + textLength, C::stopSpeechToken),
          inputLength_(inputLength),
          cfgWeight_(cfgWeight),
          temperature_(temperature),
          repetitionPenalty_(repetitionPenalty),
          minP_(minP),
          topP_(topP),
          rng_(rng) {}

    void begin(const Loop::Prefilled& prefilled) {
        logits_ = ChatterboxMLSupport::floatBuffer(*prefilled.logits);
        // The span parameter views a temporary buffer. That is fine because the temporary lives
        // until the call ends and the rows returned are copies.
        rows_ = Steps::prefillAlignRows(ChatterboxMLSupport::floatBuffer(*prefilled.alignAttn), inputLength_);
    }

    std::int64_t choose(std::int64_t) {
        // Works on a fresh vector, since the analyser and the sampler both change it in place;
        // logits_ keeps the model's raw values.
        std::vector<float> guided = Steps::guidanceMix(logits_, cfgWeight_, logitsSource_);
        // Runs before the sampler so that its edits affect the draw. The last history entry is the
        // token chosen one step earlier, or the start token on the first call.
        analyzer_.step(guided, rows_, generated_.back());
        const std::int64_t token =
            ChatterboxSynthesizer::sample(guided, generated_, temperature_, repetitionPenalty_, minP_, topP_, rng_);
        // Appended only after sampling, so the repetition penalty for this draw covers earlier
        // tokens alone.
        generated_.push_back(token);
        return token;
    }

    void fill(coreml::MLMultiArray& input, std::int64_t token, std::int64_t step) {
        Steps::fillStepEmbeds(input, models_, token, step);
    }

    void take(const coreml::MLFeatureProvider& outputs, std::int64_t step) {
        const char* missing = "decode outputs missing";
        // Both outputs are fetched before any member changes, so a missing one throws without
        // leaving new logits beside old alignment rows.
        const auto stepLogits = Steps::modelOutput(outputs, "logits", missing);
        const auto stepAlign = Steps::modelOutput(outputs, "align_attn", missing);
        logits_ = ChatterboxMLSupport::floatBuffer(*stepLogits);
        logitsSource_ = "decode";
        // Replaces the two prefill rows with a single one. Its width grows with the context: for a
        // prefill of 60 positions, step 0 reads 61 values.
        rows_.assign(1, Steps::decodeAlignRow(ChatterboxMLSupport::floatBuffer(*stepAlign), inputLength_ + step + 1));
    }

private:
    const ChatterboxModels& models_;
    ChatterboxAlignmentAnalyzer analyzer_;
    const std::int64_t inputLength_;
    const float cfgWeight_, temperature_, repetitionPenalty_, minP_, topP_;
    // A reference, not a copy: the caller goes on drawing from the same generator for the flow
    // noise, after the token draws.
    SplitMix64& rng_;
    std::vector<float> logits_;
    std::vector<std::vector<float>> rows_;
    const char* logitsSource_ = "prefill";
    // Seeded with the start token, so back() in choose is valid from the first step; that token
    // also counts as history for the repetition penalty.
    std::vector<std::int64_t> generated_{C::startSpeechToken};
};

}  // namespace

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                float cfgWeight, float temperature,
                                                                float repetitionPenalty, float minP, float topP,
                                                                std::uint64_t seed,
                                                                const std::unique_lock<std::mutex>& isolation) const {
    // The check exists only in builds with assertions on; the cast below avoids an unused
    // parameter warning in the others.
    assert(isolation.owns_lock());
    (void)isolation;
    const ChatterboxModels& m = models_;
    const std::string code = asciiLowercased(std::string(language));
    if (!C::isSupportedLanguage(code)) throw ChatterboxError(ChatterboxError::UnsupportedLanguage{code});
    // All settings are checked here, before the costly prefill, so a bad value fails early.
    Steps::requireFiniteSetting("guidance weight", cfgWeight);
    Steps::requireFiniteSetting("temperature", temperature);
    Steps::requirePositiveSetting("repetition penalty", repetitionPenalty);
    Steps::requireShareSetting("min-p", minP);
    Steps::requireFiniteSetting("top-p", topP);
    Loop::requireLoaded(m);

    std::vector<std::int64_t> ids{C::startTextToken};
    const auto encoded = m.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    ids.push_back(C::stopTextToken);
    const std::int64_t c = m.voice.condEmb.rows;
    const auto l = static_cast<std::int64_t>(ids.size());
    // The 2 stands for the two start-of-speech rows. l includes the start and stop text tokens, so
    // with c = 34 the limit of 256 - 2 - 34 = 220 leaves 218 for the encoded text. Testing here
    // reports TextTooLong before buildPrefillEmbeds would raise its general error.
    const std::int64_t p = c + l + 2;
    if (p > C::prefillLength) throw ChatterboxError(ChatterboxError::TextTooLong{l, C::prefillLength - 2 - c});

    const auto prefillInput = Steps::buildPrefillEmbeds(m, ids);
    const Loop::Prefilled prefilled = Loop::prefill(*m.prefill, *m.decode, prefillInput, p, m.layout.layerCount,
                                                    m.layout.layerElements, Loop::AlignmentOutput::read);
    Result result;
    result.prefillSeconds = prefilled.seconds;

    SplitMix64 rng{seed};
    ChatterboxDecodeSteps steps(m, c, l, p, cfgWeight, temperature, repetitionPenalty, minP, topP, rng);
    const Loop::Limits limits{.inputLength = p,
                              .maxSteps = std::min<std::int64_t>(C::maxContext - p - 1, C::maxNewTokens),
                              .stopToken = C::stopSpeechToken,
                              .speechVocabSize = C::speechVocabSize,
                              .speechBudget = std::nullopt};
    const Loop::Decoded decoded =
        Loop::decode(steps, *m.decode, *prefilled.state, prefilled, 2, m.layout.hiddenSize, limits);
    result.decodeSteps = decoded.steps;
    result.decodeSeconds = decoded.seconds;

    const std::vector<std::int64_t>& speech = decoded.speech;
    const auto promptTokens = static_cast<std::int64_t>(m.voice.promptTokens.size());
    const auto speechCount = static_cast<std::int64_t>(speech.size());
    // The same limit that runFlow enforces, tested before the flow timer starts and any flow input
    // is built.
    if (promptTokens + speechCount > C::flowTokenBucket)
        throw ChatterboxError(ChatterboxError::GenerationTooLong{speechCount, C::flowTokenBucket - promptTokens});

    const auto flowStart = std::chrono::steady_clock::now();
    const std::vector<float> mel = Steps::runFlow(m, speech, rng);
    result.flowSeconds = secondsSince(flowStart);
    const auto vocoderStart = std::chrono::steady_clock::now();
    // Two mel frames per speech token, matching the noise columns in runFlow: 100 tokens give 200
    // frames.
    result.samples = Steps::runVocoder(m, mel, 2 * speechCount, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    result.speechTokenCount = speechCount;
    return result;
}

}  // namespace vocalith
