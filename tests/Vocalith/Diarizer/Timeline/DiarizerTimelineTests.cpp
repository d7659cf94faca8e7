/*
 * Feeds hand-written per-frame speaker probabilities to a timeline and checks the segments, frame
 * counts, speakers and errors that come out. A block goes in as a flat list, one value per speaker
 * slot for each frame, in a finalized part that is kept and a tentative part that the next block
 * replaces. A run of speech stays tentative until later finalized frames settle its end, and then
 * moves to the finalized segments of its slot's speaker. The first tests check this through single
 * blocks, split blocks and random streams. The later ones check the state around it: stored
 * frames, speaker slots, finalize, rebuild, reset and snapshots.
 */
#include "Vocalith/Diarizer/Timeline/DiarizerTimeline.hpp"
#include "tests/support/Caught.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <tuple>

namespace vocalith {
namespace {

using testsupport::caught;

// Expected segment with only the compared fields. Frames count from the start of the timeline, and
// end is exclusive: speech in frames 1 and 2 is start 1, end 3.
struct Seg {
    int64_t speaker, start, end;
    // Mean over the run's speech frames; bridged gaps and padding don't count towards it.
    float activity;
};

// Drops the ids and flags so that segments of two separate timelines can be compared by slot and
// frames.
std::vector<Seg> plain(const std::vector<DiarizerSegment>& segments) {
    std::vector<Seg> out;
    for (const auto& s : segments) out.push_back({s.speakerIndex, s.startFrame, s.endFrame, s.activity});
    return out;
}

// Compares in order, so callers must list segments in the order the timeline gives them. A size
// mismatch leaves this helper before actual[i] could run past the end, but the calling test goes
// on.
void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Seg>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speakerIndex, expected[i].speaker) << i;
        EXPECT_EQ(actual[i].startFrame, expected[i].start) << i;
        EXPECT_EQ(actual[i].endFrame, expected[i].end) << i;
        EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-6) << i;
    }
}

// With one slot each value is one frame, so an index in a prediction list is also the frame
// number.
DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaults(1, 0.08f); }

