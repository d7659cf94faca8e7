// The chunked diarizer over its two models written as ML programs (ThreeVoiceProgramWriter.hpp):
// fetched from the hub and run by the runtime on real speech, its speaker database carried from call
// to call, and one call of each program against a float64 reference of the same program.
#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/DiarizerManager.hpp"
#include "Vocalith/Repo.hpp"
#include "tests/Vocalith/Diarizer/DiarizerProgramTestSupport.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#ifndef VOCALITH_DIARIZER_FIXTURES
#error "VOCALITH_DIARIZER_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace diarizerprogram;

constexpr int64_t kFrameSamples = 270;

// The voice is heard in bursts of tens of milliseconds: segments of a tenth of a second count.
DiarizerConfig speechConfig() {
    DiarizerConfig config;
    config.minSpeechDuration = 0.1f;
    return config;
}

// At the speech floor the alsa-utils voice is heard in about a third of its frames at 250 Hz and a sixth
// at 600 Hz.
class DiarizerProgramTest : public ThreeVoiceProgramTest<DiarizerProgramTest> {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("diarizer-program-twin");
        programkit::writeDiarizerPrograms(programs());
        programkit::writeDiarizerPrograms(speechPrograms(), kSpeechFloor);
        // The alsa-utils voice recordings between silences of digital zeros.
        speech_ = harness::alsaTimelines().front().samples;
    }
    static DiarizerModels localModels(const fs::path& folder) {
        return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
    }
};

std::vector<std::string> speakerIds(const DiarizationResult& result) {
    std::vector<std::string> ids;
    for (const auto& segment : result.segments) ids.push_back(segment.speakerId);
    return ids;
}

// Fetched through the hub, the programs load in the runtime (no bundle holds a stand-in description)
// and diarize a real recording: progress once per chunk and at the end, segments in time order inside
// the recording, each opening and closing on a frame that sounds (the recording's silences are digital
// zeros, in which no voice has energy), every speaker in the database, every embedding valid. After
// cleanup the diarizer refuses to run and lets the segmentation model go.
TEST_F(DiarizerProgramTest, TheHubServesTheProgramsThatTheDiarizerRunsOnARealRecording) {
    testsupport::LoopbackHubSession session;
    session.publish(Repo::diarizer, speechPrograms());
    const harness::TempFolder root("diarizer-program-hub");
    const auto folder = root / "speaker-diarization";
    auto models = DiarizerModels::download(folder);
    for (const char* bundle : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
        EXPECT_TRUE(fs::exists(folder / bundle / "model.mil")) << bundle;
    expectNoStandInDescription(folder);
    std::weak_ptr<MLModel> segmentation = models.segmentationModel;

    auto diarizer = std::make_unique<DiarizerManager>(speechConfig());
    diarizer->initialize(std::move(models));
    std::vector<double> progress;
    const auto result =
        diarizer->performCompleteDiarization(speech_, kRate, 0, [&](double p) { progress.push_back(p); });

    const auto samples = static_cast<int64_t>(speech_.size());
    const int64_t chunks = (samples + DiarizerManager::modelWindowSamples - 1) / DiarizerManager::modelWindowSamples;
    ASSERT_EQ(progress.size(), static_cast<size_t>(chunks + 1));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);

    ASSERT_FALSE(result.segments.empty());
    const double duration = static_cast<double>(samples) / kRate;
    const double frame = static_cast<double>(kFrameSamples) / kRate;
    for (size_t i = 0; i < result.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const auto& s = result.segments[i];
        if (i > 0) {
            EXPECT_LE(result.segments[i - 1].startTimeSeconds, s.startTimeSeconds);
        }
        EXPECT_GE(s.startTimeSeconds, 0.0f);
        EXPECT_LT(s.startTimeSeconds, s.endTimeSeconds);
        EXPECT_LE(s.endTimeSeconds, duration + frame);
        const auto first = std::llround(s.startTimeSeconds * kRate);
        const auto end = std::llround(s.endTimeSeconds * kRate);
        EXPECT_TRUE(sounds(speech_, first, first + kFrameSamples)) << s.startTimeSeconds;
        EXPECT_TRUE(sounds(speech_, end - kFrameSamples, end)) << s.endTimeSeconds;
        EXPECT_TRUE(diarizer->speakerManager.hasSpeaker(s.speakerId)) << s.speakerId;
        ASSERT_EQ(s.embedding.size(), 256u);
        EXPECT_TRUE(diarizer->validateEmbedding(s.embedding));
        EXPECT_TRUE(std::isfinite(s.qualityScore) && s.qualityScore > 0) << s.qualityScore;
    }

    diarizer->cleanup();
    EXPECT_TRUE(segmentation.expired());
    const auto error = testsupport::caught<DiarizerError>([&] { diarizer->performCompleteDiarization(speech_); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), DiarizerError::Case::notInitialized);
}

