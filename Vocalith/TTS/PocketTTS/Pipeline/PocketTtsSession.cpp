#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

namespace P = PocketTtsSynthesizer;

constexpr std::int64_t kSessionCacheLen = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t kSessionRow = PocketTtsConstants::transformerDim;
constexpr float kSessionEosThreshold = PocketTtsConstants::eosThreshold;
constexpr int kSessionExtraFrames = PocketTtsConstants::extraFramesAfterDetection;
constexpr std::int64_t kSessionPreferredTokens = 50;

const AppLogger& sessionLogger() {
    static const AppLogger logger("PocketTtsSession");
    return logger;
}

// A position a model or a voice gave, as a count of cache positions.
std::int64_t positionCount(double value, const std::string& what) {
    if (!std::isfinite(value) || value < 0 || value > 1.0e9)
        throw PocketTTSError::processingFailed("PocketTTS " + what + " is not a cache position");
    return static_cast<std::int64_t>(value);
}

}  // namespace

// What the frame stream's termination hook may touch without holding the session.
struct PocketTtsSession::Control {
    std::stop_source stop;
    std::shared_ptr<platform::Channel<std::string>> texts = std::make_shared<platform::Channel<std::string>>();

    void requestStop() {
        stop.request_stop();
        texts->cancel();
    }
};

PocketTtsSession::PocketTtsSession(Private, Common common)
    : common_(std::move(common)), frames_(std::make_shared<P::FrameStream>()), control_(std::make_shared<Control>()) {}

