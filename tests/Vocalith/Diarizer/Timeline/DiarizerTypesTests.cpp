/*
 * Checks the value types behind a diarizer timeline: configuration, score scale, chunk results,
 * segments, speakers and error texts. The tests build their objects from literals, with no model
 * or audio. Seconds are turned into whole frames, mostly of 0.08 s, and a segment is a frame range
 * whose times follow from its two edges and the frame duration. A speaker keeps finalized and
 * tentative segments apart, moves the tentative ones over on finalize, and can be put back from a
 * snapshot.
 */
#include "Vocalith/Diarizer/Timeline/Diarizer.hpp"
#include "Vocalith/Diarizer/Timeline/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/Timeline/DiarizerTypes.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace vocalith {
namespace {

static_assert(std::is_abstract_v<Diarizer> && std::has_virtual_destructor_v<Diarizer>);

TEST(DiarizerTimelineConfig, DefaultsAndPresets) {
    const DiarizerTimelineConfig plain;
    EXPECT_EQ(plain.numSpeakers, 1);
    EXPECT_EQ(plain.frameDurationSeconds, 0.08f);
    const DiarizerTimelineConfig sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer, DiarizerTimelineConfig::defaults(4, 0.08f));
    EXPECT_EQ(sortformer.numSpeakers, 4);
    EXPECT_EQ(sortformer.onsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.offsetThreshold, 0.5f);
    // One sum covers four fields: as long as none is negative, 0 means no minimum durations and no
    // padding.
    EXPECT_EQ(sortformer.minFramesOn + sortformer.minFramesOff + sortformer.onsetPadFrames + sortformer.offsetPadFrames,
              0);
    EXPECT_FALSE(sortformer.maxStoredFrames.has_value());
    EXPECT_EQ(sortformer.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(sortformer.storeSegments);
}

// The four setters have to round alike, with a half going away from zero: 0.2 s is 2.5 frames of
// 0.08 s and gives 3, -0.12 s is -1.5 and gives -2, while 0.039 s is 0.4875 and gives 0.
TEST(DiarizerTimelineConfig, SecondsBecomeTheNearestFrameCount) {
    struct Case {
        float seconds;
        float frame;
        int64_t frames;
    };
    const Case cases[] = {
        {0.1f, 0.08f, 1}, {0.12f, 0.08f, 2},  {0.2f, 0.08f, 3},   {-0.12f, 0.08f, -2},
        {0.0f, 0.08f, 0}, {0.039f, 0.08f, 0}, {1.0f, 0.01f, 100}, {0.15f, 0.1f, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        DiarizerTimelineConfig config;
        // Set before the setters run, because they divide by it and keep the frame count, not the
        // seconds.
        config.frameDurationSeconds = c.frame;
        config.setOnsetPadSeconds(c.seconds);
        config.setOffsetPadSeconds(c.seconds);
        config.setMinDurationOn(c.seconds);
        config.setMinDurationOff(c.seconds);
        EXPECT_EQ(config.onsetPadFrames, c.frames);
        EXPECT_EQ(config.offsetPadFrames, c.frames);
        EXPECT_EQ(config.minFramesOn, c.frames);
        EXPECT_EQ(config.minFramesOff, c.frames);
        // Seconds read back are the rounded ones: 0.1 s is kept as 1 frame and reads as 0.08 s.
        EXPECT_FLOAT_EQ(config.onsetPadSeconds(), c.frame * static_cast<float>(c.frames));
    }
    // The two empty optionals fall back to 1 speaker and 0.08 s. Then come onset pad (1.25 frames,
    // so 1), offset pad (1.5, so 2), minimum on (2) and minimum off (3).
    const auto fromSeconds = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.6f, 0.4f, 0.1f, 0.12f,
                                                                 0.16f, 0.24f, DiarizerActivityType::logits, 7, false);
    EXPECT_EQ(fromSeconds.numSpeakers, 1);
    EXPECT_EQ(fromSeconds.frameDurationSeconds, 0.08f);
    EXPECT_EQ(fromSeconds.onsetPadFrames, 1);
    EXPECT_EQ(fromSeconds.offsetPadFrames, 2);
    EXPECT_EQ(fromSeconds.minFramesOn, 2);
    EXPECT_EQ(fromSeconds.minFramesOff, 3);
    EXPECT_EQ(fromSeconds.maxStoredFrames, 7);
    EXPECT_FALSE(fromSeconds.storeSegments);
}

TEST(DiarizerTimelineConfig, RefusesSecondsAndDurationsWithoutAFrameCount) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float seconds;
        float frame;
    };
    // The first four rows have a frame duration that is not positive and finite, the last four a
    // time that is not finite or too long: 1e30 / 0.08 is far beyond int64_t. An infinite frame
    // would divide to 0, so a check of the quotient alone would miss it.
    const Case cases[] = {{0.1f, 0.0f}, {0.1f, -0.08f}, {0.1f, nan},    {0.1f, inf},
                          {nan, 0.08f}, {inf, 0.08f},   {1e30f, 0.08f}, {-1e30f, 0.08f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.frame);
        EXPECT_THROW(framesForSeconds(c.seconds, c.frame), std::invalid_argument);
        EXPECT_THROW(DiarizerSegment::fromTimes(0, c.seconds, 1.0f, true, c.frame), std::invalid_argument);
    }
    // 2^62 frames fit; the largest float below 2^63 still fits.
    EXPECT_EQ(framesForSeconds(0x1p62f, 1.0f), int64_t{1} << 62);
    // INT64_MAX is 2^63 - 1, so 2^63 is already too large, while -2^63 is INT64_MIN itself and
    // fits. Casting an out-of-range float is undefined, so the range has to be tested before the
    // cast.
    EXPECT_THROW(framesForSeconds(0x1p63f, 1.0f), std::invalid_argument);
    EXPECT_EQ(framesForSeconds(-0x1p63f, 1.0f), INT64_MIN);
}

