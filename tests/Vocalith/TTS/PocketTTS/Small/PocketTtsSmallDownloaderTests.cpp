#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDownloader.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace SmallDownloader = PocketTtsSmallDownloader;
using testsupport::caught;
using testsupport::LoopbackHub;
using testsupport::TempFolder;
using testsupport::pocket::kSmallPackRepository;

TEST(PocketTtsSmallDownloaderFilesTests, RequiredFiles) {
    const std::vector<std::string> common{"pocket_state.mlmodelc/coremldata.bin",
                                          "pocket_state.mlmodelc/model.mil",
                                          "mimi_decoder.mlmodelc/coremldata.bin",
                                          "mimi_decoder.mlmodelc/model.mil",
                                          "arch.json",
                                          "pocket_state.json",
                                          "constants_bin/tokenizer.model",
                                          "constants_bin/text_embed_table.bin"};
    EXPECT_EQ(SmallDownloader::requiredFiles(), common);
    auto english = common;
    english.push_back("constants_bin/alba.safetensors");
    EXPECT_EQ(SmallDownloader::requiredFiles(PocketTtsSmallModel::english7m), english);
    EXPECT_EQ(SmallDownloader::requiredFiles(PocketTtsSmallModel::english2mRefl).size(), 9u);
    EXPECT_EQ(SmallDownloader::requiredFiles(PocketTtsSmallModel::plimet31m).back(),
              "constants_bin/default.safetensors");
    EXPECT_EQ(SmallDownloader::packFolder("/r", PocketTtsSmallModel::english7m),
              fs::path("/r/Models/pocket-tts/v4/english_7m_2026-10"));
    EXPECT_EQ(SmallDownloader::packFolder("/r", PocketTtsSmallModel::plimet31m),
              fs::path("/r/Models/pocket-tts/plimet/plimet-31m-en"));
}

TEST(PocketTtsSmallDownloaderFilesTests, SkipTable) {
    const std::string p = "v4/english_18m_2026-10/";
    const std::vector<std::pair<std::string, bool>> rows{
        {p + "pocket_state.mlmodelc/model.mil", false},
        {p + "pocket_state.mlmodelc/weights/weight.bin", false},
        {p + "mimi_decoder.mlmodelc/coremldata.bin", false},
        {p + "mimi_decoder.mlmodelc", false},
        {p + "flowlm_step.mlmodelc/coremldata.bin", true},
        {p + "mimi_encoder.mlmodelc/model.mil", true},
        {p + "pocket_state.mlmodelc/inner.mlmodelc/x", false},  // the first compiled model decides
        {p + "other.mlmodelc/pocket_state.mlmodelc/x", true},
        {p + "pocket_state.mlpackage/Data/weight.bin", true},
        {p + "pocket_state.mlpackage", true},
        {p + "pocket_state.mlmodelc/x.mlpackage/y", true},
        {p + "constants/bos_emb.npy", true},
        {p + "constants_bin/constants/x", true},
        {p + "constants", true},
        {p + "constants_bin/tokenizer.model", false},
        {p + "constants_bin/alba.safetensors", false},
        {p + "voices/alba.safetensors", false},
        {p + "arch.json", false},
        {p + "manifest.json", true},
        {p + "pocket_state.mlmodelc/manifest.json", true},
        {p + "manifest.json.bak", false},
        {p + ".DS_Store", true},
        {p + "voices/.DS_Store", true},
        {p + "samples/alba.wav", true},
        {"alba.wav", true},
        {p + "samples.wav/readme.txt", false},  // only the file name's ending counts
        {"v4//english_18m_2026-10//arch.json/", false},
        {".DS_Store", true},
        {"", false},
    };
    for (const auto& [path, skipped] : rows) EXPECT_EQ(SmallDownloader::shouldSkipAsset(path), skipped) << path;
}

class PocketTtsSmallDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousBase_ = ModelRegistry::baseURL();
        wasOffline_ = ModelHub::offlineMode();
        ModelRegistry::setBaseURL(hub_.baseURL());
        ModelHub::setOfflineMode(false);
        RetryPolicy::setSleeper([](std::chrono::nanoseconds, std::stop_token) {});
        sink_ = platform::MemoryLogSink::install();
    }
    void TearDown() override {
        platform::installLogSink(nullptr);
        ModelRegistry::setBaseURL(previousBase_);
        ModelHub::setOfflineMode(wasOffline_);
        RetryPolicy::setSleeper({});
    }

    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records()) {
            if (record.category == "PocketTtsSmallDownloader") lines.push_back(record.message);
        }
        return lines;
    }
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> paths;
        const std::string prefix = "/" + kSmallPackRepository + "/resolve/main/";
        for (const auto& request : hub_.requests()) {
            if (request.path.starts_with(prefix)) paths.push_back(request.path.substr(prefix.size()));
        }
        return paths;
    }

    LoopbackHub hub_;
    TempFolder folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::string previousBase_;
    bool wasOffline_ = false;
};

TEST_F(PocketTtsSmallDownloaderTest, CompletePackIsUsedWithoutTheHub) {
    const auto pack = SmallDownloader::packFolder(folder_.path(), PocketTtsSmallModel::english7m);
    testsupport::pocket::writeSmallPack(pack);
    EXPECT_EQ(SmallDownloader::ensurePack(PocketTtsSmallModel::english7m, folder_.path()), pack);
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(logged(), (std::vector<std::string>{"PocketTTS english_7m_2026-10 pack found in cache"}));
    // Offline too: nothing is asked of the hub.
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(SmallDownloader::ensurePack(PocketTtsSmallModel::english7m, folder_.path()), pack);
}

