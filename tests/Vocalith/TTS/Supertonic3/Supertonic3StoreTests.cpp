/*
 * Checks how Supertonic3ModelStore turns a repository folder into loaded models, a configuration
 * and an estimator for a given latent length. A store is built idle, and its accessors throw
 * notInitialized until loadIfNeeded() has succeeded. The tests then follow what may go wrong or
 * vary on the way: an unusable tts.json, which falls back to defaults, a model that fails to load,
 * the compute units given to each model, and the choice of estimator bucket. Log lines captured by
 * the fixture serve as evidence of what was loaded, how often and in what order.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using coreml::MLComputeUnits;
using testsupport::caught;
using Log = platform::LogType;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
using SupertonicStore = Supertonic3ModelStore;

const std::string kStoreLog = "Supertonic3ModelStore";

// Every store here works offline on files already on disk.
class Supertonic3StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        supertonic_tests::writeRepo(repo());
    }
    void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }
    fs::path repo() const { return folder_.path() / "supertonic-3"; }
    // Returns a store that has loaded nothing yet, so a test can look at the state before
    // loadIfNeeded(). The clock is a parameter so that the logged load time can be fixed.
    std::unique_ptr<SupertonicStore> store(VE option, MLComputeUnits units = MLComputeUnits::all,
                                           SupertonicStore::Clock clock = {}) const {
        return std::make_unique<SupertonicStore>(folder_.path(), units, option, std::move(clock));
    }
    // Matches whole lines, so the expected text must name the exact model file.
    std::size_t logCount(const std::string& line) const {
        const auto lines = log_.lines(kStoreLog, Log::info);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    harness::TempFolder folder_;
    testsupport::LogCapture log_;
    bool wasOffline_ = true;
};

TEST_F(Supertonic3StoreTest, LoadsOnceWithTheConfigurationAndLogs) {
    // The load reads the clock at its start and at its end: 4.256 - 3.0 = 1.256, logged as 1.26s.
    // There is no third reading to give, and front() on an empty vector is undefined, so any
    // further use of the clock breaks this test.
    std::vector<double> ticks{3.0, 4.256};
    auto s = store(VE::dynamic(Q::int8), MLComputeUnits::all, [&ticks] {
        const double now = ticks.front();
        ticks.erase(ticks.begin());
        return now;
    });
    EXPECT_EQ(caught<Supertonic3Error>([&] { s->textEncoder(); })->errorCase(), Supertonic3Error::Case::notInitialized);
    EXPECT_EQ(caught<Supertonic3Error>([&] { s->repoDir(); })->errorCase(), Supertonic3Error::Case::notInitialized);
    s->loadIfNeeded();
    // These are the test repository's values, not the defaults: 1000 Hz, a base chunk of 4, a
    // compress factor of 2 and a latent dimension of 2.
    EXPECT_EQ(s->config(), (Supertonic3Config{{1000, 4}, {2, 2}}));
    EXPECT_EQ(s->repoDir(), repo());
    EXPECT_EQ(s->unicodeIndexerURL(), repo() / "unicode_indexer.json");
    // The whole list is compared, so the load order is pinned too, with the estimator last.
    // AFailedLoadLeavesNothingSoARetryLoadsAgain builds on the text encoder coming before the
    // vocoder.
    EXPECT_EQ(
        log_.lines(kStoreLog, Log::info),
        (std::vector<std::string>{
            "Loading Supertonic-3 CoreML models from " + repo().string() + "\u2026", "Loaded TextEncoder_v2.mlmodelc",
            "Loaded DurationPredictor_v2.mlmodelc", "Loaded Vocoder.mlmodelc",
            "Loaded VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc", "Supertonic-3 models loaded in 1.26s"}));
    // A second call returns at once, whatever happened to the cache.
    fs::remove_all(repo());
    // Clearing the log first means that any line from the second call, even a warning about the
    // deleted folder, would show up.
    log_.clear();
    s->loadIfNeeded();
    EXPECT_TRUE(log_.records(kStoreLog).empty());
    // Unload keeps the folder and configuration.
    s->unload();
    // After unload() the model accessors throw as they did before the first load, while the folder
    // and configuration below still answer.
    EXPECT_EQ(caught<Supertonic3Error>([&] { s->vocoder(); })->errorCase(), Supertonic3Error::Case::notInitialized);
    EXPECT_EQ(s->repoDir(), repo());
    EXPECT_EQ(s->config().ae.sampleRate, 1000);
}

TEST_F(Supertonic3StoreTest, BadConfigurationsFallBackToTheDefaults) {
    const std::string warningStart = "Failed to decode tts.json (";
    const std::string warningEnd = "); using compile-time defaults";
    struct Row {
        std::string label;
        std::string text;
    };
    // Takes the numbers as text and pastes them into otherwise valid JSON, so a row can spoil one
    // value and leave the others acceptable.
    const auto config = [](const std::string& rate, const std::string& base, const std::string& factor,
                           const std::string& latent) {
        return R"({"ae": {"sample_rate": )" + rate + R"(, "base_chunk_size": )" + base +
               R"(}, "ttl": {"chunk_compress_factor": )" + factor + R"(, "latent_dim": )" + latent + "}}";
    };
    // The first row lacks base_chunk_size. The last limits apply to products, not to single
    // fields: K is base times factor, 65537 * 1 = 65537, and C is factor times latent dimension, 2
    // * 32769 = 65538, both above 65536. The rate row is one above its limit of 384000.
    const std::vector<Row> rows{
        {"missing key", R"({"ae": {"sample_rate": 24000}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})"},
        {"not JSON", "{"},
        {"zero rate", config("0", "4", "2", "2")},
        {"negative base", config("1000", "-4", "2", "2")},
        {"zero factor", config("1000", "4", "0", "2")},
        {"rate above 384000", config("384001", "4", "2", "2")},
        {"K above 65536", config("1000", "65537", "1", "2")},
        {"C above 65536", config("1000", "4", "2", "32769")},
        {"too deep", "{\"ae\": " + std::string(100, '[') + std::string(100, ']') + "}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        harness::TempFolder root;
        supertonic_tests::RepoScript script;
        script.config = row.text;
        supertonic_tests::writeRepo(root.path() / "supertonic-3", script);
        // The capture is shared by all rows, so without this the count of exactly one warning
        // would include those of earlier rows.
        log_.clear();
        SupertonicStore s(root.path(), MLComputeUnits::all, VE::fp16Dynamic());
        s.loadIfNeeded();
        // The fallback replaces the whole configuration: valid fields next to the bad one, such as
        // the 24000 Hz of the first row, are not kept.
        EXPECT_EQ(s.config(), Supertonic3Config::defaults());
        // A bad configuration is not fatal; the models must still have been loaded.
        EXPECT_NO_THROW(s.durationPredictor());
        const auto warnings = log_.lines(kStoreLog, Log::error);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with(warningStart) && warnings[0].ends_with(warningEnd)) << warnings[0];
    }
}

TEST_F(Supertonic3StoreTest, AConfigurationThatIsAPipeADeviceAFolderOrOverTheCapIsRefusedAtOnce) {
    enum class Spoil { pipe, folder, endlessDevice, overTheCap };
    for (const Spoil spoil : {Spoil::pipe, Spoil::folder, Spoil::endlessDevice, Spoil::overTheCap}) {
        harness::TempFolder root;
        supertonic_tests::RepoScript script;
        // Leaves tts.json out of the repository, because mkfifo and the symlink call fail when the
        // path already exists.
        script.config.reset();
        supertonic_tests::writeRepo(root.path() / "supertonic-3", script);
        const fs::path config = root.path() / "supertonic-3" / "tts.json";
        switch (spoil) {
            case Spoil::pipe: ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); break;
            case Spoil::folder: fs::create_directories(config); break;
            case Spoil::endlessDevice: fs::create_symlink("/dev/zero", config); break;
            case Spoil::overTheCap:
                root.write("supertonic-3/tts.json", "{");
                // One byte past the 1 MiB cap, 1048577 bytes, while the content written is a
                // single brace.
                fs::resize_file(config, (std::uintmax_t{1} << 20) + 1);
                break;
        }
        // A separate process gives the time and memory limits something to measure: a read stuck
        // on the pipe ends in the timeout, and one that swallows the endless device shows as
        // resident growth.
        const auto outcome = testsupport::runInChild(
            [&] {
                // The log is inspected inside the child, since records made there do not reach the
                // parent's copy of the capture.
                log_.clear();
                SupertonicStore s(root.path(), MLComputeUnits::all, VE::fp16Dynamic());
                s.loadIfNeeded();
                if (s.config() != Supertonic3Config::defaults()) return 1;
                // The cap's refusal is in the warning.
                const auto warnings = log_.lines(kStoreLog, Log::error);
                const bool named = warnings.size() == 1 && warnings[0].find("1 MiB cap") != std::string::npos;
                // The condition groups as (not overTheCap, or named) ? 0 : 2, so the other three
                // kinds need only the defaults, whatever their warning says.
                return spoil != Spoil::overTheCap || named ? 0 : 2;
            },
            {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(30)});
        EXPECT_TRUE(outcome.passed()) << int(spoil) << ": " << outcome.describe();
    }
}

TEST_F(Supertonic3StoreTest, BucketsAreChosenAndLoadedOnce) {
    auto s = store(VE::aneBucketed(Q::int4));
    s->loadIfNeeded();
    const std::string l256 = "Loaded VectorEstimatorVariants/VectorEstimator_v2_L256_int4.mlmodelc";
    // Loading the store does not load this bucket; its model waits for the first latent that needs
    // it.
    EXPECT_EQ(logCount(l256), 0u);
    // The smallest bucket that holds the length wins: 200 goes to 256. Bounds are inclusive, so
    // 256 and 128 stay in their own buckets, 1 is padded up to 128, and 513 fits none and throws.
    const auto first = s->vectorEstimator(200);
    EXPECT_EQ(first.paddedLength, 256);
    const auto again = s->vectorEstimator(256);
    // The same model object must come back, so repeated calls with lengths in one bucket share a
    // single load.
    EXPECT_EQ(again.model, first.model);
    EXPECT_EQ(logCount(l256), 1u);
    EXPECT_EQ(s->vectorEstimator(128).paddedLength, 128);
    EXPECT_EQ(s->vectorEstimator(1).paddedLength, 128);
    EXPECT_EQ(s->vectorEstimator(512).paddedLength, 512);
    const auto error = caught<Supertonic3Error>([&] { s->vectorEstimator(513); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use "
              "a dynamic VectorEstimator");

    auto dynamic = store(VE::dynamic(Q::int4));
    dynamic->loadIfNeeded();
    // A dynamic estimator takes any length as it is, so the padded length equals the request and
    // there is no upper bound at 512.
    EXPECT_EQ(dynamic->vectorEstimator(200).paddedLength, 200);
    EXPECT_EQ(dynamic->vectorEstimator(5000).paddedLength, 5000);
    // These stores are never loaded. Both kinds must report that, rather than load a model on
    // demand.
    EXPECT_EQ(caught<Supertonic3Error>([&] { store(VE::fp16Dynamic())->vectorEstimator(5); })->errorCase(),
              Supertonic3Error::Case::notInitialized);
    EXPECT_EQ(caught<Supertonic3Error>([&] { store(VE::aneBucketed(Q::int8))->vectorEstimator(5); })->errorCase(),
              Supertonic3Error::Case::notInitialized);
}

TEST_F(Supertonic3StoreTest, ComputeUnitsOfEachModel) {
    using U = MLComputeUnits;
    struct Row {
        VE option;
        U asked;
        U estimator;
    };
    // A request for cpuOnly always wins. Otherwise the int4 dynamic estimator runs on cpuAndGPU
    // even when the neural engine is asked for, the fp16 one keeps the request, and the bucketed
    // one moves to cpuAndNeuralEngine even when asked for cpuAndGPU.
    const std::vector<Row> rows{
        {VE::dynamic(Q::int4), U::all, U::cpuAndGPU},
        {VE::dynamic(Q::int4), U::cpuAndNeuralEngine, U::cpuAndGPU},
        {VE::dynamic(Q::int4), U::cpuOnly, U::cpuOnly},
        {VE::fp16Dynamic(), U::cpuAndNeuralEngine, U::cpuAndNeuralEngine},
        {VE::fp16Dynamic(), U::cpuOnly, U::cpuOnly},
        {VE::aneBucketed(Q::int6), U::cpuAndGPU, U::cpuAndNeuralEngine},
        {VE::aneBucketed(Q::int6), U::cpuOnly, U::cpuOnly},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.asked)) + " " + row.option.downloadVariant().value_or("fp16"));
        auto s = store(row.option, row.asked);
        s->loadIfNeeded();
        // The override concerns the estimator alone; the other three models keep the units asked
        // for.
        for (const auto& model : {s->textEncoder(), s->durationPredictor(), s->vocoder()})
            EXPECT_EQ(model->configuration().computeUnits, row.asked);
        // For the bucketed rows a length of 100 loads the 128 bucket at this point, so the units
        // must also reach models loaded after loadIfNeeded().
        EXPECT_EQ(s->vectorEstimator(100).model->configuration().computeUnits, row.estimator);
    }
}

TEST_F(Supertonic3StoreTest, AFailedLoadLeavesNothingSoARetryLoadsAgain) {
    // Rewrites one bundle so that loading it fails. The text encoder and duration predictor come
    // earlier in the load order, so the failure strikes with part of the set already loaded.
    supertonic_tests::writeBaseBundle(repo(), "Vocoder.mlmodelc", {}, "simulated");
    auto s = store(VE::fp16Dynamic());
    const auto corrupted = caught<Supertonic3Error>([&] { s->loadIfNeeded(); });
    ASSERT_TRUE(corrupted);
    const auto* payload = corrupted->as<Supertonic3Error::CorruptedModel>();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->model, "Vocoder.mlmodelc");
    // The text encoder had loaded before the vocoder failed, yet it must not be reachable: a load
    // either completes or leaves no models behind.
    EXPECT_EQ(caught<Supertonic3Error>([&] { s->textEncoder(); })->errorCase(), Supertonic3Error::Case::notInitialized);

    // The vocoder is good again and the estimator is missing instead, so the same store now fails
    // for a different reason, before any model can be reported as corrupted.
    supertonic_tests::writeBaseBundle(repo(), "Vocoder.mlmodelc");
    fs::remove_all(repo() / "VectorEstimator_v2.mlmodelc");
    // An incomplete cache is fetched again; offline, that fails.
    EXPECT_EQ(caught<Supertonic3Error>([&] { s->loadIfNeeded(); })->errorCase(),
              Supertonic3Error::Case::downloadFailed);
    supertonic_tests::writeRepo(repo());
    // The same object recovers after two failed attempts, so a failure must not be remembered as a
    // finished load.
    s->loadIfNeeded();
    EXPECT_NO_THROW(s->vocoder());
    EXPECT_NO_THROW(s->vectorEstimator(3));
}

}  // namespace
