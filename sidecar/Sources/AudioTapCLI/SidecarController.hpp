#pragma once
// The one controller of the sidecar mode: it provisions and loads the recognisers once per
// process and owns the capture. Its public operations run one at a time.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
    NemotronRecogniserFactory makeNemotron;
    std::function<void(const vocalith::DownloadProgressHandler&)> ensureNemotronModels;
    SlidingWindowModelLoader slidingWindowModels;
    std::function<double()> absoluteTime;                        // seconds since 2001
    std::function<std::chrono::system_clock::time_point()> now;  // for the backoff marker
    std::string hostSystem;                                      // "Linux 6.1.0-…"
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

    // Capture. Until the capture path is built these only move the state.
    void start();
    void stop();
    void setAecEnabled(bool enabled);
    void setAecMode(const std::string& mode);

    State state() const;

private:
    void initializeNemotron(ModelProgressReporter& progress);
    void initializeSlidingWindow(ModelProgressReporter& progress);
    std::optional<coreml::MLModelConfiguration> nemotronConfiguration() const;

    ControllerDependencies deps_;
    mutable std::recursive_mutex executor_;
    State state_ = State::initialising;
    std::shared_ptr<SlidingWindowModels> models_;
    std::unique_ptr<NemotronRecogniser> nemotronSystemManager_;
    std::unique_ptr<NemotronRecogniser> nemotronMicManager_;
};

}  // namespace tandu