TEST(DiarizerTimelineConfig, ValidateRefusesImpossibleTimelines) {
    // Each entry spoils one field of a default configuration, so a missing throw points at that
    // field. The seconds setters accept negative values; it is validate() that refuses the
    // negative counts.
    const std::function<void(DiarizerTimelineConfig&)> breaks[] = {
        [](auto& c) { c.numSpeakers = 0; },
        [](auto& c) { c.numSpeakers = -3; },
        [](auto& c) { c.frameDurationSeconds = 0; },
        [](auto& c) { c.frameDurationSeconds = std::numeric_limits<float>::quiet_NaN(); },
        [](auto& c) { c.frameDurationSeconds = std::numeric_limits<float>::infinity(); },
        [](auto& c) { c.onsetPadFrames = -1; },
        [](auto& c) { c.minFramesOff = -1; },
        [](auto& c) { c.maxStoredFrames = -1; },
        [](auto& c) { c.offsetPadFrames = INT64_MAX; },
    };
    for (const auto& breakIt : breaks) {
        DiarizerTimelineConfig config;
        breakIt(config);
        EXPECT_THROW(config.validate(), std::invalid_argument);
    }
    EXPECT_NO_THROW(DiarizerTimelineConfig::sortformerDefault().validate());
}

// Sigmoid scores pass through unchanged. Logits become ln(p / (1 - p)) with p first held between
// 1e-6 and 0.999999, so 0, 1 and even 2 give finite results.
TEST(DiarizerActivity, EvaluationFunctions) {
    // Kept in float on purpose of matching: 1 - 0.999999f is about 1.013e-6, not 1e-6, which puts
    // the top near 13.802 while the bottom lies near -13.816.
    const float top = std::log(0.999999f / (1 - 0.999999f));
    struct Case {
        DiarizerActivityType type;
        float p;
        float expected;
    };
    const Case cases[] = {
        {DiarizerActivityType::sigmoids, 1.0f, 1.0f},
        {DiarizerActivityType::sigmoids, 0.0f, 0.0f},
        {DiarizerActivityType::sigmoids, 0.3f, 0.3f},
        {DiarizerActivityType::logits, 1.0f, top},
        {DiarizerActivityType::logits, 2.0f, top},
        {DiarizerActivityType::logits, 0.0f, std::log(1e-6f / (1 - 1e-6f))},
        {DiarizerActivityType::logits, 0.5f, 0.0f},
        {DiarizerActivityType::logits, 0.75f, std::log(3.0f)},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(evaluationFunction(c.type, c.p), c.expected) << c.p;
    EXPECT_NEAR(evaluationFunction(DiarizerActivityType::logits, 1.0f), 13.8, 0.05);
    EXPECT_NEAR(evaluationFunction(DiarizerActivityType::logits, 0.0f), -13.8, 0.05);
}

// Values lie frame by frame with the slots side by side, at frame * 2 + speaker, and frames count
// from the start of their own part. Speaker 1 at finalized frame 1 is index 3, hence 0.4.
TEST(DiarizerChunkResult, ProbabilityStaysInsideTheChunk) {
    // Two slots, two finalized frames, one tentative frame.
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    struct Case {
        int64_t speaker, frame;
        float finalized, tentative;
    };
    // Speaker and frame each need their own bounds check. Speaker 2 at frame 0 would land on index
    // 2 and read 0.3, and speaker -1 at frame 1 on index 1 and read 0.2: inside the array, but
    // another slot's value.
    const Case cases[] = {
        {0, 0, 0.1f, 0.5f}, {1, 1, 0.4f, 0.0f},  {0, 2, 0.0f, 0.0f},  {1, 0, 0.2f, 0.6f},
        {2, 0, 0.0f, 0.0f}, {-1, 1, 0.0f, 0.0f}, {0, -1, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunk.probability(c.speaker, c.frame, 2), c.finalized) << c.speaker << "," << c.frame;
        EXPECT_EQ(chunk.tentativeProbability(c.speaker, c.frame, 2), c.tentative) << c.speaker << "," << c.frame;
    }
}

TEST(DiarizerSegment, DerivedValuesAndOperations) {
    DiarizerSegment a(2, 10, 20, true, 0.08f, 0.4f);
    EXPECT_FLOAT_EQ(a.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(a.endTime(), 1.6f);
    EXPECT_EQ(a.length(), 10);
    EXPECT_FLOAT_EQ(a.duration(), 0.8f);
    EXPECT_EQ(a.speakerLabel(), "Speaker 2");
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_NE(a.id, DiarizerSegment(2, 10, 20, true, 0.08f).id);

    // Touching counts as overlapping: one segment ends at 20 where the other starts. One frame of
    // distance parts them. The speakers differ, so the test looks at frames alone.
    const DiarizerSegment touching(1, 20, 30, false, 0.08f);
    const DiarizerSegment apart(1, 21, 30, false, 0.08f);
    EXPECT_TRUE(a.overlaps(touching));
    EXPECT_TRUE(touching.overlaps(a));
    EXPECT_FALSE(a.overlaps(apart));

    // Activity is averaged by length: (30 * 0.4 + 10 * 0.8) / 40 = 0.5. The gap from 30 to 40
    // joins the range but carries no weight.
    DiarizerSegment longer(0, 0, 30, true, 0.08f, 0.4f);
    longer.absorb(DiarizerSegment(0, 40, 50, true, 0.08f, 0.8f));
    EXPECT_EQ(longer.startFrame, 0);
    EXPECT_EQ(longer.endFrame, 50);
    EXPECT_FLOAT_EQ(longer.activity, 0.5f);
    // Two empty segments have no weight, and the mean would be 0 / 0; the result is 0, not NaN.
    DiarizerSegment empty(0, 5, 5, true, 0.08f, 0.9f);
    empty.absorb(DiarizerSegment(0, 3, 3, true, 0.08f, 0.7f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.startFrame, 3);

    // An edge moves outwards or stays put: 15 lies before the end and 12 after the start, so
    // neither call changes the segment.
    DiarizerSegment e(0, 10, 20, true, 0.08f);
    e.extendEnd(15);
    e.extendStart(12);
    EXPECT_EQ(e.startFrame, 10);
    EXPECT_EQ(e.endFrame, 20);
    e.extendEnd(25);
    e.extendStart(4);
    EXPECT_EQ(e.startFrame, 4);
    EXPECT_EQ(e.endFrame, 25);

    const auto t = DiarizerSegment::fromTimes(3, 0.12f, 0.4f, false, 0.08f, 0.7f);
    EXPECT_EQ(t.startFrame, 2);
    EXPECT_EQ(t.endFrame, 5);
}

// The order is start frame, end frame, then speaker: with the start shared, the segment ending at
// 7 comes first despite its higher speaker number.
TEST(DiarizerSegment, OrderingAndEquality) {
    std::vector<DiarizerSegment> segments = {DiarizerSegment(2, 5, 9, true, 0.08f),
                                             DiarizerSegment(1, 5, 9, true, 0.08f),
                                             DiarizerSegment(3, 5, 7, true, 0.08f)};
    std::sort(segments.begin(), segments.end());
    EXPECT_EQ(segments[0].speakerIndex, 3);
    EXPECT_EQ(segments[1].speakerIndex, 1);
    EXPECT_EQ(segments[2].speakerIndex, 2);
    // Finalized flag, frame duration, activity and id differ here and do not count, so equal
    // segments may cover different seconds.
    EXPECT_EQ(DiarizerSegment(1, 5, 9, true, 0.08f, 0.2f), DiarizerSegment(1, 5, 9, false, 0.1f, 0.9f));
    EXPECT_FALSE(DiarizerSegment(1, 5, 9, true, 0.08f) == DiarizerSegment(2, 5, 9, true, 0.08f));
}

TEST(DiarizerTimelineError, Descriptions) {
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(7, 2).what(),
                 "The number of tentative predictions (7) isn't a multiple of the speaker count (2).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(5, 4).what(),
                 "The number of finalized predictions (5) isn't a multiple of the speaker count (4).");
}

TEST(DiarizerSpeaker, LastSegmentAndPopping) {
    DiarizerSpeaker speaker("id", 1);
    EXPECT_EQ(speaker.description(), "Speaker 1");
    EXPECT_FALSE(speaker.lastSegment());
    EXPECT_FALSE(speaker.popLast());
    speaker.append(DiarizerSegment(1, 0, 4, true, 0.08f));
    ASSERT_TRUE(speaker.lastSegment());
    EXPECT_EQ(speaker.lastSegment()->endFrame, 4);
    // The predicate is asked before the segment is removed, so a refusal or an exception leaves
    // the speaker as it was.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);

    // The isFinalized flag decides where append() files a segment, and tentative ones count as
    // last. Speech is 4 + 3 = 7 frames, without the gap between them.
    speaker.append(DiarizerSegment(1, 6, 9, false, 0.08f));
    EXPECT_EQ(speaker.lastSegment()->startFrame, 6);
    EXPECT_EQ(speaker.segmentCount(), 2);
    EXPECT_EQ(speaker.numSpeechFrames(), 7);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 3);
    EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 0.32f);
    const auto popped = speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 6; });
    ASSERT_TRUE(popped);
    EXPECT_FALSE(popped->isFinalized);
    const auto last = speaker.popLast();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->startFrame, 0);
    EXPECT_FALSE(speaker.hasSegments());

    // These two choose the list by their own name and ignore the flag, which is set the opposite
    // way here.
    speaker.appendFinalized(DiarizerSegment(1, 0, 2, false, 0.08f));
    speaker.appendTentative(DiarizerSegment(1, 3, 5, true, 0.08f));
    speaker.finalize();
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 2u);
    EXPECT_TRUE(finalized[1].isFinalized);  // moved unchanged
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);

    speaker.rename("Ada");
    const auto snapshot = speaker.takeSnapshot();
    speaker.rename("Grace");
    speaker.reassign(3);
    speaker.reset();
    // With true the current name survives while index and segments return to the snapshot; with
    // false, below, the name goes back too.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.description(), "Grace");
    EXPECT_EQ(speaker.index(), 1);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");
    // A speaker built from a snapshot takes its contents but gets an id of its own.
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Ada");
}

}  // namespace
}  // namespace vocalith
