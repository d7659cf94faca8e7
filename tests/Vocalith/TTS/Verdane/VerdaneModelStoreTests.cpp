/*
 * Tests how Verdane model bundles reach the disk and how the store opens them. The downloader
 * accepts a complete local folder without touching the network and otherwise fetches from a
 * loopback hub, whose request list shows which path was taken. The store then loads the encoder in
 * loadIfNeeded and opens a synthesizer bucket when a frame count first needs it. Captured log
 * lines show how often each model was opened, and the error cases tell an unloaded store, a bad
 * model and a missing file apart.
 */
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneResourceDownloader.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/compact/VerdaneStandIns.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::VerdaneError;
using vocalith::VerdaneModelStore;
using vocalith::VerdaneVariant;
using Case = vocalith::VerdaneErrorCases::Case;
using Log = platform::LogType;

class VerdaneStoreTest : public ::testing::Test {
protected:
    // Counts requests for file contents, whose paths contain "/resolve/", and leaves out other hub
    // traffic. Each comparison adds 0 or 1.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests()) count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }
    fs::path micro() const { return folder_ / "verdane-v2-coreml" / "micro"; }

    testsupport::LoopbackHubSession session_;
    // Refers into session_, so it must be declared after it.
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder folder_{"verdane-store"};
    testsupport::LogCapture log_;
};

TEST_F(VerdaneStoreTest, NineCompleteBundlesMakeNoRequest) {
    testsupport::writeVerdaneModels(micro(), VerdaneVariant::micro);
    EXPECT_EQ(vocalith::VerdaneResourceDownloader::ensureModels(VerdaneVariant::micro, folder_.path()), micro());
    // Not even a listing may be requested when the bundles are complete, so a filled cache works
    // without a network.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(log_.lines("VerdaneResourceDownloader", Log::info),
              std::vector<std::string>{"Verdane micro models found in cache at " + micro().string()});
}

