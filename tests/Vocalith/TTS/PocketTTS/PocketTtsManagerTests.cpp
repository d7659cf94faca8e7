/*
 * Drives the speech manager end to end against small packs written into a temporary folder, with
 * downloads switched off so that nothing but the disk can supply a model. The fixture writes the
 * packs before a test builds a manager, and the manager must be initialized before it will speak,
 * while voice cloning works without that step. Sessions take text through enqueue, learn from
 * finish that no more will come, and hand out frames through a stream that ends once generation
 * does. The offline flag is shared by the whole process, so the fixture puts it back after each
 * test.
 */
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsManager;
using vocalith::PocketTtsModelPlacement;

// A pack on disk for every placement; the kit's speech ends at the first step.
class PocketManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        wasOffline_ = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
        // The aneState placement is refused below macOS 15, so the version is set before a manager
        // loads anything.
        coreml::setPlatformVersion({15, 0, 0});
        for (const auto language : {PocketTtsLanguage::english, PocketTtsLanguage::german}) {
            testsupport::pocket::StandInPackOptions options;
            options.constants.tableRows = 100;
            options.kit = {.quietLogit = 10.0};
            // Gives the aneState placement its bundle, so that one pack serves all three
            // placements.
            options.stateModel = true;
            // The layer count must follow the language, since the manager opens the pack as that
            // language's.
            options.layers = vocalith::transformerLayers(language);
            testsupport::pocket::writeStandInPack(
                vocalith::PocketTtsResourceDownloader::languageRoot(folder_.path(), language), options);
        }
    }
    void TearDown() override { vocalith::ModelHub::setOfflineMode(wasOffline_); }

    std::unique_ptr<PocketTtsManager> manager(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                                              PocketTtsLanguage language = PocketTtsLanguage::english) {
        return std::make_unique<PocketTtsManager>("alba", language, folder_.path(), vocalith::PocketTtsPrecision::fp16,
                                                  placement, vocalith::PocketTtsComputeUnits{});
    }

    harness::TempFolder folder_;
    bool wasOffline_ = false;
};

std::string managerFailure(const std::function<void()>& body) {
    const auto error = caught<vocalith::PocketTTSError>(body);
    return error ? error->what() : "<none>";
}

// Blocks until the stream ends. A session's stream ends only after finish or once the session is
// let go, so call one of them first.
std::vector<float> streamed(const std::shared_ptr<vocalith::PocketTtsSynthesizer::FrameStream>& stream) {
    std::vector<float> samples;
    while (auto frame = stream->next()) samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    return samples;
}

TEST_F(PocketManagerTest, SynthesisWaitsForTheGate) {
    auto m = manager();
    const std::string closed = "Model PocketTTS model not initialized not found";
    const auto voice = pockettest::kitVoice(2);
    // The calls hold the manager by reference and run twice, before the first initialize and after
    // cleanup, so both closed states must refuse in the same words.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"synthesize", [&] { m->synthesize("Hi."); }},
        {"synthesize voice data", [&] { m->synthesize("Hi.", voice); }},
        {"detailed", [&] { m->synthesizeDetailed("Hi."); }},
        {"streaming", [&] { m->synthesizeStreaming("Hi."); }},
        {"streaming voice data", [&] { m->synthesizeStreaming("Hi.", voice); }},
        {"session", [&] { m->makeSession(); }},
        {"session voice data", [&] { m->makeSession(voice); }},
        {"file", [&] { m->synthesizeToFile("Hi.", folder_ / "out.wav"); }},
    };
    for (const auto& [label, call] : calls) EXPECT_EQ(managerFailure(call), closed) << label;
    EXPECT_FALSE(m->isAvailable());
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_EQ(managerFailure([&] { m->synthesize("Hi."); }), "<none>");
    m->cleanup();
    for (const auto& [label, call] : calls) EXPECT_EQ(managerFailure(call), closed) << label;
    // Reopening loads nothing again: the pack may be gone from disk meanwhile.
    std::filesystem::remove_all(folder_.path() / "pocket-tts");
    // After cleanup a second initialize is enough to speak again, because the models already
    // loaded are kept.
    m->initialize();
    EXPECT_EQ(managerFailure([&] { m->synthesize("Hi."); }), "<none>");
}

TEST_F(PocketManagerTest, TemperatureDefaultsByLanguage) {
    const auto constants = pockettest::kitConstants();
    for (const auto& [language, temperature] :
         std::vector<std::pair<PocketTtsLanguage, float>>{{PocketTtsLanguage::english, 0.3f},
                                                          {PocketTtsLanguage::german, 0.7f}}) {
        auto m = manager(PocketTtsModelPlacement::gpu, language);
        m->initialize();
        // The first two arguments stay empty so that the manager picks the voice and the
        // temperature itself. The fixed seed 11 makes the noise repeatable.
        auto session = m->makeSession(std::nullopt, std::nullopt, 11);
        session->enqueue("Hi.");
        session->finish();
        const auto first = session->frames()->next();
        ASSERT_TRUE(first);
        // The same seed scaled by the expected temperature gives the noise the first frame must
        // carry. The 0.3f added below is the same for both languages, so a wrong default shows up
        // in the noise alone.
        const auto noise = pockettest::referenceNoise(11, temperature, 0, 32);
        EXPECT_EQ(first->samples[3], noise[3] + 0.3f) << temperature;
    }
}

