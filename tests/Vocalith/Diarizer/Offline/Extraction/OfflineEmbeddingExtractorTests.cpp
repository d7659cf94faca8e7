#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "tests/Vocalith/Diarizer/ChunkedDiarizerFixtures.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/ThreeVoiceKit.hpp"
#include "tests/support/standin/Executor.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLMultiArrayConstraint;
using testing::RecordingKind;
using testsupport::caught;

// Kit kinds whose inputs are recorded.
RecordingKind recordingKit(const std::string& kind, const std::string& builtIn) {
    // The built-in kind does the work, so a recorded model answers just as the plain one would.
    // The name is captured by value because the function outlives this call.
    return RecordingKind(kind, [builtIn](const coreml::standin::Invocation& invocation) {
        return coreml::standin::makeExecutor(builtIn, nlohmann::json::object(), invocation.description)
            ->run(invocation);
    });
}

class OfflineEmbeddingExtractorTest : public ::testing::Test {
protected:
    // Both kinds are registered in the initialiser list, so they exist before the body loads
    // bundles that name them.
    OfflineEmbeddingExtractorTest()
        : fbankRuns_(recordingKit("offline-test-recorded-fbank", "offline-fbank")),
          embeddingRuns_(recordingKit("offline-test-recorded-embedding", "offline-embedding")) {
        offlinetest::writeOfflineRepository(folder_ / "repo");
        coreml::testing::writeBundle(folder_ / "F.mlmodelc", offlinetest::fbankBundle("offline-test-recorded-fbank"));
        coreml::testing::writeBundle(folder_ / "E.mlmodelc",
                                     offlinetest::embeddingBundle("offline-test-recorded-embedding"));
        // Loads the complete set and then swaps in the two recording models. The PLDA model and
        // psi values stay those of the repository.
        models_ = offlinetest::loadOfflineModels(folder_ / "repo");
        models_.fbankModel = coreml::MLModel::load(folder_ / "F.mlmodelc");
        models_.embeddingModel = coreml::MLModel::load(folder_ / "E.mlmodelc");
    }
    // Builds a new extractor on each call. The recorded runs belong to the fixture, so they add up
    // over several extractors in one test. With plda false the extractor gets no transform at all.
    OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}, bool plda = true) const {
        return OfflineEmbeddingExtractor(
            models_.fbankModel, models_.embeddingModel,
            plda ? std::optional(PLDATransform(models_.pldaRhoModel, models_.pldaPsi)) : std::nullopt, config);
    }
    // One window per entry of `masks`, 589 frames; masks[c][s] lists the active frames [first, end)
    // of local speaker s.
    static SegmentationOutput segmentation(const std::vector<std::vector<std::vector<std::pair<int, int>>>>& masks,
                                           int frames = 589) {
        SegmentationOutput output;
        output.numFrames = frames;
        output.numSpeakers = 3;
        // A window is 10 s, so 589 frames last about 0.017 s each.
        output.frameDuration = 10.0 / frames;
        for (std::size_t c = 0; c < masks.size(); ++c) {
            std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f));
            // A window may list fewer than three speakers; those left out stay silent. It must not
            // list more, and no range may end past `frames`, because the indices are not checked.
            for (std::size_t s = 0; s < masks[c].size(); ++s)
                for (const auto& [first, end] : masks[c][s])
                    for (int f = first; f < end; ++f) weights[static_cast<std::size_t>(f)][s] = 1.0f;
            output.speakerWeights.push_back(FrameTable::fromRows(weights));
            // Windows start 2 s apart, which is the default 10 s window times the default step
            // ratio of 0.2, so neighbouring windows overlap by 8 s.
            output.chunkOffsets.push_back(2.0 * static_cast<double>(c));
            ++output.numChunks;
        }
        return output;
    }

    // Members are destroyed in reverse order: the models go first, then the recorders they use,
    // then the folder that holds the bundles.
    harness::TempFolder folder_{"offline-embedding"};
    RecordingKind fbankRuns_;
    RecordingKind embeddingRuns_;
    OfflineDiarizerModels models_;
};

