#include "platform/host/HostInfo.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/e2e/CaptureHarness.hpp"
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/NemotronStandInRepository.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace {

namespace fs = std::filesystem;
using sidecartest::contains;
using sidecartest::LaunchOptions;
using sidecartest::SidecarProcess;
using testsupport::LoopbackHub;
using testsupport::TempFolder;
using Strings = std::vector<std::string>;

const std::string& kRemote = sidecartest::kNemotronRemote;
const std::string& kStartupRevision = sidecartest::kNemotronRevision;
const fs::path& kRepoFolder = sidecartest::kNemotronFolder;
const fs::path kBackoffMarker = "Vocalith/Models/.tandu-model-load-failed";

// A user of the sidecar: a home with its own data folder, and a hub holding the models.
class SidecarStartup : public ::testing::Test, protected sidecartest::SidecarHome {
protected:
    LoopbackHub& hub_ = hub();

    size_t requests() const { return hub_.requests().size(); }
    std::optional<double> backoffMarker() const {
        if (!fs::exists(data(kBackoffMarker))) return std::nullopt;
        return std::stod(TempFolder::read(data(kBackoffMarker)));
    }
    static double nowSince1970() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // A start that reaches ready and ends at the end of its input; its standard error.
    std::string startAndEnd() {
        SidecarProcess sidecar({{}, environment()});
        EXPECT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
        return sidecar.stderrText();
    }
    // Cuts the cached "metadata.json" to half its length; its whole text.
    std::string cutShortMetadata() const {
        const fs::path metadata = data(kRepoFolder / "metadata.json");
        const std::string whole = TempFolder::read(metadata);
        EXPECT_GT(whole.size(), 2u);
        std::ofstream(metadata, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
        return whole;
    }
    static Strings withoutProgress(Strings names) {
        std::erase(names, "model_progress");
        return names;
    }
};

TEST_F(SidecarStartup, ColdStartDownloadsThroughTheMirrorAndAWarmStartFetchesNothing) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    {
        SidecarProcess sidecar({{}, environment()});
        ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
        EXPECT_EQ(
            withoutProgress(sidecar.eventNames()),
            (Strings{"starting", "status:downloading_model", "status:loading_model", "status:loading_model", "ready"}));
        bool progress = false;
        for (const auto& e : sidecar.events())
            if (e["event"] == "model_progress") {
                progress = true;
                EXPECT_EQ(e["bytes_total"], 564000000);
                EXPECT_GE(e["percent"], 0);
                EXPECT_LE(e["percent"], 100);
            }
        EXPECT_TRUE(progress);
        const std::string err = sidecar.stderrText();
        const auto host = platform::hostDescription();
        EXPECT_TRUE(contains(err, "[sidecar] Starting Tandu sidecar (" + host.operatingSystemName + " " +
                                      host.operatingSystemRelease + ")\n"))
            << err;
        EXPECT_FALSE(contains(err, "macOS"));
        EXPECT_TRUE(contains(err, "[sidecar] Exiting\n"));
        EXPECT_EQ(TempFolder::read(data(kRepoFolder / ".tandu-download-complete")), kStartupRevision);
        EXPECT_TRUE(fs::exists(data(kRepoFolder / "encoder/encoder_int8.mlmodelc/weights/weight.bin")));
        for (const auto& request : hub_.requests())
            if (request.path.find("/resolve/") != std::string::npos)
                EXPECT_NE(request.path.find(kStartupRevision), std::string::npos) << request.path;
    }
    const size_t coldRequests = requests();
    EXPECT_GT(coldRequests, 0u);
    {
        SidecarProcess sidecar({{}, environment()});
        sidecar.send(R"({"cmd":"stop"})");  // before ready: answered after it
        ASSERT_TRUE(sidecar.waitForEvent("stopped")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0);
        EXPECT_EQ(sidecar.eventNames(),
                  (Strings{"starting", "status:loading_model", "status:loading_model", "ready", "stopped"}));
    }
    EXPECT_EQ(requests(), coldRequests);
}

// A hub repository whose bundles hold stand-in descriptions instead of programs is no model the
// shipped sidecar runs: it is downloaded, then refused as the runtime refuses any folder without
// an ML program, and the load failure ends the sidecar.
TEST_F(SidecarStartup, TheShippedSidecarRefusesStandInBundlesFromTheHub) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    LaunchOptions options{{}, environment()};
    options.executable = sidecartest::kShippedSidecar;
    SidecarProcess sidecar(options);
    sidecar.closeInput();
    EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
    EXPECT_EQ(withoutProgress(sidecar.eventNames()),
              (Strings{"starting", "status:downloading_model", "status:loading_model", "error"}));
    const auto error = sidecar.events().back();
    EXPECT_EQ(error["code"], "model_load_failed");
    EXPECT_TRUE(contains(error.value("message", ""), "it is no ML program (it has no model.mil)")) << error.dump();
    EXPECT_TRUE(fs::exists(data(kRepoFolder / "decoder.mlmodelc/standin.json")));
}

