/*
 * Loads ChatterboxModels from a cache folder backed by a fake hub and checks what gets fetched,
 * replaced or refused. A test usually fills the cache from a shared source folder, damages one
 * part of it, loads, and then compares the hub's requests with the files that should have been
 * needed. Two routes are kept apart: an incomplete cache goes to the download, while files that
 * are present but unreadable go through the aux recovery. Tests must change the cached copy and
 * not the source, because the source also feeds the hub and the tests that follow.
 */
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxPackTest.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace tt = testsupport::token_tts;
using vocalith::ChatterboxError;
using vocalith::ChatterboxModels;
using vocalith::ModelHub;
using Log = platform::LogType;

const std::string kModelsRepo = "Quorvane/chatterbox-multilingual-coreml";
const std::string kModelsCategory = "ChatterboxModels";
// The three files that the recovery replaces as a group, even when only one of them is bad.
const std::vector<std::string> kModelsAux{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                          "tokenizer/grapheme_mtl_merged_expanded_v1.json"};

// Opened in binary mode so that the comparison is byte for byte. A file that cannot be opened
// reads as an empty string.
std::string modelsRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ChatterboxModelsTest : public chatterbox_tests::PackTest {
protected:
    ChatterboxModelsTest() : PackTest(kModelsRepo, "chatterbox-multilingual", "chatterbox-models") {}
    // Runs before each test, after the suite's folder has been written, and offers its files under
    // the revision "main".
    void SetUp() override { hub_.addFolder(kModelsRepo, "main", source()); }
    // The published repository, written once for the suite: the kit's folder, every file served
    // from the hub.
    static void SetUpTestSuite() {
        sourceFolder_ = new harness::TempFolder("chatterbox-repo");
        tt::writeChatterboxKitFolder(sourceFolder_->path(), tt::smallChatterboxKit());
    }
    static void TearDownTestSuite() {
        // The folder is held by a static raw pointer, so nothing else deletes it; the temporary
        // files would otherwise stay behind after the suite.
        delete sourceFolder_;
        sourceFolder_ = nullptr;
    }
    static const fs::path& source() { return sourceFolder_->path(); }
    void cacheAll() const { PackTest::cacheAll(source()); }
    // Passes a counting progress handler, so progressCalls_ shows whether the load reported any
    // download work.
    ChatterboxModels load() { return ChatterboxModels::load(base_.path(), countProgress()); }

    static inline harness::TempFolder* sourceFolder_ = nullptr;
};