// The speaker database is the diarizer's state between calls: after a tone script has made two
// speakers, the recording's voices are matched against them or numbered after them; once the
// database is reset the same recording numbers its voices from 1. The timeline itself does not
// depend on the database.
TEST_F(DiarizerProgramTest, TheSpeakerDatabaseCarriesFromCallToCallUntilAReset) {
    DiarizerManager diarizer(speechConfig());
    diarizer.initialize(localModels(speechPrograms()));
    // Quiet tones: at full scale a tone's side lobes would reach the other voices' bins above the floor.
    const auto tones = programkit::renderVoices({{1, 0, 4}, {2, 5, 9}}, 10, 0.02f);
    EXPECT_EQ(speakerIds(diarizer.performCompleteDiarization(tones)), (std::vector<std::string>{"1", "2"}));

    const auto carried = diarizer.performCompleteDiarization(speech_);
    const auto carriedCount = diarizer.speakerManager.speakerCount();
    diarizer.speakerManager.reset(false);
    const auto fresh = diarizer.performCompleteDiarization(speech_);
    ASSERT_FALSE(fresh.segments.empty());
    ASSERT_EQ(carried.segments.size(), fresh.segments.size());
    for (size_t i = 0; i < fresh.segments.size(); ++i) {
        EXPECT_EQ(carried.segments[i].startTimeSeconds, fresh.segments[i].startTimeSeconds) << i;
        EXPECT_EQ(carried.segments[i].endTimeSeconds, fresh.segments[i].endTimeSeconds) << i;
    }
    EXPECT_NE(speakerIds(carried), speakerIds(fresh));
    EXPECT_EQ(fresh.segments.front().speakerId, "1");
    EXPECT_EQ(diarizer.speakerManager.speakerCount(), carriedCount - 2);
}

// The formula input of fixtures/make_diarizer_reference.py: row 0 holds voice v with amplitude a over
// samples [first, end) (float32 as the runtime is fed it; the last two turns' energies lie 10 % above
// and below the floor), rows 1 and 2 a constant the programs never
// read; mask row 0 cycles through positive, zero and negative values.
struct FormulaTurn {
    int voice;
    double amplitude;
    int64_t first, end;
};
constexpr FormulaTurn kFormulaTurns[] = {{0, 0.5, 0, 100000},
                                         {1, 0.35, 40000, 120000},
                                         {2, 0.2, 96000, 150000},
                                         {2, 0.105, 150000, 155000},
                                         {2, 0.095, 155000, 160000}};
constexpr double kFormulaMask[] = {1.0, 1.0, 0.5, 0.0, -1.0, 1.0, 0.0};

std::shared_ptr<MLMultiArray> formulaWaveform(std::vector<int64_t> shape) {
    auto waveform = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    const int64_t rows = waveform->count() / DiarizerManager::modelWindowSamples;
    for (int64_t n = 0; n < DiarizerManager::modelWindowSamples; ++n) {
        double x = 0;
        for (const auto& t : kFormulaTurns)
            if (n >= t.first && n < t.end)
                x += t.amplitude * std::sin(2 * std::numbers::pi * programkit::kVoiceFrequencies[t.voice] / kRate *
                                            static_cast<double>(n));
        waveform->setValue(n, x);
        for (int64_t r = 1; r < rows; ++r) waveform->setValue(r * DiarizerManager::modelWindowSamples + n, 0.25);
    }
    return waveform;
}

// Segmentation: every frame scores exactly one class, the reference's. Embedding: row 0 holds each
// voice's share at j mod 3, rows 1 and 2 zero. The shares differ from float64 by at most 5e-7 (fp32
// sums over 589 frames of 270 products); moving a voice's frequency by 1 Hz in the basis moves them
// by 5e-5: the bound lies between.
TEST_F(DiarizerProgramTest, OneCallOfEachProgramMatchesItsFloat64Reference) {
    const auto reference = testsupport::readReference(VOCALITH_DIARIZER_FIXTURES, "diarizer_reference.json");
    const auto classes = reference.at("classes").get<std::vector<int>>();
    const auto shares = reference.at("shares").get<std::vector<double>>();
    ASSERT_EQ(classes.size(), 589u);
    ASSERT_EQ(shares.size(), 3u);

    const auto models = localModels(programs());
    const auto audio = formulaWaveform({1, 1, DiarizerManager::modelWindowSamples});
    const auto segmented = models.segmentationModel->prediction(
        MLDictionaryFeatureProvider({{"audio", MLFeatureValue::featureValueWithMultiArray(audio)}}));
    const auto segments = segmented->featureValue("segments")->multiArrayValue();
    ASSERT_EQ(segments->shape(), (std::vector<int64_t>{1, 589, 7}));
    for (int64_t f = 0; f < 589; ++f)
        for (int64_t c = 0; c < 7; ++c)
            ASSERT_EQ(segments->valueAt(f * 7 + c), c == classes[static_cast<size_t>(f)] ? 1.0 : 0.0)
                << "frame " << f << " class " << c;

    auto mask = MLMultiArray::make({3, 589}, MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < 589; ++f) {
        mask->setValue(f, kFormulaMask[f % 7]);
        mask->setValue(589 + f, 1.0);
        mask->setValue(2 * 589 + f, 1.0);
    }
    const auto embedded = models.embeddingModel->prediction(MLDictionaryFeatureProvider(
        {{"waveform",
          MLFeatureValue::featureValueWithMultiArray(formulaWaveform({3, DiarizerManager::modelWindowSamples}))},
         {"mask", MLFeatureValue::featureValueWithMultiArray(mask)}}));
    const auto embedding = embedded->featureValue("embedding")->multiArrayValue();
    ASSERT_EQ(embedding->shape(), (std::vector<int64_t>{3, 256}));
    for (int64_t j = 0; j < 256; ++j) {
        ASSERT_NEAR(embedding->valueAt(j), shares[static_cast<size_t>(j % 3)], 2e-6) << j;
        ASSERT_EQ(embedding->valueAt(256 + j), 0.0) << j;
        ASSERT_EQ(embedding->valueAt(512 + j), 0.0) << j;
    }
}

}  // namespace
}  // namespace vocalith
