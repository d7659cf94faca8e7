#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/host/FileDescriptor.hpp"
#include "platform/host/HostInfo.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/e2e/CaptureHarness.hpp"
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FolderMoveSteps.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/NemotronStandInRepository.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sidecartest::contains;
using sidecartest::LaunchOptions;
using sidecartest::SidecarProcess;
using testsupport::LoopbackHub;
using harness::TempFolder;
using Strings = std::vector<std::string>;

const std::string& kRemote = sidecartest::kNemotronRemote;
const std::string& kStartupRevision = sidecartest::kNemotronRevision;
const fs::path& kRepoFolder = sidecartest::kNemotronFolder;
const fs::path kBackoffMarker = "Vocalith/Models/.tandu-model-load-failed";

// What a start of the sidecar did, carried out of the child process that ran it.
struct StartRecord {
    std::optional<int> status;
    Strings events;  // eventNames()
    Strings out;     // standard output's lines
    std::string err;
    // Why the child could not have the namespace the row needs (nothing ran), or what failed in
    // setting it up.
    std::string unavailable;
    std::string fault;
};

// This machine gives the child no namespace of that kind: the row cannot run here.
struct IsolationUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string withErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A mount namespace of the calling thread's own (with the forked child's single thread, the
// whole child's), whose mounts go with the child.
void privateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) throw IsolationUnavailable(withErrno("unshare(CLONE_NEWNS)"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw IsolationUnavailable(withErrno("making the mounts private"));
}

// A write of one new byte into the folder fails with `expected`, as the sidecar's probe would.
void requireWriteFailure(const fs::path& folder, int expected) {
    const fs::path probe = folder / ".row-probe";
    int error = 0;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
    } else {
        const char byte = '\n';
        error = platform::writeAll(fd, &byte, 1);
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (error != expected)
        throw std::runtime_error(folder.string() + " takes a byte (" + std::strerror(error) + "), not " +
                                 std::strerror(expected));
}

// The folder seen through a read-only bind mount of itself: a folder an administrator provisioned.
void readOnlyFolder(const fs::path& folder) {
    privateMounts();
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        throw IsolationUnavailable(withErrno("read-only bind mount of " + folder.string()));
    requireWriteFailure(folder, EROFS);
}

// The folder's contents on a tmpfs of a few MB mounted over it, then filled to its last page: a
// disk that filled up after the models were cached.
void fullFolder(const fs::path& folder, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::copy(folder, scratch, fs::copy_options::recursive);
    privateMounts();
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0)
        throw IsolationUnavailable(withErrno("tmpfs over " + folder.string()));
    fs::copy(scratch, folder, fs::copy_options::recursive);
    const int fd = ::open((folder / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(withErrno("filler"));
    const std::string block(65536, 'f');
    int error = 0;
    while (error == 0) error = platform::writeAll(fd, block.data(), block.size());
    ::close(fd);
    requireWriteFailure(folder, ENOSPC);
}

// A network namespace of the child's own, whose only interface (loopback) is down: the network
// is off, no host answers, not even this one.
void networkOff() {
    if (::unshare(CLONE_NEWNET) != 0) throw IsolationUnavailable(withErrno("unshare(CLONE_NEWNET)"));
}

// Starts the sidecar in a child process that first isolates itself (when `isolate` is given), so
// that what it mounts or switches off outlives none of the row; ends its input at once (after
// `ready` that ends it) and records what it did in `record`.
StartRecord startIsolated(const fs::path& record, const std::function<void()>& isolate, const LaunchOptions& options) {
    fs::remove(record);
    const auto outcome = testsupport::runInChild([&] {
        nlohmann::json done = nlohmann::json::object();
        try {
            if (isolate) isolate();
            SidecarProcess sidecar(options);
            sidecar.closeInput();
            const auto status = sidecar.wait();
            done["status"] = status ? nlohmann::json(*status) : nlohmann::json();
            done["events"] = sidecar.eventNames();
            done["out"] = sidecar.stdoutLines();
            done["err"] = sidecar.stderrText();
        } catch (const IsolationUnavailable& e) {
            done["unavailable"] = e.what();
        } catch (const std::exception& e) {
            done["fault"] = e.what();
        }
        std::ofstream(record) << done.dump();
        return 0;
    });
    StartRecord start;
    if (!outcome.passed()) {
        start.fault = outcome.describe();
        return start;
    }
    const auto done = nlohmann::json::parse(TempFolder::read(record));
    if (done.contains("status") && !done["status"].is_null()) start.status = done["status"].get<int>();
    start.events = done.value("events", Strings{});
    start.out = done.value("out", Strings{});
    start.err = done.value("err", std::string());
    start.unavailable = done.value("unavailable", std::string());
    start.fault = done.value("fault", std::string());
    return start;
}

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
            if (request.path.find("/resolve/") != std::string::npos) {
                EXPECT_NE(request.path.find(kStartupRevision), std::string::npos) << request.path;
            }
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

// A registry or mirror of the user's that lacks the repository answers 404: the failure names that
// server and its status.
TEST_F(SidecarStartup, AMissingRepositoryViaTheRegistryIsADownloadFailure) {
    const std::string named =
        "The model server 127.0.0.1 answered HTTP 404 while listing files in nemotron_coreml_560ms of " + kRemote + ".";
    SidecarProcess sidecar({{}, environment({{"REGISTRY_URL", hub_.baseURL()}})});
    EXPECT_EQ(sidecar.wait(), 1) << sidecar.stderrText();
    const auto events = sidecar.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_FALSE(events.back().contains("code"));
    EXPECT_TRUE(contains(events.back().value("message", ""), named)) << events.back().dump();
    EXPECT_TRUE(contains(sidecar.stderrText(), "[sidecar] FATAL: "));
    EXPECT_FALSE(backoffMarker().has_value());
    EXPECT_GT(requests(), 0u);

    // The mirror's answer is named where the sidecar falls back to the hub.
    SidecarProcess mirrored({{}, environment({{"TANDU_MODEL_MIRROR", hub_.baseURL()}})});
    EXPECT_EQ(mirrored.wait(), 1) << mirrored.stderrText();
    EXPECT_TRUE(contains(mirrored.stderrText(), "[sidecar] WARN: model download via " + hub_.baseURL() + " failed"))
        << mirrored.stderrText();
    EXPECT_TRUE(contains(mirrored.stderrText(), named)) << mirrored.stderrText();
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
        EXPECT_EQ(out.back(), "described in sidecar/PROTOCOL.md.");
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
        // The words it did not use are named once, on standard error.
        std::string named = "[sidecar] Ignored arguments:";
        for (const auto& argument : arguments) named += " \"" + argument + "\"";
        EXPECT_EQ(contains(sidecar.stderrText(), named + " (--help lists"), !arguments.empty()) << sidecar.stderrText();
    }
    EXPECT_GT(requests(), 0u);
}

// The folders a laptop's start meets: a disk that filled up after every model was cached, and a
// complete cache an administrator provisioned on a read-only mount. A complete cache is only read,
// so both start, as the sidecar and as --validate, whether the start is online or offline (a load
// failed in the last day); a cache that needs a download is still refused at once, naming the
// folder and the reason. Each start runs in a child with a mount namespace of its own.
TEST_F(SidecarStartup, ACompleteCacheStartsOnAFullDiskAndFromAReadOnlyFolder) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    startAndEnd();
    const fs::path models = data("Vocalith/Models");
    const fs::path marker = data(kRepoFolder / std::string(tandu::kCompletionMarkerName));
    const testsupport::NemotronToneKit kit;
    const fs::path recording = home() / "speech.wav";
    kit.writeWav(recording, {{1, 0.16}, {2, 0.64}, {3, 2.00}}, 3.0);
    const Strings finalBlock = {"", "=== FINAL TRANSCRIPT ===", "bravo charlie delta", "========================"};

    struct Condition {
        const char* name;
        int error;
        std::function<void()> isolate;
    };
    const Condition conditions[] = {
        {"full disk", ENOSPC, [&] { fullFolder(models, home() / "models-before-the-mount"); }},
        {"read-only folder", EROFS, [&] { readOnlyFolder(models); }},
    };
    for (const auto& condition : conditions) {
        for (const bool offline : {false, true}) {
            for (const bool validate : {false, true}) {
                SCOPED_TRACE(std::string(condition.name) + (offline ? ", offline" : ", online") +
                             (validate ? ", --validate" : ""));
                fs::remove(data(kBackoffMarker));
                if (offline) std::ofstream(data(kBackoffMarker)) << tandu::backoffMarkerText(nowSince1970() - 10);
                const size_t before = requests();
                const StartRecord start =
                    startIsolated(home() / "start.json", condition.isolate,
                                  {validate ? Strings{"--validate", recording.string()} : Strings{},
                                   environment({{"TANDU_ITN", "0"}})});
                if (!start.unavailable.empty()) GTEST_SKIP() << "cannot mount here: " << start.unavailable;
                ASSERT_EQ(start.fault, "");
                EXPECT_EQ(start.status, 0) << start.err;
                if (validate) {
                    const Strings out = start.out.size() < finalBlock.size() ? Strings() : start.out;
                    EXPECT_EQ(Strings(out.end() - static_cast<std::ptrdiff_t>(std::min(out.size(), finalBlock.size())),
                                      out.end()),
                              finalBlock)
                        << start.err;
                    EXPECT_FALSE(contains(start.err, "ERROR")) << start.err;
                } else {
                    EXPECT_EQ(withoutProgress(start.events),
                              (Strings{"starting", "status:loading_model", "status:loading_model", "ready"}))
                        << start.err;
                }
                EXPECT_EQ(contains(start.err, "Model failed to load recently"), offline && !validate) << start.err;
                EXPECT_EQ(requests(), before);
            }
        }
        // A cache whose completion marker is gone is still complete at its revision, and starts;
        // one that a repair must write into (a file gone, a file that fails to load) is refused,
        // naming the folder, before anything is fetched.
        const std::string completion = TempFolder::read(marker);
        const fs::path tokenizer = data(kRepoFolder / "tokenizer.json");
        const std::string tokens = TempFolder::read(tokenizer);
        struct Repair {
            const char* name;
            std::function<void()> change;
            bool starts;
        };
        const Repair repairs[] = {
            {"the completion marker gone", [&] { fs::remove(marker); }, true},
            {"the tokenizer gone", [&] { fs::remove(tokenizer); }, false},
            {"the metadata cut short", [&] { cutShortMetadata(); }, false},
        };
        const std::string metadata = TempFolder::read(data(kRepoFolder / "metadata.json"));
        for (const auto& repair : repairs) {
            SCOPED_TRACE(std::string(condition.name) + ", " + repair.name);
            fs::remove(data(kBackoffMarker));
            repair.change();
            const size_t before = requests();
            const StartRecord start = startIsolated(home() / "start.json", condition.isolate, {{}, environment()});
            std::ofstream(marker) << completion;
            std::ofstream(tokenizer) << tokens;
            std::ofstream(data(kRepoFolder / "metadata.json")) << metadata;
            ASSERT_EQ(start.fault, "");
            EXPECT_EQ(requests(), before);
            if (repair.starts) {
                EXPECT_EQ(start.status, 0) << start.err;
                continue;
            }
            EXPECT_EQ(start.status, 3) << start.err;
            ASSERT_FALSE(start.out.empty());
            const auto error = nlohmann::json::parse(start.out.back());
            EXPECT_EQ(error.value("event", ""), "error");
            EXPECT_EQ(error.value("code", ""), "model_load_failed");
            EXPECT_TRUE(contains(error.value("message", ""), "Cannot use the models folder " + models.string() + ": " +
                                                                 std::strerror(condition.error)))
                << error.dump() << start.err;
            EXPECT_FALSE(contains(start.err, "falling back to")) << start.err;
        }
    }
}