TEST_F(SidecarStartup, AMissingRepositoryViaTheRegistryIsADownloadFailure) {
    SidecarProcess sidecar({{}, environment({{"REGISTRY_URL", hub_.baseURL()}})});
    EXPECT_EQ(sidecar.wait(), 1) << sidecar.stderrText();
    const auto events = sidecar.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_FALSE(events.back().contains("code"));
    EXPECT_FALSE(events.back().value("message", "").empty());
    EXPECT_TRUE(contains(sidecar.stderrText(), "[sidecar] FATAL: "));
    EXPECT_FALSE(backoffMarker().has_value());
    EXPECT_GT(requests(), 0u);
}

TEST_F(SidecarStartup, ALoadFailureBacksOffUntilAFileIsMissing) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision,
                                                  {.failingBundles = {"decoder.mlmodelc"}});
    {
        SidecarProcess sidecar({{}, environment()});
        EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
        const auto events = sidecar.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "error");
        EXPECT_EQ(events.back()["code"], "model_load_failed");
        const auto marker = backoffMarker();
        ASSERT_TRUE(marker.has_value());
        EXPECT_LT(std::abs(*marker - nowSince1970()), 120);
    }
    const size_t before = requests();
    {
        SidecarProcess sidecar({{}, environment()});
        EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
        EXPECT_TRUE(contains(sidecar.stderrText(),
                             "[sidecar] Model failed to load recently \u2014 loading offline (no re-download) until "
                             "retried\n"));
        EXPECT_EQ(sidecar.events().back()["code"], "model_load_failed");
        EXPECT_TRUE(backoffMarker().has_value());
    }
    EXPECT_EQ(requests(), before);
    fs::remove(data(kRepoFolder / "tokenizer.json"));
    {
        SidecarProcess sidecar({{}, environment()});
        EXPECT_EQ(sidecar.wait(), 1) << sidecar.stderrText();
        EXPECT_FALSE(sidecar.events().back().contains("code"));
        EXPECT_FALSE(backoffMarker().has_value());
    }
    EXPECT_EQ(requests(), before);
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = TempFolder::read(entry.path());
    return files;
}

TEST_F(SidecarStartup, ACutShortMetadataFileWithTheHubUnreachableKeepsTheCachedModel) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    startAndEnd();
    cutShortMetadata();
    const auto before = filesUnder(data(kRepoFolder));
    const size_t requestsBefore = requests();

    SidecarProcess sidecar({{}, environment({{"TANDU_MODEL_MIRROR", "http://127.0.0.1:9"}})});
    EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
    const auto events = sidecar.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_EQ(events.back()["code"], "model_load_failed");
    const std::string message = events.back().value("message", "");
    EXPECT_TRUE(contains(message, "parse error")) << message;
    EXPECT_EQ(filesUnder(data(kRepoFolder)), before);
    for (const auto& entry : fs::directory_iterator(data("Vocalith/Models")))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vocalith")) << entry.path();
    EXPECT_EQ(requests(), requestsBefore);
}

// A repair replaces the whole repository folder with a fresh copy; the copy is as complete as the
// first download was, so a start with the network off still finds everything it needs.
TEST_F(SidecarStartup, AfterARepairAStartWithTheNetworkOffIsReady) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    startAndEnd();
    const std::string whole = cutShortMetadata();
    const std::string repair = startAndEnd();
    EXPECT_TRUE(contains(repair, "First load failed")) << repair;
    EXPECT_EQ(TempFolder::read(data(kRepoFolder / "metadata.json")), whole);
    const size_t before = requests();

    SidecarProcess sidecar({{}, environment({{"TANDU_MODEL_MIRROR", "http://127.0.0.1:9"}})});
    EXPECT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
    sidecar.closeInput();
    EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
    EXPECT_EQ(withoutProgress(sidecar.eventNames()),
              (Strings{"starting", "status:loading_model", "status:loading_model", "ready"}));
    EXPECT_EQ(TempFolder::read(data(kRepoFolder / ".tandu-download-complete")), kStartupRevision);
    EXPECT_EQ(requests(), before);
}

