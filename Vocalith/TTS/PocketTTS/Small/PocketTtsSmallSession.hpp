#pragma once
// Speech of a small pack for text that arrives piece by piece: every enqueued text is an utterance,
// cut into chunks by the Pocket planning; each chunk restarts the caches from the voice snapshot,
// is prefilled and generated frame by frame until the end of speech (plus a few frames) or a
// frame limit. Frames go out on one unbounded stream as each step completes. The Mimi state runs on
// across the chunks of an utterance, the noise generator across the whole session. The queue, the
// thread and the frame loop are the shared PocketTtsSessionLoop's.
//
// Generation runs on the session's own thread, which never holds the session: the destructor (or
// cancel()) stops it and waits for it. The frame stream's termination hook only asks for the stop,
// so abandoning the stream stops generation after the frame in progress.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSessionLoop.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vocalith {

class PocketTtsSmallSession final : private PocketTtsSessionLoop::Voice {
public:
    using TextNormalizer = std::function<std::string(std::string_view)>;
    using Fp16Snapshot = PocketTtsStateEngine::Fp16Snapshot;

    // Built, not started; temperature absent: the pack's. Throws PocketTTSError::processingFailed for
    // a temperature that is negative or not finite, and for a snapshot position that is no count
    // of cache positions.
    static std::shared_ptr<PocketTtsSmallSession> make(std::unique_ptr<PocketTtsSmallEngine> engine,
                                                       std::shared_ptr<const PocketTtsSmallConstants> constants,
                                                       Fp16Snapshot voiceSnapshot, std::optional<float> temperature,
                                                       std::uint64_t seed, TextNormalizer textNormalizer = {});

    ~PocketTtsSmallSession();
    PocketTtsSmallSession(const PocketTtsSmallSession&) = delete;
    PocketTtsSmallSession& operator=(const PocketTtsSmallSession&) = delete;

    // Starts the generation thread (once).
    void start();
    // The consumer's handle on the frames: releasing every copy of it, or cancelling it, stops
    // generation. It ends normally after finish() drained the queue or after a stop, with the
    // error of the first failure otherwise.
    std::shared_ptr<PocketTtsSynthesizer::FrameStream> frames();
    // Never waits; dropped once the queue is closed.
    void enqueue(std::string_view text);
    // The texts already queued are still spoken.
    void finish();
    // Stops generation after the frame in progress and waits for it; later texts are dropped.
    void cancel();

    // Whether a stop was asked for (cancel, or the consumer abandoned the frames).
    bool stopRequested() const;
    float temperature() const { return temperature_; }
    std::int64_t voicePosition() const { return voicePosition_; }
    // The generator as it stands: for a session not yet started, where its draws begin.
    const SeededRNG& generator() const { return rng_; }

    // ldim values, each from two unit draws: √T · √(−2 ln(u1 + 2^-149)) · cos(2π u2) in single
    // precision, 2π the nearest float.
    static std::vector<float> noise(std::int64_t ldim, float temperature, SeededRNG& rng);

private:
    struct Private {};

public:
    PocketTtsSmallSession(Private, std::unique_ptr<PocketTtsSmallEngine> engine,
                          std::shared_ptr<const PocketTtsSmallConstants> constants, Fp16Snapshot voiceSnapshot,
                          float temperature, std::uint64_t seed, TextNormalizer textNormalizer);

private:
    std::string prepared(const std::string& text) const override;
    PocketTtsSessionLoop::ChunkPlan chunkPlan() const override;
    void beginUtterance() override;
    void speak(const PocketTtsSessionLoop::Chunk& job, const std::stop_token& stop) override;

    std::unique_ptr<PocketTtsSmallEngine> engine_;
    std::shared_ptr<const PocketTtsSmallConstants> constants_;
    Fp16Snapshot voiceSnapshot_;
    std::int64_t voicePosition_ = 0;
    float temperature_ = 0;
    SeededRNG rng_;
    TextNormalizer textNormalizer_;
    std::mutex consumerMutex_;  // the consumer handle
    std::weak_ptr<PocketTtsSynthesizer::FrameStream> consumer_;
    bool consumerMade_ = false;
    PocketTtsSessionLoop loop_;  // last: its thread stops before the members it uses go
};

}  // namespace vocalith
