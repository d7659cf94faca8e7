/*
 * Checks the presets, the feature loader and the state updater of the diarizer with hand-made
 * numbers and no model. The presets and the loader are tested for the sizes they derive, where one
 * encoder frame stands for 8 mel frames. The updater tests play the model's part: `outputs` reads
 * the lengths in the streaming state, lays out predictions to match, and `update` then moves
 * frames from the chunk to the FIFO and on to the speaker cache. Since those lengths change with
 * an update, the outputs have to be built again before the next one. Frames carry their number in
 * their first value, so a test can tell which frames were kept and in what order.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>

namespace vocalith {
namespace {

using testsupport::caught;

TEST(Nemotron3Config, PresetsByName) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no configuration
        bool split = false;
        int chunkLen = 0;
    };
    // Names match by exact case and separator: "verylow" is found, "veryLow" and "fast32_split"
    // are not. A suffix such as "-int8" needs a known name before it, so "nope-int8" gives
    // nothing, while a repeated suffix is carried into the file name twice.
    const Case cases[] = {
        {"offline", "Nemotron3Diarizer_offline.mlmodelc", false, 340},
        {"offline-int8", "Nemotron3Diarizer_offline_int8.mlmodelc", false, 340},
        {"verylow", "Nemotron3Diarizer_verylow.mlmodelc", false, 6},
        {"ultra", "Nemotron3Diarizer_ultra.mlmodelc", false, 3},
        {"fast128-int8", "Nemotron3Diarizer_fast128_int8.mlmodelc", false, 128},
        {"c128-split-int8", "Nemotron3Diarizer_c128_split_int8.mlmodelc", true, 128},
        {"fast32-split-w8a8", "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true, 32},
        {"c256-split", "Nemotron3Diarizer_c256_split.mlmodelc", true, 256},
        {"Offline", std::nullopt},
        {"veryLow", std::nullopt},
        {"ultraLow", std::nullopt},
        {"fast32_split", std::nullopt},
        {"nope-int8", std::nullopt},
        {"offline-int8-int8", "Nemotron3Diarizer_offline_int8_int8.mlmodelc", false, 340},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto config = Nemotron3Config::preset(c.name);
        // Both sides have to agree on presence before anything is dereferenced; past the
        // `continue` below, the configuration and the expected file name both hold a value.
        ASSERT_EQ(config.has_value(), c.file.has_value()) << c.name;
        if (!config) continue;
        EXPECT_EQ(config->modelFileName, *c.file) << c.name;
        EXPECT_EQ(config->splitGraph, c.split) << c.name;
        EXPECT_EQ(config->chunkLen, c.chunkLen) << c.name;
        EXPECT_EQ(config->hubSubdirectory(), c.split ? "split" : "monolithic/v2") << c.name;
        // The split presets in the table differ in chunk length (32, 128, 256) but share these
        // three sizes.
        if (c.split) {
            EXPECT_EQ(config->chunkRightContext, 4);
            EXPECT_EQ(config->fifoLen, 40);
            EXPECT_EQ(config->spkcacheUpdatePeriod, 40);
        }
    }
}

TEST(Nemotron3Config, PresetGeometry) {
    // `packed` is the number of rows of speaker cache, FIFO and chunk with its context: for
    // offline 264 + 40 + 380 = 684. At 0.08 s per encoder frame its 340 core frames give 27.2 s,
    // and the latency adds the 40 frames of right context: 380 × 0.08 = 30.4 s.
    struct Case {
        const Nemotron3Config* config;
        int packed;
        double chunkSeconds;
        double latencySeconds;
    };
    const Case cases[] = {
        {&Nemotron3Config::offline, 684, 27.2, 30.4},   {&Nemotron3Config::low, 541, 0.72, 1.04},
        {&Nemotron3Config::veryLow, 536, 0.48, 0.64},   {&Nemotron3Config::ultraLow, 532, 0.24, 0.32},
        {&Nemotron3Config::fast, 317, 0.72, 1.04},      {&Nemotron3Config::efficient, 580, 3.84, 4.16},
        {&Nemotron3Config::fast24, 332, 1.92, 2.24},    {&Nemotron3Config::fast32, 340, 2.56, 2.88},
        {&Nemotron3Config::fast128, 436, 10.24, 10.56},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.config->packedFrames(), c.packed) << c.config->modelFileName;
        EXPECT_NEAR(c.config->chunkSeconds(), c.chunkSeconds, 1e-9);
        EXPECT_NEAR(c.config->latencySeconds(), c.latencySeconds, 1e-9);
    }
    // 340 core and 40 right context frames, times 8 mel frames each.
    EXPECT_EQ(Nemotron3Config::offline.chunkMelFrames(), 3040);
    // The constructor takes the chunk, context, FIFO, cache and update period sizes, the file name
    // and the split flag; the values checked below are the defaults it leaves in place.
    const Nemotron3Config made(5, 1, 2, 7, 9, 3, "x.mlmodelc", false);
    EXPECT_EQ(made.numSpeakers, 8);
    EXPECT_EQ(made.preEncoderDims, 512);
    EXPECT_EQ(made.maxIndex, 99999);
    EXPECT_EQ(made.spkcacheSilFramesPerSpk, 1);
    EXPECT_EQ(made.outputFrameSeconds(), 0.01f);
}

// Frame f holds f + 1 in all its columns. Counting from 1 keeps the first real frame distinct from
// zero padding.
std::vector<float> numberedFrames(int frames, int width) {
    std::vector<float> values(static_cast<size_t>(frames * width));
    for (int f = 0; f < frames; ++f)
        for (int w = 0; w < width; ++w) values[static_cast<size_t>(f * width + w)] = static_cast<float>(f + 1);
    return values;
}

TEST(Nemotron3FeatureLoader, CutsCoreChunksWithTheContextThatExists) {
    // The core advances by 340 × 8 = 2720 mel frames. The first chunk adds 320 of right context,
    // 3040 in all; the second starts at frame 2720 and has only 5000 − 2720 = 2280 left, so no
    // right context remains.
    Nemotron3FeatureLoader loader(Nemotron3Config::offline, numberedFrames(5000, 128), 5000, 5000);
    auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 3040);
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->rightOffset, 320);
    EXPECT_EQ(first->features[0], 1.0f);
    EXPECT_EQ(first->features[3039 * 128], 3040.0f);
    auto second = loader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->length, 2280);
    EXPECT_EQ(second->rightOffset, 0);
    // The buffer keeps the full 3040 rows though only 2280 are valid: `length` tells the valid
    // part and the rest is zero, as the check of row 2280 shows.
    EXPECT_EQ(second->features.size(), 3040u * 128u);
    EXPECT_EQ(second->features[0], 2721.0f);
    EXPECT_EQ(second->features[2279 * 128], 5000.0f);
    EXPECT_EQ(second->features[2280 * 128], 0.0f);
    EXPECT_FALSE(loader.next());

    Nemotron3FeatureLoader empty(Nemotron3Config::offline, {}, 0, 0);
    EXPECT_FALSE(empty.next());

    // Left context: 2 core frames, 1 left, 1 right (×8 mel frames); 40 frames, 36 of them real.
    const Nemotron3Config context(2, 1, 1, 4, 8, 4, "c.mlmodelc", false);
    // The last two arguments differ on purpose. The context offsets follow the 40 frames present,
    // while `length` stops at the 36 real ones: the second chunk spans frames 8 to 39 and reports
    // a right offset of 8, yet its length is 28.
    Nemotron3FeatureLoader withContext(context, numberedFrames(40, 128), 40, 36);
    auto a = withContext.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(std::make_tuple(a->length, a->leftOffset, a->rightOffset), std::make_tuple(24, 0, 8));
    auto b = withContext.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(std::make_tuple(b->length, b->leftOffset, b->rightOffset),
              std::make_tuple(28, 8, 8));  // 36 real frames − 16 + 8
    EXPECT_EQ(b->features[0], 9.0f);       // from frame 8, one encoder frame before the core at 16
    auto c = withContext.next();
    ASSERT_TRUE(c);
    EXPECT_EQ(std::make_tuple(c->length, c->leftOffset, c->rightOffset), std::make_tuple(12, 8, 0));  // 36 − 32 + 8
    EXPECT_FALSE(withContext.next());
}

// Model outputs in packed order for a given state: speaker slot `active` at `level` in every frame.
struct Outputs {
    // `predictions` has one row of slots per packed frame, `highRes` eight rows per packed frame,
    // and `embeddings` one row per encoder frame of the chunk alone, without cache or FIFO.
    std::vector<float> predictions, highRes, embeddings;
};

// Valid rows lie without gaps in the order cache, FIFO, chunk, so `frame` in `probability` counts
// from the start of the cache, not of the chunk. Rows past the valid ones stay zero.
Outputs outputs(const Nemotron3Config& config, const Nemotron3StreamingState& state, int chunkFrames,
                const std::function<float(int frame, int slot)>& probability, float embeddingBase = 0) {
    const int n = config.numSpeakers;
    const int rows = config.packedFrames();
    Outputs out;
    out.predictions.assign(static_cast<size_t>(rows * n), 0.0f);
    for (int f = 0; f < state.spkcacheLength + state.fifoLength + chunkFrames; ++f)
        for (int s = 0; s < n; ++s) out.predictions[static_cast<size_t>(f * n + s)] = probability(f, s);
    out.highRes.assign(static_cast<size_t>(rows * 8 * n), 0.0f);
    // Repeats each prediction row 8 times: high-resolution rows 8 to 15 all copy packed row 1.
    for (int r = 0; r < rows * 8; ++r)
        for (int s = 0; s < n; ++s)
            out.highRes[static_cast<size_t>(r * n + s)] = out.predictions[static_cast<size_t>((r / 8) * n + s)];
    out.embeddings.assign(static_cast<size_t>(config.chunkEncFrames() * config.preEncoderDims), 0.0f);
    // Only the first value of a row is set, to the base plus the frame number. With a base of 300,
    // frame 8 of the chunk reads 308 wherever it ends up.
    for (int f = 0; f < config.chunkEncFrames(); ++f)
        out.embeddings[static_cast<size_t>(f * config.preEncoderDims)] = embeddingBase + static_cast<float>(f);
    return out;
}

TEST(Nemotron3StateUpdater, TheFastPresetFillsTheFifoThenMovesAPeriod) {
    const auto& config = Nemotron3Config::fast;
    Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    Nemotron3StreamingState state(config);
    const auto speaking = [](int, int slot) { return slot == 0 ? 0.9f : 0.0f; };
    // Of the 13 frames 4 are right context, so 9 core frames enter the FIFO per call and 9 × 8 =
    // 72 output frames come back. Four chunks make 36, which still fits the FIFO of 40, so the
    // cache stays empty.
    for (int chunk = 0; chunk < 4; ++chunk) {
        const auto out = outputs(config, state, 13, speaking, 100.0f * chunk);
        const auto result = updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
        EXPECT_EQ(result.frameCount, 72);
        EXPECT_EQ(result.numSpeakers, 8);
    }
    EXPECT_EQ(state.fifoLength, 36);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifo[9 * 512], 100.0f);  // chunk 1's first core frame
    const auto out = outputs(config, state, 13, speaking, 400.0f);
    // 36 + 9 = 45 frames exceed the FIFO's 40, so 40 move to the cache and 5 stay. The cache has
    // room for 264, hence no compression yet.
    updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
    EXPECT_EQ(state.spkcacheLength, 40);
    EXPECT_EQ(state.fifoLength, 5);
    EXPECT_FALSE(state.spkcacheCompressed);
    // The 36 FIFO frames and the first 4 of chunk 4 moved; its other 5 stay.
    EXPECT_EQ(state.spkcache[35 * 512], 308.0f);
    EXPECT_EQ(state.spkcache[39 * 512], 403.0f);
    EXPECT_EQ(state.fifo[0], 404.0f);
    EXPECT_EQ(state.fifo[4 * 512], 408.0f);
    EXPECT_EQ(state.fifo[5 * 512], 0.0f);  // zero after the valid frames
}

TEST(Nemotron3StateUpdater, TheOfflinePresetCompressesAtOnce) {
    const auto& config = Nemotron3Config::offline;
    Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    Nemotron3StreamingState state(config);
    const auto out = outputs(config, state, 380, [](int, int slot) { return slot == 0 ? 0.9f : 0.0f; });
    // 340 core frames meet a FIFO of 40: the last 40 stay there (frames 300 to 339) and the 300
    // before them leave. These exceed the 264 cache rows, so the first update already compresses.
    const auto result = updater.update(state, out.embeddings, 380, out.predictions, out.highRes, 0, 40);
    EXPECT_EQ(result.frameCount, 340 * 8);
    EXPECT_EQ(state.fifoLength, 40);
    EXPECT_EQ(state.fifo[0], 300.0f);
    EXPECT_EQ(state.spkcacheLength, 264);
    EXPECT_TRUE(state.spkcacheCompressed);

    // Slot 0 speaks in every frame: 256 real rows and its silence row, then the other slots' silence
    // rows. The bonus of frames 264–299 puts them in; of the equal rest, the earliest frames win.
    std::vector<float> kept;
    for (int row = 0; row < 264; ++row) kept.push_back(state.spkcache[static_cast<size_t>(row * 512)]);
    std::vector<float> expected;
    // Of the 264 rows 8 go to silence, one per slot, leaving 256 for real frames: 0 to 219 and the
    // 36 from 264 on. Frames 220 to 263 drop out. The −1 rows are the silence embedding handed to
    // the updater.
    for (int f = 0; f < 220; ++f) expected.push_back(static_cast<float>(f));
    for (int f = 264; f < 300; ++f) expected.push_back(static_cast<float>(f));
    expected.insert(expected.end(), 8, -1.0f);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(state.spkcachePreds[0], 0.9f);
    EXPECT_EQ(state.spkcachePreds[256 * 8], 0.0f);  // a silence row's probabilities
}

TEST(Nemotron3StateUpdater, AChunkWithoutCoreFramesMovesTheWholeFifo) {
    const auto& config = Nemotron3Config::fast;
    Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    Nemotron3StreamingState state(config);
    const auto speaking = [](int, int slot) { return slot == 2 ? 0.8f : 0.0f; };
    auto out = outputs(config, state, 13, speaking);
    updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
    ASSERT_EQ(state.fifoLength, 9);
    // Zero chunk frames with a right context of 4 count as zero core frames, not as a negative
    // number. The 9 FIFO frames then move to the cache although the FIFO is far from full.
    out = outputs(config, state, 0, speaking);
    const auto result = updater.update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 4);
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_TRUE(result.probabilities.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 9);
}

TEST(Nemotron3StateUpdater, CompressionKeepsEachSpeakersBestFramesInSlotOrder) {
    // A small cache: 16 rows, 8 slots → quota 2 (1 real frame and 1 silence row per slot).
    Nemotron3Config config(2, 0, 0, 2, 16, 2, "small.mlmodelc", false);
    config.preEncoderDims = 4;
    Nemotron3StateUpdater updater(config, std::vector<float>(4, -1.0f));
    // 20 frames: slot 3 speaks at frames 5 (0.7) and 9 (0.95); slot 1 at frame 2 (0.9); slot 6 never
    // passes 0.5; slot 0 has two equal frames 11 and 14.
    const int T = 20;
    std::vector<float> embs(static_cast<size_t>(T * 4), 0.0f), preds(static_cast<size_t>(T * 8), 0.0f);
    for (int t = 0; t < T; ++t) embs[static_cast<size_t>(t * 4)] = static_cast<float>(t);
    preds[5 * 8 + 3] = 0.7f;
    preds[9 * 8 + 3] = 0.95f;
    preds[2 * 8 + 1] = 0.9f;
    preds[7 * 8 + 6] = 0.5f;
    preds[11 * 8 + 0] = 0.8f;
    preds[14 * 8 + 0] = 0.8f;
    const auto compressed = updater.compressSpkcache(embs, preds, T);
    std::vector<float> rows;
    for (int r = 0; r < 16; ++r) rows.push_back(compressed.cache[static_cast<size_t>(r * 4)]);
    // Slot order: slot 0 (frames 11 and 14 tie: the earlier; both fit? quota-free selection keeps
    // every finite pair since fewer than 16 exist), slot 1 frame 2, slot 3 frames 5 and 9, then
    // silence rows of all eight slots interleaved after each slot's frames, unfilled rows last.
    const float s = -1.0f;
    // Within a slot the rows are in time order, not by score: frame 5 (0.7) comes before frame 9
    // (0.95). Five real frames and eight silence rows fill 13 of the 16 rows; the last three also
    // hold the silence embedding. Frame 7 is missing because exactly 0.5 does not pass.
    EXPECT_EQ(rows, (std::vector<float>{11, 14, s, 2, s, s, 5, 9, s, s, s, s, s, s, s, s}));
    // Row 6 is frame 5 and keeps its own probabilities; row 2 is slot 0's silence row and has
    // zeros.
    EXPECT_EQ(compressed.cachePreds[6 * 8 + 3], 0.7f);
    EXPECT_EQ(compressed.cachePreds[2 * 8 + 0], 0.0f);
}

TEST(Nemotron3StateUpdater, TiesGoToTheEarlierFrameWhenRowsRunOut) {
    // 8 rows, 8 slots: quota 1, all silence: only 8 rows, all +∞ silence rows win; with 0 silence
    // rows per slot the rows go to the highest scores, ties to the smaller flat index.
    Nemotron3Config config(2, 0, 0, 2, 8, 2, "tiny.mlmodelc", false);
    config.preEncoderDims = 1;
    config.spkcacheSilFramesPerSpk = 0;
    Nemotron3StateUpdater updater(config, std::vector<float>(1, -1.0f));
    const int T = 12;
    std::vector<float> embs(T), preds(static_cast<size_t>(T * 8), 0.0f);
    std::iota(embs.begin(), embs.end(), 0.0f);
    // Twelve equal candidates compete for 8 rows. Frames 8 to 11, past the cache length, win
    // first; the other four rows go to 0 to 3, and 4 to 7 are lost.
    for (int t = 0; t < T; ++t) preds[static_cast<size_t>(t * 8)] = 0.9f;  // slot 0 equal everywhere
    const auto compressed = updater.compressSpkcache(embs, preds, T);
    // The boost ranks: latest bonus for frames 8–11, then equal scores → earliest frames.
    EXPECT_EQ(compressed.cache, (std::vector<float>{0, 1, 2, 3, 8, 9, 10, 11}));
}

TEST(Nemotron3StateUpdater, NonPositiveScoresAreCandidatesOnlyWhileASlotHasFewPositiveOnes) {
    Nemotron3Config config(2, 0, 0, 2, 264, 2, "m.mlmodelc", false);
    config.preEncoderDims = 1;
    Nemotron3StateUpdater updater(config, std::vector<float>(1, -1.0f));
    // 15 and 16 lie on either side of the switch: with 15 positive frames the 10 others are kept
    // too, with 16 they are left out. The 264 rows exceed the frames given, so lack of room cannot
    // be the cause.
    for (int positive : {15, 16}) {
        // Slot 0: `positive` frames at 0.9 alone (score > 0), then 10 frames at 0.6 beside slot 1 at
        // 0.9 (slot 0's score ≤ 0).
        const int T = positive + 10;
        std::vector<float> embs(static_cast<size_t>(T)), preds(static_cast<size_t>(T * 8), 0.0f);
        std::iota(embs.begin(), embs.end(), 0.0f);
        for (int t = 0; t < positive; ++t) preds[static_cast<size_t>(t * 8)] = 0.9f;
        for (int t = positive; t < T; ++t) {
            preds[static_cast<size_t>(t * 8)] = 0.6f;
            preds[static_cast<size_t>(t * 8 + 1)] = 0.9f;
        }
        const auto compressed = updater.compressSpkcache(embs, preds, T);
        int slotZeroRows = 0;
        // Slot 0's rows come first and end at its silence row, so stopping at the first −1 leaves
        // out slot 1's copies of the same frames.
        for (int r = 0; r < 264 && compressed.cache[static_cast<size_t>(r)] != -1.0f; ++r)
            if (compressed.cache[static_cast<size_t>(r)] < static_cast<float>(T)) ++slotZeroRows;
        EXPECT_EQ(slotZeroRows, positive == 15 ? T : positive) << positive;
    }
}

TEST(Nemotron3StateUpdater, ShortInputsFailWithoutTouchingTheState) {
    const auto& config = Nemotron3Config::fast;
    Nemotron3StateUpdater updater(config, std::vector<float>(512, 0.0f));
    Nemotron3StreamingState state(config);
    const auto out = outputs(config, state, 13, [](int, int) { return 0.9f; });
    // The cases share one state, so a change left by a refused call would also show in those after
    // it.
    const auto before = state.fifo;
    struct Case {
        size_t predictions, highRes, embeddings;
        int lc, rc;
    };
    // With an empty state and 9 core frames, `update` needs 9 prediction rows, 9 × 64
    // high-resolution values and 9 embedding rows. The first three cases fall short by one row,
    // one value and one row. The last two give a left context that with the right one exceeds the
    // 13 frames (10 + 4), and a negative one.
    const Case cases[] = {
        {8 * 8, out.highRes.size(), out.embeddings.size(), 0, 4},
        {out.predictions.size(), 9 * 64 - 1, out.embeddings.size(), 0, 4},
        {out.predictions.size(), out.highRes.size(), 8 * 512, 0, 4},
        {out.predictions.size(), out.highRes.size(), out.embeddings.size(), 10, 4},
        {out.predictions.size(), out.highRes.size(), out.embeddings.size(), -1, 4},
    };
    for (const Case& c : cases) {
        const auto error = caught<Nemotron3Error>([&] {
            updater.update(state, std::span(out.embeddings).first(c.embeddings), 13,
                           std::span(out.predictions).first(c.predictions), std::span(out.highRes).first(c.highRes),
                           c.lc, c.rc);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), Nemotron3Error::Case::invalidState);
        EXPECT_EQ(state.fifoLength, 0);
        EXPECT_EQ(state.fifo, before);
    }
    EXPECT_STREQ(Nemotron3Error::modelLoadFailed("x").what(), "Failed to load Nemotron 3 diarization model: x");
    EXPECT_STREQ(Nemotron3Error::inferenceFailed("x").what(), "Nemotron 3 diarization inference failed: x");
}

}  // namespace
}  // namespace vocalith
