#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/SegmentationProcessor.hpp"
#include "tests/Vocalith/Diarizer/ChunkedDiarizerFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ThreeVoiceKit.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using testing::arrayFeature;
using testing::loadStandIn;
using testing::standInBundle;
using testsupport::caught;
using Row = std::vector<float>;

// A segmentation model answering every chunk with these class scores.
std::shared_ptr<coreml::MLModel> constantSegmentation(const harness::TempFolder& folder,
                                                      const std::vector<Row>& scores, const std::string& name = "seg") {
    // The scores are flattened frame by frame, matching the declared shape of 1, frames, classes.
    // The class count comes from the first row, so there must be at least one row and all rows
    // must have the same length.
    nlohmann::json values = nlohmann::json::array();
    for (const Row& row : scores)
        for (float v : row) values.push_back(v);
    const auto classes = static_cast<int64_t>(scores.front().size());
    return loadStandIn(folder, name + ".mlmodelc",
                       standInBundle({arrayFeature("audio", {1, 1, 160000})},
                                     {arrayFeature("segments", {1, static_cast<int64_t>(scores.size()), classes})},
                                     "constant", {{"values", {{"segments", values}}}}));
}

TEST(SegmentationProcessorTest, EachFrameDecodesItsHighestClass) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Class 0 is silence, 1 to 3 are one speaker each, and 4, 5 and 6 are the pairs 0 and 1, 0 and
    // 2, 1 and 2. The two NaN rows must stay at the end of the table, because the pass through the
    // model drops the last two.
    const struct {
        const char* name;
        Row scores;
        Row speakers;
    } cases[] = {
        {"pair 0 and 1", {0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {1, 1, 0}},
        {"silence", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 0}},
        {"speaker 0", {0, 1, 0, 0, 0, 0, 0}, {1, 0, 0}},
        {"speaker 1", {0, 0, 1, 0, 0, 0, 0}, {0, 1, 0}},
        {"speaker 2", {0, 0, 0, 1, 0, 0, 0}, {0, 0, 1}},
        {"pair 0 and 2", {0, 0, 0, 0, 0, 1, 0}, {1, 0, 1}},
        {"pair 1 and 2", {0, 0, 0, 0, 0, 0, 1}, {0, 1, 1}},
        {"tie of 2 and 5: the first wins", {0.1f, 0.2f, 0.7f, 0.1f, 0.2f, 0.7f, 0.1f}, {0, 1, 0}},
        {"all equal: class 0", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0}},
        {"NaN never wins", {nan, 0.2f, nan, 0.1f, 0.1f, 0.1f, 0.1f}, {1, 0, 0}},
        {"all NaN: class 0", {nan, nan, nan, nan, nan, nan, nan}, {0, 0, 0}},
    };
    // Every case becomes one frame of a single chunk, so frame i of chunk 0 answers case i.
    std::vector<Row> scores;
    for (const auto& c : cases) scores.push_back(c.scores);
    const SegmentationProcessor processor;
    const auto decoded = processor.powersetConversionOptimized({scores});
    const auto fallback = SegmentationProcessor::powersetConversionFallback({scores});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(decoded[0][i], cases[i].speakers) << cases[i].name;
        EXPECT_EQ(fallback[0][i], cases[i].speakers) << cases[i].name;
    }
    // Through the model, whose output JSON holds no NaN: every row but the last two.
    scores.resize(std::size(cases) - 2);
    const harness::TempFolder folder("segmentation");
    const auto model = constantSegmentation(folder, scores);
    const auto [segments, output] = processor.getSegments(std::vector<float>(160000, 0.0f), *model, 160000);
    ASSERT_TRUE(output);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(segments[0].size(), scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(segments[0][i], cases[i].speakers) << cases[i].name;
}

TEST(SegmentationProcessorTest, FewerClassesDecodeThroughTheTable) {
    const harness::TempFolder folder("segmentation");
    const auto model = constantSegmentation(folder, {{0.1f, 0.2f, 0.9f}, {0.8f, 0.2f, 0.1f}});
    const auto [segments, output] = SegmentationProcessor().getSegments(std::vector<float>(10, 0.0f), *model, 160000);
    // The highest of three classes is class 2 in the first frame, which is speaker 1, and class 0
    // in the second, which is silence.
    EXPECT_EQ(segments[0], (std::vector<Row>{{0, 1, 0}, {0, 0, 0}}));
    // Half-precision scores are read value by value.
    const auto half = loadStandIn(
        folder, "half.mlmodelc",
        standInBundle({arrayFeature("audio", {1, 1, 160000})}, {arrayFeature("segments", {1, 2, 7}, "float16")},
                      "constant", {{"values", {{"segments", {0, 0, 0, 0, 0, 0.5, 0, 0.5, 0, 0, 0, 0, 0, 0}}}}}));
    const auto [halfSegments, halfOutput] =
        SegmentationProcessor().getSegments(std::vector<float>(10, 0.0f), *half, 160000);
    // The 14 values are two frames of seven. The first has its 0.5 at class 5, the pair 0 and 2,
    // and the second at class 0.
    EXPECT_EQ(halfSegments[0], (std::vector<Row>{{1, 0, 1}, {0, 0, 0}}));
}

