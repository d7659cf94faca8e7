/*
 * Turns a text and a voice into audio, as a stream of frames, as one finished WAV or as a running
 * session. The drivers get the store from the context, settle the options, then gather models,
 * layer keys, decoder state and voice into a generator or session object that does the actual
 * work. The store's placement chooses the path: aneState runs through a state session, everything
 * else through a StreamingGenerator or, in makeSession, the key-value-cache path. One-shot
 * synthesis is the streaming driver drained to its end, followed by optional de-essing and WAV
 * encoding.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vocalith::PocketTtsSynthesizer {
namespace {

constexpr std::int64_t kDriverCacheLen = PocketTtsConstants::kvCacheMaxLen;
constexpr float kDriverSampleRate = PocketTtsConstants::audioSampleRate;
constexpr float kDriverHighPass = 0.9794857f;  // 1 / (1 + 2π·80 / 24,000): one pole at 80 Hz

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe, so the logger does not depend on the order in which globals are set up.
const AppLogger& driverLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

PocketTtsModelStore& storeOf(const Context& context) {
    if (!context.modelStore)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *context.modelStore;
}

// The options with the temperature defaulted for the language and checked.
SynthesisOptions resolved(const SynthesisOptions& options) {
    // Works on a copy, so the caller's options stay untouched. Resolving twice is harmless: the
    // second pass finds a temperature already set and keeps it, which lets the drivers hand
    // settled options to one another.
    SynthesisOptions out = options;
    out.temperature = options.temperature.value_or(defaultTemperature(options.language));
    validateTemperature(*out.temperature);
    return out;
}

std::uint64_t randomSeed() {
    std::uint64_t seed = 0;
    // The seed is viewed as a span of one element and then as raw bytes, so all 64 bits are
    // filled.
    platform::randomBytes(std::as_writable_bytes(std::span(&seed, 1)));
    return seed;
}

std::string seconds(double value) { return fixedText(value, 2); }

}  // namespace

// Filters in place. The output follows changes of the input and lets a constant level decay: the
// samples 0, 1, 1 become 0, 0.979, 0.959. With fewer than two samples the filter is skipped, but
// the de-esser still runs.
void oneShotDeEss(std::span<float> samples) {
    if (samples.size() >= 2) {
        float previous = samples[0];
        float y = 0.0f;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            const float x = samples[i];
            y = (y + x - previous) * kDriverHighPass;
            // The raw input has to be kept before the next line overwrites it, because the filter
            // needs the difference of two unfiltered samples.
            previous = x;
            samples[i] = y;
        }
    }
    AudioPostProcessor::deEss(samples, kDriverSampleRate, 6000.0f, -3.0f);
}

std::shared_ptr<FrameStream> synthesizeStreaming(const Context& context, std::string_view text,
                                                 const std::string& voice, const SynthesisOptions& options) {
    PocketTtsModelStore& store = storeOf(context);
    // The options are settled before the voice is fetched, so a refused temperature fails without
    // loading any voice data.
    const SynthesisOptions settled = resolved(options);
    return synthesizeStreaming(context, text, store.voiceData(voice), settled);
}

std::shared_ptr<FrameStream> synthesizeStreaming(const Context& context, std::string_view text,
                                                 const PocketTtsVoiceData& voiceData, const SynthesisOptions& options) {
    PocketTtsModelStore& store = storeOf(context);
    const SynthesisOptions settled = resolved(options);
    driverLogger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    const std::int64_t voicePosition = voiceCachePosition(voiceData);
    // Conditioning, generated frames and voice prefix share one cache, so the requested chunk size
    // is cut to what the voice leaves. This throws before any model is read when the voice leaves
    // no room.
    const std::int64_t maxTokens =
        effectiveMaxTokensPerChunk(settled.maxTokensPerChunk, voicePosition, kDriverCacheLen);
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        SynthesisOptions sessionOptions = settled;
        // The session gets the budget already cut to the voice's room, not the number the caller
        // asked for.
        sessionOptions.maxTokensPerChunk = maxTokens;
        auto session = makeStateSession(context, voiceData, sessionOptions);
        session->enqueue(text);
        // The whole text is known here, so the session is told right away that nothing more will
        // follow.
        session->finish();
        auto frames = platform::consumerHandle(session->frames());
        // The raw pointer is taken before frames is moved into the deleter below. Taking it inside
        // that call would depend on the order in which the arguments are evaluated.
        FrameStream* stream = frames.get();
        // The consumer's handle keeps the session: releasing it first cancels the stream (which
        // stops generation), then lets the session go, whose destructor waits for its thread.
        return std::shared_ptr<FrameStream>(
            stream, [frames = std::move(frames), session = std::move(session)](FrameStream*) mutable {
                frames.reset();
                session.reset();
            });
    }

    auto generator = std::make_unique<StreamingGenerator>();
    generator->constants = std::make_shared<const PocketTtsConstantsBundle>(store.constants());
    // Two limits are passed: maxTokens is the hard one, and at most 50 tokens is the preferred
    // size for joining sentences. With a maxTokens of 300 the preferred size is 50, with 30 it is
    // 30.
    generator->chunks =
        chunkTextWithMetadata(text, generator->constants->tokenizer, maxTokens, std::min<std::int64_t>(maxTokens, 50),
                              voicePosition, settled.language, kDriverCacheLen);
    // Read in this order, so that the first missing item is the one reported.
    generator->condModel = store.condStep();
    const bool hasPrefill = store.hasCondPrefill();
    generator->stepModel = store.flowlmStep();
    generator->flowModel = store.flowDecoder();
    generator->mimiModel = store.mimiDecoder();
    generator->condLayerKeys = store.condStepLayerKeys();
    const auto prefillKeys = store.condPrefillStepLayerKeys();
    generator->flowlmLayerKeys = store.flowLMStepLayerKeys();
    generator->mimiKeys = store.mimiDecoderKeys();
    const auto languageRoot = store.repoDir();
    // Batched prefill needs both the model and its layer keys. If either is absent, the step model
    // takes the prefill slot and useCondPrefill stays false.
    if (hasPrefill && prefillKeys) {
        // Read again: a store that lost it meanwhile reports it missing.
        generator->condPrefillModel = store.condPrefill();
        generator->condPrefillLayerKeys = prefillKeys;
        generator->useCondPrefill = true;
    } else {
        generator->condPrefillModel = generator->condModel;
        generator->useCondPrefill = false;
    }
    // Depends on the decoder keys and the language directory read above, so it must come after
    // them.
    generator->mimiState = loadMimiInitialState(languageRoot, generator->mimiKeys);
    generator->bosEmb = createBosEmbedding(generator->constants->bosEmbedding);
    // A caller's seed makes the random sequence repeatable; without one, each call draws a new
    // seed.
    generator->rng = SeededRNG(settled.seed ? *settled.seed : randomSeed());
    generator->voiceData = voiceData;
    generator->chunkCount = static_cast<std::int64_t>(generator->chunks.size());
    generator->temperature = *settled.temperature;
    generator->language = settled.language;
    return makeStream(std::move(generator));
}

// The platform version is checked before any model is taken from the store, so an older system
// gets the clear message instead of a model loading error. The returned session is already
// started.
std::shared_ptr<PocketTtsSession> makeStateSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                   const SynthesisOptions& options) {
    PocketTtsModelStore& store = storeOf(context);
    if (!coreml::isPlatformVersionAtLeast({15, 0, 0}))
        throw PocketTTSError::processingFailed(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    const SynthesisOptions settled = resolved(options);
    PocketTtsSession::Common common;
    common.constants = std::make_shared<const PocketTtsConstantsBundle>(store.constants());
    PocketTtsSession::StatePath path;
    // Voice and state models go into the path object, while everything both kinds of session need
    // goes into common. Both are moved into the session, so nothing here may use them after make.
    path.stateModels = store.stateModels();
    common.mimiModel = store.mimiDecoder();
    common.mimiKeys = store.mimiDecoderKeys();
    const auto languageRoot = store.repoDir();
    common.mimiState = loadMimiInitialState(languageRoot, common.mimiKeys);
    common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
    common.seed = settled.seed ? *settled.seed : randomSeed();
    common.temperature = *settled.temperature;
    common.language = settled.language;
    common.maxTokensPerChunk = settled.maxTokensPerChunk;
    path.voiceData = voiceData;
    auto session = PocketTtsSession::make(std::move(path), std::move(common));
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> makeSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                              const SynthesisOptions& options) {
    PocketTtsModelStore& store = storeOf(context);
    if (store.placement() == PocketTtsModelPlacement::aneState) return makeStateSession(context, voiceData, options);
    const SynthesisOptions settled = resolved(options);
    PocketTtsSession::Common common;
    PocketTtsSession::KVCachePath path;
    common.constants = std::make_shared<const PocketTtsConstantsBundle>(store.constants());
    // Read in the streaming driver's order, so that the first missing item is the one reported.
    path.condModel = store.condStep();
    const bool hasPrefill = store.hasCondPrefill();
    path.stepModel = store.flowlmStep();
    path.flowModel = store.flowDecoder();
    common.mimiModel = store.mimiDecoder();
    path.condLayerKeys = store.condStepLayerKeys();
    const auto prefillKeys = store.condPrefillStepLayerKeys();
    path.flowlmLayerKeys = store.flowLMStepLayerKeys();
    common.mimiKeys = store.mimiDecoderKeys();
    const auto languageRoot = store.repoDir();
    // The same rule as in the streaming driver: the batched prefill model is used when both it and
    // its layer keys exist, otherwise the step model fills the slot.
    if (hasPrefill && prefillKeys) {
        path.condPrefillModel = store.condPrefill();
        path.condPrefillLayerKeys = prefillKeys;
        path.useCondPrefill = true;
    } else {
        path.condPrefillModel = path.condModel;
    }
    common.mimiState = loadMimiInitialState(languageRoot, common.mimiKeys);
    common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
    common.seed = settled.seed ? *settled.seed : randomSeed();

    // The cache layout is read from the step model's keys: one layer per cache key, and split when
    // there are separate keys for the values. Both ways of making the voice state below must use
    // this same layout.
    const auto layers = static_cast<std::int64_t>(path.condLayerKeys->cacheKeys.size());
    const bool split = path.condLayerKeys->vCacheKeys.has_value();
    // A voice with a stored cache is converted directly. Any other voice is run through the
    // conditioning models once here, starting from an empty cache, so its cost is paid before the
    // session starts.
    if (voiceData.cacheSnapshot) {
        path.voiceKVSnapshot = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
    } else {
        path.voiceKVSnapshot = prefillKVCacheVoice(emptyKVCacheState(layers, split), voiceData,
                                                   common.constants->bosBeforeVoice, *path.condModel,
                                                   *path.condLayerKeys, *path.condPrefillModel,
                                                   path.condPrefillLayerKeys, path.useCondPrefill);
    }
    driverLogger().info("Session voice prefill at position " + kvCachePositionText(path.voiceKVSnapshot));
    common.temperature = *settled.temperature;
    common.language = settled.language;
    common.maxTokensPerChunk = kDriverCacheLen;
    auto session = PocketTtsSession::make(std::move(path), std::move(common));
    session->start();
    return session;
}

SynthesisResult synthesize(const Context& context, std::string_view text, const std::string& voice,
                           const SynthesisOptions& options) {
    PocketTtsModelStore& store = storeOf(context);
    const SynthesisOptions settled = resolved(options);
    return synthesize(context, text, store.voiceData(voice), settled);
}

SynthesisResult synthesize(const Context& context, std::string_view text, const PocketTtsVoiceData& voiceData,
                           const SynthesisOptions& options) {
    // Called for its check alone: a missing store is reported before the options are judged or
    // anything is logged.
    storeOf(context);
    const SynthesisOptions settled = resolved(options);
    driverLogger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result;
    {
        // The inner scope destroys the stream before the clock is read. On the aneState path this
        // also waits for the session's thread, so the logged time includes the shutdown.
        const auto stream = synthesizeStreaming(context, text, voiceData, settled);
        while (auto frame = stream->next()) {
            result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
            ++result.frameCount;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    driverLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " + seconds(elapsed) + "s");
    // De-essing runs on the joined samples and before encoding, so result.samples and result.audio
    // carry the same processed signal.
    if (settled.deEss) oneShotDeEss(result.samples);
    result.audio = AudioWAV::data(result.samples, kDriverSampleRate, true);
    // Samples divided by the rate give seconds: 48,000 samples at 24,000 per second are logged as
    // 2.00s.
    driverLogger().info("Audio duration: " + seconds(static_cast<double>(result.samples.size()) / kDriverSampleRate) +
                        "s");
    return result;
}

}  // namespace vocalith::PocketTtsSynthesizer
