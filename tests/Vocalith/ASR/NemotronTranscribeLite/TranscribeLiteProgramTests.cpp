// The Nemotron Transcribe Lite recogniser over its models written as ML programs
// (TranscribeLiteProgramWriter.hpp): the runtime runs them, and the tone scripts read through it
// exactly as through the stand-ins.
#include "Vocalith/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Shared/BatchHub.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/TranscribeLiteProgramWriter.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

#ifndef VOCALITH_TRANSCRIBE_LITE_FIXTURES
#error "VOCALITH_TRANSCRIBE_LITE_FIXTURES names the folder of the committed PyTorch reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using programkit::ToneTurn;
using testsupport::DiarizerToneKit;

// The program folders are shared by the tests: written once per precision of the states.
class TranscribeLiteProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("transcribe-lite-programs");
        for (const bool half : {false, true})
            programkit::writeTranscribeLiteProgramFolder(kit(), programs(half), {half, false});
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static const DiarizerToneKit& kit() {
        static const DiarizerToneKit tones;
        return tones;
    }
    static fs::path programs(bool float16States) { return folder_->path() / (float16States ? "fp16" : "fp32"); }

    static inline std::unique_ptr<harness::TempFolder> folder_;
};

// Both bundles of the twin are programs that declare the stand-ins' features, types and shapes, and
// the folder holds the stand-in folder's vocabulary and mel tables.
TEST_F(TranscribeLiteProgramTest, TheTwinDeclaresWhatTheStandInsDeclare) {
    harness::TempFolder temp("transcribe-lite-twins");
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "float16 states" : "float32 states");
        const auto standIns = temp / (half ? "fp16" : "fp32");
        kit().writeTranscribeLiteFolder(standIns, {half, false});
        EXPECT_EQ(testsupport::folderDescriptionDifference(standIns, programs(half)), "");
        for (const char* file : {"assets/vocab.json", "assets/mel_window.bin", "assets/mel_filterbank.bin"})
            EXPECT_EQ(harness::TempFolder::read(standIns / file),
                      harness::TempFolder::read(programs(half) / file))
                << file;
    }
    EXPECT_THROW(programkit::writeTranscribeLiteProgramFolder(kit(), temp / "packages", {false, true}),
                 std::invalid_argument);
}

// The stand-in row's script of 61 s (two encoder windows and two CTC windows, a turn starting at the
// 40 s seam) reads through the runtime as one word per turn at the turn's start, with either type of
// states.
TEST_F(TranscribeLiteProgramTest, AScriptReadsAsOneWordPerTurnOverWindows) {
    const std::vector<ToneTurn> script{{0, 1.04, 13.6}, {1, 14.0, 26.0}, {2, 40.0, 52.0}, {3, 52.8, 60.0}};
    const auto samples = kit().samples(script, 61.0);
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "float16 states" : "float32 states");
        NemotronTranscribeLiteManager manager(
            NemotronTranscribeLiteModels::load(programs(half), coreml::MLComputeUnits::cpuOnly));
        manager.warmup();
        const auto result = manager.transcribe(samples);
        ASSERT_EQ(result.words.size(), script.size());
        for (size_t i = 0; i < script.size(); ++i) {
            EXPECT_EQ(result.words[i].text, DiarizerToneKit::kTranscribeLiteWords[script[i].speaker]) << i;
            EXPECT_NEAR(result.words[i].start, script[i].start, 0.09) << i;
            EXPECT_FALSE(result.words[i].speaker) << i;
        }
        EXPECT_EQ(result.durationSeconds, 61.0);
    }
}

