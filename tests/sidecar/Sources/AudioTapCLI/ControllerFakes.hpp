#pragma once
// Scripted recognisers and the dependencies of a controller that uses them.
#include "platform/concurrency/Cancellation.hpp"
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"
#include "sidecar/Sources/AudioTapCLI/WavCapture.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/FakeAudioBackend.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/RecogniserFakes.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sidecartest {

struct NemotronScript {
    // Progress each instance reports while loading, and the instance (1 or 2) that fails, if any.
    std::vector<vocalith::DownloadProgress> loadProgress;
    int failingInstance = 0;
    std::exception_ptr failure;
    // Filled in: the configuration each instance was created with.
    std::vector<std::optional<coreml::MLModelConfiguration>> configurations;
    int loads = 0;
};

// Loads as scripted; streams through a scripted recogniser the test keeps.
class FakeNemotron final : public tandu::NemotronStreamingRecogniser {
public:
    FakeNemotron(NemotronScript& script, int instance, ScriptedNemotron& stream)
        : script_(script), instance_(instance), stream_(stream) {}
    void loadModels(const vocalith::DownloadProgressHandler& handler) override {
        ++script_.loads;
        for (const auto& p : script_.loadProgress) handler(p);
        if (script_.failingInstance == instance_) std::rethrow_exception(script_.failure);
    }
    void process(const platform::PcmBuffer& buffer, std::stop_token stop) override { stream_.process(buffer, stop); }
    std::vector<vocalith::TokenTiming> tokenTimings(std::size_t from) const override {
        return stream_.tokenTimings(from);
    }
    std::int64_t chunkMs() const override { return stream_.chunkMs(); }
    std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() override {
        return stream_.finishWithTokenTimings();
    }
    std::string finish() override { return stream_.finish(); }
    void reset() override { stream_.reset(); }
    void setPartialCallback(std::function<void(const std::string&)> callback) override {
        stream_.setPartialCallback(std::move(callback));
    }

private:
    NemotronScript& script_;
    int instance_;
    ScriptedNemotron& stream_;
};

class StandInModels final : public tandu::SlidingWindowModels {};

// Records events and lets a test wait for one that a capture thread emits.
class WaitingEventSink final : public tandu::EventSink {
public:
    void emit(const tandu::Event& event) override {
        std::lock_guard guard(lock_);
        events_.push_back(event);
        changed_.notify_all();
    }
    std::vector<tandu::Event> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    std::vector<tandu::Event> events(const std::string& named) const {
        std::vector<tandu::Event> out;
        for (const auto& event : events())
            if (const auto* name = std::get_if<std::string>(&event.at("event")); name && *name == named)
                out.push_back(event);
        return out;
    }
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }
    // The first `count` events named so, or fewer after a minute (a broken capture).
    std::vector<tandu::Event> waitFor(const std::string& named, std::size_t count = 1) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(60), [&] {
            return std::count_if(events_.begin(), events_.end(), [&](const tandu::Event& e) {
                       return std::get<std::string>(e.at("event")) == named;
                   }) >= static_cast<std::ptrdiff_t>(count);
        });
        guard.unlock();
        auto found = events(named);
        if (found.size() > count) found.resize(count);
        return found;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<tandu::Event> events_;
};

// Everything a controller needs, over scripted recognisers and a fake capture backend. Capture
// threads log and emit concurrently: read `lines()` and the sink while a capture runs.
struct ControllerFixture {
    tandu::Settings settings;
    WaitingEventSink sink;
    std::vector<std::string> log;  // read directly only when no capture thread runs
    NemotronScript nemotron;
    // The streams of the system and microphone Nemotron instances (each initialisation makes one of each,
    // system first), shared by the controllers a fixture makes one after another.
    ScriptedNemotron systemStream, micStream;
    // One per sliding-window recogniser made, in order; `onSlidingWindow` scripts each new one.
    std::deque<ScriptedSlidingWindow> slidingWindows;
    std::function<void(ScriptedSlidingWindow&, std::size_t index)> onSlidingWindow;
    std::vector<vocalith::DownloadProgress> provisioningProgress;
    std::function<void()> duringProvisioning;
    std::exception_ptr provisioningFailure;
    std::atomic<double> clock = 800000000.0;
    // Read in turn by the clock on the thread that made the fixture, before `clock`.
    std::deque<double> testThreadTimes;
    // The clock of the stop's drain time; it moves only when a test moves it.
    std::atomic<double> steadyClock = 1000.0;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    int backendsMade = 0;
    std::map<std::string, std::string> environment;
    tandu::WavCaptureRegistry* wavCapture = nullptr;
    // The background reports wait for their stop unless the test lets them run.
    std::atomic<bool> monitorsRun = false;