// Each row runs one block through a fresh timeline, so a result depends on that row's settings and
// values alone.
TEST(DiarizerTimelineBuilder, Cases) {
    struct Case {
        const char* label;
        // Changes the one-slot defaults in place; a row that leaves them alone runs with equal
        // onset and offset thresholds of 0.5.
        std::function<void(DiarizerTimelineConfig&)> configure;
        std::vector<float> finalized;
        // These frames follow the finalized ones directly. In the row with finalized {0.1, 0.9}
        // and tentative {0.7, 0.2, 0.6}, the run spans both parts as frames 1 to 3 with mean (0.9
        // + 0.7) / 2 = 0.8, and the last value is frame 4.
        std::vector<float> tentative;
        std::vector<Seg> finalizedOut;
        // Holds runs still open at the last frame, and closed runs that a later block could still
        // extend or merge.
        std::vector<Seg> tentativeOut;
    };
    // A run starts strictly above the onset threshold and goes on while the value is at least the
    // offset threshold: in {0.5, 0.6, 0.5, 0.4} frame 0 doesn't start it, frame 2 stays in, and
    // the mean is 0.55. A gap of up to minFramesOff frames is bridged, so with 2 a run ending at
    // frame 3 of 4 is held, since only one silent frame has been seen. Bridging {0.9, 0.1, 0.9}
    // gives activity 0.9, as the gap frame isn't averaged.
    const Case cases[] = {
        {"a run", [](auto&) {}, {0.2f, 0.8f, 0.9f, 0.3f}, {}, {{0, 1, 3, 0.85f}}, {}},
        {"held at minFramesOff 2",
         [](auto& c) { c.minFramesOff = 2; },
         {0.2f, 0.8f, 0.9f, 0.3f},
         {},
         {},
         {{0, 1, 3, 0.85f}}},
        {"dropped at minFramesOn 3", [](auto& c) { c.minFramesOn = 3; }, {0.2f, 0.8f, 0.9f, 0.3f}, {}, {}, {}},
        {"kept at minFramesOn 2",
         [](auto& c) { c.minFramesOn = 2; },
         {0.2f, 0.8f, 0.9f, 0.3f},
         {},
         {{0, 1, 3, 0.85f}},
         {}},
        {"bridged",
         [](auto& c) { c.minFramesOff = 2; },
         {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 0, 3, 0.9f}},
         {}},
        {"a gap longer than minFramesOff",
         [](auto& c) { c.minFramesOff = 1; },
         {0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 0, 1, 0.9f}, {0, 4, 5, 0.9f}},
         {}},
        {"trailing", [](auto&) {}, {0.1f, 0.9f, 0.9f}, {}, {}, {{0, 1, 3, 0.9f}}},
        {"trailing through the tentative block",
         [](auto&) {},
         {0.1f, 0.9f},
         {0.7f, 0.2f, 0.6f},
         {},
         {{0, 1, 3, 0.8f}, {0, 4, 5, 0.6f}}},
        {"equal thresholds", [](auto&) {}, {0.5f, 0.6f, 0.5f, 0.4f}, {}, {{0, 1, 3, 0.55f}}, {}},
        {"NaN never starts and always ends", [](auto&) {}, {NAN, 0.9f, NAN, 0.1f}, {}, {{0, 1, 2, 0.9f}}, {}},
        {"pads",
         [](auto& c) {
             // Speech in frames 2 and 3 is the run 2 to 4; the pads widen it to 1 to 6. A padded
             // end past the last finalized frame keeps the segment tentative, as the next row
             // shows with end 5 after four frames.
             c.onsetPadFrames = 1;
             c.offsetPadFrames = 2;
         },
         {0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 1, 6, 0.9f}},
         {}},
        {"padded run beyond the horizon stays held",
         [](auto& c) { c.offsetPadFrames = 3; },
         {0.1f, 0.9f, 0.1f, 0.1f},
         {},
         {},
         {{0, 1, 5, 0.9f}}},
        {"hysteresis",
         [](auto& c) {
             // Frame 1 starts the run at 0.8, and 0.4 and 0.3 keep it going because neither is
             // below 0.3. Frame 4 ends it, so the mean is (0.8 + 0.4 + 0.3) / 3 = 0.5. The closing
             // 0.6 is under the onset threshold and starts nothing.
             c.onsetThreshold = 0.7f;
             c.offsetThreshold = 0.3f;
         },
         {0.6f, 0.8f, 0.4f, 0.3f, 0.2f, 0.6f},
         {},
         {{0, 1, 4, 0.5f}},
         {}},
        {"short trailing run shows only the reopened segment",
         [](auto& c) {
             // Frame 4 lies within the bridgeable gap and reopens the segment 0 to 2, but one
             // frame is under minFramesOn. The segment therefore shows its old end 2, not 5.
             c.minFramesOn = 2;
             c.minFramesOff = 5;
         },
         {0.9f, 0.9f, 0.1f, 0.1f, 0.9f},
         {},
         {},
         {{0, 0, 2, 0.9f}}},
        {"a run dropped as too short restores the segment it reopened",
         [](auto& c) {
             // The single frame 5 reopens the segment 0 to 4 after a gap of one, then ends too
             // short. Its frames must not leak into the restored segment, or the end would be 6.
             // In the logits row below, the activity averages log(p / (1 - p)), so 0.75 gives
             // log(0.75 / 0.25) = log 3.
             c.onsetThreshold = 0.5f;
             c.offsetThreshold = 0.5f;
             c.minFramesOn = 3;
             c.minFramesOff = 2;
         },
         {0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 0, 4, 0.9f}},
         {}},
        {"logits",
         [](auto& c) { c.activityType = DiarizerActivityType::logits; },
         {0.1f, 0.75f, 0.75f, 0.1f},
         {},
         {{0, 1, 3, std::log(3.0f)}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DiarizerTimelineConfig config = oneSlot();
        // The settings must be in place before the timeline is built from them.
        c.configure(config);
        DiarizerTimeline timeline(config);
        const auto update = timeline.addPredictions(c.finalized, c.tentative);
        expectSegments(update.finalizedSegments, c.finalizedOut);
        expectSegments(update.tentativeSegments, c.tentativeOut);
        for (const auto& s : update.finalizedSegments) EXPECT_TRUE(s.isFinalized);
        for (const auto& s : update.tentativeSegments) EXPECT_FALSE(s.isFinalized);
        const auto speakers = timeline.speakers();
        // A speaker comes into being with its first segment, so a row without segments must leave
        // the speaker map empty.
        const bool any = !c.finalizedOut.empty() || !c.tentativeOut.empty();
        ASSERT_EQ(speakers.size(), any ? 1u : 0u);
        if (any) {
            // The speaker must hold the same segments as the update reported, since readers may
            // use either.
            expectSegments(speakers.at(0)->finalizedSegments(), c.finalizedOut);
            expectSegments(speakers.at(0)->tentativeSegments(), c.tentativeOut);
        }
    }
}

