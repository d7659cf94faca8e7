#pragma once
// Scripted recognisers and the dependencies of a controller that uses them.
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"

#include <memory>
#include <string>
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

// Loads as scripted; decodes nothing.
class FakeNemotron final : public tandu::NemotronStreamingRecogniser {
public:
    FakeNemotron(NemotronScript& script, int instance) : script_(script), instance_(instance) {}
    void loadModels(const vocalith::DownloadProgressHandler& handler) override {
        ++script_.loads;
        for (const auto& p : script_.loadProgress) handler(p);
        if (script_.failingInstance == instance_) std::rethrow_exception(script_.failure);
    }
    void process(const platform::PcmBuffer&, std::stop_token) override {}
    std::vector<vocalith::TokenTiming> tokenTimings(std::size_t) const override { return {}; }
    std::int64_t chunkMs() const override { return 560; }
    std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() override { return {}; }
    std::string finish() override { return {}; }
    void reset() override {}
    void setPartialCallback(std::function<void(const std::string&)>) override {}

private:
    NemotronScript& script_;
    int instance_;
};

struct ControllerFixture {
    tandu::Settings settings;
    tandu::RecordingEventSink sink;
    std::vector<std::string> log;
    NemotronScript nemotron;
    std::vector<vocalith::DownloadProgress> provisioningProgress;
    std::function<void()> duringProvisioning;
    std::exception_ptr provisioningFailure;
    double clock = 800000000.0;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

    tandu::ControllerDependencies dependencies() {
        tandu::ControllerDependencies d;
        d.settings = &settings;
        d.sink = &sink;
        d.log = [this](std::string_view line) { log.emplace_back(line); };
        d.makeNemotron = [this](std::optional<coreml::MLModelConfiguration> configuration,
                                vocalith::NemotronChunkSize) -> std::unique_ptr<tandu::NemotronStreamingRecogniser> {
            nemotron.configurations.push_back(configuration);
            return std::make_unique<FakeNemotron>(nemotron, static_cast<int>(nemotron.configurations.size()));
        };
        d.ensureNemotronModels = [this](const vocalith::DownloadProgressHandler& handler) {
            if (duringProvisioning) duringProvisioning();
            for (const auto& p : provisioningProgress) {
                handler(p);
                clock += 0.01;
            }
            if (provisioningFailure) std::rethrow_exception(provisioningFailure);
        };
        d.absoluteTime = [this] { return clock; };
        d.now = [this] { return now; };
        d.hostSystem = "Linux 6.1.0-test";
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
};

}  // namespace sidecartest