TEST_F(PocketManagerTest, EveryPlacementSpeaksTheKitsFrames) {
    std::vector<std::vector<float>> sessions;
    for (const auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        SCOPED_TRACE(static_cast<int>(placement));
        auto m = manager(placement);
        m->initialize();
        EXPECT_EQ(m->synthesizeDetailed("Hello.").frameCount, 5);
        // Five frames of 1920 samples each make 9600 samples, and the detailed, streamed and
        // session paths must agree on that.
        EXPECT_EQ(streamed(m->synthesizeStreaming("Hello.")).size(), 5u * 1920u);
        m->synthesizeToFile("Hello.", folder_ / "out.wav");
        // The file must be as long as the bytes synthesize returns for the same text.
        EXPECT_EQ(std::filesystem::file_size(folder_ / "out.wav"), m->synthesize("Hello.").size());
        auto session = m->makeSession(std::nullopt, std::nullopt, 4);
        session->enqueue("Hello.");
        session->finish();
        sessions.push_back(streamed(session->frames()));
        EXPECT_EQ(sessions.back().size(), 5u * 1920u);
        // Seed 4 again must give the same samples bit for bit, which holds only if no state leaks
        // from one session into the next.
        auto again = m->makeSession(std::nullopt, std::nullopt, 4);
        again->enqueue("Hello.");
        again->finish();
        EXPECT_EQ(streamed(again->frames()), sessions.back());
        // Without a seed the noise is drawn afresh, so the samples must differ from the seeded
        // ones.
        auto unseeded = m->makeSession(std::nullopt, std::nullopt, std::nullopt);
        unseeded->enqueue("Hello.");
        unseeded->finish();
        EXPECT_NE(streamed(unseeded->frames()), sessions.back());
    }
}

TEST_F(PocketManagerTest, DroppingASessionMidStreamEndsItsGeneration) {
    for (const auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        SCOPED_TRACE(static_cast<int>(placement));
        auto m = manager(placement);
        m->initialize();
        auto session = m->makeSession(std::nullopt, std::nullopt, 4);
        // The stream is held apart from the session so that it can still be asked after the
        // session is gone.
        const auto frames = session->frames();
        // Neither finished nor cancelled: without more text the generation would wait for ever.
        session->enqueue("One. Two. Three. Four. Five. Six. Seven. Eight. Nine. Ten.");
        ASSERT_TRUE(frames->next());
        // A weak reference does not keep the session alive, so it tells whether anything else
        // still does.
        const std::weak_ptr<vocalith::PocketTtsSession> held = session;
        session.reset();
        // The release returned only once the generation thread had ended and let go of the session.
        EXPECT_TRUE(held.expired());
        ASSERT_TRUE(frames->isTerminated()) << "the generation thread is still running";
        // Frames made before the end may still be queued. Reading them out must finish without an
        // error, as dropping a session is not a failure.
        EXPECT_NO_THROW(while (frames->next()){});
        // The manager is as it was: a new session speaks in full.
        auto again = m->makeSession(std::nullopt, std::nullopt, 4);
        again->enqueue("Hello.");
        again->finish();
        EXPECT_EQ(streamed(again->frames()).size(), 5u * 1920u);
    }
}

TEST_F(PocketManagerTest, AFailedSynthesisKeepsTheOldFile) {
    auto m = manager();
    const auto out = folder_.write("keep.wav", "old bytes");
    EXPECT_EQ(managerFailure([&] { m->synthesizeToFile("Hi.", out); }),
              "Model PocketTTS model not initialized not found");
    EXPECT_EQ(harness::TempFolder::read(out), "old bytes");
    m->initialize();
    // The gate is open now, so the -1.0f is what makes this call fail, and the file must survive
    // that too.
    EXPECT_NE(managerFailure([&] { m->synthesizeToFile("Hi.", out, std::nullopt, -1.0f); }), "<none>");
    EXPECT_EQ(harness::TempFolder::read(out), "old bytes");
    m->synthesizeToFile("Hi.", out);
    EXPECT_EQ(harness::TempFolder::read(out).substr(0, 4), "RIFF");
    // rfind with position 0 tests for a prefix: it gives 0 for a name starting with ".keep.wav"
    // and npos for others.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".keep.wav", 0), 0u) << "a temporary file was left";
}

TEST_F(PocketManagerTest, CloningIsNeverGated) {
    auto m = manager();
    std::vector<float> samples(48000, 0.5f);
    const auto voice = m->cloneVoice(samples);
    // 48000 samples give 25 prompt positions, one for each 1920 samples.
    EXPECT_EQ(voice.promptLength, 25);
    m->saveClonedVoice(voice, folder_ / "voice.bin");
    EXPECT_EQ(m->loadClonedVoice(folder_ / "voice.bin").audioPrompt, voice.audioPrompt);
    const auto wav = vocalith::AudioWAV::data(samples, 24000, false);
    const auto audio = folder_.write("speech.wav", std::string(wav.begin(), wav.end()));
    EXPECT_EQ(m->cloneVoiceToFile(audio, folder_ / "cloned.bin").promptLength, 25);
    // Each position takes 4096 bytes, so 25 of them fill 102400 bytes with no room for a header.
    EXPECT_EQ(std::filesystem::file_size(folder_ / "cloned.bin"), 25u * 4096u);
    // Cloning must not open the gate for synthesis as a side effect.
    EXPECT_FALSE(m->isAvailable());
}

}  // namespace
