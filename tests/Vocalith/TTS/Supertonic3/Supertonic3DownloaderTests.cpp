/*
 * Runs the Supertonic3 downloader against a hub on the loopback interface and checks what it
 * requests, writes and logs. The fixture owns the hub session, a temporary folder and a log
 * capture; serveAll fills the hub, while writeLocal lays out a cache as if it had been downloaded.
 * Tests then call ensureModels or the voice functions and compare the hub's request list with the
 * files on disk. Served files contain "hub" and cached ones "local".
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace SupertonicDownloader = vocalith::Supertonic3ResourceDownloader;
using namespace vocalith;
using testsupport::caught;
using testsupport::LoopbackHub;
using Log = platform::LogType;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

const std::string kSuperRepo = "Quorvane/supertonic-3-coreml";
const std::string kSuperCategory = "Supertonic3ResourceDownloader";

// Builds 16 bundle names: 4 fixed ones and, for each of 3 quantizations, one without a bucket and
// 3 with. This is more than a single variant needs, so a download that takes too much can be
// noticed.
std::vector<std::string> superEveryBundle() {
    std::vector<std::string> names{"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc",
                                   "VectorEstimator_v2.mlmodelc"};
    for (const std::string q : {"int8", "int6", "int4"}) {
        names.push_back("VectorEstimatorVariants/VectorEstimator_v2_" + q + ".mlmodelc");
        for (const int bucket : {128, 256, 512})
            names.push_back("VectorEstimatorVariants/VectorEstimator_v2_L" + std::to_string(bucket) + "_" + q +
                            ".mlmodelc");
    }
    return names;
}

// The required files of a variant as they lie on disk: bundles by their data file.
std::set<std::string> superOnDisk(const fs::path& folder) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        // Leaves out hidden entries at the top of the folder, as they are not model files. A
        // leftover such as "tts.json.partial" does not begin with a dot and would still be
        // counted.
        if (relative.starts_with(".")) continue;
        found.insert(relative);
    }
    return found;
}

class Supertonic3DownloaderTest : public ::testing::Test {
protected:
    // One data file stands for a whole bundle. Tests that want a failing or nearly empty hub leave
    // this call out.
    void serveAll() {
        for (const auto& name : superEveryBundle()) hub_.addFile(kSuperRepo, "main", name + "/coremldata.bin", "hub");
        hub_.addFile(kSuperRepo, "main", "tts.json", "{}");
        hub_.addFile(kSuperRepo, "main", "unicode_indexer.json", "[]");
    }
    // A name ending in .mlmodelc becomes a folder with coremldata.bin inside, other names become
    // plain files. For tts.json just the parent folder is created; otherwise a folder would take
    // the file's place.
    void writeLocal(const fs::path& root, const std::set<std::string>& names) {
        for (const auto& name : names) {
            const fs::path path = root / "supertonic-3" / name;
            fs::create_directories(name.ends_with(".mlmodelc") ? path : path.parent_path());
            std::ofstream(name.ends_with(".mlmodelc") ? path / "coremldata.bin" : path) << "local";
        }
    }

    // The order of these members matters: hub_ refers into session_, so the session must be
    // constructed before it and destroyed after it.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder folder_;
    testsupport::LogCapture log_;
};

// A complete cache is recognised from the disk alone. The check covers requests of any kind,
// listings included, and the single info line rules out a download message beside it.
TEST_F(Supertonic3DownloaderTest, CompleteCacheMakesNoRequest) {
    const auto required = ModelNames::Supertonic3::requiredFiles(std::string("ane-int4"));
    writeLocal(folder_.path(), required);
    const fs::path repo = folder_.path() / "supertonic-3";
    EXPECT_EQ(SupertonicDownloader::ensureModels(folder_.path(), "ane-int4"), repo);
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(log_.lines(kSuperCategory, Log::info),
              std::vector<std::string>{"Supertonic-3 assets found in cache at " + repo.string()});
}

TEST_F(Supertonic3DownloaderTest, AMissingOrUnfinishedBucketIsFetched) {
    serveAll();
    const std::string bucket = "VectorEstimatorVariants/VectorEstimator_v2_L512_int4.mlmodelc";
    // Both passes start from a complete cache and damage one bucket of three, once by removing the
    // whole bundle and once by leaving it with an unfinished file. A check for the bundle's folder
    // alone would miss the second case.
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        harness::TempFolder root;
        writeLocal(root.path(), ModelNames::Supertonic3::requiredFiles(std::string("ane-int4")));
        const fs::path bundle = root.path() / "supertonic-3" / bucket;
        if (partial) {
            // A transfer cut short: its ".partial" is finished, not trusted as it is.
            fs::remove(bundle / "coremldata.bin");
            // "h" is the first byte of the served "hub", so the transfer can be taken up from
            // there.
            std::ofstream(bundle / "coremldata.bin.partial") << "h";
        } else {
            fs::remove_all(bundle);
        }
        // The hub and the log outlive a pass, so the log is cleared and the requests are counted
        // from here; otherwise the first pass could satisfy the checks of the second.
        log_.clear();
        const auto before = hub_.fileRequests().size();
        SupertonicDownloader::ensureModels(root.path(), "ane-int4");
        EXPECT_GT(hub_.fileRequests().size(), before);
        EXPECT_TRUE(
            log_.has(kSuperCategory, Log::info, "Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
        EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
        EXPECT_FALSE(fs::exists(bundle / "coremldata.bin.partial"));
    }
}

TEST_F(Supertonic3DownloaderTest, EachVariantFetchesItsOwnFiles) {
    serveAll();
    const std::string variants = "VectorEstimatorVariants/VectorEstimator_v2_";
    struct Row {
        VE option;
        std::set<std::string> estimators;
    };
    // The fp16 and dynamic options need one estimator, the bucketed one needs the three lengths
    // 128, 256 and 512 but not the estimator without a length.
    const std::vector<Row> rows{
        {VE::fp16Dynamic(), {"VectorEstimator_v2.mlmodelc/coremldata.bin"}},
        {VE::dynamic(Q::int8), {variants + "int8.mlmodelc/coremldata.bin"}},
        {VE::aneBucketed(Q::int6),
         {variants + "L128_int6.mlmodelc/coremldata.bin", variants + "L256_int6.mlmodelc/coremldata.bin",
          variants + "L512_int6.mlmodelc/coremldata.bin"}},
    };
    for (const auto& row : rows) {
        harness::TempFolder root;
        const fs::path repo = SupertonicDownloader::ensureModels(root.path(), row.option.downloadVariant());
        // These 5 files are common to the variants. With the estimators the folder must hold
        // exactly 6 or 8 files, so fetching another variant's bundle fails the test as surely as
        // missing one.
        std::set<std::string> expected{"TextEncoder_v2.mlmodelc/coremldata.bin",
                                       "DurationPredictor_v2.mlmodelc/coremldata.bin",
                                       "Vocoder.mlmodelc/coremldata.bin", "tts.json", "unicode_indexer.json"};
        expected.insert(row.estimators.begin(), row.estimators.end());
        EXPECT_EQ(superOnDisk(repo), expected) << row.option.downloadVariant().value_or("fp16");
    }
}

// Nothing is served, so the download has to fail. A direct hub download of the same variant
// supplies the error text, which ensureModels must repeat behind its own prefix. The probe uses a
// separate folder so that it leaves nothing in the root under test.
TEST_F(Supertonic3DownloaderTest, DownloadFailureNamesTheHubError) {
    // If the probe does not throw, this text stays and the comparison at the end fails.
    std::string hubText = "<none>";
    try {
        ModelHub::download(Repo::supertonic3, folder_ / "probe", std::string("dyn-int4"));
    } catch (const std::exception& error) {
        hubText = error.what();
    }
    const auto error =
        caught<Supertonic3Error>([&] { SupertonicDownloader::ensureModels(folder_.path(), "dyn-int4"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "Supertonic3 download failed: " + hubText);
}

// Follows one voice through three states: fetched, found in the cache, and impossible to get. The
// steps build on one another, as the second needs the file left by the first.
TEST_F(Supertonic3DownloaderTest, OneVoiceIsFetchedAloneThenCached) {
    for (const char* voice : {"F1", "F2", "M1"})
        hub_.addFile(kSuperRepo, "main", std::string("voice_styles/") + voice + ".json",
                     supertonic_tests::voiceJson().dump());
    hub_.addFile(kSuperRepo, "main", "tts.json", "{}");
    const fs::path file = SupertonicDownloader::downloadVoiceStyle(Supertonic3Voice::f2, folder_.path());
    EXPECT_EQ(file, folder_.path() / "supertonic-3" / "voice_styles" / "F2.json");
    // The whole list is compared, so fetching a neighbouring voice or tts.json along with F2 would
    // fail.
    EXPECT_EQ(hub_.fileRequests(),
              std::vector<std::string>{LoopbackHub::resolvePath(kSuperRepo, "main", "voice_styles/F2.json")});
    EXPECT_FALSE(fs::exists(folder_.path() / "supertonic-3" / "voice_styles" / "F1.json"));
    EXPECT_TRUE(log_.has(kSuperCategory, Log::info, "Downloading Supertonic-3 voice F2 from HuggingFace\u2026"));

    log_.clear();
    // Counts listings as well as files: loading a cached voice must not even ask the hub what it
    // has.
    const auto before = hub_.requests().size();
    const auto style = SupertonicDownloader::loadVoiceStyle(Supertonic3Voice::f2, folder_.path());
    EXPECT_EQ(hub_.requests().size(), before);
    EXPECT_EQ(style.name, "F2");
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(log_.lines(kSuperCategory, Log::info), std::vector<std::string>{"Supertonic-3 voice F2 found in cache"});

    // Not in the listing: nothing fetched, and the file still missing is an error.
    const auto missing = caught<Supertonic3Error>(
        [&] { SupertonicDownloader::downloadVoiceStyle(Supertonic3Voice::m4, folder_.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->what()), "Supertonic3 download failed: voice M4 missing after download");
    // A hub failure is named with the voice.
    hub_.respondNext(LoopbackHub::treePath(kSuperRepo, "main", "voice_styles"),
                     testsupport::CannedResponse::json(404, "{}"), 10);
    const auto failed = caught<Supertonic3Error>(
        [&] { SupertonicDownloader::downloadVoiceStyle(Supertonic3Voice::m5, folder_.path()); });
    ASSERT_TRUE(failed);
    // Just the beginning is compared; what follows the voice's name is the hub's own message.
    EXPECT_TRUE(std::string(failed->what()).starts_with("Supertonic3 download failed: voice M5: ")) << failed->what();
}

TEST_F(Supertonic3DownloaderTest, DefaultRootIsInTheSynthesisCache) {
    serveAll();
    // Has to be set before the calls below, since the default root is derived from HOME. It also
    // keeps the test out of the real home folder.
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    const fs::path models = folder_.path() / ".cache" / "vocalith" / "Models";
    EXPECT_EQ(SupertonicDownloader::cacheRoot(std::nullopt), models);
    // With neither a root nor a variant given, the fp16 estimator is fetched, which is the bundle
    // checked next.
    EXPECT_EQ(SupertonicDownloader::ensureModels(std::nullopt, std::nullopt), models / "supertonic-3");
    EXPECT_TRUE(fs::exists(models / "supertonic-3" / "VectorEstimator_v2.mlmodelc" / "coremldata.bin"));
}

}  // namespace
