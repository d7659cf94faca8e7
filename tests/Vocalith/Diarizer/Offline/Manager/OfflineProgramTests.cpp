// The offline diarizer over its four models written as ML programs (ThreeVoiceProgramWriter.hpp):
// fetched from the hub and run by the runtime on real speech, stopped on request without leaving its
// converted file behind, and one call of each program against a float64 reference of the same program.
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/Diarizer/DiarizerProgramTestSupport.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#ifndef VOCALITH_OFFLINE_FIXTURES
#error "VOCALITH_OFFLINE_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace diarizerprogram;

constexpr int64_t kWindow = 160000;

// One voice's harmonics sound in two of the three bins at once, which the programs hear as two
// speakers overlapping: the embeddings keep those frames.
OfflineDiarizerConfig speechConfig() {
    OfflineDiarizerConfig config;
    config.embedding.excludeOverlap = false;
    return config;
}

class OfflineProgramTest : public ThreeVoiceProgramTest<OfflineProgramTest> {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("offline-program-twin");
        programkit::writeOfflineDiarizerPrograms(programs());
        programkit::writeOfflineDiarizerPrograms(speechPrograms(), kSpeechFloor);
        std::ofstream(speechPrograms() / "plda-parameters.json") << offlinetest::pldaParameters();
        speech_ = spokenRecording(folder_->path());
    }
};

// Fetched through the hub, the programs load in the runtime (no bundle holds a stand-in
// description), warm up and diarize a real recording: every segment inside the recording and
// touching sound (its silences are digital zeros), labelled with a speaker of the database whose
// embedding it carries. The pipeline keeps nothing between calls: the same samples give the same
// result again.
TEST_F(OfflineProgramTest, TheHubServesTheProgramsThatThePipelineRunsOnARealRecording) {
    testsupport::LoopbackHubSession session;
    session.publish(Repo::diarizer, speechPrograms());
    const harness::TempFolder root("offline-program-hub");
    OfflineDiarizerManager manager(speechConfig());
    manager.prepareModels(root.path());
    const auto folder = root / "speaker-diarization";
    for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"})
        EXPECT_TRUE(fs::exists(folder / bundle / "model.mil")) << bundle;
    expectNoStandInDescription(folder);

    const auto result = manager.process(speech_);
    ASSERT_FALSE(result.segments.empty());
    ASSERT_TRUE(result.speakerDatabase);
    const double duration = static_cast<double>(speech_.size()) / kRate;
    for (size_t i = 0; i < result.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const auto& s = result.segments[i];
        EXPECT_GE(s.startTimeSeconds, 0.0f);
        EXPECT_LT(s.startTimeSeconds, s.endTimeSeconds);
        EXPECT_LE(s.endTimeSeconds, duration + 10.0 / 589);
        EXPECT_TRUE(sounds(speech_, std::llround(s.startTimeSeconds * kRate), std::llround(s.endTimeSeconds * kRate)));
        ASSERT_TRUE(result.speakerDatabase->contains(s.speakerId)) << s.speakerId;
        EXPECT_EQ(result.speakerDatabase->at(s.speakerId), s.embedding);
        for (float v : s.embedding) ASSERT_TRUE(std::isfinite(v));
    }

    const auto again = manager.process(speech_);
    ASSERT_EQ(again.segments.size(), result.segments.size());
    for (size_t i = 0; i < again.segments.size(); ++i) {
        EXPECT_EQ(again.segments[i].speakerId, result.segments[i].speakerId) << i;
        EXPECT_EQ(again.segments[i].startTimeSeconds, result.segments[i].startTimeSeconds) << i;
        EXPECT_EQ(again.segments[i].endTimeSeconds, result.segments[i].endTimeSeconds) << i;
    }
}

