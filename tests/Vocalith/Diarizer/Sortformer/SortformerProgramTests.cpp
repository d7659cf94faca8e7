// The Sortformer diarizers over their models written as ML programs (DiarizerToneProgramWriter.hpp):
// fetched from the hub and run by the runtime on real speech, the streaming state carried from call
// to call until a reset, and one call of each program against a float64 reference of the same program.
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/Vocalith/Diarizer/DiarizerProgramTestSupport.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef VOCALITH_SORTFORMER_FIXTURES
#error "VOCALITH_SORTFORMER_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace diarizerprogram;
using ModelNames::Sortformer::ModelPrecision;

// Speech raises the speakers' mel bands over the reference band by a few log units at most: the
// programs that hear it take a threshold of 2, at which espeak-ng's sentences are heard in about a
// third of their frames.
constexpr double kSpeechThreshold = 2.0;
constexpr int64_t kMelHop = 160;
constexpr int64_t kFrameMelFrames = 8;

class SortformerProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("sortformer-program-twin");
        programkit::writeStreamingSortformerProgram(kit_, streaming());
        programkit::writeOfflineSortformerProgram(kit_, offline());
        testsupport::DiarizerToneKit::StreamingSortformerModel exported;
        exported.creatorDefined = {{"chunk_len", "6"},
                                   {"chunk_left_context", "1"},
                                   {"chunk_right_context", "7"},
                                   {"fifo_len", "40"},
                                   {"spkcache_len", "188"}};
        programkit::writeStreamingSortformerProgram(kit_, staging() / streamingBundle(), exported, kSpeechThreshold);
        programkit::writeOfflineSortformerProgram(
            kit_, staging() / ModelNames::Sortformer::offlineBundle(ModelPrecision::fp16), kSpeechThreshold);
        speech_ = spokenRecording(folder_->path());
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path streaming() { return folder_->path() / "Tones.mlmodelc"; }
    static fs::path offline() { return folder_->path() / "OfflineTones.mlmodelc"; }
    static fs::path staging() { return folder_->path() / "staging"; }
    static std::string streamingBundle() {
        return ModelNames::Sortformer::fileName(ModelNames::Sortformer::Variant::fastV2_1, ModelPrecision::fp16);
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    static inline const testsupport::DiarizerToneKit kit_{};
    // Three sentences spoken by espeak-ng, each between silences of digital zeros.
    static inline std::vector<float> speech_;
};

// Whether any sample a model frame's mel frames see (each centred on its hop, 400 samples wide) is
// not zero.
bool frameSounds(const std::vector<float>& samples, int64_t frame) {
    const int64_t first = std::max<int64_t>(frame * kFrameMelFrames * kMelHop - 200, 0);
    const int64_t end =
        std::min<int64_t>((frame + 1) * kFrameMelFrames * kMelHop + 200, static_cast<int64_t>(samples.size()));
    return first < end &&
           std::any_of(samples.begin() + first, samples.begin() + end, [](float s) { return s != 0.0f; });
}

// Well-formed in four slots over frames from 0 to the end of the recording, every segment opening and
// closing on a frame that hears sound (the recording's silences are digital zeros, in which no band
// rises above the reference), none left tentative.
void expectWellFormed(const DiarizerTimeline& timeline, const std::vector<float>& samples) {
    const auto melFrames = static_cast<int64_t>(samples.size()) / kMelHop + 1;
    const int64_t frames = (melFrames + kFrameMelFrames - 1) / kFrameMelFrames;
    EXPECT_EQ(timeline.numFinalizedFrames(), frames);
    expectWellFormedTimeline(timeline, frames, 4, [&](const auto& slot, const auto& s) {
        EXPECT_TRUE(frameSounds(samples, s.startFrame)) << "slot " << slot << " from frame " << s.startFrame;
        EXPECT_TRUE(frameSounds(samples, s.endFrame - 1)) << "slot " << slot << " to frame " << s.endFrame;
    });
    for (const auto& [slot, speaker] : timeline.speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0) << slot;
}

// Fetched through the hub, the streaming program loads in the runtime with the geometry it was
// exported with and diarizes a real recording, as well in pieces as whole; after cleanup the
// diarizer refuses to run.
TEST_F(SortformerProgramTest, TheHubServesTheStreamingProgramThatDiarizesARealRecordingInPieces) {
    testsupport::LoopbackHubSession session;
    session.publish(Repo::sortformer, staging());
    const harness::TempFolder root("sortformer-program-hub");
    auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), root.path(),
                                                        coreml::MLComputeUnits::cpuOnly);
    const auto folder = root / std::string(folderName(Repo::sortformer));
    EXPECT_TRUE(fs::exists(folder / streamingBundle() / "model.mil"));
    expectNoStandInDescription(folder);
    EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
    EXPECT_EQ(models.mainModel->configuration().maximumElementOperations, SortformerModels::maxElementOperations);

    SortformerDiarizer whole;
    whole.initialize(std::move(models));
    ASSERT_TRUE(whole.process(speech_));
    whole.finalizeSession();
    expectWellFormed(*whole.timeline(), speech_);

    SortformerDiarizer pieces;
    pieces.initialize(folder / streamingBundle(), coreml::MLComputeUnits::cpuOnly);
    processInPieces(pieces, speech_, 19, 9000);
    pieces.finalizeSession();
    EXPECT_EQ(pieces.timeline()->finalizedPredictions(), whole.timeline()->finalizedPredictions());

    expectRefusedAfterCleanup<SortformerError>(whole, speech_);
}

