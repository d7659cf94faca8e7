/*
 * Tests the decode path that scores a window of K frames with one batched joint call instead of
 * stepping through them one by one. A blank window is skipped whole; at the first frame with a
 * token the normal step decoder drains that frame, and a new window starts on the next one. The
 * plain frame loop provides the reference, and both must give the same tokens and timings. Window
 * counters and deliberately failing predictions show how much work was done. Bad output shapes and
 * a failed call must leave the chunk undecoded, so that it can be retried.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"

namespace vocalith::testing {
namespace {

using testsupport::caught;
using testsupport::MultilingualFolderOptions;
using harness::ScopedEnvironmentVariable;
using testsupport::TonePiece;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr std::size_t kSpeculativeChunk = Kit::kChunkSamples;
const char* const kSpeculative = MultilingualEnvironment::smartSpeculativeVariable;

// Three chunks: alpha on frame 1, bravo on frame 9 (chunk 1's frame 2), charlie across the
// boundary into chunk 2 (frame 13 on).
const std::vector<TonePiece> kScript{{0, 0.08}, {1, 0.72}, {2, 1.04, 0.40}};
// 21 frames of 0.08 s, or exactly three chunks of 7, so no partial chunk is left for finish.
constexpr double kSeconds = 1.68;

struct Decoded {
    std::string text;
    std::vector<TokenTiming> timings;
    Manager::Statistics stats;
};

// Decodes the audio from a reset state and reports the window counters for this audio alone.
Decoded decode(Manager& m, std::span<const float> audio) {
    m.reset();
    // The counts from before are subtracted at the end, so a manager used for several decodes
    // still reports each one by itself. The reload test relies on this when it expects 3 hits
    // every time.
    const auto before = m.statistics();
    m.process(audio);
    auto [text, timings] = m.finishWithTokenTimings();
    auto stats = m.statistics();
    stats.specWindowsTotal -= before.specWindowsTotal;
    stats.specWindowsAllBlank -= before.specWindowsAllBlank;
    stats.specWindowsHitNonBlank -= before.specWindowsHitNonBlank;
    return {text, timings, stats};
}

// Adds a batched joint for windows of k frames to the given options. The window size is carried by
// the second dimension of the projection shape, which is where the recogniser's K comes from.
MultilingualFolderOptions batched(int64_t k, MultilingualFolderOptions options = {}) {
    options.batched = true;
    options.batchedEncoderProjShape = {1, k, 640};
    return options;
}

TEST_F(MultilingualTest, TheSpeculativeRoadGivesTheFrameLoopsTokensAndTimings) {
    const auto audio = samples(kScript, kSeconds);
    // The default folder has no batched joint, so this decode goes through the frame loop.
    const Decoded reference = decode(*recogniser(), audio);
    ASSERT_EQ(reference.text, "alpha bravo charlie");
    ASSERT_EQ(reference.timings.size(), 3u);
    EXPECT_EQ(reference.timings[1].startTime, 0.08 * 9);
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
        std::optional<std::string> switchValue;
        bool speculative;
    };
    // The rows vary the window size, the decoder used for the drain and the precision, none of
    // which may change the result. K 8 is larger than the 7 frames of a chunk. The switch turns
    // the path off with 0, FALSE or No in either case, and without the encoder's projection output
    // the frame loop is used although the batched joint is there.
    const std::vector<Case> cases = {
        {"K 4, bare drain", batched(4), std::nullopt, true},
        {"K 1", batched(1), std::nullopt, true},
        {"K 8 > T", batched(8), std::nullopt, true},
        {"K 3, B3 drain", batched(3, {.b3 = true}), std::nullopt, true},
        {"K 4, B2 drain", batched(4, {.b2 = true}), std::nullopt, true},
        {"K 4, B1 drain", batched(4, {.b1 = true}), std::nullopt, true},
        {"float16 projection and logits", batched(4, {.b3 = true, .halfPrecision = true}), std::nullopt, true},
        {"switch empty", batched(4), "", true},
        {"switch yes", batched(4), "yes", true},
        {"switch 0", batched(4), "0", false},
        {"switch FALSE", batched(4), "FALSE", false},
        {"switch No", batched(4), "No", false},
        {"no projection", batched(4, {.projection = false}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ScopedEnvironmentVariable> variable;
        // Set before the recogniser is built and kept until the end of the row, so it covers both
        // loading and decoding.
        if (c.switchValue) variable.emplace(kSpeculative, c.switchValue->c_str());
        auto m = recogniser(c.options);
        const Decoded r = decode(*m, audio);
        EXPECT_EQ(r.text, reference.text);
        EXPECT_EQ(r.timings, reference.timings);
        EXPECT_EQ(r.stats.specWindowsTotal > 0, c.speculative);
        EXPECT_EQ(r.stats.specWindowsTotal, r.stats.specWindowsAllBlank + r.stats.specWindowsHitNonBlank);
        // One hit for each word whatever K is, because a window ends at its first frame with a
        // token. The word charlie continues into the third chunk and still counts once.
        if (c.speculative) {
            EXPECT_EQ(r.stats.specWindowsHitNonBlank, 3);
        }
    }
}

TEST_F(MultilingualTest, WindowsRestartAfterAHitAndSkipBlankRunsWhole) {
    struct Case {
        std::string label;
        int64_t k;
        std::vector<TonePiece> script;
        int64_t windows, allBlank, hits;
    };
    // One chunk of seven frames.
    const std::vector<Case> cases = {
        {"silence, K 4: two windows", 4, {}, 2, 2, 0},
        {"silence, K 8: one window of seven rows", 8, {}, 1, 1, 0},
        {"silence, K 1", 1, {}, 7, 7, 0},
        // A hit at row 1 restarts at frame 2: [0-3] hit, [2-5], [6] — not [4-6].
        {"hit at row 1, K 4", 4, {{0, 0.08}}, 3, 2, 1},
        // A hit on the last frame ends the chunk.
        {"hit on the last frame, K 4", 4, {{0, 0.48}}, 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = recogniser(batched(c.k));
        auto audio = c.script.empty() ? std::vector<float>(kSpeculativeChunk, 0.0f) : samples(c.script, 0.56);
        // Cuts or pads to exactly one chunk; any other length would change the number of windows
        // counted.
        audio.resize(kSpeculativeChunk, 0.0f);
        const Decoded r = decode(*m, audio);
        EXPECT_EQ(r.stats.specWindowsTotal, c.windows);
        EXPECT_EQ(r.stats.specWindowsAllBlank, c.allBlank);
        EXPECT_EQ(r.stats.specWindowsHitNonBlank, c.hits);
    }
}

// How many predictions of `model` one silent chunk makes: the runs in which its n-th prediction
// fails and the chunk fails with it (warm-up failures are swallowed at load).
int predictionsOfOneSilentChunk(MultilingualTest& test, MultilingualFolderOptions options, const std::string& model,
                                const std::function<std::unique_ptr<Manager>(const MultilingualFolderOptions&)>& make) {
    int failing = 0;
    // A run fails only if the chunk itself makes the n-th prediction. With one warm-up call and
    // two in the chunk, n = 1 is swallowed at load, 2 and 3 make the chunk throw, and from 4 on
    // the failure is never reached, so the answer is 2. The bound of 18 has to cover the warm-up
    // and the chunk together, or the count would come out too low.
    for (int64_t n = 1; n <= 18; ++n) {
        options.failingPrediction = {{model, n}};
        auto m = make(options);
        if (caught<coreml::MLModelError>([&] { m->process(std::vector<float>(kSpeculativeChunk, 0.0f)); })) ++failing;
    }
    (void)test;
    return failing;
}

TEST_F(MultilingualTest, AnAllBlankChunkCostsOneDecoderStepAndOneBatchedCallPerWindow) {
    const auto make = [this](const MultilingualFolderOptions& o) { return recogniser(o); };
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
        bool speculativeOff;
        std::string model;
        int calls;
    };
    // Silence makes two windows with K 4 and one with K 8, and each window costs one decoder step
    // and one batched call. The fused step decoder is not called, as there is no token to drain.
    // The frame loop calls it once for each of the 7 frames.
    const std::vector<Case> cases = {
        {"K 4: decoder", batched(4, {.b3 = true}), false, "decoder", 2},
        {"K 4: batched joint", batched(4, {.b3 = true}), false, "joint_noencproj_batched", 2},
        {"K 4: no fused step", batched(4, {.b3 = true}), false, "decoder_joint_noencproj", 0},
        {"K 8: decoder", batched(8, {.b3 = true}), false, "decoder", 1},
        {"frame loop: one fused step a frame", batched(4, {.b3 = true}), true, "decoder_joint_noencproj", 7},
        {"frame loop: no decoder", batched(4, {.b3 = true}), true, "decoder", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ScopedEnvironmentVariable> off;
        if (c.speculativeOff) off.emplace(kSpeculative, "no");
        EXPECT_EQ(predictionsOfOneSilentChunk(*this, c.options, c.model, make), c.calls);
    }
}

TEST_F(MultilingualTest, ADrainEmitsAtMostTenTokensOnOneFrame) {
    // Burst joints answer the frame's word whatever was fed: ten tokens at the onset frame.
    const auto audio = samples({{0, 0.16}}, 0.56);
    std::optional<Decoded> reference;
    // The frame loop goes first, since its result is the reference for the speculative pass.
    for (bool speculative : {false, true}) {
        SCOPED_TRACE(speculative ? "speculative" : "frame loop");
        std::optional<ScopedEnvironmentVariable> off;
        if (!speculative) off.emplace(kSpeculative, "0");
        auto m = recogniser(batched(4, {.burst = true}));
        const Decoded r = decode(*m, audio);
        // These joints never answer blank on that frame, so it is the cap that ends the drain.
        // Without one, the decoder would not leave the frame.
        ASSERT_EQ(r.timings.size(), 10u);
        for (const auto& t : r.timings) {
            EXPECT_EQ(t.startTime, 0.08 * 2);
            EXPECT_EQ(t.endTime, 0.08 * 3);
        }
        if (reference)
            EXPECT_EQ(r.timings, reference->timings);
        else
            reference = r;
    }
}

TEST_F(MultilingualTest, AReloadWithAnotherWindowSizeRebuildsTheBatchBuffer) {
    const auto audio = samples(kScript, kSeconds);
    Manager m;
    // The same manager is loaded three times with a window that first shrinks and then grows, so a
    // buffer kept from the load before would have the wrong shape both ways.
    for (int64_t k : {4, 2, 6}) {
        SCOPED_TRACE(k);
        m.loadModels(folder(batched(k)));
        EXPECT_EQ(m.jointNoEncProjBatchedK(), k);
        const Decoded r = decode(m, audio);
        EXPECT_EQ(r.text, "alpha bravo charlie");
        EXPECT_EQ(r.stats.specWindowsHitNonBlank, 3);
    }
}

TEST_F(MultilingualTest, BatchedLogitsAreCheckedBeforeAnyRowIsRead) {
    const auto array = [](const char* name, std::vector<int64_t> shape, const char* type = "float32") {
        return nlohmann::json{{"name", name}, {"shape", shape}, {"dataType", type}};
    };
    struct Case {
        std::string label;
        nlohmann::json logits;
    };
    // The output has to be float and of shape [1, K, 1, V]. In the first row a window of 4 frames
    // would find just 2 rows of logits, so rows 2 and 3 would be read from beyond the output.
    const std::vector<Case> cases = {
        {"fewer rows than the window", array("logits", {1, 2, 1, 41})},
        {"rank 3", array("logits", {1, 4, 41})},
        {"int32", array("logits", {1, 4, 1, 41}, "int32")},
        {"no vocabulary", array("logits", {1, 4, 1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder(batched(4));
        std::filesystem::remove_all(path / "joint_noencproj_batched.mlmodelc");
        // Replaces the joint with one whose inputs still fit K = 4, so loading succeeds and just
        // the declared logits are wrong. The fault therefore shows up in process and not in
        // loadModels.
        coreml::testing::writeBundle(
            path / "joint_noencproj_batched.mlmodelc",
            {{"functions",
              {{{"name", "main"},
                {"inputs", {array("encoder_proj", {1, 4, 640}), array("decoder", {1, 640, 1})}},
                {"outputs", {c.logits}},
                {"executor", {{"kind", "zeros"}}}}}}});
        Manager m;
        m.loadModels(path);
        const auto error = caught<ASRError>([&] { m.process(std::vector<float>(kSpeculativeChunk, 0.0f)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(
            std::string(error->what()),
            "ASR processing failed: Speculative joint_noencproj_batched failed (\"logits\" is not float [1, K, 1, "
            "V])");
        // The chunk that failed is not counted, so it remains to be decoded.
        EXPECT_EQ(m.processedChunks(), 0);
    }
}

TEST_F(MultilingualTest, AFailedBatchedCallLeavesTheChunkToARetry) {
    const auto audio = samples(kScript, kSeconds);
    // The third call comes after a hit. The first window finds alpha on frame 1 and the next one,
    // from frame 2, fails. Unless that first token is taken back, the retry would write alpha
    // twice.
    auto m = recogniser(batched(4, {.failingPrediction = {{"joint_noencproj_batched", 3}}}));
    // The warm-up made one batched call; the first chunk's first window is call 2, its second 3.
    const auto error = caught<coreml::MLModelError>([&] { m->process(audio); });
    ASSERT_TRUE(error);
    // The chunk is rolled back whole: its retry equals a clean run.
    retry(*m);
    auto [text, timings] = m->finishWithTokenTimings();
    EXPECT_EQ(text, "alpha bravo charlie");
    (void)timings;
}

}  // namespace
}  // namespace vocalith::testing