TEST(DiarizerTimelineBuilder, SlotsComeInOrderAndStoreSegmentsOffStoresNothing) {
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaults(2, 0.08f);
    // The update still carries the segments; only the copies kept in speakers are left out.
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    // Slot 1 speaks first, slot 0 later.
    const auto update = timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
    // Segments are ordered by slot before time: slot 0's run at frame 2 comes ahead of slot 1's
    // run at frame 0.
    expectSegments(update.finalizedSegments, {{0, 2, 3, 0.9f}, {1, 0, 1, 0.9f}});
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
}

// The open run 1 to 3 is only a view of the state so far. Frame 3 extends it, and the second
// update reports one segment, 1 to 4, with the tentative copy gone.
TEST(DiarizerTimelineBuilder, ATrailingSegmentIsReplacedNotDuplicated) {
    DiarizerTimeline timeline(oneSlot());
    const auto first = timeline.addPredictions({0.1f, 0.9f, 0.9f}, {});
    expectSegments(first.tentativeSegments, {{0, 1, 3, 0.9f}});
    const auto second = timeline.addPredictions({0.9f, 0.2f, 0.1f}, {});
    expectSegments(second.finalizedSegments, {{0, 1, 4, 0.9f}});
    EXPECT_TRUE(second.tentativeSegments.empty());
    const auto speaker = timeline.speakers().at(0);
    expectSegments(speaker->finalizedSegments(), {{0, 1, 4, 0.9f}});
    EXPECT_TRUE(speaker->tentativeSegments().empty());
}

