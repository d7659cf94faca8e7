/*
 * Checks how the model store loads, hands out and drops the StyleTTS2 models, using tiny bundles
 * on disk with downloads switched off. Loading brings in eight default models in a fixed order;
 * the text model and the sampler also come in larger sizes, loaded when a token count first needs
 * them and then kept. The tests compare shared pointers to tell a cached model from a newly loaded
 * one, and read the captured log to see what was loaded. Getters for the default models fail until
 * loading has reached their model, and again after unload().
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::ModelHub;
using vocalith::StyleTTS2Error;
using vocalith::StyleTTS2ModelStore;
using Log = platform::LogType;
using Store = StyleTTS2ModelStore;

const std::string kStoreCategory = "StyleTTS2ModelStore";

// The smallest bundle that loads: one function taking x of shape [1] and returning y of zeros.
// These tests load models and read their configuration but never run a prediction. With
// loadFailure set, loading fails and reports that text.
nlohmann::json standInStage(const std::optional<std::string>& loadFailure = std::nullopt) {
    nlohmann::json bundle = {{"functions",
                              {{{"name", "main"},
                                {"inputs", {{{"name", "x"}, {"shape", {1}}}}},
                                {"outputs", {{{"name", "y"}, {"shape", {1}}}}},
                                {"executor", {{"kind", "zeros"}, {"params", nlohmann::json::object()}}}}}}};
    if (loadFailure) bundle["failures"] = {{"load", *loadFailure}};
    return bundle;
}

// The order matters: it is the load order, the log test expects its lines in this order, and the
// compute units in the next test are matched to it by index.
const std::vector<std::string> kStoreDefaults{
    "text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
    "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
    "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
    "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};

// Every store here works offline on files already on disk: a download would fail the call.
class StyleStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        for (const auto& name : kStoreDefaults) coreml::testing::writeBundle(repo() / name, standInStage());
        // The two stages that depend on the token count also get a bundle for each bucket size,
        // which loadIfNeeded() leaves alone.
        for (const int bucket : {64, 128, 256}) {
            for (const std::string stem : {"bert_fp16_t", "fused_diffusion_sampler_fp16_t"})
                coreml::testing::writeBundle(repo() / (stem + std::to_string(bucket) + ".mlmodelc"), standInStage());
        }
    }
    void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

    fs::path repo() const { return folder_.path() / "styletts2"; }
    // Each call gives a fresh store on the same folder, with nothing in memory, so a test can tell
    // what is on disk from what is cached.
    std::unique_ptr<Store> store(MLComputeUnits units = MLComputeUnits::all, Store::Clock clock = {}) const {
        return std::make_unique<Store>(folder_.path(), units, std::move(clock));
    }

    harness::TempFolder folder_;
    testsupport::LogCapture log_;
    bool wasOffline_ = true;
};

// Returns -1, which is no real case, when the body throws nothing; a comparison then fails instead
// of passing by accident.
StyleTTS2Error::Case failureCase(const std::function<void()>& body) {
    const auto error = caught<StyleTTS2Error>(body);
    return error ? error->errorCase() : StyleTTS2Error::Case{-1};
}

TEST_F(StyleStoreTest, EachStageGetsItsComputeUnits) {
    using U = MLComputeUnits;
    struct Row {
        U asked;
        std::vector<U> stages;  // in load order
        U buckets;
    };
    // Asking for cpuAndGPU gives the same stages as asking for all: each stage keeps its own
    // preference. Only cpuOnly overrides these and applies to every stage and bucket.
    const std::vector<Row> rows{
        {U::all,
         {U::cpuOnly, U::all, U::cpuAndGPU, U::all, U::cpuOnly, U::cpuOnly, U::cpuAndNeuralEngine, U::cpuOnly},
         U::all},
        {U::cpuAndGPU,
         {U::cpuOnly, U::all, U::cpuAndGPU, U::all, U::cpuOnly, U::cpuOnly, U::cpuAndNeuralEngine, U::cpuOnly},
         U::all},
        {U::cpuOnly, std::vector<U>(8, U::cpuOnly), U::cpuOnly},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.asked));
        auto style = store(row.asked);
        style->loadIfNeeded();
        const std::vector<Store::Model> models{style->textEncoder(),       style->bert(),
                                               style->refEncoder(),        style->fusedDiffusionSampler(),
                                               style->durationPredictor(), style->fusedF0nHarSource(),
                                               style->decoderPre(),        style->decoderUpsample()};
        for (std::size_t i = 0; i < models.size(); ++i)
            EXPECT_EQ(models[i]->configuration().computeUnits, row.stages[i]) << kStoreDefaults[i];
        // 100 tokens need the 128 bucket and 200 the 256 one, so these two are loaded here, after
        // the defaults, and must still follow the requested units.
        EXPECT_EQ(style->bertModel(100)->configuration().computeUnits, row.buckets);
        EXPECT_EQ(style->samplerModel(200)->configuration().computeUnits, row.buckets);
        EXPECT_EQ(style->repoDir(), repo());
    }
}

TEST_F(StyleStoreTest, LoadLogsAndTiming) {
    // The clock may be read just twice, at the start and at the end, since a third call would find
    // the vector empty. The difference, 12.37 - 10.0, is the 2.37s in the last log line.
    std::vector<double> ticks{10.0, 12.37};
    auto style = store(MLComputeUnits::all, [&ticks] {
        const double now = ticks.front();
        ticks.erase(ticks.begin());
        return now;
    });
    style->loadIfNeeded();
    // The whole list is compared, so an extra, missing or reordered line fails, including the line
    // of any bucket loaded too early.
    std::vector<std::string> expected{"Loading StyleTTS2 CoreML models from " + repo().string() + "\u2026"};
    for (const auto& name : kStoreDefaults) expected.push_back("Loaded " + name);
    expected.push_back("StyleTTS2 default models loaded in 2.37s");
    EXPECT_EQ(log_.lines(kStoreCategory, Log::info), expected);
    for (const auto& record : log_.records(kStoreCategory)) EXPECT_EQ(record.subsystem, "com.quorvane");

    // Loaded: a second call reads nothing, even with the files gone.
    log_.clear();
    // Held across the second call, so that an equal pointer proves the model was kept and not
    // loaded anew.
    const auto encoder = style->textEncoder();
    fs::remove_all(repo());
    style->loadIfNeeded();
    EXPECT_TRUE(log_.records(kStoreCategory).empty());
    EXPECT_EQ(style->textEncoder(), encoder);
}

TEST_F(StyleStoreTest, TokenCountsChooseTheirModels) {
    auto style = store();
    style->loadIfNeeded();
    // The default models serve up to 57 tokens. From 58 on a bucket takes over, the smallest one
    // that holds the count: 58 and 64 share a model, and 65 moves on to 128.
    EXPECT_EQ(style->bertModel(57), style->bert());
    EXPECT_EQ(style->samplerModel(57), style->fusedDiffusionSampler());
    EXPECT_EQ(style->bertModel(1), style->bert());
    const auto b64 = style->bertModel(58);
    EXPECT_NE(b64, style->bert());
    EXPECT_EQ(style->bertModel(64), b64);
    const auto b128 = style->bertModel(65);
    EXPECT_NE(b128, b64);
    const auto b256 = style->bertModel(256);
    EXPECT_NE(b256, b128);
    const auto s128 = style->samplerModel(128);
    // Both stages use bucket 128 here, so the cache has to keep them apart by stage as well as by
    // size.
    EXPECT_NE(s128, b128);
    EXPECT_TRUE(log_.has(kStoreCategory, Log::info, "Loaded bert_fp16_t64.mlmodelc"));
    EXPECT_TRUE(log_.has(kStoreCategory, Log::info, "Loaded fused_diffusion_sampler_fp16_t128.mlmodelc"));
    // 2^40 would become 0 if cut to 32 bits and would then fit a model. The count has to stay 64
    // bits wide through the comparison and into the error.
    for (const long long count : {257LL, 300LL, 1LL << 40}) {
        const auto error = caught<StyleTTS2Error>([&] { style->bertModel(count); });
        ASSERT_TRUE(error) << count;
        EXPECT_EQ(error->as<StyleTTS2Error::NoBucketAvailable>()->tokenCount, count);
        EXPECT_EQ(failureCase([&] { style->samplerModel(count); }), StyleTTS2Error::Case::noBucketAvailable);
    }
    // The bucket choice alone knows nothing of the default models: 0 and even -3 go to the
    // smallest bucket, while bertModel(1) above never gets this far.
    const std::vector<std::pair<long long, int>> buckets{{-3, 64},  {0, 64},    {58, 64},   {64, 64},
                                                         {65, 128}, {128, 128}, {129, 256}, {256, 256}};
    for (const auto& [count, bucket] : buckets) EXPECT_EQ(Store::resolveBucket(count), bucket) << count;

    // Cached: neither the disk nor the hub is asked again.
    fs::remove_all(repo());
    log_.clear();
    // Any count within 65 to 128 finds the model already loaded, whichever count first asked for
    // it.
    EXPECT_EQ(style->bertModel(100), b128);
    EXPECT_EQ(style->samplerModel(70), s128);
    EXPECT_TRUE(log_.records(kStoreCategory).empty());
}

TEST_F(StyleStoreTest, NothingBeforeLoadingAndAfterUnloading) {
    auto style = store();
    using C = StyleTTS2Error::Case;
    // The list mixes default models, a count the default serves (10), counts that need a bucket
    // (100 and 200) and the folder path. A bucket request must fail too, because the store does
    // not know its folder before the first load.
    const std::vector<std::function<void()>> calls{[&] { style->textEncoder(); },     [&] { style->bert(); },
                                                   [&] { style->refEncoder(); },      [&] { style->decoderPre(); },
                                                   [&] { style->bertModel(10); },     [&] { style->bertModel(100); },
                                                   [&] { style->samplerModel(200); }, [&] { style->repoDir(); }};
    for (const auto& call : calls) EXPECT_EQ(failureCase(call), C::notInitialized);

    style->loadIfNeeded();
    // Kept alive past unload(), so that a newly loaded model cannot take the same address and the
    // inequality below stays meaningful.
    const auto before = style->bertModel(100);
    style->unload();
    EXPECT_EQ(failureCase([&] { style->bert(); }), C::notInitialized);
    EXPECT_EQ(failureCase([&] { style->decoderUpsample(); }), C::notInitialized);
    // 20 tokens are served by the default model, which is gone now. A larger count takes another
    // path and still works, as the next lines show.
    EXPECT_EQ(failureCase([&] { style->bertModel(20); }), C::notInitialized);
    // The repository folder survives: the bucket is loaded again from disk, offline.
    log_.clear();
    const auto again = style->bertModel(100);
    EXPECT_NE(again, before);
    EXPECT_EQ(log_.lines(kStoreCategory, Log::info), std::vector<std::string>{"Loaded bert_fp16_t128.mlmodelc"});
    style->loadIfNeeded();
    EXPECT_NE(style->bert(), nullptr);
}

TEST_F(StyleStoreTest, BrokenOrMissingFiles) {
    // Replaces the seventh of the eight defaults with one that fails to load, so there are models
    // on both sides of the failure.
    coreml::testing::writeBundle(repo() / "decoder_pre_fp16.mlmodelc", standInStage("simulated"));
    auto style = store();
    const auto error = caught<StyleTTS2Error>([&] { style->loadIfNeeded(); });
    ASSERT_TRUE(error);
    const auto* corrupted = error->as<StyleTTS2Error::CorruptedModel>();
    ASSERT_NE(corrupted, nullptr);
    EXPECT_EQ(corrupted->name, "decoder_pre_fp16.mlmodelc");
    EXPECT_NE(corrupted->underlying.find("simulated"), std::string::npos) << corrupted->underlying;
    // The models before it stay; the ones after it were never loaded.
    EXPECT_NE(style->fusedF0nHarSource(), nullptr);
    // The eighth model comes after the broken one. A partial load leaves it unset, and asking for
    // it is an error, not a null pointer.
    EXPECT_EQ(failureCase([&] { style->decoderUpsample(); }), StyleTTS2Error::Case::notInitialized);
    // Mended on disk, the same store finishes its load.
    coreml::testing::writeBundle(repo() / "decoder_pre_fp16.mlmodelc", standInStage());
    // Loading picks up from the partial state: a failed attempt must not mark the store as loaded.
    style->loadIfNeeded();
    EXPECT_NE(style->decoderUpsample(), nullptr);

    // A bucket file still missing when the download is refused: the download's failure.
    fs::remove_all(repo() / "bert_fp16_t64.mlmodelc");
    // 60 tokens need the 64 bucket, which this store has not loaded yet, so it has to look on disk
    // and then to the hub, which is offline.
    EXPECT_EQ(failureCase([&] { style->bertModel(60); }), StyleTTS2Error::Case::downloadFailed);
    // Missing defaults cannot be fetched offline.
    fs::remove_all(repo() / "bert_fp16.mlmodelc");
    // A fresh store is needed here, since the one above holds its defaults in memory and would not
    // look for the deleted file.
    EXPECT_EQ(failureCase([&] { store()->loadIfNeeded(); }), StyleTTS2Error::Case::downloadFailed);
}

}  // namespace