// A stop asked from inside the second encoder window's prediction ends it there (it would run for
// hours else) and the speaker-attributed call ends with a cancellation, the diarization beside it
// stopped; the recogniser then reads the script as one that was never stopped. The models run under
// the recogniser's work cap: a prediction declaring one operation more is refused with the model's
// error, the cap itself runs.
TEST_F(TranscribeLiteProgramTest, AStopInsideAnEncoderPredictionEndsTheCallAndTheModelsRunUnderTheWorkCap) {
    harness::TempFolder temp("transcribe-lite-stop");
    const fs::path folder = temp / "programs";
    programkit::writeTranscribeLiteProgramFolder(kit(), folder, {false, false});
    testsupport::markForPredictionSeam(folder / std::string(ModelNames::NemotronTranscribeLite::encoderFile));
    const std::vector<ToneTurn> script{{0, 1.04, 13.6}, {1, 40.0, 52.0}, {2, 52.8, 60.0}};
    const auto samples = kit().samples(script, 61.0);
    const auto load = [&] {
        return std::make_unique<NemotronTranscribeLiteManager>(
            NemotronTranscribeLiteModels::load(folder, coreml::MLComputeUnits::cpuOnly));
    };
    const auto stopped = load();
    {
        // The diarizer's models are nowhere: offline, its thread fails at once, which the stop outranks.
        const std::string data = (temp / "data").string();
        const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", data.c_str());
        const bool wasOffline = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
        std::stop_source stop;
        const testsupport::ArmedPredictionSeam seam(2, [&stop] { stop.request_stop(); });
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>(
            [&] { stopped->transcribeWithSpeakers(samples, coreml::MLComputeUnits::cpuOnly, stop.get_token()); }));
        ModelHub::setOfflineMode(wasOffline);
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
    }
    const auto words = [](const NemotronTranscribeLiteResult& result) {
        std::vector<std::string> texts;
        for (const auto& word : result.words) texts.push_back(word.text);
        return texts;
    };
    const auto after = words(stopped->transcribe(samples));
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(after, words(load()->transcribe(samples)));

    const std::int64_t cap = NemotronTranscribeLiteConfig::maxElementOperations;
    {
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] { stopped->transcribe(samples); });
        ASSERT_TRUE(error);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
    const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
    EXPECT_EQ(words(stopped->transcribe(samples)), after);
    EXPECT_EQ(seam.record().cap, cap);
}

std::shared_ptr<MLMultiArray> liteInt32(double value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->setValue(int64_t{0}, value);
    return array;
}

// The mel formula both sides compute: band m of frame t holds ((11m + 3t) mod 17) / 8 − 1; speaker
// k = (t div 37) mod 6 − 1 (none below 0 or above 3) sounds 2.5 in its band, every 13th frame 3 in
// the band of speaker k + 1 (mod 4), and speaker 0 sounds 2.5 with speaker 2 over the first 16 frames
// of speaker 2's turns.
std::shared_ptr<MLMultiArray> liteFormulaMel(const std::vector<int>& bands) {
    auto x = MLMultiArray::make({1, 128, 4800}, MLMultiArrayDataType::float32);
    for (int64_t m = 0; m < 128; ++m)
        for (int64_t t = 0; t < 4800; ++t)
            x->setValue(m * 4800 + t, static_cast<double>((m * 11 + t * 3) % 17) / 8 - 1);
    for (int64_t t = 0; t < 4800; ++t) {
        const int64_t k = (t / 37) % 6 - 1;
        if (k < 0 || k > 3) continue;
        x->setValue(bands[size_t(k)] * 4800 + t, 2.5);
        if (t % 13 == 0) x->setValue(bands[size_t((k + 1) % 4)] * 4800 + t, 3.0);
        if (k == 2 && t % 37 < 16) x->setValue(bands[0] * 4800 + t, 2.5);
    }
    return x;
}

