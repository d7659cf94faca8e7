/*
 * Generates speech chunk by chunk for one voice, along one of two model paths; the make overload
 * that built the session decides which. Both factories check their inputs, work out how far the
 * voice fills the cache and cut the chunk budget to match. The shared loop then calls back for the
 * prepared text, the chunk plan and the speech of each chunk. A chunk restores the voice prefix,
 * prefills its text after it and runs the frame loop, feeding each kept latent back as the next
 * input. Mimi state and noise generator carry over, so chunks must be spoken one at a time and in
 * order.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vocalith {
namespace {

namespace P = PocketTtsSynthesizer;

constexpr std::int64_t kSessionCacheLen = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t kSessionRow = PocketTtsConstants::transformerDim;
constexpr float kSessionEosThreshold = PocketTtsConstants::eosThreshold;
constexpr int kSessionExtraFrames = PocketTtsConstants::extraFramesAfterDetection;

// A function-local static outlives the sessions, which matters because each loop keeps a reference
// to this logger and not a copy.
const AppLogger& sessionLogger() {
    static const AppLogger logger("PocketTtsSession");
    return logger;
}

// The log line of a chunk's end of speech; `path` tells the state path's lines apart.
std::function<void(std::int64_t)> sessionEosLog(std::int64_t chunk, std::string path) {
    // Captures by value: the returned function is called long after this function's parameters are
    // gone.
    return [chunk, path = std::move(path)](std::int64_t step) {
        sessionLogger().info("Session chunk " + std::to_string(chunk) + path + " EOS at step " + std::to_string(step));
    };
}

// A position a model or a voice gave, as a count of cache positions.
std::int64_t positionCount(double value, const std::string& what) {
    // Tested before the cast, since converting NaN or a double outside the integer's range is
    // undefined. A fraction is cut: 125.7 gives 125.
    if (!std::isfinite(value) || value < 0 || value > 1.0e9)
        throw PocketTTSError::processingFailed("PocketTTS " + what + " is not a cache position");
    return static_cast<std::int64_t>(value);
}

}  // namespace

// The loop only stores the reference to this unfinished object; no callback can come before
// start(). The Private tag lets std::make_shared reach a public constructor that outside code
// cannot name an argument for.
PocketTtsSession::PocketTtsSession(Private, Common common)
    : common_(std::move(common)), loop_(*this, sessionLogger(), "Session") {}

std::shared_ptr<PocketTtsSession> PocketTtsSession::made(Common common, std::int64_t position) {
    common.maxTokensPerChunk = P::effectiveMaxTokensPerChunk(common.maxTokensPerChunk, position, kSessionCacheLen);
    // Copied out first, because the next statement moves `common` away.
    const std::uint64_t seed = common.seed;
    auto session = std::make_shared<PocketTtsSession>(Private{}, std::move(common));
    session->voiceCachePosition_ = position;
    session->rng_ = SeededRNG(seed);
    return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSession::make(KVCachePath path, Common common) {
    P::validateTemperature(common.temperature);
    // Only the first layer's position is consulted. This reference points into `path`, so it must
    // be read before the path is moved into the session.
    const auto& positions = path.voiceKVSnapshot.positions;
    if (positions.empty() || !positions.front() || positions.front()->count() < 1)
        throw PocketTTSError::processingFailed("PocketTTS session voice prefix has no position");
    const std::int64_t position = positionCount(positions.front()->valueAt(0), "session voice prefix position");
    auto session = made(std::move(common), position);
    session->kv_ = std::move(path);
    return session;
}

// A path without voice data is accepted here with position 0; the error comes with the first
// chunk, from stateVoiceFp16Snapshot.
std::shared_ptr<PocketTtsSession> PocketTtsSession::make(StatePath path, Common common) {
    P::validateTemperature(common.temperature);
    std::int64_t position = 0;
    if (path.voiceData) {
        const auto& voice = *path.voiceData;
        // A cached voice skips this test, as its prompt is not read later. Otherwise whole rows
        // are counted: 125 frames of 1,024 values need 128,000, and 127,999 values make only 124
        // rows and are refused. Dividing the size avoids the overflow that multiplying a huge
        // promptLength could cause.
        if (!voice.cacheSnapshot &&
            (voice.promptLength < 0 ||
             (voice.promptLength > 0 && static_cast<std::uint64_t>(voice.audioPrompt.size()) / kSessionRow <
                                            static_cast<std::uint64_t>(voice.promptLength))))
            throw PocketTTSError::processingFailed("PocketTTS voice prompt holds " +
                                                   std::to_string(voice.audioPrompt.size()) + " values, fewer than " +
                                                   std::to_string(voice.promptLength) + " frames");
        position = P::voiceCachePosition(voice);
    }
    auto session = made(std::move(common), position);
    session->state_ = std::move(path);
    return session;
}

// Joins the generation thread while every member it uses still exists.
PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::start() { loop_.start(); }

void PocketTtsSession::enqueue(std::string_view text) { loop_.enqueue(text); }

void PocketTtsSession::finish() { loop_.finish(); }

void PocketTtsSession::cancel() { loop_.cancel(); }

// Trims only the ends. Text that is all whitespace becomes empty, which makes the loop skip it;
// normalising waits until each chunk is generated.
std::string PocketTtsSession::prepared(const std::string& text) const {
    return std::string(trimmingASCIIWhitespace(text));
}

// The plan refers to the tokenizer inside common_.constants, so it is valid only as long as the
// session keeps that bundle.
PocketTtsSessionLoop::ChunkPlan PocketTtsSession::chunkPlan() const {
    return {common_.constants->tokenizer, common_.maxTokensPerChunk, voiceCachePosition_, common_.language,
            kSessionCacheLen};
}

// Each make overload sets exactly one of kv_ and state_, so testing state_ settles the path. The
// platform test runs per chunk, so an unsupported system shows up as an error on the frame stream
// and not in make.
void PocketTtsSession::speak(const PocketTtsSessionLoop::Chunk& chunk, const std::stop_token& stop) {
    if (state_) {
        if (!coreml::isPlatformVersionAtLeast({15, 0, 0}))
            throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
        generateChunkStateful(chunk, stop);
    } else {
        generateChunk(chunk, stop);
    }
}

void PocketTtsSession::generateChunk(const PocketTtsSessionLoop::Chunk& job, const std::stop_token& stop) {
    // Checked before any dereference. The prefill model is left out of the test because condModel
    // stands in for it below.
    if (!kv_ || !kv_->condModel || !kv_->stepModel || !kv_->flowModel || !kv_->condLayerKeys || !kv_->flowlmLayerKeys)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto normalized = P::normalizeText(job.chunk.text, job.chunk.isMidSentence, common_.language);
    sessionLogger().info("Session chunk " + std::to_string(job.index) + ": '" + normalized.text + "'");
    const auto ids = common_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = P::embedTokens(ids, *common_.constants);

    // Prefill and the frame steps advance the state, so each chunk works on its own copy;
    // otherwise the next chunk would begin after this one's text and frames instead of right after
    // the voice.
    auto state = P::cloneKVCacheState(kv_->voiceKVSnapshot);
    const auto& prefillModel = kv_->condPrefillModel ? *kv_->condPrefillModel : *kv_->condModel;
    state = P::prefillKVCacheText(std::move(state), embeddings, *kv_->condModel, *kv_->condLayerKeys, prefillModel,
                                  kv_->condPrefillLayerKeys, kv_->useCondPrefill, stop);
    // Voice plus text. What remains of the cache after this point bounds the number of frames.
    const std::int64_t position = P::kvCachePosition(state);
    // Only the first step's input is chosen here; after that, each step receives the latent of the
    // frame before it.
    auto sequence = kv_->flowlmLayerKeys->vCacheKeys ? P::createSequenceFromLatent(common_.constants->bosEmbedding)
                                                     : P::createNaNSequence();
    // Hands the step's result from `generate` to `emit`. Capturing locals by reference works
    // because generateFrames runs both before it returns.
    P::FlowLMStepResult out;
    // The flow decoding draws its noise only for a frame that is kept.
    PocketTtsSessionLoop::generateFrames(
        frameRules(job, position, normalized.framesAfterEos),
        {.generate =
             [&](std::int64_t) {
                 out = P::runFlowLMStep(sequence, common_.bosEmb, state, *kv_->stepModel, *kv_->flowlmLayerKeys, stop);
                 return out.eosLogit;
             },
         .emit =
             [&](std::int64_t step) {
                 // Advances rng_, so the noise of a frame depends on all the frames kept before
                 // it, those of earlier chunks included.
                 auto latent = P::flowDecode(out.transformerOut, common_.temperature, *kv_->flowModel, rng_, stop);
                 job.send(P::runMimiDecoder(latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys, stop),
                          step);
                 sequence = P::createSequenceFromLatent(latent);
             },
         .onEos = sessionEosLog(job.index, ""),
         .onNoEos = {}},
        stop);
}

PocketTtsSessionLoop::FrameRules PocketTtsSession::frameRules(const PocketTtsSessionLoop::Chunk& job,
                                                              std::int64_t position,
                                                              std::int64_t framesAfterEos) const {
    // The smaller of the room left and the estimate from the text. At position 300 in a cache of
    // 512 there are 212 frames of room, so an estimate of 80 gives 80 and one of 400 gives 212. A
    // position past the end gives 0, not a negative limit. End of speech counts from step 0 on.
    return {.frameLimit =
                std::min(std::max<std::int64_t>(0, kSessionCacheLen - position), P::estimateMaxFrames(job.chunk.text)),
            .position = position,
            .extraFrames = framesAfterEos + kSessionExtraFrames,
            .cacheLen = kSessionCacheLen,
            .eosThreshold = kSessionEosThreshold,
            .minFramesBeforeEos = 0};
}

// Built on the first chunk and then reused. There is no lock because only the generation thread
// gets here, through speak.
PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (stateEngine_) return *stateEngine_;
    if (!state_ || !state_->stateModels)
        throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    stateEngine_ = std::make_unique<PocketTtsStateEngine>(*state_->stateModels, transformerLayers(common_.language));
    return *stateEngine_;
}

// Builds the voice prefix once and keeps it for later chunks. It comes from one of three sources:
// a ready cache is converted, an empty prompt yields a zeroed state, and a raw prompt is run
// through the engine and captured. The last two overwrite the engine's state, so the caller must
// reset it afterwards.
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
    if (!state_ || !state_->voiceData)
        throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const auto& voice = *state_->voiceData;
    if (voice.cacheSnapshot) {
        stateVoiceSnapshot_ =
            PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(common_.language));
    } else if (voice.promptLength < 1) {
        engine.resetToZero();
        stateVoiceSnapshot_ = engine.captureSnapshot();
    } else if (!common_.constants->bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "(Vocalith #592 fix).");
    } else {
        // The first row is the constant, cut or zero-padded to exactly one row so that the prompt
        // rows after it stay aligned. A prompt of 125 frames thus becomes 126 rows, or 129,024
        // values, hence the `+ 1` in the prefill.
        std::vector<float> conditioning = *common_.constants->bosBeforeVoice;
        conditioning.resize(static_cast<std::size_t>(kSessionRow), 0.0f);
        conditioning.insert(conditioning.end(), voice.audioPrompt.begin(),
                            voice.audioPrompt.begin() + voice.promptLength * kSessionRow);
        engine.resetToZero();
        engine.prefill(conditioning, voice.promptLength + 1);
        stateVoiceSnapshot_ = engine.captureSnapshot();
    }
    sessionLogger().info("Session state voice snapshot ready at position " +
                         std::to_string(static_cast<std::int64_t>(stateVoiceSnapshot_->position)));
    return *stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const PocketTtsSessionLoop::Chunk& job, const std::stop_token& stop) {
    PocketTtsStateEngine& engine = stateEngine();
    const auto& snapshot = stateVoiceFp16Snapshot(engine);
    const auto normalized = P::normalizeText(job.chunk.text, job.chunk.isMidSentence, common_.language);
    sessionLogger().info("Session chunk " + std::to_string(job.index) + " (state): '" + normalized.text + "'");
    const auto ids = common_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = P::embedTokens(ids, *common_.constants);
    std::vector<float> flat;
    flat.reserve(embeddings.size() * kSessionRow);
    for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());

    // Rewrites the caches and the position, wiping the text and frames of the chunk before.
    engine.reset(snapshot);
    engine.prefill(flat, static_cast<std::int64_t>(ids.size()), stop);
    // The position is read back from the engine, since the model itself may report where the
    // prefill ended.
    const std::int64_t position = positionCount(engine.position(), "state position");
    sessionLogger().info("State KV prefilled to position " + std::to_string(position));
    std::vector<float> sequence = common_.constants->bosEmbedding;
    PocketTtsStateEngine::Frame frame;
    PocketTtsSessionLoop::generateFrames(
        frameRules(job, position, normalized.framesAfterEos),
        {.generate =
             [&](std::int64_t) {
                 // Drawn before the step, also for the one the stop rule discards.
                 const auto noise = P::flowNoise(common_.temperature, rng_);
                 // Step and flow decoding happen in this one call, which is why the noise has to
                 // be ready beforehand.
                 frame = engine.generateFrame(sequence, noise, stop);
                 return frame.eosLogit;
             },
         .emit =
             [&](std::int64_t step) {
                 job.send(
                     P::runMimiDecoder(frame.latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys, stop),
                     step);
                 // Moved only after the decoder has read the latent; the next step replaces
                 // `frame` as a whole.
                 sequence = std::move(frame.latent);
             },
         .onEos = sessionEosLog(job.index, " (state)"),
         .onNoEos = {}},
        stop);
}

}  // namespace vocalith
