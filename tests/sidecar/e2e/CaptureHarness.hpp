#pragma once
// What the end-to-end rows share: a user's home with its own data folder and a loopback hub of
// models (SidecarHome); a capture scenario of tone-kit recordings that the scenario audio backend
// plays, and the sidecar launched on it (CaptureHarness); helpers over the events it wrote.
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/NemotronStandInRepository.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sidecartest {

using Environment = std::map<std::string, std::string>;

// The hub repository of the default recogniser and where the sidecar caches it.
extern const std::string kNemotronRemote;
extern const std::string kNemotronRevision;
extern const std::filesystem::path kNemotronFolder;  // relative to the data folder

class SidecarHome {
public:
    explicit SidecarHome(const std::string& name = "sidecar-home");

    const harness::TempFolder& home() const { return home_; }
    testsupport::LoopbackHub& hub() { return hub_; }
    // The sidecar's environment: this home, its data and cache folders, models from the hub, the
    // caller's PATH and sanitizer options, then `extra`.
    Environment environment(const Environment& extra = {}) const;
    std::filesystem::path data(const std::filesystem::path& relative) const;

private:
    harness::TempFolder home_;
    testsupport::LoopbackHub hub_;
};

// One capture source: a tone-kit script as a WAV file in the device's format.
struct ScenarioTrack {
    std::vector<testsupport::TonePiece> script;
    double seconds = 3.0;
    double sampleRate = 48000;
    int channels = 1;
    // Deviation of a white noise added to every channel (a broadband signal for the bleed gate).
    double noise = 0;
};

struct Scenario {
    std::optional<ScenarioTrack> mic;
    std::optional<ScenarioTrack> system;
    // The scenario's optional keys ("bleed", "authorisation", "tap_status", "engine_start_failures",
    // "changes", …); "log" is always "backend.log".
    nlohmann::json extra = nlohmann::json::object();
};

// The small Nemotron program folder (int8 encoder, 560 ms tier), written once for the executable.
const std::filesystem::path& smallNemotronPrograms();

// A home whose hub holds the tone-kit Nemotron repository (560 ms tier), run by the stand-in build
// of the sidecar, or the programs the options name, run by the shipped sidecar.
class CaptureHarness : public SidecarHome {
public:
    explicit CaptureHarness(const testsupport::NemotronStandInOptions& models = {});

    const testsupport::NemotronToneKit& kit() const { return kit_; }
    std::string text(const std::vector<testsupport::TonePiece>& script) const { return kit_.text(script); }

    // Writes "mic.wav", "system.wav" and "scenario.json" into the home's "scenario" folder; returns
    // the scenario file.
    std::filesystem::path writeScenario(const Scenario& scenario) const;
    // The sidecar mode on that scenario, with TANDU_ITN=0 unless `extra` says otherwise.
    std::unique_ptr<SidecarProcess> launch(const Scenario& scenario, const Environment& extra = {},
                                           const std::vector<std::string>& arguments = {}) const;
    // The backend's calls so far, one a line.
    std::vector<std::string> backendLog() const;

private:
    std::filesystem::path folder() const { return home() / "scenario"; }
    std::string executable_;
    testsupport::NemotronToneKit kit_;
};

// The events of that name, in order.
std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& events, const std::string& name);
// The index of the first event at or after `from` of that name (and, if given, with that "source",
// "speaker" or other member equal to `value`).
std::optional<std::size_t> indexOf(const std::vector<nlohmann::json>& events, const std::string& name,
                                   std::size_t from = 0);
std::optional<std::size_t> indexOf(const std::vector<nlohmann::json>& events, const std::string& name,
                                   const std::string& member, const nlohmann::json& value, std::size_t from = 0);
// Waits for the n-th (from 1) event of that name.
bool waitForNth(SidecarProcess& sidecar, const std::string& name, std::size_t n,
                std::chrono::seconds timeout = std::chrono::seconds(30));
// Polls the events until `done` holds for them.
bool waitUntil(SidecarProcess& sidecar, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
               std::chrono::seconds timeout = std::chrono::seconds(30));
bool contains(const std::string& text, const std::string& part);
// The lines of `text` that hold `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part);
// The events one per line, for failure messages.
std::string dump(const std::vector<nlohmann::json>& events);

}  // namespace sidecartest
