#pragma once
// The one controller of the sidecar mode: it provisions and loads the recognisers once per
// process and owns the capture: the echo path and bleed gate, one recogniser with its queues and
// voice-activity tracker per source, the two audio engines and the background tasks. Its public
// operations run one at a time; engine restarts run on its own worker.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "sidecar/Sources/AudioTapCLI/CaptureEngines.hpp"
#include "sidecar/Sources/AudioTapCLI/DeviceMonitors.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "sidecar/Sources/AudioTapCLI/NemotronSource.hpp"
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/AECState.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tandu {

// Byte estimates of the recognisers' downloads, the "bytes_total" of model_progress.
inline constexpr std::int64_t kNemotronByteEstimate = 564000000;
inline constexpr std::int64_t kSlidingWindowByteEstimate = 500000000;

// The progress reports of one initialisation: "downloading_model" once, model_progress at most
// for every new percentage and half second, "compiling_model" once. Safe to call from any
// thread; events are emitted under the lock.
class ModelProgressReporter {
public:
    // `absoluteTime`: seconds since 2001.
    ModelProgressReporter(EventSink& sink, std::int64_t byteEstimate, std::function<double()> absoluteTime);

    void downloadProgress(const vocalith::DownloadProgress& progress);
    void compileStatus(const vocalith::DownloadProgress& progress);

private:
    struct ProgressState {
        bool didEmitDownloadStatus = false;
        bool didEmitCompileStatus = false;
        double lastEmitTime = 0;
        std::int64_t lastPercent = -1;
    };

    EventSink& sink_;
    std::int64_t byteEstimate_;
    std::function<double()> absoluteTime_;
    std::mutex lock_;
    ProgressState state_;
};

// Everything the controller reaches outside itself.
struct ControllerDependencies {
    const Settings* settings = nullptr;
    EventSink* sink = nullptr;
    std::function<void(std::string_view line)> log;  // a standard-error line
    NemotronStreamingRecogniserFactory makeNemotron;
    std::function<void(const vocalith::DownloadProgressHandler&)> ensureNemotronModels;
    std::function<void()> confirmNemotronModels;  // after the first instance loaded; may be empty
    // After the first instance failed to load: raises the failure to report instead, if any; may be empty.
    std::function<void(const std::exception_ptr&)> refuseUnrepairableModels;
    SlidingWindowModelLoader slidingWindowModels;
    SlidingWindowRecogniserFactory makeSlidingWindow;
    NemotronSourceEnvironment sourceEnvironment;
    std::function<double()> absoluteTime;                        // seconds since 2001
    std::function<double()> steadyTime;                          // seconds on a clock that never steps
    std::function<std::chrono::system_clock::time_point()> now;  // for the backoff marker
    std::string hostSystem;                                      // "Linux 6.1.0-…"

    // Capture: the audio backend, made at the first start (a failure fails that start).
    std::function<std::shared_ptr<platform::AudioBackend>()> audioBackend;
    EnvironmentLookup environment;  // "TANDU_AEC" at every start, "TANDU_BLEED_DEBUG"
    WavCaptureRegistry* wavCapture = nullptr;
    std::uint32_t processID = 0;
    // The pause of the background reports; throws platform::CancellationError when stopped.
    MonitorSleep sleep;
};

class SidecarController {
public:
    enum class State { initialising, idle, capturing, stopping };

    explicit SidecarController(ControllerDependencies dependencies);
    ~SidecarController();
    SidecarController(const SidecarController&) = delete;
    SidecarController& operator=(const SidecarController&) = delete;

    // Provisions and loads the recogniser of the configured engine, with starting, status,
    // model_progress and ready events. A failure is raised unchanged; the state then stays
    // initialising. Turns the model hub's offline switch on while the load backoff is active.
    void initialize();

    // Builds and starts a capture. "Already capturing" and "Models not loaded" are error events;
    // any other failure is raised after everything built so far was torn down, and the state
    // stays idle. A refused microphone or process tap is no failure: that source stays silent.
    void start();
    // Ends the capture: the audio stops first, the audio waiting for the recognisers is transcribed
    // (for at most the settings' drain time; what is left is told by `asr_untranscribed`), the
    // recognisers emit their last text, then the background tasks, the echo path and the bleed
    // state are cleared. Nothing when not capturing.
    void stop();
    // Mode `on` or `off`; the gate flag and the keeper are left as they are.
    void setAecEnabled(bool enabled);
    // "off", "on" or "gated" exactly, else a log line and no change. `off` and `on` clear the gate
    // flag and reset the keeper in the background.
    void setAecMode(const std::string& mode);
    // Run on the worker when an engine was reconfigured by the system: reinstall its tap with the
    // new format and start it again; a failure is reported as an error event.
    void handleSystemAudioConfigChange();
    void handleMicConfigChange();

    State state() const;
    // The echo mode and routing gate flag that the audio callbacks read.
    const std::shared_ptr<AECState>& aecState() const { return aecState_; }

private:
    struct Capture;

    void initializeNemotron(ModelProgressReporter& progress);
    void initializeSlidingWindow(ModelProgressReporter& progress);
    std::optional<coreml::MLModelConfiguration> nemotronConfiguration() const;
    CaptureServices captureServices();
    void build(Capture& capture, double t0);
    void setUpSource(Capture& capture, RmsHistory::Source source);
    void observe(Capture& capture, const std::shared_ptr<platform::AudioEngine>& engine, bool system);
    // `finishing`: the last text and voice-activity ends are emitted (a stop, not a failed start).
    void tearDown(Capture& capture, bool finishing);
    void finishRecognition(Capture& capture);
    void timingLine(double t0, const char* suffix) const;
    void emitError(const std::string& message) const;
    // `engine`: "System" or "Mic".
    void reportRestartFailure(const std::string& engine, const std::exception_ptr& failure) const;

    ControllerDependencies deps_;
    mutable std::recursive_mutex executor_;
    State state_ = State::initialising;
    std::shared_ptr<SlidingWindowModels> models_;
    std::unique_ptr<NemotronStreamingRecogniser> nemotronSystemManager_;
    std::unique_ptr<NemotronStreamingRecogniser> nemotronMicManager_;

    std::shared_ptr<platform::AudioBackend> backend_;
    const std::shared_ptr<std::atomic<bool>> toldOwnSound_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<AECState> aecState_ = std::make_shared<AECState>();
    const std::shared_ptr<RmsHistory> rmsHistory_ = std::make_shared<RmsHistory>();
    std::unique_ptr<Capture> capture_;
    // Counts captures, so that a restart posted for an earlier one is dropped.
    std::uint64_t generation_ = 0;
    // Restarts and keeper resets, one at a time, off the engines' threads. Observers hold it weakly.
    std::shared_ptr<SerialFeedQueue<std::function<void()>>> worker_;
};

}  // namespace tandu