    tandu::DiagnosticWriter logger() {
        return [this](std::string_view line) {
            std::lock_guard guard(logLock_);
            log.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(logLock_);
        return log;
    }
    // Waits (a minute at most) until `line` was logged `count` times.
    bool waitForLine(const std::string& line, std::size_t count = 1) {
        for (int i = 0; i < 6000; ++i) {
            const auto all = lines();
            if (static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    tandu::ControllerDependencies dependencies() {
        tandu::ControllerDependencies d;
        d.settings = &settings;
        d.sink = &sink;
        d.log = logger();
        d.makeNemotron = [this](std::optional<coreml::MLModelConfiguration> configuration,
                                vocalith::NemotronChunkSize) -> std::unique_ptr<tandu::NemotronStreamingRecogniser> {
            nemotron.configurations.push_back(configuration);
            const int instance = static_cast<int>(nemotron.configurations.size());
            return std::make_unique<FakeNemotron>(nemotron, instance, instance % 2 == 1 ? systemStream : micStream);
        };
        d.ensureNemotronModels = [this](const vocalith::DownloadProgressHandler& handler) {
            if (duringProvisioning) duringProvisioning();
            for (const auto& p : provisioningProgress) {
                handler(p);
                clock += 0.01;
            }
            if (provisioningFailure) std::rethrow_exception(provisioningFailure);
        };
        d.slidingWindowModels.download = [](const vocalith::DownloadProgressHandler&) {
            return std::filesystem::path("/models/parakeet");
        };
        d.slidingWindowModels.load = [](const std::filesystem::path&, const vocalith::DownloadProgressHandler&) {
            return std::make_shared<StandInModels>();
        };
        d.makeSlidingWindow = [this](const tandu::SlidingWindowAsrConfig&) {
            auto& made = slidingWindows.emplace_back();
            if (onSlidingWindow) onSlidingWindow(made, slidingWindows.size() - 1);
            return std::make_unique<BorrowedSlidingWindow>(made);
        };
        d.sourceEnvironment.log = logger();
        d.absoluteTime = [this] {
            std::lock_guard guard(clockLock_);
            if (std::this_thread::get_id() == testThread_ && !testThreadTimes.empty()) {
                clock = testThreadTimes.front();
                testThreadTimes.pop_front();
            }
            return clock.load();
        };
        d.steadyTime = [this] { return steadyClock.load(); };
        d.now = [this] { return now; };
        d.hostSystem = "Linux 6.1.0-test";
        d.audioBackend = [this] {
            ++backendsMade;
            return backend;
        };
        d.environment = [this](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        d.wavCapture = wavCapture;
        d.sleep = [this](std::chrono::nanoseconds duration, const std::stop_token& stop) {
            platform::sleepFor(monitorsRun ? std::chrono::nanoseconds(std::chrono::milliseconds(1))
                                           : std::chrono::nanoseconds(std::chrono::hours(24)),
                               stop);
            (void)duration;
        };
        return d;
    }

    // The "event" names, with a status's state after a colon.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& event : sink.events()) {
            std::string name = std::get<std::string>(event.at("event"));
            if (name == "status") name += ":" + std::get<std::string>(event.at("state"));
            out.push_back(name);
        }
        return out;
    }

private:
    mutable std::mutex logLock_;
    std::mutex clockLock_;
    std::thread::id testThread_ = std::this_thread::get_id();
};

}  // namespace sidecartest