TEST_F(PocketTtsSmallDownloaderTest, MissingDefaultVoiceFetchesTheSubdirectory) {
    const std::string subdirectory = "v4/english_7m_2026-10";
    testsupport::pocket::serveSmallPack(hub_, subdirectory, {.conditioningVoices = {"bob"}});
    // Another pack beside it stays on the hub.
    hub_.addFile(kSmallPackRepository, "main", "v4/english_2m_2026-10/arch.json", "{}");
    const auto pack = SmallDownloader::packFolder(folder_.path(), PocketTtsSmallModel::english7m);
    testsupport::pocket::writeSmallPack(pack, {.kvVoices = {}});

    std::atomic<int> progressCalls = 0;
    const auto returned = SmallDownloader::ensurePack(PocketTtsSmallModel::english7m, folder_.path(),
                                                      [&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(returned, pack);
    EXPECT_GT(progressCalls.load(), 0);
    for (const auto& file : SmallDownloader::requiredFiles(PocketTtsSmallModel::english7m)) {
        EXPECT_TRUE(fs::exists(pack / file)) << file;
    }
    EXPECT_TRUE(fs::exists(pack / "voices" / "bob.safetensors"));
    const auto requested = fileRequests();
    EXPECT_NE(std::find(requested.begin(), requested.end(), subdirectory + "/constants_bin/alba.safetensors"),
              requested.end());
    for (const auto& decoy : testsupport::pocket::smallPackDecoys()) {
        EXPECT_EQ(std::find(requested.begin(), requested.end(), subdirectory + "/" + decoy), requested.end()) << decoy;
        EXPECT_FALSE(fs::exists(pack / decoy)) << decoy;
    }
    EXPECT_FALSE(fs::exists(folder_.path() / "Models/pocket-tts/v4/english_2m_2026-10"));
    EXPECT_EQ(logged().front(), "Downloading PocketTTS english_7m_2026-10 pack (v4/english_7m_2026-10)...");
    // The fetched pack loads.
    EXPECT_EQ(PocketTtsSmallConstants::load(pack).loadVoice("alba").promptLength, 3);
}

TEST_F(PocketTtsSmallDownloaderTest, InterruptedDownloadIsCompleted) {
    const std::string subdirectory = "plimet/plimet-31m-en";
    testsupport::pocket::serveSmallPack(hub_, subdirectory, {.kvVoices = {"default"}});
    const auto pack = SmallDownloader::packFolder(folder_.path(), PocketTtsSmallModel::plimet31m);
    testsupport::pocket::writeSmallPack(pack, {.kvVoices = {"default"}});
    // A transfer cut short inside a compiled model: every required file exists, the bundle is not done.
    testsupport::pocket::writeText(pack / "pocket_state.mlmodelc/weights/weight.bin.partial", "ww");
    fs::remove(pack / "pocket_state.mlmodelc/weights/weight.bin");
    EXPECT_EQ(SmallDownloader::ensurePack(PocketTtsSmallModel::plimet31m, folder_.path()), pack);
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_EQ(testsupport::TempFolder::read(pack / "pocket_state.mlmodelc/weights/weight.bin"), std::string(32, 'w'));
    EXPECT_FALSE(fs::exists(pack / "pocket_state.mlmodelc/weights/weight.bin.partial"));

    // A compiled model that is a file, not a folder, is not trusted either.
    const auto requestsBefore = hub_.requests().size();
    fs::remove_all(pack / "mimi_decoder.mlmodelc");
    testsupport::pocket::writeText(pack / "mimi_decoder.mlmodelc", "not a bundle");
    // (Whether the hub can then replace the file is the hub's affair; it is asked.)
    try {
        SmallDownloader::ensurePack(PocketTtsSmallModel::plimet31m, folder_.path());
    } catch (const fs::filesystem_error&) {}
    EXPECT_GT(hub_.requests().size(), requestsBefore);
}

TEST_F(PocketTtsSmallDownloaderTest, WithoutRootThePackLivesInTheSynthesisCache) {
    const testsupport::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    testsupport::pocket::serveSmallPack(hub_, "v4/english_2m_2026-10");
    const auto pack = SmallDownloader::ensurePack(PocketTtsSmallModel::english2m);
    EXPECT_EQ(pack, folder_.path() / ".cache/vocalith/Models/pocket-tts/v4/english_2m_2026-10");
    EXPECT_TRUE(fs::exists(pack / "constants_bin/alba.safetensors"));
}

TEST_F(PocketTtsSmallDownloaderTest, OfflineNamesTheDownload) {
    ModelHub::setOfflineMode(true);
    const auto error =
        caught<DownloadError>([&] { SmallDownloader::ensurePack(PocketTtsSmallModel::english7m, folder_.path()); });
    ASSERT_TRUE(error);
    ASSERT_EQ(error->errorCase(), DownloadError::Case::networkDisabled);
    EXPECT_EQ(error->as<DownloadError::NetworkDisabled>()->operation, "download(pocket-tts/v4/english_7m_2026-10)");
    EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace vocalith