// The encoder over a formula window of 500 valid frames, and the CTC head over the reference's own
// states, answer exactly what PyTorch computed in float64 from the models' descriptions (fixtures/,
// made by make_transcribe_lite_reference.py): the speakers' channels (every other one 0) and the
// token ids, two speakers starting at one frame in its two positions. The stand-ins answer the same.
TEST_F(TranscribeLiteProgramTest, TheModelsComputeWhatTheirPyTorchPeerComputes) {
    const auto reference =
        testsupport::readReference(VOCALITH_TRANSCRIBE_LITE_FIXTURES, "transcribe_lite_reference.json");
    const auto expectedStates = reference.at("states").get<std::vector<double>>();
    const auto expectedIds = reference.at("token_ids").get<std::vector<int64_t>>();
    const double length = reference.at("enc_len").get<double>();
    harness::TempFolder temp("transcribe-lite-reference");
    kit().writeTranscribeLiteFolder(temp.path());
    auto fedStates = MLMultiArray::make({1, 1280, 600}, MLMultiArrayDataType::float32);
    for (size_t i = 0; i < expectedStates.size(); ++i) fedStates->setValue(static_cast<int64_t>(i), expectedStates[i]);
    for (const auto& [label, folder] :
         std::vector<std::pair<std::string, fs::path>>{{"program", programs(false)}, {"stand-in", temp.path()}}) {
        SCOPED_TRACE(label);
        const auto states = MLModel::load(folder / "coreml/lite_encoder_w48.mlmodelc")
                                ->prediction(MLDictionaryFeatureProvider(
                                    {{"mel", MLFeatureValue::featureValueWithMultiArray(liteFormulaMel(kit().bands()))},
                                     {"enc_len", MLFeatureValue::featureValueWithMultiArray(liteInt32(length))}}))
                                ->featureValue("states")
                                ->multiArrayValue();
        for (int64_t i = 0; i < states->count(); ++i)
            ASSERT_EQ(states->valueAt(i),
                      i < static_cast<int64_t>(expectedStates.size()) ? expectedStates[size_t(i)] : 0.0)
                << "states element " << i;
        const auto ids = MLModel::load(folder / "coreml/lite_ctc_head_w48.mlmodelc")
                             ->prediction(MLDictionaryFeatureProvider(
                                 {{"states", MLFeatureValue::featureValueWithMultiArray(fedStates)},
                                  {"enc_len", MLFeatureValue::featureValueWithMultiArray(liteInt32(length))}}))
                             ->featureValue("token_ids")
                             ->multiArrayValue();
        ASSERT_EQ(ids->count(), static_cast<int64_t>(expectedIds.size()));
        for (int64_t i = 0; i < ids->count(); ++i) ASSERT_EQ(ids->valueAt(i), expectedIds[size_t(i)]) << "token " << i;
    }
}

// The programs served by the hub download into the models folder, load through the runtime and hear
// alsa-utils' voice recordings over two windows: whatever the tone bands make of speech, the words
// are the kit's, their starts ascend within the audio, and the same audio reads alike again.
TEST_F(TranscribeLiteProgramTest, DownloadedProgramsHearARealRecording) {
    batch_kit::HubScope scope;
    batch_kit::publish(scope.hub(), std::string(remotePath(Repo::nemotron35TranscribeLite)), programs(false));
    NemotronTranscribeLiteManager manager(
        NemotronTranscribeLiteModels::downloadAndLoad(coreml::MLComputeUnits::cpuOnly));
    EXPECT_FALSE(scope.hub().requests().empty());

    std::vector<float> audio;
    while (audio.size() < 45 * 16000)
        for (const auto& file : harness::alsaVoiceFiles()) {
            const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / file);
            audio.insert(audio.end(), voice.begin(), voice.end());
            audio.insert(audio.end(), 8000, 0.0f);
        }
    const double duration = static_cast<double>(audio.size()) / 16000.0;
    const auto result = manager.transcribe(audio);
    EXPECT_FALSE(result.words.empty());
    double previous = -1;
    for (const auto& word : result.words) {
        EXPECT_NE(std::find_if(std::begin(DiarizerToneKit::kTranscribeLiteWords),
                               std::end(DiarizerToneKit::kTranscribeLiteWords),
                               [&](const char* w) { return word.text.find(w) == 0; }),
                  std::end(DiarizerToneKit::kTranscribeLiteWords))
            << word.text;
        EXPECT_GT(word.start, previous);
        EXPECT_LT(word.start, duration);
        previous = word.start;
    }
    EXPECT_EQ(manager.transcribe(audio).words, result.words);
}

}  // namespace
}  // namespace vocalith