// A complete cache must be enough by itself: no request of any kind, not even a listing, and no
// progress report.
TEST_F(ChatterboxModelsTest, CompleteCacheLoadsWithoutTheHub) {
    cacheAll();
    const auto models = load();
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(progressCalls_, 0);
    EXPECT_EQ(models.repoDir, repoDir());
    EXPECT_EQ(log_.lines(kModelsCategory, Log::info),
              std::vector<std::string>{"Chatterbox assets found in cache at " + repoDir().string()});
    // The four models have to be present and set to the same compute units.
    for (const auto& model : {models.prefill, models.decode, models.flow, models.vocoder}) {
        ASSERT_TRUE(model);
        EXPECT_EQ(model->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    }
    // Each bundle in its field: the prefill declares the prompt window, the vocoder the noise.
    EXPECT_TRUE(models.prefill->modelDescription().inputDescriptionsByName.contains("input_len"));
    EXPECT_TRUE(models.decode->modelDescription().inputDescriptionsByName.contains("cur_len"));
    EXPECT_TRUE(models.flow->modelDescription().inputDescriptionsByName.contains("z"));
    EXPECT_TRUE(models.vocoder->modelDescription().inputDescriptionsByName.contains("noise"));
    EXPECT_EQ(models.tables.speechEmb.rows, 8194);
    EXPECT_EQ(models.voice.condEmb.rows, 34);
}

TEST_F(ChatterboxModelsTest, DefaultRootIsModelsInTheSynthesisCache) {
    harness::TempFolder home("chatterbox-home");
    // Redirects HOME for this test only. It is declared after the folder, so the variable is
    // restored before the folder goes away.
    harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const fs::path repo = home.path() / ".cache" / "vocalith" / "Models" / "chatterbox-multilingual";
    // A recursive copy creates the target folder itself but not its parents, so these have to
    // exist first.
    fs::create_directories(repo.parent_path());
    fs::copy(source(), repo, fs::copy_options::recursive);
    EXPECT_EQ(ChatterboxModels::load().repoDir, repo);
    EXPECT_TRUE(hub_.requests().empty());
}

// One absent file is enough to send the load to the hub, yet only that file may be transferred. It
// is requested exactly once and last, and the other two aux files, which are still cached, are not
// requested at all.
TEST_F(ChatterboxModelsTest, MissingVoiceComesAfterTheHubDownload) {
    cacheAll();
    fs::remove(repoDir() / "tables" / "voice-default.safetensors");
    const auto models = load();
    EXPECT_EQ(models.voice.promptTokens.size(), 30u);
    // The hub lists the repository first (reporting progress), then the one file is fetched.
    const auto requests = hub_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.front().path.find("/api/models/"), std::string::npos);
    EXPECT_GT(progressCalls_, 0);
    const auto files = hub_.fileRequests();
    EXPECT_EQ(std::count(files.begin(), files.end(), auxPath("tables/voice-default.safetensors")), 1);
    EXPECT_EQ(files.back(), auxPath("tables/voice-default.safetensors"));
    for (const char* other : {"tables/tables.safetensors", "tokenizer/grapheme_mtl_merged_expanded_v1.json"})
        EXPECT_EQ(std::count(files.begin(), files.end(), auxPath(other)), 0) << other;
    // Compares the contents as well, since a file with the right name could still be incomplete.
    EXPECT_EQ(modelsRead(repoDir() / "tables" / "voice-default.safetensors"),
              modelsRead(source() / "tables" / "voice-default.safetensors"));
    EXPECT_EQ(log_.lines(kModelsCategory, Log::info).front(),
              "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
}

TEST_F(ChatterboxModelsTest, UnfinishedBundleIsCompletedNotTrusted) {
    cacheAll();
    // A transfer cut short: the bundle's description is still a ".partial".
    const fs::path bundle = repoDir() / "Flow-N500-fp16.mlmodelc";
    // The bundle folder still exists after the rename, so finding the folder alone does not prove
    // that the bundle is complete. The loader has to notice that the description is absent and
    // fetch it.
    fs::rename(bundle / "standin.json", bundle / "standin.json.partial");
    fs::resize_file(bundle / "standin.json.partial", 10);
    const auto models = load();
    EXPECT_TRUE(models.flow->modelDescription().inputDescriptionsByName.contains("z"));
    const auto files = hub_.fileRequests();
    EXPECT_NE(std::find(files.begin(), files.end(), auxPath("Flow-N500-fp16.mlmodelc/standin.json")), files.end());
}

TEST_F(ChatterboxModelsTest, CorruptTablesAreReplacedWithTheOtherAuxFilesOnce) {
    cacheAll();
    const fs::path tables = repoDir() / "tables" / "tables.safetensors";
    // The stream is a temporary that closes at the end of this statement, so the five bytes are on
    // disk before load() reads them.
    std::ofstream(tables, std::ios::trunc) << "short";
    // The cut file is still present, so the cache counts as complete and the fault appears only
    // when the tables are read. That is the route into the recovery.
    const auto models = load();
    EXPECT_EQ(models.tables.textEmb.rows, 2454);
    const auto files = hub_.fileRequests();
    for (const auto& file : kModelsAux) EXPECT_EQ(std::count(files.begin(), files.end(), auxPath(file)), 1) << file;
    // Together with the count of one for each aux file, the total of three shows that no model
    // bundle was downloaded again.
    EXPECT_EQ(files.size(), kModelsAux.size());
    EXPECT_EQ(log_.lines(kModelsCategory, Log::error).size(), 1u);

    // A hub that serves the broken file again: the second failure is raised, after one fetch each.
    hub_.addFile(kModelsRepo, "main", "tables/tables.safetensors", "broken");
    std::ofstream(tables, std::ios::trunc) << "short";
    // The hub has already served files in this test, so the second round is measured as a
    // difference from this count.
    const auto before = hub_.fileRequests().size();
    const auto error = testsupport::caught<ChatterboxError>([&] { load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ChatterboxError::Case::malformedAsset);
    // Three more requests mean one fetch of each aux file; a second recovery round would have made
    // it six.
    EXPECT_EQ(hub_.fileRequests().size() - before, kModelsAux.size());
}

// Offline, a damaged file must not be removed, because nothing could replace it. The load error
// reaches the caller, one line is logged and the hub sees no request.
TEST_F(ChatterboxModelsTest, OfflineWarnsOnceAndDeletesNothing) {
    cacheAll();
    const fs::path tables = repoDir() / "tables" / "tables.safetensors";
    std::ofstream(tables, std::ios::trunc) << "short";
    ModelHub::setOfflineMode(true);
    const auto error = testsupport::caught<ChatterboxError>([&] { load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ChatterboxError::Case::malformedAsset);
    const auto warnings = log_.lines(kModelsCategory, Log::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Offline mode: aux assets failed to load and re-fetch blocked. ", 0), 0u);
    for (const auto& file : kModelsAux) EXPECT_TRUE(fs::exists(repoDir() / file)) << file;
    EXPECT_TRUE(hub_.requests().empty());
    // Offline with a file missing: the hub's refusal passes through.
    fs::remove(repoDir() / "tables" / "voice-default.safetensors");
    // The tables file is still damaged at this point, yet the error is networkDisabled and not
    // malformedAsset: the check for absent files comes before the aux files are read.
    const auto refused = testsupport::caught<vocalith::DownloadError>([&] { load(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), vocalith::DownloadError::Case::networkDisabled);
}

TEST_F(ChatterboxModelsTest, LinkedTablesFolderIsNeverWrittenThrough) {
    cacheAll();
    harness::TempFolder outside("chatterbox-outside");
    // The real folder has to go first, since a link cannot be created where something already
    // exists.
    fs::remove_all(repoDir() / "tables");
    fs::create_directory_symlink(outside.path(), repoDir() / "tables");
    // The link makes tables lead out of the repository folder to an empty one. The load has to
    // stop with a filesystem error before it requests the tables file, and the linked folder has
    // to stay empty.
    EXPECT_THROW(load(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    const auto files = hub_.fileRequests();
    EXPECT_EQ(std::count(files.begin(), files.end(), auxPath("tables/tables.safetensors")), 0);
}

}  // namespace