// A stop request at the first window's progress ends the run with a cancellation before the other
// windows are segmented, and the file converted from 8 kHz is gone; the models stay and the next run
// completes.
TEST_F(OfflineProgramTest, AStopRequestEndsTheRunAndLeavesNoConvertedFile) {
    const harness::TempFolder scratch("offline-program-stop");
    fs::create_directories(scratch / "tmp");
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (scratch / "tmp").string());
    std::vector<float> halfRate;
    for (size_t i = 0; i < speech_.size(); i += 2) halfRate.push_back(speech_[i]);
    const auto wav = scratch / "speech.wav";
    const auto bytes = AudioWAV::data(halfRate, 8000, false);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    auto config = speechConfig();
    config.segmentation.batchSize = 1;
    OfflineDiarizerManager manager(config);
    manager.initialize(offlinetest::loadOfflineModels(speechPrograms()));
    std::stop_source stop;
    int64_t seen = 0, windows = 0;
    EXPECT_THROW(manager.process(
                     wav,
                     [&](int64_t done, int64_t total) {
                         seen = done;
                         windows = total;
                         stop.request_stop();
                     },
                     stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(seen, 1);
    EXPECT_GT(windows, 1);
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    ASSERT_TRUE(manager.models());

    EXPECT_FALSE(manager.process(wav).segments.empty());
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

// A stop asked from inside a prediction of the embedding extractor or of the PLDA projection, their
// warm-ups' (the first run of each) or their first real one's, ends that prediction (it would run
// for hours else) and the run with a cancellation; the models stay, and the next run finds the
// segments, speakers and embeddings of a run never stopped.
TEST_F(OfflineProgramTest, AStopInsideAnExtractorOrPldaPredictionEndsTheRun) {
    const auto summary = [](const DiarizationResult& result) {
        std::vector<std::tuple<std::string, float, float, std::vector<float>>> rows;
        for (const auto& s : result.segments)
            rows.emplace_back(s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.embedding);
        return rows;
    };
    struct Stage {
        const char* bundle;
        std::int64_t stopAt;
    };
    for (const Stage& stage : {Stage{"Embedding.mlmodelc", 1}, Stage{"Embedding.mlmodelc", 2},
                               Stage{"PldaRho.mlmodelc", 1}, Stage{"PldaRho.mlmodelc", 2}}) {
        SCOPED_TRACE(std::string(stage.bundle) + " run " + std::to_string(stage.stopAt));
        const harness::TempFolder scratch("offline-program-seam");
        fs::copy(speechPrograms(), scratch / "models", fs::copy_options::recursive);
        testsupport::markForPredictionSeam(scratch / "models" / stage.bundle);
        OfflineDiarizerManager manager(speechConfig());
        manager.initialize(offlinetest::loadOfflineModels(scratch / "models"));
        {
            std::stop_source stop;
            const testsupport::ArmedPredictionSeam seam(stage.stopAt, [&stop] { stop.request_stop(); });
            EXPECT_TRUE(testsupport::caught<platform::CancellationError>(
                [&] { manager.process(speech_, nullptr, stop.get_token()); }));
            EXPECT_TRUE(seam.record().stoppedInside);
            EXPECT_FALSE(seam.record().ranUnstopped);
        }
        ASSERT_TRUE(manager.models());
        const auto after = summary(manager.process(speech_));
        EXPECT_FALSE(after.empty());
        OfflineDiarizerManager fresh(speechConfig());
        fresh.initialize(offlinetest::loadOfflineModels(scratch / "models"));
        EXPECT_EQ(after, summary(fresh.process(speech_)));
    }
}

// Fetched through the hub, the four models are loaded under the pipeline's cap on a prediction's work:
// a prediction declaring one operation more is refused with the model's error, a run whose predictions
// each declare the cap itself finds what a run of the same programs loaded without it finds. A lower
// cap the caller asks for stays.
TEST_F(OfflineProgramTest, TheModelsRunUnderThePipelinesWorkCap) {
    const auto summary = [](const DiarizationResult& result) {
        std::vector<std::tuple<std::string, float, float>> rows;
        for (const auto& s : result.segments) rows.emplace_back(s.speakerId, s.startTimeSeconds, s.endTimeSeconds);
        return rows;
    };
    const harness::TempFolder scratch("offline-program-cap");
    fs::copy(speechPrograms(), scratch / "staging", fs::copy_options::recursive);
    const char* const bundles[] = {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"};
    for (const char* bundle : bundles) testsupport::markForPredictionSeam(scratch / "staging" / bundle);
    testsupport::LoopbackHubSession session;
    session.publish(Repo::diarizer, scratch / "staging");
    const std::int64_t cap = OfflineDiarizerModels::maxElementOperations;
    const auto models = OfflineDiarizerModels::load(scratch / "root");
    for (const auto& model : {models.segmentationModel, models.fbankModel, models.embeddingModel, models.pldaRhoModel})
        EXPECT_EQ(model->configuration().maximumElementOperations, cap);
    OfflineDiarizerManager manager(speechConfig());
    manager.initialize(models);
    {
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] { manager.process(speech_); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::resourceLimit);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
    {
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
        const auto capped = summary(manager.process(speech_));
        EXPECT_FALSE(capped.empty());
        EXPECT_EQ(seam.record().cap, cap);
        OfflineDiarizerManager uncapped(speechConfig());
        uncapped.initialize(offlinetest::loadOfflineModels(speechPrograms()));
        EXPECT_EQ(capped, summary(uncapped.process(speech_)));
    }
    coreml::MLModelConfiguration lower;
    lower.computeUnits = coreml::MLComputeUnits::cpuOnly;
    lower.maximumElementOperations = 1'000'000;
    const auto lowered = OfflineDiarizerModels::load(scratch / "root", lower);
    for (const auto& model :
         {lowered.segmentationModel, lowered.fbankModel, lowered.embeddingModel, lowered.pldaRhoModel})
        EXPECT_EQ(model->configuration().maximumElementOperations, 1'000'000);
}

// The formula inputs of fixtures/make_offline_reference.py, float32 as the runtime is fed them:
// window row r holds voice v with amplitude a over samples [first, end) of its turns.
struct FormulaTurn {
    int voice;
    double amplitude;
    int64_t first, end;
};
const std::vector<std::vector<FormulaTurn>> kWindowTurns = {
    {{0, 0.5, 0, 100000},
     {1, 0.35, 40000, 120000},
     {2, 0.2, 96000, 150000},
     {2, 0.105, 150000, 155000},
     {2, 0.095, 155000, 160000}},
    {{2, 0.4, 0, 80000}, {0, 0.3, 60000, 160000}, {1, 0.25, 60000, 160000}}};
constexpr double kFormulaWeights[] = {1.0, 1.0, 0.5, 0.0, -1.0, 1.0, 0.0};

std::shared_ptr<MLMultiArray> formulaWindows(std::vector<int64_t> shape) {
    auto audio = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    for (int64_t r = 0; r < audio->count() / kWindow; ++r)
        for (int64_t n = 0; n < kWindow; ++n) {
            double x = 0;
            for (const auto& t : kWindowTurns[static_cast<size_t>(r)])
                if (n >= t.first && n < t.end)
                    x += t.amplitude * std::sin(2 * std::numbers::pi * programkit::kVoiceFrequencies[t.voice] / kRate *
                                                static_cast<double>(n));
            audio->setValue(r * kWindow + n, x);
        }
    return audio;
}

std::shared_ptr<MLMultiArray> predicted(const MLModel& model,
                                        std::map<std::string, std::shared_ptr<MLMultiArray>> inputs,
                                        const std::string& output) {
    std::map<std::string, MLFeatureValue> values;
    for (auto& [name, array] : inputs) values.emplace(name, MLFeatureValue::featureValueWithMultiArray(array));
    return model.prediction(MLDictionaryFeatureProvider(std::move(values)))->featureValue(output)->multiArrayValue();
}

// Segmentation of two windows in one call: each frame scores 4.0 for the reference's class and 0
// for the others. The filter bank's energies, the embedding (fed the reference's energies) and the
// PLDA projection against float64: the largest differences seen are 2e-7 in the energies (up to
// 0.25), 6e-8 in the embedding and 3e-6 in rho (up to 50, where an fp32 step is 4e-6). Moving a voice
// by 1 Hz moves the energies by 1e-3, taking the embedding's weights one frame later moves it by
// 1e-3, and a scale of 50.001 moves rho by 1e-3: the bounds lie between.
TEST_F(OfflineProgramTest, OneCallOfEachProgramMatchesItsFloat64Reference) {
    const auto reference = testsupport::readReference(VOCALITH_OFFLINE_FIXTURES, "offline_reference.json");
    const auto values = testsupport::readFloat64Values(fs::path(VOCALITH_OFFLINE_FIXTURES) / "offline_reference.bin");
    const size_t fbankCount = 3 * 998, rhoCount = 2 * 128;
    ASSERT_EQ(values.size(), fbankCount + rhoCount);
    const double* fbank = values.data();
    const double* rho = values.data() + fbankCount;
    const auto classes = reference.at("classes").get<std::vector<std::vector<int>>>();
    const auto shares = reference.at("embedding").get<std::vector<double>>();
    ASSERT_EQ(classes.size(), 2u);
    ASSERT_EQ(shares.size(), 3u);
    const auto models = offlinetest::loadOfflineModels(programs());

    const auto segments =
        predicted(*models.segmentationModel, {{"audio", formulaWindows({2, 1, kWindow})}}, "segments");
    ASSERT_EQ(segments->shape(), (std::vector<int64_t>{2, 589, 7}));
    for (int64_t r = 0; r < 2; ++r)
        for (int64_t f = 0; f < 589; ++f)
            for (int64_t c = 0; c < 7; ++c)
                ASSERT_EQ(segments->valueAt((r * 589 + f) * 7 + c),
                          c == classes[static_cast<size_t>(r)][static_cast<size_t>(f)] ? 4.0 : 0.0)
                    << "window " << r << " frame " << f << " class " << c;

    const auto features = predicted(*models.fbankModel, {{"audio", formulaWindows({1, 1, kWindow})}}, "fbank_features");
    ASSERT_EQ(features->shape(), (std::vector<int64_t>{1, 1, 3, 998}));
    for (size_t i = 0; i < fbankCount; ++i)
        ASSERT_NEAR(features->valueAt(static_cast<int64_t>(i)), fbank[i], 1e-6) << "value " << i;

    auto fed = MLMultiArray::make({1, 1, 3, 998}, MLMultiArrayDataType::float32);
    for (size_t i = 0; i < fbankCount; ++i) fed->setValue(static_cast<int64_t>(i), fbank[i]);
    auto weights = MLMultiArray::make({1, 589}, MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < 589; ++f) weights->setValue(f, kFormulaWeights[f % 7]);
    const auto embedding =
        predicted(*models.embeddingModel, {{"fbank_features", fed}, {"weights", weights}}, "embedding");
    ASSERT_EQ(embedding->shape(), (std::vector<int64_t>{1, 256}));
    for (int64_t j = 0; j < 256; ++j) ASSERT_NEAR(embedding->valueAt(j), shares[static_cast<size_t>(j % 3)], 1e-6) << j;

    auto embeddings = MLMultiArray::make({2, 256}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 2; ++i)
        for (int64_t j = 0; j < 256; ++j)
            embeddings->setValue(i * 256 + j,
                                 0.5 * std::sin(0.37 * static_cast<double>(j) + 1.3 * static_cast<double>(i)));
    const auto projected = predicted(*models.pldaRhoModel, {{"embeddings", embeddings}}, "rho");
    ASSERT_EQ(projected->shape(), (std::vector<int64_t>{2, 128}));
    for (size_t i = 0; i < rhoCount; ++i)
        ASSERT_NEAR(projected->valueAt(static_cast<int64_t>(i)), rho[i], 2e-5) << "value " << i;
}

}  // namespace
}  // namespace vocalith
