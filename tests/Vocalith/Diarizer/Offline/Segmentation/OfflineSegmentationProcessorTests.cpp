/*
 * Runs OfflineSegmentationProcessor on a scripted model to pin down how it cuts audio into
 * windows, groups them in batches, decodes class scores into speaker weights, streams chunks and
 * reports failures. The script, meaning the scores and the output shape, is static state shared by
 * every model of the scripted kind. The fixture's scripted() sets it and then writes and loads a
 * bundle that declares a matching output. A model therefore answers with the latest script, not
 * the one it was made with, so the order of scripted() and process() calls matters.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/ThreeVoiceKit.hpp"
#include "tests/support/standin/Executor.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>

namespace vocalith {
namespace {

using nlohmann::json;
using testsupport::caught;

// Frames are spans, which have no operator==, so the values are copied into a vector that
// EXPECT_EQ can compare and print.
std::vector<float> frameValues(std::span<const float> frame) { return {frame.begin(), frame.end()}; }

// Counts reads, so that overlapping windows can be seen to read each sample about once.
class CountingSource : public AudioSampleSource {
public:
    explicit CountingSource(int64_t count) : count_(count) {}
    int64_t sampleCount() const override { return count_; }
    // Clips the request to the samples that exist and leaves the rest of `into` untouched. The
    // values repeat every 1,000 samples, so sample 1,234 is 0.234.
    void copySamples(float* into, int64_t offset, int64_t count) const override {
        const int64_t first = std::max<int64_t>(offset, 0);
        const int64_t end = std::min(offset + count, count_);
        for (int64_t i = first; i < end; ++i) into[i - offset] = static_cast<float>(i % 1000) * 1e-3f;
        // Just the samples really copied count, so the part of a window beyond the end of the
        // audio adds nothing.
        if (end > first) read_ += end - first;
    }
    int64_t read() const { return read_; }

private:
    int64_t count_;
    // Mutable because copySamples is const, and atomic so that reads from several threads would
    // still add up.
    mutable std::atomic<int64_t> read_{0};
};

// A segmentation kind answering with the scores the test gives for every frame, recording the
// input shapes.
struct ScriptedSegmentation {
    // Held during run, which appends to `shapes`; the tests read and clear `shapes` without it,
    // between process calls.
    static inline std::mutex mutex;
    static inline std::vector<std::vector<int64_t>> shapes;
    static inline std::vector<float> frameScores;
    // A first dimension of 0 in a three-dimensional shape stands for the batch size of the call.
    static inline std::vector<int64_t> outputShape;

    static void install() {
        coreml::standin::registerExecutor("offline-test-scripted", [](const json&, const coreml::MLModelDescription&) {
            struct Executor : coreml::standin::Executor {
                std::map<std::string, coreml::MLFeatureValue> run(
                    const coreml::standin::Invocation& invocation) override {
                    std::lock_guard lock(mutex);
                    const auto audio = invocation.inputs.at("audio").multiArrayValue();
                    shapes.push_back(audio->shape());
                    std::vector<int64_t> shape = outputShape;
                    // With the script {0, 4, 7}, a batch of 18 windows is answered by an array of
                    // {18, 4, 7}.
                    if (shape.size() == 3 && shape[0] == 0) shape[0] = audio->shape()[0];
                    auto out = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
                    // Classes are the last dimension, so with one score per class the modulo
                    // repeats the same row for every frame of every window. Fewer scores also
                    // work: a single 0 fills the whole array.
                    for (int64_t i = 0; i < out->count(); ++i)
                        out->setValue(i, frameScores[static_cast<std::size_t>(i) % frameScores.size()]);
                    return {{"segments", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(out))}};
                }
            };
            return std::make_unique<Executor>();
        });
    }
};

class OfflineSegmentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedSegmentation::install();
        // The recorded shapes are static and would otherwise carry over from the test before.
        ScriptedSegmentation::shapes.clear();
    }
    // Sets the shared script, then writes and loads a bundle whose declared output fits it.
    // `outputShape` needs at least two dimensions, since frames and classes are taken from its
    // last two.
    std::shared_ptr<coreml::MLModel> scripted(std::vector<float> scores, std::vector<int64_t> outputShape) {
        ScriptedSegmentation::frameScores = std::move(scores);
        ScriptedSegmentation::outputShape = outputShape;
        const int64_t classes = outputShape.back();
        const int64_t frames = outputShape[outputShape.size() - 2];
        // A three-dimensional script may hold the batch marker 0, so the bundle declares 1 with a
        // range up to 32 instead. Other ranks are declared exactly as given.
        json output = outputShape.size() == 3
                          ? offlinetest::arrayFeature("segments", {1, frames, classes},
                                                      {{1, 32}, {frames, frames}, {classes, classes}})
                          : offlinetest::arrayFeature("segments", outputShape);
        const auto description = offlinetest::bundle(
            {offlinetest::arrayFeature("audio", {1, 1, 160000}, {{1, 32}, {1, 1}, {160000, 160000}})}, {output},
            "offline-test-scripted");
        // The counter gives each bundle a path of its own, so models loaded earlier in the same
        // test keep their files.
        const auto path = folder_ / ("Scripted" + std::to_string(++bundles_) + ".mlmodelc");
        coreml::testing::writeBundle(path, description);
        return coreml::MLModel::load(path);
    }

    harness::TempFolder folder_{"offline-segmentation"};
    OfflineDiarizerConfig config_;
    int bundles_ = 0;
};

TEST_F(OfflineSegmentationTest, WindowsBatchesAndPoolKeys) {
    const auto model = scripted({0, 4, 0, 0, 0, 0, 0}, {0, 4, 7});
    // Windows are 160,000 samples long and start every 32,000, and the count is the samples
    // divided by that step, rounded up: 32,001 samples need 2 windows. The 50 windows of the first
    // case exceed the batch limit of 32 and split into 32 and 18.
    const struct {
        int64_t samples;
        int64_t windows;
        std::vector<int64_t> batches;
    } cases[] = {
        {1'600'000, 50, {32, 18}},
        {1, 1, {1}},
        {32'000, 1, {1}},
        {32'001, 2, {2}},
    };
    for (const auto& c : cases) {
        ScriptedSegmentation::shapes.clear();
        // A new processor for each case brings its own warm-up call, which the shape count below
        // includes, and an unused buffer pool.
        const OfflineSegmentationProcessor processor;
        const ArrayAudioSampleSource source(std::vector<float>(static_cast<std::size_t>(c.samples), 0.1f));
        const auto output = processor.process(source, *model, config_);
        EXPECT_EQ(output.numChunks, c.windows) << c.samples;
        ASSERT_EQ(output.chunkOffsets.size(), static_cast<std::size_t>(c.windows));
        // A step of 32,000 samples is 2 s, so the last of 50 windows starts at 98 s.
        EXPECT_DOUBLE_EQ(output.chunkOffsets.back(), static_cast<double>(c.windows - 1) * 2.0);
        // The warm-up comes first, with one window.
        ASSERT_EQ(ScriptedSegmentation::shapes.size(), c.batches.size() + 1) << c.samples;
        EXPECT_EQ(ScriptedSegmentation::shapes[0], (std::vector<int64_t>{1, 1, 160000}));
        for (std::size_t b = 0; b < c.batches.size(); ++b)
            EXPECT_EQ(ScriptedSegmentation::shapes[b + 1], (std::vector<int64_t>{c.batches[b], 1, 160000}));
        if (c.samples == 1'600'000) {
            // The key and the shape both carry the batch size, so this finds the array of the
            // second batch, in which window 49 of the whole run sits at index 17.
            const auto pooled = processor.memoryOptimizer->getPooledBuffer(
                "offline_segmentation_audio_18_160000", {18, 1, 160000}, coreml::MLMultiArrayDataType::float32);
            // The pool hands back the batch's own array: the last window (start 1,568,000) holds
            // 32,000 samples, then zeros.
            EXPECT_FLOAT_EQ(pooled->dataAs<float>()[17 * 160000 + 31999], 0.1f);
            EXPECT_FLOAT_EQ(pooled->dataAs<float>()[17 * 160000 + 32000], 0.0f);
        }
        EXPECT_EQ(output.numFrames, 4);
        // The 10 s window divided by the 4 scripted frames.
        EXPECT_DOUBLE_EQ(output.frameDuration, 2.5);
        EXPECT_EQ(output.numSpeakers, 3);
    }
}

// Each case scripts one row of class scores and gives the speaker weights expected from the
// winning class. Class 0 is silence, classes 1 and 2 are speakers 0 and 1 alone, class 6 is
// speakers 1 and 2 together, and class 7 is all three. On a tie the lower class wins, and NaN
// loses to any number.
TEST_F(OfflineSegmentationTest, FrameDecoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<float> scores;
        std::vector<float> weights;
    } cases[] = {
        {"tie of classes 1 and 4 → the first", {0, 3, 0, 0, 3, 0, 0}, {1, 0, 0}},
        {"class 6", {0, 0, 0, 0, 0, 0, 5}, {0, 1, 1}},
        {"NaN never wins", {nan, nan, 1, nan, nan, nan, nan}, {0, 1, 0}},
        {"all NaN → class 0", {nan, nan, nan, nan, nan, nan, nan}, {0, 0, 0}},
        {"9 classes, class 8 → all three", {0, 0, 0, 0, 0, 0, 0, 0, 9}, {1, 1, 1}},
        {"class 7", {0, 0, 0, 0, 0, 0, 0, 9}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so an error logged for one case cannot show up in the next.
        const testsupport::LogCapture logs;
        const auto classes = static_cast<int64_t>(c.scores.size());
        const auto model = scripted(c.scores, {0, 2, classes});
        // Ten samples make one window, so there is a single table to look at.
        const ArrayAudioSampleSource source(std::vector<float>(10, 0.5f));
        const auto output = OfflineSegmentationProcessor().process(source, *model, config_);
        ASSERT_EQ(output.speakerWeights.size(), 1u) << c.name;
        EXPECT_EQ(frameValues(output.speakerWeights[0][0]), c.weights) << c.name;
        // The log-probabilities keep a column for every class the model returned, even the ninth,
        // which has no powerset entry of its own.
        ASSERT_EQ(output.logProbs[0][0].size(), c.scores.size()) << c.name;
        // Both rows with NaN have it at index 1, so this one test leaves them out of the sum,
        // which NaN would spoil.
        if (!std::isnan(c.scores[1])) {
            // log-probabilities: x − logSumExp(x) over every class.
            double sum = 0;
            for (const float v : output.logProbs[0][0]) sum += std::exp(static_cast<double>(v));
            EXPECT_NEAR(sum, 1.0, 1e-5) << c.name;
        }
        // The model returns two frames, yet the class mismatch is expected as one error, not one
        // per frame.
        const auto errors = logs.lines("OfflineSegmentation", platform::LogType::error);
        if (classes == 9)
            EXPECT_EQ(errors, (std::vector<std::string>{"Segmentation model returned 9 classes but only 8 powerset "
                                                        "entries available"}));
        else
            EXPECT_TRUE(errors.empty()) << c.name;
    }
}

// A stop answer ends the delivery of chunks but not the processing: 100,000 samples still yield
// all 4 windows, since 3.125 steps round up.
TEST_F(OfflineSegmentationTest, AStoppingHandlerGetsOneChunkAndTheOutputEveryWindow) {
    const auto model = scripted({0, 4, 0, 0, 0, 0, 0}, {0, 3, 7});
    const ArrayAudioSampleSource source(std::vector<float>(100'000, 0.2f));
    std::vector<SegmentationChunk> chunks;
    const auto output =
        OfflineSegmentationProcessor().process(source, *model, config_, [&](const SegmentationChunk& c) {
            chunks.push_back(c);
            return SegmentationChunkContinuation::stop;
        });
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].chunkIndex, 0);
    EXPECT_EQ(chunks[0].speakerWeights, output.speakerWeights[0]);
    EXPECT_EQ(output.numChunks, 4);
    // Each window is stored flat, frame after frame, and the chunk streamed out shares the output's values.
    ASSERT_EQ(output.logProbs.size(), 4u);
    for (std::size_t w = 0; w < 4; ++w) {
        EXPECT_EQ(output.logProbs[w].width(), 7u);
        EXPECT_EQ(output.logProbs[w].size(), 3u);
        EXPECT_EQ(output.logProbs[w].values().size(), 21u);
        // Frame 2 starts after two rows of 7 classes, at offset 14 of the flat values.
        EXPECT_EQ(output.logProbs[w][2].data(), output.logProbs[w].values().data() + 14);
        EXPECT_EQ(output.speakerWeights[w].values().size(), 9u);
        EXPECT_EQ(frameValues(output.speakerWeights[w][1]), (std::vector<float>{1, 0, 0}));
    }
    // Equal addresses show shared storage, not just equal values. It holds although the handler
    // pushed a copy of the chunk, so copying a table does not duplicate its values.
    EXPECT_EQ(chunks[0].speakerWeights.values().data(), output.speakerWeights[0].values().data());
    EXPECT_EQ(chunks[0].logProbs.values().data(), output.logProbs[0].values().data());

    std::vector<int64_t> indices;
    // With delivery continued, the handler gets the windows in ascending order, each with its
    // start at 2 s per index.
    OfflineSegmentationProcessor().process(source, *model, config_, [&](const SegmentationChunk& c) {
        indices.push_back(c.chunkIndex);
        EXPECT_DOUBLE_EQ(c.chunkOffsetSeconds, 2.0 * static_cast<double>(c.chunkIndex));
        return SegmentationChunkContinuation::continueDelivery;
    });
    EXPECT_EQ(indices, (std::vector<int64_t>{0, 1, 2, 3}));
}

// A {frames, classes} output has no batch dimension, so the batch yields one window where a
// three-dimensional output would give 4 for the same audio.
TEST_F(OfflineSegmentationTest, ATwoDimensionalOutputDecodesOneWindowPerBatch) {
    const auto model = scripted({0, 0, 4, 0, 0, 0, 0}, {5, 7});
    const ArrayAudioSampleSource source(std::vector<float>(100'000, 0.2f));
    const auto output = OfflineSegmentationProcessor().process(source, *model, config_);
    EXPECT_EQ(output.numChunks, 1);
    EXPECT_EQ(output.numFrames, 5);
    EXPECT_EQ(frameValues(output.speakerWeights[0][4]), (std::vector<float>{0, 1, 0}));
}

TEST_F(OfflineSegmentationTest, OverlappingWindowsReadEachSampleAboutOnce) {
    const OfflineSegmentationProcessor processor;
    const auto model = scripted({0, 4, 0, 0, 0, 0, 0}, {0, 3, 7});
    const CountingSource counting(1'000'000);
    const auto output = processor.process(counting, *model, config_);
    // 1,000,000 samples are 31.25 steps, rounded up to 32 windows, which fit in one batch; this
    // run therefore tests the reuse of samples within a batch.
    EXPECT_EQ(output.numChunks, 32);
    // The first window reads 160,000 samples, each later one only its new 32,000.
    EXPECT_EQ(counting.read(), 1'000'000);
    // Batches of 1: the shift carries across batches too.
    auto single = config_;
    single.segmentation.batchSize = 1;
    const CountingSource again(1'000'000);
    // Holds the same values as CountingSource, so the formula here must stay in step with
    // copySamples there.
    const ArrayAudioSampleSource reference([] {
        std::vector<float> samples(1'000'000);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) * 1e-3f;
        return samples;
    }());
    processor.process(again, *model, single);
    EXPECT_EQ(again.read(), 1'000'000);
    // The shifted windows hold what a plain read would.
    const auto pooled = processor.memoryOptimizer->getPooledBuffer(
        "offline_segmentation_audio_1_160000", {1, 1, 160000}, coreml::MLMultiArrayDataType::float32);
    std::vector<float> expected(160000, 0.0f);
    // Window 31, the last, starts at sample 992,000, so it holds 8,000 samples and then zeros. In
    // the processor's array that content comes from shifting the window before it.
    reference.copySamples(expected.data(), 31 * 32000, 160000);
    EXPECT_EQ(std::vector<float>(pooled->dataAs<float>(), pooled->dataAs<float>() + 160000), expected);
}

TEST_F(OfflineSegmentationTest, FailuresAndLogs) {
    const auto model = scripted({0, 4, 0, 0, 0, 0, 0}, {0, 3, 7});
    const ArrayAudioSampleSource empty(std::vector<float>{});
    // Audio without samples is an error, not an empty result.
    const auto none =
        caught<OfflineDiarizationError>([&] { OfflineSegmentationProcessor().process(empty, *model, config_); });
    ASSERT_TRUE(none);
    EXPECT_STREQ(none->what(), "No speech detected in audio");

    // Four dimensions are neither of the accepted layouts, and the message must quote the shape as
    // returned.
    const auto shaped = scripted({0}, {1, 1, 3, 7});
    const ArrayAudioSampleSource source(std::vector<float>(1000, 0.1f));
    const auto wrong =
        caught<OfflineDiarizationError>([&] { OfflineSegmentationProcessor().process(source, *shaped, config_); });
    ASSERT_TRUE(wrong);
    EXPECT_STREQ(wrong->what(), "Processing failed: Unexpected segmentation output shape [1, 1, 3, 7]");

    // The scripted kind answers every model with the latest script: back to three dimensions.
    const auto again = scripted({0, 4, 0, 0, 0, 0, 0}, {0, 3, 7});
    auto zero = config_;
    // With a batch size of 0 no window is ever taken, and the run must end with an error instead
    // of an output without chunks.
    zero.segmentation.batchSize = 0;
    const auto noWindows =
        caught<OfflineDiarizationError>([&] { OfflineSegmentationProcessor().process(source, *model, zero); });
    ASSERT_TRUE(noWindows);
    EXPECT_STREQ(noWindows->what(), "Processing failed: Segmentation produced no analysis windows");

    const testsupport::LogCapture logs;
    ::testing::internal::CaptureStderr();
    OfflineSegmentationProcessor().process(source, *again, config_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    // The first search demands windows=1, while the later ones look for the bare prefix, so a
    // second timing line with any window count would raise the total above 1.
    for (std::size_t at = err.find("[Profiling] Segmentation timings: windows=1 prepareTotal=");
         at != std::string::npos; at = err.find("[Profiling] Segmentation timings:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    const auto debug = logs.all("OfflineSegmentation");
    // All 3 frames decode to class 1, so speaker 0 is counted three times and the others not at
    // all.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Chunk 0 speaker frame counts: [3, 0, 0]"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=1000"),
              debug.end());
}

}  // namespace
}  // namespace vocalith
