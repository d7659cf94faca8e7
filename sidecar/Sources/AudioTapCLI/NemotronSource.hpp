#pragma once
// One captured source on the default recogniser: feeds its buffers to the recogniser, groups the
// tokens decoded since the last look into chunks, normalises confirmed and paused text, emits each
// update as a `transcript_chunk` and hands it to the source's voice-activity tracker. At the end of
// a capture `finishSession` decodes the last audio, flushes what is pending and resets the
// recogniser; the source then takes no more audio. Operations run one at a time.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/BleedSuppressHistory.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"
#include "sidecar/Sources/AudioTapCore/TranscriptAggregator.hpp"
#include "sidecar/Sources/AudioTapCore/VadTracker.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tandu {

// What a source reaches outside its collaborators.
struct NemotronSourceEnvironment {
    // Sentence-level inverse normalisation; the shared normaliser by default.
    std::function<std::string(std::string_view)> normalizeSentence;
    DiagnosticWriter log;           // standard error by default
    std::int64_t devAsrSlowMs = 0;  // sleep before each recogniser call (developer slow-down)

    // The shared normaliser, standard error and the process's slow-down setting.
    static NemotronSourceEnvironment process();
};

class NemotronSource {
public:
    NemotronSource(NemotronStreamingRecogniser& manager, std::int64_t speaker, RmsHistory::Source selfSource,
                   const RmsHistory& rmsHistory, const BleedSuppressHistory* suppressHistory, VadTracker& vadTracker,
                   EventSink& sink, bool applyITN,
                   NemotronSourceEnvironment environment = NemotronSourceEnvironment::process());

    // Raises nothing: a recogniser failure is logged and the audio time still advances.
    void feed(const platform::PcmBuffer& buffer);
    // Raises nothing: a failing finish is logged and the pending tokens are still flushed. Ends a
    // developer delay under way first.
    void finishSession();
    // Ends a developer delay under way and skips every later one: the capture is ending, and a
    // buffer already handed over is decoded at once. Callable from any thread.
    void endDelays();
    // The next `seconds` of the stream are not fed (the recogniser fell too far behind): the audio
    // fed after them, and the words decoded from it, keep their times on the stream.
    void skip(double seconds);

    // The audio the recogniser has decoded, on the stream: whole chunks of what was fed, and the
    // spans skipped before them.
    double audioTime() const;

private:
    // From this time of the audio fed to the recogniser on, the stream is `offset` seconds ahead.
    struct Splice {
        double fedTime;
        double offset;
    };
    // A time of the recogniser's (of the audio it was fed) on the stream.
    double onStream(double fedTime) const;

    void drainOnce();
    void emit(TranscriptUpdate update);
    void handOver(const std::vector<vocalith::TokenTiming>& timings, std::vector<AggregatorToken>& into);

    NemotronStreamingRecogniser& manager_;
    const std::int64_t speaker_;
    const RmsHistory::Source selfSource_;
    const RmsHistory& rmsHistory_;
    const BleedSuppressHistory* suppressHistory_;
    VadTracker& vadTracker_;
    EventSink& sink_;
    const bool applyITN_;
    NemotronSourceEnvironment environment_;

    std::stop_source delaysEnded_;
    mutable std::mutex lock_;
    TranscriptAggregator aggregator_{0.8, 5, 1, 0.4};
    std::size_t consumedTokens_ = 0;
    double audioSecondsFed_ = 0;
    // In fed-time order; those a chunk before the decoded audio settle into settledOffset_.
    std::deque<Splice> splices_;
    double settledOffset_ = 0;
    std::optional<double> chunkSeconds_;
    std::string lastPartialText_;
    bool finished_ = false;
};

}  // namespace tandu
