/*
 * Checks how the NeuTTS models and speaker references are found in a cache folder or fetched from
 * a loopback hub, and how the manager loads and uses them. The fixture writes a complete
 * repository to a source folder; a test publishes it on the hub, copies it into the cache, or
 * both, then damages the copy and loads. Results are judged by the files left on disk, the
 * requests the hub received and the captured log lines. The manager tests at the end work without
 * the hub, offline, with HOME pointing to a temporary folder.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsManager.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "platform/net/URLError.hpp"
#include "tests/Vocalith/TTS/NeuTts/NeuTtsTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using namespace neutts_tests;
namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using Log = platform::LogType;

namespace {

const std::string kNeuRepo = "Quorvane/neutts-2e-coreml";

}  // namespace

class NeuTtsModelsTest : public ::testing::Test {
protected:
    // The overrides are static state of the registry, so the values found here are kept and put
    // back in TearDown; otherwise an override set by one test would reach the tests after it.
    void SetUp() override {
        previousRepos_ = ModelRegistry::repoOverrides();
        previousRevisions_ = ModelRegistry::revisionOverrides();
        writeRepository(source_.path());
    }
    void TearDown() override {
        ModelRegistry::setRepoOverrides(previousRepos_);
        ModelRegistry::setRevisionOverrides(previousRevisions_);
    }
    // The source repository's files at `revision` (references only when asked).
    void serve(const std::string& repo, const std::string& revision, bool models, bool references) {
        for (const auto& file : filesBelow(source_.path())) {
            // The two flags are independent: files under samples/ follow `references` and the
            // others follow `models`. Two calls can therefore publish the models at one revision
            // and the references at another.
            if (file.starts_with("samples/") ? !references : !models) continue;
            hub_.addFile(repo, revision, file, harness::TempFolder::read(source_ / file));
        }
    }
    fs::path repoDir() const { return base_ / "neutts-2e"; }
    // Fills the cache with a full set, so a test only has to remove or damage what it is about.
    // Existing files are overwritten.
    void copyLocal() {
        fs::create_directories(repoDir());
        fs::copy(source_.path(), repoDir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // The revision is fixed to "main" because references are expected from there even when a
    // revision override is set.
    static std::string reference(const std::string& repo, const std::string& speaker) {
        return LoopbackHub::resolvePath(repo, "main", "samples/" + speaker + ".json");
    }

    // Members are initialized in the order of their declaration, so the session must stay above
    // hub_ and root_ above base_, which are built from them.
    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder source_{"neutts-source"};
    harness::TempFolder root_{"neutts-models"};
    fs::path base_ = root_ / "base";
    testsupport::LogCapture log_;
    ModelRegistry::Overrides previousRepos_, previousRevisions_;
};

TEST_F(NeuTtsModelsTest, ACompleteCacheLoadsWithoutARequest) {
    copyLocal();
    const auto models = NeuTtsModels::load(base_);
    // Even a request for the file list would count here, so a complete cache must be recognized
    // from the disk alone.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(log_.lines("NeuTtsModels", Log::info),
              std::vector<std::string>{"NeuTTS-2E assets found in cache at " + repoDir().string()});
    EXPECT_EQ(models.repoDir, repoDir());
    // Each model is loaded for different hardware: prefill may use any unit, decode is kept off
    // the Neural Engine, and the codec is kept off the GPU.
    EXPECT_EQ(models.prefill->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(models.decode->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.codec->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(NeuTtsPrompt::specialTokenId(*models.tokenizer, "<|speech_0|>"), kSpeech0);
}

TEST_F(NeuTtsModelsTest, AMissingReferenceIsFetchedAloneAfterTheHubPass) {
    serve(kNeuRepo, "main", true, true);
    copyLocal();
    fs::remove(repoDir() / "samples" / "paul.json");
    int progressCalls = 0;
    NeuTtsModels::load(base_, [&](const DownloadProgress&) { ++progressCalls; });
    // Progress is reported although the hub pass has no model file to fetch, which shows that the
    // pass ran before the reference was requested.
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(log_.lines("NeuTtsModels", Log::info),
              std::vector<std::string>{"Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"});
    EXPECT_EQ(hub_.fileRequests(), std::vector<std::string>{reference(kNeuRepo, "paul")});
    EXPECT_EQ(harness::TempFolder::read(repoDir() / "samples" / "paul.json"),
              harness::TempFolder::read(source_ / "samples" / "paul.json"));
    // Written in one piece: nothing but the four references is left in the folder.
    EXPECT_EQ(filesBelow(repoDir() / "samples"),
              (std::vector<std::string>{"emily.json", "paul.json", "sophie.json", "steven.json"}));
}

// A repository override applies to models and references alike. A revision override applies to the
// models only: in the second case they are served at "v2" while the reference is still requested
// from "main".
TEST_F(NeuTtsModelsTest, RepositoryOverridesMoveTheReferenceAddressRevisionOverridesDoNot) {
    const struct {
        const char* label;
        ModelRegistry::Overrides repos;
        ModelRegistry::Overrides revisions;
        std::string servedRepo;
        std::string servedRevision;
    } cases[] = {
        {"repository", {{kNeuRepo, "Mirror/neutts"}}, {}, "Mirror/neutts", "main"},
        {"revision", {}, {{kNeuRepo, "v2"}}, kNeuRepo, "v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelRegistry::setRepoOverrides(c.repos);
        ModelRegistry::setRevisionOverrides(c.revisions);
        serve(c.servedRepo, c.servedRevision, true, false);
        // References are published only at "main", so asking for one at the overridden revision
        // would find nothing.
        serve(c.servedRepo, "main", false, true);
        // Starting from an empty cache keeps the paul.json fetched in the first case from hiding
        // the request expected in the second.
        fs::remove_all(base_);
        copyLocal();
        fs::remove(repoDir() / "samples" / "paul.json");
        NeuTtsModels::load(base_);
        // The two cases use different repositories and so different paths, which is why each count
        // is 1 and does not add up.
        EXPECT_EQ(hub_.requestCount(reference(c.servedRepo, "paul")), 1);
        EXPECT_TRUE(fs::exists(repoDir() / "samples" / "paul.json"));
    }
}

TEST_F(NeuTtsModelsTest, AFailingFetchKeepsTheReferencesFetchedBeforeIt) {
    serve(kNeuRepo, "main", true, true);
    copyLocal();
    for (const char* speaker : {"emily", "paul", "sophie"})
        fs::remove(repoDir() / "samples" / (std::string(speaker) + ".json"));
    // The canned answer is used for one request only, so the second load gets the real file from
    // the hub.
    hub_.respondNext(reference(kNeuRepo, "paul"), testsupport::CannedResponse::json(404, "{}"));
    const auto error = testsupport::caught<AssetDownloader::Error>([&] { NeuTtsModels::load(base_); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->as<AssetDownloader::Error::InvalidResponse>()->statusCode, 404);
    EXPECT_EQ(error->as<AssetDownloader::Error::InvalidResponse>()->description, "neutts samples/paul.json");
    EXPECT_TRUE(fs::exists(repoDir() / "samples" / "emily.json"));
    EXPECT_FALSE(fs::exists(repoDir() / "samples" / "paul.json"));
    // References are fetched one after another and the first failure ends the load, so sophie,
    // which comes after paul, has not been tried yet.
    EXPECT_FALSE(fs::exists(repoDir() / "samples" / "sophie.json"));
    // The next load fetches only what is still missing.
    NeuTtsModels::load(base_);
    // Emily was kept from the first load and is not requested again. Sophie's single request
    // belongs to the second load.
    EXPECT_EQ(hub_.requestCount(reference(kNeuRepo, "emily")), 1);
    EXPECT_EQ(hub_.requestCount(reference(kNeuRepo, "sophie")), 1);
}

TEST_F(NeuTtsModelsTest, AReferenceIsNeverWrittenOutsideTheModelsFolder) {
    serve(kNeuRepo, "main", true, true);
    copyLocal();
    const harness::TempFolder elsewhere("neutts-elsewhere");
    fs::remove_all(repoDir() / "samples");
    // With samples replaced by a link, a plain write to samples/emily.json would land in the other
    // folder. The load has to notice this before it requests any file, as the empty request list
    // below shows.
    fs::create_directory_symlink(elsewhere.path(), repoDir() / "samples");
    EXPECT_THROW(NeuTtsModels::load(base_), fs::filesystem_error);
    EXPECT_TRUE(filesBelow(elsewhere.path()).empty());
    EXPECT_TRUE(hub_.fileRequests().empty());
}

TEST_F(NeuTtsModelsTest, AReferenceBeyondTheReadersCapIsNotTakenIn) {
    serve(kNeuRepo, "main", true, false);
    copyLocal();
    fs::remove(repoDir() / "samples" / "emily.json");
    // The body is exactly one byte longer than the limit for a speaker reference, so it tests the
    // boundary itself. It must be refused during the transfer, leaving no file behind that a later
    // load would take for a finished one.
    hub_.respondNext(
        reference(kNeuRepo, "emily"),
        testsupport::CannedResponse::json(200, std::string(HubFileKinds::speakerReference.maxBytes + 1, ' ')));
    const auto error = testsupport::caught<platform::net::URLError>([&] { NeuTtsModels::load(base_); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), platform::net::URLError::Code::dataLengthExceedsMaximum);
    EXPECT_FALSE(fs::exists(repoDir() / "samples" / "emily.json"));
}

TEST_F(NeuTtsModelsTest, UnfinishedBundlesAreCompletedNotTrusted) {
    const std::string weights = "LM-Decode-M2048-fp16-stateful.mlmodelc/weights/weight.bin";
    // The weights are added to the source before it is published and copied, so the hub and the
    // cache agree on them and only the spoiled copy differs.
    programkit::token_tts::writeText(source_ / weights, "weights");
    serve(kNeuRepo, "main", true, true);
    const struct {
        const char* label;
        std::function<void(const fs::path&)> spoil;  // of the decode bundle
    } cases[] = {
        {"interrupted",
         [](const fs::path& bundle) {
             // Leaves what a broken-off download would leave: the final name is gone and a
             // .partial file holds the first 3 of the 7 bytes. The bundle folder still exists, so
             // its presence alone must not count as complete.
             fs::remove(bundle / "weights" / "weight.bin");
             programkit::token_tts::writeText(bundle / "weights" / "weight.bin.partial", "wei");
         }},
        {"without its data", [](const fs::path& bundle) { fs::remove(bundle / "coremldata.bin"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(base_);
        copyLocal();
        c.spoil(repoDir() / "LM-Decode-M2048-fp16-stateful.mlmodelc");
        // Drops the lines of the previous case, since the comparison below expects exactly one.
        log_.clear();
        NeuTtsModels::load(base_);
        EXPECT_EQ(log_.lines("NeuTtsModels", Log::info),
                  std::vector<std::string>{"Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"});
        EXPECT_EQ(harness::TempFolder::read(repoDir() / weights), "weights");
        EXPECT_TRUE(fs::exists(repoDir() / "LM-Decode-M2048-fp16-stateful.mlmodelc" / "coremldata.bin"));
    }
}

TEST_F(NeuTtsModelsTest, ACallerDirectoryIsTheDownloadTargetAndTheDefaultRootIsLeftAlone) {
    serve(kNeuRepo, "main", true, true);
    const harness::TempFolder home("neutts-home");
    // Moves the default cache root into a temporary folder, so a stray write there can be detected
    // and the user's real cache is not touched.
    const harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    NeuTtsModels::load(base_);
    EXPECT_EQ(filesBelow(repoDir()), filesBelow(source_.path()));
    EXPECT_FALSE(fs::exists(home / ".cache"));
    // Without a directory: the synthesis cache folder's "Models", made when missing.
    ModelHub::setOfflineMode(true);
    // The parent folder must exist before the rename, which moves the downloaded set to the
    // default place without copying it. With the network switched off, the load that follows can
    // succeed only by finding it there.
    fs::create_directories(home / ".cache/vocalith/Models");
    fs::rename(repoDir(), home / ".cache/vocalith/Models/neutts-2e");
    EXPECT_EQ(NeuTtsModels::load().repoDir, home / ".cache/vocalith/Models/neutts-2e");
}

TEST_F(NeuTtsModelsTest, OfflineMissingFilesFailAtTheHubPass) {
    ModelHub::setOfflineMode(true);
    copyLocal();
    fs::remove(repoDir() / "samples" / "steven.json");
    const auto error = testsupport::caught<DownloadError>([&] { NeuTtsModels::load(base_); });
    ASSERT_TRUE(error);
    // Only a speaker reference is missing, yet the error is the hub's own. The hub pass comes
    // first and stops the load before a reference is asked for.
    EXPECT_EQ(error->errorCase(), DownloadError::Case::networkDisabled);
    EXPECT_TRUE(hub_.requests().empty());
}

// The length is the sample count divided by 24000, so 48000 samples give 2.00s. Stage times are
// cut to whole milliseconds, not rounded: 0.0809 s prints as 80ms and 1.9999 s as 1999ms. Decode
// time is divided by the generated tokens, 3.0 s / 120 = 25.0ms, and a count of zero is treated as
// one, so 0.25 s prints as 250.0ms.
TEST(NeuTtsManagerLine, ReportsLengthCodesAndStageTimes) {
    const struct {
        std::size_t samples;
        std::int64_t codes;
        double prefill, decode;
        std::int64_t tokens;
        double codec;
        const char* line;
    } cases[] = {
        {48000, 117, 0.2304, 3.0, 120, 0.0809,
         "Synthesized 2.00s (117 codes): prefill 230ms, decode 25.0ms/token, codec 80ms"},
        {24000, 5, 0.0019, 0.5, 1, 0.0, "Synthesized 1.00s (5 codes): prefill 1ms, decode 500.0ms/token, codec 0ms"},
        {12, 0, 0.0, 0.25, 0, 1.9999, "Synthesized 0.00s (0 codes): prefill 0ms, decode 250.0ms/token, codec 1999ms"},
    };
    for (const auto& c : cases) {
        NeuTtsSynthesizer::Result result;
        result.samples.resize(c.samples);
        result.codeCount = c.codes;
        result.prefillSeconds = c.prefill;
        result.decodeSeconds = c.decode;
        result.generatedTokenCount = c.tokens;
        result.codecSeconds = c.codec;
        EXPECT_EQ(NeuTtsManager::timingLine(result), c.line);
    }
}

TEST(NeuTtsManagerRuns, LoadsOnceThenSpeaksAndLogsOnlySuccesses) {
    const harness::TempFolder home("neutts-home");
    const harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    // Offline mode is shared by the whole process and no fixture restores it here, so the old
    // value is kept for the end of the test.
    const bool wasOffline = ModelHub::offlineMode();
    ModelHub::setOfflineMode(true);
    testsupport::LogCapture log;
    NeuTtsManager manager;
    // Nothing cached while offline: the load fails, and the manager stays without models.
    EXPECT_THROW(manager.initialize(), DownloadError);
    EXPECT_TRUE(log.lines("NeuTtsManager", Log::info).empty());
    writeRepository(home / ".cache/vocalith/Models/neutts-2e");

    // There is no second call to initialize: synthesize loads the models itself, and the earlier
    // failure must not stop it from trying again.
    const auto audio = manager.synthesize("Hi", "emily", "neutral", 1.0f, 1, 0);
    EXPECT_EQ(audio.sampleRate, 24000);
    // Each of the 60 codes yields 480 samples, 28800 in all, which at 24000 per second is the
    // 1.20s in the log line.
    EXPECT_EQ(audio.samples.size(), 60u * 480u);
    const auto lines = log.lines("NeuTtsManager", Log::info);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "NeuTTS-2E models ready");
    EXPECT_TRUE(lines[1].starts_with("Synthesized 1.20s (60 codes): prefill ")) << lines[1];

    log.clear();
    // The models are already held, so this call does nothing; a reload would show up as a line
    // from the models' log.
    manager.initialize();
    EXPECT_TRUE(log.all("NeuTtsManager").empty());
    EXPECT_TRUE(log.all("NeuTtsModels").empty());
    // An unknown speaker is rejected with a prompt error, and a failed request leaves no timing
    // line.
    const auto error = testsupport::caught<PromptError>([&] { manager.synthesize("Hi", "bob", "neutral", 1, 1, 0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), PromptError::Case::unknownSpeaker);
    EXPECT_TRUE(log.all("NeuTtsManager").empty());
    EXPECT_TRUE(log.all("NeuTtsModels").empty());
    ModelHub::setOfflineMode(wasOffline);
}
