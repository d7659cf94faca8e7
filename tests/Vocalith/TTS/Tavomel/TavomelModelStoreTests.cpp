/*
 * Checks how TavomelModelStore gets its two models and its vocabulary: from a complete local
 * folder without any request, or by download from a loopback hub when something is absent or
 * unfinished. The fixture lays out such folders and records requests and log lines, so the tests
 * can tell which way a load went. Failure cases follow the order of the load, from compute units
 * and download to models and vocabulary, and look at what the store still hands out afterwards.
 * Names, raw values and error messages are checked as plain values first.
 */
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/Tavomel/Assets/TavomelModelStore.hpp"
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/compact/TavomelStandIns.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::TavomelError;
using vocalith::TavomelModelStore;
using vocalith::TavomelVariant;
using vocalith::TavomelVersion;
using vocalith::TavomelVoice;
using TavomelCase = vocalith::TavomelErrorCases::Case;
using TavomelLog = platform::LogType;

// The hub serves the same letters that complete() writes to disk, so both ways of loading can end
// in the same vocabulary.
std::string tavomelVocabText() { return nlohmann::json(testsupport::kokoroLetterVocab()).dump(); }

class TavomelStoreTest : public ::testing::Test {
protected:
    fs::path folderOf(const std::string& sub) const { return folder_ / "tavomel-8m-coreml" / sub; }
    // Both bundles and the letters' vocabulary in the model folder.
    fs::path complete(TavomelVersion version, const std::string& sub,
                      const testsupport::TavomelKitScript& script = {}) {
        const fs::path folder = folderOf(sub);
        testsupport::writeTavomelModels(folder, version, script);
        testsupport::writeKokoroVocab(folder / "vocab.json", testsupport::kokoroLetterVocab());
        return folder;
    }

    // hub_ refers into session_, so the session has to be declared first and outlive it.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder folder_{"tavomel-store"};
    testsupport::LogCapture log_;
};

TEST(TavomelBasicsTest, SelectionsAndTheirRawValues) {
    namespace Versions = vocalith::TavomelVersions;
    namespace Variants = vocalith::TavomelVariants;
    namespace Voices = vocalith::TavomelVoices;
    EXPECT_EQ(Versions::rawValue(TavomelVersion::v10), "1.0");
    EXPECT_EQ(Versions::fromRawValue("1.2"), TavomelVersion::v12);
    // Raw values match exactly: a trailing blank, other letter case or a mere prefix such as "bf"
    // gives no value instead of the nearest one.
    EXPECT_EQ(Versions::fromRawValue("1.2 "), std::nullopt);
    // begin() and end() come from two separate calls, which is valid only because voices() refers
    // to one lasting list. If it returned a new container each time, the two iterators would not
    // belong together.
    EXPECT_EQ(std::vector<TavomelVoice>(Versions::voices(TavomelVersion::v10).begin(),
                                        Versions::voices(TavomelVersion::v10).end()),
              std::vector<TavomelVoice>{TavomelVoice::afHeart});
    EXPECT_EQ(Versions::voices(TavomelVersion::v12).size(), 4u);
    EXPECT_EQ(Variants::fromRawValue("fp32"), TavomelVariant::fp32);
    EXPECT_EQ(Variants::fromRawValue("FP32"), std::nullopt);
    // Left without a version, repo() answers with the entry that has no version in its name; the
    // next line asks for 1.2 explicitly.
    EXPECT_EQ(Variants::repo(TavomelVariant::int8), vocalith::Repo::tavomelInt8);
    EXPECT_EQ(Variants::repo(TavomelVariant::fp32, TavomelVersion::v12), vocalith::Repo::tavomelV12Fp32);
    struct VoiceCase {
        TavomelVoice voice;
        const char* raw;
        std::int32_t index;
        bool british;
    };
    // The index is a fixed number for each voice, and the raw value has to lead back to the same
    // voice. The two names starting with "b" are the British ones.
    for (const VoiceCase& c : {VoiceCase{TavomelVoice::afHeart, "af_heart", 0, false},
                               VoiceCase{TavomelVoice::bfIsabella, "bf_isabella", 1, true},
                               VoiceCase{TavomelVoice::amPuck, "am_puck", 2, false},
                               VoiceCase{TavomelVoice::bmFable, "bm_fable", 3, true}}) {
        EXPECT_EQ(Voices::rawValue(c.voice), c.raw);
        EXPECT_EQ(Voices::fromRawValue(c.raw), c.voice);
        EXPECT_EQ(Voices::index(c.voice), c.index);
        EXPECT_EQ(Voices::isBritish(c.voice), c.british) << c.raw;
    }
    EXPECT_EQ(Voices::fromRawValue("bf"), std::nullopt);
}

