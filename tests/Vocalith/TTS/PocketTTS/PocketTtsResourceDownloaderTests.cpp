/*
 * Checks how model packs, voices and encoders get from a hub into the local cache, using a
 * loopback hub that counts requests and a temporary folder as the cache. Tests usually publish a
 * pack on the hub, may place a partial pack on disk, call the downloader, then look at three
 * things: the files left on disk, the request counts and the log lines. The pack on disk and the
 * one on the hub must agree on folder and bundle names, or a cached pack would look incomplete.
 * One German pack also runs through a suite shared with other downloaders.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Vocalith/TTS/PackDownloaderCases.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace Downloader = vocalith::PocketTtsResourceDownloader;
using testsupport::caught;
using testsupport::LoopbackHub;
using harness::TempFolder;
using vocalith::ModelHub;
using vocalith::ModelRegistry;
using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsModelPlacement;
using vocalith::PocketTtsPrecision;
using vocalith::downloadertest::PackDownloaderTest;

const std::string kPocketRepo = "Quorvane/pocket-tts-coreml";

// The four bundles that make up the gpu fp16 choice, which is also the fixture's default.
// writePack creates exactly these, so a pack it wrote counts as complete for that choice and
// leaves only side files to fetch.
const std::vector<const char*> kGpuBundles{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc",
                                           "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc"};

// Publishes the pack's own files and also those at the top of the repository, such as
// encoder_recover_pinv.bin, which several languages share. The size argument lets a test serve
// that shared projection file with a wrong length.
void servePack(LoopbackHub& hub, const std::string& packFolder,
               const testsupport::pocket::PackFilesOptions& options = {}, std::size_t topProjectionBytes = 131072) {
    for (const auto& [path, content] : testsupport::pocket::packFiles(packFolder, options))
        hub.addFile(kPocketRepo, "main", path, content);
    for (const auto& [path, content] : testsupport::pocket::repositoryTopFiles(topProjectionBytes))
        hub.addFile(kPocketRepo, "main", path, content);
}

// A pack on disk as a download leaves it: the gpu fp16 bundles and the constants, the side files as
// `constants` says.
fs::path writePack(const fs::path& cacheRoot, PocketTtsLanguage language,
                   const programkit::pocket::ConstantsOptions& constants = {}) {
    // The folder comes from languageRoot, the same rule the downloader follows, so the pack lies
    // where ensureModels will look for it. One byte per bundle is enough, as these tests judge a
    // bundle by the presence of coremldata.bin.
    const auto root = Downloader::languageRoot(cacheRoot, language);
    for (const auto* bundle : kGpuBundles) programkit::pocket::writeBytes(root / bundle / "coremldata.bin", {1});
    programkit::pocket::writeConstants(root, constants);
    return root;
}

// A language without projection files, so that its whole pack needs nothing more from the hub.
INSTANTIATE_TEST_SUITE_P(
    Pocket, PackDownloaderTest,
    ::testing::Values(vocalith::downloadertest::PackDownloaderCase{
        .name = "German",
        .logCategory = "PocketTtsResourceDownloader",
        .serve = [](LoopbackHub& hub) { servePack(hub, "v2.1/german"); },
        .writeWhole = [](const fs::path& root) { return writePack(root, PocketTtsLanguage::german); },
        .ensure =
            [](const std::optional<fs::path>& root) {
                // The root stays an optional on its way through, so an unset one reaches
                // ensureModels unset.
                return Downloader::ensureModels(PocketTtsLanguage::german, root, PocketTtsPrecision::fp16,
                                                PocketTtsModelPlacement::gpu);
            },
        .foundLine = [](const fs::path&) { return std::string("PocketTTS german (fp16) models found in cache"); },
        // A bundle without its layout file, its transfer cut before the first byte.
        .interrupt =
            [](const fs::path& pack) {
                // The bundle folder itself stays, so a check for the folder alone would wrongly
                // take the pack as whole. The empty .partial file stands for a transfer with
                // nothing to resume from.
                fs::remove(pack / "mimi_decoder.mlmodelc/coremldata.bin");
                programkit::pocket::writeBytes(pack / "mimi_decoder.mlmodelc/coremldata.bin.partial", {});
            },
        .piece = "mimi_decoder.mlmodelc/coremldata.bin",
        .offlineOperation = "download(pocket-tts/v2.1/german)",
        .homeFolder = "pocket-tts/v2.1/german",
    }),
    vocalith::downloadertest::rowName);

// Adds the PocketTTS names to the shared hub fixture. The helpers all use that fixture's hub and
// temporary folder, so what cachePack writes is what ensure finds, and a request count refers to
// the same repository that serve fills.
class PocketDownloaderTest : public vocalith::downloadertest::HubDownloaderTest {
protected:
    void serve(const std::string& packFolder, const testsupport::pocket::PackFilesOptions& options = {},
               std::size_t topProjectionBytes = 131072) {
        servePack(hub_, packFolder, options, topProjectionBytes);
    }
    // A pack on disk as an earlier download left it: the gpu fp16 bundles and constants without side files.
    fs::path cachePack(PocketTtsLanguage language) {
        // Leaving out bos_before_voice.bin gives ensure something to backfill, while the bundles
        // are complete and need no download.
        return writePack(folder_.path(), language, {.bosBeforeVoiceBytes = std::nullopt});
    }
    // Takes a path inside the repository and counts requests for exactly that file on the main
    // revision, so a fetch of a neighbouring file does not disturb the number.
    int requestsFor(const std::string& path) const {
        return hub_.requestCount(LoopbackHub::resolvePath(kPocketRepo, "main", path));
    }
    // Compares only the start of a line, because many messages end in an error text or a path that
    // the tests do not fix.
    bool loggedStarting(platform::LogType type, const std::string& start) const {
        const auto lines = logged("PocketTtsResourceDownloader", type);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(start); });
    }
    std::optional<fs::path> ensure(PocketTtsLanguage language, PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                                   PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        return Downloader::ensureModels(language, folder_.path(), precision, placement);
    }
};

// The plain english value lives in a dated folder, while the folder called "english" belongs to
// english2026Apr. Swapping the two would make one pack pass for the other. HOME is pointed at the
// temporary folder so that the default location can be compared with a known path.
TEST_F(PocketDownloaderTest, FolderRule) {
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    const fs::path d = "/data/d";
    EXPECT_EQ(Downloader::languageRoot(Downloader::cacheRoot(d), PocketTtsLanguage::english),
              d / "Models" / "pocket-tts" / "v2.1" / "english_2026-10");
    EXPECT_EQ(Downloader::languageRoot(d, PocketTtsLanguage::english2026Apr), d / "Models/pocket-tts/v2.1/english");
    EXPECT_EQ(Downloader::languageRoot(d, PocketTtsLanguage::french24L), d / "Models/pocket-tts/v2.1/french_24l");
    EXPECT_EQ(Downloader::cacheRoot(std::nullopt), folder_.path() / ".cache" / "vocalith");
}

TEST(PocketDownloaderSkipTests, SkipTable) {
    // Only bundles named in this set are wanted, so an encoder or a step model of another
    // precision is skipped even though it belongs to the same language.
    const std::set<std::string> required{"cond_prefill.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"};
    // The rules work on path components: a folder called exactly "constants" is skipped at any
    // depth, even inside a wanted bundle, while "constants_bin" is kept. Packages, .wav files and
    // .DS_Store go as well, an ordinary README stays, and doubled or trailing slashes change
    // nothing.
    const std::vector<std::pair<std::string, bool>> rows{
        {"v2.1/german/constants_bin/alba.safetensors", false},
        {"v2.1/german/mimi_decoder.mlmodelc/weights/weight.bin", false},
        {"v2.1/german/mimi_encoderv3.mlmodelc/coremldata.bin", true},
        {"v2.1/german/flowlm_stepv2.mlmodelc/coremldata.bin", true},
        {"v2.1/german/.DS_Store", true},
        {"v2.1/german/constants_bin/verify.wav", true},
        {"v2.1/german/flow.mlpackage", true},
        {"v2.1/german/flow.mlpackage/Data/weight.bin", true},
        {"v2.1/german/constants/bos.npy", true},
        {"v2.1/german/constants_bin/constants/x", true},
        {"v2.1/german/cond_prefill.mlmodelc/constants/x", true},
        {"v2.1/german/README.md", false},
        {"v2.1/german/cond_prefill.mlmodelc/x.mlmodelc/y", false},  // the first bundle decides
        {"v2.1//german//cond_prefill.mlmodelc/", false},
    };
    for (const auto& [path, skipped] : rows) EXPECT_EQ(Downloader::shouldSkipAsset(path, required), skipped) << path;
}

// Follows one pack from an empty cache through a change of precision. The first call must fetch
// the fp16 files and none of the extras on the hub; the second must add the int8 step model and
// drop the fp16 one.
TEST_F(PocketDownloaderTest, FreshPackThenOtherPrecision) {
    serve("v2.1/english_2026-10");
    const auto root = ensure(PocketTtsLanguage::english);
    ASSERT_TRUE(root);
    for (const auto* kept :
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin/alba.safetensors", "constants_bin/tokenizer.model"}) {
        EXPECT_TRUE(fs::exists(*root / kept)) << kept;
    }
    // These are left out for different reasons: bundles of another precision, placement or
    // purpose, and files that the skip rules refuse by name.
    for (const auto* skipped : {"flowlm_stepv2.mlmodelc", "cond_prefill_ane.mlmodelc", "mimi_encoderv3.mlmodelc",
                                ".DS_Store", "verify.wav", "flowlm_step.mlpackage", "constants"}) {
        EXPECT_FALSE(fs::exists(*root / skipped)) << skipped;
    }
    // A fresh download brings constants_bin whole and fetches only the shared projection file.
    EXPECT_EQ(requestsFor("v2.1/english_2026-10/constants_bin/bos_before_voice.bin"), 1);
    EXPECT_EQ(requestsFor("encoder_recover_pinv.bin"), 1);
    // The projection file lies two levels above the language folder, at the top of the repository
    // folder, where other languages can use it too.
    EXPECT_TRUE(fs::exists(root->parent_path().parent_path() / "encoder_recover_pinv.bin"));

    const auto again = ensure(PocketTtsLanguage::english, PocketTtsPrecision::int8);
    // int8 replaces only the step model: flowlm_stepv2 comes in and flowlm_step goes, so the disk
    // does not keep both variants.
    EXPECT_TRUE(fs::exists(*again / "flowlm_stepv2.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(*again / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(
        loggedStarting(platform::LogType::info, "Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
}

TEST_F(PocketDownloaderTest, CachedPackKeepsItsPrecisionAndInterruptedBundlesAreCompleted) {
    serve("v2.1/english_2026-10");
    const auto root = cachePack(PocketTtsLanguage::english);
    // Puts the step model of the other precision beside a complete fp16 pack, as an earlier switch
    // could have left it. The fp16 call must remove it without touching its own model.
    programkit::pocket::writeBytes(root / "flowlm_stepv2.mlmodelc" / "coremldata.bin", {1});
    ensure(PocketTtsLanguage::english);
    EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(root / "flowlm_step.mlmodelc"));
    // Zero requests show that the cached bundles were accepted as they are; only the absent side
    // files may cause traffic here.
    EXPECT_EQ(requestsFor("v2.1/english_2026-10/mimi_decoder.mlmodelc/coremldata.bin"), 0);

    // A bundle without its layout file is an interrupted download, not a cached pack.
    fs::remove(root / "mimi_decoder.mlmodelc" / "coremldata.bin");
    ensure(PocketTtsLanguage::english);
    // Exactly one request, counted together with the zero above: the damaged bundle is completed
    // by this call and by no earlier one.
    EXPECT_EQ(requestsFor("v2.1/english_2026-10/mimi_decoder.mlmodelc/coremldata.bin"), 1);
    EXPECT_TRUE(fs::exists(root / "mimi_decoder.mlmodelc" / "coremldata.bin"));
}

// A cached pack may lack side files, and ensure fetches just those. Which ones depends on the
// language: german needs only bos_before_voice.bin, while german_24l and english also need the
// speaker projection and the shared file at the top of the repository.
TEST_F(PocketDownloaderTest, BackfillsOfCachedPacks) {
    struct Row {
        PocketTtsLanguage language;
        std::string folder;
        bool projections;
    };
    for (const auto& row : std::vector<Row>{{PocketTtsLanguage::german, "v2.1/german", false},
                                            {PocketTtsLanguage::german24L, "v2.1/german_24l", true},
                                            {PocketTtsLanguage::english, "v2.1/english_2026-10", true}}) {
        SCOPED_TRACE(row.folder);
        serve(row.folder);
        const auto root = cachePack(row.language);
        const auto repo = root.parent_path().parent_path();
        // The rows share one cache folder. Without this, the file fetched for german_24l would
        // still be there for english, and the check for that row would prove nothing. Where there
        // is no such file, remove simply returns false.
        fs::remove(repo / "encoder_recover_pinv.bin");
        ensure(row.language);
        EXPECT_EQ(fs::file_size(root / "constants_bin" / "bos_before_voice.bin"), 4096u);
        EXPECT_EQ(fs::exists(root / "constants_bin" / "speaker_proj_weight.bin"), row.projections);
        EXPECT_EQ(fs::exists(repo / "encoder_recover_pinv.bin"), row.projections);
        // For german the count must be 0, not merely the file absent: a language without
        // projections does not even ask for one. Counts go by full path, so earlier rows do not
        // add to them.
        EXPECT_EQ(requestsFor(row.folder + "/constants_bin/speaker_proj_weight.bin"), row.projections ? 1 : 0);
        EXPECT_EQ(requestsFor(row.folder + "/constants_bin/bos_before_voice.bin"), 1);
        // Present now: a second call fetches nothing more.
        ensure(row.language);
        EXPECT_EQ(requestsFor(row.folder + "/constants_bin/bos_before_voice.bin"), 1);
    }
}

TEST_F(PocketDownloaderTest, BadSideFileBodiesAreNotStored) {
    // The lengths are wrong by a little only: 4092 is four bytes below 4096, and 131068 and 131076
    // lie four bytes either side of 131072. All three still divide by four, so a test for whole
    // floats would accept them; the exact length has to be compared.
    serve("v2.1/german_24l", {.bosBeforeVoiceBytes = 4092, .projectionBytes = 131068}, 131076);
    const auto root = cachePack(PocketTtsLanguage::german24L);
    // The call must return normally, as a failed side file is logged and does not make a usable
    // pack fail.
    ensure(PocketTtsLanguage::german24L);
    EXPECT_FALSE(fs::exists(root / "constants_bin" / "bos_before_voice.bin"));
    EXPECT_FALSE(fs::exists(root / "constants_bin" / "speaker_proj_weight.bin"));
    EXPECT_FALSE(fs::exists(root.parent_path().parent_path() / "encoder_recover_pinv.bin"));
    // Warnings reach the system log as errors.
    EXPECT_TRUE(loggedStarting(platform::LogType::error, "Failed to backfill bos_before_voice.bin for german_24l: "));
    EXPECT_TRUE(loggedStarting(platform::LogType::error, "Failed to fetch encoder_recover_pinv.bin: "));
    // The pack's own projection is reported at debug level only, unlike the other two files, so
    // its absence is treated as an ordinary case.
    EXPECT_TRUE(loggedStarting(platform::LogType::debug, "No speaker_proj_weight.bin for german_24l ("));
    // The constants still load, the short file having been kept out.
    EXPECT_FALSE(vocalith::PocketTtsConstantsLoader::load(root).bosBeforeVoice.has_value());
    // No leftovers of the refused writes.
    for (const auto& entry : fs::directory_iterator(root / "constants_bin")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".download-")) << entry.path();
    }
}

TEST_F(PocketDownloaderTest, UnreachableAndOfflineHubs) {
    // With the hub out of reach, a complete cached pack still works and the missing side file
    // costs only a log line. A language with nothing on disk has no such way out and must throw.
    ModelRegistry::setBaseURL("http://127.0.0.1:1");
    cachePack(PocketTtsLanguage::german);
    EXPECT_TRUE(ensure(PocketTtsLanguage::german));
    EXPECT_TRUE(loggedStarting(platform::LogType::error, "Failed to backfill bos_before_voice.bin for german: "));
    EXPECT_ANY_THROW(ensure(PocketTtsLanguage::italian));

    // Points back to the working hub before going offline. Otherwise the empty request list at the
    // end could be due to the bad address instead of offline mode.
    ModelRegistry::setBaseURL(hub_.baseURL());
    serve("v2.1/italian");
    ModelHub::setOfflineMode(true);
    EXPECT_TRUE(ensure(PocketTtsLanguage::german));
    const auto voice = caught<vocalith::DownloadError>([&] {
        Downloader::ensureVoice("nobody", PocketTtsLanguage::german,
                                Downloader::languageRoot(folder_.path(), PocketTtsLanguage::german));
    });
    ASSERT_TRUE(voice);
    // The message names the voice and the language, so a user can tell which file was wanted when
    // the network was off.
    EXPECT_NE(std::string(voice->what()).find("fetchFile(nobody voice prompt (german))"), std::string::npos)
        << voice->what();
    EXPECT_TRUE(hub_.requests().empty());
}

// The aneState placement needs a bundle that the others do without. When the download brings no
// pocket_state.mlmodelc, the call fails with modelNotFound and the full path, instead of returning
// a folder that cannot be used.
TEST_F(PocketDownloaderTest, StatePlacementNeedsTheStateModel) {
    serve("v2.1/spanish");
    const auto error = caught<vocalith::PocketTTSError>(
        [&] { ensure(PocketTtsLanguage::spanish, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), vocalith::PocketTTSErrorCases::Case::modelNotFound);
    const auto root = Downloader::languageRoot(folder_.path(), PocketTtsLanguage::spanish);
    EXPECT_NE(std::string(error->what()).find((root / "pocket_state.mlmodelc").string() + "."), std::string::npos);
    // The files that did arrive stay on disk, so a later call with another placement can build on
    // them.
    EXPECT_TRUE(fs::exists(root / "mimi_decoder.mlmodelc"));
}

TEST_F(PocketDownloaderTest, Voices) {
    serve("v2.1/german");
    const auto root = cachePack(PocketTtsLanguage::german);
    const auto empty =
        caught<vocalith::PocketTTSError>([&] { Downloader::ensureVoice("", PocketTtsLanguage::german, root); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(empty->what()), "Processing failed: Invalid voice name: ");

    // The "../" does not lead out of constants_bin: the name comes down to "alba", which is read
    // from the cache with its 6 layers and without a request.
    const auto cached = Downloader::ensureVoice("../alba", PocketTtsLanguage::german, root);
    EXPECT_EQ(cached.cacheSnapshot->layers.size(), 6u);
    EXPECT_TRUE(hub_.requests().empty());

    // Removing the file forces the fetch path for the same voice. The single request after it
    // covers this call alone, since the cached read above made none.
    fs::remove(root / "constants_bin" / "alba.safetensors");
    const auto fetched = Downloader::ensureVoice("alba", PocketTtsLanguage::german, root);
    EXPECT_EQ(fetched.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_EQ(requestsFor("v2.1/german/constants_bin/alba.safetensors"), 1);

    // A body that is no voice is refused before it is stored.
    hub_.addFile(kPocketRepo, "main", "v2.1/german/constants_bin/bad.safetensors", "not a voice at all");
    EXPECT_TRUE(
        caught<vocalith::PocketTtsLoadError>([&] { Downloader::ensureVoice("bad", PocketTtsLanguage::german, root); }));
    // A stored bad body would be found as a cached voice by the next call, which would then fail
    // again without asking the hub.
    EXPECT_FALSE(fs::exists(root / "constants_bin" / "bad.safetensors"));
    // Nothing is published under this name. Only the fact that something is thrown is checked, not
    // its type.
    const auto missing =
        caught<std::exception>([&] { Downloader::ensureVoice("ghost", PocketTtsLanguage::german, root); });
    EXPECT_TRUE(missing);
}

// The language folder is a link to a pack elsewhere that is complete apart from
// bos_before_voice.bin. Following the link would start a backfill and write into that other
// folder, so both entry points must throw before any request or write.
TEST_F(PocketDownloaderTest, LinkedPackFolderIsRefused) {
    serve("v2.1/german");
    TempFolder elsewhere;
    const auto root = Downloader::languageRoot(folder_.path(), PocketTtsLanguage::german);
    // Only the parent is created: the link itself has to take the place of the language folder,
    // and creating it would fail if that folder existed.
    fs::create_directories(root.parent_path());
    programkit::pocket::writeConstants(elsewhere.path(), {.bosBeforeVoiceBytes = std::nullopt});
    for (const auto* bundle : kGpuBundles)
        programkit::pocket::writeBytes(elsewhere.path() / bundle / "coremldata.bin", {1});
    fs::create_directory_symlink(elsewhere.path(), root);
    EXPECT_THROW(ensure(PocketTtsLanguage::german), fs::filesystem_error);
    EXPECT_THROW(Downloader::ensureVoice("alba2", PocketTtsLanguage::german, root), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "constants_bin" / "bos_before_voice.bin"));
    EXPECT_TRUE(hub_.requests().empty());
}

// Two encoders with different rules. The shared one lies at the top of the repository folder, and
// failing to get it throws. The one in a language pack is optional: failures give an empty result
// and a log line, so the caller can use the shared one.
TEST_F(PocketDownloaderTest, MimiEncoders) {
    serve("v2.1/french_24l");
    const auto shared = Downloader::ensureMimiEncoder(folder_.path());
    EXPECT_EQ(shared, Downloader::repositoryFolder(folder_.path()) / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(shared / "coremldata.bin"));
    // The second call returns the same path from disk, which the count of 1 below confirms.
    EXPECT_EQ(Downloader::ensureMimiEncoder(folder_.path()), shared);
    EXPECT_EQ(requestsFor("mimi_encoderv2.mlmodelc/coremldata.bin"), 1);

    const auto local = Downloader::ensurePackMimiEncoder(PocketTtsLanguage::french24L, folder_.path());
    ASSERT_TRUE(local);
    EXPECT_EQ(*local,
              Downloader::languageRoot(folder_.path(), PocketTtsLanguage::french24L) / "mimi_encoderv3.mlmodelc");
    EXPECT_TRUE(fs::exists(*local / "coremldata.bin"));

    // Not published for this pack (the listing fails): the caller falls back, after a warning.
    serve("v2.1/italian", {.packEncoder = false});
    EXPECT_FALSE(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::italian, folder_.path()));
    EXPECT_TRUE(loggedStarting(platform::LogType::error, "Failed to fetch per-language Mimi encoder for italian: "));

    // Published without its layout file: cleared and fetched once more, then given up.
    hub_.addFile(kPocketRepo, "main", "v2.1/spanish/mimi_encoderv3.mlmodelc/weights/weight.bin", "w");
    EXPECT_FALSE(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::spanish, folder_.path()));
    EXPECT_EQ(requestsFor("v2.1/spanish/mimi_encoderv3.mlmodelc/weights/weight.bin"), 2);
    EXPECT_TRUE(loggedStarting(platform::LogType::error,
                               "Per-language Mimi encoder bundle for spanish is corrupt after resume;"));

    ModelHub::setOfflineMode(true);
    EXPECT_FALSE(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::german, folder_.path()));
    EXPECT_TRUE(loggedStarting(platform::LogType::error, "Failed to fetch per-language Mimi encoder for german: "));
    // The shared encoder fetched earlier would satisfy the call even offline, so it has to go
    // before the failure can be seen.
    fs::remove_all(shared);
    EXPECT_TRUE(caught<vocalith::DownloadError>([&] { Downloader::ensureMimiEncoder(folder_.path()); }));
}

}  // namespace