TEST(OfflineEmbeddingShapeRulesTest, ElementCountsHintsAndSanitizedShapes) {
    const auto constraint = [](std::vector<int64_t> shape, std::vector<std::vector<int64_t>> enumerated = {},
                               std::vector<coreml::MLDimensionRange> ranges = {}) {
        MLMultiArrayConstraint c;
        c.shape = std::move(shape);
        c.shapeConstraint.enumeratedShapes = std::move(enumerated);
        c.shapeConstraint.sizeRangeForDimension = std::move(ranges);
        return c;
    };
    // 589 is the fallback count. A leading 1 is not taken for the count, so {1, -1, 0} falls back
    // to 589 while {1, 400, 0} gives 400. The hint is the number of dimensions, taken from the
    // enumerated shapes or the ranges where those are given. An enumerated shape also replaces the
    // plain one in the sanitised shape, yet the count still comes from the plain shape: 300, not
    // 500.
    const struct {
        const char* name;
        std::optional<MLMultiArrayConstraint> constraint;
        int64_t count;
        int64_t hint;
        std::vector<int64_t> shape;
    } cases[] = {
        {"none", std::nullopt, 589, 0, {1, 589}},
        {"plain", constraint({1, 300}), 300, 2, {1, 300}},
        {"last unknown", constraint({1, 400, 0}), 400, 3, {1, 400, 589}},
        {"both unknown", constraint({1, -1, 0}), 589, 3, {1, 589, 589}},
        {"enumerated first", constraint({1, 300}, {{2, 1, 500}, {1, 1, 7}}), 300, 3, {2, 1, 500}},
        {"ranges only", constraint({}, {}, {{1, 8}, {0, 9}}), 589, 2, {1, 589}},
        {"empty", constraint({}), 589, 0, {1, 589}},
    };
    for (const auto& c : cases) {
        // Null stands for a feature without a constraint, and all three functions have to accept
        // it.
        const auto* p = c.constraint ? &*c.constraint : nullptr;
        EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(p, 589), c.count) << c.name;
        EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(p), c.hint) << c.name;
        EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(p, {1, 589}), c.shape) << c.name;
    }
    // Without a constraint the fallback shape is used, and it is cleaned too: 0 and -3 become 1,
    // while positive sizes stay.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(nullptr, {0, -3, 160000}),
              (std::vector<int64_t>{1, 1, 160000}));
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(nullptr, {}), (std::vector<int64_t>{}));
}

TEST_F(OfflineEmbeddingExtractorTest, MasksDecideWhichSpeakersAreEmbedded) {
    auto config = OfflineDiarizerConfig{};
    // 3 s divided by 10/589 s per frame is 176.7, which rounds up to the 177 frames that a mask
    // without overlap must reach.
    config.embedding.minSegmentDurationSeconds = 3.0;  // 177 frames
    const std::vector<float> audio = programkit::renderModulatedVoices({{0, 0, 20}}, 20);
    const testsupport::LogCapture logs;
    const auto records = extractor(config).extractEmbeddings(
        audio, segmentation({
                   // 117 frames: below 20 % of 589 (117.8); 118 frames: enough.
                   {{{0, 117}}, {{200, 318}}, {}},
                   // 150 clean frames plus 50 shared with speaker 1: the clean part is below 177, so
                   // the raw mask is used; speaker 1 has only 20 clean frames.
                   {{{0, 200}}, {{150, 220}}, {}},
                   // 100 frames: below 20 % of 589.
                   {{}, {}, {{100, 200}}},
               }));
    // The three windows have nine speaker masks and two survive. In the second window speaker 1 is
    // dropped: its clean part is too short, and its raw mask of 70 frames is below the 118 needed.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].chunkIndex, 0);
    EXPECT_EQ(records[0].speakerIndex, 1);
    EXPECT_EQ(records[0].startFrame, 200);
    // The mask ends before frame 318; endFrame is the last active frame and not one past it.
    EXPECT_EQ(records[0].endFrame, 317);
    EXPECT_EQ(records[1].chunkIndex, 1);
    EXPECT_EQ(records[1].speakerIndex, 0);
    double weight = 0;
    for (const float w : records[1].frameWeights) weight += w;
    EXPECT_EQ(weight, 200.0);  // the raw (fallback) mask, overlapped frames included
    EXPECT_EQ(records[1].frameWeights.size(), 589u);
    // A 589-frame mask reaches the model as it is (the first run is the warm-up).
    const auto runs = embeddingRuns_.runs();
    // The warm-up and one run per record, so run 2 belongs to the second record.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].at("weights"),
              std::vector<double>(records[1].frameWeights.begin(), records[1].frameWeights.end()));
    const auto lines = logs.all("OfflineEmbedding");
    // The mean is (118 + 200) / 2 = 159. Both kept masks count as fallbacks, since 118 is also
    // below 177: the first speaker overlaps nobody, but its clean mask is still too short. The
    // other seven of the nine masks are counted as empty.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Embedding masks generated: 2 (meanActiveFrames=159.0, fallbackMasks=2, emptyMasks=7)"),
              lines.end())
        << ::testing::PrintToString(lines);
}

