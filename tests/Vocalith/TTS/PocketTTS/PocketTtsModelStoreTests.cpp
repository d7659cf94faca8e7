#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using harness::TempFolder;
using vocalith::ModelHub;
using vocalith::PocketTtsComputeUnits;
using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsModelPlacement;
using vocalith::PocketTtsModelStore;
using vocalith::PocketTtsPrecision;

// Every store here works offline on packs already on disk: a request would fail the load.
class PocketStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        // Must be in place before a store loads, because the log lines are read back from it.
        sink_ = platform::MemoryLogSink::install();
        coreml::setPlatformVersion({15, 0, 0});
    }
    void TearDown() override {
        platform::installLogSink(nullptr);
        ModelHub::setOfflineMode(wasOffline_);
        // One test lowers the version to 14.6, and the reset keeps that from reaching later tests
        // even if it stops early.
        coreml::setPlatformVersion({15, 0, 0});
    }
    fs::path rootOf(PocketTtsLanguage language) const {
        return vocalith::PocketTtsResourceDownloader::languageRoot(folder_.path(), language);
    }
    fs::path writePack(PocketTtsLanguage language, testsupport::pocket::StandInPackOptions options = {}) {
        // Overrides whatever layer count the caller set, so that a pack always fits its language.
        options.layers = vocalith::transformerLayers(language);
        const auto root = rootOf(language);
        testsupport::pocket::writeStandInPack(root, options);
        return root;
    }
    std::unique_ptr<PocketTtsModelStore> store(PocketTtsLanguage language,
                                               PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                                               PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                                               PocketTtsComputeUnits units = {}) {
        return std::make_unique<PocketTtsModelStore>(language, folder_.path(), precision, placement, units);
    }
    // Returns the store's messages of one type in the order they were logged. Lines of other
    // categories are dropped, so logging elsewhere does not disturb the tests.
    std::vector<std::string> storeLines(platform::LogType type) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records()) {
            if (record.category == "PocketTtsModelStore" && record.type == type) lines.push_back(record.message);
        }
        return lines;
    }
    // Compares the entire line, so a changed file name or compute unit counts as missing.
    bool hasLine(platform::LogType type, const std::string& line) const {
        const auto lines = storeLines(type);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    TempFolder folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    bool wasOffline_ = true;
};

std::string storeFailure(const std::function<void()>& body) {
    const auto error = caught<vocalith::PocketTTSError>(body);
    return error ? error->what() : "<none>";
}