// A repair swaps its complete fresh copy for the cached folder in one exchange or, on a file system
// without one, in two renames (the cached folder steps aside first). Killed at each step around
// the swap, before and after it runs, or after the whole load (before the sidecar marks the fresh
// copy complete), the next start with the network off is ready from the fresh copy, fetches
// nothing and marks it complete; then the start after it is ready too.
TEST_F(SidecarStartup, ARepairKilledAtAnyStepAroundItsSwapStartsWithTheNetworkOff) {
    testsupport::publishNemotronStandInRepository(hub_, kRemote, kStartupRevision);
    startAndEnd();
    const std::string whole = cutShortMetadata();
    const fs::path models = data("Vocalith/Models");
    const fs::path folder = data(kRepoFolder);
    const fs::path fresh =
        vocalith::ModelCache::replacementDirectory(models) / kRepoFolder.lexically_relative("Vocalith/Models");
    const fs::path cutShort = home() / "models-cut-short";
    fs::copy(models, cutShort, fs::copy_options::recursive);

    int cells = 0;
    for (const bool withoutExchange : {false, true}) {
        // The steps a swap takes, each told before and after it runs: one exchange, or two renames.
        const int steps = withoutExchange ? 4 : 2;
        for (int killAt = 0; killAt <= steps; ++killAt) {
            SCOPED_TRACE(std::string(withoutExchange ? "two renames" : "an exchange") + ", killed at step event " +
                         std::to_string(killAt) + (killAt == steps ? " (after the load)" : ""));
            ++cells;
            fs::remove_all(models);
            fs::copy(cutShort, models, fs::copy_options::recursive);
            const auto repair = testsupport::runInChild([&] {
                // The steps from the moment the fresh copy is fetched (earlier, the recovery only
                // checks that the cached folder can move).
                int told = 0;
                const testsupport::InstalledFolderMoveSteps moves(testsupport::FolderMoveSteps::told(
                    withoutExchange, [&](const std::string&, const fs::path&, const fs::path&, bool) {
                        if (told == 0 && !fs::exists(fresh)) return;
                        if (told++ == killAt) std::_Exit(0);
                    }));
                tandu::pinNemotronRevision(vocalith::NemotronChunkSize::ms560);
                vocalith::ModelRegistry::setBaseURL(hub_.baseURL());
                vocalith::StreamingNemotronAsrManager manager(
                    vocalith::MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly),
                    vocalith::NemotronChunkSize::ms560);
                try {
                    manager.loadModels(models, std::nullopt, {});
                } catch (...) {
                    return 2;
                }
                return told == steps ? 0 : 3;  // loaded, every step told
            });
            ASSERT_TRUE(repair.passed()) << repair.describe();
            // Once swapped, the folder is the fresh copy, which carries no completion marker.
            if (killAt >= (withoutExchange ? 3 : 1)) {
                ASSERT_EQ(TempFolder::read(folder / "metadata.json"), whole);
                ASSERT_FALSE(fs::exists(folder / std::string(tandu::kCompletionMarkerName)));
            }

            for (const bool again : {false, true}) {
                const size_t before = requests();
                const StartRecord start = startIsolated(home() / "start.json", networkOff, {{}, environment()});
                if (!start.unavailable.empty()) GTEST_SKIP() << "no network namespace here: " << start.unavailable;
                ASSERT_EQ(start.fault, "");
                EXPECT_EQ(start.status, 0) << start.err;
                EXPECT_EQ(withoutProgress(start.events),
                          (Strings{"starting", "status:loading_model", "status:loading_model", "ready"}))
                    << start.err;
                EXPECT_EQ(requests(), before);
                EXPECT_EQ(TempFolder::read(folder / "metadata.json"), whole) << (again ? "again" : "");
                EXPECT_EQ(TempFolder::read(folder / std::string(tandu::kCompletionMarkerName)), kStartupRevision);
                EXPECT_FALSE(backoffMarker().has_value());
                EXPECT_FALSE(fs::exists(vocalith::ModelCache::replacementDirectory(models)));
            }
        }
    }
    EXPECT_EQ(cells, 8);
}

// Where the mirror is the hub (the release build's setting, and the test build's), a failed first
// run tries it once and names no fallback to the host that just failed.
TEST_F(SidecarStartup, AMirrorThatIsTheHubIsNotTriedTwice) {
    for (const std::string mirror : {"", "http://127.0.0.1:9"}) {
        SCOPED_TRACE(mirror.empty() ? "built-in mirror" : mirror);
        SidecarProcess sidecar({{}, environment({{"TANDU_MODEL_MIRROR", mirror}})});
        EXPECT_EQ(sidecar.wait(), 1) << sidecar.stderrText();
        const std::string err = sidecar.stderrText();
        EXPECT_FALSE(contains(err, "falling back to")) << err;
        EXPECT_EQ(sidecartest::linesWith(err, "[sidecar] FATAL: URLError(").size(), 1u) << err;
    }
}

}  // namespace