TEST(SegmentationProcessorTest, ChunkIsCutOrZeroPaddedToTheWindow) {
    testing::RecordingKind recorder("test-segmentation-recorder", [](const coreml::standin::Invocation&) {
        auto segments = coreml::MLMultiArray::make({1, 2, 7}, coreml::MLMultiArrayDataType::float32);
        // Flat offset 1 is frame 0, class 1, so the first frame decodes to speaker 0 whatever the
        // audio holds.
        segments->setValue(int64_t{1}, 1.0);
        return std::map<std::string, coreml::MLFeatureValue>{
            {"segments", coreml::MLFeatureValue::featureValueWithMultiArray(segments)}};
    });
    const harness::TempFolder folder("segmentation");
    const auto model = loadStandIn(folder, "seg.mlmodelc",
                                   standInBundle({arrayFeature("audio", {1, 1, 160000})},
                                                 {arrayFeature("segments", {1, 2, 7})}, "test-segmentation-recorder"));
    const struct { std::size_t samples; } cases[] = {{100000}, {160000}, {200000}};
    for (const auto& c : cases) {
        std::vector<float> chunk(c.samples);
        // The ramp runs from 1 to 1000 and repeats. It holds no zero, so padding can't be mistaken
        // for samples, and a small shift of the input would show.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 1000 + 1);
        const auto [segments, output] = SegmentationProcessor().getSegments(chunk, *model, 160000);
        EXPECT_EQ(segments[0][0], (Row{1, 0, 0}));
        const auto audio = recorder.runs().back().at("audio");
        ASSERT_EQ(audio.size(), 160000u);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            const double expected = i < c.samples ? chunk[i] : 0.0;
            // Stops at the first wrong sample, so that one misplaced chunk reports one failure and
            // not thousands. With 100000 samples, everything from index 100000 up to 159999 must
            // be zero.
            if (audio[i] != expected) {
                ADD_FAILURE() << c.samples << " samples: input " << i << " is " << audio[i];
                break;
            }
        }
    }
}

TEST(SegmentationProcessorTest, OutputsOutsideTheContractFail) {
    const harness::TempFolder folder("segmentation");
    {
        // The model runs, but its output is called "scores", so the lookup of "segments" finds
        // nothing.
        const auto model = loadStandIn(
            folder, "none.mlmodelc",
            standInBundle({arrayFeature("audio", {1, 1, 160000})}, {arrayFeature("scores", {1, 4, 7})}, "zeros"));
        const auto error =
            caught<DiarizerError>([&] { SegmentationProcessor().getSegments(std::vector<float>(10), *model, 160000); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), DiarizerError::Case::processingFailed);
        EXPECT_STREQ(error->what(), "Processing failed: Missing segments output from segmentation model");
    }
    // Each shape breaks one expectation: more classes than the seven of the table, no chunk
    // dimension, or an empty frame or class dimension.
    const struct {
        const char* name;
        std::vector<int64_t> shape;
    } cases[] = {
        {"eight classes", {1, 4, 8}},
        {"two dimensions", {4, 7}},
        {"no frames", {1, 0, 7}},
        {"no classes", {1, 4, 0}},
    };
    for (const auto& c : cases) {
        // The name joins the rank, the last dimension and the second one, giving 384, 277, 370 and
        // 304 after "bad-". Each case therefore has its own bundle in the shared folder.
        const auto model = loadStandIn(
            folder,
            std::string("bad-") + std::to_string(c.shape.size()) + std::to_string(c.shape.back()) +
                std::to_string(c.shape[1]) + ".mlmodelc",
            standInBundle({arrayFeature("audio", {1, 1, 160000})}, {arrayFeature("segments", c.shape)}, "zeros"));
        const auto error =
            caught<DiarizerError>([&] { SegmentationProcessor().getSegments(std::vector<float>(10), *model, 160000); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->errorCase(), DiarizerError::Case::processingFailed) << c.name;
    }
}

TEST(SegmentationProcessorTest, ThreeVoiceStandInHearsTheTwoStrongestVoices) {
    const harness::TempFolder folder("segmentation");
    const auto model = loadStandIn(folder, "pyannote_segmentation.mlmodelc", testsupport::diarSegmentationBundle());
    // 270-sample frames: frames 0-9 voice 0, 10-19 voices 0 and 2, 20-29 all three with voice 1
    // quieter, 30-39 silence.
    auto samples = programkit::renderVoiceSpans({{0, 0, 270 * 30}, {2, 270 * 10, 270 * 30}}, 160000);
    const auto quiet = programkit::renderVoiceSpans({{1, 270 * 20, 270 * 30}}, 160000, 0.2f);
    // Both renderings are 160000 samples long, so they can be added index by index.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += quiet[i];
    const auto [segments, output] = SegmentationProcessor().getSegments(samples, *model, 160000);
    ASSERT_EQ(segments[0].size(), 589u);
    // The frames probed lie in the middle of each ten-frame stretch, away from the changes. At
    // frame 25 three voices sound, but no class holds more than two speakers, so the quiet voice 1
    // is dropped.
    EXPECT_EQ(segments[0][5], (Row{1, 0, 0}));
    EXPECT_EQ(segments[0][15], (Row{1, 0, 1}));
    EXPECT_EQ(segments[0][25], (Row{1, 0, 1}));
    EXPECT_EQ(segments[0][35], (Row{0, 0, 0}));
}

}  // namespace
}  // namespace vocalith
