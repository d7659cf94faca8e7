#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPackConfig.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// The message is copied into the returned string before the caught error goes out of scope, so the
// caller holds no pointer into it.
std::string modelsFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<LFM3AudioError>(body);
    return error ? error->what() : "no error";
}

// Log lines written while `body` runs.
std::string modelsLogOf(const std::function<void()>& body) {
    // Mirroring and level are global, so both are saved here and restored on the normal and the
    // throwing path; otherwise later tests would run with changed logging.
    const bool mirrors = AppLogger::mirrorsToConsole();
    const auto level = AppLogger::minimumLevel();
    AppLogger::setMirrorsToConsole(true);
    AppLogger::setMinimumLevel(AppLogger::Level::info);
    ::testing::internal::CaptureStderr();
    // The capture has to be closed even when the body throws, because GoogleTest allows one stderr
    // capture at a time and the next one would abort.
    try {
        body();
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        AppLogger::setMirrorsToConsole(mirrors);
        AppLogger::setMinimumLevel(level);
        throw;
    }
    // The capture ends before the old settings return, so the text covers just what was written
    // while the body ran.
    const std::string text = ::testing::internal::GetCapturedStderr();
    AppLogger::setMirrorsToConsole(mirrors);
    AppLogger::setMinimumLevel(level);
    return text;
}

// Messages logged while `body` runs, one a line.
std::string modelsInfoOf(const std::function<void()>& body) {
    const auto level = AppLogger::minimumLevel();
    AppLogger::setMinimumLevel(AppLogger::Level::info);
    // Records are read from a memory sink, not stderr, so the text holds bare messages that can be
    // matched up to their line end.
    const auto sink = platform::MemoryLogSink::install();
    try {
        body();
    } catch (...) {
        AppLogger::setMinimumLevel(level);
        throw;
    }
    AppLogger::setMinimumLevel(level);
    std::string text;
    for (const auto& record : sink->records()) text += record.message + "\n";
    return text;
}

// Fixes the free disk figure that loading sees for as long as the object lives. The destructor
// clears the probe and does not bring back an earlier one, so two of these should not overlap.
struct ModelsFreeDisk {
    explicit ModelsFreeDisk(std::optional<std::int64_t> bytes) {
        LFM3AudioConfig::setFreeDiskProbe([bytes] { return bytes; });
    }
    ~ModelsFreeDisk() { LFM3AudioConfig::setFreeDiskProbe({}); }
};