// Fetched through the hub, the offline program diarizes the same recording; the offline diarizer keeps
// nothing between recordings: the same samples give the same timeline again.
TEST_F(SortformerProgramTest, TheHubServesTheOfflineProgramThatDiarizesARealRecording) {
    testsupport::LoopbackHubSession session;
    session.publish(Repo::sortformer, staging());
    const harness::TempFolder root("sortformer-offline-hub");
    const auto config = OfflineSortformerConfig::offlineV2_1();
    OfflineSortformerDiarizer diarizer(config);
    auto models = OfflineSortformerModels::loadFromHuggingFace(config, root.path(), coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.mainModel->configuration().maximumElementOperations, SortformerModels::maxElementOperations);
    diarizer.initialize(std::move(models));
    const auto first = diarizer.processComplete(speech_);
    expectWellFormed(*first, speech_);
    const auto second = diarizer.processComplete(speech_);
    EXPECT_EQ(second->finalizedPredictions(), first->finalizedPredictions());
}

std::vector<std::pair<int64_t, int64_t>> slotRuns(const DiarizerTimeline& timeline) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const auto& s : speaker->finalizedSegments()) runs.emplace_back(slot, s.startFrame);
    std::sort(runs.begin(), runs.end());
    return runs;
}

// The speaker cache and FIFO carry the speakers heard: after speaker 2 has spoken, speakers 0 and 1
// take the slots after it; after a reset they take slots 0 and 1, as for a fresh diarizer. A stop
// request leaves the buffered audio for the next call.
TEST_F(SortformerProgramTest, TheStreamingStateCarriesUntilAReset) {
    const auto before = kit_.samples({{2, 0.4, 2.4}}, 2.8);
    const auto after = kit_.samples({{0, 0.4, 1.6}, {1, 2.0, 3.2}}, 3.6);
    SortformerDiarizer fresh;
    fresh.initialize(streaming(), coreml::MLComputeUnits::cpuOnly);
    fresh.process(after);
    fresh.finalizeSession();
    const std::vector<std::pair<int64_t, int64_t>> freshRuns = {{0, 5}, {1, 25}};
    EXPECT_EQ(slotRuns(*fresh.timeline()), freshRuns);

    SortformerDiarizer d;
    d.initialize(streaming(), coreml::MLComputeUnits::cpuOnly);
    d.process(before);
    d.process(after);
    d.finalizeSession();
    std::set<int64_t> slotsAfter;
    for (const auto& [slot, speaker] : d.timeline()->speakers())
        for (const auto& s : speaker->finalizedSegments())
            if (s.startFrame >= 35) slotsAfter.insert(slot);
    EXPECT_EQ(slotsAfter, (std::set<int64_t>{1, 2}));

    d.reset();
    std::stop_source stop;
    d.setStopToken(stop.get_token());
    d.addAudio(after);
    stop.request_stop();
    EXPECT_THROW(d.process(), platform::CancellationError);
    d.setStopToken({});
    d.process();
    d.finalizeSession();
    EXPECT_EQ(slotRuns(*d.timeline()), freshRuns);
    EXPECT_EQ(d.timeline()->finalizedPredictions(), fresh.timeline()->finalizedPredictions());
}

// The formula inputs of fixtures/make_sortformer_reference.py (see there), float32 as the runtime is
// fed them.
double melFormula(int64_t band, int64_t frame) {
    return static_cast<double>((band * 37 + frame * 101 + band * frame * 7) % 61 - 30) / 4.0;
}
double boost(int64_t band, int64_t frame, const std::vector<std::tuple<int64_t, int64_t, int64_t>>& boosts) {
    double value = 0;
    for (const auto& [b, first, end] : boosts)
        if (band == b && frame >= first && frame < end) value += 20.0;
    return value;
}

std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type,
                                     const std::function<double(int64_t)>& value) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
    return array;
}

