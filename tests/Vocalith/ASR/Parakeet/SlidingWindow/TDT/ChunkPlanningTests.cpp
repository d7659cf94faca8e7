/*
 * Checks how audio is divided into windows, from the chunk sizes to the frames of a planned
 * window. Start positions come either at a fixed stride or from a search for silence near each
 * stride target; planWindows then turns them into windows with warm-up, context and end positions,
 * and WindowFrames converts a window to frame numbers. The audio is synthetic, with one constant
 * level per frame, so that the quietest boundary is known beforehand. Positions are in samples
 * unless written as a multiple of kFrame.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace vocalith;
using V = AsrModelVersion;
// Must equal the 1280 that Planner passes to the processor. In these units the usual chunk of
// 239360 samples is 187 frames and the stride of 207360 is 162.
constexpr int64_t kFrame = 1280;

// Audio whose frame f has every sample at level(f).
std::vector<float> levels(int64_t samples, const std::map<int64_t, float>& frameLevels, float otherwise) {
    std::vector<float> audio(size_t(samples), otherwise);
    // The upper bound is clipped to the sample count, so a level given for a cut-off last frame
    // stays inside the vector.
    for (const auto& [frame, level] : frameLevels)
        for (int64_t i = frame * kFrame; i < std::min(samples, (frame + 1) * kFrame); ++i) audio[size_t(i)] = level;
    return audio;
}

// source has to be declared before processor, because the processor's initialiser uses both the
// source and its sample count.
struct Planner {
    explicit Planner(std::vector<float> audio, int64_t noMelWarmupPrefixFrames = 0)
        : source(std::move(audio)),
          processor(source, source.sampleCount(), AppLogger("ChunkProcessor"), 2.0, 1280, noMelWarmupPrefixFrames) {}
    ArrayAudioSampleSource source;
    ChunkProcessor processor;
};

TEST(ChunkPlanning, Layouts) {
    struct Case {
        bool mcc;
        std::optional<V> version;
        int64_t warmupFrames;
        ChunkProcessor::Layout layout;
    };
    // The layout lists chunk, stride, mel context and warm-up. With context, chunk and stride each
    // give up one frame: 238080 + 1280 = 239360. The warm-up of 7 * 1280 = 8960 appears only for
    // vorn3Clean without context; the other rows that ask for 7 frames get 0.
    const Case cases[] = {
        {true, V::v2, 0, {238080, 206080, 1280, 0}},          {false, V::v3, 0, {239360, 207360, 0, 0}},
        {false, std::nullopt, 0, {239360, 207360, 0, 0}},     {true, std::nullopt, 0, {238080, 206080, 1280, 0}},
        {false, V::vorn3Clean, 7, {239360, 207360, 0, 8960}}, {false, V::v2, 7, {239360, 207360, 0, 0}},
        {true, V::v3, 7, {238080, 206080, 1280, 0}},          {false, V::tdtJa, 7, {239360, 207360, 0, 0}},
    };
    for (const Case& c : cases) {
        Planner p({}, c.warmupFrames);
        EXPECT_EQ(p.processor.chunkLayout(c.mcc, c.version), c.layout);
    }
    Planner p({});
    // 32000 samples are 25 frames, the same as chunk minus stride in both layouts: 239360 - 207360
    // and 238080 - 206080.
    EXPECT_EQ(p.processor.overlapSamples(239360), 32000);
    EXPECT_EQ(p.processor.overlapSamples(40000), 19200);  // half the chunk, in whole frames
}

TEST(ChunkPlanning, RegularStarts) {
    Planner p(std::vector<float>(500000, 0.0f));
    EXPECT_EQ(p.processor.regularChunkStarts(207360),
              (std::vector<ChunkStartDecision>{{0, false, false}, {207360, false, false}, {414720, false, false}}));
    // A start equal to the sample count would have no audio left, so only the first remains.
    EXPECT_EQ(p.processor.regularChunkStarts(500000), (std::vector<ChunkStartDecision>{{0, false, false}}));
}

TEST(ChunkPlanning, SilenceAlignedStarts) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        int64_t chunk;
        bool warmup;
        ChunkStartDecision second;
    };
    const int64_t T = 500000;
    // The target of the second start is frame 162, one stride in, and boundary b lies between
    // frames b - 1 and b. The wide search reaches back 50 frames, to 112, and sets the last flag
    // when it decides the start. The narrow search finds the dip at 160 but not the one at 151; if
    // neither search finds a quiet place, the target itself is used.
    const Case cases[] = {
        // Two silent frames around boundary 140: the quiet boundary wins over the stride position.
        {"quiet", levels(T, {{139, 0.0f}, {140, 0.0f}}, 0.5f), 239360, false, {140 * kFrame, false, true}},
        // A dip too loud for the wide search but quiet enough for the narrow one.
        {"narrow", levels(T, {{159, 0.25f}, {160, 0.25f}}, 0.5f), 239360, false, {160 * kFrame, false, false}},
        {"dip outside the narrow search",
         levels(T, {{150, 0.25f}, {151, 0.25f}}, 0.5f),
         239360,
         false,
         {162 * kFrame, false, false}},
        {"uniform", levels(T, {}, 0.5f), 239360, false, {162 * kFrame, false, false}},
        // Speech right after the quiet start, loud at the stride position and at the window's end.
        {"warm-up undone", levels(T, {{139, 0.0f}, {140, 0.0f}}, 0.5f), 239360, true, {162 * kFrame, false, false}},
        {"warm-up kept",
         levels(T, {{139, 0.0f}, {140, 0.0f}, {140 + 181, 0.0f}, {140 + 182, 0.0f}}, 0.5f),
         239360,
         true,
         {140 * kFrame, true, true}},
        // Silence: ties keep the earliest boundary of the wide search.
        {"silent", std::vector<float>(size_t(T), 0.0f), 239360, false, {112 * kFrame, false, true}},
        // A chunk too short to move forward: the previous start plus a stride.
        {"progress", levels(T, {}, 0.5f), 6400, false, {207360, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planner p(c.audio);
        // Pause cuts are off here, so that the two silence searches and the warm-up are tested
        // alone.
        const auto starts = p.processor.silenceAlignedChunkStarts(c.chunk, 207360, c.warmup, false);
        ASSERT_GE(starts.size(), 2u);
        EXPECT_EQ(starts[0], (ChunkStartDecision{0, false, false}));
        EXPECT_EQ(starts[1], c.second);
    }
    // The next target is one stride after the previous target, not after the chosen start.
    Planner silent(std::vector<float>(size_t(T), 0.0f));
    // The second target is 162 + 162 = 324, and in silence the earliest boundary 50 frames before
    // it wins: 274. Counting from the chosen start 112 would have given 112 + 162 - 50 = 224.
    EXPECT_EQ(
        silent.processor.silenceAlignedChunkStarts(239360, 207360, false, false),
        (std::vector<ChunkStartDecision>{{0, false, false}, {112 * kFrame, false, true}, {274 * kFrame, false, true}}));
}

TEST(ChunkPlanning, PauseCuts) {
    const int64_t T = 600000;
    // Rounded up, so the partial last frame has an energy too: 600000 / 1280 = 468.75 becomes 469.
    const int64_t frames = (T + kFrame - 1) / kFrame;
    // A cut needs at least three quiet boundaries in a row and goes to the middle one, the earlier
    // of two middles. Four zero frames give boundaries 151 to 153 and a cut at 152; five give 151
    // to 154 and still 152; six give 151 to 155 and 153.
    struct Case {
        int quietFrames;
        std::optional<int64_t> cut;
    };
    // Zero frames from frame 150: n zero frames make n - 1 quiet boundaries.
    for (const Case& c : {Case{3, std::nullopt}, Case{4, 152 * kFrame}, Case{5, 152 * kFrame}, Case{6, 153 * kFrame}}) {
        SCOPED_TRACE(c.quietFrames);
        std::vector<float> energies(size_t(frames), 1280.0f);
        for (int k = 0; k < c.quietFrames; ++k) energies[size_t(150 + k)] = 0;
        // The audio is silent throughout, so the differing results can only come from the energies
        // passed in.
        Planner p(std::vector<float>(size_t(T), 0.0f));
        EXPECT_EQ(p.processor.latestPauseCut(0, 239360, energies), c.cut);
    }
    // Before the last 80000 samples of the window: not searched.
    std::vector<float> early(size_t(frames), 1280.0f);
    // The searched part begins at 239360 - 80000 = 159360, inside frame 124, so a pause over
    // frames 100 to 105 ends too early to count.
    for (int k = 0; k < 6; ++k) early[size_t(100 + k)] = 0;
    Planner p(std::vector<float>(size_t(T), 0.0f));
    EXPECT_EQ(p.processor.latestPauseCut(0, 239360, early), std::nullopt);
    // A window that is quiet from end to end has no cut either, although its boundaries all pass
    // as quiet.
    EXPECT_EQ(p.processor.latestPauseCut(0, 239360, std::vector<float>(size_t(frames), 0.0f)), std::nullopt);

    // Through the start search: the cut is a start, and the next target counts from it.
    Planner audio(levels(T, {{150, 0}, {151, 0}, {152, 0}, {153, 0}}, 0.5f));
    const auto starts = audio.processor.silenceAlignedChunkStarts(239360, 207360, false, true);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1], (ChunkStartDecision{152 * kFrame, false, true}));
    // The window before the cut keeps its nominal chunk end, but its audio stops at the cut, 152 *
    // 1280 = 194560, where the next window starts.
    const auto plan = ChunkProcessor::planWindows(starts, 239360, 207360, 0, 0, T, T, false, true);
    ASSERT_GE(plan.size(), 2u);
    EXPECT_EQ(plan[0].audioEnd, 152 * kFrame);
    EXPECT_EQ(plan[0].chunkEnd, 239360);
}

TEST(ChunkPlanning, WarmupTestAndSpeechEnd) {
    Planner quiet(std::vector<float>(100000, 0.001f));
    EXPECT_FALSE(quiet.processor.shouldUseWarmupPrefix(0));
    EXPECT_TRUE(quiet.processor.shouldUseWarmupPrefix(100000 - 3000));  // runs out before ten blocks
    EXPECT_TRUE(quiet.processor.shouldUseWarmupPrefix(100000));
    Planner speech(levels(100000, {{3, 0.01f}}, 0.0f));
    EXPECT_TRUE(speech.processor.shouldUseWarmupPrefix(3 * kFrame - 2800));  // loud in its ninth block
    // Ten blocks of 320 samples are 3200, so they end exactly where the loud frame 3 begins and
    // see only silence. Starting 2800 samples before it instead lets the ninth block, samples 2560
    // to 2880, reach 80 samples into the sound.
    EXPECT_FALSE(speech.processor.shouldUseWarmupPrefix(3 * kFrame - 3200));

    struct Case {
        std::vector<float> audio;
        int64_t end;
    };
    std::vector<float> loudThenQuiet(100000, 0.0f);
    std::fill(loudThenQuiet.begin(), loudThenQuiet.begin() + 50000, 0.1f);
    // The loud part stops at 50000, and the reported end lies 80 samples later, so no speech is
    // cut off. Audio without any speech is not trimmed to nothing: its full length is returned.
    for (const Case& c : {Case{loudThenQuiet, 50080}, Case{std::vector<float>(100000, 0.0f), 100000},
                          Case{std::vector<float>(100000, 0.1f), 100000}, Case{{}, 0}}) {
        Planner p(c.audio);
        EXPECT_EQ(p.processor.speechEndSamples(), c.end);
    }
}

TEST(ChunkPlanning, Plans) {
    using D = ChunkStartDecision;
    using W = PlannedWindow;
    struct Case {
        const char* name;
        std::vector<D> starts;
        int64_t warmup, context, total, speechEnd;
        bool endAligned, pauseCut;
        std::vector<W> plan;
    };
    // A window lists its index, start, warm-up, context, chunk end, audio end and whether it is
    // the last. Without starts one window covers whatever audio there is, but a start at or past
    // the end of the audio gives none. The first window gets no mel context, and a start flagged
    // for warm-up gets the 8960 samples in place of it. A pause cut shortens the audio end to the
    // next start, 150000, only while the option is on.
    const Case cases[] = {
        {"one window", {{0, false, false}}, 0, 0, 100000, 100000, false, false, {{0, 0, 0, 0, 100000, 100000, true}}},
        {"no starts", {}, 0, 0, 100000, 100000, false, false, {{0, 0, 0, 0, 100000, 100000, true}}},
        {"nothing", {}, 0, 0, 0, 0, false, false, {}},
        {"mel context after the first",
         {{0, false, false}, {206080, false, false}},
         0,
         1280,
         300000,
         300000,
         false,
         false,
         {{0, 0, 0, 0, 239360, 239360, false}, {1, 206080, 0, 1280, 300000, 300000, true}}},
        {"warm-up instead of context",
         {{0, false, false}, {207360, true, false}},
         8960,
         1280,
         300000,
         300000,
         false,
         false,
         {{0, 0, 0, 0, 239360, 239360, false}, {1, 207360, 8960, 0, 300000, 300000, true}}},
        {"the 199680-sample warm-up",
         {{200000, false, false}},
         0,
         0,
         230000,
         215040,
         true,
         false,
         {{0, 200000, 199680, 0, 230000, 215040, true}}},
        {"pause cut",
         {{0, false, false}, {150000, false, true}},
         0,
         0,
         300000,
         300000,
         false,
         true,
         {{0, 0, 0, 0, 239360, 150000, false}, {1, 150000, 0, 0, 300000, 300000, true}}},
        {"pause cut off",
         {{0, false, false}, {150000, false, true}},
         0,
         0,
         300000,
         300000,
         false,
         false,
         {{0, 0, 0, 0, 239360, 239360, false}, {1, 150000, 0, 0, 300000, 300000, true}}},
        {"start beyond the audio", {{100000, false, false}}, 0, 0, 100000, 100000, false, false, {}},
        // Speech ends inside the first window: it is the last one, trimmed to the speech.
        {"speech ends early",
         {{0, false, false}, {207360, false, false}, {414720, false, false}},
         0,
         0,
         600000,
         100000,
         true,
         false,
         {{0, 0, 0, 0, 239360, 100000, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChunkProcessor::planWindows(c.starts, 239360, 207360, c.warmup, c.context, c.total, c.speechEnd,
                                              c.endAligned, c.pauseCut),
                  c.plan);
    }
    // The warm-up can only use audio that lies before the start, in whole frames: 200000 / 1280 is
    // 156.25, and 156 * 1280 = 199680. In the two zero cases less than one frame lies before the
    // start.
    EXPECT_EQ(ChunkProcessor::lastChunkWarmupSamples(200000, 0, 239360, 230000, 215040), 199680);
    EXPECT_EQ(ChunkProcessor::lastChunkWarmupSamples(0, 0, 239360, 230000, 215040), 0);
    EXPECT_EQ(ChunkProcessor::lastChunkWarmupSamples(100, 0, 239360, 300000, 215040), 0);
    // Warm-up moves the first frame back: (207360 - 8960) / 1280 = 155. The end is rounded down,
    // 299999 / 1280 = 234.4 to 234.
    EXPECT_EQ(WindowFrames::of({1, 207360, 8960, 0, 300000, 299999, true}), (WindowFrames{155, 234}));
    // Mel context does not move the first frame: 206080 / 1280 = 161, where subtracting the 1280
    // samples would give 160.
    EXPECT_EQ(WindowFrames::of({1, 206080, 0, 1280, 300000, 300000, true}), (WindowFrames{161, 234}));
}

}  // namespace
