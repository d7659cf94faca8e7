/*
 * Checks which files a small pack needs, which hub files are passed over, and when a pack on disk
 * is fetched again. Two tables cover the path rules without a hub, a parameterized suite runs
 * several packs through the shared downloader cases, and a fixture drives ensurePack against a
 * loopback hub. The hub tests first set up the served files and the pack on disk, then call
 * ensurePack, and finally read the hub's request record and the folder to see what happened.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDownloader.hpp"
#include "tests/Vocalith/TTS/PackDownloaderCases.hpp"
#include "tests/support/pocket/SmallPackWriter.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace SmallDownloader = PocketTtsSmallDownloader;
using downloadertest::PackDownloaderTest;
using testsupport::LoopbackHub;
using testsupport::pocket::kSmallPackRepository;

// Without a model the list holds the files common to the packs; with one, that model's default
// voice is appended last. The comparison covers order as well as content, and back() relies on the
// voice being at the end.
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
    // Eight common files and one voice.
    EXPECT_EQ(SmallDownloader::requiredFiles(PocketTtsSmallModel::english2mRefl).size(), 9u);
    EXPECT_EQ(SmallDownloader::requiredFiles(PocketTtsSmallModel::plimet31m).back(),
              "constants_bin/default.safetensors");
    // The folder is the root, then Models/pocket-tts, then the model's repository subdirectory.
    EXPECT_EQ(SmallDownloader::packFolder("/r", PocketTtsSmallModel::english7m),
              fs::path("/r/Models/pocket-tts/v4/english_7m_2026-10"));
    EXPECT_EQ(SmallDownloader::packFolder("/r", PocketTtsSmallModel::plimet31m),
              fs::path("/r/Models/pocket-tts/plimet/plimet-31m-en"));
}

// The rules list what to leave out, so an unknown name such as manifest.json.bak is fetched. Names
// count as whole path components: constants is skipped even below constants_bin, while
// constants_bin itself is kept. An .mlpackage component leads to a skip even inside a compiled
// model that is otherwise wanted. Doubled or trailing slashes do not change the answer.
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

// A small pack's row: every pack has its compiled state model's weights cut short alike.
downloadertest::PackDownloaderCase smallPack(std::string name, PocketTtsSmallModel model, std::string packName,
                                             std::string subdirectory,
                                             programkit::pocket::SmallPackOptions options = {}) {
    // Path within the pack of the file that the interrupted-download case damages and expects to
    // be completed.
    const std::string piece = "pocket_state.mlmodelc/weights/weight.bin";
    // The callbacks capture by value because they run after this function has returned; references
    // to its parameters would dangle. Moving name is harmless to them, as none of them uses it.
    return {
        .name = std::move(name),
        .logCategory = "PocketTtsSmallDownloader",
        .serve = [=](LoopbackHub& hub) { testsupport::pocket::serveSmallPack(hub, subdirectory, options); },
        .writeWhole =
            [=](const fs::path& root) {
                const auto pack = SmallDownloader::packFolder(root, model);
                testsupport::pocket::writeSmallPack(pack, options);
                return pack;
            },
        .ensure = [=](const std::optional<fs::path>& root) { return SmallDownloader::ensurePack(model, root); },
        .foundLine = [=](const fs::path&) { return "PocketTTS " + packName + " pack found in cache"; },
        .interrupt =
            [=](const fs::path& pack) {
                // Leaves the state of a broken download: the finished file is gone and a .partial
                // beside it holds the first 2 of the 32 bytes. The text must be a true prefix of
                // pieceContent, or resuming from it could not give the expected content.
                programkit::pocket::writeText(pack / (piece + ".partial"), "ww");
                fs::remove(pack / piece);
            },
        .piece = piece,
        .pieceContent = std::string(32, 'w'),
        .offlineOperation = "download(pocket-tts/" + subdirectory + ")",
        .homeFolder = "pocket-tts/" + subdirectory,
    };
}

// The Plimet pack names its voice explicitly because its required list ends in
// constants_bin/default.safetensors, whereas the English packs need alba and use the writer's
// default options.
INSTANTIATE_TEST_SUITE_P(SmallPacks, PackDownloaderTest,
                         ::testing::Values(smallPack("English7m", PocketTtsSmallModel::english7m, "english_7m_2026-10",
                                                     "v4/english_7m_2026-10"),
                                           smallPack("English2m", PocketTtsSmallModel::english2m, "english_2m_2026-10",
                                                     "v4/english_2m_2026-10"),
                                           smallPack("Plimet31m", PocketTtsSmallModel::plimet31m, "plimet-31m-en",
                                                     "plimet/plimet-31m-en", {.kvVoices = {"default"}})),
                         downloadertest::rowName);

class PocketTtsSmallDownloaderTest : public downloadertest::HubDownloaderTest {
protected:
    // Hides the base class's method of the same name and fixes the log category, so the qualified
    // call is needed to avoid recursion.
    std::vector<std::string> logged() const { return HubDownloaderTest::logged("PocketTtsSmallDownloader"); }
    // Reduces the hub's record to file downloads, as paths relative to the repository root.
    // Requests outside resolve/main, such as listings, are dropped, so an empty result does not
    // mean that the hub was left alone.
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> paths;
        const std::string prefix = "/" + kSmallPackRepository + "/resolve/main/";
        for (const auto& request : hub_.requests()) {
            if (request.path.starts_with(prefix)) paths.push_back(request.path.substr(prefix.size()));
        }
        return paths;
    }
};

TEST_F(PocketTtsSmallDownloaderTest, MissingDefaultVoiceFetchesTheSubdirectory) {
    const std::string subdirectory = "v4/english_7m_2026-10";
    testsupport::pocket::serveSmallPack(hub_, subdirectory, {.conditioningVoices = {"bob"}});
    // Another pack beside it stays on the hub.
    hub_.addFile(kSmallPackRepository, "main", "v4/english_2m_2026-10/arch.json", "{}");
    const auto pack = SmallDownloader::packFolder(folder_.path(), PocketTtsSmallModel::english7m);
    // With no kvVoices the pack on disk lacks alba, the default voice, and this one gap has to be
    // enough to start a download.
    testsupport::pocket::writeSmallPack(pack, {.kvVoices = {}});

    // Atomic, so that the count holds even if progress is reported from another thread.
    std::atomic<int> progressCalls = 0;
    const auto returned = SmallDownloader::ensurePack(PocketTtsSmallModel::english7m, folder_.path(),
                                                      [&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(returned, pack);
    EXPECT_GT(progressCalls.load(), 0);
    for (const auto& file : SmallDownloader::requiredFiles(PocketTtsSmallModel::english7m)) {
        EXPECT_TRUE(fs::exists(pack / file)) << file;
    }
    // Bob is not a required file. Its arrival shows that the subdirectory was fetched as a whole
    // and not just the missing voice.
    EXPECT_TRUE(fs::exists(pack / "voices" / "bob.safetensors"));
    const auto requested = fileRequests();
    EXPECT_NE(std::find(requested.begin(), requested.end(), subdirectory + "/constants_bin/alba.safetensors"),
              requested.end());
    // Decoys are looked for both among the requests and on disk, so one that was downloaded and
    // then deleted would still be noticed.
    for (const auto& decoy : testsupport::pocket::smallPackDecoys()) {
        EXPECT_EQ(std::find(requested.begin(), requested.end(), subdirectory + "/" + decoy), requested.end()) << decoy;
        EXPECT_FALSE(fs::exists(pack / decoy)) << decoy;
    }
    EXPECT_FALSE(fs::exists(folder_.path() / "Models/pocket-tts/v4/english_2m_2026-10"));
    EXPECT_EQ(logged().front(), "Downloading PocketTTS english_7m_2026-10 pack (v4/english_7m_2026-10)...");
    // The fetched pack loads.
    EXPECT_EQ(PocketTtsSmallConstants::load(pack).loadVoice("alba").promptLength, 3);
}

// A compiled model that is a file, not a folder, is not trusted as a cached one: the hub is asked.
TEST_F(PocketTtsSmallDownloaderTest, ACompiledModelThatIsAFileIsNotTrusted) {
    testsupport::pocket::serveSmallPack(hub_, "plimet/plimet-31m-en", {.kvVoices = {"default"}});
    const auto pack = SmallDownloader::packFolder(folder_.path(), PocketTtsSmallModel::plimet31m);
    testsupport::pocket::writeSmallPack(pack, {.kvVoices = {"default"}});
    // The folder has to go first, since a regular file cannot be written under the name of an
    // existing directory.
    fs::remove_all(pack / "mimi_decoder.mlmodelc");
    programkit::pocket::writeText(pack / "mimi_decoder.mlmodelc", "not a bundle");
    // (Whether the hub can then replace the file is the hub's affair; it is asked.)
    try {
        // A filesystem error is tolerated because a file now occupies a path where a folder is
        // needed. An exception of another type still fails the test.
        SmallDownloader::ensurePack(PocketTtsSmallModel::plimet31m, folder_.path());
    } catch (const fs::filesystem_error&) {}
    // A recorded request is the evidence that the pack was not accepted from disk as it stood.
    EXPECT_FALSE(hub_.requests().empty());
}

}  // namespace
}  // namespace vocalith
