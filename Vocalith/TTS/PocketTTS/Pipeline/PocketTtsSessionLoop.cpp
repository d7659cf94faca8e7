/*
 * Runs the queue of texts on one thread and turns each into chunks that the Voice speaks into a
 * single frame stream. Callers only touch the queue, the stop source and the stream; the thread
 * does the rest and closes the stream in each way it can end, with the error if there was one. The
 * stop source and the queue sit in a shared control block, which the stream's hook reaches weakly.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSessionLoop.hpp"

#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>

namespace vocalith {
namespace {

// The chunking prefers pieces of at most this many tokens, within the budget.
constexpr std::int64_t kSessionLoopPreferredTokens = 50;

}  // namespace

// What the frame stream's termination hook may touch without holding the session.
struct PocketTtsSessionLoop::Control {
    std::stop_source stop;
    std::shared_ptr<platform::Channel<std::string>> texts = std::make_shared<platform::Channel<std::string>>();

    // The token ends the frame loop and the model calls; cancelling the channel closes the queue
    // as well.
    void requestStop() {
        stop.request_stop();
        texts->cancel();
    }
};

PocketTtsSessionLoop::PocketTtsSessionLoop(Voice& voice, const AppLogger& logger, std::string enqueuedLabel)
    : voice_(voice),
      logger_(logger),
      enqueuedLabel_(std::move(enqueuedLabel)),
      frames_(std::make_shared<PocketTtsSynthesizer::FrameStream>()),
      control_(std::make_shared<Control>()) {}

PocketTtsSessionLoop::~PocketTtsSessionLoop() { cancel(); }

void PocketTtsSessionLoop::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // A weak handle, so a stream the consumer keeps does not keep the control block alive, and a
    // late termination finds nothing to stop.
    frames_->onTermination([weak = std::weak_ptr<Control>(control_)](platform::ChannelTermination) {
        if (auto control = weak.lock()) control->requestStop();
    });
    // The lambda takes no token of its own, so the thread's built-in stop has no effect here;
    // control_'s source is the one that counts.
    thread_ = std::jthread([this, stop = control_->stop.get_token()] { generateLoop(stop); });
}

void PocketTtsSessionLoop::enqueue(std::string_view text) { control_->texts->send(std::string(text)); }

void PocketTtsSessionLoop::finish() { control_->texts->finish(); }

void PocketTtsSessionLoop::cancel() {
    control_->requestStop();
    std::lock_guard join(joinMutex_);
    std::lock_guard lock(mutex_);
    // Not joinable before start or after an earlier join, so repeated cancels, such as the
    // destructor's, pass straight through.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PocketTtsSessionLoop::stopRequested() const { return control_->stop.stop_requested(); }

void PocketTtsSessionLoop::generateLoop(const std::stop_token& stop) {
    try {
        std::int64_t utterance = 0;
        while (!stop.stop_requested()) {
            std::optional<std::string> text;
            try {
                text = control_->texts->next(stop);
            } catch (const platform::CancellationError&) {
                break;
            }
            // No text means the queue was finished and is drained.
            if (!text) break;
            const std::string trimmed = voice_.prepared(*text);
            if (trimmed.empty()) continue;
            const ChunkPlan plan = voice_.chunkPlan();
            // Pieces aim for the smaller of budget and preference: a budget of 512 prefers 50
            // tokens, a budget of 30 prefers 30.
            const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(
                trimmed, plan.tokenizer, plan.maxTokens, std::min(plan.maxTokens, kSessionLoopPreferredTokens),
                plan.voicePosition, plan.language, plan.cacheLen);
            logger_.info(enqueuedLabel_ + " enqueued '" + trimmed + "', " + std::to_string(chunks.size()) +
                         " chunk(s)");
            voice_.beginUtterance();
            const auto count = static_cast<std::int64_t>(chunks.size());
            // The chunk holds a reference into `chunks`, which outlives the call. A stop between
            // chunks leaves the rest unspoken.
            for (std::int64_t i = 0; i < count && !stop.stop_requested(); ++i)
                voice_.speak({chunks[static_cast<std::size_t>(i)], i, count, utterance, *frames_}, stop);
            ++utterance;
        }
        frames_->finish();
    } catch (const platform::CancellationError&) {
        // A stop that ended a prediction of the step in progress ends the frames as one between steps does.
        if (stop.stop_requested())
            frames_->finish();
        else
            frames_->finish(std::current_exception());
    } catch (...) {
        frames_->finish(std::current_exception());
    }
}

void PocketTtsSessionLoop::generateFrames(const FrameRules& rules, const FrameSteps& steps,
                                          const std::stop_token& stop) {
    std::optional<std::int64_t> eosStep;
    if (rules.frameLimit > 0 && !stop.stop_requested()) {
        for (std::int64_t step = 0;; ++step) {
            const float eosLogit = steps.generate(step);
            // Only the first detection counts; later logits cannot move eosStep.
            if (!eosStep && step >= rules.minFramesBeforeEos && eosLogit > rules.eosThreshold) {
                eosStep = step;
                steps.onEos(step);
            }
            // Tested before emitting. With end of speech at step 10 and 3 extra frames, steps 0 to
            // 12 are emitted, 13 frames, and step 13 is generated but dropped.
            if (eosStep && step >= *eosStep + rules.extraFrames) break;
            steps.emit(step);
            if (step + 1 == rules.frameLimit || stop.stop_requested()) break;
        }
    }
    // A stopped chunk is incomplete by intent, so it is not judged.
    if (stop.stop_requested()) return;
    PocketTtsSynthesizer::validateGenerationCompleted(rules.frameLimit, rules.position, eosStep, rules.extraFrames,
                                                      rules.cacheLen);
    if (!eosStep && steps.onNoEos) steps.onNoEos();
}

}  // namespace vocalith
