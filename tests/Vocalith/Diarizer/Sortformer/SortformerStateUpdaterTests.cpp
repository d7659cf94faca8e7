/*
 * Exercises the streaming state updater without running a model: hand-made embeddings and slot
 * probabilities go in, and the resulting state is read back. The larger tests follow frames from
 * the chunk through the FIFO into the speaker cache and its compression, while the smaller ones
 * call the scoring, disabling, boosting and frame-picking steps directly. Probabilities given to a
 * streaming step hold the cache rows first, then the FIFO rows, then the chunk rows, so the
 * lengths in the state decide where each part starts. The failure tests also read the state after
 * a refused call, to pin down what it may have changed.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using testsupport::caught;

// In the score arrays, minus infinity marks a slot and frame that must not be picked, and plus
// infinity marks a silence placeholder that wins over real scores.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A 4-slot model with 512-value embeddings, as the presets; frame f's embedding holds `base + f`.
std::vector<float> embeddings(int64_t frames, float base, int64_t dims = 512) {
    // Distinct bases (0 for the cache, 1000 for the FIFO, 5000 for the chunk) make a row's origin
    // readable from its value. Whole numbers this small are exact in a float, so the frame number
    // can be recovered from it.
    std::vector<float> out(static_cast<std::size_t>(frames * dims));
    for (int64_t f = 0; f < frames; ++f) std::fill_n(out.begin() + f * dims, dims, base + static_cast<float>(f));
    return out;
}

// Slot (f + shift) mod 4 active in frame f.
std::vector<float> rotatingPreds(int64_t frames, int shift) {
    // A row sums to about 0.93, far above the 0.2 below which a frame counts as silent, so these
    // frames never feed the mean silence embedding.
    std::vector<float> out(static_cast<std::size_t>(frames * 4), 0.01f);
    for (int64_t f = 0; f < frames; ++f) out[static_cast<std::size_t>(f * 4 + (f + shift) % 4)] = 0.9f;
    return out;
}

// Starts with a full FIFO and steps until the cache first exceeds its 188 rows. Each overflow
// moves 31 frames, so the cache grows 31, 62, 93, 124, 155, 186; the next move would make 217 and
// forces the compression to 188.
TEST(SortformerStateUpdater, FifoOverflowMovesAPeriodAndTheCacheIsCompressedOnce) {
    const SortformerConfig config;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.fifo = embeddings(40, 1000);
    state.fifoLength = 40;
    state.fifoPreds = rotatingPreds(40, 0);
    const std::vector<float> chunk = embeddings(14, 5000);
    int steps = 0;
    int64_t sawCache = 0;
    // 186 is the last multiple of 31 that fits in 188, so the loop ends on the step that
    // compresses.
    while (state.spkcacheLength <= 186) {
        const int64_t s = state.spkcacheLength;
        const int64_t f = state.fifoLength;
        // The row count must follow the state, which changes from step to step: cache, FIFO and 14
        // chunk rows.
        const auto preds = rotatingPreds(s + f + 14, 1);
        const auto result = updater.streamingUpdate(state, chunk, preds, 1, 7);
        EXPECT_EQ(result.confirmedFrameCount(), 6);
        EXPECT_EQ(result.tentativeFrameCount(), 7);
        // The chunk's rows start at s + f. The first is left context, the next 6 are confirmed and
        // the last 7 are tentative: 1 + 6 + 7 = 14.
        EXPECT_EQ(result.confirmed,
                  std::vector<float>(preds.begin() + (s + f + 1) * 4, preds.begin() + (s + f + 7) * 4));
        if (steps == 0) {
            EXPECT_EQ(state.fifoLength, 15);  // 46 − max(31, 6)
            EXPECT_EQ(state.spkcacheLength, 31);
        }
        ++steps;
        // Bounds the loop, so that a cache that stops growing fails the test instead of hanging
        // it.
        ASSERT_LT(steps, 60);
        if (state.spkcacheLength <= 186) {
            // The cache has no probabilities of its own until it first overflows; up to then the
            // model's latest view of it is enough.
            EXPECT_FALSE(state.spkcachePreds) << "cache of " << state.spkcacheLength;
            sawCache = state.spkcacheLength;
        }
        // Lengths count frames while the arrays count values, so the two have to move together on
        // every step, popped or not.
        EXPECT_EQ(static_cast<int64_t>(state.spkcache.size()), state.spkcacheLength * 512);
        EXPECT_EQ(static_cast<int64_t>(state.fifo.size()), state.fifoLength * 512);
        EXPECT_EQ(static_cast<int64_t>(state.fifoPreds->size()), state.fifoLength * 4);
    }
    EXPECT_EQ(sawCache, 186);
    EXPECT_EQ(state.spkcacheLength, 188);
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * 4);
    EXPECT_EQ(state.spkcache.size(), 188u * 512);
}

// The cache's 160 frames and the 31 popped ones make 191, over 188, so this single step both
// creates the cache probabilities and compresses them. Each surviving row must still pair an
// embedding with the probabilities the model gave that same frame.
TEST(SortformerStateUpdater, TheFirstCachePredictionsAreThisStepsViewOfTheCacheAndThePoppedFrames) {
    const SortformerConfig config;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.spkcache = embeddings(160, 0);
    state.spkcacheLength = 160;
    state.fifo = embeddings(40, 1000);
    state.fifoLength = 40;
    state.fifoPreds = std::vector<float>(160, 0.3f);  // stale: the model's fresh view replaces it
    // The model's view: cache frame f → slot f mod 4, FIFO frame i → slot (i + 1) mod 4.
    std::vector<float> preds = rotatingPreds(160, 0);
    const auto fifoView = rotatingPreds(40 + 14, 1);
    preds.insert(preds.end(), fifoView.begin(), fifoView.end());
    updater.streamingUpdate(state, embeddings(14, 5000), preds, 1, 7);
    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_TRUE(state.spkcachePreds);
    int64_t speech = 0;
    for (int64_t i = 0; i < 188; ++i) {
        const float e = state.spkcache[static_cast<std::size_t>(i * 512)];
        const float* row = state.spkcachePreds->data() + i * 4;
        // Frame 0 also has an embedding of 0, so the embedding alone cannot identify a silence
        // row; only silence has four zero probabilities as well. The mean silence embedding is
        // still 0 here because no frame was silent.
        if (e == 0 && row[0] == 0 && row[1] == 0 && row[2] == 0 && row[3] == 0) continue;  // silence
        ++speech;
        const auto frame = static_cast<int64_t>(e);
        // Values below 1000 are cache frames, found at the start of the predictions; the others
        // are FIFO frames, whose rows are looked up in the view appended after the cache's 160.
        const auto expected =
            frame < 1000
                ? std::vector<float>(preds.begin() + frame * 4, preds.begin() + frame * 4 + 4)
                : std::vector<float>(fifoView.begin() + (frame - 1000) * 4, fifoView.begin() + (frame - 1000) * 4 + 4);
        EXPECT_EQ(std::vector<float>(row, row + 4), expected) << "position " << i << ", frame " << frame;
        ASSERT_LT(frame, 1031) << "only the 31 popped FIFO frames reach the cache";
    }
    // The 188 rows give each of the 4 slots 47, of which 3 are silence, leaving 44 for speech.
    EXPECT_EQ(speech, 4 * 44);
}

TEST(SortformerStateUpdater, SilentFramesFeedTheMeanSilenceEmbedding) {
    SortformerConfig config;
    config.preEncoderDims = 2;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sums 0.19 (silent), 0.2 (not), NaN (not), 0 (silent).
    const std::vector<float> preds = {0.19f, 0, 0, 0, 0.1f, 0.1f, 0, 0, nan, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> embs = {2, 20, 100, 100, 100, 100, 6, 60};
    // Only frames 0 and 3 are silent, so the mean is (2 + 6) / 2 = 4 and (20 + 60) / 2 = 40. The
    // sum must be strictly below 0.2, and a NaN sum does not count as silence.
    updater.updateSilenceProfile(state, embs, preds, 4);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_EQ(state.meanSilenceEmbedding, (std::vector<float>{4, 40}));
    // The running mean is weighted by the frames already counted: (4 × 2 + 1) / 3 = 3 and (40 × 2
    // + 1) / 3 = 27.
    updater.updateSilenceProfile(state, std::vector<float>{1, 1}, std::vector<float>{0, 0, 0, 0}, 1);
    EXPECT_EQ(state.silenceFrameCount, 3);
    EXPECT_EQ(state.meanSilenceEmbedding, (std::vector<float>{3, 27}));
}

TEST(SortformerStateUpdater, LogPredScores) {
    const SortformerStateUpdater updater{SortformerConfig{}};
    const auto scores = updater.getLogPredScores(std::vector<float>{0.9f, 0.1f, 0.1f, 0.1f}, 1);
    ASSERT_EQ(scores.size(), 4u);
    // Probabilities and their complements are raised to at least 0.25 before the logarithm. Slot
    // 0's complement of 0.1 therefore enters as 0.25, while the three quiet slots contribute log
    // 0.9 each.
    const double sum = std::log(0.25) + 3 * std::log(0.9);
    EXPECT_NEAR(scores[0], std::log(0.9) - std::log(0.25) + std::log(2.0) + sum, 1e-5);
    EXPECT_NEAR(scores[0], 0.272, 5e-4);
    // The floor applies to the probability too: 0.1 counts as 0.25, giving log 0.25 − log 0.9 +
    // log 2 plus the same sum, about −2.290. Without it the score would be near −3.21.
    EXPECT_NEAR(scores[1], -2.290, 5e-4);
    EXPECT_EQ(scores[1], scores[3]);
}

TEST(SortformerStateUpdater, DisableLowScores) {
    const SortformerStateUpdater updater{SortformerConfig{}};
    // 24 frames; slot 0 has 10 clean frames, slot 1 has 22; both have one overlapped frame
    // (speech, score −1) and one frame at exactly 0.5.
    const int64_t frames = 24;
    std::vector<float> preds(frames * 4, 0.1f);
    std::vector<float> scores(frames * 4, 1.0f);
    for (int64_t f = 0; f < 10; ++f) preds[static_cast<std::size_t>(f * 4)] = 0.9f;
    for (int64_t f = 0; f < 22; ++f) preds[static_cast<std::size_t>(f * 4 + 1)] = 0.9f;
    for (int slot : {0, 1}) {
        preds[static_cast<std::size_t>(22 * 4 + slot)] = 0.9f;
        scores[static_cast<std::size_t>(22 * 4 + slot)] = -1.0f;
        preds[static_cast<std::size_t>(23 * 4 + slot)] = 0.5f;
    }
    // The last argument is how many positive scores a slot needs before its non-positive speech
    // scores are dropped. Slot 1 reaches 22 and loses its overlapped frame; slot 0 has too few and
    // keeps it.
    const auto out = updater.disableLowScores(preds, scores, frames, 22);
    EXPECT_EQ(out[22 * 4 + 0], -1.0f);
    EXPECT_EQ(out[22 * 4 + 1], -kInf);
    // Exactly 0.5 is not speech, so the frame is disabled in both slots although its score is
    // positive.
    EXPECT_EQ(out[23 * 4 + 0], -kInf);
    EXPECT_EQ(out[23 * 4 + 1], -kInf);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[10 * 4], -kInf);  // non-speech
    EXPECT_EQ(out[2], -kInf);
}

TEST(SortformerStateUpdater, BoostTopKScores) {
    SortformerConfig config;
    config.numSpeakers = 2;
    const SortformerStateUpdater updater(config);
    // The boost is the scale argument, 2, times ln 2, about 1.386.
    const float boost = 2 * 0.6931472f;
    struct Case {
        const char* label;
        std::vector<float> scores;  // 2 slots
        int64_t k;
        std::vector<float> expected;
    };
    // Scores are frame-major and the k winners are chosen per slot. In the second case slot 0
    // holds 1, 3, 2 and boosts the last two, while slot 1 holds 0, −inf, 5 and boosts its two
    // finite scores.
    const Case cases[] = {
        {"ties keep the earlier frames", {1, 0, 1, 0, 1, 0}, 2, {1 + boost, 0 + boost, 1 + boost, 0 + boost, 1, 0}},
        {"the highest win", {1, 0, 3, -kInf, 2, 5}, 2, {1, 0 + boost, 3 + boost, -kInf, 2 + boost, 5 + boost}},
        {"k beyond the frames", {1, -kInf, 2, -kInf}, 9, {1 + boost, -kInf, 2 + boost, -kInf}},
        {"k 0", {1, 2}, 0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = updater.boostTopKScores(c.scores, static_cast<int64_t>(c.scores.size() / 2), c.k, 2);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
    }
}

TEST(SortformerStateUpdater, TopKIndices) {
    SortformerConfig config;
    config.numSpeakers = 2;
    config.spkcacheSilFramesPerSpk = 1;
    const SortformerStateUpdater updater(config);
    struct Case {
        const char* label;
        std::vector<float> scores;  // frame-major, 2 slots
        int64_t frames, k;
        std::vector<int64_t> indices;
        std::vector<bool> disabled;
    };
    // Candidates are numbered slot by slot, as slot × frames + frame. In the first case the
    // winners are 4 and 9 (infinite), 1 (score 5) and 5 (score 4); sorted as 1, 4, 5, 9 they
    // become frames 1, 4, 0, 4. Frame 4 is the placeholder, so its two entries are disabled and
    // report index 0.
    const Case cases[] = {
        {"placeholders last in each slot's block",
         {1, 4, 5, 2, 3, -kInf, -kInf, 0, kInf, kInf},
         5,
         4,
         {1, 0, 0, 0},
         {false, true, false, true}},
        {"ties take the smaller flat index", {1, 1, 1, 1, 1, 1, 1, 1}, 4, 3, {0, 1, 2}, {false, false, false}},
        {"−inf and missing candidates are disabled",
         {-kInf, 2, -kInf, -kInf},
         2,
         4,
         {0, 0, 0, 0},
         {false, true, true, true}},
        {"k 0", {1, 2}, 1, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto [indices, disabled] = updater.getTopKIndices(c.scores, c.frames, c.k);
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(disabled, c.disabled);
    }
}

TEST(SortformerStateUpdater, ACacheWithoutUsableSpeechBecomesSilence) {
    SortformerConfig config;
    config.preEncoderDims = 2;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.meanSilenceEmbedding = {7, 8};
    state.spkcache = embeddings(190, 0, 2);
    state.spkcacheLength = 190;
    // At 0.1 no slot speaks in any frame, so nothing can be picked and all 188 rows fall back to
    // the mean silence embedding with zero probabilities.
    state.spkcachePreds = std::vector<float>(190 * 4, 0.1f);
    updater.compressSpkcache(state);
    ASSERT_EQ(state.spkcacheLength, 188);
    for (int64_t i = 0; i < 188; ++i) {
        EXPECT_EQ(state.spkcache[static_cast<std::size_t>(i * 2)], 7);
        EXPECT_EQ(state.spkcache[static_cast<std::size_t>(i * 2 + 1)], 8);
    }
    EXPECT_EQ(*state.spkcachePreds, std::vector<float>(188 * 4, 0.0f));

    // Arrays that disagree with the cache length are refused before anything is read.
    state.spkcacheLength = 200;
    // The probabilities match the claimed 200 frames but the embeddings still hold 188, so reading
    // by the length would run past their end.
    state.spkcachePreds = std::vector<float>(200 * 4, 0.9f);
    const auto error = caught<SortformerError>([&] { updater.compressSpkcache(state); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), SortformerError::Case::invalidState);
    EXPECT_EQ(state.spkcache.size(), 188u * 2);
}

// Slots 1 and 0 take turns over 219 frames; a probability that is not a number, in whichever slot,
// must cost only its own frame: both voices and the silence rows stay in the compressed cache.
TEST(SortformerStateUpdater, ANaNProbabilityCostsOnlyItsFrame) {
    SortformerConfig config;
    config.preEncoderDims = 2;
    const SortformerStateUpdater updater(config);
    // What a compressed cache holds: rows from real frames, those among them where slot 1 is
    // active, and silence rows. The silence embedding is −1 and real frames are numbered from 0,
    // so the sign tells them apart.
    struct Kept {
        int real = 0;
        int slot1 = 0;
        int silence = 0;
    };
    const auto compress = [&](int nanSlot) {
        SortformerStreamingState state(config);
        state.meanSilenceEmbedding = {-1, -1};
        state.spkcache = embeddings(219, 0, 2);
        state.spkcacheLength = 219;
        std::vector<float> preds(219 * 4, 0.01f);
        for (std::size_t f = 0; f < 219; ++f) preds[f * 4 + (f + 1) % 2] = 0.9f;  // slot 0 in frame 187
        if (nanSlot >= 0) preds[187 * 4 + static_cast<std::size_t>(nanSlot)] = std::nanf("");
        state.spkcachePreds = preds;
        updater.compressSpkcache(state);
        Kept kept;
        for (std::size_t i = 0; i < 188; ++i) {
            if (state.spkcache[i * 2] < 0) {
                ++kept.silence;
                continue;
            }
            ++kept.real;
            if ((*state.spkcachePreds)[i * 4 + 1] > 0.5f) ++kept.slot1;
        }
        return kept;
    };
    const Kept clean = compress(-1);
    // 188 rows less 3 silence rows for each of 4 slots leave 176. Slot 1 has 67 of them, so the
    // other 109 are all of slot 0's frames.
    EXPECT_EQ(clean.real, 176);
    EXPECT_EQ(clean.silence, 12);
    EXPECT_EQ(clean.slot1, 67);
    // In frame 187 slot 0 is the active one and the others are quiet, so the sweep covers a NaN in
    // place of a voice as well as beside one.
    for (const int slot : {0, 1, 2, 3}) {
        SCOPED_TRACE(slot);
        const Kept withNaN = compress(slot);
        EXPECT_GE(withNaN.real, clean.real - 1);
        EXPECT_EQ(withNaN.silence, clean.silence);
        EXPECT_GE(withNaN.slot1, clean.slot1 - 1);
    }
}

TEST(SortformerStateUpdater, ShortArraysFailWithTheirCounts) {
    const SortformerStateUpdater updater{SortformerConfig{}};
    const auto chunk = embeddings(14, 0);
    struct Case {
        std::size_t preds;
        SortformerError::Case errorCase;
        const char* text;
    };
    // With cache and FIFO empty, the confirmed part needs (1 + 6) × 4 = 28 values and the
    // tentative part all 14 × 4 = 56. So 40 passes the first check and fails the second, and 20
    // fails the first.
    const Case cases[] = {
        {40, SortformerError::Case::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 56 > 40"},
        {20, SortformerError::Case::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 28 > 20"},
    };
    for (const Case& c : cases) {
        SortformerStreamingState state{SortformerConfig{}};
        const auto error = caught<SortformerError>(
            [&] { updater.streamingUpdate(state, chunk, std::vector<float>(c.preds, 0.5f), 1, 7); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.errorCase);
        EXPECT_STREQ(error->what(), c.text);
        EXPECT_EQ(state.fifoLength, 0);
        EXPECT_FALSE(state.fifoPreds);
    }

    // The FIFO check, and the refresh that happens before a later check fails.
    SortformerStreamingState state{SortformerConfig{}};
    state.fifo = embeddings(2, 0);
    state.fifoLength = 2;
    state.fifoPreds = std::vector<float>(8, 0.3f);
    auto fifo = caught<SortformerError>([&] { updater.streamingUpdate(state, chunk, std::vector<float>(7), 1, 7); });
    ASSERT_TRUE(fifo);
    EXPECT_STREQ(fifo->what(), "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 7");
    // 20 values cover the FIFO's 8 but not the (2 + 7) × 4 = 36 needed next. The call fails after
    // the FIFO probabilities have been replaced, while its length and embeddings stay as they
    // were.
    const auto refreshed =
        caught<SortformerError>([&] { updater.streamingUpdate(state, chunk, std::vector<float>(20, 0.6f), 1, 7); });
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(*state.fifoPreds, std::vector<float>(8, 0.6f));
    EXPECT_EQ(state.fifoLength, 2);
    EXPECT_EQ(state.fifo.size(), 2u * 512);

    // A state whose arrays disagree with its lengths is refused before anything changes.
    SortformerStreamingState broken{SortformerConfig{}};
    // The length and probabilities agree on 3 frames but no embeddings were added. The 100
    // predictions exceed the 17 × 4 = 68 required, so the state is the reason for the refusal.
    broken.fifoLength = 3;
    broken.fifoPreds = std::vector<float>(12, 0.3f);
    const auto invalid =
        caught<SortformerError>([&] { updater.streamingUpdate(broken, chunk, std::vector<float>(100, 0.6f), 1, 7); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->errorCase(), SortformerError::Case::invalidState);
    EXPECT_EQ(*broken.fifoPreds, std::vector<float>(12, 0.3f));

    // Contexts longer than the chunk leave a negative core: refused, nothing read.
    for (const auto& [left, right] : {std::pair{1, 7}, std::pair{-1, 0}, std::pair{0, -2}}) {
        SortformerStreamingState fresh{SortformerConfig{}};
        const auto error = caught<SortformerError>([&] {
            updater.streamingUpdate(fresh, embeddings(left < 0 || right < 0 ? 4 : 7, 0), std::vector<float>(400), left,
                                    right);
        });
        ASSERT_TRUE(error) << left << "," << right;
        EXPECT_EQ(error->errorCase(), SortformerError::Case::insufficientChunkLength);
        EXPECT_EQ(fresh.fifoLength, 0);
    }
}

TEST(SortformerStateUpdater, ApplySigmoid) {
    const auto out = SortformerStateUpdater::applySigmoid(std::vector<float>{0, 2, -2});
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 1 / (1 + std::exp(-2.0f)));
    // The sigmoid of x and of −x add up to 1, which checks the negative input without a second
    // formula.
    EXPECT_FLOAT_EQ(out[1] + out[2], 1.0f);
}

}  // namespace
}  // namespace vocalith