TEST_F(OfflineEmbeddingExtractorTest, FrameRangeTimesAndTheWeightsPassedOn) {
    const std::vector<float> audio = programkit::renderModulatedVoices({{0, 0, 20}}, 20);
    auto config = OfflineDiarizerConfig{};
    config.embedding.excludeOverlap = false;
    config.embedding.minSegmentDurationSeconds = 0.5;
    // 300 frames: 20 % is 60, so frames 100 … 199 are enough.
    auto seg = segmentation({{}, {}, {{{100, 200}}, {}, {}}}, 300);
    const auto records = extractor(config).extractEmbeddings(audio, seg);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].startFrame, 100);
    EXPECT_EQ(records[0].endFrame, 199);
    const double fd = 10.0 / 300.0;
    // The third window starts at 4.0 s. The end time is the end of the last active frame, hence
    // 200 frames although endFrame is 199: the span runs from about 7.33 s to 10.67 s.
    EXPECT_DOUBLE_EQ(records[0].startTime, 4.0 + 100 * fd);
    EXPECT_DOUBLE_EQ(records[0].endTime, 4.0 + 200 * fd);
    EXPECT_EQ(records[0].rho128.size(), 128u);
    // Any other frame count is resampled to the model's 589 (the first run is the warm-up).
    const auto runs = embeddingRuns_.runs();
    ASSERT_EQ(runs.size(), 2u);
    const auto& weights = runs[1].at("weights");
    ASSERT_EQ(weights.size(), 589u);
    // Position 300 of 589 corresponds to about frame 153 of 300, inside the active range from 100
    // to 199; both ends lie outside it.
    EXPECT_EQ(weights[0], 0.0);
    EXPECT_EQ(weights[300], 1.0);
    EXPECT_EQ(weights[588], 0.0);
    // The warm-up runs with weights of zero throughout, which tells it apart from a real run.
    EXPECT_EQ(runs[0].at("weights"), std::vector<double>(589, 0.0));

    // A chunk at or past the end of the audio is skipped without a window.
    seg.chunkOffsets[2] = 20.0;
    // Created after the first extraction, so the lines checked below come from the second one.
    const testsupport::LogCapture logs;
    const auto none = extractor(config).extractEmbeddings(audio, seg);
    EXPECT_TRUE(none.empty());
    const auto lines = logs.all("OfflineEmbedding");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Embedding extractor produced no valid speaker masks"),
              lines.end());
}

TEST_F(OfflineEmbeddingExtractorTest, MaskSimilarityReusesOnlyWithinOneFbankBatch) {
    auto config = OfflineDiarizerConfig{};
    // Four windows make the batches {0, 1} and {2, 3}. Window 2 has the same mask as window 0, but
    // a comparison does not reach back into an earlier batch, so it is embedded again.
    config.embedding.batchSize = 2;  // FBANK batches of two windows
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.99f);
    const std::vector<float> audio = programkit::renderModulatedVoices({{0, 0, 20}}, 20);
    const testsupport::LogCapture logs;
    // The last mask has 290 of the 300 frames. Its cosine with window 2 is 290 / √(290 × 300) =
    // 0.983, below the limit of 0.99, so it is not reused.
    const auto records = extractor(config).extractEmbeddings(
        audio, segmentation({{{{0, 300}}}, {{{0, 300}}}, {{{0, 300}}}, {{{0, 290}}}}));
    ASSERT_EQ(records.size(), 4u);
    // Warm-up, window 0, window 2 (first of the second batch) and window 3 (cosine 0.983): only
    // window 1 reuses.
    EXPECT_EQ(embeddingRuns_.runCount(), 4u);
    // A reused result copies the embedding but keeps its own times: window 1 starts at 2.0 s and
    // its mask at frame 0.
    EXPECT_EQ(records[1].embedding256, records[0].embedding256);
    EXPECT_EQ(records[1].startTime, 2.0);
    bool skipped = false;
    // Only the end of the line is compared, where one of four masks is counted as skipped.
    for (const auto& line : logs.all("OfflineEmbedding")) skipped = skipped || line.ends_with(", skipped=1/4");
    EXPECT_TRUE(skipped);
}