// Random blocks, with random tentative look-ahead in between, give the finalized segments a
// single rebuild of the same finalized frames gives.
TEST(DiarizerTimelineBuilder, TentativeBlocksNeverChangeTheFinalizedSegments) {
    // A fixed seed keeps the values the same from run to run, so a failing trial can be repeated.
    std::mt19937 random(51);
    std::uniform_real_distribution<float> probability(0.0f, 1.0f);
    // Zero is in range, so empty blocks and empty look-ahead are covered too. Multiplying by 3
    // keeps whole frames for three slots.
    std::uniform_int_distribution<int> frames(0, 9);
    for (int trial = 0; trial < 60; ++trial) {
        DiarizerTimelineConfig config = DiarizerTimelineConfig::defaults(3, 0.08f);
        config.onsetThreshold = 0.6f;
        config.offsetThreshold = 0.4f;
        // The remainders by 3, 2, 4 and 5 repeat together only after 60 trials, so no two trials
        // use the same settings.
        config.onsetPadFrames = trial % 3;
        config.offsetPadFrames = trial % 2;
        config.minFramesOn = trial % 4;
        config.minFramesOff = trial % 5;
        DiarizerTimeline streaming(config);
        std::vector<float> all;
        std::vector<DiarizerSegment> finalized;
        for (int chunk = 0; chunk < 12; ++chunk) {
            std::vector<float> block(static_cast<std::size_t>(frames(random) * 3));
            std::vector<float> lookahead(static_cast<std::size_t>(frames(random) * 3));
            for (float& v : block) v = probability(random);
            for (float& v : lookahead) v = probability(random);
            // Only the finalized block is gathered; the look-ahead is left out of the rebuild, so
            // any trace of it in the streaming state would show up as a difference.
            all.insert(all.end(), block.begin(), block.end());
            const auto update = streaming.addPredictions(block, lookahead);
            finalized.insert(finalized.end(), update.finalizedSegments.begin(), update.finalizedSegments.end());
        }
        DiarizerTimeline rebuilt(config);
        // Neither timeline is finalized, so a run still open at the last frame is missing from
        // both lists.
        auto whole = rebuilt.rebuild(all, {}, false, false).finalizedSegments;
        const auto key = [](const DiarizerSegment& s) { return std::tuple(s.speakerIndex, s.startFrame, s.endFrame); };
        // Streaming gives its segments chunk by chunk and the rebuild gives them slot by slot, so
        // both are sorted by the same key before they are paired.
        std::sort(finalized.begin(), finalized.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
        std::sort(whole.begin(), whole.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
        SCOPED_TRACE(trial);
        ASSERT_EQ(finalized.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(key(finalized[i]), key(whole[i]));
            EXPECT_FLOAT_EQ(finalized[i].activity, whole[i].activity);
        }
    }
}

TEST(DiarizerTimeline, MaxStoredFramesKeepsTheNewestFrames) {
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaults(2, 0.08f);
    // The limit counts frames, not values: three frames of two slots are six values, which here is
    // just the second block.
    config.maxStoredFrames = 3;
    DiarizerTimeline timeline(config);
    timeline.addPredictions({0.0f, 0.1f, 0.2f, 0.3f}, {});
    timeline.addPredictions({0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}, {0.11f, 0.12f});
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}));
    // Dropped frames still count, so frame numbers stay absolute: 2 + 3 finalized frames, and one
    // tentative frame after them.
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.numFrames(), 6);
    // Frame 1 has been dropped from storage. Frame 2 is now the oldest stored one, so lookups must
    // subtract the number of dropped frames.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 1)));
    EXPECT_EQ(timeline.probability(0, 2), 0.4f);
    EXPECT_EQ(timeline.probability(1, 4), 0.9f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 5)));  // tentative
    EXPECT_TRUE(std::isnan(timeline.probability(2, 4)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 4)));
    // The extreme frame numbers would overflow in careless offset arithmetic; they must give NaN
    // like other frames out of range.
    EXPECT_TRUE(std::isnan(timeline.probability(0, INT64_MIN)));
    EXPECT_TRUE(std::isnan(timeline.probability(0, INT64_MAX)));
    EXPECT_EQ(timeline.tentativeProbability(1, 5), 0.12f);
    // Frame 4 is finalized and frame 6 is past the end, so frame 5 is the only tentative one.
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 4)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 6)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, INT64_MIN)));

    // Zero means that no frames are stored, not that there is no limit.
    config.maxStoredFrames = 0;
    DiarizerTimeline none(config);
    none.addPredictions({0.9f, 0.1f}, {});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_TRUE(std::isnan(none.probability(0, 0)));
}

TEST(DiarizerTimeline, MisalignedBlocksChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    timeline.addPredictions({0.9f, 0.1f}, {0.9f, 0.1f});
    const auto before = timeline.takeSnapshot();
    // Both lists are misaligned for two slots, and the error names the finalized one, so that list
    // is checked first.
    const auto finalized = caught<DiarizerTimelineError>([&] { timeline.addPredictions({1, 2, 3, 4, 5}, {1}); });
    ASSERT_TRUE(finalized);
    EXPECT_EQ(finalized->errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_STREQ(finalized->what(),
                 "The number of finalized predictions (5) isn't a multiple of the speaker count (2).");
    // The finalized list is valid here, so the tentative length must be checked before the rebuild
    // clears anything.
    const auto tentative = caught<DiarizerTimelineError>([&] { timeline.rebuild({1, 2}, {1, 2, 3}, false, true); });
    ASSERT_TRUE(tentative);
    EXPECT_EQ(tentative->errorCase(), DiarizerTimelineError::Case::misalignedTentativePredictions);
    EXPECT_EQ(timeline.finalizedPredictions(), before.finalizedPredictions);
    EXPECT_EQ(timeline.tentativePredictions(), before.tentativePredictions);
    EXPECT_EQ(timeline.numFinalizedFrames(), 1);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);
    EXPECT_THROW(DiarizerTimeline(std::vector<float>{1, 2, 3}, DiarizerTimelineConfig::defaults(2, 0.08f), true),
                 DiarizerTimelineError);
}