std::shared_ptr<PocketTtsSession> PocketTtsSession::make(KVCachePath path, Common common) {
    P::validateTemperature(common.temperature);
    const auto& positions = path.voiceKVSnapshot.positions;
    if (positions.empty() || !positions.front() || positions.front()->count() < 1)
        throw PocketTTSError::processingFailed("PocketTTS session voice prefix has no position");
    const std::int64_t position = positionCount(positions.front()->valueAt(0), "session voice prefix position");
    common.maxTokensPerChunk = P::effectiveMaxTokensPerChunk(common.maxTokensPerChunk, position, kSessionCacheLen);
    const std::uint64_t seed = common.seed;
    auto session = std::make_shared<PocketTtsSession>(Private{}, std::move(common));
    session->voiceCachePosition_ = position;
    session->kv_ = std::move(path);
    session->rng_ = SeededRNG(seed);
    return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSession::make(StatePath path, Common common) {
    P::validateTemperature(common.temperature);
    std::int64_t position = 0;
    if (path.voiceData) {
        const auto& voice = *path.voiceData;
        if (!voice.cacheSnapshot &&
            (voice.promptLength < 0 || (voice.promptLength > 0 && static_cast<std::uint64_t>(voice.audioPrompt.size()) /
                                                                          kSessionRow <
                                                                      static_cast<std::uint64_t>(voice.promptLength))))
            throw PocketTTSError::processingFailed("PocketTTS voice prompt holds " +
                                                   std::to_string(voice.audioPrompt.size()) + " values, fewer than " +
                                                   std::to_string(voice.promptLength) + " frames");
        position = P::voiceCachePosition(voice);
    }
    common.maxTokensPerChunk = P::effectiveMaxTokensPerChunk(common.maxTokensPerChunk, position, kSessionCacheLen);
    const std::uint64_t seed = common.seed;
    auto session = std::make_shared<PocketTtsSession>(Private{}, std::move(common));
    session->voiceCachePosition_ = position;
    session->state_ = std::move(path);
    session->rng_ = SeededRNG(seed);
    return session;
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    frames_->onTermination([weak = std::weak_ptr<Control>(control_)](platform::ChannelTermination) {
        if (auto control = weak.lock()) control->requestStop();
    });
    // The thread holds no reference to the session: the session's owner decides when it goes, and
    // its destructor waits for the thread, so no thread ever joins itself.
    thread_ = std::jthread([this, stop = control_->stop.get_token()] { generateLoop(stop); });
}

void PocketTtsSession::enqueue(std::string_view text) { control_->texts->send(std::string(text)); }

void PocketTtsSession::finish() { control_->texts->finish(); }

void PocketTtsSession::cancel() {
    control_->requestStop();
    std::lock_guard join(joinMutex_);
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PocketTtsSession::generateLoop(const std::stop_token& stop) {
    try {
        std::int64_t utterance = 0;
        while (!stop.stop_requested()) {
            std::optional<std::string> text;
            try {
                text = control_->texts->next(stop);
            } catch (const platform::CancellationError&) {
                break;
            }
            if (!text) break;
            const std::string trimmed(trimmingASCIIWhitespace(*text));
            if (trimmed.empty()) continue;
            const auto chunks =
                P::chunkTextWithMetadata(trimmed, common_.constants->tokenizer, common_.maxTokensPerChunk,
                                         std::min(common_.maxTokensPerChunk, kSessionPreferredTokens),
                                         voiceCachePosition_, common_.language, kSessionCacheLen);
            sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (stop.stop_requested()) break;
                const ChunkJob job{chunks[i], static_cast<std::int64_t>(i), static_cast<std::int64_t>(chunks.size()),
                                   utterance};
                if (state_) {
                    if (!coreml::isPlatformVersionAtLeast({15, 0, 0}))
                        throw PocketTTSError::processingFailed(
                            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
                    generateChunkStateful(job, stop);
                } else {
                    generateChunk(job, stop);
                }
            }
            ++utterance;
        }
        frames_->finish();
    } catch (...) {
        frames_->finish(std::current_exception());
    }
}

void PocketTtsSession::generateChunk(const ChunkJob& job, const std::stop_token& stop) {
    if (!kv_ || !kv_->condModel || !kv_->stepModel || !kv_->flowModel || !kv_->condLayerKeys ||
        !kv_->flowlmLayerKeys)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto normalized = P::normalizeText(job.chunk.text, job.chunk.isMidSentence, common_.language);
    sessionLogger().info("Session chunk " + std::to_string(job.index) + ": '" + normalized.text + "'");
    const auto ids = common_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = P::embedTokens(ids, *common_.constants);
    const std::int64_t extraFrames = normalized.framesAfterEos + kSessionExtraFrames;

    auto state = P::cloneKVCacheState(kv_->voiceKVSnapshot);
    const auto& prefillModel = kv_->condPrefillModel ? *kv_->condPrefillModel : *kv_->condModel;
    state = P::prefillKVCacheText(std::move(state), embeddings, *kv_->condModel, *kv_->condLayerKeys, prefillModel,
                                  kv_->condPrefillLayerKeys, kv_->useCondPrefill);
    const std::int64_t position = P::kvCachePosition(state);
    const std::int64_t maxFrames =
        std::min(std::max<std::int64_t>(0, kSessionCacheLen - position), P::estimateMaxFrames(job.chunk.text));
    auto sequence = kv_->flowlmLayerKeys->vCacheKeys ? P::createSequenceFromLatent(common_.constants->bosEmbedding)
                                                     : P::createNaNSequence();
    std::optional<std::int64_t> eosStep;
    const auto complete = [&] {
        if (!stop.stop_requested())
            P::validateGenerationCompleted(maxFrames, position, eosStep, extraFrames, kSessionCacheLen);
    };
    if (maxFrames == 0 || stop.stop_requested()) return complete();
    for (std::int64_t step = 0;; ++step) {
        const auto out = P::runFlowLMStep(sequence, common_.bosEmb, state, *kv_->stepModel, *kv_->flowlmLayerKeys);
        if (!eosStep && out.eosLogit > kSessionEosThreshold) {
            eosStep = step;
            sessionLogger().info("Session chunk " + std::to_string(job.index) + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + extraFrames) return complete();
        auto latent = P::flowDecode(out.transformerOut, common_.temperature, *kv_->flowModel, rng_);
        auto audio = P::runMimiDecoder(latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys);
        frames_->send(P::AudioFrame{std::move(audio), step, job.index, job.count, job.utterance});
        sequence = P::createSequenceFromLatent(latent);
        if (step + 1 == maxFrames || stop.stop_requested()) return complete();
    }
}

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (stateEngine_) return *stateEngine_;
    if (!state_ || !state_->stateModels)
        throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    stateEngine_ = std::make_unique<PocketTtsStateEngine>(*state_->stateModels, transformerLayers(common_.language));
    return *stateEngine_;
}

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

void PocketTtsSession::generateChunkStateful(const ChunkJob& job, const std::stop_token& stop) {
    PocketTtsStateEngine& engine = stateEngine();
    const auto& snapshot = stateVoiceFp16Snapshot(engine);
    const auto normalized = P::normalizeText(job.chunk.text, job.chunk.isMidSentence, common_.language);
    sessionLogger().info("Session chunk " + std::to_string(job.index) + " (state): '" + normalized.text + "'");
    const auto ids = common_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = P::embedTokens(ids, *common_.constants);
    const std::int64_t extraFrames = normalized.framesAfterEos + kSessionExtraFrames;
    std::vector<float> flat;
    flat.reserve(embeddings.size() * kSessionRow);
    for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());

    engine.reset(snapshot);
    engine.prefill(flat, static_cast<std::int64_t>(ids.size()));
    const std::int64_t position = positionCount(engine.position(), "state position");
    sessionLogger().info("State KV prefilled to position " + std::to_string(position));
    const std::int64_t maxFrames =
        std::min(std::max<std::int64_t>(0, kSessionCacheLen - position), P::estimateMaxFrames(job.chunk.text));
    std::vector<float> sequence = common_.constants->bosEmbedding;
    std::optional<std::int64_t> eosStep;
    const auto complete = [&] {
        if (!stop.stop_requested())
            P::validateGenerationCompleted(maxFrames, position, eosStep, extraFrames, kSessionCacheLen);
    };
    if (maxFrames == 0 || stop.stop_requested()) return complete();
    for (std::int64_t step = 0;; ++step) {
        // Drawn before the step, also for the one the stop rule discards.
        const auto noise = P::flowNoise(common_.temperature, rng_);
        auto frame = engine.generateFrame(sequence, noise);
        if (!eosStep && frame.eosLogit > kSessionEosThreshold) {
            eosStep = step;
            sessionLogger().info("Session chunk " + std::to_string(job.index) + " (state) EOS at step " +
                                 std::to_string(step));
        }
        if (eosStep && step >= *eosStep + extraFrames) return complete();
        auto audio = P::runMimiDecoder(frame.latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys);
        frames_->send(P::AudioFrame{std::move(audio), step, job.index, job.count, job.utterance});
        sequence = std::move(frame.latent);
        if (step + 1 == maxFrames || stop.stop_requested()) return complete();
    }
}

}  // namespace vocalith
