#pragma once
// Between the capture sources and an echo engine: converts buffers of any format to the engine's
// (mono float at its rate), cuts them into whole frames, feeds system audio to the render side and
// cleans microphone audio on the capture side, keeping account of the energy that survives.
// Operations run one at a time.
//
// The two sides reach the engine in time order, whatever order their buffers arrive in: the
// canceller removes an echo only when the far end that caused it came first. A microphone frame
// taken at t is cleaned once every system frame taken before t + the lead was fed, on the device
// clocks' stamps; for buffers without stamps, on their arrival, with the render side one buffer (at
// most kMaxArrivalLeadSeconds) ahead. The two streams come from two devices stamped by two clocks
// that part by tens of milliseconds, so the lead starts wide (kStampLeadSeconds) and then follows
// the engine's own measure of the echo delay to kEchoDelayTargetSeconds, so the microphone waits no
// longer than the far end it needs. A far end that comes after its echo is one the engine cannot
// find: its measure stays where it was, on target, while the microphone keeps its echo. So a far end
// that is loud while the microphone keeps most of its energy and the engine has measured nothing
// since the lead last moved is taken as too late, and the lead rises, as far as the microphone's
// bounded wait allows, once the microphone's last second correlates with the far end fed the engine
// at a delay the engine cannot use: near-end speech over the far end keeps the microphone's energy
// too, but not at the far end's delay. System audio that lags the microphone by more than kMaxRenderWaitSeconds is
// stood in for by silence, so a dead system stream never holds the microphone; its frames that come
// after their time are dropped.
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/AECEngine.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tandu {

// When a buffer's audio was taken: the device's stamp of its first frame when it has one, and its
// arrival (host seconds).
struct BufferTiming {
    std::optional<double> stamp;
    double arrival = 0;
};

// Microphone frames the processor has cleaned, in order: the samples that entered the engine and
// those it returned, both at the engine's format.
struct CleanedCapture {
    std::vector<float> raw;
    std::vector<float> cleaned;
};

class AECProcessor {
public:
    enum class Side { render, capture };

    // The far end is fed this far beyond a stamped microphone frame before it is cleaned, until the
    // engine has measured the echo delay: a far end stamped 60 ms late still comes before an echo
    // 5 ms after it, with room for the converters' uneven portions (70 ms is just enough).
    static constexpr double kStampLeadSeconds = 0.08;
    // The echo delay, as the engine measures it, that the lead is brought to: room for the stamps to
    // wander after the lead has moved. The engine measures some 13 ms short of the delay it is given.
    static constexpr double kEchoDelayTargetSeconds = 0.04;
    // The lead comes down by at most this below where it started (a far end stamped 100 ms early
    // with a 50 ms echo asks for some 180 ms).
    static constexpr double kMaxLeadDropSeconds = 0.2;
    // The lead moves by at least this, at most once in this much microphone audio, so the engine
    // measures the delay the last move made before the next.
    static constexpr double kLeadStepSeconds = 0.02;
    static constexpr double kLeadHoldSeconds = 1;
    // A measure is followed once it has held (within kSameMeasureSeconds) for this much microphone
    // audio: one the engine took between two others may be a stray lock.
    static constexpr double kMeasureHoldSeconds = 0.5;
    static constexpr double kSameMeasureSeconds = 0.008;
    // The lead comes down only after the engine has answered its last move for this long (of
    // microphone audio), and by no more than the least of those answers asks: an echo path that is
    // shrinking (a sound server settling its latency) would soon be lost behind a lead brought down
    // to the first of them.
    static constexpr double kDropHoldSeconds = 2;
    // Over a hold, a far end of this mean square or more is loud. While it is, the echo is lost when
    // the engine's measure held through the hold and the microphone kept more than kLostShare of its
    // energy, or more than kStaleShare with no measure since the lead last moved, and the microphone's
    // last kCorrelationSamples correlate (GCC-PHAT, a peak of at least kLostPeak: chance alone reaches
    // some 0.05) with the far end fed the engine, in the order the engine was fed them, at a delay
    // below kLostDelaySeconds: the far end comes after its echo or too close to it. Lags up to
    // kMaxRenderWaitSeconds either way are looked at. The lead then rises by what puts the far end
    // kLostRiseToSeconds before its echo, which the engine measures within a step of its target.
    static constexpr double kLoudFarEnd = 1e-6;
    static constexpr float kStaleShare = 0.001f;
    static constexpr float kLostShare = 0.1f;
    static constexpr std::int64_t kCorrelationSamples = 8192;
    static constexpr float kLostPeak = 0.1f;
    static constexpr double kLostDelaySeconds = 0.02;
    static constexpr double kLostRiseToSeconds = 0.06;
    // A lost echo raises the lead again only this long (of microphone audio) after it last did.
    static constexpr double kLostHoldSeconds = 2;
    // Without stamps, the far end leads by its last buffer, at most this.
    static constexpr double kMaxArrivalLeadSeconds = 0.1;
    // The microphone audio held waiting for the far end spans at most this much.
    static constexpr double kMaxRenderWaitSeconds = 0.25;
    // Far-end audio ahead of every microphone frame waits for them at most this long (of audio).
    static constexpr double kMaxRenderHoldSeconds = 1;

    // None when the engine's format cannot be made. `log` takes the conversion failures.
    static std::unique_ptr<AECProcessor> make(std::shared_ptr<AECEngine> engine, DiagnosticWriter log);

    void feedRender(const platform::PcmBuffer& buffer, const BufferTiming& timing = {});
    void feedCapture(const platform::PcmBuffer& buffer, const BufferTiming& timing = {});
    // Cleans every microphone frame still waiting, silence standing in for the far end not come.
    void flush();
    // The microphone frames cleaned since the last take.
    CleanedCapture takeCleaned();
    // Zero energy, no pending samples or frames, engine adaptation forgotten; the converters stay.
    void reset();
    FilterEnergy takeFilterEnergy();
    // Silent far-end frames that stood in for system audio lagging too far, since the last reset.
    std::int64_t silentRenderFrames() const;
    // Seconds the lead (stamped, or by arrival) moved from where it started since the last reset;
    // negative when it came down.
    double leadMove() const;

    const platform::AudioFormat& engineFormat() const { return engineFormat_; }
    // Samples not yet part of a whole frame.
    std::int64_t pendingSamples(Side side) const;
    // Whole frames waiting for the other side.
    std::int64_t heldFrames(Side side) const;
    // Converters made so far for the side (each input format change makes one).
    std::int64_t convertersMade(Side side) const;

private:
    // A side's converted samples are dated by their count from the time of its converter's first
    // input, on each clock: the converter hands them out in uneven portions, late by its delay,
    // so the stamp of the buffer they came with dates them only to within that. A buffer whose
    // time parts from the count of the input before it (lost audio, a restart) moves the origin.
    struct Count {
        std::optional<double> stampOrigin;
        std::optional<double> arrivalOrigin;
        double inputSeconds = 0;  // of the input converted so far
        double samples = 0;       // converted so far
    };
    // How far a buffer's time may part from the count: device stamps are exact, arrival is not.
    static constexpr double kRestampSeconds = 0.02;
    static constexpr double kArrivalJitterSeconds = 0.05;
    struct Conversion {
        std::unique_ptr<platform::AudioFormatConverter> converter;
        std::optional<platform::AudioFormat> inputFormat;
        std::int64_t made = 0;
        Count count;
    };
    // One whole frame and when its first sample was taken: by stamp when its buffer had one, and
    // by arrival. Both are seconds of the host clock.
    struct Frame {
        std::vector<float> samples;
        std::optional<double> stamp;
        double arrival = 0;
    };
    // Where a stream reaches, on both clocks.
    struct Reach {
        std::optional<double> stamp;
        std::optional<double> arrival;
    };

    AECProcessor(std::shared_ptr<AECEngine> engine, platform::AudioFormat engineFormat, DiagnosticWriter log);
    std::vector<float> convert(Conversion& side, const platform::PcmBuffer& buffer);
    // Cuts the converted samples into frames dated by the side's count.
    std::deque<Frame> frames(FrameReblocker& reblocker, Count& count, std::vector<float> samples,
                             const platform::PcmBuffer& buffer, const BufferTiming& timing) const;
    void feedRenderFrame(const Frame& frame);
    // `room`: how much further the lead could have risen before the frame would have waited for its
    // far end beyond kMaxRenderWaitSeconds.
    void cleanCapture(const Frame& frame, double room);
    // Moves the lead toward the one that makes the engine's echo delay kEchoDelayTargetSeconds, or
    // up when the echo was lost.
    void followEchoDelay(const Frame& frame, const std::vector<float>& cleaned, double room);
    // The delay at which the microphone's last kCorrelationSamples correlate with the far end fed
    // the engine, by kLostPeak or more, from the far end fed up to a microphone frame's start to
    // its echo (as the lead and the stamps make it); none below that peak or before that much of
    // both was fed.
    std::optional<double> correlatedEchoDelay() const;
    // Moves the lead to `move` (of where it started), within its bounds and the microphone's wait.
    // True when it moved.
    bool moveLead(double move);
    // Starts a new window of what the microphone kept and how loud the far end was.
    void startLossWindow();
    // Cleans the waiting microphone frames whose far end has come; `flushing` cleans them all.
    void release(bool flushing);
    double frameSeconds() const;

    mutable std::mutex lock_;
    std::shared_ptr<AECEngine> engine_;
    platform::AudioFormat engineFormat_;
    DiagnosticWriter log_;
    Conversion render_;
    Conversion capture_;
    FrameReblocker renderReblocker_;
    FrameReblocker captureReblocker_;
    FilterEnergy filterEnergy_;
    std::deque<Frame> heldRender_;
    std::deque<Frame> heldCapture_;
    Reach covered_;                   // the end of the far end fed so far
    Reach captureEnd_;                // the end of the last microphone buffer
    bool renderUnstamped_ = false;    // the far end's last buffer had no stamp
    double arrivalLead_ = 0;          // the far end's last buffer, at most kMaxArrivalLeadSeconds
    double renderBufferSeconds_ = 0;  // ... and all of it
    double renderArrived_ = 0;        // when it arrived (host seconds)
    double arrived_ = 0;              // ... and when the buffer in hand did
    CleanedCapture cleaned_;
    std::int64_t silentRenderFrames_ = 0;
    // The lead's move from where it started; the engine's measure when it moved (none before the
    // first) and the one it holds now, for how many seconds of microphone.
    double leadMove_ = 0;
    double cleanedSinceLeadMove_ = 0;  // seconds of microphone
    bool raisedForLoss_ = false;       // the last move was a lost echo's
    std::optional<double> measureAtMove_;
    std::optional<double> measure_;
    double measureHeld_ = 0;
    // The engine's answers since the lead last moved, each with how long it held, the last
    // kDropHoldSeconds of them.
    struct Answer {
        double measure = 0;
        double held = 0;
    };
    std::deque<Answer> answers_;
    // Since the last look at whether the echo was lost: the microphone's energy kept, the far end's
    // squares and samples fed, and the least room a frame left the lead to rise (and in the hold
    // before).
    FilterEnergy lostWindow_;
    // The last kCorrelationSamples the engine was fed on each side, oldest first from `ringAt_`'s
    // slot of each; how many of each were fed.
    struct Ring {
        std::vector<float> samples = std::vector<float>(kCorrelationSamples, 0.0f);
        std::int64_t fed = 0;
        void add(std::span<const float> frame);
        std::vector<float> latest() const;
    };
    Ring renderRing_;
    Ring captureRing_;
    double renderSquares_ = 0;
    std::int64_t renderSamples_ = 0;
    static constexpr double kNoBound = std::numeric_limits<double>::infinity();
    double room_ = kNoBound;
    double lastRoom_ = kNoBound;
    // silentRenderFrames_ as the last hold and the one before began.
    std::int64_t silentAtWindow_ = 0;
    std::int64_t silentAtLastWindow_ = 0;
};

// A converter that keeps its history between buffers: it is handed one buffer and then told that
// no more data is there now, never that the stream ended. Returns the output's first channel;
// none on a conversion error (with its description) or when no output buffer can be had.
std::optional<std::vector<float>> convertOnce(platform::AudioFormatConverter& converter,
                                              const platform::PcmBuffer& buffer, std::uint32_t extraFrames,
                                              std::string& error);

}  // namespace tandu
