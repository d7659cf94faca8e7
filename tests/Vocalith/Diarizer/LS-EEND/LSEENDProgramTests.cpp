// The LS-EEND diarizer over its model written as an ML program (DiarizerToneProgramWriter.hpp):
// fetched from the hub and run by the runtime on real speech, its recurrent state carried from chunk
// to chunk and from call to call until a reset, and one call against a float64 reference.
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Repo.hpp"
#include "tests/Vocalith/Diarizer/DiarizerProgramTestSupport.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#ifndef VOCALITH_LSEEND_FIXTURES
#error "VOCALITH_LSEEND_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace diarizerprogram;
using testsupport::DiarizerToneKit;

// After the running mean speech raises the speakers' bands over the reference band by a few log10
// units at most: the program that hears it takes a threshold of 2, at which espeak-ng's sentences are
// heard in about a quarter of their frames.
constexpr double kLseendSpeechThreshold = 2.0;
constexpr const char* kLseendHubPath = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";

class LSEENDProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("lseend-program-twin");
        programkit::writeLseendProgram(kit_, tones(), DiarizerToneKit::lseendConfig());
        programkit::writeLseendProgram(kit_, staging() / kLseendHubPath, DiarizerToneKit::lseendConfig(),
                                       kLseendSpeechThreshold);
        speech_ = spokenRecording(folder_->path());
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path tones() { return folder_->path() / "Tones.mlmodelc"; }
    static fs::path staging() { return folder_->path() / "staging"; }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    static inline const DiarizerToneKit kit_ = DiarizerToneKit::lseend();
    static inline std::vector<float> speech_;
};

// Well-formed over the frames it has, some at least, in four slots.
void expectLseendWellFormed(const DiarizerTimeline& timeline) {
    const int64_t frames = timeline.numFinalizedFrames();
    ASSERT_GT(frames, 0);
    expectWellFormedTimeline(timeline, frames, 4, [](const auto&, const auto&) {});
}

// Fetched through the hub, the program loads in the runtime with its configuration and diarizes a
// real recording alike whole and in pieces; after cleanup the diarizer refuses to run.
TEST_F(LSEENDProgramTest, TheHubServesTheProgramThatDiarizesARealRecordingInPieces) {
    testsupport::LoopbackHubSession session;
    session.publish(Repo::lseendDihard3, staging());
    const harness::TempFolder root("lseend-program-hub");
    const auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                        ModelNames::LSEEND::StepSize::step100ms, root.path());
    EXPECT_EQ(model->metadata().chunkSize, 4);
    EXPECT_EQ(model->metadata().nMels, 16);
    const auto folder = root / std::string(folderName(Repo::lseendDihard3));
    expectNoStandInDescription(folder);

    LSEENDDiarizer whole(model);
    whole.process(speech_);
    whole.finalizeSession();
    expectLseendWellFormed(*whole.timeline());

    LSEENDDiarizer pieces(model);
    processInPieces(pieces, speech_, 23, 7000);
    pieces.finalizeSession();
    EXPECT_EQ(pieces.timeline()->finalizedPredictions(), whole.timeline()->finalizedPredictions());

    expectRefusedAfterCleanup<LSEENDError>(whole, speech_);
}

// The recurrent state the runtime writes into the input's state arrays is carried from chunk to chunk
// and from call to call: the encoder's scale counts every chunk since the stream began, as if both
// calls' audio had come in one. A reset
// starts the state and the timeline afresh, as a new diarizer would.
TEST_F(LSEENDProgramTest, TheRecurrentStateCarriesUntilAReset) {
    const auto model = std::make_shared<LSEENDModel>(tones(), coreml::MLComputeUnits::cpuOnly);
    const auto before = kit_.samples({{2, 1.0, 2.0}}, 2.4);
    const auto after = kit_.samples({{0, 1.0, 1.6}, {1, 2.0, 2.6}}, 3.0);
    const auto chunksSeen = [](const LSEENDDiarizer& d) {
        return d.session()->input().state().encRetScale->valueAt(0);
    };
    LSEENDDiarizer fresh(model);
    fresh.process(after);
    const double freshChunks = chunksSeen(fresh);
    ASSERT_GT(freshChunks, 0);
    fresh.finalizeSession();

    LSEENDDiarizer d(model);
    d.process(before);
    const double beforeChunks = chunksSeen(d);
    ASSERT_GT(beforeChunks, 0);
    d.process(after);
    // As one stream of both recordings.
    std::vector<float> both = before;
    both.insert(both.end(), after.begin(), after.end());
    LSEENDDiarizer joined(model);
    joined.process(both);
    EXPECT_EQ(chunksSeen(d), chunksSeen(joined));
    EXPECT_GT(chunksSeen(d), freshChunks);

    d.reset();
    EXPECT_EQ(chunksSeen(d), 0.0);
    d.process(after);
    EXPECT_EQ(chunksSeen(d), freshChunks);
    d.finalizeSession();
    EXPECT_EQ(d.timeline()->finalizedPredictions(), fresh.timeline()->finalizedPredictions());
    EXPECT_EQ(d.timeline()->speakers().size(), 2u);
}