// Units are set per component: the language model gets the CPU alone and the offline encoder gets
// everything, while the streaming encoder keeps its default. The checks below tell from each
// loaded model which setting reached it.
TEST(LFM3AudioModels, LoadsAFolderWithPerComponentUnitsAndDeferredLiveFunctions) {
    harness::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path());
    // 100 GB is well above the 30 GB limit, so the real disk of the machine plays no part.
    ModelsFreeDisk disk(std::int64_t{100'000'000'000});
    LFM3AudioComputeUnits units;
    units.languageModel = coreml::MLComputeUnits::cpuOnly;
    units.offlineEncoder = coreml::MLComputeUnits::all;
    std::optional<LFM3AudioModels> models =
        LFM3AudioModels::load(folder.path(), LFM3AudioBackend::coreML, std::nullopt, false, units);
    EXPECT_FALSE(models->includesSpeech);
    EXPECT_EQ(models->embedding.vocab, programkit::lfm3::folderVocab);
    EXPECT_EQ(models->embedding.hidden, 2048);
    EXPECT_EQ(models->tokenizerURL, folder.path() / "assets" / "tokenizer.json");
    // Two stages of four plans, each key once.
    EXPECT_EQ(models->languageModel.stages.size(), 8u);
    // A stage holds either a loaded model or a loader to call later. Keys are the stage index and
    // the function name, such as 1:p13, and just the 13-row live functions are deferred.
    for (const auto& [key, stage] : models->languageModel.stages) {
        const bool deferred = std::holds_alternative<LFM3AudioStageModel::Loader>(stage.value);
        EXPECT_EQ(deferred, key.ends_with(":p13")) << key;
        if (!deferred) {
            EXPECT_EQ(std::get<0>(stage.value)->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly) << key;
        }
    }
    // Calling the loader by hand shows that a deferred stage still carries its function name and
    // the units chosen at load time.
    const auto live = std::get<LFM3AudioStageModel::Loader>(models->languageModel.stages.at("1:p13").value)();
    EXPECT_EQ(live->configuration().functionName, "p13");
    EXPECT_EQ(live->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models->languageModel.head->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    ASSERT_EQ(models->encoder.size(), 3u);
    // The 12-frame entry is the streaming one and shows the default units; the 96-frame entry
    // follows the offline setting made above.
    EXPECT_EQ(models->encoder.at(12)->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models->encoder.at(96)->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(models->encoder.at(375)->configuration().functionName, "n375");
}

TEST(LFM3AudioModels, CompilesPackagesWhenThatIsAllThereIs) {
    harness::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path(), {.packagesOnly = true, .headExtras = {}, .stuck = {}});
    // With packages alone in the folder there is no compiled bundle to open, so a successful load
    // means the package was compiled and the named function picked from it.
    const auto model =
        LFM3AudioModels::loadModel("AudioEncoder-fp16", folder.path(), "n96", coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model->configuration().functionName, "n96");
    EXPECT_EQ(modelsFailure([&] { LFM3AudioModels::loadModel("X", folder.path(), std::nullopt, {}); }),
              "LFM3-Audio model not found: coreml/X.mlmodelc");
    EXPECT_NO_THROW(LFM3AudioModels::load(folder.path()));
}

// Every case starts from a fresh good folder and breaks one thing, so the expected message can
// come from that change alone.
TEST(LFM3AudioModels, RefusesFoldersItCannotServe) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        std::string expected;
    } cases[] = {
        {"three numbers",
         [](const auto& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             // The trailing 1 leaves the element count unchanged, so the number of dimensions is
             // what gets refused.
             pack["embedding"]["shape"] = {programkit::lfm3::folderVocab, 2048, 1};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"negative rows",
         [](const auto& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             pack["embedding"]["shape"] = {-1, 2048};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"bytes beyond 64 bits",
         [](const auto& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             // 2^52 rows × 2^11 columns × 2 bytes is 2^64, which wraps to 0 in 64 bits; a size
             // check made after such a product would let it through.
             pack["embedding"]["shape"] = {std::int64_t{1} << 52, 2048};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"bytes beyond the cap",
         [](const auto& f) {
             auto pack = programkit::lfm3::modelFolderPack();
             // Cap / 2048 / 2 is the largest row count of two-byte values that fits, so one more
             // row is the first size over the cap.
             pack["embedding"]["shape"] = {LFM3AudioPackLimits::embeddingBytes / 2048 / 2 + 1, 2048};
             std::ofstream(f / "assets" / "config.json") << pack.dump();
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"no tokenizer", [](const auto& f) { std::filesystem::remove(f / "assets" / "tokenizer.json"); },
         "LFM3-Audio model not found: assets/tokenizer.json"},
        {"no head", [](const auto& f) { std::filesystem::remove_all(f / "coreml" / "LFM3-Head-int8b32.mlmodelc"); },
         "LFM3-Audio model not found: coreml/LFM3-Head-int8b32.mlmodelc"},
    };
    for (const auto& c : cases) {
        harness::TempFolder folder{"lfm3-models"};
        lfm3::writeModelFolder(folder.path());
        c.change(folder.path());
        EXPECT_EQ(modelsFailure([&] { LFM3AudioModels::load(folder.path()); }), c.expected) << c.name;
    }
    // The folder does not exist, yet the error names the backend, so the backend has to be checked
    // before any file.
    EXPECT_EQ(modelsFailure([&] { LFM3AudioModels::load("/nonexistent", LFM3AudioBackend::coreAI); }),
              std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
}

TEST(LFM3AudioModels, WarnsOfALowDiskOnlyWhenGpuKernelsAreCompiled) {
    harness::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path());
    LFM3AudioComputeUnits neural;
    // With none of these three set to use the GPU, even 1 GB free must give no warning.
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
        // Whole gigabytes are printed by integer division, so 29,999,999,999 bytes reads as 29 GB.
        // That is also the last value that warns, as exactly 30 GB does not.
        const std::string warning = "Only " + std::to_string(c.free / 1'000'000'000) + " GB free disk.";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << c.free << log;
    }
}

TEST(LFM3AudioModels, AStageFunctionSharedByTwoPlansLoadsOnce) {
    harness::TempFolder folder{"lfm3-models"};
    lfm3::writeModelFolder(folder.path());
    // A second 13-row plan of a shorter span: stage 0 runs its p13 for both plans.
    auto pack = programkit::lfm3::modelFolderPack();
    // The calls list names one function per stage: the first stage runs p13 again and the second
    // runs its own p13b.
    pack["stages"][1]["functions"].push_back(
        {{"name", "p13b"}, {"q", 13}, {"role", "prefill"}, {"span", 2048}, {"calls", {"p13", "p13b"}}});
    std::ofstream(folder.path() / "assets" / "config.json") << pack.dump();
    // The second stage's bundle is written anew so that it really contains the p13b function the
    // plan now names.
    coreml::testing::writeBundle(
        folder.path() / "coreml" / "LFM3-B-C4160-int8b32.mlmodelc",
        lfm3::stageBundle({{"decode", 1}, {"p13", 13}, {"p13b", 13}, {"p64", 64}, {"p256", 256}}, 4160, 64, 1));
    ModelsFreeDisk disk(std::int64_t{100'000'000'000});
    std::optional<LFM3AudioModels> models;
    const std::string loadLog = modelsInfoOf([&] { models = LFM3AudioModels::load(folder.path()); });
    EXPECT_NE(loadLog.find("Loaded LFM3-Audio-2B (coreml, speech: false)\n"), std::string::npos) << loadLog;
    // Eight keys from the usual plans plus 1:p13b; the shared first-stage function adds none.
    EXPECT_EQ(models->languageModel.stages.size(), 9u);
    EXPECT_TRUE(models->languageModel.stages.count("1:p13b"));
    const std::string prepareLog = modelsInfoOf([&] {
        LFM3AudioCoreMLBackbone backbone(models->config, models->embedding, models->languageModel.stages,
                                         models->languageModel.head);
        // Preparing 13 rows loads the deferred functions of both 13-row plans. The second call
        // must find them loaded, so each line below appears once.
        backbone.prepare(13);
        backbone.prepare(13);
    });
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        // Counts every occurrence, resuming one character past the last hit. The space after p13
        // in the searched lines keeps p13b from being counted as p13.
        for (std::size_t at = prepareLog.find(line); at != std::string::npos; at = prepareLog.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Loading backbone LFM3-A-C4160-int8b32 p13 on first use"), 1u) << prepareLog;
    EXPECT_EQ(count("Loading backbone LFM3-B-C4160-int8b32 p13 on first use"), 1u) << prepareLog;
    EXPECT_EQ(count("Loading backbone LFM3-B-C4160-int8b32 p13b on first use"), 1u) << prepareLog;
}

// The model folder published on a loopback hub as the audio language model's repository, with a
// small table (loading never reaches the backbone) and a head that cannot load.
class LFM3AudioModelsHub : public ::testing::Test {
protected:
    void TearDown() override { LFM3AudioConfig::setFreeDiskProbe({}); }

    // `realHead`: a compiled head of the real kind, which this runtime cannot run; otherwise a
    // stand-in head whose load fails.
    void publish(bool realHead) {
        harness::TempFolder staging{"lfm3-hub-staging"};
        const auto& root = staging.path();
        lfm3::writeModelFolder(root);
        auto pack = programkit::lfm3::modelFolderPack();
        // The config and the table are rewritten together, because the shape in one describes the
        // file in the other.
        pack["embedding"]["shape"] = {16, 2048};
        std::ofstream(root / "assets" / "config.json") << pack.dump();
        programkit::lfm3::writeEmbeddingTable(root / "assets" / "embed_tokens.f16.bin", 16, 16);
        const auto head = root / "coreml" / "LFM3-Head-int8b32.mlmodelc";
        if (realHead) {
            std::filesystem::remove_all(head);
            std::filesystem::create_directories(head);
            std::ofstream(head / "coremldata.bin") << "compiled";
        } else {
            auto description = nlohmann::json::parse(harness::TempFolder::read(head / "standin.json"));
            description["failures"] = {{"load", "the kernels were purged"}};
            std::ofstream(head / "standin.json") << description.dump();
        }
        hub_.addFolder(std::string(remotePath(Repo::lfm3Audio)), "main", root);
    }
    // Counts fetches of one file that a download needs, so the number stands for how many times
    // the folder was downloaded.
    int configRequests() const {
        return hub_.requestCount(testsupport::LoopbackHub::resolvePath(std::string(remotePath(Repo::lfm3Audio)), "main",
                                                                       "assets/config.json"));
    }

    // The session must be declared before the hub reference, since members are initialised in
    // declaration order and the reference is taken from the session.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder models_{"lfm3-hub-models"};
};

// With 30 GB or more free, a failed load is taken for damaged files and they are downloaded once
// more, giving two requests. One byte less makes it a low-disk error, with one request and the
// files left in place.
TEST_F(LFM3AudioModelsHub, ALoadFailureBelow30GBFreeIsALowDiskAndKeepsTheFiles) {
    publish(false);
    const auto folder = models_.path() / "lfm3-audio-2b";
    const struct {
        std::int64_t free;
        bool lowDisk;
        int downloads;  // of each file, counting the first
    } cases[] = {
        {30'000'000'000, false, 2},
        {29'999'999'999, true, 1},
    };
    for (const auto& c : cases) {
        // Removing the folder forces a first download in each case; the hub's counter keeps
        // running, so the count from before is subtracted later.
        std::filesystem::remove_all(folder);
        const int before = configRequests();
        ModelsFreeDisk disk(c.free);
        std::string message;
        std::optional<std::int64_t> lowDiskFree;
        try {
            LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, LFM3AudioComputeUnits::defaults(), {},
                                             models_.path());
        } catch (const LFM3AudioError& error) {
            // Low disk arrives as the module's own error with the free bytes attached, while a
            // plain load failure may arrive as a Core ML error. Both must keep the original cause
            // in their message.
            if (const auto* low = error.as<LFM3AudioError::LowDiskSpace>()) lowDiskFree = low->freeBytes;
            message = error.what();
        } catch (const coreml::MLModelError& error) {
            message = error.what();
        }
        SCOPED_TRACE(c.free);
        EXPECT_NE(message.find("the kernels were purged"), std::string::npos) << message;
        EXPECT_EQ(lowDiskFree, c.lowDisk ? std::optional<std::int64_t>(c.free) : std::nullopt) << message;
        EXPECT_EQ(configRequests() - before, c.downloads);
        EXPECT_TRUE(std::filesystem::exists(folder / "coreml" / "LFM3-A-C4160-int8b32.mlmodelc"));
    }
}

// Even with 1 GB free, a bundle the runtime cannot run keeps its own error kind. Neither more
// space nor a second download would help, so there is one request and the head stays on disk.
TEST_F(LFM3AudioModelsHub, ABundleThisRuntimeCannotRunIsNoLowDisk) {
    publish(true);
    ModelsFreeDisk disk(std::int64_t{1'000'000'000});
    const auto error = testsupport::caught<coreml::MLModelError>([&] {
        LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, LFM3AudioComputeUnits::defaults(), {},
                                         models_.path());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::backendUnavailable);
    EXPECT_EQ(configRequests(), 1) << "no second download";
    EXPECT_TRUE(std::filesystem::exists(models_.path() / "lfm3-audio-2b" / "coreml" / "LFM3-Head-int8b32.mlmodelc"));
    // The unsupported backend is refused on the download path as well, with the same message as
    // when loading a folder.
    EXPECT_EQ(modelsFailure([&] {
                  LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI, false, LFM3AudioComputeUnits::defaults(),
                                                   {}, models_.path());
              }),
              std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
}

}  // namespace