TEST_F(PocketStoreTest, FilesPerPlacementAndPrecision) {
    struct Row {
        PocketTtsPrecision precision;
        PocketTtsModelPlacement placement;
        std::vector<std::string> lines;
        std::string firstCache;
    };
    // With the gpu placement the precision picks the step file: flowlm_step for fp16,
    // flowlm_stepv2 for int8. With ane both precisions use flowlm_step_ane. The name of the first
    // cache output differs between the placements and so shows which kind of model was really
    // opened.
    const std::vector<Row> rows{
        {PocketTtsPrecision::fp16,
         PocketTtsModelPlacement::gpu,
         {"Loaded cond_prefill.mlmodelc (computeUnits=all)", "Loaded flowlm_step.mlmodelc (computeUnits=all)",
          "Loaded flow_decoder_fused.mlmodelc (computeUnits=all)",
          "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"},
         "new_cache_1_kv"},
        {PocketTtsPrecision::int8,
         PocketTtsModelPlacement::gpu,
         {"Loaded cond_prefill.mlmodelc (computeUnits=all)", "Loaded flowlm_stepv2.mlmodelc (computeUnits=all)"},
         "new_cache_1_kv"},
        {PocketTtsPrecision::int8,
         PocketTtsModelPlacement::ane,
         {"Loaded cond_prefill_ane.mlmodelc (computeUnits=all)",
          "Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndNeuralEngine)"},
         "new_k_cache0"},
        {PocketTtsPrecision::fp16,
         PocketTtsModelPlacement::ane,
         {"Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndNeuralEngine)"},
         "new_k_cache0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines.front());
        // Without this a line logged for an earlier row could satisfy a later one.
        sink_->clear();
        writePack(PocketTtsLanguage::german);
        auto pocket = store(PocketTtsLanguage::german, row.precision, row.placement);
        pocket->loadIfNeeded();
        for (const auto& line : row.lines) EXPECT_TRUE(hasLine(platform::LogType::info, line)) << line;
        EXPECT_EQ(pocket->condStepLayerKeys().cacheKeys.front(), row.firstCache);
        // The plain German pack has 6 layers, and one cache key is expected for each.
        EXPECT_EQ(pocket->flowLMStepLayerKeys().cacheKeys.size(), 6u);
        EXPECT_EQ(pocket->condPrefillStepLayerKeys()->positionKeys, pocket->condStepLayerKeys().positionKeys);
        // Both accessors must give the same model object, so the step and the prefill share one
        // loaded bundle and, as checked above, the same position keys.
        EXPECT_EQ(pocket->condStep(), pocket->condPrefill());
        EXPECT_TRUE(pocket->hasCondPrefill());
        EXPECT_EQ(pocket->mimiDecoderKeys().audioOutput, "audio");
        EXPECT_EQ(pocket->constants().bosEmbedding.size(), 32u);
        EXPECT_EQ(pocket->repoDir(), rootOf(PocketTtsLanguage::german));
    }
}

TEST_F(PocketStoreTest, ChosenComputeUnitsReachTheLogLines) {
    writePack(PocketTtsLanguage::italian);
    auto pocket = store(PocketTtsLanguage::italian, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu,
                        PocketTtsComputeUnits::uniform(coreml::MLComputeUnits::cpuAndGPU));
    pocket->loadIfNeeded();
    // The decoder runs on cpuOnly by default, so this line proves that the uniform choice also
    // overrides that special case.
    EXPECT_TRUE(hasLine(platform::LogType::info, "Loaded mimi_decoder.mlmodelc (computeUnits=cpuAndGPU)"));
    EXPECT_EQ(pocket->condStep()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
}

TEST_F(PocketStoreTest, StatePlacement) {
    writePack(PocketTtsLanguage::spanish, {.stateModel = true});
    coreml::setPlatformVersion({14, 6, 0});
    auto old = store(PocketTtsLanguage::spanish, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState);
    EXPECT_EQ(
        storeFailure([&] { old->loadIfNeeded(); }),
        "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction "
        "CoreML models).");
    // The opening line is logged before the version check refuses, so its presence does not mean
    // that a load succeeded.
    EXPECT_TRUE(
        hasLine(platform::LogType::info, "Loading PocketTTS CoreML models (language=spanish, precision=fp16)..."));
    EXPECT_EQ(storeFailure([&] { old->stateModels(); }), "Model PocketTTS state models not loaded not found");

    coreml::setPlatformVersion({15, 0, 0});
    // The same store is used again: a refused load leaves no mark and can be retried once the
    // condition is met.
    old->loadIfNeeded();
    const auto state = old->stateModels();
    // Prefill and generate are two functions of the single bundle pocket_state.mlmodelc, told
    // apart only by the function name in their configurations.
    EXPECT_EQ(state.prefill->configuration().functionName, "prefill");
    EXPECT_EQ(state.generate->configuration().functionName, "generate");
    EXPECT_EQ(state.prefill->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    // This placement replaces the separate step models, so their accessors must report them as not
    // loaded. The Mimi decoder is still loaded as in the other placements.
    EXPECT_FALSE(old->hasCondPrefill());
    EXPECT_FALSE(old->condPrefillStepLayerKeys().has_value());
    EXPECT_EQ(storeFailure([&] { old->condStep(); }), "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(storeFailure([&] { old->flowLMStepLayerKeys(); }),
              "Model PocketTTS flowlm_step layer keys not discovered not found");
    EXPECT_EQ(old->mimiDecoderKeys().stateMapping.size(), 5u);
    EXPECT_TRUE(
        hasLine(platform::LogType::info,
                "Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
}

TEST_F(PocketStoreTest, FailedDiscoveryOrConstantsLeaveTheStoreUnloaded) {
    struct Row {
        const char* label;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*breaks)(testsupport::pocket::StandInPackOptions& pack);
        const char* message;
    };
    const Row rows[] = {
        {"flow outputs", [](auto& pack) { pack.flowOutputs = false; },
         "PocketTTS flowlm_step missing flowlm outputs (transformer=false, eos=false)"},
        {"bos", [](auto& pack) { pack.constants.bosBytes = 124; }, "bos_emb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        testsupport::pocket::StandInPackOptions broken;
        row.breaks(broken);
        writePack(PocketTtsLanguage::portuguese, broken);
        auto pocket = store(PocketTtsLanguage::portuguese);
        // Catches the common base class, so the message is checked whatever type of exception the
        // row raises.
        try {
            pocket->loadIfNeeded();
            ADD_FAILURE() << "loaded a broken pack";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
        // Whichever part failed, neither the models nor the constants may be visible: a load
        // publishes everything or nothing.
        EXPECT_EQ(storeFailure([&] { pocket->condStep(); }), "Model PocketTTS cond_step model not loaded not found");
        EXPECT_EQ(storeFailure([&] { pocket->constants(); }), "Model PocketTTS constants not loaded not found");
        // Writes a whole pack over the broken one. The store that failed must then load it without
        // being rebuilt.
        writePack(PocketTtsLanguage::portuguese);
        pocket->loadIfNeeded();
        EXPECT_EQ(pocket->flowLMStepLayerKeys().transformerOut, "transformer_out");
        EXPECT_EQ(pocket->constants().bosEmbedding.size(), 32u);
    }
}

TEST_F(PocketStoreTest, LoadsOnceAndCachesVoices) {
    writePack(PocketTtsLanguage::english);
    auto pocket = store(PocketTtsLanguage::english);
    // A voice is looked up inside the loaded pack, so asking before the load is an error even
    // though the file is on disk.
    EXPECT_EQ(storeFailure([&] { pocket->voiceData("alba"); }), "Model PocketTTS repository not loaded not found");
    EXPECT_FALSE(pocket->isMimiEncoderAvailable());
    pocket->loadIfNeeded();
    const auto model = pocket->condStep();
    EXPECT_EQ(pocket->voiceData("alba").cacheSnapshot->layers.size(), 6u);
    // Neither the pack nor the voice is looked for again.
    fs::remove_all(rootOf(PocketTtsLanguage::english));
    pocket->loadIfNeeded();
    // The same pointer shows that the second call kept the model and did not load an equal one.
    EXPECT_EQ(pocket->condStep(), model);
    EXPECT_EQ(pocket->voiceData("alba").cacheSnapshot->layers.size(), 6u);
    EXPECT_ANY_THROW(pocket->voiceData("../alba"));  // another key, and the file is gone
}

TEST_F(PocketStoreTest, MimiEncoderChoice) {
    writePack(PocketTtsLanguage::french24L);
    auto pocket = store(PocketTtsLanguage::french24L);
    // The encoder is loaded apart from the rest, through its own call, and the error tells the
    // caller which one.
    EXPECT_EQ(storeFailure([&] { pocket->mimiEncoder(); }),
              "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
    pocket->loadIfNeeded();
    EXPECT_TRUE(pocket->isMimiEncoderAvailable());
    pocket->loadMimiEncoderIfNeeded();  // offline: the pack-local encoder cannot be fetched
    // This pack has no encoder of its own, so the store falls back to the shared one, and the
    // voice then needs the projection checked below.
    EXPECT_FALSE(pocket->mimiEncoderIsPackLocal());
    EXPECT_EQ(pocket->mimiEncoder()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    const auto projection = pocket->speakerProjection();
    ASSERT_TRUE(projection.has_value());
    // 32768 floats of 4 bytes are 131072 bytes, the only size accepted for this file.
    EXPECT_EQ(projection->encoderRecoverPinv.size(), 32768u);
    EXPECT_EQ(projection->targetProj[0], 0.25f);

    writePack(PocketTtsLanguage::german24L, {.packEncoder = true});
    auto local = store(PocketTtsLanguage::german24L);
    local->loadIfNeeded();
    local->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(local->mimiEncoderIsPackLocal());
    // An encoder that belongs to the pack needs no projection, so none is offered even after a
    // successful load.
    EXPECT_FALSE(local->speakerProjection().has_value());
}

TEST_F(PocketStoreTest, ProjectionFiles) {
    struct Row {
        PocketTtsLanguage language;
        // Left empty, the file is not written at all, which gives the warning about missing assets
        // but none about a size.
        std::optional<std::size_t> pinvBytes;
        std::vector<std::string> warnings;
    };
    // The German pack gets its own advice, since it depends on the pack-local encoder; the English
    // text names the two files that are needed.
    const std::string german =
        "PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local "
        "mimi_encoderv3.mlmodelc, which is unavailable — the shared-encoder fallback produces "
        "garbled/truncated output for this pack. Retry once the encoder can be downloaded, or "
        "use the 24-layer variant (german_24l) (#793).";
    const std::string english =
        "PocketTTS speaker projection assets missing for english (need encoder_recover_pinv.bin "
        "at repo root and speaker_proj_weight.bin in constants_bin). Live voice cloning will "
        "not place the voice correctly until they are available (#793).";
    const std::string shortFile =
        "PocketTTS projection file encoder_recover_pinv.bin has 131068 bytes, expected 131072; "
        "ignoring.";
    // The expected size is 131072 bytes, so 131068 is one float too few and 131076 one too many.
    // Each is ignored with a warning, followed by the one for the language. The english2026Apr row
    // lacks the file as well but must stay silent.
    const std::vector<Row> rows{
        {PocketTtsLanguage::german, 131068, {shortFile, german}},
        {PocketTtsLanguage::english, 131068, {shortFile, english}},
        {PocketTtsLanguage::english, std::nullopt, {english}},
        {PocketTtsLanguage::english2026Apr, std::nullopt, {}},
        {PocketTtsLanguage::english,
         131076,
         {"PocketTTS projection file encoder_recover_pinv.bin has 131076 bytes, "
          "expected 131072; ignoring.",
          english}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(vocalith::rawValue(row.language)));
        sink_->clear();
        // A folder of its own for each row keeps a file written for an earlier row from standing
        // in for a missing one.
        TempFolder fresh;
        // The second file is wrong too: only the first may be read.
        testsupport::pocket::writeStandInPack(
            vocalith::PocketTtsResourceDownloader::languageRoot(fresh.path(), row.language),
            {.layers = vocalith::transformerLayers(row.language), .pinvBytes = row.pinvBytes, .speakerProjBytes = 16});
        // Built by hand because the fixture's helper would point the store at the shared folder.
        auto pocket = std::make_unique<PocketTtsModelStore>(row.language, fresh.path(), PocketTtsPrecision::fp16,
                                                            PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{});
        EXPECT_FALSE(pocket->speakerProjection().has_value());
        // Comparing the full list fixes the number and order of the warnings and also rules out
        // one about the second file.
        EXPECT_EQ(storeLines(platform::LogType::error), row.warnings);
    }
}

TEST_F(PocketStoreTest, ProjectionBeforeTheLoadIsFoundWhereTheDownloaderPutsIt) {
    writePack(PocketTtsLanguage::spanish24L);
    auto pocket = store(PocketTtsLanguage::spanish24L);
    // No load has run, so the store has to work out the pack's folder by itself and arrive at the
    // one the downloader uses.
    const auto projection = pocket->speakerProjection();
    ASSERT_TRUE(projection.has_value());
    EXPECT_EQ(projection->encoderRecoverPinv[0], 0.5f);
    EXPECT_EQ(projection->targetProj.size(), 32768u);
}

}  // namespace