TEST(TavomelBasicsTest, TheNineMessages) {
    struct MessageCase {
        TavomelError error;
        const char* message;
    };
    // The expected texts are written out in full, so any change of wording shows up here. For
    // durationOverflow the order of arguments matters: first the predicted frames, then the limit.
    // The text for an unsupported voice names the requested version and then lists the voices of
    // v1.2.
    const std::vector<MessageCase> cases{
        {TavomelError::downloadFailed("offline"), "Tavomel model download failed: offline"},
        {TavomelError::modelFileNotFound("vocab.json: gone"), "Tavomel model file not found: vocab.json: gone"},
        {TavomelError::corruptedModel("TavomelText.mlmodelc", "bad"),
         "Tavomel model TavomelText.mlmodelc failed to load: bad"},
        {TavomelError::unsupportedComputeUnits("all"),
         "Tavomel does not support compute units all: the LSTMs abort on the GPU. Use .cpuOnly or "
         ".cpuAndNeuralEngine."},
        {TavomelError::inputProcessingFailed("x"), "Tavomel input processing failed: x"},
        {TavomelError::unsupportedVoice("bf_isabella", "1.0"),
         "Tavomel 1.0 has no voice bf_isabella; v1.2 has af_heart, bf_isabella, am_puck and bm_fable."},
        {TavomelError::durationOverflow(4001, 4000),
         "Predicted duration 4001 frames exceeds the model limit (4000); shorten the input."},
        {TavomelError::predictionFailed("boom"), "Tavomel CoreML prediction failed: boom"},
        {TavomelError::notInitialized(), "Tavomel backend is not initialized; call initialize() first."},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.message);
}

TEST_F(TavomelStoreTest, GpuComputeUnitsAreRefusedByNameBeforeAnyRequest) {
    // The files are served on purpose: a download would succeed, so an empty request list at the
    // end means that the units were refused before the hub was asked.
    testsupport::serveTavomelModels(hub_, TavomelVersion::v10, TavomelVariant::int8, tavomelVocabText());
    struct UnitsCase {
        MLComputeUnits units;
        const char* name;
    };
    // The value 9 is no enumerator. It is refused like the GPU units, under the name "unknown".
    for (const UnitsCase& c : {UnitsCase{MLComputeUnits::cpuAndGPU, "cpuAndGPU"}, UnitsCase{MLComputeUnits::all, "all"},
                               UnitsCase{static_cast<MLComputeUnits>(9), "unknown"}}) {
        TavomelModelStore store(TavomelVersion::v10, TavomelVariant::int8, folder_.path(), c.units);
        const auto error = caught<TavomelError>([&] { store.loadIfNeeded(); });
        ASSERT_TRUE(error) << c.name;
        ASSERT_TRUE(error->as<TavomelError::UnsupportedComputeUnits>());
        EXPECT_EQ(error->as<TavomelError::UnsupportedComputeUnits>()->units, c.name);
        // A refused load leaves the store as it was when built, so asking for the models reports
        // that nothing is loaded.
        EXPECT_EQ(caught<TavomelError>([&] { store.models(); })->errorCase(), TavomelCase::notInitialized);
    }
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_FALSE(fs::exists(folderOf("int8")));
}