TEST(DiarizerTimeline, FinalizeMovesTentativeSegmentsUnchanged) {
    DiarizerTimeline timeline(oneSlot());
    timeline.addPredictions({0.1f, 0.9f}, {0.9f, 0.9f});
    // Read before finalize, which turns tentative frames into finalized ones without changing the
    // total of 4.
    const int64_t frames = timeline.numFrames();
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), frames);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.1f, 0.9f, 0.9f, 0.9f}));
    const auto speaker = timeline.speakers().at(0);
    const auto segments = speaker->finalizedSegments();
    expectSegments(segments, {{0, 1, 4, 0.9f}});
    // The segment moves as it is, flag included. Whether it is finalized follows from the list
    // that holds it, not from this flag.
    EXPECT_FALSE(segments[0].isFinalized);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
}

TEST(DiarizerTimeline, AChunkAfterFinalizeDoesNotReportTheFinalizedRunAgain) {
    DiarizerTimelineConfig config = oneSlot();
    config.minFramesOff = 2;
    DiarizerTimeline timeline(config);
    // A run held back at the horizon, then finalized through the tentative view.
    timeline.addPredictions({0.1f, 0.9f, 0.1f}, {});
    timeline.finalize();
    // Six silent frames would settle the held run 1 to 2 by themselves. As finalize has already
    // handed it over, the builder must have let go of it, or the speaker would store it twice.
    const auto update = timeline.addPredictions({0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_TRUE(update.tentativeSegments.empty());
    expectSegments(timeline.speakers().at(0)->finalizedSegments(), {{0, 1, 2, 0.9f}});
}

TEST(DiarizerTimeline, RebuildReplacesEverything) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker(std::string("Ada"), 1);
    // The third argument keeps the speakers, and so Ada's name, while their old segments go.
    // Frames count from 0 again: slot 1 speaks in frames 0 and 1, and slot 0 in the tentative
    // frame 3.
    const auto update = timeline.rebuild({0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {0.9f, 0.1f}, true, false);
    expectSegments(update.finalizedSegments, {{1, 0, 2, 0.9f}});
    expectSegments(update.tentativeSegments, {{0, 3, 4, 0.9f}});
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 1);
    EXPECT_EQ(timeline.speakers().at(1)->name(), "Ada");
    expectSegments(timeline.speakers().at(1)->finalizedSegments(), {{1, 0, 2, 0.9f}});
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    // Without keeping speakers Ada is gone, and slot 0 gets a new, unnamed speaker from its own
    // run.
    timeline.rebuild({0.9f, 0.1f}, {}, false, true);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.speakers().at(0)->name().has_value());
    EXPECT_EQ(timeline.numTentativeFrames(), 0);

    // The closing true finalizes at once, so the run still open at the last frame counts as
    // finalized.
    const DiarizerTimeline built(std::vector<float>{0.1f, 0.9f, 0.9f}, DiarizerTimelineConfig::defaults(1, 0.08f),
                                 true);
    EXPECT_EQ(built.numFinalizedFrames(), 3);
    expectSegments(built.speakers().at(0)->finalizedSegments(), {{0, 1, 3, 0.9f}});
}

