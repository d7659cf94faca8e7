/*
 * Tests how the sidecar obtains its speech model: which download sources the environment yields,
 * how long a failed load holds off the next one, which errors count as download failures, and how
 * provisioning picks a source, skips a complete folder, settles an interrupted repair and restores
 * its completion marker. Plain tests cover the small functions; a fixture drives
 * `ensureNemotronModels` and `confirmNemotronModels` over a temporary folder with a scripted
 * download, so the sources are never contacted. The base URL, revision overrides and offline mode
 * are process-wide, so tests that switch offline mode on switch it off again after the call.
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/host/FileDescriptor.hpp"
#include "platform/net/URLError.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ProcessStateGuard.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tandu;
namespace fs = std::filesystem;
using std::chrono::system_clock;
using testsupport::caught;
using harness::TempFolder;
using vocalith::ModelRegistry;

// The hub address in this build, as the first case of the candidates test shows: an empty
// environment yields just this entry.
constexpr const char* kClosedPort = "http://127.0.0.1:9";
// The repository name whose `main` revision provisioning maps to the pinned one.
const std::string kRemote = "Quorvane/nemotron-speech-streaming-en-0.6b-coreml";
// Relative to Application Support. Two levels up is `Vocalith/Models`, where the load-failure
// marker lies.
const fs::path kRepoFolder = fs::path("Vocalith/Models/nemotron-streaming/560ms");

// Goes through a duration in double seconds, so fractions such as 1700000000.25 can be given, and
// casts it to the clock's own tick.
system_clock::time_point at(double secondsSince1970) {
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(secondsSince1970)));
}

TEST(ModelSources, CandidatesFollowTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> candidates;
    };
    // A non-empty registry variable leaves no candidates, while an empty one counts as unset. A
    // mirror of "0" or "" is ignored, but "00" is taken as an address. A mirror that is the same
    // source as the hub leaves one entry, in the mirror's own spelling, while a "0" appended to
    // the port makes port 90 and so a second source.
    const Case cases[] = {
        // The test build's mirror is the hub, as the release build's is: one source.
        {{}, {kClosedPort}},
        {{{"REGISTRY_URL", "http://r"}}, {}},
        {{{"REGISTRY_URL", ""}, {"TANDU_MODEL_MIRROR", "http://m"}}, {"http://m", kClosedPort}},
        {{{"MODEL_REGISTRY_URL", "http://r"}, {"TANDU_MODEL_MIRROR", "http://m"}}, {}},
        {{{"TANDU_MODEL_MIRROR", "0"}}, {kClosedPort}},
        {{{"TANDU_MODEL_MIRROR", ""}}, {kClosedPort}},
        {{{"TANDU_MODEL_MIRROR", "00"}}, {"00", kClosedPort}},
        {{{"TANDU_MODEL_MIRROR", kClosedPort}}, {kClosedPort}},
        {{{"TANDU_MODEL_MIRROR", std::string(kClosedPort) + "//"}}, {std::string(kClosedPort) + "//"}},
        {{{"TANDU_MODEL_MIRROR", std::string(kClosedPort) + "0"}}, {std::string(kClosedPort) + "0", kClosedPort}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelSources::candidates(c.environment), c.candidates);
    }
    // Fixes the length of the pin, so a shortened or blank revision fails here.
    EXPECT_EQ(ModelSources::nemotronRevision.size(), 40u);
    // A mirror that names the hub in other letters is the hub.
    const std::string upper = "HTTP" + std::string(kClosedPort).substr(4);
    EXPECT_EQ(ModelSources::candidates({{"TANDU_MODEL_MIRROR", upper}}), std::vector<std::string>{upper});
}

// The comparison ignores letter case in scheme and host, trailing slashes, and a port that is the
// scheme's default (80 for http, 443 for https). Path case, a query, another scheme and another
// port keep two sources apart. Text that is no URL loses just its trailing slash and is then
// compared letter by letter.
TEST(ModelSources, OneSourceWhateverTheCaseOfItsSchemeAndHost) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://huggingface.co", "https://huggingface.co/", true},
        {"https://huggingface.co", "HTTPS://HuggingFace.CO", true},
        {"https://huggingface.co", "https://huggingface.co:443", true},
        {"http://mirror.example:80/", "HTTP://Mirror.Example", true},
        {"https://mirror.example/models", "https://MIRROR.example/models//", true},
        {"https://mirror.example/models", "https://mirror.example/Models", false},
        {"https://mirror.example/a", "https://mirror.example/a?b", false},
        {"https://huggingface.co", "http://huggingface.co", false},
        {"https://huggingface.co", "https://huggingface.co:8443", false},
        {"https://huggingface.co", "https://huggingface.com", false},
        {"not a url", "not a url/", true},
        {"not a url", "NOT A URL", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelSources::sameSource(c.a, c.b), c.same) << c.a << " | " << c.b;
        // Asked the other way round as well, since the answer must not depend on which address
        // comes first.
        EXPECT_EQ(ModelSources::sameSource(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

// The window is 86400 seconds and half open: 1700000000 - 1699913601 is 86399 and still active,
// one second more is not. A time in the future counts as inactive, so a clock set back cannot hold
// loading off for longer than the window.
TEST(ModelLoadBackoff, ActiveForAgesFromZeroToJustUnderTheWindow) {
    struct Case {
        std::string marker;
        bool active;
    };
    // The text must be one finite number with nothing but white space around it. "nan" and "inf"
    // parse as doubles in many readers and 1e400 overflows one, so each has its own row.
    const Case cases[] = {
        {"1699913601.0", true},     // 86399 s ago
        {"1699913600.0", false},    // exactly the window ago
        {"1700000000.0", true},     // now
        {"1700000001.0", false},    // in the future
        {" 1699999999.5\n", true},  // white space around the number
        {"1699999999", true},      {"abc", false},   {"", false},
        {"1699999999.5x", false},  {"nan", false},   {"inf", false},
        {"-inf", false},           {"1e400", false},
    };
    TempFolder folder("backoff");
    const ModelLoadBackoff backoff = ModelLoadBackoff::inApplicationSupport(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        // Each round overwrites the same marker, which the backoff reads anew on each check.
        folder.write(kRepoFolder.parent_path().parent_path() / ".tandu-model-load-failed", c.marker);
        EXPECT_EQ(backoff.isActive(at(1700000000.0)), c.active);
    }
}

// The marker keeps at least one decimal, so whole seconds end in ".0", and uses no more digits
// than the value needs.
TEST(ModelLoadBackoff, RecordsTheShortestDecimalAndClears) {
    EXPECT_EQ(backoffMarkerText(1700000000.0), "1700000000.0");
    EXPECT_EQ(backoffMarkerText(1700000000.25), "1700000000.25");
    TempFolder folder("backoff");
    const ModelLoadBackoff backoff = ModelLoadBackoff::inApplicationSupport(folder.path());
    backoff.recordFailure(at(1700000000.0));
    EXPECT_EQ(TempFolder::read(*backoff.markerURL), "1700000000.0");
    // Reads back what was just recorded, so writer and reader are checked against each other at
    // both sides of the window's end.
    EXPECT_TRUE(backoff.isActive(at(1700000000.0 + 86399)));
    EXPECT_FALSE(backoff.isActive(at(1700000000.0 + 86400)));
    backoff.clear();
    EXPECT_FALSE(fs::exists(*backoff.markerURL));
    backoff.clear();  // nothing to delete: no failure either
}

// Without an Application Support folder there is no marker path, and none of the three operations
// may throw or report an active backoff.
TEST(ModelLoadBackoff, WithoutALocationEveryOperationDoesNothing) {
    const ModelLoadBackoff backoff = ModelLoadBackoff::inApplicationSupport(std::nullopt);
    backoff.recordFailure(system_clock::now());
    EXPECT_FALSE(backoff.isActive(system_clock::now()));
    backoff.clear();
}

TEST(ModelLoadBackoff, AMarkerThatIsAFolderOrHugeCountsAsAbsent) {
    TempFolder folder("backoff");
    const ModelLoadBackoff backoff = ModelLoadBackoff::inApplicationSupport(folder.path());
    // A folder at the marker's path can be opened but not read as a file, and a file cannot be
    // renamed over it.
    fs::create_directories(*backoff.markerURL);
    EXPECT_FALSE(backoff.isActive(at(1700000000.0)));
    backoff.recordFailure(at(1700000000.0));  // cannot replace a folder: swallowed
    // The folder has to go before a file can be written at the same path.
    fs::remove_all(*backoff.markerURL);
    // The number is valid and recent, and white space after it is accepted elsewhere, so only the
    // size of 65536 added spaces can make this marker count as absent.
    folder.write(kRepoFolder.parent_path().parent_path() / ".tandu-model-load-failed",
                 "1700000000.0" + std::string(1 << 16, ' '));
    EXPECT_FALSE(backoff.isActive(at(1700000000.0)));
}

// Opening a FIFO for reading normally blocks until a writer comes. A check of the file type made
// before the open would not help when the path is swapped between the two, so the reading itself
// must not block.
TEST(ModelLoadBackoff, AMarkerSwappedForAFifoNeverHangsTheCheck) {
    TempFolder folder("backoff");
    const ModelLoadBackoff backoff = ModelLoadBackoff::inApplicationSupport(folder.path());
    // Runs in a child process, so that a blocked read does not hold up the test process itself.
    const auto outcome = testsupport::runInChild([&] {
        testsupport::SwappingFifo swapping(*backoff.markerURL, "1700000000.0");
        // Read again and again, once after each swap, until it has met both the marker and the FIFO many times.
        int active = 0, absent = 0;
        // The regular file holds an active time and the FIFO must count as absent, so the two
        // tallies show which one was met. The loop ends at 100 of each, or fails after a million
        // rounds without them.
        for (int round = 0; round < 1'000'000 && (active < 100 || absent < 100); ++round) {
            swapping.awaitSwap();
            ++(backoff.isActive(at(1700000000.0)) ? active : absent);
        }
        return active >= 100 && absent >= 100 ? 0 : 1;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// The function sorts by exception type and, for domain errors, by domain: the POSIX domain counts
// as a download failure while the HTTP domain does not. A thrown int, which is no
// `std::exception`, must be sorted as well and not escape.
TEST(IsDownloadFailure, SeparatesDownloadFromLoadFailures) {
    struct Case {
        std::string name;
        std::exception_ptr error;
        bool download;
    };
    const Case cases[] = {
        {"hub", std::make_exception_ptr(vocalith::DownloadError::modelNotFound("x")), true},
        {"missing", std::make_exception_ptr(vocalith::DownloadError::modelMissing("r", {"a"})), true},
        {"url", std::make_exception_ptr(platform::net::URLError(platform::net::URLError::Code::timedOut)), true},
        {"cancel", std::make_exception_ptr(platform::CancellationError()), true},
        {"filesystem",
         std::make_exception_ptr(fs::filesystem_error("x", std::make_error_code(std::errc::no_space_on_device))), true},
        {"cocoa", std::make_exception_ptr(vocalith::CocoaFileError(vocalith::CocoaFileError::noSuchFile, "/x", "m")),
         true},
        {"posix", std::make_exception_ptr(vocalith::DomainError("NSPOSIXErrorDomain", 2)), true},
        {"http", std::make_exception_ptr(vocalith::DomainError("HTTP", 404)), false},
        {"runtime", std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::backendUnavailable, "m")),
         false},
        {"load", std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::generic, "m")), false},
        {"other", std::make_exception_ptr(std::runtime_error("x")), false},
        {"int", std::make_exception_ptr(5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDownloadFailure(c.error), c.download);
    }
}

// Provisioning with scripted sources: each candidate's download succeeds or throws.
class EnsureNemotronModels : public ::testing::Test {
protected:
    // Builds the provisioning under test. The lambdas copy `candidates` and `failures` because
    // they run after this function has returned, and capture `this` to record into the fixture,
    // which therefore has to outlive the result.
    NemotronProvisioning provisioning(std::vector<std::string> candidates,
                                      std::map<std::string, std::exception_ptr> failures = {}) {
        NemotronProvisioning p;
        p.applicationSupport = folder_.path();
        p.candidates = [candidates] { return candidates; };
        p.download = [this, failures](vocalith::Repo repo, const fs::path& directory,
                                      const vocalith::DownloadProgressHandler&) {
            // The download is not told its source; it reads the base URL that provisioning set
            // just before. `tried_` thus also proves that the URL was switched for each candidate.
            const std::string base = ModelRegistry::baseURL();
            tried_.push_back(base);
            EXPECT_EQ(repo, vocalith::Repo::nemotronStreaming560);
            EXPECT_EQ(directory, folder_ / "Vocalith/Models");
            // Failures are keyed by address, so a candidate listed twice fails twice.
            if (const auto f = failures.find(base); f != failures.end()) std::rethrow_exception(f->second);
            // Writes the encoder weights and no other model file. A test that looks for the
            // tokenizer afterwards finds it only if it put one there itself.
            folder_.write(kRepoFolder / std::string(kWeightFile), "weights");
        };
        p.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
        return p;
    }
    fs::path marker() const { return folder_ / kRepoFolder / std::string(kCompletionMarkerName); }
    // A repository folder (relative to Application Support) as a finished download at the pinned
    // revision leaves it, without the completion marker; `content` is the tokenizer's.
    void writeComplete(const fs::path& repo, const std::string& content = "f") {
        // Names ending in `.mlmodelc` are bundles, that is folders, and get a file inside; the
        // other required names are plain files.
        for (const auto& name : vocalith::ModelNames::getRequiredModelNames(vocalith::Repo::nemotronStreaming560))
            if (name.ends_with(".mlmodelc"))
                folder_.write(repo / name / "coremldata.bin", "c");
            else
                folder_.write(repo / name, name == "tokenizer.json" ? content : "f");
        // Written apart because the loop gives each bundle just its `coremldata.bin`, and
        // completeness also asks for this file.
        folder_.write(repo / std::string(kWeightFile), "w");
        // Ends in a newline here, while some tests write the bare revision; the reader has to
        // accept both.
        folder_.write(repo / vocalith::ModelCache::revisionMarkerName,
                      std::string(ModelSources::nemotronRevision) + "\n");
    }

    // Declared first, so it is constructed before the other members and destroyed after them. The
    // tests below change the base URL, the revision overrides and offline mode, which are shared
    // by the whole process.
    sidecartest::ProcessStateGuard guard_;
    TempFolder folder_{"provisioning"};
    std::vector<std::string> tried_;
    std::vector<std::string> warnings_;
};

// The first source cannot be reached and the second works, which leaves one warning, a marker at
// the pinned revision, and the base URL on the source that delivered.
TEST_F(EnsureNemotronModels, ANetworkFailureFallsBackToTheNextSource) {
    const auto error =
        std::make_exception_ptr(platform::net::URLError(platform::net::URLError::Code::cannotConnectToHost, "refused"));
    ensureNemotronModels(provisioning({"http://a", "http://b"}, {{"http://a", error}}), {});
    EXPECT_EQ(tried_, (std::vector<std::string>{"http://a", "http://b"}));
    ASSERT_EQ(warnings_.size(), 1u);
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The error's own
    // text in the middle is left open.
    EXPECT_EQ(warnings_[0].rfind("[sidecar] WARN: model download via http://a failed (URLError(", 0), 0u);
    EXPECT_NE(warnings_[0].find(") \u2014 falling back to http://b"), std::string::npos);
    EXPECT_EQ(TempFolder::read(marker()), ModelSources::nemotronRevision);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://b");
    // The pin is checked through the registry, since that is where a download looks up what `main`
    // stands for.
    EXPECT_EQ(ModelRegistry::mapRevision(kRemote, "main"), ModelSources::nemotronRevision);
}

// Falling back needs both a download failure and another candidate. Cancellation is classed as a
// download failure by `isDownloadFailure`, yet it ends the loop at once, because the user's wish
// to stop applies to the other sources too.
TEST_F(EnsureNemotronModels, FailuresThatEndTheLoop) {
    struct Case {
        std::string name;
        std::vector<std::string> candidates;
        std::exception_ptr error;
        std::vector<std::string> tried;
    };
    const auto network = std::make_exception_ptr(platform::net::URLError(platform::net::URLError::Code::timedOut));
    // The candidates are handed over as they are, so in the last row the same address is tried
    // twice; removing duplicates is the work of `ModelSources::candidates`, not of the loop.
    const Case cases[] = {
        {"load", {"http://a", "http://b"}, std::make_exception_ptr(std::runtime_error("x")), {"http://a"}},
        {"cancel", {"http://a", "http://b"}, std::make_exception_ptr(platform::CancellationError()), {"http://a"}},
        {"last", {"http://a"}, network, {"http://a"}},
        {"both", {"http://a", "http://a"}, network, {"http://a", "http://a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tried_.clear();
        warnings_.clear();
        bool raised = false;
        try {
            ensureNemotronModels(provisioning(c.candidates, {{"http://a", c.error}}), {});
        } catch (...) {
            raised = true;
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(tried_, c.tried);
        // A warning announces the move to a next source, so there is one fewer than there were
        // attempts: none for one, one for two.
        EXPECT_EQ(warnings_.size(), c.tried.size() - 1);
        EXPECT_FALSE(fs::exists(marker()));
    }
}

// A build whose mirror is the public hub has one source: a failed first run tries it once and
// names no fallback to the host that just failed.
TEST_F(EnsureNemotronModels, AMirrorThatIsTheHubIsTriedOnce) {
    const auto error =
        std::make_exception_ptr(platform::net::URLError(platform::net::URLError::Code::timedOut, "no answer"));
    for (const auto& environment : {std::map<std::string, std::string>{},
                                    std::map<std::string, std::string>{{"TANDU_MODEL_MIRROR", kClosedPort}}}) {
        SCOPED_TRACE(environment.empty() ? "built-in mirror" : "mirror from the environment");
        tried_.clear();
        warnings_.clear();
        // Starts with no candidates and then plugs in the real candidate function, so that the
        // environment decides. The failure is keyed by the hub's address, which both environments
        // lead to.
        auto p = provisioning({}, {{kClosedPort, error}});
        p.candidates = [environment] { return ModelSources::candidates(environment); };
        EXPECT_TRUE(caught<platform::net::URLError>([&] { ensureNemotronModels(p, {}); }));
        EXPECT_EQ(tried_, std::vector<std::string>{kClosedPort});
        EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    }
}

// A download is skipped only for a folder complete at the pinned revision: by its completion
// marker, or by the cache's revision marker where the completion marker is gone (a repair stopped
// after its swap), which then gets it back. A file missing or cut off is no complete download.
TEST_F(EnsureNemotronModels, TheCompletionMarkerSkipsOnlyACompleteCurrentDownload) {
    const std::string pinned(ModelSources::nemotronRevision);
    // As long as a real revision but different from the pin, so only the value can tell them
    // apart.
    const std::string other = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        const char* name;
        std::optional<std::string> marker;    // the completion marker
        std::optional<std::string> revision;  // the cache's revision marker
        std::function<void()> change;
        bool downloads;
    };
    // Either marker at the pinned revision is enough, even if the other one is older or gone. The
    // last three rows show that current markers do not help when a file is missing or a `.partial`
    // file lies in a bundle.
    const Case cases[] = {
        {"both current", pinned, pinned, {}, false},
        {"marker with white space", " " + pinned + "\n", pinned, {}, false},
        {"marker alone", pinned, std::nullopt, {}, false},
        {"no marker, revision current", std::nullopt, pinned, {}, false},
        {"older marker, revision current", other, pinned, {}, false},
        {"no marker, older revision", std::nullopt, other, {}, true},
        {"older marker, no revision", other, std::nullopt, {}, true},
        {"nothing", std::nullopt, std::nullopt, {}, true},
        {"no encoder weights", pinned, pinned, [&] { fs::remove(folder_ / kRepoFolder / std::string(kWeightFile)); },
         true},
        {"no tokenizer", pinned, pinned, [&] { fs::remove(folder_ / kRepoFolder / "tokenizer.json"); }, true},
        {"a bundle unfinished", pinned, pinned,
         [&] { folder_.write(kRepoFolder / "joint.mlmodelc/weights.bin.partial", "h"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_ / "Vocalith");
        tried_.clear();
        writeComplete(kRepoFolder);
        // `writeComplete` leaves a revision marker; it is removed so that each case starts with
        // exactly the markers its row names.
        fs::remove(folder_ / kRepoFolder / vocalith::ModelCache::revisionMarkerName);
        if (c.revision) folder_.write(kRepoFolder / vocalith::ModelCache::revisionMarkerName, *c.revision);
        if (c.marker) folder_.write(kRepoFolder / std::string(kCompletionMarkerName), *c.marker);
        // Comes last, so that it damages the finished folder and is not overwritten by the set-up.
        if (c.change) c.change();
        ensureNemotronModels(provisioning({"http://a"}), {});
        EXPECT_EQ(tried_.size(), c.downloads ? 1u : 0u);
        // The base URL is set even when nothing is downloaded, so later requests through the
        // registry go to the first candidate.
        EXPECT_EQ(ModelRegistry::baseURL(), "http://a");
        // A folder accepted by the cache's revision marker alone has its completion marker written
        // back. Rows that began with some marker are not checked for it here.
        if (!c.downloads && !c.marker) {
            EXPECT_EQ(TempFolder::read(marker()), pinned);
        }
    }
}

// Three starts that try no source: an empty candidate list, offline mode, and no Application
// Support folder. Only the last one raises.
TEST_F(EnsureNemotronModels, NoSourcesOfflineOrNoFolder) {
    ModelRegistry::setBaseURL("http://before");
    ensureNemotronModels(provisioning({}), {});
    EXPECT_TRUE(tried_.empty());
    // With no candidates the registry keeps its own address, but the revision is pinned all the
    // same.
    EXPECT_EQ(ModelRegistry::baseURL(), "http://before");
    EXPECT_EQ(ModelRegistry::mapRevision(kRemote, "main"), ModelSources::nemotronRevision);

    vocalith::ModelHub::setOfflineMode(true);
    ensureNemotronModels(provisioning({"http://a", "http://b"}), {});
    EXPECT_TRUE(tried_.empty());
    // Offline, the first candidate still becomes the base URL although nothing is fetched from it.
    EXPECT_EQ(ModelRegistry::baseURL(), "http://a");
    vocalith::ModelHub::setOfflineMode(false);

    auto noFolder = provisioning({"http://a"});
    noFolder.applicationSupport = std::nullopt;
    bool downloadFailure = false;
    try {
        ensureNemotronModels(noFolder, {});
    } catch (...) {
        // The type is left open here; what counts is that the error is classed as a download
        // failure and comes before any attempt.
        downloadFailure = isDownloadFailure(std::current_exception());
    }
    EXPECT_TRUE(downloadFailure);
    EXPECT_TRUE(tried_.empty());
}

TEST_F(EnsureNemotronModels, AModelsFolderThatCannotBeMadeIsALoadFailureNamingIt) {
    // A file where the models folder belongs, or where one of the folders above it belongs.
    const fs::path models = folder_ / "Vocalith/Models";
    // The second path is the `Vocalith` folder itself, so the models folder fails one level
    // higher. The message must still name the models folder and not the file in its way.
    for (const fs::path& file : {models, models.parent_path()}) {
        SCOPED_TRACE(file.string());
        fs::remove_all(folder_ / "Vocalith");
        // `write` takes paths relative to the temporary folder, hence the conversion.
        folder_.write(fs::relative(file, folder_.path()), "not a folder");
        std::exception_ptr raised;
        try {
            ensureNemotronModels(provisioning({"http://a", "http://b"}), {});
        } catch (...) {
            raised = std::current_exception();
        }
        ASSERT_TRUE(raised);
        EXPECT_FALSE(isDownloadFailure(raised));
        const std::string message = vocalith::localizedDescription(raised);
        // Only the start is compared; the reason after the colon comes from the system and differs
        // between the two cases.
        EXPECT_EQ(message.rfind("Cannot use the models folder " + models.string() + ": ", 0), 0u) << message;
        EXPECT_TRUE(tried_.empty());
        EXPECT_TRUE(warnings_.empty());
        // The file in the way belongs to somebody else as far as provisioning knows, so it must be
        // left untouched.
        EXPECT_EQ(TempFolder::read(file), "not a folder");
    }
}

// Writes the whole text to a file of /proc/self; false when it cannot.
bool writeProcFile(const char* name, const std::string& text) {
    const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = platform::writeAll(fd, text.data(), text.size()) == 0;
    // `close` comes first in the expression, so the descriptor is closed even after a failed
    // write, and an error reported by the close counts as a failure too.
    return ::close(fd) == 0 && written;
}

// Mounts a tmpfs over `folder`, read-only or one page large and filled, in user and mount
// namespaces of this process (a forked child: single-threaded, its mounts gone with it), which stop
// root as they stop anyone. False where the system allows no such namespaces.
bool mountUnwritable(const fs::path& folder, bool full) {
    // Read before `unshare`: in a new user namespace without a mapping these calls return the
    // overflow ids and not the real ones.
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    // The kernel refuses a new user namespace to a process with more than one thread, which is why
    // the caller forks first.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel lets an unprivileged process write `gid_map` only after `setgroups` is denied, so
    // the order counts. The map "0 1000 1" makes the outer id 1000, and that id alone, appear as 0
    // inside.
    if (!writeProcFile("/proc/self/setgroups", "deny") || !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1"))
        return false;
    // Makes the mounts private all the way down, so that the tmpfs mounted next does not spread to
    // another namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // "size=4k" leaves room for a single block of data, which the filler below uses up.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", full ? 0 : MS_RDONLY, full ? "size=4k" : nullptr) != 0) return false;
    if (!full) return true;
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    // Writes until the file system refuses: the first block fits, a later one fails. Only ENOSPC
    // counts as full; with a different error the folder would not be in the state the test needs.
    int error = 0;
    while (error == 0) error = platform::writeAll(fd, block.data(), block.size());
    ::close(fd);
    return error == ENOSPC;
}

// Provisioning over a models folder whose write probe fails with `error`: 0 when it raised
// ModelFolderError naming the folder and the error before any source, leaving nothing behind.
int provisionUnwritable(const NemotronProvisioning& p, const fs::path& models, int error) {
    const std::string expected = "Cannot use the models folder " + models.string() + ": " + std::strerror(error);
    int tried = 0;
    // Works on a copy whose download and warning both count into `tried`, so one check covers
    // either sign that a source was reached.
    auto counted = p;
    counted.download = [&](vocalith::Repo, const fs::path&, const vocalith::DownloadProgressHandler&) { ++tried; };
    counted.warn = [&](std::string_view) { ++tried; };
    try {
        ensureNemotronModels(counted, {});
    } catch (const ModelFolderError& e) {
        // The comma operator prints the message and then returns 2.
        if (e.what() != expected) return std::fprintf(stderr, "raised: %s\n", e.what()), 2;
        if (isDownloadFailure(std::current_exception())) return 3;
        if (tried != 0) return 4;
        // `mountUnwritable` puts the filler there itself, so it is the one name allowed to remain.
        for (const auto& entry : fs::directory_iterator(models))
            if (entry.path().filename() != "filler") return 5;  // the probe is not left behind
        return 0;
    } catch (...) {
        std::fprintf(stderr, "raised: %s\n", vocalith::textualForm(std::current_exception()).c_str());
        return 6;
    }
    return 1;
}

// An existing models folder that refuses files fails every source alike; it is found before the
// first, named, and reported as what it is.
TEST_F(EnsureNemotronModels, AModelsFolderThatCannotBeWrittenIsALoadFailureBeforeAnySource) {
    const fs::path models = folder_ / "Vocalith/Models";
    fs::create_directories(models);
    struct Case {
        const char* name;
        bool full;
        int error;
    };
    // Each row pairs a kind of mount with the errno it causes, which is also the fault injected
    // when no mount is used.
    const Case cases[] = {{"read-only", false, EROFS}, {"full", true, ENOSPC}};
    for (const auto& c : cases) {
        // Each error is produced twice: by a real mount, and by the injected probe fault, so that
        // the handling is covered even where mounts are not allowed.
        for (const bool mounted : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (mounted ? ", mounted" : ", seam"));
            const auto outcome = testsupport::runInChild([&] {
                // The child runs this on a thread of its own; namespaces want a process of one.
                const pid_t single = ::fork();
                if (single == 0) {
                    auto p = provisioning({"http://a", "http://b"});
                    // Where the system refuses the namespaces, the mounted case falls back to the
                    // injected fault and does not fail or skip.
                    if (!mounted || !mountUnwritable(models, c.full)) p.probeWriteFault = c.error;
                    ::_exit(provisionUnwritable(p, models, c.error));
                }
                int status = 0;
                // 9 stands for a failed fork or wait, or a child ended by a signal, and is not
                // used by `provisionUnwritable`. The `_exit` above skips destructors, so the
                // forked copy of the fixture does not clean up the folder its parent still uses.
                if (single < 0 || ::waitpid(single, &status, 0) != single || !WIFEXITED(status)) return 9;
                return WEXITSTATUS(status);
            });
            EXPECT_TRUE(outcome.passed()) << outcome.describe();
        }
    }
    // A folder that takes files leaves no probe behind.
    ensureNemotronModels(provisioning({"http://a"}), {});
    // Only this last call shows up here: the children recorded into their own copies of the
    // fixture's memory.
    EXPECT_EQ(tried_, (std::vector<std::string>{"http://a"}));
    // Counts direct children only. The one entry is `nemotron-streaming`, which holds the
    // downloaded file, so a forgotten probe file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(models), fs::directory_iterator()), 1);
}

// A complete download is only read: the folder's write probe runs only where something is to be
// written, so a full disk or a read-only folder holding every model still starts, online or not.
TEST_F(EnsureNemotronModels, OnlyAStartThatWillWriteProbesTheModelsFolder) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool probed;
    };
    // `probed` tells whether the state calls for writing. A missing completion marker does not, as
    // long as the cache's revision marker is current: the third state needs both markers outdated
    // to be probed.
    const Case cases[] = {
        {"complete", [] {}, false},
        {"no marker, complete at the revision", [&] { fs::remove(marker()); }, false},
        {"older marker and revision",
         [&] {
             folder_.write(kRepoFolder / std::string(kCompletionMarkerName), "0123456789abcdef");
             folder_.write(kRepoFolder / vocalith::ModelCache::revisionMarkerName, "0123456789abcdef");
         },
         true},
        {"no weight", [&] { fs::remove(folder_ / kRepoFolder / std::string(kWeightFile)); }, true},
        {"no tokenizer (a repair must fetch it)", [&] { fs::remove(folder_ / kRepoFolder / "tokenizer.json"); }, true},
    };
    for (const auto& c : cases) {
        for (const int error : {EROFS, ENOSPC}) {
            for (const bool offline : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::strerror(error) + (offline ? ", offline" : ""));
                fs::remove_all(folder_ / "Vocalith");
                writeComplete(kRepoFolder);
                folder_.write(kRepoFolder / std::string(kCompletionMarkerName),
                              std::string(ModelSources::nemotronRevision));
                c.change();
                tried_.clear();
                auto p = provisioning({"http://a", "http://b"});
                // The fault acts only when the probe runs, so a raised `ModelFolderError` shows
                // that the folder was probed and its absence that it was not.
                p.probeWriteFault = error;
                vocalith::ModelHub::setOfflineMode(offline);
                const auto raised = caught<ModelFolderError>([&] { ensureNemotronModels(p, {}); });
                // Reset at once, since the mode is shared by the process and the next round starts
                // with its own value.
                vocalith::ModelHub::setOfflineMode(false);
                // Offline nothing is fetched, so nothing is written either.
                EXPECT_EQ(raised.has_value(), c.probed && !offline);
                if (raised) {
                    EXPECT_NE(std::string(raised->what()).find(std::strerror(error)), std::string::npos);
                }
                // Holds in each combination: a complete folder needs no download, offline forbids
                // it, and a failed probe stops the start before the first source.
                EXPECT_TRUE(tried_.empty());
            }
        }
    }
}

// A repair stopped between the two renames of its swap left no repository folder, its fresh copy
// beside it and the cached folder set aside. Provisioning settles that before it looks for the
// completion marker: a fresh copy complete at the pinned revision takes the folder's place with
// the marker, and nothing is fetched; else the cached folder goes back as it was. A repair stopped
// just before its swap has it made; one stopped just after it keeps the fresh copy, marked.
TEST_F(EnsureNemotronModels, AnInterruptedRepairIsSettledBeforeTheMarkerIsLookedFor) {
    const fs::path models = fs::path("Vocalith/Models");
    // Makes the target's parent first, because a rename does not create folders.
    const auto move = [&](const fs::path& from, const fs::path& to) {
        fs::create_directories((folder_ / to).parent_path());
        fs::rename(folder_ / from, folder_ / to);
    };
    // Comes to `Vocalith/Models/.vocalith-replacement/nemotron-streaming/560ms`: the repository's
    // path below the models folder, repeated inside the replacement folder.
    const fs::path fresh = models / ".vocalith-replacement" / kRepoFolder.lexically_relative(models);
    // Appended to the string and not joined as a path, so the cached folder becomes the sibling
    // `560ms.old` and not a child of the fresh copy.
    const fs::path old = fresh.string() + ".old";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool offline;
        std::optional<std::string> inPlace;  // whose tokenizer the folder has afterwards
        bool downloads;
    };
    // The base state has a fresh copy, a cached one set aside and no folder in place; `change`
    // turns it into the moment the row names. A fresh copy with any gap or another revision loses
    // to the cached one, and a download is needed only when no whole copy is left.
    const Case cases[] = {
        {"fresh copy complete", [] {}, false, "fresh", false},
        {"fresh copy complete, offline", [] {}, true, "fresh", false},
        {"fresh copy without its tokenizer", [&] { fs::remove(folder_ / fresh / "tokenizer.json"); }, false, "cached",
         false},
        {"fresh copy without the encoder's weights", [&] { fs::remove(folder_ / fresh / std::string(kWeightFile)); },
         false, "cached", false},
        {"fresh copy of another revision",
         [&] { folder_.write(fresh / vocalith::ModelCache::revisionMarkerName, "0123456789abcdef"); }, false, "cached",
         false},
        {"fresh copy unfinished, nothing set aside",
         [&] {
             fs::remove_all(folder_ / old);
             folder_.write(fresh / "joint.mlmodelc/weights.bin.partial", "h");
         },
         false, std::nullopt, true},
        // Stopped with both copies whole, before the swap (the cached one carries the marker).
        {"stopped before the swap", [&] { move(old, kRepoFolder); }, false, "fresh", false},
        {"stopped before the swap, offline", [&] { move(old, kRepoFolder); }, true, "fresh", false},
        {"stopped before the swap, the fresh copy unfinished",
         [&] {
             move(old, kRepoFolder);
             folder_.write(fresh / "joint.mlmodelc/weights.bin.partial", "h");
         },
         false, "cached", false},
        // Stopped after the exchange: the cached copy waits where the fresh one was, or is half gone.
        {"stopped after the exchange",
         [&] {
             // The fresh copy has to leave its path before the cached one can take it, as a rename
             // does not replace a folder that has content.
             move(fresh, kRepoFolder);
             move(old, fresh);
         },
         false, "fresh", false},
        {"stopped after the exchange, offline, the cached copy half removed",
         [&] {
             move(fresh, kRepoFolder);
             move(old, fresh);
             // Half removed, the cached copy can no longer be told from a fresh one that is
             // unfinished. The complete folder already in place must win.
             fs::remove_all(folder_ / fresh / "encoder");
         },
         true, "fresh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_ / "Vocalith");
        tried_.clear();
        // The two copies differ only in the tokenizer's text, which is how the test tells
        // afterwards which one ended up in place.
        writeComplete(fresh, "fresh");
        writeComplete(old, "cached");
        folder_.write(old / std::string(kCompletionMarkerName), std::string(ModelSources::nemotronRevision));
        c.change();
        vocalith::ModelHub::setOfflineMode(c.offline);
        ensureNemotronModels(provisioning({"http://a"}), {});
        vocalith::ModelHub::setOfflineMode(false);
        EXPECT_EQ(tried_.size(), c.downloads ? 1u : 0u);
        // The row without `inPlace` ends in a scripted download, which writes no tokenizer, so
        // there is none to read.
        if (c.inPlace) {
            EXPECT_EQ(TempFolder::read(folder_ / kRepoFolder / "tokenizer.json"), *c.inPlace);
            EXPECT_EQ(TempFolder::read(marker()), ModelSources::nemotronRevision);
        }
        // Settling also clears the replacement folder away, whichever copy was kept.
        EXPECT_FALSE(fs::exists(folder_ / models / ".vocalith-replacement"));
    }
}

// A download that cannot write inside the models folder (a disk that fills up, a sub-folder that
// is not ours) is not retried from the next source; one that fails elsewhere is.
TEST_F(EnsureNemotronModels, AFileSystemErrorInsideTheModelsFolderIsALoadFailureNamingItsPath) {
    const fs::path models = folder_ / "Vocalith/Models";
    const fs::path partial =
        models / "nemotron-streaming/560ms/encoder/encoder_int8.mlmodelc/weights/weight.bin.partial";
    // Within the temporary folder but not below the models folder, so the place of the path
    // decides and not the kind of error.
    const fs::path outside = folder_ / "elsewhere/download.partial";
    struct Case {
        const char* name;
        fs::filesystem_error error;
        std::vector<std::string> tried;
        std::optional<std::string> message;
    };
    // A `filesystem_error` carries up to two paths, as a rename has two, and either of them may be
    // the one inside the models folder.
    const auto error = [](const fs::path& one, const fs::path& two, std::errc code) {
        return fs::filesystem_error("cannot write partial file", one, two, std::make_error_code(code));
    };
    // The last row's path starts with the same letters as the models folder ("Models-old" against
    // "Models"), so a comparison of plain strings would take it for one inside. Paths have to be
    // compared component by component.
    const Case cases[] = {
        {"full disk",
         error(partial, {}, std::errc::no_space_on_device),
         {"http://a"},
         "Cannot write " + partial.string() + " in the models folder: No space left on device"},
        {"second path",
         error(outside, models / "x", std::errc::permission_denied),
         {"http://a"},
         "Cannot write " + (models / "x").string() + " in the models folder: Permission denied"},
        {"outside", error(outside, {}, std::errc::no_space_on_device), {"http://a", "http://b"}, std::nullopt},
        {"beside the folder",
         error(models.string() + "-old/x", {}, std::errc::io_error),
         {"http://a", "http://b"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_ / "Vocalith");
        tried_.clear();
        warnings_.clear();
        std::exception_ptr raised;
        try {
            // Only the first source fails. If the loop goes on, the second one succeeds and
            // nothing is raised.
            ensureNemotronModels(
                provisioning({"http://a", "http://b"}, {{"http://a", std::make_exception_ptr(c.error)}}), {});
        } catch (...) {
            raised = std::current_exception();
        }
        EXPECT_EQ(tried_, c.tried);
        // No expected message means that the error is an ordinary download failure: one warning,
        // then the next source.
        if (!c.message) {
            EXPECT_FALSE(raised);
            EXPECT_EQ(warnings_.size(), 1u);
            continue;
        }
        ASSERT_TRUE(raised);
        // A bare `filesystem_error` is classed as a download failure, so this shows that the error
        // was turned into another type on its way out.
        EXPECT_FALSE(isDownloadFailure(raised));
        EXPECT_EQ(vocalith::localizedDescription(raised), *c.message);
        EXPECT_TRUE(warnings_.empty());
    }
}

// A repaired folder is complete at the pinned revision but has no completion marker; only such a
// folder gets it back.
TEST_F(EnsureNemotronModels, ConfirmingRestoresTheMarkerOnlyOnACompleteFolderAtThePinnedRevision) {
    const std::string pinned(ModelSources::nemotronRevision);
    const fs::path repo = folder_ / kRepoFolder;
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> candidates;
        bool offline;
        std::optional<std::string> marker;
    };
    // A marker that matches apart from white space is left byte for byte, while an outdated one is
    // replaced. The last two rows are complete folders that still get no marker: with no
    // candidates, or offline, confirming does nothing.
    const Case cases[] = {
        {"repaired", [] {}, {"http://a"}, false, pinned},
        {"marker in place",
         [&] { folder_.write(kRepoFolder / std::string(kCompletionMarkerName), " " + pinned); },
         {"http://a"},
         false,
         " " + pinned},
        {"older marker",
         [&] { folder_.write(kRepoFolder / std::string(kCompletionMarkerName), "old"); },
         {"http://a"},
         false,
         pinned},
        {"other revision",
         [&] { folder_.write(kRepoFolder / vocalith::ModelCache::revisionMarkerName, "0123456789abcdef"); },
         {"http://a"},
         false,
         std::nullopt},
        {"no revision marker",
         [&] { fs::remove(repo / vocalith::ModelCache::revisionMarkerName); },
         {"http://a"},
         false,
         std::nullopt},
        {"no weight", [&] { fs::remove(repo / std::string(kWeightFile)); }, {"http://a"}, false, std::nullopt},
        {"unfinished bundle",
         [&] { folder_.write(kRepoFolder / "joint.mlmodelc/weights.bin.partial", "h"); },
         {"http://a"},
         false,
         std::nullopt},
        {"no tokenizer", [&] { fs::remove(repo / "tokenizer.json"); }, {"http://a"}, false, std::nullopt},
        {"registry", [] {}, {}, false, std::nullopt},
        {"offline", [] {}, {"http://a"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_ / "Vocalith");
        writeComplete(kRepoFolder);
        c.change();
        vocalith::ModelHub::setOfflineMode(c.offline);
        confirmNemotronModels(provisioning(c.candidates));
        vocalith::ModelHub::setOfflineMode(false);
        // Compares the exact text or its absence, so a marker rewritten without need would show by
        // its lost space.
        EXPECT_EQ(fs::exists(marker()) ? std::optional(TempFolder::read(marker())) : std::nullopt, c.marker);
        // Confirming only inspects the folder and writes the marker; it never starts a download.
        EXPECT_TRUE(tried_.empty());
    }
    // No folder at all, or no Application Support: nothing is written and nothing fails.
    fs::remove_all(folder_ / "Vocalith");
    confirmNemotronModels(provisioning({"http://a"}));
    auto noFolder = provisioning({"http://a"});
    noFolder.applicationSupport = std::nullopt;
    confirmNemotronModels(noFolder);
    // Confirming must not create the folder it looks for, as an empty one would appear to be the
    // start of a download.
    EXPECT_FALSE(fs::exists(folder_ / "Vocalith"));
}

TEST_F(EnsureNemotronModels, PinningKeepsOtherOverrides) {
    // One override belongs to another repository and one is an old pin of this one. Pinning must
    // replace the second and keep the first, so it has to merge into the existing map and not set
    // a new one.
    ModelRegistry::setRevisionOverrides({{"other/repo", "abc"}, {kRemote, "old"}});
    pinNemotronRevision(vocalith::NemotronChunkSize::ms560);
    EXPECT_EQ(
        ModelRegistry::revisionOverrides(),
        (ModelRegistry::Overrides{{"other/repo", "abc"}, {kRemote, std::string(ModelSources::nemotronRevision)}}));
}

}  // namespace