TEST_F(SidecarStartup, AModelsFolderThatIsAFileIsAModelLoadFailureNamingIt) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    const fs::path models = data("Vocalith/Models");
    fs::create_directories(models.parent_path());
    std::ofstream(models) << "not a folder";
    SidecarProcess sidecar({{}, environment()});
    EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
    const auto events = sidecar.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_EQ(events.back()["code"], "model_load_failed");
    const std::string message = events.back().value("message", "");
    EXPECT_TRUE(contains(message, models.string())) << message;
    EXPECT_FALSE(contains(sidecar.stderrText(), "falling back to"));
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(TempFolder::read(models), "not a folder");
}

TEST_F(SidecarStartup, RetryClearsAFreshMarkerAndDownloads) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    fs::create_directories(data(kBackoffMarker).parent_path());
    { std::ofstream(data(kBackoffMarker)) << tandu::backoffMarkerText(nowSince1970() - 10); }
    SidecarProcess sidecar({{}, environment({{"TANDU_MODEL_RETRY", "1"}})});
    ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
    EXPECT_FALSE(backoffMarker().has_value());
    EXPECT_GT(requests(), 0u);
    sidecar.closeInput();
    EXPECT_EQ(sidecar.wait(), 0);
}

TEST_F(SidecarStartup, WithStderrGoneStdoutHoldsOnlyEvents) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision,
                                                  {.failingBundles = {"joint.mlmodelc"}});
    SidecarProcess sidecar({{}, environment(), /*stderrReaderGone=*/true});
    EXPECT_EQ(sidecar.wait(), 3);
    const auto lines = sidecar.stdoutLines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(json.is_object() && json.contains("event")) << line;
    }
}

TEST_F(SidecarStartup, AParentThatStopsReadingEndsTheSidecarAsEndOfInputDoes) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    SidecarProcess sidecar({{}, environment()});
    ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
    sidecar.send(R"({"cmd":"start"})");
    sidecar.closeOutput();
    sidecar.send(R"({"cmd":"stop"})");
    EXPECT_EQ(sidecar.wait(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(contains(sidecar.stderrText(), "[sidecar] Exiting\n"));
}

TEST_F(SidecarStartup, HelpPrintsTheUsageAndStartsNothingWhileEveryOtherWordRunsTheSidecar) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    const Strings usage = {
        "  AudioTapCLI",
        "  AudioTapCLI --check-permissions",
        "  AudioTapCLI --aec-selftest",
        "  AudioTapCLI --bleed-gate-analyze <mic.wav> <system.wav>",
        "  AudioTapCLI --aec-process <mic.wav> <system.wav> <out.wav>",
        "  AudioTapCLI --aec-gated <mic.wav> <system.wav> <out.wav> [<engage> <disengage>]",
        "  AudioTapCLI --nemotron-bench <audio-file> [<tier: 560, 1120 or 2240> [<instances: 1 or 2>]]",
        "  AudioTapCLI --validate <audio-file>",
        "  AudioTapCLI --help | -h",
    };
    for (const Strings& arguments : {Strings{"--help"}, Strings{"-h", "--validate", "a.wav"}}) {
        SCOPED_TRACE(arguments[0]);
        // Even a setting that would warn at start is not read.
        SidecarProcess help({arguments, environment({{"TANDU_ASR_ENGINE", "Nemotron"}})});
        EXPECT_EQ(help.wait(std::chrono::seconds(30)), 0);
        const Strings out = help.stdoutLines();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "Usage:");
        Strings forms;
        for (const auto& line : out)
            if (line.starts_with("  AudioTapCLI")) forms.push_back(line);
        EXPECT_EQ(forms, usage);
        EXPECT_EQ(help.stderrText(), "");
    }
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(data("Vocalith")));

    // Every other first word, and none, runs the sidecar as before.
    for (const Strings& arguments :
         {Strings{}, Strings{"help"}, Strings{"--HELP"}, Strings{"-help"}, Strings{"--validat", "a.wav"},
          Strings{"--validate"}, Strings{"--bleed-gate-analyze", "mic.wav"}}) {
        SCOPED_TRACE(arguments.empty() ? "no argument" : arguments[0]);
        SidecarProcess sidecar({arguments, environment()});
        ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0);
        EXPECT_TRUE(sidecar.stdoutLines().front().starts_with("{")) << sidecar.stdoutLines().front();
    }
    EXPECT_GT(requests(), 0u);
}

}  // namespace
