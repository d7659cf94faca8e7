/*
 * Drives the StyleTTS2 downloader against a loopback hub and a temporary folder, and judges it by
 * three things: the requests the hub saw, the files on disk and the lines logged. A test decides
 * what the hub serves and what is already cached, calls an ensure function, then compares. Files
 * made locally hold "local" and most of those served hold "hub", so content can tell which side a
 * file came from. The hub keeps counting through a whole test, so later steps compare against a
 * count taken just before them.
 */
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace Downloader = vocalith::StyleTTS2ResourceDownloader;
using testsupport::caught;
using testsupport::LoopbackHub;
using harness::TempFolder;
using vocalith::ModelHub;
using vocalith::StyleTTS2Error;
using Log = platform::LogType;

const std::string kStyleRepo = "Quorvane/StyleTTS-2-coreml";
// Prefix of the bundles inside the repository. It is dropped on disk:
// "iteration_3/compiled/bert_fp16_t64.mlmodelc" arrives as "styletts2/bert_fp16_t64.mlmodelc".
const std::string kStyleSub = "iteration_3/compiled/";
const std::string kKokoroRepo = "Quorvane/kokoro-82m-coreml";
const std::string kDownloaderCategory = "StyleTTS2ResourceDownloader";

// Has to match the downloader's own default set. CachedDefaultsMakeNoRequest writes just these
// bundles, so a default missing from this list would count as absent and cause a download.
const std::vector<std::string> kStyleDefaults{
    "text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
    "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
    "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
    "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
// Two bundles for each of the sizes 64, 128 and 256. The hub serves them beside the defaults, so a
// default download that also pulled buckets would show up as extra requests.
const std::vector<std::string> kStyleBuckets{"bert_fp16_t64.mlmodelc",  "fused_diffusion_sampler_fp16_t64.mlmodelc",
                                             "bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                                             "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"};

// Writes just coremldata.bin, which is enough for the downloader to take the bundle as present.
// Existing content is overwritten, while other files in the bundle stay.
void writeLocalBundle(const fs::path& bundle) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin") << "local";
}

class StyleDownloaderTest : public ::testing::Test {
protected:
    // Gives each bundle a single file. A test that needs weights adds them itself.
    void serveStyle() {
        for (const auto* names : {&kStyleDefaults, &kStyleBuckets})
            for (const auto& name : *names)
                hub_.addFile(kStyleRepo, "main", kStyleSub + name + "/coremldata.bin", "hub");
    }
    void serveKokoro() {
        hub_.addFile(kKokoroRepo, "main", "G2PEncoder.mlmodelc/coremldata.bin", "hub");
        hub_.addFile(kKokoroRepo, "main", "G2PDecoder.mlmodelc/coremldata.bin", "hub");
        hub_.addFile(kKokoroRepo, "main", "g2p_vocab.json", "{}");
        hub_.addFile(kKokoroRepo, "main", "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    }
    fs::path styleFolder() const { return folder_.path() / "styletts2"; }
    std::string styleFile(const std::string& name) const {
        return LoopbackHub::resolvePath(kStyleRepo, "main", kStyleSub + name + "/coremldata.bin");
    }

    testsupport::LoopbackHubSession session_;
    // Refers into session_, so session_ must stay declared above it: members are initialised in
    // declaration order.
    testsupport::LoopbackHub& hub_ = session_.hub();
    TempFolder folder_;
    testsupport::LogCapture log_;
};

TEST_F(StyleDownloaderTest, CachedDefaultsMakeNoRequest) {
    for (const auto& name : kStyleDefaults) writeLocalBundle(styleFolder() / name);
    EXPECT_EQ(Downloader::ensureDefaultModels(folder_.path()), styleFolder());
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(log_.lines(kDownloaderCategory, Log::info),
              std::vector<std::string>{"StyleTTS2 default models found in cache at " + styleFolder().string()});
}

TEST_F(StyleDownloaderTest, MissingOrUnfinishedDefaultsAreFetchedInOneDownload) {
    serveStyle();
    // Gives one bundle a second file, so the rows can tell a full fetch from a partial one and can
    // check the order of requests.
    const std::string weights = kStyleSub + "ref_encoder_fp16.mlmodelc/weights/weight.bin";
    hub_.addFile(kStyleRepo, "main", weights, "weights");
    const std::string weightsPath = LoopbackHub::resolvePath(kStyleRepo, "main", weights);
    struct Row {
        std::string label;
        // Receives a complete bundle and damages it in the way the label says.
        std::function<void(const fs::path&)> spoil;  // of the ref encoder bundle
        std::vector<std::string> fetched;
    };
    const std::vector<Row> rows{
        {"missing",
         [](const fs::path& bundle) { fs::remove_all(bundle); },
         {weightsPath, styleFile("ref_encoder_fp16.mlmodelc")}},  // the bundle's data last: it marks it whole
        {"without its data",
         [](const fs::path& bundle) { fs::remove(bundle / "coremldata.bin"); },
         {styleFile("ref_encoder_fp16.mlmodelc")}},
        // A transfer cut short leaves its ".partial": the bundle is finished, not trusted as it is.
        {"interrupted",
         [](const fs::path& bundle) {
             // coremldata.bin stays in place, so this row shows that its presence alone does not
             // make a bundle count as cached when a ".partial" file is left in it.
             fs::remove(bundle / "weights" / "weight.bin");
             std::ofstream(bundle / "weights" / "weight.bin.partial") << "wei";
         },
         {weightsPath}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        log_.clear();
        // Restores the full set before each row, so that only the damage done by spoil differs
        // from a complete cache.
        for (const auto& name : kStyleDefaults) writeLocalBundle(styleFolder() / name);
        const fs::path bundle = styleFolder() / "ref_encoder_fp16.mlmodelc";
        fs::create_directories(bundle / "weights");
        std::ofstream(bundle / "weights" / "weight.bin") << "weights";
        row.spoil(bundle);
        // Earlier rows have already added to the hub's list. Only the requests from this index on
        // belong to this row, and they are compared in order.
        const auto before = hub_.fileRequests().size();
        EXPECT_EQ(Downloader::ensureDefaultModels(folder_.path()), styleFolder());
        const auto after = hub_.fileRequests();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
                  row.fetched);
        // Holds for each row: a missing or cut-short file was fetched in full, and an intact one
        // kept its content.
        EXPECT_EQ(harness::TempFolder::read(bundle / "weights" / "weight.bin"), "weights");
        EXPECT_FALSE(fs::exists(bundle / "weights" / "weight.bin.partial"));
        EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
        EXPECT_EQ(
            log_.lines(kDownloaderCategory, Log::info),
            std::vector<std::string>{"Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"});
    }
}

TEST_F(StyleDownloaderTest, BucketsFetchOnlyWhatIsMissingIntoTheFoldersParent) {
    serveStyle();
    writeLocalBundle(styleFolder() / "bert_fp16_t128.mlmodelc");
    // Takes the styletts2 folder itself, unlike ensureDefaultModels, which takes the folder above
    // it. Of the two bundles for 128 one is already there, hence "(1 bundles)" and a single
    // request.
    Downloader::ensureBucket(128, styleFolder());
    EXPECT_EQ(log_.lines(kDownloaderCategory, Log::info),
              std::vector<std::string>{"Fetching StyleTTS2 bucket T=128 (1 bundles)"});
    EXPECT_EQ(hub_.fileRequests(), std::vector<std::string>{styleFile("fused_diffusion_sampler_fp16_t128.mlmodelc")});
    EXPECT_TRUE(fs::exists(styleFolder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "coremldata.bin"));
    // This nested folder would appear if the argument were treated as the models root.
    EXPECT_FALSE(fs::exists(styleFolder() / "styletts2"));
    EXPECT_EQ(harness::TempFolder::read(styleFolder() / "bert_fp16_t128.mlmodelc" / "coremldata.bin"), "local");

    // Complete: nothing logged, nothing asked. A trailing separator names the same folder.
    log_.clear();
    const auto before = hub_.requests().size();
    Downloader::ensureBucket(128, styleFolder() / "");
    EXPECT_TRUE(log_.lines(kDownloaderCategory, Log::info).empty());
    EXPECT_EQ(hub_.requests().size(), before);

    // Repeats the trailing separator with bundles that must be fetched. parent_path() of
    // "x/styletts2/" is "x/styletts2", not "x", so taking the parent without dropping the
    // separator would put the files one level too deep.
    Downloader::ensureBucket(64, styleFolder() / "");
    EXPECT_TRUE(fs::exists(styleFolder() / "bert_fp16_t64.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(log_.has(kDownloaderCategory, Log::info, "Fetching StyleTTS2 bucket T=64 (2 bundles)"));

    // Only exact bucket sizes are accepted. 100 is not rounded up to 128, 512 is not lowered to
    // 256, and the error carries the number that was asked for.
    for (const int size : {100, 0, -64, 512}) {
        const auto error = caught<StyleTTS2Error>([&] { Downloader::ensureBucket(size, styleFolder()); });
        ASSERT_TRUE(error) << size;
        EXPECT_EQ(error->as<StyleTTS2Error::NoBucketAvailable>()->tokenCount, size);
    }
}

TEST_F(StyleDownloaderTest, G2PAssetsAndLexiconComeFromTheKokoroRepository) {
    serveKokoro();
    Downloader::ensureG2PAssets(folder_.path());
    const fs::path kokoro = folder_.path() / "kokoro";
    for (const auto* name :
         {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(kokoro / name)) << name;
    EXPECT_TRUE(log_.has(kDownloaderCategory, Log::info,
                         "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026"));
    log_.clear();
    // Counted after the first call, so the comparison shows that the second one found the three
    // assets and asked the hub for nothing.
    const auto before = hub_.requests().size();
    Downloader::ensureG2PAssets(folder_.path());
    EXPECT_EQ(hub_.requests().size(), before);
    EXPECT_TRUE(log_.records(kDownloaderCategory).empty());

    const std::string lexiconPath = LoopbackHub::resolvePath(kKokoroRepo, "main", "us_lexicon_cache.json");
    EXPECT_EQ(Downloader::ensureLexiconCache(folder_.path()), kokoro);
    EXPECT_EQ(Downloader::ensureLexiconCache(folder_.path()), kokoro);
    // One request for two calls: the second found the file that the first had stored.
    EXPECT_EQ(hub_.requestCount(lexiconPath), 1);
    EXPECT_EQ(harness::TempFolder::read(kokoro / "us_lexicon_cache.json"), R"({"lower": {}, "caseSensitive": {}})");
}

TEST_F(StyleDownloaderTest, LexiconPresentOrRefused) {
    serveKokoro();
    const std::string lexiconPath = LoopbackHub::resolvePath(kKokoroRepo, "main", "us_lexicon_cache.json");
    // Present: returned without a request.
    folder_.write("present/kokoro/us_lexicon_cache.json", "{}");
    EXPECT_EQ(Downloader::ensureLexiconCache(folder_ / "present"), folder_ / "present" / "kokoro");
    EXPECT_TRUE(hub_.requests().empty());

    // A "kokoro" link that leads out of the models root is never written through.
    TempFolder outside;
    fs::create_directories(folder_ / "linked");
    fs::create_directory_symlink(outside.path(), folder_ / "linked" / "kokoro");
    const auto linked = caught<StyleTTS2Error>([&] { Downloader::ensureLexiconCache(folder_ / "linked"); });
    ASSERT_TRUE(linked);
    // Only the start is fixed, the file name included; what follows the last colon is the
    // underlying reason.
    EXPECT_TRUE(std::string(linked->what()).starts_with("StyleTTS2 download failed: us_lexicon_cache.json: "))
        << linked->what();
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // Offline: refused before any request.
    ModelHub::setOfflineMode(true);
    const auto offline = caught<StyleTTS2Error>([&] { Downloader::ensureLexiconCache(folder_ / "offline"); });
    // Switched back before the assertion, because a failing ASSERT_TRUE returns from the test and
    // would leave offline mode on for whatever runs next.
    ModelHub::setOfflineMode(false);
    ASSERT_TRUE(offline);
    // The count covers the whole test so far, so it also shows that the linked folder was refused
    // before the lexicon was requested.
    EXPECT_EQ(hub_.requestCount(lexiconPath), 0);

    // A failed fetch leaves nothing behind.
    hub_.respondNext(lexiconPath, testsupport::CannedResponse::json(404, "{}"));
    // The hub does serve this file; the 404 queued above replaces its answer, so the failure comes
    // from the response and not from a missing entry.
    const auto missing = caught<StyleTTS2Error>([&] { Downloader::ensureLexiconCache(folder_ / "fresh"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), StyleTTS2Error::Case::downloadFailed);
    EXPECT_FALSE(fs::exists(folder_ / "fresh" / "kokoro" / "us_lexicon_cache.json"));
}

TEST_F(StyleDownloaderTest, FailuresNameWhatWasBeingFetched) {
    // Nothing served: each download fails as the hub's download does, described after a prefix.
    const auto hubFailure = [&](vocalith::Repo repo, const std::optional<std::string>& variant) {
        // Makes the same download directly to obtain the hub's own message, so the expectations
        // below pin only the prefix and do not copy the hub's wording.
        try {
            ModelHub::download(repo, folder_ / "probe", variant);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("<none>");
    };
    const auto failure = [](const std::function<void()>& body) {
        const auto error = caught<StyleTTS2Error>(body);
        return error ? std::string(error->what()) : std::string("<none>");
    };
    EXPECT_EQ(failure([&] { Downloader::ensureDefaultModels(folder_.path()); }),
              "StyleTTS2 download failed: " + hubFailure(vocalith::Repo::styletts2, std::nullopt));
    // The bucket size appears in two forms, "T=64" in the message and "t64" as the variant passed
    // to the hub.
    EXPECT_EQ(failure([&] { Downloader::ensureBucket(64, styleFolder()); }),
              "StyleTTS2 download failed: bucket T=64 \u2014 " + hubFailure(vocalith::Repo::styletts2, "t64"));
    EXPECT_EQ(failure([&] { Downloader::ensureG2PAssets(folder_.path()); }),
              "StyleTTS2 download failed: kokoro G2P assets: " + hubFailure(vocalith::Repo::kokoro, "g2p-only"));
}

// The kokoro folder's G2P files are fetched by the Kokoro engines too: a StyleTTS2 (or Verdane)
// fill-in and a Kokoro one at once take turns on the folder's lock, and the one that waited finds
// what the other fetched. Without turns both fetch in nearly every round.
TEST_F(StyleDownloaderTest, StyleTTS2AndKokoroFillingTheG2PFolderFetchItOnce) {
    const std::vector<std::string> files{"G2PEncoder.mlmodelc/coremldata.bin", "G2PEncoder.mlmodelc/model.mil",
                                         "G2PDecoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/weights/weight.bin",
                                         "g2p_vocab.json"};
    // Each file's content starts with its own path, so a swapped or truncated file fails the
    // comparison after the round.
    for (const std::string& file : files) hub_.addFile(kKokoroRepo, "main", file, file + std::string(4096, 'w'));
    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        // Both sides must start from an empty folder in each round, or later rounds would find the
        // files and fetch nothing.
        fs::remove_all(folder_.path() / "kokoro");
        const auto outcomes = testsupport::runInChildrenTogether(2, [&](int index) {
            if (index == 0)
                Downloader::ensureG2PAssets(folder_.path());
            else
                vocalith::KokoroAneResourceDownloader::ensureG2PAssets(folder_.path());
            return 0;
        });
        for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.passed()) << round << " " << outcome.describe();
        for (const std::string& file : files)
            EXPECT_TRUE(TempFolder::read(folder_.path() / "kokoro" / file) == file + std::string(4096, 'w'))
                << round << " " << file;
    }
    // Counts add up over the rounds: six rounds with one fetch each give 6, whereas both sides
    // fetching each time would give 12.
    for (const std::string& file : files)
        EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(kKokoroRepo, "main", file)), rounds) << file;
}

TEST_F(StyleDownloaderTest, FolderRule) {
    serveStyle();
    serveKokoro();
    // Without a folder argument the models go below HOME, so it must point into the temporary
    // folder before the first call; otherwise the test would fill the user's real cache.
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    const fs::path models = folder_.path() / ".cache" / "vocalith" / "Models";
    EXPECT_EQ(Downloader::cacheRoot(std::nullopt), models);
    EXPECT_TRUE(fs::is_directory(models));
    EXPECT_EQ(Downloader::ensureDefaultModels(std::nullopt), models / "styletts2");
    EXPECT_EQ(Downloader::ensureLexiconCache(std::nullopt), models / "kokoro");
    Downloader::ensureG2PAssets(std::nullopt);
    EXPECT_TRUE(fs::exists(models / "kokoro" / "g2p_vocab.json"));
    EXPECT_TRUE(fs::exists(models / "styletts2" / "decoder_upsample_fp16.mlmodelc" / "coremldata.bin"));

    const fs::path d = folder_ / "D";
    // A folder given by the caller is the root as it stands, with no ".cache/vocalith/Models"
    // added below it.
    EXPECT_EQ(Downloader::cacheRoot(d), d);
    EXPECT_EQ(Downloader::ensureDefaultModels(d), d / "styletts2");
    EXPECT_EQ(Downloader::ensureLexiconCache(d), d / "kokoro");
}

}  // namespace
