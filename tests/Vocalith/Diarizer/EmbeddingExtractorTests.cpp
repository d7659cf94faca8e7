#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/EmbeddingExtractor.hpp"
#include "tests/Vocalith/Diarizer/ChunkedDiarizerFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ThreeVoiceKit.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testing::arrayFeature;
using testing::loadStandIn;
using testing::standInBundle;
using testsupport::caught;

// Width of one mask row; the model takes three such rows, and the tests expect data in the first.
constexpr int64_t kFrames = 589;

// An embedding model that records its inputs and answers row 0 = 0, 1, 2, … (rows × width).
class RecordedEmbedding {
public:
    // The same kind string goes to the recorder and into the bundle, which is how predictions of
    // the loaded model reach this recorder. The lambda copies shape and output because it runs
    // after the constructor's arguments are gone.
    explicit RecordedEmbedding(const std::string& kind, std::vector<int64_t> shape = {3, 256},
                               const std::string& output = "embedding", const std::string& type = "float32")
        : recorder_(kind, [shape, output](const coreml::standin::Invocation&) {
              auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
              // The count runs on across rows, so with 256 columns row 1 would start at 256. A
              // result that begins at 0 therefore proves that row 0 was read.
              for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<double>(i));
              return std::map<std::string, coreml::MLFeatureValue>{
                  {output, coreml::MLFeatureValue::featureValueWithMultiArray(array)}};
          }) {
        model_ = loadStandIn(folder_, "wespeaker_v2.mlmodelc",
                             standInBundle({arrayFeature("waveform", {3, 160000}), arrayFeature("mask", {3, kFrames})},
                                           {arrayFeature(output, shape, type)}, kind));
    }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }
    const testing::RecordingKind& recorder() const { return recorder_; }

private:
    // Members are destroyed in reverse order, so the model goes before the recorder it reports to
    // and before the folder it was loaded from.
    harness::TempFolder folder_{"embedding"};
    testing::RecordingKind recorder_;
    std::shared_ptr<coreml::MLModel> model_;
};

// Starts at 1, so no value can be mistaken for zero padding. The largest value used, 200,000, is
// still exact as a float.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i + 1);
    return values;
}

TEST(EmbeddingExtractorTest, ShortRecordingsRepeatToFillTheFirstRow) {
    RecordedEmbedding model("test-embedding-waveform");
    const EmbeddingExtractor extractor(model.model());
    // 40,000 samples fit four times; 100,000 fit once, followed by their first 60,000; 160,000
    // fill the row exactly; 200,000 run 40,000 samples into row 1.
    const struct { std::size_t samples; } cases[] = {{40000}, {100000}, {160000}, {200000}};
    for (const auto& c : cases) {
        const auto audio = ramp(c.samples);
        // The mask is fully active, far above the threshold of 10, so each call reaches the model
        // and the newest recorded run belongs to this case.
        extractor.getEmbeddings(audio, {std::vector<float>(kFrames, 1.0f)}, 10);
        const auto waveform = model.recorder().runs().back().at("waveform");
        ASSERT_EQ(waveform.size(), 480000u);
        for (std::size_t i = 0; i < waveform.size(); ++i) {
            // Row 0 repeats the recording; what is past 160,000 lands in row 1, the rest is zero.
            const double expected =
                i < 160000 ? audio[i % c.samples] : (i < c.samples ? static_cast<double>(audio[i]) : 0.0);
            if (waveform[i] != expected) {
                ADD_FAILURE() << c.samples << " samples: waveform " << i << " is " << waveform[i];
                // Stops at the first difference, since one shift could otherwise report hundreds
                // of thousands of failures.
                break;
            }
        }
    }
}