TEST_F(TavomelStoreTest, CompleteFoldersLoadWithoutRequestFromTheCaseFolder) {
    struct FolderCase {
        TavomelVersion version;
        TavomelVariant variant;
        const char* sub;
        MLComputeUnits units;
        const char* line;
    };
    // The temporary path is known only at run time, so "$" marks its place in the expected line
    // and is replaced below. Version 1.2 has a folder level of its own, while 1.0 lies directly
    // under its variant.
    for (const FolderCase& c :
         {FolderCase{TavomelVersion::v12, TavomelVariant::fp32, "v1.2/fp32", MLComputeUnits::cpuOnly,
                     "Tavomel 1.2 fp32 loaded from $ (cpuOnly)"},
          FolderCase{TavomelVersion::v10, TavomelVariant::int8, "int8", MLComputeUnits::cpuAndNeuralEngine,
                     "Tavomel 1.0 int8 loaded from $ (cpuAndNeuralEngine)"}}) {
        SCOPED_TRACE(c.sub);
        const fs::path folder = complete(c.version, c.sub);
        TavomelModelStore store(c.version, c.variant, folder_.path(), c.units);
        store.loadIfNeeded();
        const auto models = store.models();
        EXPECT_TRUE(models.text && models.acoustic);
        EXPECT_EQ(store.vocabulary()->map().at("z"), 26);
        std::string line = c.line;
        line.replace(line.find('$'), 1, folder.string());
        // The capture runs on over both cases, so the line of the current load is the last one.
        EXPECT_EQ(log_.lines("TavomelModelStore", TavomelLog::info).back(), line);
        // Loaded: neither the disk nor the hub is asked again.
        fs::remove_all(folder_ / "tavomel-8m-coreml");
        store.loadIfNeeded();
        // Equal pointers show that the second call kept the loaded model. With the folder deleted,
        // a real reload would have needed the hub.
        EXPECT_EQ(store.models().text, models.text);
    }
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(TavomelStoreTest, ComputeUnitNamesOfTheLoadLine) {
    EXPECT_EQ(TavomelModelStore::computeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(TavomelModelStore::computeUnitsName(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(TavomelModelStore::computeUnitsName(MLComputeUnits::all), "all");
    EXPECT_EQ(TavomelModelStore::computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A value outside the enumeration falls back to the Neural Engine name in this function,
    // whereas loadIfNeeded() calls it "unknown" when refusing it.
    EXPECT_EQ(TavomelModelStore::computeUnitsName(static_cast<MLComputeUnits>(9)), "cpuAndNeuralEngine");
}

TEST_F(TavomelStoreTest, AMissingOrUnfinishedFileDownloadsTheCase) {
    testsupport::serveTavomelModels(hub_, TavomelVersion::v12, TavomelVariant::int8, tavomelVocabText());
    struct SpoilCase {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<SpoilCase> cases{
        {"vocab.json alone missing", [](const fs::path& folder) { fs::remove(folder / "vocab.json"); }},
        // A part an interrupted transfer left: present, yet not complete.
        {"a partial part in a bundle",
         [](const fs::path& folder) {
             // All finished parts stay in place. The extra ".partial" file alone must make the
             // bundle count as incomplete, so testing whether the folder exists would not be
             // enough.
             std::ofstream(folder / "TavomelAcoustic.mlmodelc" / "coremldata.bin.partial") << "st";
         }},
        {"nothing there", [](const fs::path& folder) { fs::remove_all(folder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has downloaded into this folder, so each case starts from a new complete
        // copy and spoils just one thing.
        fs::remove_all(folder_ / "tavomel-8m-coreml");
        const fs::path folder = complete(TavomelVersion::v12, "v1.2/int8");
        c.spoil(folder);
        // The hub keeps its requests from case to case; what matters is the growth during this
        // load, not the total.
        const std::size_t before = hub_.requests().size();
        TavomelModelStore store(TavomelVersion::v12, TavomelVariant::int8, folder_.path(), MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        EXPECT_GT(hub_.requests().size(), before);
        EXPECT_TRUE(store.vocabulary());
        EXPECT_EQ(log_.lines("TavomelModelStore", TavomelLog::info).front(),
                  "Downloading Tavomel 1.2 int8 CoreML models from HuggingFace\u2026");
        for (const auto& request : hub_.requests()) {
            // Requests without "/resolve/" in their path fetch no file content and are left out.
            // Those that do must stay within the subfolder of the chosen version and variant.
            if (request.path.find("/resolve/") == std::string::npos) continue;
            EXPECT_NE(request.path.find("Quorvane/tavomel-8m-coreml/resolve/main/v1.2/int8/"), std::string::npos)
                << request.path;
        }
    }
}

TEST_F(TavomelStoreTest, FailuresOfTheFolderAndItsFiles) {
    // Nothing served: the download fails.
    {
        TavomelModelStore store(TavomelVersion::v10, TavomelVariant::fp32, folder_.path(), MLComputeUnits::cpuOnly);
        const auto error = caught<TavomelError>([&] { store.loadIfNeeded(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), TavomelCase::downloadFailed);
    }
    // An acoustic model that does not open: the text model stays, models() still refuses.
    {
        testsupport::TavomelKitScript script;
        // Both bundles are present, so the folder counts as complete and nothing is downloaded;
        // the failure comes when the acoustic model is opened. The error has to name that bundle
        // and carry the reason given here.
        script.acousticLoadFailure = "weights unreadable";
        complete(TavomelVersion::v10, "fp32", script);
        TavomelModelStore store(TavomelVersion::v10, TavomelVariant::fp32, folder_.path(), MLComputeUnits::cpuOnly);
        const auto error = caught<TavomelError>([&] { store.loadIfNeeded(); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<TavomelError::CorruptedModel>());
        EXPECT_EQ(error->as<TavomelError::CorruptedModel>()->name, "TavomelAcoustic.mlmodelc");
        EXPECT_NE(std::string(error->what()).find("weights unreadable"), std::string::npos) << error->what();
        // models() hands out both models or none, so a text model on its own is still reported as
        // not initialised.
        EXPECT_EQ(caught<TavomelError>([&] { store.models(); })->errorCase(), TavomelCase::notInitialized);
    }
    EXPECT_TRUE(hub_.requests().size() > 0);
}

TEST_F(TavomelStoreTest, ABadVocabularyIsModelFileNotFoundNamingIt) {
    struct VocabCase {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // The last three are no regular files. Reading /dev/zero would never reach an end, and opening
    // a FIFO without a writer blocks, so the store has to look at the kind of file before it
    // reads; otherwise this test would hang instead of failing.
    const std::vector<VocabCase> cases{
        {"not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"a\": 1,"; }},
        {"an array", [](const fs::path& file) { std::ofstream(file) << "[1, 2]"; }},
        {"a folder", [](const fs::path& file) { fs::create_directories(file); }},
        {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = complete(TavomelVersion::v10, "int8");
        // The name must be free first: neither a folder, a link nor a FIFO can be created over the
        // vocabulary that complete() has just written.
        fs::remove_all(folder / "vocab.json");
        c.make(folder / "vocab.json");
        TavomelModelStore store(TavomelVersion::v10, TavomelVariant::int8, folder_.path(), MLComputeUnits::cpuOnly);
        const auto error = caught<TavomelError>([&] { store.loadIfNeeded(); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<TavomelError::ModelFileNotFound>());
        // The name field carries the reason after the file name, so only its start is compared.
        EXPECT_TRUE(error->as<TavomelError::ModelFileNotFound>()->name.starts_with("vocab.json: ")) << error->what();
        EXPECT_EQ(caught<TavomelError>([&] { store.vocabulary(); })->errorCase(), TavomelCase::notInitialized);
        // Both models loaded before the vocabulary failed.
        EXPECT_TRUE(store.models().acoustic);
    }
    // A vocabulary that is present but unreadable is reported, not replaced by a download.
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(TavomelStoreTest, UnloadEmptiesTheStoreAndTheNextLoadFetchesWhatWentMissing) {
    const fs::path folder = complete(TavomelVersion::v12, "v1.2/fp32");
    TavomelModelStore store(TavomelVersion::v12, TavomelVariant::fp32, folder_.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    store.unload();
    EXPECT_EQ(caught<TavomelError>([&] { store.models(); })->errorCase(), TavomelCase::notInitialized);
    EXPECT_EQ(caught<TavomelError>([&] { store.vocabulary(); })->errorCase(), TavomelCase::notInitialized);
    // Offline mode turns the attempted download into an error that can be observed. Without the
    // text bundle the folder is incomplete, so the load has to ask the hub; had unload() kept the
    // models, the call would return without noticing the loss.
    vocalith::ModelHub::setOfflineMode(true);
    fs::remove_all(folder / "TavomelText.mlmodelc");
    const auto error = caught<TavomelError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), TavomelCase::downloadFailed);
    EXPECT_NE(std::string(error->what()).find("download("), std::string::npos) << error->what();
}

TEST_F(TavomelStoreTest, AStopDuringTheDownloadIsACancellationNotAFailedDownload) {
    testsupport::serveTavomelModels(hub_, TavomelVersion::v10, TavomelVariant::int8, tavomelVocabText());
    std::stop_source stop;
    // The stop is requested before the load begins and the files are served, so nothing but the
    // token can end this call. It has to surface as a cancellation, not wrapped in a TavomelError
    // for a failed download.
    stop.request_stop();
    TavomelModelStore store(TavomelVersion::v10, TavomelVariant::int8, folder_.path(), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(caught<platform::CancellationError>([&] { store.loadIfNeeded(stop.get_token()); }));
    // The same store loads normally without the token, so a cancelled attempt leaves nothing
    // behind that would block the next one.
    store.loadIfNeeded();
    EXPECT_TRUE(store.models().text);
}

}  // namespace
