#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::LuxTtsError;
using vocalith::LuxTtsModelStore;
using LuxCase = vocalith::LuxTtsErrorCases::Case;
using Log = platform::LogType;

// One token and its id per line, separated by a tab. The "_" entry is the pad token that loading
// requires, and its id 0 is what padId() must return.
const char* const luxStoreTokens = "_\t0\na\t1\n";

nlohmann::json luxZerosBundle() {
    return {{"functions",
             {{{"name", "main"},
               {"outputs", {{{"name", "out"}, {"dataType", "float32"}, {"shape", {1}}}}},
               {"executor", {{"kind", "zeros"}}}}}}};
}

// Only the encoder and decoder live in the variant's folder. The two vocoders are shared, so
// writing both "gpu" and "ane" into one repo writes the same vocoder paths twice.
std::vector<std::string> luxBundles(const std::string& variant) {
    return {variant + "/TextEncoder.mlmodelc", variant + "/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
            "vocoder/Vocoder555.mlmodelc"};
}

// The six files of a variant in `repo` (the "luxtts" folder).
void writeLuxRepo(const fs::path& repo, const std::string& variant) {
    for (const auto& bundle : luxBundles(variant)) coreml::testing::writeBundle(repo / bundle, luxZerosBundle());
    fs::create_directories(repo);
    // Each temporary stream closes at the end of its statement, so the file is complete before
    // anything reads it.
    std::ofstream(repo / "tokens.txt") << luxStoreTokens;
    std::ofstream(repo / "config.json") << "{}";
}

// Publishes on the hub the same set that writeLuxRepo puts on disk, with each bundle as two
// separate files. Serving a second variant repeats the shared vocoder, token and config paths.
void serveLuxRepo(testsupport::LoopbackHub& hub, const std::string& variant) {
    for (const auto& bundle : luxBundles(variant)) {
        hub.addFile("Quorvane/luxtts-coreml", "main", bundle + "/coremldata.bin", "stand-in");
        hub.addFile("Quorvane/luxtts-coreml", "main", bundle + "/standin.json", luxZerosBundle().dump());
    }
    hub.addFile("Quorvane/luxtts-coreml", "main", "tokens.txt", luxStoreTokens);
    hub.addFile("Quorvane/luxtts-coreml", "main", "config.json", "{}");
}

class LuxTtsStoreTest : public ::testing::Test {
protected:
    // Tests pass the parent folder_ to the downloader and the store, which work in its "luxtts"
    // subfolder.
    fs::path repo() const { return folder_ / "luxtts"; }

    // Must stay declared before hub_, which is a reference obtained from it: members are
    // initialised in declaration order.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder folder_{"lux-store"};
    testsupport::LogCapture log_;
};

TEST_F(LuxTtsStoreTest, SixCompleteFilesMakeNoRequest) {
    writeLuxRepo(repo(), "gpu");
    EXPECT_EQ(vocalith::LuxTtsResourceDownloader::ensureModels(folder_.path(), "gpu"), repo());
    // Nothing is published on the hub here, so a complete folder has to be accepted from disk
    // alone.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(log_.lines("LuxTtsResourceDownloader", Log::info),
              std::vector<std::string>{"LuxTTS assets found in cache at " + repo().string()});
}

TEST_F(LuxTtsStoreTest, AMissingOrIncompleteFileFetchesTheVariant) {
    // Both variants are available, so the variant passed to ensureModels alone decides which one
    // the log line names.
    serveLuxRepo(hub_, "gpu");
    serveLuxRepo(hub_, "ane");
    struct SpoilCase {
        const char* name;
        const char* variant;
        const char* removed;
    };
    for (const SpoilCase& c :
         {SpoilCase{"config.json missing", "gpu", "config.json"},
          SpoilCase{"a decoder without its data", "ane", "ane/FmDecoder.mlmodelc/coremldata.bin"},
          SpoilCase{"a vocoder half-written", "gpu", "vocoder/Vocoder555.mlmodelc/weight.bin.partial"}}) {
        SCOPED_TRACE(c.name);
        const harness::TempFolder root("lux-fetch");
        writeLuxRepo(root / "luxtts", c.variant);
        // This case adds a file instead of removing one: all the real files are present, but a
        // leftover ".partial" inside a bundle marks it as incomplete and must trigger a fetch.
        if (std::string(c.removed).ends_with(".partial")) {
            std::ofstream(root / "luxtts" / c.removed) << "half";
        } else {
            fs::remove_all(root / "luxtts" / c.removed);
        }
        // A fresh capture for each case, so the exact one-line comparison below does not see the
        // lines of earlier cases.
        const testsupport::LogCapture log;
        // The hub lives as long as the test and its request list grows from case to case, so only
        // the increase counts.
        const std::size_t before = hub_.requests().size();
        EXPECT_EQ(vocalith::LuxTtsResourceDownloader::ensureModels(root.path(), c.variant), root / "luxtts");
        EXPECT_GT(hub_.requests().size(), before);
        EXPECT_EQ(log.lines("LuxTtsResourceDownloader", Log::info),
                  std::vector<std::string>{std::string("Downloading LuxTTS CoreML assets (") + c.variant +
                                           "/) from HuggingFace\u2026"});
        EXPECT_TRUE(fs::exists(root / "luxtts" / c.variant / "FmDecoder.mlmodelc" / "coremldata.bin"));
        EXPECT_TRUE(fs::exists(root / "luxtts/config.json"));
    }
}

