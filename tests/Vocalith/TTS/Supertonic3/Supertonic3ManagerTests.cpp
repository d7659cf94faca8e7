/*
 * Drives Supertonic3Manager through its whole life against a small model repository written to a
 * temporary folder, with the hub offline. The fixture prepares that folder and captures the log,
 * so tests can count real loads by the store's log lines instead of looking inside the manager.
 * Around the plain path of initialize, synthesize and cleanup, the tests cover parallel syntheses,
 * a cleanup that lands in the middle of one, and character tables that must be refused without
 * hanging or filling memory. Each failure is checked by its error case, since callers tell
 * failures apart that way.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using coreml::MLComputeUnits;
using testsupport::caught;
using Log = platform::LogType;
using VE = Supertonic3VectorEstimator;

class Supertonic3ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline mode is a static setting of ModelHub that outlives the test, so the previous
        // value is kept and TearDown puts it back.
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        supertonic_tests::writeRepo(folder_.path() / "supertonic-3");
    }
    void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }
    // Counts the store's opening log line, written once per real load, so an initialize() that
    // finds the models ready adds nothing.
    std::size_t loads() const {
        const auto lines = log_.lines("Supertonic3ModelStore", Log::info);
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Loading Supertonic-3");
        }));
    }
    Supertonic3Error::Case failureOf(const std::function<void()>& body) {
        const auto error = caught<Supertonic3Error>(body);
        // When nothing was caught, the value -1 stands in for a case, so a body that unexpectedly
        // succeeds fails the comparison.
        return error ? error->errorCase() : Supertonic3Error::Case{-1};
    }

    // Declared first and so destroyed last: the files stay on disk until the other members are
    // gone.
    harness::TempFolder folder_;
    testsupport::LogCapture log_;
    bool wasOffline_ = true;
    const Supertonic3VoiceStyle voice_ = supertonic_tests::testVoice();
};

TEST_F(Supertonic3ManagerTest, Lifecycle) {
    Supertonic3Manager manager(folder_.path(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(manager.isAvailable());
    const auto early = caught<Supertonic3Error>([&] { manager.synthesize("Hi", "en", voice_); });
    ASSERT_TRUE(early);
    EXPECT_EQ(std::string(early->what()), "Supertonic3 manager has not been initialized. Call initialize() first.");
    manager.cleanup();  // never initialised: nothing to do

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(log_.lines("Supertonic3Manager", Log::info),
              std::vector<std::string>{"Supertonic-3 ready (compute units: cpuAndNeuralEngine)"});
    // Initialising a ready manager must be a no-op, which the load count of 1 shows.
    manager.initialize();
    EXPECT_EQ(loads(), 1u);
    // The text is spoken as "<en>Hi.</en>", 12 scalars at 10 ms each: 0.12 s, or 120 samples at
    // 1000 Hz. With one chunk and zero silence nothing is added.
    const auto spoken = manager.synthesize("Hi", "en", voice_, 1, 1.0f, 0.0f);
    EXPECT_EQ(spoken.samples.size(), 120u);  // the test repository's 1000 Hz

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureOf([&] { manager.synthesize("Hi", "en", voice_); }), Supertonic3Error::Case::notInitialized);
    // Cleanup is not final: the same object can be initialised again, and this time the models
    // really are loaded anew, giving a count of 2.
    manager.initialize();
    EXPECT_EQ(loads(), 2u);
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3ManagerTest, SynthesesRunSideBySide) {
    Supertonic3Manager manager(folder_.path(), MLComputeUnits::cpuOnly);
    // The manager takes a factory, not a source, so a synthesis gets a source of its own and
    // parallel runs share no generator state.
    manager.setUniformSource([] { return Supertonic3LatentSampler::UniformSource([] { return 0.5f; }); });
    manager.initialize();
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never reallocates under them.
    std::vector<std::size_t> sizes(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them thanks to the joins below.
    for (std::size_t i = 0; i < sizes.size(); ++i)
        threads.emplace_back(
            [&, i] { sizes[i] = manager.synthesize("Hi. Bye.\n\nAgain", "en", voice_, 3, 1.0f, 0.0f).samples.size(); });
    for (auto& thread : threads) thread.join();
    // "<en>Hi. Bye.</en>" and "<en>Again.</en>": 17 and 15 scalars, 170 and 150 samples at 1000 Hz.
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, 320));
}

TEST_F(Supertonic3ManagerTest, ComputeUnitNames) {
    EXPECT_EQ(Supertonic3Manager::computeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(Supertonic3Manager::computeUnitsName(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(Supertonic3Manager::computeUnitsName(MLComputeUnits::all), "all");
    EXPECT_EQ(Supertonic3Manager::computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A value outside the enumeration must still give a printable name.
    EXPECT_EQ(Supertonic3Manager::computeUnitsName(static_cast<MLComputeUnits>(9)), "unknown");
}

TEST_F(Supertonic3ManagerTest, ACleanupDuringASynthesisEndsItCleanly) {
    Supertonic3Manager manager(folder_.path(), MLComputeUnits::cpuOnly, VE::dynamic(Supertonic3Quantization::int4));
    // The uniform source is asked for when a synthesis starts, before any model: clean up right
    // then. The running synthesis still holds the store, which now reports its models unloaded.
    manager.setUniformSource([&manager] {
        // This runs inside synthesize() on the same thread, so the manager must not hold a
        // non-recursive lock that cleanup() needs while it asks for the source, or the test would
        // deadlock.
        manager.cleanup();
        return Supertonic3LatentSampler::UniformSource([] { return 0.5f; });
    });
    manager.initialize();
    EXPECT_EQ(failureOf([&] { manager.synthesize("Hi", "en", voice_, 1, 1.0f, 0.0f); }),
              Supertonic3Error::Case::notInitialized);
    EXPECT_FALSE(manager.isAvailable());
    // Drops the factory, which would otherwise clean up the next synthesis too. The noise is then
    // random, but the sample count of 120 depends only on the duration.
    manager.setUniformSource({});
    manager.initialize();
    EXPECT_EQ(manager.synthesize("Hi", "en", voice_, 1, 1.0f, 0.0f).samples.size(), 120u);
}

TEST_F(Supertonic3ManagerTest, BrokenCharacterTables) {
    const fs::path table = folder_.path() / "supertonic-3" / "unicode_indexer.json";
    struct Row {
        std::string label;
        std::function<void()> spoil;
        std::string mentions = "";  // in the message, when given
    };
    const std::vector<Row> rows{
        {"an object", [&] { std::ofstream(table) << R"({"0": 1})"; }},
        {"a fraction", [&] { std::ofstream(table) << "[1, 2.5]"; }},
        {"a string", [&] { std::ofstream(table) << R"([1, "2"])"; }},
        {"nested", [&] { std::ofstream(table) << "[[1]]"; }},
        {"truncated", [&] { std::ofstream(table) << "[1, 2"; }},
        {"a folder",
         [&] {
             fs::remove(table);
             fs::create_directories(table);
         }},
        {"over the cap",
         [&] {
             // Growing the file fills it with zero bytes without writing 17 MiB of data, one MiB
             // past the cap.
             std::ofstream(table) << "[";
             fs::resize_file(table, std::uintmax_t{17} << 20);
         },
         "is larger than the 16 MiB cap of a character index"},
        {"a pipe",
         [&] {
             fs::remove(table);
             // Opening a pipe for reading normally blocks until a writer appears, and none ever
             // does here.
             ASSERT_EQ(mkfifo(table.c_str(), 0600), 0);
         }},
        {"a link to an endless device",
         [&] {
             // Reads from this device never reach an end, so a loader that reads until end of file
             // would grow without limit.
             fs::remove(table);
             fs::create_symlink("/dev/zero", table);
         }},
        {"deep nesting", [&] { std::ofstream(table) << std::string(1'000'000, '[') << std::string(1'000'000, ']'); },
         "nests deeper than the 2 levels allowed in a character index"},
        // Within the cap, but more values than a table of every code point.
        {"too many entries",
         [&] {
             std::ofstream out(table);
             out << "[0";
             // One leading 0 plus 2^21 more makes 2097153 entries, one over the limit, in about 4
             // MiB of text, so the entry count is what trips and not the 16 MiB size cap.
             for (std::size_t i = 0; i < (std::size_t{1} << 21); ++i) out << ",0";
             out << "]";
         },
         "has more than the 2097152 entries allowed in a character index"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The previous row may have left a folder, a pipe or a link at this path; removing a link
        // leaves its target alone.
        fs::remove_all(table);
        row.spoil();
        // In a child: a read that waited on the pipe or took the file whole would show as time or memory.
        const auto outcome = testsupport::runInChild(
            [&] {
                Supertonic3Manager manager(folder_.path());
                const auto error = caught<Supertonic3Error>([&] { manager.initialize(); });
                // The return codes tell the failed check apart: 1 for no error or the wrong case,
                // 2 for a manager that claims to be ready, 3 for the wrong prefix, 4 for a missing
                // detail.
                if (!error || error->errorCase() != Supertonic3Error::Case::unicodeIndexerLoadFailed) return 1;
                if (manager.isAvailable()) return 2;
                const std::string message = error->what();
                if (!message.starts_with("Supertonic3 unicode_indexer.json load failed: ")) return 3;
                return message.find(row.mentions) != std::string::npos ? 0 : 4;
            },
            {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
    fs::remove_all(table);
    // Negative entries are valid, and the largest 64-bit value must survive exactly; parsed
    // through a double it would round up to 2^63 and no longer fit.
    std::ofstream(table) << "[3, -1, 9223372036854775807]";
    EXPECT_EQ(Supertonic3Manager::loadUnicodeIndexer(table), (std::vector<std::int64_t>{3, -1, INT64_MAX}));
}

// The returned manager is already initialised, so callers need no second step. With an empty
// folder and the hub offline the call throws instead of returning a manager that is not ready.
TEST_F(Supertonic3ManagerTest, DownloadAndCreateIsReadyOrThrows) {
    const auto manager = Supertonic3Manager::downloadAndCreate(folder_.path(), MLComputeUnits::all, VE::fp16Dynamic());
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->isAvailable());
    harness::TempFolder empty;
    const auto error = caught<Supertonic3Error>([&] { Supertonic3Manager::downloadAndCreate(empty.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Supertonic3Error::Case::downloadFailed);
}

}  // namespace
