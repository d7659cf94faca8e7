/*
 * Drives the model download, load and recovery code against a loopback hub and a temporary models
 * folder, and judges it by the requests, log lines and files it leaves behind. Tests typically
 * register files with the hub, download them, damage the cache, the listing or the connection,
 * load, and then count load runs and requests. The base URL, the offline switch and the revision
 * overrides are process-wide, so fixtures and tests put them back before the next test. Requests,
 * log records and disk contents pile up within a test, so later phases compare with a value taken
 * earlier or clear the sink first.
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelCachePreservingError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/ModelHubDetail.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "platform/net/URLError.hpp"
#include "tests/Vocalith/Shared/Download/CacheTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FolderMoveSteps.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using testsupport::caught;

using namespace vocalith;
using cachetest::HubCacheFolderTest;
using testsupport::CannedResponse;
using testsupport::LoopbackHub;
namespace fs = std::filesystem;

// The rule is built from a sub-path, a pattern list and the sweep flag, then asked about one path
// at a time. Folders and files get separate answers: a refused folder need not be listed at all,
// which another test checks by counting listing requests.
TEST(ModelHubIncludeRule, Table) {
    struct Case {
        std::optional<std::string> subPath;
        std::vector<std::string> patterns;
        // Decides the fate of files that match no pattern. With the two patterns in p,
        // "config.json" is accepted when this is true and refused when it is false, while
        // "matrix.bin" is refused even when it is true.
        bool sweeps;
        std::string path;
        bool isDirectory;
        bool expected;
    };
    // Patterns end in a slash even where they name a plain file. A folder below a pattern, such as
    // "Encoder.mlmodelc/weights", is accepted as well as the bundle folder itself.
    const std::vector<std::string> p = {"Encoder.mlmodelc/", "vocab.json/"};
    // Patterns for a sub-path carry its prefix. Inside S, loose files such as "S/x/matrix.bin" are
    // taken though no pattern names them, but "S/tokens.txt" is refused although a pattern does
    // name it. Without patterns the rule takes "S/notes.txt" too, so the text refusal depends on
    // patterns being given.
    const std::vector<std::string> s = {"S/Encoder.mlmodelc/", "S/tokens.txt/"};
    const std::vector<Case> cases = {
        // No sub-path, no patterns: everything.
        {std::nullopt, {}, true, "any", true, true},
        {std::nullopt, {}, false, "any/file.bin", false, true},
        // No sub-path with patterns.
        {std::nullopt, p, true, "Encoder.mlmodelc", true, true},
        {std::nullopt, p, true, "Encoder.mlmodelc/weights", true, true},
        {std::nullopt, p, true, "Other.mlmodelc", true, false},
        {std::nullopt, p, true, "Encoder.mlmodelc/weights/weight.bin", false, true},
        {std::nullopt, p, true, "vocab.json", false, true},
        {std::nullopt, p, true, "config.json", false, true},
        {std::nullopt, p, true, "vocab.txt", false, true},
        {std::nullopt, p, false, "config.json", false, false},
        {std::nullopt, p, true, "matrix.bin", false, false},
        {std::nullopt, p, true, "docs/readme.txt", false, true},
        // With sub-path S.
        {"S", s, true, "S", true, true},
        {"S", s, true, "S/plain", true, true},
        {"S", s, true, "S/Encoder.mlmodelc", true, true},
        {"S", s, true, "S/Other.mlmodelc", true, false},
        {"S", s, true, "T", true, false},
        {"S", {}, true, "S/Other.mlmodelc", true, true},
        {"S", s, true, "S/x/matrix.bin", false, true},
        {"S", s, true, "S/tokenizer.model", false, true},
        {"S", s, true, "S/tokens.txt", false, false},
        {"S", s, true, "S/Encoder.mlmodelc/coremldata.bin", false, true},
        {"S", s, true, "S/Other.mlmodelc/coremldata.bin", false, false},
        {"S", s, true, "T/config.json", false, false},
        {"S", {}, true, "S/notes.txt", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.isDirectory ? " (folder)" : "") + (c.subPath ? " in " + *c.subPath : ""));
        // The rule is rebuilt for each row because the sub-path, patterns and flag vary with it;
        // only the returned function sees the path.
        EXPECT_EQ(modelhub::repoIncludeRule(c.subPath, c.patterns, c.sweeps)(c.path, c.isDirectory), c.expected);
    }
}

// Starts from the defaults and changes only the timeout and the two stall values, so the other
// settings remain those of a default caller. Tests that depend on the number of parallel transfers
// set maxConcurrentFiles on the result themselves.
DownloadConfig hubFastConfig() {
    DownloadConfig config = DownloadConfig::defaults();
    config.timeout = 20;
    config.minStallBytes = 0;
    config.stallWindow = 0;
    return config;
}

// A stand-in bundle: y = x.
nlohmann::json copyDescription() {
    // Each call parses a new value, so a test can add a "failures" entry to its copy and get a
    // bundle that will not load, while other bundles keep the working description.
    return nlohmann::json::parse(R"({"functions": [{"name": "main", "inputs": [{"name": "x", "shape": [1]}],
        "outputs": [{"name": "y", "shape": [1]}], "executor": {"kind": "copy", "params": {"outputs": {"y": "x"}}}}]})");
}

// Serves the repository Repo::vad from a hub of its own per test, and offers helpers that turn the
// log, the request list and the models folder into values that can be compared.
class ModelHubTest : public HubCacheFolderTest {
protected:
    // The base setup runs first, before models_ is used to build repoFolder_. Both proxy variables
    // are cleared so that a proxy configured on the host cannot take the requests meant for the
    // loopback address.
    void SetUp() override {
        HubCacheFolderTest::SetUp();
        ::unsetenv("https_proxy");
        ::unsetenv("http_proxy");
        ModelRegistry::setBaseURL(hub_.baseURL());
        ModelHub::setOfflineMode(false);
        sink_ = platform::MemoryLogSink::install();
        remote_ = std::string(remotePath(Repo::vad));
        // Takes the first required name. Many tests serve just this bundle and expect the
        // download's final check to pass, so they rely on this repository requiring nothing else
        // by default; more names are passed in as extras.
        required_ = *ModelNames::getRequiredModelNames(Repo::vad).begin();
        repoFolder_ = models_ / std::string(folderName(Repo::vad));
    }
    // The offline switch outlives the fixture object. Resetting it here covers tests that leave it
    // on, and those that stop at a failed assertion before switching it back.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        HubCacheFolderTest::TearDown();
    }

    // Serves a stand-in bundle at `path` of the repository.
    void serveBundle(const std::string& path, const nlohmann::json& description) {
        // The bundle is written outside the models folder, so serving it leaves the cache
        // unchanged. Serving the same path again changes only what the hub hands out; recovery
        // tests use that to place a good copy behind a damaged cached one.
        const fs::path staging = root_ / "staging" / path;
        coreml::testing::writeBundle(staging, description);
        for (const auto& entry : fs::recursive_directory_iterator(staging))
            if (entry.is_regular_file())
                hub_.addFile(remote_, "main", path + "/" + fs::relative(entry.path(), staging).string(),
                             read(entry.path()));
    }

    // Keeps the order of the log records. Without a type every record is returned, so a test can
    // assert that a step logged nothing at all.
    std::vector<std::string> messages(std::optional<platform::LogType> type = std::nullopt) const {
        std::vector<std::string> out;
        for (const auto& r : sink_->records())
            if (!type || r.type == *type) out.push_back(r.message);
        return out;
    }
    // Recognises both outcomes of the size diagnosis by their opening words: one for files that
    // match their published sizes, one for truncated files. Tests expect exactly one entry after a
    // second failed load and none when the load ran once.
    std::vector<std::string> diagnoses() const {
        std::vector<std::string> out;
        for (const auto& m : messages())
            if (m.starts_with("Load still failing") || m.starts_with("Load-failure size diagnosis")) out.push_back(m);
        return out;
    }
    // Compares the whole message, so "Downloaded 5/10 voices files" does not count as a hit for a
    // shorter text. Lines that end in a variable error text need loggedStart instead.
    bool logged(const std::string& text) const {
        for (const auto& m : messages())
            if (m == text) return true;
        return false;
    }
    // Every entry under the models folder: a file's bytes, a folder's mark.
    std::map<std::string, std::string> modelsOnDisk() const {
        // Comparing two of these maps with == checks names, kinds and bytes at once, and an extra
        // entry counts as a difference. Unfinished ".partial" files and working folders starting
        // with ".vocalith" are therefore noticed too. The models folder must exist, or the
        // directory iterator throws.
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(models_))
            entries[fs::relative(entry.path(), models_).string()] =
                entry.is_directory() ? std::string("<folder>") : read(entry.path());
        return entries;
    }
    bool loggedStart(const std::string& prefix) const {
        for (const auto& m : messages())
            if (m.starts_with(prefix)) return true;
        return false;
    }
    // Counts file transfers only; listing requests use another path and are left out. The hub's
    // list grows for the whole test, so callers take a value beforehand and compare with it.
    int fileRequests() const {
        int count = 0;
        for (const auto& r : hub_.requests())
            if (r.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }

    LoopbackHub hub_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    // The repository's name on the hub, used in request paths. The folder on disk gets its name
    // from folderName instead, so the two must not be swapped when building a URL or a local path.
    std::string remote_;
    std::string required_;
    fs::path repoFolder_;
};

// Four entry points are called with the network switched off. Each must throw before it reports
// progress, writes a log line, sends a request or creates the repository folder, and the error
// must name the blocked operation.
TEST_F(ModelHubTest, OfflineEntryPointsRefuseBeforeAnything) {
    ModelHub::setOfflineMode(true);
    std::vector<DownloadProgress> reports;
    const DownloadProgressHandler handler = [&](const DownloadProgress& p) { reports.push_back(p); };
    // The address belongs to the running hub, so a request that slipped through would show up in
    // its list instead of failing unnoticed.
    const auto url = *platform::net::URL::parse(hub_.baseURL() + "/x");
    const std::string folder(folderName(Repo::vad));
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig(), handler); },
         "download(" + folder + ")"},
        {[&] { ModelHub::downloadSubdirectory(Repo::vad, "voices", models_, hubFastConfig(), handler); },
         "download(" + folder + "/voices)"},
        {[&] { ModelHub::fetchFile(url, "the index", 3, 0.1); }, "fetchFile(the index)"},
        {[&] { ModelHub::fetchWithAuth(url); }, "fetchWithAuth(" + url.absoluteString() + ")"},
    };
    for (const auto& [call, operation] : cases) {
        const auto error = caught<DownloadError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), DownloadError::Case::networkDisabled);
        EXPECT_EQ(error->what(), "Vocalith offline mode: " + operation + " blocked");
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_FALSE(fs::exists(repoFolder_));
}

// Checks the count lines and the progress reports of one download, then repeats the download with
// everything already on disk.
TEST_F(ModelHubTest, RepositoryDownloadReportsEveryTenthFile) {
    // The required bundle holds 25 files.
    for (int i = 0; i < 25; ++i)
        hub_.addFile(remote_, "main", required_ + "/part" + std::to_string(100 + i) + ".bin",
                     std::string(100 + i, 'w'));
    std::vector<DownloadProgress> reports;
    // The lock keeps the report list correct whichever thread calls the handler.
    std::mutex mutex;
    ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig(), [&](const DownloadProgress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    });
    EXPECT_TRUE(fs::exists(repoFolder_ / required_ / "part124.bin"));
    std::vector<std::string> counts;
    for (const auto& m : messages())
        if (m.starts_with("Downloaded ") && m.ends_with(" files")) counts.push_back(m);
    // With 25 files, lines appear after files 10 and 20, and after the last one even though 25 is
    // not a multiple of ten.
    EXPECT_EQ(counts,
              (std::vector<std::string>{"Downloaded 10/25 files", "Downloaded 20/25 files", "Downloaded 25/25 files"}));
    EXPECT_TRUE(logged("Found 25 files to download"));
    EXPECT_TRUE(logged("Downloaded all required models for " + std::string(folderName(Repo::vad))));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    // Walks through the reports looking for completed counts 1, 2, 3 and so on. Reports that
    // repeat a count are passed over, and a skipped count would stop the walk early; ending at 26
    // proves that counts 1 to 25 all appeared in order.
    int next = 1;
    for (const auto& r : reports) {
        // A download fills only the first half of the progress range. The second half belongs to
        // loading, which runs from 0.5 to 1.0 in the compile progress test.
        EXPECT_LE(r.fractionCompleted, 0.5);
        if (r.phase.kind == DownloadPhase::Kind::downloading && r.phase.completedFiles == next) {
            EXPECT_EQ(r.phase.totalFiles, 25);
            ++next;
        }
    }
    EXPECT_EQ(next, 26);
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.5);

    // Everything present: no transfer, no count line, the final check still passes.
    sink_->clear();
    const int before = fileRequests();
    // This call omits the handler and the configuration. Unchanged request counts show that
    // complete files are recognised on disk and not fetched again.
    ModelHub::download(Repo::vad, models_);
    EXPECT_EQ(fileRequests(), before);
    EXPECT_TRUE(logged("Downloaded all required models for " + std::string(folderName(Repo::vad))));
    EXPECT_FALSE(logged("Downloaded 25/25 files"));
}

// The files are named f10 to f21 and fetched in name order, so f16, at index 6, is the seventh.
// Earlier files must survive the failure, and later ones must not even be requested.
TEST_F(ModelHubTest, FailureOfTheSeventhFileKeepsTheSixBefore) {
    for (int i = 0; i < 12; ++i)
        hub_.addFile(remote_, "main", required_ + "/f" + std::to_string(10 + i) + ".bin",
                     "content" + std::to_string(i));
    // The canned answer is repeated 50 times so that a retry cannot get past it to the real file
    // the hub also holds.
    hub_.respondNext(LoopbackHub::resolvePath(remote_, "main", required_ + "/f16.bin"), CannedResponse::json(404, "{}"),
                     50);
    EXPECT_ANY_THROW(ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig()));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(fs::exists(repoFolder_ / required_ / std::string("f").append(std::to_string(10 + i)).append(".bin")),
                  i < 6)
            << i;
    for (int i = 7; i < 12; ++i)
        EXPECT_EQ(hub_.requestCount(
                      LoopbackHub::resolvePath(remote_, "main", required_ + "/f" + std::to_string(10 + i) + ".bin")),
                  0);
    EXPECT_FALSE(logged("Downloaded all required models for " + std::string(folderName(Repo::vad))));
}

// This repository keeps its bundles below a sub-path on the hub, while the local folder has no
// such level: "x/matrix.bin" lands directly under the repository folder.
TEST_F(ModelHubTest, SubPathFilesAreStrippedAndMissingPlainFilesComeFromTheRoot) {
    const std::string remote(remotePath(Repo::vorn3));
    const std::string sub(*subPath(Repo::vorn3));
    std::vector<std::string> plain;
    // Bundles are served only below the sub-path and the required plain files only at the root, so
    // the download succeeds only if it looks in the root for what the sub-path lacks.
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::vorn3)) {
        if (name.ends_with(".mlmodelc")) {
            hub_.addFile(remote, "main", sub + "/" + name + "/coremldata.bin", "bundle");
        } else {
            // The content records where the file came from, so the read-back below can tell the
            // root's copy from one in the sub-path.
            hub_.addFile(remote, "main", name, "root " + name);
            plain.push_back(name);
        }
    }
    // No required name covers this file, yet the include rule takes loose files inside a sub-path.
    // The bundle folder on the next line is refused, although its content lies just as deep.
    hub_.addFile(remote, "main", sub + "/x/matrix.bin", "matrix");
    hub_.addFile(remote, "main", sub + "/Unused.mlmodelc/coremldata.bin", "unused");
    // A plain ".txt" directly in the sub-path is not taken; the root's copy is.
    hub_.addFile(remote, "main", sub + "/tokens.txt", "in sub");
    hub_.addFile(remote, "main", "tokens.txt", "root tokens.txt");
    plain.push_back("tokens.txt");
    ModelHub::download(Repo::vorn3, models_, std::nullopt, {"tokens.txt"});
    const fs::path folder = models_ / std::string(folderName(Repo::vorn3));
    EXPECT_EQ(read(folder / "x" / "matrix.bin"), "matrix");
    EXPECT_FALSE(fs::exists(folder / "Unused.mlmodelc"));
    for (const auto& name : plain) EXPECT_EQ(read(folder / name), "root " + name) << name;
    // The unused bundle is turned down as a folder, before its content is listed. Filtering file
    // by file after listing would give the same disk contents but fail here.
    EXPECT_EQ(hub_.requestCount(LoopbackHub::treePath(remote, "main", sub + "/Unused.mlmodelc")), 0);
}

// The hub holds only a bundle that is not required. The transfer phase has nothing to complain
// about, so the error must come from the check that follows it, and it must name the missing
// bundle.
TEST_F(ModelHubTest, MissingRequiredFileFailsTheFinalCheck) {
    hub_.addFile(remote_, "main", "other.mlmodelc/coremldata.bin", "x");
    const auto error = caught<DownloadError>([&] { ModelHub::download(Repo::vad, models_); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), DownloadError::Case::modelNotFound);
    EXPECT_NE(std::string(error->what()).find(required_), std::string::npos);
}

// Missing files are detected before the load callback is called. Offline there is nothing to fetch
// them from, so the callback must not run and the hub must see no request.
TEST_F(ModelHubTest, OfflineLoadWithMissingFilesNeverRunsTheLoad) {
    ModelHub::setOfflineMode(true);
    bool ran = false;
    try {
        ModelHub::loadWithRecovery(Repo::vad, models_, {"b.json", "a.json"}, std::nullopt, hubFastConfig(), {},
                                   [&] { ran = true; });
        ADD_FAILURE() << "loaded";
    } catch (const DownloadError& e) {
        ASSERT_EQ(e.errorCase(), DownloadError::Case::modelMissing);
        // The missing names come back in sorted order, "a.json" first, although the call lists
        // "b.json" first.
        EXPECT_EQ(e.as<DownloadError::ModelMissing>()->missing, (std::vector<std::string>{"a.json", "b.json"}));
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(hub_.requests().empty());
}

// Carries the marker interface next to an ordinary runtime_error. A load failing with a plain
// runtime_error is normally repaired by a new download, so only the interface can make recovery
// leave this one alone.
struct OutsideTheCache : std::runtime_error, ModelCachePreservingError {
    OutsideTheCache() : std::runtime_error("disk is full") {}
    bool preservesModelCache() const override { return true; }
};

// Each row's load fails in a way that a new download cannot cure. Recovery must then run the load
// once, transfer nothing, leave the bundle in place and log the reason that applies.
TEST_F(ModelHubTest, RecoveryDecisionsKeepTheCacheInOrder) {
    serveBundle(required_, copyDescription());
    ModelHub::download(Repo::vad, models_);
    struct Case {
        const char* label;
        std::function<void()> fail;
        bool offline;
        std::string message;
    };
    // The first two rows throw the same cancellation error and differ only in the offline switch.
    // Their different messages show that the offline check comes before the check of the error's
    // kind; reordering the two would break the first row.
    const std::vector<Case> cases = {
        {"offline", [] { throw platform::CancellationError(); }, true,
         "Offline mode: load failed and re-download blocked. "},
        {"cancelled", [] { throw platform::CancellationError(); }, false, "Load cancelled; preserving model cache. "},
        {"transient", [] { throw platform::net::URLError(platform::net::URLError::Code::timedOut); }, false,
         "Load failed with transient network error; preserving model cache for resume. "},
        {"outside the cache", [] { throw OutsideTheCache(); }, false,
         "Load failed for a reason outside the model cache; preserving it. "},
        {"no runtime", [] { throw coreml::MLModelError(coreml::MLModelError::Kind::backendUnavailable, "no runtime"); },
         false, "Load failed for a reason outside the model cache; preserving it. "},
        {"beyond the machine's memory",
         [] { throw coreml::MLModelError(coreml::MLModelError::Kind::resourceLimit, "beyond the limit"); }, false,
         "Load failed for a reason outside the model cache; preserving it. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sink_->clear();
        const int before = fileRequests();
        // The switch is on only around the load and goes off again before the checks, so one row's
        // setting does not carry over to the next.
        ModelHub::setOfflineMode(c.offline);
        int runs = 0;
        EXPECT_ANY_THROW(
            ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [&] {
                ++runs;
                c.fail();
            }));
        ModelHub::setOfflineMode(false);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(fileRequests(), before);
        EXPECT_TRUE(fs::exists(repoFolder_ / required_ / "standin.json"));
        bool found = false;
        // Only the start of the message is compared, because the rest depends on the error thrown.
        for (const auto& m : messages()) found = found || m.starts_with(c.message);
        EXPECT_TRUE(found);
        EXPECT_FALSE(logged("Deleting cache and re-downloading\u2026"));
    }
}

// An ordinary error from the load leads to one new download and one more run. The first half lets
// the second run succeed; the second half lets both runs fail.
TEST_F(ModelHubTest, OtherFailureDeletesDownloadsAndLoadsOnce) {
    serveBundle(required_, copyDescription());
    ModelHub::download(Repo::vad, models_);
    // An entry the hub does not know. A recovery that merely overwrote the known files would leave
    // it behind, so its absence proves that the whole repository folder was replaced.
    fs::create_directories(repoFolder_ / "stray");
    const auto coremldata = LoopbackHub::resolvePath(remote_, "main", required_ + "/coremldata.bin");
    EXPECT_EQ(hub_.requestCount(coremldata), 1);
    int runs = 0;
    const int value =
        ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [&] {
            if (++runs == 1) throw std::runtime_error("weights unreadable");
            return 42;
        });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(hub_.requestCount(coremldata), 2);
    EXPECT_FALSE(fs::exists(repoFolder_ / "stray"));  // the whole repository folder went
    EXPECT_TRUE(logged("First load failed: weights unreadable"));

    // A second failure ends with exactly one diagnosis, here of an intact cache.
    sink_->clear();
    // The counter starts again, and the load now fails every time. Two runs are the limit: after
    // the second failure the error reaches the caller instead of starting another download.
    runs = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {},
                                            [&]() -> int {
                                                ++runs;
                                                throw std::runtime_error("still broken");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(runs, 2);
    const auto errors = diagnoses();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    // The 2 counts the files of the bundle, "coremldata.bin" and "standin.json", and not the
    // required names, of which only one was passed.
    EXPECT_EQ(errors[0], "Load still failing but all 2 required " + std::string(folderName(Repo::vad)) +
                             " files match their published HuggingFace sizes \u2014 the download is intact and "
                             "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see "
                             "issue #828); try a different precision or variant.");
}

// When the fresh copy cannot be fetched, the caller gets the load's own error, not the download's,
// because that is the failure it asked about. No second run takes place and no diagnosis is
// logged.
TEST_F(ModelHubTest, AFailedRedownloadRaisesTheFirstErrorWithoutAnotherLoad) {
    serveBundle(required_, copyDescription());
    ModelHub::download(Repo::vad, models_);
    // The root listing fails, so recovery stops before any file is transferred. The first download
    // above has already finished and is not affected.
    hub_.respondNext(LoopbackHub::treePath(remote_, "main"), CannedResponse::json(404, "{}"), 50);
    int runs = 0;
    try {
        ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [&] {
            ++runs;
            throw std::runtime_error("weights unreadable");
        });
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "weights unreadable");
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(diagnoses().empty());
    EXPECT_TRUE(fs::exists(repoFolder_ / required_ / "standin.json"));
}

// The three ways a re-download cannot happen: the host switched the network off, the hub does not
// answer, the connection breaks in the middle of the fresh copy. Each leaves every cached byte
// where it was and reports the load's own failure.
struct CutOff {
    const char* label;
    enum { offline, unreachable, halfWay } kind;
    // The start of the log line expected for this row. The two rows in which the hub fails share
    // one text; the offline row has its own, since there no download is attempted.
    const char* log;
};
constexpr CutOff cutOffs[] = {
    {"network switched off", CutOff::offline, "Offline mode: load failed and re-download blocked. "},
    {"hub unreachable", CutOff::unreachable, "Re-download failed; the cached files stay as they were. "},
    {"connection lost half-way", CutOff::halfWay, "Re-download failed; the cached files stay as they were. "},
};

// Adds three ways of losing the hub during a recovery, together with a cache that is damaged so
// that only the load notices. Every cutOff call needs a reconnect before the test talks to the hub
// again.
class ModelHubCutOffTest : public ModelHubTest {
protected:
    void SetUp() override {
        ModelHubTest::SetUp();
        {
            // The hub exists only inside this block. Once it is destroyed, its address names a
            // port where nothing answers, which gives a quick connection failure without relying
            // on an outside host.
            LoopbackHub gone;
            closedURL_ = gone.baseURL();
        }
        // Installed once for the whole test and controlled by dropping_. Returning nothing lets
        // the hub answer normally, so until the flag is set even the weight file is served whole.
        hub_.intercept([this](const testsupport::RecordedRequest& request) -> std::optional<CannedResponse> {
            if (!dropping_ || request.path != LoopbackHub::resolvePath(remote_, "main", weight_)) return std::nullopt;
            CannedResponse broken;
            broken.body = weightBytes_;
            broken.contentType = "application/octet-stream";
            // The body is 200000 bytes, sent in pieces of 1000 and broken off after 5000, so a
            // transfer has started and written data when the connection goes.
            broken.chunkSize = 1000;
            broken.dropAfterBytes = 5000;
            return broken;
        });
    }
    // Undoes the cut-off as well, because a failed assertion can end the test between cutOff and
    // reconnect. The address is restored before the base teardown runs.
    void TearDown() override {
        dropping_ = false;
        ModelRegistry::setBaseURL(hub_.baseURL());
        ModelHubTest::TearDown();
    }

    // Serves `bundle` with a large weight file that the half-way row breaks off.
    void serveBundleWithWeights(const std::string& bundle, const nlohmann::json& description) {
        serveBundle(bundle, description);
        // Only the weight file of the most recently served bundle is remembered, and that is the
        // one the interceptor breaks off and otherFileRequests leaves out.
        weight_ = bundle + "/weights/weight.bin";
        hub_.addFile(remote_, "main", weight_, weightBytes_);
    }
    void cutOff(const CutOff& c) {
        switch (c.kind) {
            case CutOff::offline: ModelHub::setOfflineMode(true); break;
            case CutOff::unreachable: ModelRegistry::setBaseURL(closedURL_); break;
            case CutOff::halfWay: dropping_ = true; break;
        }
    }
    // Resets all three settings whatever the row used, so callers need not remember which one was
    // changed.
    void reconnect() {
        ModelHub::setOfflineMode(false);
        ModelRegistry::setBaseURL(hub_.baseURL());
        dropping_ = false;
    }
    // The repository with its weights and "metadata.json", downloaded, then the metadata cut short
    // on disk; the files a load needs.
    std::set<std::string> cacheWithCutShortMetadata() {
        serveBundleWithWeights(required_, copyDescription());
        hub_.addFile(remote_, "main", "metadata.json", R"({"chunk_ms": 560})");
        ModelHub::download(Repo::vad, models_, std::nullopt, {"metadata.json"});
        // Written after the download and missing its closing brace. The file exists, so the check
        // for missing files passes and only parsing fails, while the hub still holds the good text
        // with 560.
        write(repoFolder_ / "metadata.json", R"({"chunk_ms": 5)");
        return {required_, "metadata.json"};
    }
    // Parsing and printing again normalises the spacing: the hub serves a blank after the colon,
    // and the result compared in the tests has none.
    std::string loadMetadata() const { return nlohmann::json::parse(read(repoFolder_ / "metadata.json")).dump(); }
    // A load with recovery that must fail with the parse error `cause`; how often the load ran.
    int failingLoad(const std::set<std::string>& required, const std::string& cause) {
        int runs = 0;
        try {
            ModelHub::loadWithRecovery(Repo::vad, models_, required, std::nullopt, hubFastConfig(), {}, [&] {
                ++runs;
                return loadMetadata();
            });
            ADD_FAILURE() << "loaded";
        } catch (const nlohmann::json::parse_error& e) {
            // The full text is compared with the error of a direct load, so a download error or a
            // reworded one would not pass for the original failure.
            EXPECT_EQ(e.what(), cause);
        } catch (...) {
            ADD_FAILURE() << "raised " << textualForm(std::current_exception());
        }
        return runs;
    }
    // Requests for files of the repository other than the weight file.
    int otherFileRequests() const {
        // The broken weight file may be requested several times if its transfer is retried.
        // Leaving it out gives a number that shows how many other files were asked for.
        return fileRequests() - hub_.requestCount(LoopbackHub::resolvePath(remote_, "main", weight_));
    }

    std::string closedURL_;
    std::string weight_;
    const std::string weightBytes_ = std::string(200000, 'w');
    // Atomic because the test thread sets it while the hub's interceptor reads it.
    std::atomic<bool> dropping_{false};
};

// Each kind of cut-off is applied to the same damaged cache in turn, without restoring it in
// between. That works only because every failed recovery must leave the models folder exactly as
// it was.
TEST_F(ModelHubCutOffTest, ARepositoryWhoseRecoveryCannotFetchStaysAsItWas) {
    const std::set<std::string> required = cacheWithCutShortMetadata();
    const auto load = [this] { return loadMetadata(); };
    // The load is run directly, without recovery, to learn the exact error that the recovery must
    // later hand back.
    const std::string cause = caught<nlohmann::json::parse_error>(load).value().what();
    const auto before = modelsOnDisk();
    // Makes sure the snapshot really contains the large weight file; otherwise comparing snapshots
    // would say little about keeping the weights.
    ASSERT_EQ(before.at(fs::path(folderName(Repo::vad)) / weight_), weightBytes_);

    for (const auto& c : cutOffs) {
        SCOPED_TRACE(c.label);
        sink_->clear();
        const int others = otherFileRequests();
        cutOff(c);
        const int runs = failingLoad(required, cause);
        reconnect();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(modelsOnDisk(), before);
        EXPECT_TRUE(loggedStart(c.log)) << ::testing::PrintToString(messages());
        EXPECT_TRUE(diagnoses().empty());
        // Half-way: the fresh copy was under way, its other files had arrived.
        if (c.kind == CutOff::halfWay) {
            // At least "metadata.json" and the bundle's "standin.json" come before the weights,
            // which gives the two extra requests. Without this check, a recovery that failed
            // before fetching anything would also pass the row.
            EXPECT_GE(otherFileRequests(), others + 2);
        }
    }

    // Reachable again, the fresh copy takes the cached folder's place.
    int runs = 0;
    const std::string loaded =
        ModelHub::loadWithRecovery(Repo::vad, models_, required, std::nullopt, hubFastConfig(), {}, [&] {
            ++runs;
            return load();
        });
    // The first run meets the cut-off text and the second the fresh copy, so the value returned is
    // the hub's 560.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(loaded, R"({"chunk_ms":560})");
    EXPECT_EQ(read(repoFolder_ / weight_), weightBytes_);
    // The fresh copy is built in a working folder whose name starts with ".vocalith"; after a
    // finished recovery nothing of it may remain.
    for (const auto& [path, content] : modelsOnDisk()) EXPECT_FALSE(path.starts_with(".vocalith")) << path;
}

// On a file system that cannot exchange folders the swap is two renames; a process stopped between
// them leaves no repository folder, the fresh copy beside it and the cached one set aside. The
// next start, offline or with the hub unreachable, puts the fresh copy in place when it is
// complete, else the cached folder back: nothing is lost.
TEST_F(ModelHubCutOffTest, AStopBetweenTheRenamesOfASwapLosesNothing) {
    serveBundleWithWeights(required_, copyDescription());
    hub_.addFile(remote_, "main", "metadata.json", R"({"chunk_ms": 560})");
    const std::set<std::string> required = {required_, "metadata.json"};
    ModelHub::download(Repo::vad, models_, std::nullopt, {"metadata.json"});
    // Where the fresh copy is assembled before it takes the repository folder's place. The cached
    // folder is set aside next to it under the same name with ".old" added.
    const fs::path replacement = ModelCache::replacementDirectory(models_) / std::string(folderName(Repo::vad));
    const auto load = [this] { return nlohmann::json::parse(read(repoFolder_ / "metadata.json")).dump(); };
    struct Case {
        const char* label;
        decltype(CutOff::kind) kind;
        bool freshComplete;
    };
    const Case cases[] = {
        {"offline", CutOff::offline, true},
        {"hub unreachable", CutOff::unreachable, true},
        {"offline, the fresh copy incomplete", CutOff::offline, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every row damages the metadata anew, because a preceding row may have ended with the
        // good copy in place and its load would then succeed at once.
        write(repoFolder_ / "metadata.json", R"({"chunk_ms": 5)");  // cut short on disk
        // The stop is a real process exit, so the recovery runs in a child. Its changes on disk
        // remain for this process to inspect, while memory held by the child is gone, as after a
        // restart.
        const testsupport::ChildOutcome stopped = testsupport::runInChild([&] {
            // Without an exchange: stopped as the fresh copy is about to take the folder's place.
            const testsupport::InstalledFolderMoveSteps steps(testsupport::FolderMoveSteps::told(
                true, [&](const std::string&, const fs::path& from, const fs::path&, bool done) {
                    // The callback is told of a move before and after it happens. Leaving at the
                    // "before" call for the fresh copy means the cached folder has already been
                    // moved away and nothing has replaced it yet. Exit code 0 marks this point;
                    // the codes 2 and 3 below mean the recovery ended some other way.
                    if (from == replacement && !done) std::_Exit(0);
                }));
            try {
                ModelHub::loadWithRecovery(Repo::vad, models_, required, std::nullopt, hubFastConfig(), {}, load);
            } catch (...) {
                return 2;
            }
            return 3;  // the swap was never reached
        });
        ASSERT_TRUE(stopped.passed()) << stopped.describe();
        ASSERT_FALSE(fs::exists(repoFolder_));
        ASSERT_TRUE(fs::exists(replacement / weight_));
        // The damaged text proves that the folder set aside is the old cache and not a second
        // fresh copy.
        ASSERT_EQ(read(fs::path(replacement.string() + ".old") / "metadata.json"), R"({"chunk_ms": 5)");
        // Removing a required file makes the fresh copy incomplete, so the next start must choose
        // the old folder although that one is damaged too.
        if (!c.freshComplete) fs::remove(replacement / "metadata.json");

        // Only the kind is used by cutOff, so the expected log text can stay empty here.
        cutOff(CutOff{c.label, c.kind, ""});
        int runs = 0;
        const auto counted = [&] {
            ++runs;
            return load();
        };
        if (c.freshComplete) {
            // One run is enough: the complete fresh copy is put in place before the load is
            // called, so the load does not meet the damaged metadata, and no network is needed.
            EXPECT_EQ(
                ModelHub::loadWithRecovery(Repo::vad, models_, required, std::nullopt, hubFastConfig(), {}, counted),
                R"({"chunk_ms":560})");
        } else {
            // With the old folder back in place the load fails on the same damaged metadata, and
            // the cut-off prevents a second try. The file must still hold its shortened text.
            EXPECT_TRUE(caught<nlohmann::json::parse_error>([&] {
                ModelHub::loadWithRecovery(Repo::vad, models_, required, std::nullopt, hubFastConfig(), {}, counted);
            }));
            EXPECT_EQ(read(repoFolder_ / "metadata.json"), R"({"chunk_ms": 5)");
        }
        reconnect();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(read(repoFolder_ / weight_), weightBytes_);
        // Whichever copy was chosen, the other one and the working folder are removed, so a later
        // start finds nothing left to settle.
        EXPECT_FALSE(fs::exists(ModelCache::replacementDirectory(models_)));
    }
}

// A cache on an overlay's lower layer cannot be moved at all (EXDEV for the exchange and for
// every rename): a fresh copy could never take its place, so none is fetched, at any attempt, and
// the reason is told once.
TEST_F(ModelHubCutOffTest, ACacheThatCannotBeMovedIsNeverFetchedAgain) {
    const std::set<std::string> required = cacheWithCutShortMetadata();
    const auto load = [this] { return loadMetadata(); };
    const std::string cause = caught<nlohmann::json::parse_error>(load).value().what();
    const auto before = modelsOnDisk();
    // Counts every request, listings included, because recovery must give up before it even asks
    // the hub what the repository contains.
    const size_t requestsBefore = hub_.requests().size();
    sink_->clear();

    // Held by pointer so that the refusal can be lifted in the middle of the test by destroying
    // the object, while the rest of the test carries on.
    auto steps = std::make_unique<testsupport::InstalledFolderMoveSteps>(
        testsupport::FolderMoveSteps::refusing(repoFolder_, EXDEV));
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(failingLoad(required, cause), 1);
        EXPECT_EQ(hub_.requests().size(), requestsBefore);
        EXPECT_EQ(modelsOnDisk(), before);
    }
    // Three attempts must produce a single message about this folder, and it must include the
    // system's own text for the error. The sink is not cleared between attempts, so a repeat would
    // be counted.
    int told = 0;
    for (const auto& m : messages()) {
        if (m.starts_with("Cannot repair the cache at " + repoFolder_.string() + ": ")) {
            ++told;
            EXPECT_NE(m.find(std::generic_category().message(EXDEV)), std::string::npos) << m;
        }
        EXPECT_FALSE(m.starts_with("Deleting cache") || m.starts_with("Re-download failed")) << m;
    }
    EXPECT_EQ(told, 1) << ::testing::PrintToString(messages());

    // A file system that can move the folder again: the recovery goes through.
    steps.reset();
    int runs = 0;
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::vad, models_, required, std::nullopt, hubFastConfig(), {},
                                         [&] {
                                             ++runs;
                                             return load();
                                         }),
              R"({"chunk_ms":560})");
    // Being refused earlier does not bar the folder for good: once moves work again, the first run
    // fails, the fresh copy is fetched and the second run succeeds.
    EXPECT_EQ(runs, 2);
    EXPECT_GT(hub_.requests().size(), requestsBefore);
}

// The same three cut-offs for loadModels, whose recovery replaces single bundles inside the
// repository folder and not the folder as a whole.
TEST_F(ModelHubCutOffTest, BundlesWhoseRecoveryCannotFetchStayAsTheyWere) {
    auto broken = copyDescription();
    // The JSON library reads a list of name and value pairs as an object, so this adds "failures"
    // with a "load" entry. Loading the bundle then throws an error that contains the text
    // "damaged".
    broken["failures"] = {{"load", "damaged"}};
    serveBundle(required_, copyDescription());
    serveBundleWithWeights("b.mlmodelc", broken);
    ModelHub::download(Repo::vad, models_, std::nullopt, {"b.mlmodelc"});
    serveBundle("b.mlmodelc", copyDescription());  // the hub now has a good copy
    // Part of the state that a failed recovery has to preserve, so it is written before the
    // snapshot. The successful recovery at the end must remove it together with the old bundle.
    write(repoFolder_ / "b.mlmodelc.partial", "an unfinished earlier transfer");
    const auto before = modelsOnDisk();

    for (const auto& c : cutOffs) {
        SCOPED_TRACE(c.label);
        sink_->clear();
        const int others = otherFileRequests();
        cutOff(c);
        try {
            ModelHub::loadModels(Repo::vad, {"b.mlmodelc"}, models_, coreml::MLComputeUnits::all, std::nullopt,
                                 hubFastConfig());
            ADD_FAILURE() << "loaded";
        } catch (const coreml::MLModelError& e) {
            // The text comes from the cached bundle's own load failure, which shows that the
            // connection error did not take its place.
            EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
        } catch (...) {
            ADD_FAILURE() << "raised " << textualForm(std::current_exception());
        }
        reconnect();
        EXPECT_EQ(modelsOnDisk(), before);
        EXPECT_TRUE(loggedStart(c.log)) << ::testing::PrintToString(messages());
        // Half-way: the fresh copy was under way, its description had arrived (its "coremldata.bin"
        // comes after the weights).
        if (c.kind == CutOff::halfWay) {
            EXPECT_GE(otherFileRequests(), others + 1);
        }
    }

    // Reachable again, the recovery goes through and the held copy goes.
    const auto models = ModelHub::loadModels(Repo::vad, {"b.mlmodelc"}, models_, coreml::MLComputeUnits::all,
                                             std::nullopt, hubFastConfig());
    EXPECT_EQ(models.size(), 1u);
    EXPECT_EQ(read(repoFolder_ / "b.mlmodelc" / "weights" / "weight.bin"), weightBytes_);
    EXPECT_FALSE(fs::exists(repoFolder_ / "b.mlmodelc.partial"));
    for (const auto& [path, content] : modelsOnDisk()) EXPECT_FALSE(path.starts_with(".vocalith")) << path;
}

// Leftovers of an interrupted recovery are dealt with at the start of the next load. Two kinds are
// covered: an unfinished copy of the whole repository, and a single bundle that was set aside.
TEST_F(ModelHubTest, WhatAStoppedRecoveryLeftIsSettledBeforeTheLoad) {
    serveBundle(required_, copyDescription());
    serveBundle("b.mlmodelc", copyDescription());
    ModelHub::download(Repo::vad, models_, std::nullopt, {"b.mlmodelc"});
    const std::string folder(folderName(Repo::vad));
    const fs::path bundle = repoFolder_ / "b.mlmodelc";

    // An unfinished fresh copy of the whole repository is removed; the cache is not touched.
    const fs::path replacement = ModelCache::replacementDirectory(models_) / folder;
    // The fresh copy consists of one partial file, so it is not complete and must not replace the
    // working cache.
    write(replacement / required_ / "coremldata.bin.partial", "half");
    const auto before = modelsOnDisk();
    ModelHub::setOfflineMode(true);  // from here on the loads find only what is on disk
    ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [] {});
    EXPECT_FALSE(fs::exists(ModelCache::replacementDirectory(models_)));
    auto expected = before;
    // The expected state is the earlier snapshot without the working folder, so the comparison
    // catches a changed cache file as well as a leftover.
    std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with(".vocalith"); });
    EXPECT_EQ(modelsOnDisk(), expected);

    // A bundle set aside goes back unless the cache holds a complete copy of it.
    struct Case {
        const char* label;
        std::function<void()> cacheAfterStop;
        std::string coremlData;
    };
    const Case cases[] = {
        {"stopped before the fetch", [] {}, "stand-in"},
        {"stopped during the fetch",
         [&] {
             // The file that marks a complete bundle is there, but a partial file lies beside it.
             // The bundle must still count as incomplete, so the one set aside goes back and the
             // partial file disappears.
             write(bundle / "coremldata.bin", "fresh");
             write(bundle / "standin.json.partial", "half");
         },
         "stand-in"},
        {"stopped after the fetch", [&] { coreml::testing::writeBundle(bundle, copyDescription(), "fresh"); }, "fresh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Moves the bundle out of the repository folder just as a recovery does before fetching,
        // which gives each row the same starting point.
        ModelCache::setAside(models_, folder, {"b.mlmodelc"});
        ASSERT_FALSE(fs::exists(bundle));
        c.cacheAfterStop();
        const auto models = ModelHub::loadModels(Repo::vad, {"b.mlmodelc"}, models_, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.size(), 1u);
        // The content tells which copy won. A successful load alone would not, because both copies
        // describe the same working model.
        EXPECT_EQ(read(bundle / "coremldata.bin"), c.coremlData);
        EXPECT_FALSE(fs::exists(bundle / "standin.json.partial"));
        for (const auto& [path, content] : modelsOnDisk()) EXPECT_FALSE(path.starts_with(".vocalith")) << path;
    }
}

// A cached file counts only if the repository's recorded revision fits the one the registry asks
// for; being on disk is not enough once a revision is pinned.
TEST_F(ModelHubTest, CacheIsTrustedOnlyAtTheWantedRevision) {
    serveBundle(required_, copyDescription());
    ModelHub::download(Repo::vad, models_);
    sink_->clear();
    // An empty set never downloads.
    bool ran = false;
    ModelHub::loadWithRecovery(Repo::vad, models_, {}, std::nullopt, hubFastConfig(), {}, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(logged("Found " + std::string(folderName(Repo::vad)) + " locally, no download needed"));

    // Pinned to another revision: without a marker everything counts as missing; with a marker
    // naming it (and a newline) the cache is trusted.
    ModelRegistry::setRevisionOverrides({{remote_, "abc123"}});
    // Offline, untrusted files surface as a modelMissing error. With the network on they would
    // simply be downloaded, and the decision could not be observed this way.
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(caught<DownloadError>([&] {
                  ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [] {});
              })
                  .value()
                  .errorCase(),
              DownloadError::Case::modelMissing);
    // The trailing newline must be ignored when the marker is compared with "abc123"; the marker
    // naming another revision further down must be refused.
    write(repoFolder_ / ".vocalith-revision", "abc123\n");
    EXPECT_NO_THROW(
        ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [] {}));
    write(repoFolder_ / ".vocalith-revision", "other\n");
    EXPECT_EQ(caught<DownloadError>([&] {
                  ModelHub::loadWithRecovery(Repo::vad, models_, {required_}, std::nullopt, hubFastConfig(), {}, [] {});
              })
                  .value()
                  .errorCase(),
              DownloadError::Case::modelMissing);
    // Overrides apply to the whole process, so they are cleared for the tests that follow.
    ModelRegistry::setRevisionOverrides({});
}

// Calls the diagnosis directly, without a failing load. The hub lists 1000 bytes and the disk
// holds the 5 bytes of "short", so one file is reported as too small, with its path.
TEST_F(ModelHubTest, DiagnosisFindsTruncatedFiles) {
    hub_.addFile(remote_, "main", required_ + "/coremldata.bin", std::string(1000, 'x'));
    fs::create_directories(repoFolder_ / required_);
    write(repoFolder_ / required_ / "coremldata.bin", "short");
    modelhub::logLoadFailureSizeDiagnosis(Repo::vad, models_, {required_});
    const auto errors = diagnoses();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with("Load still failing and 1 " + std::string(folderName(Repo::vad)) +
                                      " file(s) are smaller than their published HuggingFace size"));
    EXPECT_NE(errors[0].find(required_ + "/coremldata.bin"), std::string::npos);
}

// Progress while loading covers the upper half of the range and is split evenly over the bundles
// requested.
TEST_F(ModelHubTest, LoadModelsReportsCompileProgress) {
    const std::vector<std::string> names = {required_, "b.mlmodelc", "c.mlmodelc", "d.mlmodelc"};
    for (const auto& name : names) serveBundle(name, copyDescription());
    ModelHub::download(Repo::vad, models_, std::nullopt, {names.begin(), names.end()});
    std::vector<DownloadProgress> reports;
    const auto models = ModelHub::loadModels(Repo::vad, names, models_, coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                             hubFastConfig(), [&](const DownloadProgress& p) { reports.push_back(p); });
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models.at("c.mlmodelc")->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(models.at("c.mlmodelc")->configuration().allowLowPrecisionAccumulationOnGPU);
    // Four bundles share the upper half, so each is worth 0.5 / 4 = 0.125. A bundle is reported
    // when its turn begins: 0.5, 0.625, 0.75 and 0.875. The closing 1.0 has an empty name, and the
    // first entry is the download step, which had no file to fetch.
    const std::vector<DownloadProgress> expected = {
        {0.5, DownloadPhase::downloading(0, 0)},     {0.5, DownloadPhase::compiling(names[0])},
        {0.625, DownloadPhase::compiling(names[1])}, {0.75, DownloadPhase::compiling(names[2])},
        {0.875, DownloadPhase::compiling(names[3])}, {1.0, DownloadPhase::compiling("")},
    };
    EXPECT_EQ(reports, expected);
}

// A bundle that fails to load is replaced on its own, so the other bundles of the repository are
// not transferred a second time.
TEST_F(ModelHubTest, LoadModelsRecoveryPurgesOnlyTheNamedBundle) {
    auto broken = copyDescription();
    broken["failures"] = {{"load", "damaged"}};
    serveBundle(required_, copyDescription());
    serveBundle("b.mlmodelc", broken);
    ModelHub::download(Repo::vad, models_, std::nullopt, {"b.mlmodelc"});
    // The hub now has a good copy; the cached one is damaged.
    serveBundle("b.mlmodelc", copyDescription());
    const auto models = ModelHub::loadModels(Repo::vad, {"b.mlmodelc"}, models_, coreml::MLComputeUnits::all);
    EXPECT_EQ(models.size(), 1u);
    EXPECT_TRUE(logged("Deleting b.mlmodelc and re-downloading\u2026"));
    // Two requests for the damaged bundle, one from the first download and one from the recovery,
    // against one for the required bundle, which stays in place.
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote_, "main", "b.mlmodelc/standin.json")), 2);
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote_, "main", required_ + "/standin.json")), 1);
}

// Nothing has been downloaded beforehand, so loadModels fetches the bundle itself. The load then
// fails because this format has no program to run, and another copy would be the same: the request
// count stays at 1 and the files stay on disk.
TEST_F(ModelHubTest, ABundleWithoutAProgramIsNotDownloadedAgain) {
    hub_.addFile(remote_, "main", required_ + "/coremldata.bin", "neural network model");
    hub_.addFile(remote_, "main", required_ + "/model.espresso.net", "{}");
    try {
        ModelHub::loadModels(Repo::vad, {required_}, models_, coreml::MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
    } catch (const coreml::MLModelError& e) {
        EXPECT_EQ(e.kind(), coreml::MLModelError::Kind::backendUnavailable);
        EXPECT_NE(std::string(e.what()).find(required_), std::string::npos);
    }
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote_, "main", required_ + "/coremldata.bin")), 1);
    EXPECT_TRUE(fs::exists(repoFolder_ / required_ / "model.espresso.net"));
}

// The program text opens a function and ends before closing it. This is treated as possible damage
// to the file, unlike a missing program, so it is fetched once more. The hub still serves the same
// text, so the second load fails too.
TEST_F(ModelHubTest, ABundleWithATruncatedProgramIsDownloadedAgain) {
    hub_.addFile(remote_, "main", required_ + "/coremldata.bin", "compiled");
    hub_.addFile(remote_, "main", required_ + "/model.mil",
                 "program(1.0)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n");
    try {
        ModelHub::loadModels(Repo::vad, {required_}, models_, coreml::MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
    } catch (const coreml::MLModelError& e) {
        EXPECT_EQ(e.kind(), coreml::MLModelError::Kind::generic);
    }
    EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote_, "main", required_ + "/model.mil")), 2);
}

// A bundle counts as complete once its "coremldata.bin" is there, so that file comes last, after
// the program, in a repository download and in a sub-folder download alike (there after the
// parallel transfers of the bundle's other files have ended): a download cut off earlier leaves the
// bundle incomplete, not complete-looking.
TEST_F(ModelHubTest, ABundleCutOffBeforeItsLastFileIsIncomplete) {
    const std::vector<std::string> files{"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil",
                                         "weights/weight.bin"};
    for (const std::string& file : files) hub_.addFile(remote_, "main", required_ + "/" + file, "content of " + file);
    // Only the weight file is refused, since it comes before the program and the bundle's own
    // "coremldata.bin" and can show that neither is requested after a failure.
    const std::string weights = LoopbackHub::resolvePath(remote_, "main", required_ + "/weights/weight.bin");
    // The interceptor shares ownership of the flag, so the flag lives as long as the hub keeps the
    // interceptor, whatever happens to this scope.
    const auto cutOff = std::make_shared<std::atomic<bool>>(true);
    hub_.intercept([cutOff, weights](const testsupport::RecordedRequest& request) -> std::optional<CannedResponse> {
        if (!*cutOff || request.path != weights) return std::nullopt;
        return CannedResponse::json(404, "{}");
    });
    // The bundle's files asked for since request `from`, in order.
    const auto fetchedSince = [&](std::size_t from) {
        // Paths are cut after the bundle's name, which keeps "analytics/coremldata.bin" apart from
        // the bundle's own "coremldata.bin" when they are counted below.
        std::vector<std::string> fetched;
        const auto requests = hub_.requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].path.find("/resolve/") != std::string::npos)
                fetched.push_back(requests[i].path.substr(requests[i].path.rfind(required_) + required_.size() + 1));
        return fetched;
    };
    DownloadConfig allAtOnce = hubFastConfig();
    // Five slots for five files: nothing but the ordering rule itself can hold back the program
    // and the last file.
    allAtOnce.maxConcurrentFiles = int(files.size());
    const struct {
        const char* name;
        fs::path folder;  // where the bundle lands
        std::function<void()> fetch;
    } rows[] = {
        {"repository", repoFolder_, [&] { ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig()); }},
        {"sub-folder, every file at once", models_ / "local",
         [&] { ModelHub::downloadSubdirectory(Repo::vad, required_, models_ / "local", allAtOnce); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        *cutOff = true;
        const std::size_t first = hub_.requests().size();
        EXPECT_ANY_THROW(row.fetch());
        // Files already fetched may be on disk, yet the bundle must be reported as incomplete so
        // that a later start completes it.
        EXPECT_EQ(ModelCache::incompleteFiles(row.folder, {required_}), std::vector<std::string>{required_});
        const auto cut = fetchedSince(first);
        for (const char* last : {"coremldata.bin", "model.mil"})
            EXPECT_EQ(std::count(cut.begin(), cut.end(), last), 0) << last;

        *cutOff = false;
        const std::size_t second = hub_.requests().size();
        row.fetch();
        EXPECT_TRUE(ModelCache::incompleteFiles(row.folder, {required_}).empty());
        const auto fetched = fetchedSince(second);
        ASSERT_GE(fetched.size(), 2u);
        // Only the last two requests have a fixed place. Files kept from the first attempt may be
        // skipped, so the earlier part of the list can vary.
        EXPECT_EQ((std::vector<std::string>(fetched.end() - 2, fetched.end())),
                  (std::vector<std::string>{"model.mil", "coremldata.bin"}));
    }
}

// A sub-folder download fetches in the order of a repository download: the plain files, then the
// bundles' programs, then their "coremldata.bin". With several transfers at once each of these runs
// ends before the next starts, so a bundle's program and "coremldata.bin" are asked for only once the
// files before them are whole on disk.
TEST_F(ModelHubTest, ASubfolderDownloadFetchesInCompletionOrder) {
    const std::vector<std::string> listed{"pack/A.mlmodelc/analytics/coremldata.bin",
                                          "pack/A.mlmodelc/coremldata.bin",
                                          "pack/A.mlmodelc/model.mil",
                                          "pack/A.mlmodelc/weights/weight.bin",
                                          "pack/B.mlmodelc/coremldata.bin",
                                          "pack/B.mlmodelc/metadata.json",
                                          "pack/B.mlmodelc/model.mil",
                                          "pack/a.json",
                                          "pack/z.txt"};
    for (const std::string& path : listed) hub_.addFile(remote_, "main", path, "content of " + path);
    // What must be whole on disk when each file is asked for.
    const std::map<std::string, std::vector<std::string>> before{
        {"pack/A.mlmodelc/model.mil", {"analytics/coremldata.bin", "weights/weight.bin"}},
        {"pack/A.mlmodelc/coremldata.bin", {"analytics/coremldata.bin", "model.mil", "weights/weight.bin"}},
        {"pack/B.mlmodelc/model.mil", {"metadata.json"}},
        {"pack/B.mlmodelc/coremldata.bin", {"metadata.json", "model.mil"}},
    };
    const fs::path local = models_ / "local";
    std::mutex mutex;
    std::vector<std::string> early;
    // Acts as an observer and leaves the answer to the hub. It looks at the disk at the moment a
    // file is requested, so it detects a transfer started too early even when the end result is
    // correct.
    hub_.intercept([&](const testsupport::RecordedRequest& request) -> std::optional<CannedResponse> {
        const std::string prefix = "/" + remote_ + "/resolve/main/";
        if (!request.path.starts_with(prefix)) return std::nullopt;
        const std::string path = request.path.substr(prefix.size());
        const auto needs = before.find(path);
        if (needs == before.end()) return std::nullopt;
        for (const std::string& file : needs->second) {
            const fs::path whole = local / fs::path(path).parent_path() / file;
            // Presence alone is not enough: the content must be complete, as a file still being
            // written could already exist.
            if (fs::is_regular_file(whole) && read(whole) == "content of " + fs::relative(whole, local).string())
                continue;
            std::lock_guard lock(mutex);
            early.push_back(path + " before " + file);
        }
        return std::nullopt;
    });
    // For example, "A.mlmodelc/analytics/coremldata.bin" goes in the first run with the plain
    // files, because only a "coremldata.bin" directly inside the bundle marks it as complete.
    // Within each run the files keep the order of the listing.
    const std::vector<std::string> order{"pack/A.mlmodelc/analytics/coremldata.bin",
                                         "pack/A.mlmodelc/weights/weight.bin",
                                         "pack/B.mlmodelc/metadata.json",
                                         "pack/a.json",
                                         "pack/z.txt",
                                         "pack/A.mlmodelc/model.mil",
                                         "pack/B.mlmodelc/model.mil",
                                         "pack/A.mlmodelc/coremldata.bin",
                                         "pack/B.mlmodelc/coremldata.bin"};
    for (const int concurrent : {1, 4}) {
        SCOPED_TRACE(concurrent);
        // Clears the result of the previous round; files still present would not be requested and
        // the list would come out short.
        fs::remove_all(local);
        {
            std::lock_guard lock(mutex);
            early.clear();
        }
        const std::size_t first = hub_.fileRequests().size();
        DownloadConfig config = hubFastConfig();
        config.maxConcurrentFiles = concurrent;
        ModelHub::downloadSubdirectory(Repo::vad, "pack", local, config);
        std::vector<std::string> fetched;
        const auto paths = hub_.fileRequests();
        for (std::size_t i = first; i < paths.size(); ++i)
            fetched.push_back(paths[i].substr(("/" + remote_ + "/resolve/main/").size()));
        // The exact sequence is fixed only when one transfer runs at a time. With four, requests
        // within a run may overtake each other, so only the set of files and the early list are
        // checked.
        if (concurrent == 1) {
            EXPECT_EQ(fetched, order);
        }
        EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()),
                  std::set<std::string>(listed.begin(), listed.end()));
        std::lock_guard lock(mutex);
        EXPECT_TRUE(early.empty()) << early.size() << " early, first " << (early.empty() ? "" : early.front());
    }
}

// The first number of the pair is the configured concurrency, the second the highest number of
// transfers that may overlap.
class ModelHubConcurrencyTest : public ModelHubTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ModelHubConcurrencyTest, SubfolderConcurrencyStaysWithinTheLimit) {
    const auto [configured, limit] = GetParam();
    for (int i = 0; i < 10; ++i)
        hub_.addFile(remote_, "main", "voices/v" + std::to_string(i) + ".bin", std::string(50, 'v'));
    // Lies in a folder that the filter passed to the download turns away. It must be neither
    // fetched nor counted, so the log speaks of 10 files.
    hub_.addFile(remote_, "main", "voices/skip/x.bin", "x");
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::mutex startedMutex;
    std::vector<std::string> started;
    hub_.intercept([&](const testsupport::RecordedRequest& request) -> std::optional<CannedResponse> {
        if (request.path.find("/resolve/") == std::string::npos) return std::nullopt;
        {
            std::lock_guard lock(startedMutex);
            started.push_back(request.path.substr(request.path.rfind('/') + 1));
        }
        const int now = ++active;
        int seen = peak.load();
        // Raises the peak without a lock. If another thread stored a value first, the failed
        // exchange loads it into seen and the test repeats; with now at 2 and a stored 3, the loop
        // ends and the 3 stays.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        // Keeps each request open long enough for others to overlap with it; instant answers could
        // hide a breach of the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        --active;
        return std::nullopt;
    });
    DownloadConfig config = hubFastConfig();
    config.maxConcurrentFiles = configured;
    std::vector<DownloadProgress> reports;
    std::mutex mutex;
    ModelHub::downloadSubdirectory(
        Repo::vad, "voices", models_ / "local", config,
        [&](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        },
        [](const std::string& path) { return path == "voices/skip"; });
    EXPECT_LE(peak.load(), limit);
    // With several slots and ten slow files at least two must overlap, which rules out an
    // implementation that keeps the limit by working one by one.
    if (limit > 1) {
        EXPECT_GE(peak.load(), 2);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(
            fs::exists(models_ / "local" / "voices" / std::string("v").append(std::to_string(i)).append(".bin")));
    EXPECT_FALSE(fs::exists(models_ / "local" / "voices" / "skip"));
    EXPECT_TRUE(logged("Found 10 files in voices"));
    EXPECT_TRUE(logged("Downloaded voices from " + std::string(folderName(Repo::vad))));
    // A sub-folder download is not followed by a compile step in the same range, so it runs to
    // 1.0, while a repository download stops at 0.5.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
    EXPECT_TRUE(logged("Downloaded 5/10 voices files"));
    EXPECT_TRUE(logged("Downloaded 10/10 voices files"));
    // A single slot makes the order of requests predictable: it must be that of the listing, v0 to
    // v9.
    if (limit == 1) {
        std::vector<std::string> listOrder;
        for (int i = 0; i < 10; ++i) listOrder.push_back("v" + std::to_string(i) + ".bin");
        EXPECT_EQ(started, listOrder);
    }
}

// Zero and a negative value both fall back to one transfer at a time, so the download still
// proceeds; 3 is used as given.
INSTANTIATE_TEST_SUITE_P(Limits, ModelHubConcurrencyTest,
                         ::testing::Values(std::pair{0, 1}, std::pair{-2, 1}, std::pair{3, 3}));

// With one slot, v0 and v1 are done when v2 fails. Finished files stay on disk, and v3 to v5 must
// not be requested at all.
TEST_F(ModelHubTest, SubfolderFailureCancelsTheRest) {
    for (int i = 0; i < 6; ++i)
        hub_.addFile(remote_, "main", "voices/v" + std::to_string(i) + ".bin", std::string(50, 'v'));
    hub_.respondNext(LoopbackHub::resolvePath(remote_, "main", "voices/v2.bin"), CannedResponse::json(404, "{}"), 50);
    DownloadConfig config = hubFastConfig();
    config.maxConcurrentFiles = 1;
    EXPECT_ANY_THROW(ModelHub::downloadSubdirectory(Repo::vad, "voices", models_ / "local", config));
    EXPECT_TRUE(fs::exists(models_ / "local" / "voices" / "v1.bin"));
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(remote_, "main", "voices/v" + std::to_string(i) + ".bin")),
                  0);
}

// A 404 answer is returned to the caller with its status and is not turned into an exception. The
// token is taken from the environment and sent as a bearer header.
TEST_F(ModelHubTest, FetchWithAuthReturnsErrorPages) {
    ::setenv("HF_TOKEN", "secret", 1);
    const auto url = *platform::net::URL::parse(hub_.baseURL() + "/absent");
    const auto result = ModelHub::fetchWithAuth(url);
    EXPECT_EQ(result.response.statusCode, 404);
    EXPECT_EQ(hub_.requests().back().header("Authorization"), "Bearer secret");
}

TEST_F(ModelHubTest, ClearCacheNeverFails) {
    ::setenv("HOME", root_.c_str(), 1);
    // HOME now points into the test's own folder, so clearing all caches removes this older
    // location there and not in the home folder of whoever runs the tests.
    write(root_ / ".cache" / "vocalith" / "old.bin", "old");
    // Nothing has been downloaded yet, so this first call meets a missing folder and must simply
    // return.
    ModelHub::clearCache(Repo::vad, models_);
    write(repoFolder_ / "x.bin", "x");
    ModelHub::clearCache(Repo::vad, models_);
    EXPECT_FALSE(fs::exists(repoFolder_));
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(models_));
    EXPECT_FALSE(fs::exists(root_ / ".cache" / "vocalith"));
    EXPECT_TRUE(logged("All model caches cleared"));
}

// The place of the bundle folder is taken by a link that leads out of the models folder. Writing
// through it would put files elsewhere, so the download must refuse it before the first transfer,
// which both the empty target and the zero requests show.
TEST_F(ModelHubTest, ALinkedBundleFolderCarriesNothingOut) {
    hub_.addFile(remote_, "main", required_ + "/coremldata.bin", "weights");
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(repoFolder_);
    fs::create_directory_symlink(outside, repoFolder_ / required_);
    const auto error =
        caught<DownloadError>([&] { ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), DownloadError::Case::invalidArtifact);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(fileRequests(), 0);
}

// The first download leaves "config.json" as a file. A listing that also needs it as a folder
// could be followed only by deleting that file, so the whole listing is refused while the cache is
// still untouched.
TEST_F(ModelHubTest, AListingUsingAPathAsFileAndFolderIsRefusedBeforeAnyChange) {
    hub_.addFile(remote_, "main", required_ + "/coremldata.bin", "weights");
    hub_.addFile(remote_, "main", "config.json", "{}");
    ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig());
    ASSERT_EQ(read(repoFolder_ / "config.json"), "{}");

    // The root page lists a file inside "config.json" as if it were a folder.
    hub_.setListing(remote_, "main", "",
                    nlohmann::json::array({{{"type", "directory"}, {"path", required_}},
                                           {{"type", "file"}, {"path", "config.json"}, {"size", 2}},
                                           {{"type", "file"}, {"path", "config.json/evil.json"}, {"size", 2}}}));
    const int before = fileRequests();
    const auto error =
        caught<DownloadError>([&] { ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), DownloadError::Case::invalidResponse);
    EXPECT_EQ(read(repoFolder_ / "config.json"), "{}");
    EXPECT_EQ(fileRequests(), before);
    EXPECT_TRUE(
        logged("Listing names config.json both as a file and as the folder of config.json/evil.json; refusing it."));
}

// The listing for "voices" also names files from elsewhere. They are skipped with a log line each
// and the download goes on, so one bad entry does not cost the good ones.
TEST_F(ModelHubTest, SubfolderEntriesOutsideTheFolderAreSkippedByName) {
    hub_.addFile(remote_, "main", "voices/a.bin", "a");
    hub_.addFile(remote_, "main", "other/b.bin", "b");
    hub_.addFile(remote_, "main", "c.bin", "c");
    hub_.setListing(remote_, "main", "voices",
                    nlohmann::json::array({{{"type", "file"}, {"path", "voices/a.bin"}, {"size", 1}},
                                           {{"type", "file"}, {"path", "other/b.bin"}, {"size", 1}},
                                           {{"type", "file"}, {"path", "c.bin"}, {"size", 1}}}));
    ModelHub::downloadSubdirectory(Repo::vad, "voices", models_ / "local", hubFastConfig());
    EXPECT_EQ(read(models_ / "local" / "voices" / "a.bin"), "a");
    EXPECT_FALSE(fs::exists(models_ / "local" / "other"));
    EXPECT_FALSE(fs::exists(models_ / "local" / "c.bin"));
    EXPECT_TRUE(logged("Skipping other/b.bin: listed for voices but outside it."));
    EXPECT_TRUE(logged("Skipping c.bin: listed for voices but outside it."));
    // The count is taken after the filter: three files are listed and one remains.
    EXPECT_TRUE(logged("Found 1 files in voices"));
}

TEST_F(ModelHubTest, HugeListedSizesNeverOverflowTheByteTotals) {
    // Two files listed at the largest size: their sum would wrap; the transfer then fails its size check.
    hub_.addFile(remote_, "main", required_ + "/a.bin", "a");
    hub_.addFile(remote_, "main", required_ + "/b.bin", "b");
    // Adding two of these in signed 64-bit arithmetic exceeds the largest value, so the totals
    // need a guard when listed sizes are summed.
    const auto huge = std::numeric_limits<std::int64_t>::max();
    hub_.setListing(remote_, "main", required_,
                    nlohmann::json::array({{{"type", "file"}, {"path", required_ + "/a.bin"}, {"size", huge}},
                                           {{"type", "file"}, {"path", required_ + "/b.bin"}, {"size", huge}}}));
    std::vector<DownloadProgress> reports;
    EXPECT_TRUE(caught<std::exception>([&] {
        ModelHub::download(Repo::vad, models_, std::nullopt, {}, hubFastConfig(),
                           [&](const DownloadProgress& p) { reports.push_back(p); });
    }));
    ASSERT_FALSE(reports.empty());
    // A wrapped total could turn the fraction into nonsense; it must stay within the download's
    // half of the range even for impossible sizes.
    for (const auto& r : reports) EXPECT_LE(r.fractionCompleted, 0.5);
    // The sub-folder download adds the same sizes.
    hub_.setListing(remote_, "main", "voices",
                    nlohmann::json::array({{{"type", "file"}, {"path", "voices/a.bin"}, {"size", huge}},
                                           {{"type", "file"}, {"path", "voices/b.bin"}, {"size", huge}}}));
    EXPECT_TRUE(caught<std::exception>(
        [&] { ModelHub::downloadSubdirectory(Repo::vad, "voices", models_ / "local", hubFastConfig()); }));
}

}  // namespace

namespace {

// The fork-heavy rows make a hub and fork at once: a child forked while the hub's threads are still
// starting must start its own.
TEST(LoopbackHubFork, AChildForkedAsAHubStartsRuns) {
    // A child that waits for a thread which never starts would hang, and the limit turns that into
    // a reported failure.
    testsupport::ChildLimits limits;
    limits.timeout = std::chrono::seconds(20);
    // The outcome depends on timing, so each of the 20 rounds builds a new hub and forks two
    // children at once, to meet the start-up phase often. The children do nothing but return 0;
    // getting that far is the test.
    for (int round = 0; round < 20; ++round) {
        LoopbackHub hub;
        const auto outcomes = testsupport::runInChildrenTogether(
            2, [](int) { return 0; }, limits);
        for (const auto& outcome : outcomes) ASSERT_TRUE(outcome.passed()) << round << " " << outcome.describe();
    }
}

}  // namespace
