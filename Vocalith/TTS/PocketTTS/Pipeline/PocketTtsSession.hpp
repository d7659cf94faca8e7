#pragma once
// Speech for text that arrives piece by piece: every enqueued text is an utterance, cut into chunks
// and generated chunk after chunk with one voice; 80 ms frames go out on one stream as each is
// decoded. Two paths: the flow language model's cache carried in arrays (every chunk starts from a
// copy of the voice prefix), or kept in a multifunction model's state (the voice prefix restored
// from a half-precision snapshot). The Mimi state and the noise generator run on across chunks and
// utterances. The queue, the thread and the frame loop are the shared PocketTtsSessionLoop's.
//
// Generation runs on the session's own thread, which never holds the session: releasing its last
// handle cancels generation and waits for the thread, so an abandoned session lets go of its
// thread, models and cache. Cancelling, or the consumer cancelling the frame stream, stops it after
// the model call in progress.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSessionLoop.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vocalith {

class PocketTtsSession final : private PocketTtsSessionLoop::Voice {
public:
    // What both paths take.
    struct Common {
        PocketTtsSynthesizer::MimiState mimiState;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::shared_ptr<const coreml::MLModel> mimiModel;
        PocketTtsMimiKeys mimiKeys;
        PocketTtsSynthesizer::ModelArray bosEmb;
        float temperature = 0;
        std::uint64_t seed = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        std::int64_t maxTokensPerChunk = 512;  // requested; the voice's room in the cache limits it
    };
    struct KVCachePath {
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
        std::shared_ptr<const coreml::MLModel> condModel;
        std::shared_ptr<const coreml::MLModel> condPrefillModel;  // none: condModel
        bool useCondPrefill = false;
        std::shared_ptr<const coreml::MLModel> stepModel;
        std::shared_ptr<const coreml::MLModel> flowModel;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
    };
    struct StatePath {
        std::optional<PocketTtsStateModels> stateModels;
        std::optional<PocketTtsVoiceData> voiceData;
    };

    // Built, not started. Throw PocketTTSError.processingFailed for a chunk budget that does not fit,
    // a temperature that is negative or not finite, a voice prefix without a finite position, or a
    // voice prompt shorter than its promptLength frames.
    static std::shared_ptr<PocketTtsSession> make(KVCachePath path, Common common);
    static std::shared_ptr<PocketTtsSession> make(StatePath path, Common common);

    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Starts the generation thread (once).
    void start();

    // The output: it ends when generation ends, with its error if it failed. Cancelling it stops
    // the session; holding it does not keep the session.
    std::shared_ptr<PocketTtsSynthesizer::FrameStream> frames() const { return loop_.frames(); }
    // Dropped without notice after finish or cancel.
    void enqueue(std::string_view text);
    // Generation ends after the texts already queued.
    void finish();
    // Stops generation after the step in progress and waits for it (unless called from it).
    void cancel();

    std::int64_t voiceCachePosition() const { return voiceCachePosition_; }
    std::int64_t maxTokensPerChunk() const { return common_.maxTokensPerChunk; }

private:
    struct Private {};

public:
    PocketTtsSession(Private, Common common);

private:
    // The session whose voice takes the cache up to `position`: the chunk budget cut to the room left,
    // the generator seeded.
    static std::shared_ptr<PocketTtsSession> made(Common common, std::int64_t position);
    std::string prepared(const std::string& text) const override;
    PocketTtsSessionLoop::ChunkPlan chunkPlan() const override;
    void speak(const PocketTtsSessionLoop::Chunk& chunk, const std::stop_token& stop) override;
    void generateChunk(const PocketTtsSessionLoop::Chunk& job, const std::stop_token& stop);
    void generateChunkStateful(const PocketTtsSessionLoop::Chunk& job, const std::stop_token& stop);
    PocketTtsSessionLoop::FrameRules frameRules(const PocketTtsSessionLoop::Chunk& job, std::int64_t position,
                                                std::int64_t framesAfterEos) const;
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);

    Common common_;
    std::optional<KVCachePath> kv_;
    std::optional<StatePath> state_;
    std::int64_t voiceCachePosition_ = 0;
    SeededRNG rng_{0};
    std::unique_ptr<PocketTtsStateEngine> stateEngine_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;
    PocketTtsSessionLoop loop_;  // last: its thread stops before the members it uses go
};

}  // namespace vocalith
