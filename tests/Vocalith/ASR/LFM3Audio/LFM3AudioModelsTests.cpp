#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

std::string modelsFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<LFM3AudioError>(body);
    return error ? error->what() : "no error";
}

// Log lines written while `body` runs.
std::string modelsLogOf(const std::function<void()>& body) {
    const bool mirrors = AppLogger::mirrorsToConsole();
    const auto level = AppLogger::minimumLevel();
    AppLogger::setMirrorsToConsole(true);
    AppLogger::setMinimumLevel(AppLogger::Level::info);
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        AppLogger::setMirrorsToConsole(mirrors);
        AppLogger::setMinimumLevel(level);
        throw;
    }
    const std::string text = ::testing::internal::GetCapturedStderr();
    AppLogger::setMirrorsToConsole(mirrors);
    AppLogger::setMinimumLevel(level);
    return text;
}

struct ModelsFreeDisk {
    explicit ModelsFreeDisk(std::optional<std::int64_t> bytes) {
        LFM3AudioConfig::setFreeDiskProbe([bytes] { return bytes; });
    }
    ~ModelsFreeDisk() { LFM3AudioConfig::setFreeDiskProbe({}); }
};

TEST(LFM3AudioModels, LoadsAFolderWithPerComponentUnitsAndDeferredLiveFunctions) {
    testsupport::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path());
    ModelsFreeDisk disk(std::int64_t{100'000'000'000});
    LFM3AudioComputeUnits units;
    units.languageModel = coreml::MLComputeUnits::cpuOnly;
    units.offlineEncoder = coreml::MLComputeUnits::all;
    std::optional<LFM3AudioModels> models =
        LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, false, units);
    EXPECT_FALSE(models->includesSpeech);
    EXPECT_EQ(models->embedding.vocab, lfm3::folderVocab);
    EXPECT_EQ(models->embedding.hidden, 2048);
    EXPECT_EQ(models->tokenizerURL, folder.path() / "assets" / "tokenizer.json");
    // Two stages of four plans, each key once.
    EXPECT_EQ(models->languageModel.stages.size(), 8u);
    for (const auto& [key, stage] : models->languageModel.stages) {
        const bool deferred = std::holds_alternative<LFM3AudioStageModel::Loader>(stage.value);
        EXPECT_EQ(deferred, key.ends_with(":p13")) << key;
        if (!deferred)
            EXPECT_EQ(std::get<0>(stage.value)->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly) << key;
    }
    const auto live = std::get<LFM3AudioStageModel::Loader>(models->languageModel.stages.at("1:p13").value)();
    EXPECT_EQ(live->configuration().functionName, "p13");
    EXPECT_EQ(live->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models->languageModel.head->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    ASSERT_EQ(models->encoder.size(), 3u);
    EXPECT_EQ(models->encoder.at(12)->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models->encoder.at(96)->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(models->encoder.at(375)->configuration().functionName, "n375");
}

TEST(LFM3AudioModels, CompilesPackagesWhenThatIsAllThereIs) {
    testsupport::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path(), {.packagesOnly = true});
    const auto model =
        LFM3AudioModels::loadModel("AudioEncoder-fp16", folder.path(), "n96", coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model->configuration().functionName, "n96");
    EXPECT_EQ(modelsFailure([&] { LFM3AudioModels::loadModel("X", folder.path(), std::nullopt, {}); }),
              "LFM3-Audio model not found: coreml/X.mlmodelc");
    EXPECT_NO_THROW(LFM3AudioModels::load(folder.path()));
}

TEST(LFM3AudioModels, RefusesFoldersItCannotServe) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        std::string expected;
    } cases[] = {
        {"three numbers",
         [](const auto& f) {
             auto pack = lfm3::modelFolderPack();
             pack["embedding"]["shape"] = {lfm3::folderVocab, 2048, 1};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"negative rows",
         [](const auto& f) {
             auto pack = lfm3::modelFolderPack();
             pack["embedding"]["shape"] = {-1, 2048};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"bytes beyond 64 bits",
         [](const auto& f) {
             auto pack = lfm3::modelFolderPack();
             pack["embedding"]["shape"] = {std::int64_t{1} << 52, 2048};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"no tokenizer", [](const auto& f) { std::filesystem::remove(f / "assets" / "tokenizer.json"); },
         "LFM3-Audio model not found: assets/tokenizer.json"},
        {"no head", [](const auto& f) { std::filesystem::remove_all(f / "coreml" / "LFM3-Head-int8b32.mlmodelc"); },
         "LFM3-Audio model not found: coreml/LFM3-Head-int8b32.mlmodelc"},
    };
    for (const auto& c : cases) {
        testsupport::TempFolder folder{"lfm3-models"};
        lfm3::writeModelFolder(folder.path());
        c.change(folder.path());
        EXPECT_EQ(modelsFailure([&] { LFM3AudioModels::load(folder.path()); }), c.expected) << c.name;
    }
    EXPECT_EQ(modelsFailure([&] { LFM3AudioModels::load("/nonexistent", LFM3AudioBackend::coreAI); }),
              std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
}

TEST(LFM3AudioModels, WarnsOfALowDiskOnlyWhenGpuKernelsAreCompiled) {
    testsupport::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path());
    LFM3AudioComputeUnits neural;
    neural.languageModel = neural.offlineEncoder = neural.depthDecoder = coreml::MLComputeUnits::cpuAndNeuralEngine;
    const struct {
        std::int64_t free;
        LFM3AudioComputeUnits units;
        bool warns;
    } cases[] = {
        {29'000'000'000, LFM3AudioComputeUnits::defaults(), true},
        {29'999'999'999, LFM3AudioComputeUnits::defaults(), true},
        {30'000'000'000, LFM3AudioComputeUnits::defaults(), false},
        {1'000'000'000, neural, false},
    };
    for (const auto& c : cases) {
        ModelsFreeDisk disk(c.free);
        const std::string log = modelsLogOf(
            [&] { LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, false, c.units); });
        const std::string warning = "Only " + std::to_string(c.free / 1'000'000'000) + " GB free disk.";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << c.free << log;
    }
}

}  // namespace