TEST_F(VerdaneStoreTest, OneMissingOrIncompleteBundleDownloadsTheRepository) {
    // Both variants are served up front because the cases below use both.
    for (const VerdaneVariant variant : {VerdaneVariant::micro, VerdaneVariant::nano})
        testsupport::serveVerdaneModels(hub_, variant);
    struct SpoilCase {
        const char* name;
        VerdaneVariant variant;
        std::function<void(const fs::path&)> spoil;
    };
    // A bundle folder alone does not count as complete: the second case keeps encoder.mlmodelc but
    // removes its coremldata.bin, and that must trigger a download too.
    const std::vector<SpoilCase> cases{
        {"one bucket missing", VerdaneVariant::micro,
         [](const fs::path& folder) { fs::remove_all(folder / "synthesizer_f640.mlmodelc"); }},
        {"an encoder without its data", VerdaneVariant::nano,
         [](const fs::path& folder) { fs::remove(folder / "encoder.mlmodelc" / "coremldata.bin"); }},
        {"nothing there", VerdaneVariant::micro, [](const fs::path& folder) { fs::remove_all(folder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::TempFolder root("verdane-fetch");
        const fs::path folder =
            root / "verdane-v2-coreml" / std::string(vocalith::VerdaneVariants::rawValue(c.variant));
        // Starts from a complete set and then damages it, so the damage is the sole reason for a
        // download.
        testsupport::writeVerdaneModels(folder, c.variant);
        c.spoil(folder);
        // The hub and its request list live through the whole loop, so each case compares against
        // the count before its own call.
        const std::size_t before = fileRequests();
        EXPECT_EQ(vocalith::VerdaneResourceDownloader::ensureModels(c.variant, root.path()), folder);
        EXPECT_GT(fileRequests(), before);
        VerdaneModelStore store(c.variant, root.path(), MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        // 600 frames need the 640 bucket, the very bundle that the first case removed, so this
        // also proves that the fetched copy can be opened.
        EXPECT_EQ(store.synthesizer(600).bucket, 640);
    }
}

TEST_F(VerdaneStoreTest, AFailedDownloadIsDownloadFailed) {
    // Nothing has been served on the hub and the folder is empty, so the fetch must fail and
    // surface as a VerdaneError.
    const auto error = caught<VerdaneError>(
        [&] { vocalith::VerdaneResourceDownloader::ensureModels(VerdaneVariant::nano, folder_.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::downloadFailed);
}

TEST_F(VerdaneStoreTest, FramesGoToTheSmallestBucketOpenedOnce) {
    testsupport::writeVerdaneModels(micro(), VerdaneVariant::micro);
    VerdaneModelStore store(VerdaneVariant::micro, folder_.path(), MLComputeUnits::cpuOnly);
    // Before loadIfNeeded the store knows no folder, so asking for a bucket fails just as asking
    // for the encoder does.
    EXPECT_EQ(caught<VerdaneError>([&] { store.synthesizer(10); })->errorCase(), Case::notInitialized);
    EXPECT_EQ(caught<VerdaneError>([&] { store.encoder(); })->errorCase(), Case::notInitialized);
    store.loadIfNeeded();
    EXPECT_TRUE(store.encoder());
    struct BucketCase {
        std::int64_t frames;
        int bucket;
    };
    // A bucket's size is an inclusive limit: 256 frames still fit 256, and 257 move on to 384.
    for (const BucketCase& c : {BucketCase{1, 256}, BucketCase{256, 256}, BucketCase{257, 384}, BucketCase{1024, 1024},
                                BucketCase{1025, 2048}, BucketCase{2048, 2048}})
        EXPECT_EQ(store.synthesizer(c.frames).bucket, c.bucket) << c.frames;
    // One frame past the largest bucket is refused and not cut short; the error carries both the
    // requested count and the limit.
    const auto overflow = caught<VerdaneError>([&] { store.synthesizer(2049); });
    ASSERT_TRUE(overflow);
    ASSERT_TRUE(overflow->as<VerdaneError::DurationOverflow>());
    EXPECT_EQ(overflow->as<VerdaneError::DurationOverflow>()->frames, 2049);
    EXPECT_EQ(overflow->as<VerdaneError::DurationOverflow>()->maxFrames, 2048);
    // 100 and 200 frames both fall into the 256 bucket and must share one opened model.
    EXPECT_EQ(store.synthesizer(100).model, store.synthesizer(200).model);
    // Buckets appear in the order of first use and once each, although 256 and 2048 were asked for
    // repeatedly. Buckets that no frame count needed, such as 512, are not opened, and the refused
    // 2049 leaves no line.
    EXPECT_EQ(log_.lines("VerdaneModelStore", Log::info),
              (std::vector<std::string>{
                  "Verdane micro encoder loaded from " + micro().string(),
                  "Verdane micro synthesizer bucket f256 loaded", "Verdane micro synthesizer bucket f384 loaded",
                  "Verdane micro synthesizer bucket f1024 loaded", "Verdane micro synthesizer bucket f2048 loaded"}));
    // Unloaded: the encoder is gone, the folder stays known and buckets open again.
    store.unload();
    EXPECT_EQ(caught<VerdaneError>([&] { store.encoder(); })->errorCase(), Case::notInitialized);
    // Works without another loadIfNeeded: 300 frames reopen the 384 bucket from the remembered
    // folder.
    EXPECT_EQ(store.synthesizer(300).bucket, 384);
}

TEST_F(VerdaneStoreTest, ABadEncoderIsCorruptedAndAMissingBucketNotFound) {
    testsupport::VerdaneKitScript script;
    // The bundle is complete on disk but fails when opened, so the error comes from loading and
    // not from a download.
    script.encoderLoadFailure = "weights unreadable";
    testsupport::writeVerdaneModels(micro(), VerdaneVariant::micro, script);
    VerdaneModelStore store(VerdaneVariant::micro, folder_.path(), MLComputeUnits::cpuOnly);
    const auto error = caught<VerdaneError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->as<VerdaneError::CorruptedModel>());
    EXPECT_EQ(error->as<VerdaneError::CorruptedModel>()->name, "encoder.mlmodelc");
    // The cause given by the model loader has to survive inside the message, not just the bundle's
    // name.
    EXPECT_NE(std::string(error->what()).find("weights unreadable"), std::string::npos) << error->what();
    EXPECT_EQ(caught<VerdaneError>([&] { store.encoder(); })->errorCase(), Case::notInitialized);
    // The folder was recorded before the encoder failed; a bucket gone since is not found.
    fs::remove_all(micro() / "synthesizer_f512.mlmodelc");
    // 500 frames select the 512 bucket. The store reports the removed bundle by name and does not
    // fetch it again, since downloading belongs to loadIfNeeded.
    const auto missing = caught<VerdaneError>([&] { store.synthesizer(500); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(), "Verdane model file not found: synthesizer_f512.mlmodelc");
}

}  // namespace
