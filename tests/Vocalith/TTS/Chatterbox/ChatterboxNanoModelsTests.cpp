/*
 * Checks how the Nano model set is found in a cache folder, completed from a hub and validated.
 * The repository is written once for the suite; each test gets it published on its hub, copies it
 * into the cache, then removes, replaces or links some part before calling load. Results are read
 * from the returned models, the hub's recorded requests, the log and the files left on disk. The
 * capacity test stands apart: it needs no files and pins the sizes and names derived from each
 * capacity.
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxPackTest.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace tt = testsupport::token_tts;
using vocalith::ChatterboxError;
using vocalith::ChatterboxNanoModels;
using vocalith::ChatterboxNanoOutputCapacity;
using vocalith::ModelHub;
using Log = platform::LogType;

const std::string kNanoRepo = "Quorvane/chatterbox-nano-coreml";
const std::string kNanoCategory = "ChatterboxNanoModels";
// Compared in order with the list in ModelNames, so the sequence matters here. Its size is also
// the number of downloads expected from one full refetch.
const std::vector<std::string> kNanoAux{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                        "tokenizer/vocab.json", "tokenizer/merges.txt", "tokenizer/added_tokens.json"};

std::string nanoRead(const fs::path& file) { return harness::TempFolder::read(file); }

TEST(ChatterboxNanoCapacity, DerivedValuesAndFiles) {
    namespace names = vocalith::ModelNames::ChatterboxNano;
    using C = ChatterboxNanoOutputCapacity;
    struct Case {
        C capacity;
        int slots, frames, samples;
        std::string flow, vocoder;
        std::vector<std::pair<int, int>> budgets;  // prompt tokens → budget
    };
    // The budget is the slots less the prompt less three, never below zero: 500 - 30 - 3 = 467,
    // and a prompt of 498 gives 0 rather than -1. Each slot stands for two mel frames and each
    // frame for 480 samples, so 500 slots give 1000 frames and 480,000 samples.
    const std::vector<Case> cases{
        {C::standard,
         500,
         1000,
         480'000,
         "FlowMean-N500-fp16.mlmodelc",
         "HiFT-T1000-fp16.mlmodelc",
         {{0, 497}, {30, 467}, {497, 0}, {498, 0}, {499, 0}, {5000, 0}}},
        {C::extended,
         1000,
         2000,
         960'000,
         "FlowMean-N1000-fp16.mlmodelc",
         "HiFT-T2000-fp16.mlmodelc",
         {{0, 997}, {30, 967}, {998, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.capacity)));
        EXPECT_EQ(vocalith::flowTokenBucket(c.capacity), c.slots);
        EXPECT_EQ(vocalith::melFrameBucket(c.capacity), c.frames);
        EXPECT_EQ(vocalith::melFrameBucket(c.capacity) * vocalith::ChatterboxNanoConstants::samplesPerMelFrame,
                  c.samples);
        for (const auto& [prompt, budget] : c.budgets)
            EXPECT_EQ(vocalith::generationBudget(c.capacity, prompt), budget) << prompt;
        const std::set<std::string> expected{"T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                                             "T3Nano-Decode-M1536-fp16-stateful.mlmodelc", c.flow, c.vocoder};
        // The prefill and decode bundles are the same for both capacities; only the flow and
        // vocoder names change. Comparing whole sets also catches a bundle of the other capacity
        // slipping in.
        EXPECT_EQ(names::requiredModels(c.capacity), expected);
    }
    EXPECT_EQ(std::vector<std::string>(names::auxFiles.begin(), names::auxFiles.end()), kNanoAux);
    // One layer's cache: the whole context at full width.
    EXPECT_EQ(vocalith::ChatterboxNanoConstants::kvLayerElements, 1'179'648);
    EXPECT_EQ(vocalith::ChatterboxNanoConstants::kvHeads * vocalith::ChatterboxNanoConstants::headDim,
              vocalith::ChatterboxNanoConstants::hiddenSize);
}

// Each test starts with a full hub and must call cacheAll itself if it wants a filled cache. The
// suite's files are shared between tests, so a test changes only its own cache and hub, never the
// source folder.
class ChatterboxNanoModelsTest : public chatterbox_tests::PackTest {
protected:
    ChatterboxNanoModelsTest() : PackTest(kNanoRepo, "chatterbox-nano", "chatterbox-nano-models") {}
    void SetUp() override {
        for (const auto& [path, bytes] : *published_) hub_.addFile(kNanoRepo, "main", path, bytes);
    }
    // The published repository, written and read once for the suite (the text table alone is 77 MB).
    static void SetUpTestSuite() {
        sourceFolder_ = new harness::TempFolder("chatterbox-nano-repo");
        tt::writeNanoKitFolder(sourceFolder_->path());
        published_ = new std::vector<std::pair<std::string, std::string>>;
        // A model bundle is a directory, so the walk is recursive and keeps only regular files.
        // Paths relative to the source become the paths on the hub.
        for (const auto& entry : fs::recursive_directory_iterator(source()))
            if (entry.is_regular_file())
                published_->emplace_back(fs::relative(entry.path(), source()).string(), nanoRead(entry.path()));
    }
    // Both pointers are owned by the suite and go back to null, so a later set-up starts from the
    // same state as the first.
    static void TearDownTestSuite() {
        delete sourceFolder_;
        sourceFolder_ = nullptr;
        delete published_;
        published_ = nullptr;
    }
    // Valid only between the suite's set-up and tear-down, since it refers into the shared folder
    // object.
    static const fs::path& source() { return sourceFolder_->path(); }
    void cacheAll() const { PackTest::cacheAll(source()); }
    // Takes the base folder, not repoDir(): the loader adds the repository's own folder name
    // beneath it.
    ChatterboxNanoModels load(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard) {
        return ChatterboxNanoModels::load(base_.path(), capacity, countProgress());
    }

    static inline harness::TempFolder* sourceFolder_ = nullptr;
    static inline std::vector<std::pair<std::string, std::string>>* published_ = nullptr;
};

// An input name the model does not have makes at() throw, so a renamed input fails the test
// instead of yielding an empty shape.
std::vector<std::int64_t> nanoShape(const std::shared_ptr<coreml::MLModel>& model, const std::string& input) {
    return model->modelDescription().inputDescriptionsByName.at(input).multiArrayConstraint->shape;
}

TEST_F(ChatterboxNanoModelsTest, CompleteCacheLoadsWithoutTheHub) {
    cacheAll();
    const auto models = load();
    // A complete cache must not cause even a listing request, nor any progress call.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(progressCalls_, 0);
    EXPECT_EQ(models.repoDir, repoDir());
    EXPECT_EQ(models.capacity, ChatterboxNanoOutputCapacity::standard);
    EXPECT_EQ(log_.lines(kNanoCategory, Log::info),
              std::vector<std::string>{"Chatterbox Nano assets found in cache at " + repoDir().string()});
    for (const auto& model : {models.prefill, models.decode, models.flow, models.vocoder}) {
        ASSERT_TRUE(model);
        EXPECT_EQ(model->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    }
    // Prefill takes 512 positions at once while decode takes one per step; both use 768-wide
    // embeddings.
    EXPECT_EQ(nanoShape(models.prefill, "inputs_embeds"), (std::vector<std::int64_t>{1, 512, 768}));
    EXPECT_EQ(nanoShape(models.decode, "inputs_embeds"), (std::vector<std::int64_t>{1, 1, 768}));
    EXPECT_EQ(nanoShape(models.flow, "tokens"), (std::vector<std::int64_t>{1, 500}));
    EXPECT_EQ(nanoShape(models.vocoder, "noise"), (std::vector<std::int64_t>{1, 9, 480'000}));
    EXPECT_EQ(models.tables.textEmb.rows, 50276);
    EXPECT_EQ(models.tables.speechEmb.rows, 6563);
    EXPECT_EQ(models.voice.condEmb.rows, 34);
    EXPECT_EQ(models.tokenizer->encode("ab"), (std::vector<std::int64_t>{64, 65}));
}

TEST_F(ChatterboxNanoModelsTest, MissingMergesComesAloneAfterTheHubPass) {
    cacheAll();
    fs::remove(repoDir() / "tokenizer" / "merges.txt");
    load();
    const auto requests = hub_.requests();
    ASSERT_FALSE(requests.empty());
    // The first request is the repository listing, made even though only one small file is absent.
    EXPECT_NE(requests.front().path.find("/api/models/"), std::string::npos);
    // The files still in the cache are not fetched again.
    EXPECT_EQ(hub_.fileRequests(), std::vector<std::string>{auxPath("tokenizer/merges.txt")});
    // Spells the path out in full, so the check above does not rest on the helper alone.
    EXPECT_EQ(auxPath("tokenizer/merges.txt"), "/Quorvane/chatterbox-nano-coreml/resolve/main/tokenizer/merges.txt");
    EXPECT_EQ(nanoRead(repoDir() / "tokenizer" / "merges.txt"), "#version: 0.2\n");
    // Written by a rename: nothing temporary left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(repoDir() / "tokenizer"))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"added_tokens.json", "merges.txt", "vocab.json"}));
    EXPECT_EQ(log_.lines(kNanoCategory, Log::info).front(),
              "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
}

TEST_F(ChatterboxNanoModelsTest, ExtendedAsksForItsVariantAndLoadsTheLongPair) {
    cacheAll();
    // Only the extended bundles missing: the standard set would pass the hub's check without them.
    fs::remove_all(repoDir() / "FlowMean-N1000-fp16.mlmodelc");
    fs::remove_all(repoDir() / "HiFT-T2000-fp16.mlmodelc");
    const auto models = load(ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(models.capacity, ChatterboxNanoOutputCapacity::extended);
    // These sizes exist only in the long pair: 1000 tokens, and 2000 frames * 480 = 960,000
    // samples. Falling back to the standard bundles would fail here.
    EXPECT_EQ(nanoShape(models.flow, "tokens"), (std::vector<std::int64_t>{1, 1000}));
    EXPECT_EQ(nanoShape(models.vocoder, "noise"), (std::vector<std::int64_t>{1, 9, 960'000}));
    EXPECT_EQ(nanoShape(models.prefill, "inputs_embeds"), (std::vector<std::int64_t>{1, 512, 768}));
    EXPECT_TRUE(fs::exists(repoDir() / "HiFT-T2000-fp16.mlmodelc"));
}

TEST_F(ChatterboxNanoModelsTest, CallerDirectoryLeavesTheDefaultRootAlone) {
    harness::TempFolder home("chatterbox-nano-home");
    // Points the home folder at an empty one, so anything written under a default root there would
    // show up in the last check. Declared after the folder, the variable is restored before the
    // folder is deleted.
    harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().c_str());
    cacheAll();
    load();
    EXPECT_TRUE(fs::exists(repoDir() / "tables" / "tables.safetensors"));
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(ChatterboxNanoModelsTest, VoiceOfTheWrongShapeFailsAfterOneRefetch) {
    struct Case {
        std::int64_t promptTokens, featRows;
    };
    // Both voices have one feature row more than twice their prompt tokens: 61 against 60, and
    // 1001 against 1000.
    for (const auto& c : {Case{30, 61}, Case{500, 1001}}) {
        SCOPED_TRACE(c.featRows);
        harness::TempFolder folder("chatterbox-nano-voice");
        programkit::token_tts::VoiceOptions voice;
        voice.columns = 768;
        voice.promptTokens = c.promptTokens;
        voice.featRows = c.featRows;
        programkit::token_tts::writeSafetensors(folder / "voice.safetensors",
                                                programkit::token_tts::voiceEntries(voice));
        // The hub serves the same wrong voice, so fetching it again cannot repair the cache and
        // the error must reach the caller.
        hub_.addFile(kNanoRepo, "main", "tables/voice-default.safetensors", nanoRead(folder / "voice.safetensors"));
        fs::remove_all(repoDir());
        // Has to come before the copy below, because it puts the good voice back.
        cacheAll();
        fs::copy_file(folder / "voice.safetensors", repoDir() / "tables" / "voice-default.safetensors",
                      fs::copy_options::overwrite_existing);
        // The hub's request list grows across both cases, so only the difference belongs to this
        // load.
        const auto before = hub_.fileRequests().size();
        const auto error = testsupport::caught<ChatterboxError>([&] { load(); });
        ASSERT_TRUE(error);
        // Asserted rather than expected, because the next line dereferences the payload of this
        // error case.
        ASSERT_EQ(error->errorCase(), ChatterboxError::Case::malformedAsset);
        EXPECT_EQ(error->as<ChatterboxError::MalformedAsset>()->message, "voice dimensions mismatch");
        // One refetch takes all five auxiliary files, not just the voice; a second try would make
        // it ten. No bundle file is fetched again.
        EXPECT_EQ(hub_.fileRequests().size() - before, kNanoAux.size());
    }
}

TEST_F(ChatterboxNanoModelsTest, LinkedTokenizerFolderIsNeverWrittenThrough) {
    cacheAll();
    harness::TempFolder outside("chatterbox-nano-outside");
    fs::remove_all(repoDir() / "tokenizer");
    // The link leads to an empty folder, so all three tokenizer files count as missing and the
    // loader has a reason to write there.
    fs::create_directory_symlink(outside.path(), repoDir() / "tokenizer");
    // The refusal surfaces as a filesystem error, not as a ChatterboxError.
    EXPECT_THROW(load(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    const auto files = hub_.fileRequests();
    // None of the three was even requested, so the link is refused before the download and not
    // only at the write.
    for (const char* file : {"tokenizer/vocab.json", "tokenizer/merges.txt", "tokenizer/added_tokens.json"})
        EXPECT_EQ(std::count(files.begin(), files.end(), auxPath(file)), 0) << file;
}

}  // namespace