// The formula input of fixtures/make_lseend_reference.py: mel value of band m at frame t, plus 10 over
// the boosted stretches; state element i = (i mod 7) − 3.
double featureFormula(int64_t band, int64_t frame) {
    return static_cast<double>((band * 37 + frame * 101 + band * frame * 7) % 61 - 30) / 8.0;
}

// One call on features where speakers rise over the reference here and there: the probabilities are
// exactly the reference's (0.9 at the active cells, 0.05 elsewhere), the encoder's scale is one
// more than it was and the other states come back as they went in.
TEST_F(LSEENDProgramTest, OneCallMatchesItsFloat64Reference) {
    const auto reference = testsupport::readReference(VOCALITH_LSEEND_FIXTURES, "lseend_reference.json");
    const auto& bands = kit_.bands();
    const std::vector<std::tuple<int64_t, int64_t, int64_t>> boosts = {
        {bands[0], 3, 7}, {bands[2], 6, 11}, {bands[1], 9, 10}};
    auto features = MLMultiArray::make({1, 13, 16}, MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < 13; ++t)
        for (int64_t m = 0; m < 16; ++m) {
            double v = featureFormula(m, t);
            for (const auto& [b, first, end] : boosts)
                if (m == b && t >= first && t < end) v += 10.0;
            features->setValue(t * 16 + m, v);
        }
    std::map<std::string, MLFeatureValue> inputs{
        {"features", MLFeatureValue::featureValueWithMultiArray(features)},
        {"valid_mask",
         MLFeatureValue::featureValueWithMultiArray(MLMultiArray::make({4}, MLMultiArrayDataType::float32))}};
    const std::vector<std::pair<std::string, std::vector<int64_t>>> states = {
        {"enc_kv", {1, 1, 2, 2, 2}}, {"enc_scale", {1, 1}},       {"enc_conv_cache", {1, 1, 3, 4}},
        {"cnn_window", {1, 4, 2}},   {"dec_kv", {1, 4, 2, 2, 2}}, {"dec_scale", {1, 1}}};
    std::map<std::string, std::shared_ptr<MLMultiArray>> stateArrays;
    for (const auto& [name, shape] : states) {
        auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<double>(i % 7 - 3));
        stateArrays[name] = array;
        inputs.emplace(name, MLFeatureValue::featureValueWithMultiArray(array));
    }
    const auto model = coreml::MLModel::load(tones());
    const auto out = model->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    const auto probs = out->featureValue("probs")->multiArrayValue();
    ASSERT_EQ(probs->shape(), (std::vector<int64_t>{1, 4, 4}));
    std::vector<std::pair<int64_t, int64_t>> active;
    for (int64_t i = 0; i < probs->count(); ++i) {
        if (probs->valueAt(i) == static_cast<double>(0.9f))
            active.emplace_back(i / 4, i % 4);
        else
            EXPECT_EQ(probs->valueAt(i), static_cast<double>(0.05f)) << i;
    }
    EXPECT_EQ(active, (reference.at("active").get<std::vector<std::pair<int64_t, int64_t>>>()));
    for (const auto& [name, shape] : states) {
        SCOPED_TRACE(name);
        const auto next = out->featureValue(name + "_new")->multiArrayValue();
        ASSERT_EQ(next->shape(), shape);
        for (int64_t i = 0; i < next->count(); ++i)
            ASSERT_EQ(next->valueAt(i), stateArrays.at(name)->valueAt(i) + (name == "enc_scale" ? 1.0 : 0.0)) << i;
    }
}

}  // namespace
}  // namespace vocalith