TEST(EmbeddingExtractorTest, MaskRepeatsOverTheFramesTheSamplesCover) {
    RecordedEmbedding model("test-embedding-mask");
    const EmbeddingExtractor extractor(model.model());
    const auto mask = ramp(kFrames);
    // The covered frames are the samples' share of 160,000 applied to 589: 80,000 give 294.5 and
    // count as 295, 100 give 0.37 and count as none, and 300,000 are capped at the full row.
    const struct {
        std::size_t samples;
        std::size_t covered;
    } cases[] = {{160000, 589}, {80000, 295}, {300000, 589}, {100, 0}};
    for (const auto& c : cases) {
        extractor.getEmbeddings(std::vector<float>(c.samples, 0.5f), {mask}, 10);
        const auto row = model.recorder().runs().back().at("mask");
        ASSERT_EQ(row.size(), 3u * kFrames);
        for (std::size_t f = 0; f < kFrames; ++f) {
            // The zero case is split off because a remainder by zero is undefined. The model still
            // runs for it, with an empty mask row; otherwise the newest run would be the previous
            // case's.
            const double expected = c.covered == 0 ? 0.0 : mask[f % c.covered];
            EXPECT_EQ(row[f], expected) << c.samples << " samples, frame " << f;
            if (row[f] != expected) break;
        }
        for (std::size_t i = kFrames; i < row.size(); ++i) ASSERT_EQ(row[i], 0.0) << i;
    }
    // The 80,000-sample row: the first 295 values, then the first 294 again.
    extractor.getEmbeddings(std::vector<float>(80000, 0.5f), {mask}, 10);
    const auto row = model.recorder().runs().back().at("mask");
    EXPECT_EQ(row[294], 295.0);
    EXPECT_EQ(row[295], 1.0);
    EXPECT_EQ(row[588], 294.0);
}

TEST(EmbeddingExtractorTest, QuietMasksGetZerosWithoutAPrediction) {
    RecordedEmbedding model("test-embedding-threshold");
    const EmbeddingExtractor extractor(model.model());
    // Without masks there is nothing to return, and the model is not called at all.
    EXPECT_TRUE(extractor.getEmbeddings(std::vector<float>(160000, 0.5f), {}, 10).empty());
    EXPECT_EQ(model.recorder().runCount(), 0u);

    // The threshold is inclusive: a mask with nine active frames is skipped at 10, one with ten is
    // run.
    std::vector<float> nine(kFrames, 0.0f);
    std::fill_n(nine.begin(), 9, 1.0f);
    std::vector<float> ten(kFrames, 0.0f);
    std::fill_n(ten.begin(), 10, 1.0f);
    const auto embeddings =
        extractor.getEmbeddings(std::vector<float>(160000, 0.5f), {nine, ten, std::vector<float>(kFrames, 0.0f)}, 10);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    std::vector<float> firstRow(256);
    for (int j = 0; j < 256; ++j) firstRow[static_cast<std::size_t>(j)] = static_cast<float>(j);
    EXPECT_EQ(embeddings[1], firstRow);
    EXPECT_EQ(embeddings[2], std::vector<float>(256, 0.0f));
    // One run for three masks: the skipped ones get their zeros without a prediction and still
    // keep their place in the result.
    EXPECT_EQ(model.recorder().runCount(), 1u);
}

