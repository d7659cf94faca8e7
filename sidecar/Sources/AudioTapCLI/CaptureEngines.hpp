#pragma once
// System-audio and microphone capture over the platform's capture services: the process tap with
// its private aggregate device, the engines and their input-tap routing, microphone authorisation
// and the per-source buffer statistics.
#include "Vocalith/Shared/Error.hpp"
#include "platform/audio/AudioCapture.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/AECState.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"
#include "sidecar/Sources/AudioTapCore/SerialFeedQueue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandu {

class BleedGateKeeper;
class WavCaptureRegistry;

// What capture needs of the process: the backend, the event sink, standard error, the clock.
struct CaptureServices {
    std::shared_ptr<platform::AudioBackend> backend;
    EventSink* sink = nullptr;
    DiagnosticWriter log;
    std::function<double()> absoluteTime;  // seconds since 2001
    WavCaptureRegistry* wavCapture = nullptr;
    std::uint32_t processID = 0;
    // Set once the capture has said that system audio carries this process's own sound too; shared
    // by the captures of one run, so it is said once. None: said at every start that meets it.
    std::shared_ptr<std::atomic<bool>> toldOwnSoundIncluded = nullptr;
};

struct SystemTapErrorCases {
    enum class Case { tapCreationRefused, setupFailed };
    struct TapCreationRefused {
        static constexpr Case errorCase = Case::tapCreationRefused;
        platform::OSStatus status;
    };
    struct SetupFailed {
        static constexpr Case errorCase = Case::setupFailed;
        std::string message;
    };
    using Payload = std::variant<TapCreationRefused, SetupFailed>;
    static std::string describe(const Payload& payload);
};

class SystemTapError : public vocalith::CaseError<SystemTapErrorCases> {
public:
    using CaseError::CaseError;
};

struct SystemEngineHandles {
    std::shared_ptr<platform::AudioEngine> engine;
    platform::AudioObjectID tapObjectID = 0;
    platform::AudioObjectID aggregateDeviceID = 0;
};

std::optional<platform::AudioObjectID> currentProcessAudioObjectID(const CaptureServices& services);
std::optional<std::string> tapUID(const CaptureServices& services, platform::AudioObjectID tap);
// "<unknown>" when the name cannot be read.
std::string deviceName(const CaptureServices& services, platform::AudioObjectID device);

// Raises SystemTapError; on a failure after the tap exists, what was made is destroyed first.
SystemEngineHandles createSystemAudioTapEngine(const CaptureServices& services, const std::string& name,
                                               const std::vector<platform::AudioObjectID>& excludeProcesses);

// Frames per input-tap buffer.
inline constexpr std::uint32_t kTapFrames = 4096;

using BufferFeed = std::function<void(const platform::PcmBuffer& buffer)>;

// Tells on standard error when a running source stops delivering: one line once no buffer has come
// from it for kStallSeconds, one when the next comes (from the same engine or a restarted one);
// nothing more however long it stays silent. A source runs from its first buffer until it is
// forgotten (its engine stopped or restarted). Safe to call from any thread.
class DeliveryWatch {
public:
    static constexpr double kStallSeconds = 2;

    // `now`: seconds on a clock that never steps.
    DeliveryWatch(DiagnosticWriter log, std::function<double()> now);

    // A buffer came from `source` ("system", "microphone").
    void arrived(const std::string& source);
    // Its engine stops or restarts: its silence is no stall.
    void forget(const std::string& source);
    // The capture ends.
    void forgetAll();
    // Tells of each running source silent for kStallSeconds that was not told of yet.
    void check();

private:
    struct Delivery {
        double last = 0;
        bool stalled = false;  // and told so
        bool running = true;
    };

    DiagnosticWriter log_;
    std::function<double()> now_;
    std::mutex lock_;  // also held while a line is written, so that a resume follows its stall
    std::map<std::string, Delivery> sources_;
};

// Level, debug capture and `audio_started` of one source for one engine start.
class AudioStreamStats {
public:
    static constexpr std::int64_t logEveryN = 200;

    AudioStreamStats(const CaptureServices& services, std::string label, std::string source,
                     std::optional<double> startReference, std::shared_ptr<RmsHistory> rmsHistory,
                     std::optional<RmsHistory::Source> rmsSource);
    // A buffer with a valid stamp dates its level (and so the stream's start) by its first frame;
    // without one, or with one that cannot be right (later than now, or older than a minute), by
    // its arrival.
    void observe(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when = {});

private:
    CaptureServices services_;
    std::string label_;
    std::string source_;
    std::optional<double> startReference_;
    std::shared_ptr<RmsHistory> rmsHistory_;
    std::optional<RmsHistory::Source> rmsSource_;
    std::mutex lock_;
    std::int64_t bufCount_ = 0;
    float maxRms_ = 0;
};