// The hub serves no files in this test and the folder is empty, so the fetch must fail and surface
// as the engine's own error type.
TEST_F(LuxTtsStoreTest, AFailedDownloadIsDownloadFailed) {
    const auto error =
        caught<LuxTtsError>([&] { vocalith::LuxTtsResourceDownloader::ensureModels(folder_.path(), "gpu"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LuxCase::downloadFailed);
}

TEST_F(LuxTtsStoreTest, AVariantThatIsNoFolderNameIsRefusedBeforeAnyAccess) {
    // Each of these could lead outside the asset folder or name no single folder in it. An
    // absolute right-hand side such as "/abs" even replaces the whole left side when joined with
    // std::filesystem's operator/.
    for (const char* variant : {"../x", "a/b", "", "..", "/abs"}) {
        SCOPED_TRACE(variant);
        // Does not exist beforehand, so its absence afterwards shows that the variant was rejected
        // before any folder was created.
        const fs::path root = folder_ / "untouched";
        const auto error =
            caught<LuxTtsError>([&] { vocalith::LuxTtsResourceDownloader::ensureModels(root, variant); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), LuxCase::downloadFailed);
        EXPECT_FALSE(fs::exists(root));
    }
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(LuxTtsStoreTest, NoDirectoryMeansModelsInTheHomeCache) {
    const harness::TempFolder home("lux-home");
    // HOME points to the temporary folder until the end of the test, which keeps the user's real
    // cache out of it.
    const harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const fs::path expected = home / ".cache/vocalith/Models/luxtts";
    writeLuxRepo(expected, "ane");
    EXPECT_EQ(vocalith::LuxTtsResourceDownloader::ensureModels(std::nullopt, "ane"), expected);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(LuxTtsStoreTest, ComputeUnitsFollowTheVariantUnlessOverridden) {
    writeLuxRepo(repo(), "gpu");
    writeLuxRepo(repo(), "ane");
    struct UnitsCase {
        const char* variant;
        // Without a value the variant decides; with one, the same units apply to the encoder, the
        // decoder and both vocoders. By default "ane" puts only the encoder and decoder on the
        // Neural Engine and runs the vocoders on CPU and GPU.
        std::optional<MLComputeUnits> override;
        MLComputeUnits encoderAndDecoder;
        MLComputeUnits vocoders;
    };
    for (const UnitsCase& c :
         {UnitsCase{"ane", std::nullopt, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU},
          UnitsCase{"gpu", std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
          UnitsCase{"ane", MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
          UnitsCase{"gpu", MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all}}) {
        SCOPED_TRACE(c.variant);
        LuxTtsModelStore store(folder_.path(), c.variant, c.override);
        store.loadIfNeeded();
        EXPECT_EQ(store.variant(), c.variant);
        EXPECT_EQ(store.textEncoder()->configuration().computeUnits, c.encoderAndDecoder);
        EXPECT_EQ(store.fmDecoder()->configuration().computeUnits, c.encoderAndDecoder);
        // Vocoders are opened by this call, after loadIfNeeded, so the store must still apply the
        // right units at that later point.
        for (const int bucket : {282, 555}) EXPECT_EQ(store.vocoder(bucket)->configuration().computeUnits, c.vocoders);
        EXPECT_EQ(store.tokenizer().padId(), 0);
    }
}

TEST_F(LuxTtsStoreTest, LoadingLogsAndModelsStayUntilUnload) {
    writeLuxRepo(repo(), "gpu");
    LuxTtsModelStore store(folder_.path(), "gpu");
    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // four would have different types and could not share one initializer list. Before the first
    // load even a vocoder request reports notInitialized.
    for (auto* getter : {+[](LuxTtsModelStore& s) { s.textEncoder(); }, +[](LuxTtsModelStore& s) { s.fmDecoder(); },
                         +[](LuxTtsModelStore& s) { s.tokenizer(); }, +[](LuxTtsModelStore& s) { s.vocoder(282); }})
        EXPECT_EQ(caught<LuxTtsError>([&] { getter(store); })->errorCase(), LuxCase::notInitialized);
    store.loadIfNeeded();
    const auto lines = log_.lines("LuxTtsModelStore", Log::info);
    // Start, encoder, decoder and total time. No vocoder line appears, because none has been
    // requested yet.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Loading LuxTTS CoreML models (gpu/) from " + repo().string() + "\u2026");
    EXPECT_EQ(lines[1], "Loaded gpu/TextEncoder.mlmodelc");
    EXPECT_EQ(lines[2], "Loaded gpu/FmDecoder.mlmodelc");
    // The first dot must be the fourth character from the end, which means two decimals: in
    // "0.12s" it is at index 1, and 5 - 4 = 1.
    EXPECT_TRUE(lines[3].starts_with("LuxTTS models loaded in ") && lines[3].ends_with("s") &&
                lines[3].find('.') == lines[3].size() - 4)
        << lines[3];
    // A loaded vocoder comes from memory, even with its bundle gone.
    const auto first = store.vocoder(282);
    // Removes both vocoder bundles: 282 is already held in memory and must return the same model,
    // while 555 was never opened and must fail.
    fs::remove_all(repo() / "vocoder");
    EXPECT_EQ(store.vocoder(282), first);
    const auto missing = caught<LuxTtsError>([&] { store.vocoder(555); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(), "LuxTTS model file not found: vocoder/Vocoder555.mlmodelc");
    // Unloaded: the getters fail, the folder stays known, a second load opens everything again.
    store.unload();
    EXPECT_EQ(caught<LuxTtsError>([&] { store.textEncoder(); })->errorCase(), LuxCase::notInitialized);
    // Unloading drops the cached vocoder but keeps the folder, so this request goes back to the
    // disk and fails on the missing bundle, unlike the encoder getter, which reports
    // notInitialized.
    EXPECT_EQ(caught<LuxTtsError>([&] { store.vocoder(282); })->errorCase(), LuxCase::modelFileNotFound);
}

TEST_F(LuxTtsStoreTest, AVocoderAskedForAtOnceOpensOnce) {
    writeLuxRepo(repo(), "gpu");
    LuxTtsModelStore store(folder_.path(), "gpu");
    store.loadIfNeeded();
    // Sized before the threads start, so each one writes to its own element and nothing is
    // reallocated meanwhile.
    std::vector<LuxTtsModelStore::Model> got(8);
    {
        // The jthreads join when this block ends, so all eight results are written before they are
        // compared.
        std::vector<std::jthread> passes;
        for (auto& model : got) passes.emplace_back([&store, &model] { model = store.vocoder(555); });
    }
    for (const auto& model : got) EXPECT_EQ(model, got.front());
    const auto lines = log_.lines("LuxTtsModelStore", Log::info);
    // Equal models alone would not rule out a second, discarded opening; the single log line does.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Loaded vocoder/Vocoder555.mlmodelc"), 1);
}

TEST_F(LuxTtsStoreTest, LoadFailuresNameTheRelativeFile) {
    struct FailureCase {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        // Null selects the typed check for a corrupted model, whose text is only searched for the
        // cause; otherwise the whole message must match.
        const char* message;
    };
    const std::vector<FailureCase> cases{
        {"decoder that fails to open",
         [](const fs::path& r) {
             auto bundle = luxZerosBundle();
             bundle["failures"] = {{"load", "weights unreadable"}};
             coreml::testing::writeBundle(r / "gpu/FmDecoder.mlmodelc", bundle);
         },
         nullptr},
        {"tokens without a pad", [](const fs::path& r) { std::ofstream(r / "tokens.txt") << "a\t1\n"; },
         "LuxTTS tokenizer failure: tokens.txt has no pad token '_'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::TempFolder root("lux-load");
        writeLuxRepo(root / "luxtts", "gpu");
        c.spoil(root / "luxtts");
        // Every file is present in both cases, so the failure arises while opening or parsing, not
        // while fetching.
        LuxTtsModelStore store(root.path(), "gpu");
        if (c.message == nullptr) {
            const auto error = caught<LuxTtsError>([&] { store.loadIfNeeded(); });
            ASSERT_TRUE(error);
            ASSERT_TRUE(error->as<LuxTtsError::CorruptedModel>());
            EXPECT_EQ(error->as<LuxTtsError::CorruptedModel>()->name, "gpu/FmDecoder.mlmodelc");
            EXPECT_NE(std::string(error->what()).find("weights unreadable"), std::string::npos);
            // The encoder opened before the failure stays; the store is not reused after.
            EXPECT_TRUE(store.textEncoder());
            continue;
        }
        const auto error = caught<LuxTtsError>([&] { store.loadIfNeeded(); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), c.message);
    }
}

}  // namespace
