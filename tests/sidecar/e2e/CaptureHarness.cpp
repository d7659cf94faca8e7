/*
 * Sets up a private home, model hub and audio scenario for an end-to-end test, starts the sidecar
 * on them and searches what it reports. Launching first writes the scenario's recordings and its
 * JSON file, then passes the JSON path to the process through the environment. Settings are
 * layered: the home's own come first, the launch adds its two, and the caller's override both.
 * Afterwards a test polls the process for events and works on copies of the list, or reads the log
 * file named in the scenario.
 */
#include "tests/sidecar/e2e/CaptureHarness.hpp"

#include "platform/audio/AudioFileWriter.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/programkit/NemotronProgramWriter.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace sidecartest {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNemotronRemote = "Quorvane/nemotron-speech-streaming-en-0.6b-coreml";
const std::string kNemotronRevision(tandu::ModelSources::nemotronRevision);
const fs::path kNemotronFolder = "Vocalith/Models/nemotron-streaming/560ms";

SidecarHome::SidecarHome(const std::string& name) : home_(name) {}

Environment SidecarHome::environment(const Environment& extra) const {
    Environment env = {
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"TMPDIR", home_.path().string()},
        {"TANDU_MODEL_MIRROR", hub_.baseURL()},
    };
    // A variable that is not set is left out, as building a string from a null pointer is
    // undefined. The loop over `extra` comes last so that a test can replace any entry, even HOME.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env[name] = value;
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

fs::path SidecarHome::data(const fs::path& relative) const { return home_ / "data" / relative; }

const fs::path& smallNemotronPrograms() {
    // Function-local statics are initialised once, even with several threads, and in this order,
    // so the folder exists before it is filled. If writing throws, `written` stays uninitialised
    // and the next call tries again.
    static const harness::TempFolder folder("nemotron-programs");
    static const bool written = [] {
        programkit::writeNemotronProgramFolder(
            folder.path(), programkit::nemotronProgramFigures(programkit::NemotronProgramSize::small));
        return true;
    }();
    (void)written;
    return folder.path();
}

CaptureHarness::CaptureHarness(const testsupport::NemotronStandInOptions& models)
    : SidecarHome("capture"), executable_(models.programs ? kShippedSidecar : kStandInSidecar) {
    testsupport::publishNemotronStandInRepository(hub(), kNemotronRemote, kNemotronRevision, models);
}

fs::path CaptureHarness::writeScenario(const Scenario& scenario) const {
    fs::create_directories(folder());
    json file = scenario.extra;
    // Set after copying `extra`, so a "log" given there is replaced; backendLog() reads this fixed
    // name.
    file["log"] = "backend.log";
    const auto writeTrack = [&](const std::optional<ScenarioTrack>& track, const std::string& name) {
        if (!track) return;
        auto mono = kit_.samples(track->script, track->seconds, track->sampleRate);
        // Noise is added to the single track before it is copied to the channels, so all channels
        // of a source carry the same samples. Each source passes its own number to the generator.
        if (track->noise > 0) {
            const auto noise = harness::whiteNoise(mono.size(), track->noise, name == "mic" ? 11u : 23u);
            for (std::size_t i = 0; i < mono.size(); ++i) mono[i] += noise[i];
        }
        const auto buffer = harness::planarBuffer(
            track->sampleRate, std::vector<std::vector<float>>(static_cast<std::size_t>(track->channels), mono));
        platform::AudioFileWriter writer(folder() / (name + ".wav"), buffer->format());
        writer.write(*buffer);
        // Only sources that are present get a key. A recording left by an earlier scenario may
        // still lie in the folder, but the new JSON does not name it.
        file[name] = name + ".wav";
    };
    writeTrack(scenario.mic, "mic");
    writeTrack(scenario.system, "system");
    home().write("scenario/scenario.json", file.dump(2));
    return folder() / "scenario.json";
}

std::unique_ptr<SidecarProcess> CaptureHarness::launch(const Scenario& scenario, const Environment& extra,
                                                       const std::vector<std::string>& arguments) const {
    Environment env = {{"TANDU_ITN", "0"}, {"PLATFORM_AUDIO_SCENARIO", writeScenario(scenario).string()}};
    // Applied before environment() adds the result on top of the home's settings, so the caller's
    // values win over both layers.
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<SidecarProcess>(LaunchOptions{arguments, environment(env), false, executable_});
}

std::vector<std::string> CaptureHarness::backendLog() const {
    std::vector<std::string> lines;
    std::istringstream in(harness::TempFolder::read(folder() / "backend.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<json> eventsNamed(const std::vector<json>& events, const std::string& name) {
    std::vector<json> named;
    // An event without the member counts as having an empty name. value() throws if an entry is
    // not a JSON object.
    for (const auto& e : events)
        if (e.value("event", "") == name) named.push_back(e);
    return named;
}

std::optional<std::size_t> indexOf(const std::vector<json>& events, const std::string& name, std::size_t from) {
    // A `from` past the end gives no index. To find the next match, pass the last index plus one.
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].value("event", "") == name) return i;
    return std::nullopt;
}

std::optional<std::size_t> indexOf(const std::vector<json>& events, const std::string& name, const std::string& member,
                                   const json& value, std::size_t from) {
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].value("event", "") == name && events[i].contains(member) && events[i][member] == value) return i;
    return std::nullopt;
}

bool waitForNth(SidecarProcess& sidecar, const std::string& name, std::size_t n, std::chrono::seconds timeout) {
    return sidecar.waitForEvents(name, n, timeout);
}

bool waitUntil(SidecarProcess& sidecar, const std::function<bool(const std::vector<json>&)>& done,
               std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(sidecar.events())) return true;
        // Once the output has ended no more events can come, so waiting out the timeout would be
        // pointless.
        if (sidecar.outputEnded()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last look catches events that arrived after the previous check, during the final sleep or
    // just before the output ended. It also gives a zero timeout one check.
    return done(sidecar.events());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (contains(line, part)) lines.push_back(line);
    return lines;
}

std::string dump(const std::vector<nlohmann::json>& events) {
    std::string text;
    for (const auto& e : events) text += e.dump() + "\n";
    return text;
}

}  // namespace sidecartest