using BufferQueue = SerialFeedQueue<std::shared_ptr<const platform::PcmBuffer>>;
using StampedFeed = std::function<void(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when)>;

// The echo path of one capture: both sides handed from the audio threads to one consumer, in
// arrival order, each buffer with its stamp and its arrival, so the echo processor can put them
// in time order. The consumer forwards the microphone, cleaned or raw as the mode state routes
// it, to the recogniser's queue; without an echo processor, or while echo cancellation is off,
// the microphone goes there as it came. The calls never wait on the consumer.
class EchoFeed {
public:
    // `now`: host seconds, the clock of the stamps.
    EchoFeed(std::shared_ptr<AECProcessor> aec, std::shared_ptr<AECState> state, std::function<double()> now);
    ~EchoFeed();
    EchoFeed(const EchoFeed&) = delete;
    EchoFeed& operator=(const EchoFeed&) = delete;

    // Until it is set, the microphone's audio is dropped. Each enqueue counts the buffer's duration.
    void setRecogniserQueue(std::shared_ptr<BufferQueue> queue);
    // No system audio is captured: the microphone waits for none.
    void withoutFarEnd();
    // System audio; nothing without an echo processor or while echo cancellation is off.
    void render(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when);
    void capture(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when);
    // Waits for the buffer being handled, drops those waiting.
    void stop();
    // Takes no more buffers and handles those waiting until `timeUp()` says the time is up; the
    // seconds of microphone audio dropped after that.
    double finish(std::function<bool()> timeUp);
    // Waits until every buffer given so far has been handled (tests).
    void drain();

private:
    struct Item {
        std::shared_ptr<const platform::PcmBuffer> buffer;
        bool render = false;
        BufferTiming timing;
        std::function<void()> marker;  // a drain request instead of a buffer
    };
    void handle(const Item& item);
    void forward(const CleanedCapture& cleaned);
    void enqueue(const platform::PcmBuffer& buffer, bool render, const platform::AudioTimeStamp& when);

    std::shared_ptr<AECProcessor> aec_;
    std::shared_ptr<AECState> state_;
    std::function<double()> now_;
    std::mutex lock_;  // guards recogniser_
    std::shared_ptr<BufferQueue> recogniser_;
    std::atomic<bool> farEnd_{true};
    std::unique_ptr<SerialFeedQueue<Item>> queue_;  // last: its consumer uses the members above
};

struct CaptureRouting {
    std::shared_ptr<AECProcessor> aec;             // may be null
    std::shared_ptr<AECState> aecState;            // may be null
    std::shared_ptr<BleedGateKeeper> bleedKeeper;  // may be null
    std::shared_ptr<DeliveryWatch> watch;          // may be null
    std::shared_ptr<EchoFeed> echo;                // may be null
};

// The input-tap callbacks, for the restarts that reinstall them. They never wait on a recogniser
// or the echo processor and start no thread.
platform::AudioTapBlock systemTapBlock(std::shared_ptr<AudioStreamStats> stats, BufferFeed feed,
                                       CaptureRouting routing);
platform::AudioTapBlock micTapBlock(std::shared_ptr<AudioStreamStats> stats, StampedFeed feed, CaptureRouting routing);

struct SystemCapture {
    SystemEngineHandles handles;
};

// None when the tap was refused (`permission_denied` "system_audio" emitted); raises for every
// other failure. An engine that does not start has its aggregate device and tap destroyed first.
std::optional<SystemCapture> startSystemAudioEngine(const CaptureServices& services, BufferFeed feed,
                                                    std::shared_ptr<RmsHistory> rmsHistory,
                                                    std::optional<double> startReference, CaptureRouting routing);
// Aggregate device first, then the tap; statuses are logged only when they fail.
void destroySystemTap(const CaptureServices& services, const SystemEngineHandles& handles);

bool checkMicrophonePermission(const CaptureServices& services);

std::shared_ptr<platform::AudioEngine> startMicEngine(const CaptureServices& services, StampedFeed feed,
                                                      std::shared_ptr<RmsHistory> rmsHistory,
                                                      std::optional<double> startReference, CaptureRouting routing);

}  // namespace tandu