TEST(DiarizerTimeline, UpsertRemoveAndTransfer) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(4, 0.08f));
    timeline.upsertSpeaker(std::nullopt, 0);
    timeline.upsertSpeaker(std::nullopt, 2);
    // With no index given, the lowest free slot is taken: 1 lies between the used 0 and 2, the
    // next name gets 3, and then the four slots are full.
    const auto named = timeline.upsertSpeaker(std::string("Ada"), std::nullopt);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->index(), 1);
    EXPECT_EQ(named->name(), "Ada");
    EXPECT_EQ(timeline.upsertSpeaker(std::string("Bea"), std::nullopt)->index(), 3);
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Cy"), std::nullopt));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Cy"), 4));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("Cy"), -1));
    // An upsert on a used slot changes the speaker in place. The same object comes back, and a
    // missing name clears the old one.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), named);
    EXPECT_FALSE(named->name().has_value());
    EXPECT_FALSE(timeline.removeSpeaker(4, true));
    EXPECT_EQ(timeline.removeSpeaker(1, false), named);
    EXPECT_FALSE(timeline.removeSpeaker(1, false));

    // Slot 0 is speaking at the end of a chunk: its open run can move to a new object.
    DiarizerTimeline live(DiarizerTimelineConfig::defaults(1, 0.08f));
    live.addPredictions({0.9f, 0.1f, 0.1f, 0.9f, 0.9f}, {});
    const auto old = live.speakers().at(0);
    // Its own index 7 doesn't fit this one-slot timeline; the upsert must set it to the slot it
    // takes.
    auto enrolled = std::make_shared<DiarizerSpeaker>("enrolled", 7, std::string("Eve"));
    EXPECT_EQ(live.upsertSpeaker(enrolled, 0, true), enrolled);
    EXPECT_EQ(enrolled->index(), 0);
    // Only the open run 3 to 5 moves over. The finalized segment 0 to 1 stays with the old speaker
    // object.
    expectSegments(enrolled->tentativeSegments(), {{0, 3, 5, 0.9f}});
    expectSegments(old->finalizedSegments(), {{0, 0, 1, 0.9f}});
    EXPECT_EQ(old->tentativeSegmentCount(), 0);
    EXPECT_EQ(live.speakers().at(0), enrolled);

    // Without the transfer the open run is forgotten: the slot's next segment starts afresh.
    auto other = std::make_shared<DiarizerSpeaker>("other", 0);
    live.upsertSpeaker(other, 0, false);
    // The new frames are 5 and 6. Had the open run been kept, the segment would start at 3.
    const auto update = live.addPredictions({0.9f, 0.1f}, {});
    expectSegments(update.finalizedSegments, {{0, 5, 6, 0.9f}});
    EXPECT_TRUE(update.tentativeSegments.empty());
    expectSegments(other->finalizedSegments(), {{0, 5, 6, 0.9f}});
}

TEST(DiarizerTimeline, ResetKeepsSpeakersAsAsked) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    // Both slots speak in frame 0, so there are two speakers, and only the one named next passes
    // the filter.
    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker(std::string("Ada"), 0);
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    ASSERT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.speakers().at(0)->hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
    timeline.reset(true);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, RollbackAndRestore) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker(std::string("Ada"), 0);
    const auto snapshot = timeline.takeSnapshot();
    // Renaming the live speaker must not reach the snapshot, which has to hold its own copy of the
    // name.
    timeline.speakers().at(0)->rename("Grace");
    timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
    ASSERT_EQ(timeline.speakers().size(), 2u);

    // Keeping speakers leaves the newer name and the speaker added later in place, while the frame
    // count goes back to 2.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Grace");
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    // The same snapshot serves a second time, and now the names and the set of speakers go back as
    // well.
    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ada");
    EXPECT_EQ(timeline.speakers().size(), 1u);

    // The restored builder state carries on as the original would.
    DiarizerTimeline restored(snapshot, timeline.config());
    EXPECT_EQ(restored.speakers().at(0)->name(), "Ada");
    // A timeline built from a snapshot gets speakers with ids of their own, while names carry
    // over.
    EXPECT_NE(restored.speakers().at(0)->id(), timeline.speakers().at(0)->id());
    const auto a = plain(restored.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {}).finalizedSegments);
    const auto b = plain(timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {}).finalizedSegments);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(std::tie(a[i].speaker, a[i].start, a[i].end), std::tie(b[i].speaker, b[i].start, b[i].end));
    // The snapshot does hold a speaker, but a configuration that stores no segments restores none.
    DiarizerTimelineConfig noStore = timeline.config();
    noStore.storeSegments = false;
    EXPECT_TRUE(DiarizerTimeline(DiarizerTimeline::ConfiguredSnapshot{noStore, snapshot}).speakers().empty());

    // The state in a snapshot is laid out per slot, so a timeline with another number of slots
    // must refuse it, both when built from it and on rollback.
    EXPECT_THROW(DiarizerTimeline(snapshot, DiarizerTimelineConfig::defaults(3, 0.08f)), std::invalid_argument);
    DiarizerTimeline wider(DiarizerTimelineConfig::defaults(3, 0.08f));
    EXPECT_THROW(wider.rollback(snapshot, false), std::invalid_argument);
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig::defaults(0, 0.08f)), std::invalid_argument);
}

}  // namespace
}  // namespace vocalith