// The predictions as the (row, slot) pairs that hold the active value; every other value must be the
// quiet one.
std::vector<std::pair<int64_t, int64_t>> activeCells(const MLMultiArray& predictions, double active, double quiet) {
    std::vector<std::pair<int64_t, int64_t>> cells;
    const int64_t slots = predictions.shape().back();
    for (int64_t i = 0; i < predictions.count(); ++i) {
        const double v = predictions.valueAt(i);
        if (v == static_cast<double>(static_cast<float>(active)))
            cells.emplace_back(i / slots, i % slots);
        else
            EXPECT_EQ(v, static_cast<double>(static_cast<float>(quiet))) << "value " << i;
    }
    return cells;
}

// One call of the streaming program (a chunk of 101 valid mel frames, 50 valid cache rows and 17
// valid FIFO rows, every invalid row holding scores that would pass) and one of the offline program
// (2999 valid mel frames, the last output frame partly valid): the predictions are exactly the
// reference's, the chunk's scores within fp32 rounding of float64 (largest difference seen 1e-7 on
// values up to 24, where only the frame of 5 valid mel frames rounds; a band one off moves them by 3
// or more).
TEST_F(SortformerProgramTest, OneCallOfEachProgramMatchesItsFloat64Reference) {
    const auto reference = testsupport::readReference(VOCALITH_SORTFORMER_FIXTURES, "sortformer_reference.json");
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const auto& bands = kit_.bands();
    const std::vector<std::tuple<int64_t, int64_t, int64_t>> chunkBoosts = {{bands[0], 16, 48}, {bands[2], 40, 80}};
    const auto chunk = filled({1, 112, 128}, f32, [&](int64_t i) {
        const int64_t t = i / 128, m = i % 128;
        return melFormula(m, t) + boost(m, t, chunkBoosts);
    });
    const auto cache = filled({1, 188, 512}, f32,
                              [](int64_t i) { return static_cast<double>((i / 512 * 13 + i % 512 * 7) % 23 - 11); });
    const auto fifo =
        filled({1, 40, 512}, f32, [](int64_t i) { return static_cast<double>((i / 512 * 5 + i % 512 * 11) % 19 - 9); });
    const auto value = [](std::shared_ptr<MLMultiArray> a) {
        return MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const auto model = coreml::MLModel::load(streaming());
    const auto out = model->prediction(MLDictionaryFeatureProvider({
        {"chunk", value(chunk)},
        {"chunk_lengths", value(filled({1}, i32, [](int64_t) { return 101; }))},
        {"spkcache", value(cache)},
        {"spkcache_lengths", value(filled({1}, i32, [](int64_t) { return 50; }))},
        {"fifo", value(fifo)},
        {"fifo_lengths", value(filled({1}, i32, [](int64_t) { return 17; }))},
    }));
    const auto predictions = out->featureValue("speaker_preds_out")->multiArrayValue();
    const auto embeddings = out->featureValue("chunk_pre_encoder_embs_out")->multiArrayValue();
    const auto length = out->featureValue("chunk_pre_encoder_lengths_out")->multiArrayValue();
    ASSERT_EQ(predictions->shape(), (std::vector<int64_t>{1, 242, 4}));
    ASSERT_EQ(embeddings->shape(), (std::vector<int64_t>{1, 14, 512}));
    EXPECT_EQ(length->valueAt(0), reference.at("chunk_length").get<int64_t>());
    using Cells = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(activeCells(*predictions, 0.95, 0.02), reference.at("streaming_active").get<Cells>());
    const auto scores = reference.at("chunk_scores").get<std::vector<std::vector<double>>>();
    ASSERT_EQ(scores.size(), 14u);
    for (int64_t f = 0; f < 14; ++f)
        for (int64_t d = 0; d < 512; ++d) {
            const double expected = d < 4 ? scores[static_cast<size_t>(f)][static_cast<size_t>(d)] : 0.0;
            ASSERT_NEAR(embeddings->valueAt(f * 512 + d), expected, 1e-5) << "frame " << f << " dimension " << d;
        }

    // Speakers 1 and 3 start on one frame: the lower takes the first slot.
    const std::vector<std::tuple<int64_t, int64_t, int64_t>> melBoosts = {
        {bands[3], 100, 900}, {bands[1], 100, 1500}, {bands[0], 2900, 3072}};
    const auto mel = filled({1, 128, 3072}, f32, [&](int64_t i) {
        const int64_t m = i / 3072, t = i % 3072;
        return melFormula(m, t) + boost(m, t, melBoosts);
    });
    const auto offlineModel = coreml::MLModel::load(offline());
    const auto offlineOut = offlineModel->prediction(MLDictionaryFeatureProvider(
        {{"mel", value(mel)}, {"mel_length", value(filled({1}, i32, [](int64_t) { return 2999; }))}}));
    const auto offlinePredictions = offlineOut->featureValue("speaker_preds")->multiArrayValue();
    ASSERT_EQ(offlinePredictions->shape(), (std::vector<int64_t>{1, 384, 4}));
    EXPECT_EQ(activeCells(*offlinePredictions, 0.9, 0.05), reference.at("offline_active").get<Cells>());
}

}  // namespace
}  // namespace vocalith