TEST_F(OfflineEmbeddingExtractorTest, WithoutPldaOnlyAnEmptyRunSucceeds) {
    const std::vector<float> audio(160000, 0.0f);
    ::testing::internal::CaptureStderr();
    // With no windows there is nothing to transform, so the missing PLDA step goes unnoticed and
    // no timing line is printed.
    EXPECT_TRUE(extractor({}, false).extractEmbeddings(audio, SegmentationOutput{}).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[Profiling] Embedding timings"), std::string::npos);
    const auto error = caught<OfflineDiarizationError>([&] {
        // A mask of 300 frames is long enough to be embedded, so the run reaches the PLDA step and
        // fails there.
        extractor({}, false).extractEmbeddings(audio, segmentation({{{{0, 300}}}}));
    });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Model not loaded: PLDA transform");
}

TEST_F(OfflineEmbeddingExtractorTest, TheZeroPaddedLastWindowIsRecentred) {
    // 4 s of voice 1 in a 10 s window: the frames past the audio are silent.
    const std::vector<float> audio = programkit::renderModulatedVoices({{1, 0, 4}}, 4);
    // 230 frames end at about 3.9 s, just inside the 4 s of audio.
    auto seg = segmentation({{{}, {{0, 230}}, {}}});
    const auto records = extractor().extractEmbeddings(audio, seg);
    ASSERT_EQ(records.size(), 1u);
    const auto runs = embeddingRuns_.runs();
    const auto& features = runs.back().at("fbank_features");
    // Three bands of 998 frames, stored one band after the other, so features[998 + t] is frame t
    // of band 1.
    ASSERT_EQ(features.size(), 3u * 998u);
    // Band 1 over its voiced frames (400-sample windows holding audio: frames 0 … 399) has mean 0,
    // and the silent frames carry minus the voiced mean.
    double voiced = 0;
    // The audio ends at sample 64000. With 160 samples between frames, frame 399 starts at 63840
    // and still holds some of it, while frame 400 starts past the end.
    for (int t = 0; t < 400; ++t) voiced += features[998 + t];
    EXPECT_NEAR(voiced / 400, 0.0, 1e-5);
    // Frame 900 lies far inside the padding. If the mean were taken over all 998 frames, the
    // padding would pull it down and the voiced mean above would not be 0.
    EXPECT_LT(features[998 + 900], -0.05);
    // The embedding still points at voice 1.
    EXPECT_GT(records[0].embedding256[1], 10 * std::abs(records[0].embedding256[0]));
}

TEST_F(OfflineEmbeddingExtractorTest, SpanRangesAndPieces) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double start;
        double end;
        const char* message;
    } failures[] = {
        {2.0, 1.0, "Invalid span: span [2.0s, 1.0s) ends before it starts"},
        {nan, 1.0, "Invalid span: span [nans, 1.0s) is not finite"},
        {10.0, 11.0, "Invalid span: span [10.0s, 11.0s) starts after the audio ends (10.0s)"},
        {1.0, 1.0, "Processing failed: embedSpan: empty span [1.0s, 1.0s)"},
    };
    for (const auto& f : failures) {
        const auto error = caught<OfflineDiarizationError>(
            [&] { OfflineEmbeddingExtractor::sampleRange(f.start, f.end, 16000, 160000); });
        ASSERT_TRUE(error) << f.message;
        EXPECT_STREQ(error->what(), f.message);
    }
    // Finite values outside the audio are clamped to it. 1e300 times the rate does not fit a
    // 64-bit integer, so the clamping has to come before the conversion.
    EXPECT_EQ(OfflineEmbeddingExtractor::sampleRange(-1.0, 1e300, 16000, 160000),
              std::make_pair(int64_t{0}, int64_t{160000}));
    EXPECT_EQ(OfflineEmbeddingExtractor::sampleRange(0.00003125, 0.5, 16000, 160000),
              std::make_pair(int64_t{1}, int64_t{8000}));  // 0.5 sample rounds away from zero
    // 400000 / 160000 is 2.5, so three pieces are needed. Their borders are 400000 × p / 3 in
    // integer division, which leaves no gap or overlap and keeps each piece within one window.
    EXPECT_EQ(OfflineEmbeddingExtractor::spanPieces({0, 400000}, 160000),
              (std::vector<OfflineEmbeddingExtractor::SampleRange>{{0, 133333}, {133333, 266666}, {266666, 400000}}));
    EXPECT_TRUE(OfflineEmbeddingExtractor::spanPieces({5, 5}, 160000).empty());
    // A window length of 0 gives no pieces; without that case, the piece count would come from a
    // division by zero.
    EXPECT_TRUE(OfflineEmbeddingExtractor::spanPieces({0, 5}, 0).empty());
}

