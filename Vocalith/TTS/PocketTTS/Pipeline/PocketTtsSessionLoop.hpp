#pragma once
// What the incremental sessions of the Pocket engine and of the small packs share: the queue of
// texts, the frame stream, the generation thread and its stop, the walk from an enqueued text to its
// utterance's chunks, and the frame loop of one chunk with its end-of-speech rule. Each session is a
// Voice: it says how a text is prepared, how the chunks are budgeted and how one chunk is spoken.
//
// Generation runs on the loop's own thread, which never holds the session: the session's owner
// decides when it goes, and the loop's destructor (declared last among the session's members, so
// it runs first) stops the thread and waits for it. The frame stream's termination hook only asks
// for the stop, so abandoning the stream stops generation after the frame in progress.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "platform/concurrency/Channel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vocalith {

class PocketTtsSessionLoop {
public:
    // One chunk of an utterance and where its frames go.
    struct Chunk {
        const PocketTtsSynthesizer::TextChunk& chunk;
        std::int64_t index = 0, count = 0, utterance = 0;
        PocketTtsSynthesizer::FrameStream& frames;

        void send(std::vector<float> samples, std::int64_t frameIndex) const {
            frames.send(PocketTtsSynthesizer::AudioFrame{std::move(samples), frameIndex, index, count, utterance});
        }
    };

    // How an utterance's text is cut: the tokenizer, the chunk budget and what the cache holds.
    struct ChunkPlan {
        const SentencePieceTokenizer& tokenizer;
        std::int64_t maxTokens = 0;
        std::int64_t voicePosition = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        std::int64_t cacheLen = 0;
    };

    class Voice {
    public:
        // The text to chunk; empty: the text is skipped and no utterance is counted.
        virtual std::string prepared(const std::string& text) const = 0;
        // Asked once per utterance, after its text is prepared; what it throws ends the frames.
        virtual ChunkPlan chunkPlan() const = 0;
        // Before the first chunk of each utterance.
        virtual void beginUtterance() {}
        virtual void speak(const Chunk& chunk, const std::stop_token& stop) = 0;

    protected:
        ~Voice() = default;
    };

    // `enqueuedLabel` opens the log line of each utterance ("<label> enqueued '<text>', <n> chunk(s)").
    PocketTtsSessionLoop(Voice& voice, const AppLogger& logger, std::string enqueuedLabel);
    ~PocketTtsSessionLoop();
    PocketTtsSessionLoop(const PocketTtsSessionLoop&) = delete;
    PocketTtsSessionLoop& operator=(const PocketTtsSessionLoop&) = delete;

    // Starts the generation thread (once).
    void start();
    // Ends when generation ends, with its error if it failed; cancelling it stops generation.
    const std::shared_ptr<PocketTtsSynthesizer::FrameStream>& frames() const { return frames_; }
    // Dropped once the queue is closed.
    void enqueue(std::string_view text);
    // The texts already queued are still spoken.
    void finish();
    // Stops generation after the step in progress and waits for it (unless called from it).
    void cancel();
    bool stopRequested() const;

    // The frame loop of one chunk, after its prefill.
    struct FrameRules {
        std::int64_t frameLimit = 0;
        std::int64_t position = 0;  // the cache position after the prefill
        std::int64_t extraFrames = 0;
        std::int64_t cacheLen = 0;
        float eosThreshold = 0;
        std::int64_t minFramesBeforeEos = 0;  // a logit of an earlier step never ends the speech
    };
    struct FrameSteps {
        std::function<float(std::int64_t step)> generate;  // the model's step: its end-of-speech logit
        std::function<void(std::int64_t step)> emit;       // the step's frame decoded and sent
        std::function<void(std::int64_t step)> onEos;      // end of speech found at `step`
        std::function<void()> onNoEos;                     // a chunk completed without end of speech
    };
    // Steps from 0 until the end of speech plus the extra frames (that step's frame is dropped), the
    // frame limit or a stop; nothing at all for a limit of 0 or a stop asked already. Unless stopped,
    // validateGenerationCompleted then judges the chunk and throws what it throws.
    static void generateFrames(const FrameRules& rules, const FrameSteps& steps, const std::stop_token& stop);

private:
    struct Control;
    void generateLoop(const std::stop_token& stop);

    Voice& voice_;
    const AppLogger& logger_;
    const std::string enqueuedLabel_;
    std::shared_ptr<PocketTtsSynthesizer::FrameStream> frames_;
    std::shared_ptr<Control> control_;  // what the termination hook reaches: the stop and the texts

    std::mutex mutex_;      // the thread handle and the start flag
    std::mutex joinMutex_;  // one joiner at a time
    std::jthread thread_;
    bool started_ = false;
};

}  // namespace vocalith