TEST(EmbeddingExtractorTest, MissingOrShortEmbeddingOutputs) {
    {
        // A missing output is no error: the first mask is run and gets zeros, the second is below
        // the threshold and gets zeros without a run. The count of one tells the two paths apart.
        RecordedEmbedding model("test-embedding-missing", {3, 256}, "other");
        const auto embeddings =
            EmbeddingExtractor(model.model())
                .getEmbeddings(std::vector<float>(1000, 0.5f),
                               {std::vector<float>(kFrames, 1.0f), std::vector<float>(kFrames, 0.0f)}, 10);
        EXPECT_EQ(embeddings, (std::vector<std::vector<float>>(2, std::vector<float>(256, 0.0f))));
        EXPECT_EQ(model.recorder().runCount(), 1u);
    }
    {
        // One value fewer than the 256 an embedding needs must raise an error instead of giving a
        // shortened vector.
        RecordedEmbedding model("test-embedding-short", {1, 255});
        const auto error = caught<DiarizerError>([&] {
            EmbeddingExtractor(model.model())
                .getEmbeddings(std::vector<float>(1000, 0.5f), {std::vector<float>(kFrames, 1.0f)}, 10);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), DiarizerError::Case::embeddingExtractionFailed);
    }
    {
        // A declared float16 output must be accepted as well. The last value, 255, is exact in
        // half precision, so it can be compared without a tolerance.
        RecordedEmbedding model("test-embedding-half", {1, 256}, "embedding", "float16");
        const auto embeddings =
            EmbeddingExtractor(model.model())
                .getEmbeddings(std::vector<float>(1000, 0.5f), {std::vector<float>(kFrames, 1.0f)}, 10);
        ASSERT_EQ(embeddings.size(), 1u);
        EXPECT_EQ(embeddings[0][255], 255.0f);
    }
}

TEST(EmbeddingExtractorTest, ShorterMasksAreCopiedAsFarAsTheyReach) {
    RecordedEmbedding model("test-embedding-short-mask");
    const EmbeddingExtractor extractor(model.model());
    const auto shortMask = ramp(300);
    // The first mask is all zero and is skipped, so the recorded run belongs to the short one.
    // 160,000 samples cover the whole row, so nothing repeats and the frames from 300 on stay
    // zero.
    extractor.getEmbeddings(std::vector<float>(160000, 0.5f), {std::vector<float>(kFrames, 0.0f), shortMask}, 10);
    const auto row = model.recorder().runs().back().at("mask");
    for (std::size_t f = 0; f < kFrames; ++f) ASSERT_EQ(row[f], f < 300 ? shortMask[f] : 0.0) << f;
}

TEST(EmbeddingExtractorTest, ThreeVoiceStandInPointsEachVoiceItsOwnWay) {
    const harness::TempFolder folder("embedding");
    const auto model = loadStandIn(folder, "wespeaker_v2.mlmodelc", testsupport::diarEmbeddingBundle());
    const EmbeddingExtractor extractor(model);
    // Voice 1 in frames 0-99, voice 2 in frames 100-199.
    const auto audio = programkit::renderVoiceSpans({{1, 0, 27000}, {2, 27000, 54000}}, 160000);
    // A frame is 270 samples here, so the 27,000 samples of each voice are 100 frames, and each
    // mask selects exactly one voice's frames.
    std::vector<float> first(kFrames, 0.0f);
    std::vector<float> second(kFrames, 0.0f);
    std::fill_n(first.begin(), 100, 1.0f);
    std::fill_n(second.begin() + 100, 100, 1.0f);
    const auto embeddings = extractor.getEmbeddings(audio, {first, second}, 10);
    ASSERT_EQ(embeddings.size(), 2u);
    // Voice 1 shows up in element 1 and voice 2 in element 2, so the same audio gives different
    // vectors depending on the mask alone.
    EXPECT_NEAR(embeddings[0][1], 1.0f, 0.01f);
    EXPECT_NEAR(embeddings[0][0], 0.0f, 0.01f);
    EXPECT_NEAR(embeddings[1][2], 1.0f, 0.01f);
    float dot = 0;
    float first2 = 0;
    float second2 = 0;
    for (std::size_t j = 0; j < 256; ++j) {
        dot += embeddings[0][j] * embeddings[1][j];
        first2 += embeddings[0][j] * embeddings[0][j];
        second2 += embeddings[1][j] * embeddings[1][j];
    }
    // This is the cosine of the angle between the two vectors, their dot product divided by both
    // lengths. Near zero means that the two voices share almost no direction.
    EXPECT_LT(dot / std::sqrt(first2 * second2), 0.01f);
}

}  // namespace
}  // namespace vocalith