TEST_F(OfflineEmbeddingExtractorTest, ALongSpanIsTheMeanOfLoopedPieces) {
    std::vector<float> audio(30 * 16000);
    // The ramp repeats every 977 samples, so a piece that starts at the wrong place gives other
    // values unless it is off by a multiple of 977.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 977) * 1e-4f;
    const ArrayAudioSampleSource source(audio);
    const auto ex = extractor();
    // The 25 s span is 400000 samples from sample 16000 on, which makes the three pieces start at
    // 16000, 149333 and 282666.
    const auto spans = ex.embedSpans(source, {{1.0, 26.0}});
    const auto fbank = fbankRuns_.runs();
    ASSERT_EQ(fbank.size(), 3u);
    const int64_t lo = 16000;
    const int64_t length = 400000;
    for (std::size_t p = 0; p < 3; ++p) {
        const int64_t first = lo + length * static_cast<int64_t>(p) / 3;
        const int64_t end = lo + length * static_cast<int64_t>(p + 1) / 3;
        const auto& input = fbank[p].at("audio");
        // Probes the first and last sample of the piece, the first position after it and the end
        // of the window. A piece of 133333 samples is repeated to fill the 160000, so position
        // 133333 holds its first sample again and 159999 the one at 26666.
        for (const int64_t k : {int64_t{0}, end - first - 1, end - first, int64_t{159999}})
            EXPECT_FLOAT_EQ(static_cast<float>(input[static_cast<std::size_t>(k)]),
                            audio[static_cast<std::size_t>(first + k % (end - first))])
                << p << " " << k;
    }
    const auto embeddings = embeddingRuns_.runs();
    ASSERT_EQ(embeddings.size(), 3u);
    // A span has no speaker mask, so each of the 589 frames has full weight.
    EXPECT_EQ(embeddings[0].at("weights"), std::vector<double>(589, 1.0));
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0].size(), 256u);
    // embedSpan takes only the first window-length piece.
    const auto single = ex.embedSpan(source, 1.0, 26.0);
    // The last input sample is the 160000th of the span itself. The piece is therefore a full
    // window and not a repeated third as in embedSpans().
    EXPECT_EQ(fbankRuns_.runs().back().at("audio")[159999], audio[16000 + 159999]);
    EXPECT_EQ(single.size(), 256u);
    // One piece and the mean over three give different vectors, so the two calls are not
    // interchangeable for a span longer than a window.
    EXPECT_NE(single, spans[0]);
}

TEST_F(OfflineEmbeddingExtractorTest, AModelWithoutAFeatureIsRefused) {
    // The bundle offers the features input and the embedding output but no `weights` input.
    coreml::testing::writeBundle(
        folder_ / "NoWeights.mlmodelc",
        offlinetest::bundle({offlinetest::arrayFeature("fbank_features", {1, 1, 3, 998})},
                            {offlinetest::arrayFeature("embedding", {1, 256})}, "offline-test-recorded-embedding"));
    const testsupport::LogCapture logs;
    const auto error = caught<OfflineDiarizationError>([&] {
        // The refusal comes from the constructor, before any audio is processed. The absent PLDA
        // transform is not the cause, as an extractor without one can be built in the test above.
        OfflineEmbeddingExtractor(models_.fbankModel, coreml::MLModel::load(folder_ / "NoWeights.mlmodelc"),
                                  std::nullopt, {});
    });
    ASSERT_TRUE(error);
    // Compares the complete list, so exactly one error line may be logged.
    EXPECT_EQ(logs.lines("OfflineEmbedding", platform::LogType::error),
              (std::vector<std::string>{"Embedding model missing `weights` multiarray input"}));
}

}  // namespace
}  // namespace vocalith
