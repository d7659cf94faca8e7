/*
 * Tests the upkeep of the speaker database: permanence, merging, removal, direct insertion,
 * statistics, moving segments and copying. Tests fill a small database with hand-made records,
 * change it through one operation, then read the speakers back to see what changed and what
 * stayed. Many also compare the captured log, which is cleared after the setup so that only the
 * operation under test counts. Permanence runs through most of it: a flag on a speaker can block
 * merging or removal, and a parameter of the call decides whether it is respected.
 */
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "tests/Vocalith/Speaker/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using speakertest::atDistance;
using speakertest::axis;
using std::chrono::seconds;

using speakertest::t0;
using speakertest::uuid;

// The tests that assign speakers rely on these settings turning a perpendicular embedding into a
// new speaker.
SpeakerManager maintenanceDatabase() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Without a name the database reports the id as the name, which the merge and upsert tests depend
// on. The update date defaults to t0, so records count as long inactive unless a test says
// otherwise.
Speaker record(std::string id, std::vector<float> embedding, bool permanent = false, Date updated = t0) {
    return Speaker(std::move(id), std::nullopt, embedding, 1, t0, updated, permanent);
}

class SpeakerMaintenanceTest : public ::testing::Test {
protected:
    std::vector<std::string> lines() const { return log.all("SpeakerManager"); }
    testsupport::LogCapture log;
};

TEST_F(SpeakerMaintenanceTest, Permanence) {
    auto m = maintenanceDatabase();
    m.upsertSpeaker(record("1", axis(1)));
    m.upsertSpeaker(record("2", axis(2), true));
    log.clear();
    m.makeSpeakerPermanent("1");
    m.makeSpeakerPermanent("9");
    EXPECT_EQ(m.permanentSpeakerIds(), (std::vector<std::string>{"1", "2"}));
    // Changing the flag is not activity: the update date stays put, so removal by inactivity still
    // sees the old date.
    EXPECT_EQ(m.getSpeaker("1")->updatedAt, t0);
    m.revokePermanence("2");
    m.revokePermanence("9");
    EXPECT_EQ(m.permanentSpeakerIds(), std::vector<std::string>{"1"});
    EXPECT_EQ(lines(), (std::vector<std::string>{"Marking speaker 1 as permanent.",
                                                 "Failed to mark speaker 9 as permanent (speaker not found).",
                                                 "Revoking permanence from speaker 2.",
                                                 "Failed to revoke permanence from speaker 9 (speaker not found)."}));
    // Speaker 2 lost its flag above. Setting it again gives the reset two flags to clear.
    m.makeSpeakerPermanent("2");
    m.resetPermanentFlags();
    EXPECT_TRUE(m.permanentSpeakerIds().empty());
}

TEST_F(SpeakerMaintenanceTest, MergeSpeaker) {
    struct Case {
        const char* name;
        std::string source, destination;
        // Protects the source only. The block after the loop merges into a permanent destination
        // with this set, and the merge goes ahead.
        bool sourcePermanent, stopIfPermanent;
        bool merged;
    };
    const Case cases[] = {
        {"ordinary", "a", "b", false, true, true},
        {"into itself", "a", "a", false, true, false},
        {"missing source", "x", "b", false, true, false},
        {"missing destination", "a", "x", false, true, false},
        {"protected source", "a", "b", true, true, false},
        {"permanent source, not protected", "a", "b", true, false, true},
    };
    for (const auto& c : cases) {
        auto m = maintenanceDatabase();
        auto a = record("a", axis(1), c.sourcePermanent);
        auto b = record("b", axis(2));
        a.duration = 2;
        b.duration = 3;
        // Thirty raw embeddings on each side make sixty together, more than a speaker holds, so a
        // merge must end at the limit of 50.
        for (int i = 0; i < 30; ++i) {
            a.rawEmbeddings.push_back(RawEmbedding(uuid(i), axis(1), t0 + seconds(i)));
            b.rawEmbeddings.push_back(RawEmbedding(uuid(100 + i), axis(2), t0 + seconds(100 + i)));
        }
        m.upsertSpeaker(a);
        m.upsertSpeaker(b);
        log.clear();
        m.mergeSpeaker(c.source, c.destination, std::nullopt, c.stopIfPermanent);
        // Refused merges are silent too, so a caller can learn of a refusal only by looking at the
        // database.
        EXPECT_TRUE(lines().empty()) << c.name;
        // The source disappears exactly when the merge happens. Merging a speaker into itself must
        // leave it in place and not delete it as the source.
        EXPECT_EQ(m.hasSpeaker("a"), !c.merged) << c.name;
        const auto destination = *m.getSpeaker("b");
        EXPECT_EQ(destination.name, "b") << c.name;
        // Durations add up, 2 + 3 = 5; a refused merge leaves the destination at 3.
        EXPECT_EQ(destination.duration, c.merged ? 5 : 3) << c.name;
        EXPECT_EQ(destination.rawEmbeddings.size(), c.merged ? 50u : 30u) << c.name;
    }
    auto m = maintenanceDatabase();
    m.upsertSpeaker(record("a", axis(1)));
    m.upsertSpeaker(record("b", axis(2), true));
    // A name given here replaces the destination's own, while nullopt in the cases above kept "b".
    // The destination also keeps its permanence.
    m.mergeSpeaker("a", "b", "Both", true);
    EXPECT_EQ(m.getSpeaker("b")->name, "Both");
    EXPECT_TRUE(m.getSpeaker("b")->isPermanent);
}

TEST_F(SpeakerMaintenanceTest, MergeablePairs) {
    // Three speakers within 0.3 of one another (unit vectors at 20° steps).
    const float c20 = std::cos(0.349066f), s20 = std::sin(0.349066f);
    std::vector<float> p(256, 0.0f), q(256, 0.0f), r(256, 0.0f);
    p[0] = 1;
    q[0] = c20, q[1] = s20;
    // The double-angle formulas place r at 40°. The distances are 1 − cos 20° = 0.06 for
    // neighbours and 1 − cos 40° = 0.23 for p and r.
    r[0] = c20 * c20 - s20 * s20, r[1] = 2 * s20 * c20;
    // −1 marks none as permanent; 0, 1 and 2 mark p, q or r in turn.
    for (int permanent = -1; permanent < 3; ++permanent) {
        auto m = maintenanceDatabase();
        const std::vector<std::string> ids{"p", "q", "r"};
        m.upsertSpeaker(record("p", p, permanent == 0));
        m.upsertSpeaker(record("q", q, permanent == 1));
        m.upsertSpeaker(record("r", r, permanent == 2));
        const auto pairs = m.findMergeablePairs(0.5f, true);
        ASSERT_EQ(pairs.size(), 3u) << permanent;
        if (permanent >= 0) {
            const std::string& kept = ids[static_cast<std::size_t>(permanent)];
            int asDestination = 0;
            for (const auto& pair : pairs) {
                EXPECT_NE(pair.speakerToMerge, kept);
                asDestination += pair.destination == kept;
            }
            // Three speakers form three pairs, and each one appears in two. A permanent speaker
            // must be the destination in both, whichever position it has in the iteration.
            EXPECT_EQ(asDestination, 2);
        }
        // Even neighbours are about 0.06 apart, so a limit of 0.05 finds nothing.
        EXPECT_TRUE(m.findMergeablePairs(0.05f, true).empty());
    }

    auto both = maintenanceDatabase();
    both.upsertSpeaker(record("p", p, true));
    both.upsertSpeaker(record("q", q, true));
    log.clear();
    EXPECT_TRUE(both.findMergeablePairs(0.5f, true).empty());
    ASSERT_EQ(lines().size(), 1u);
    // Which id is named first depends on iteration order, so only the fixed start and end of the
    // line are compared.
    EXPECT_TRUE(lines()[0].starts_with("findMergeablePairs: Skipping "));
    EXPECT_TRUE(lines()[0].ends_with(" as both are permanent"));
    // With the protection off, the same two permanent speakers are offered as a pair.
    const auto pairs = both.findMergeablePairs(0.5f, false);
    ASSERT_EQ(pairs.size(), 1u);
    // The earlier of the two in iteration order is absorbed.
    EXPECT_EQ(pairs[0].speakerToMerge, both.getSpeakerList().front().id);
}

TEST_F(SpeakerMaintenanceTest, Removals) {
    // An hour in the future, so "new" stays later than the cutoff even when the allowed inactivity
    // is zero seconds.
    const Date old = t0, recent = std::chrono::system_clock::now() + seconds(3600);
    auto filled = [&] {
        auto m = maintenanceDatabase();
        m.upsertSpeaker(record("old", axis(1), false, old));
        m.upsertSpeaker(record("oldKept", axis(2), true, old));
        m.upsertSpeaker(record("new", axis(3), false, recent));
        return m;
    };
    auto m = filled();
    log.clear();
    m.removeSpeaker("oldKept", true);
    m.removeSpeaker("nobody", true);
    EXPECT_TRUE(m.hasSpeaker("oldKept"));
    m.removeSpeaker("oldKept", false);
    EXPECT_FALSE(m.hasSpeaker("oldKept"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Failed to remove speaker: oldKept (Speaker is permanent)",
                                                 "Failed to remove speaker: nobody (Speaker not found)",
                                                 "Removing speaker: oldKept"}));

    m = filled();
    // Zero seconds puts the cutoff at the present moment: "old" goes, "oldKept" is held by its
    // flag, and "new" lies beyond the cutoff.
    m.removeSpeakersInactive(0.0, true);
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"new", "oldKept"}));
    m = filled();
    m.removeSpeakersInactive(t0 + seconds(1), false);
    EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"new"});
    m = filled();
    // The cutoff is exclusive. Records updated exactly at t0 stay, though a cutoff one second
    // later removed both, the permanent one included.
    m.removeSpeakersInactive(t0, false);
    EXPECT_EQ(m.speakerCount(), 3);
    // NaN, and ages too large for a clock date, must remove nobody. Converting 1e300 seconds
    // straight to clock ticks would overflow.
    for (double forSeconds :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
        m = filled();
        m.removeSpeakersInactive(forSeconds, false);
        EXPECT_EQ(m.speakerCount(), 3) << forSeconds;
    }
    // A hugely negative age puts the cutoff far in the future, so even "new" counts as inactive
    // and only the permanent speaker is left.
    for (double forSeconds : {-std::numeric_limits<double>::infinity(), -1e300}) {
        m = filled();
        m.removeSpeakersInactive(forSeconds, true);
        EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"oldKept"}) << forSeconds;
    }

    m = filled();
    std::vector<std::string> asked;
    // The predicate is asked about permanent speakers too, but its yes does not remove them unless
    // false is passed as the second argument, as below. The ids are sorted first so that the
    // visiting order does not matter.
    m.removeSpeakers([&](const Speaker& s) {
        asked.push_back(s.id);
        return true;
    });
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"new", "old", "oldKept"}));
    EXPECT_EQ(m.speakerIds(), std::vector<std::string>{"oldKept"});
    m = filled();
    log.clear();
    m.removeSpeakers([](const Speaker& s) { return s.id == "oldKept"; }, false);
    EXPECT_EQ(lines(), std::vector<std::string>{"Removing speaker oldKept based on predicate"});
    // Removals leave the counters alone.
    auto counted = maintenanceDatabase();
    counted.assignSpeaker(axis(1), 2, 1);
    counted.removeSpeaker("1", true);
    // Id "1" is free again after the removal but is not handed out twice, so old references to it
    // cannot point to another voice.
    EXPECT_EQ(counted.assignSpeaker(axis(2), 2, 1)->id, "2");
}

TEST_F(SpeakerMaintenanceTest, Upsert) {
    auto m = maintenanceDatabase();
    m.upsertSpeaker(record("5", axis(1), true));
    const std::vector<float> raw{3, 4};
    // Updating an existing speaker keeps what the call leaves out: nullopt retains the name, and
    // false does not revoke permanence. The embedding is stored as given, at length 5.
    m.upsertSpeaker("5", std::nullopt, raw, 7, {RawEmbedding(uuid(1), axis(2), t0)}, 9, std::nullopt, t0 + seconds(9),
                    false);
    auto s = *m.getSpeaker("5");
    EXPECT_TRUE(s.isPermanent);
    EXPECT_EQ(s.name, "5");
    EXPECT_EQ(s.currentEmbedding, raw);
    EXPECT_EQ(s.duration, 7);
    EXPECT_EQ(s.updateCount, 9);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);
    EXPECT_EQ(s.updatedAt, t0 + seconds(9));
    EXPECT_EQ(s.createdAt, t0);
    m.upsertSpeaker("5", "Eve", raw, 7, {}, 9, t0 - seconds(100), std::nullopt, false);
    s = *m.getSpeaker("5");
    EXPECT_EQ(s.name, "Eve");
    // The creation date of an existing speaker does not move, even when the call passes an earlier
    // one.
    EXPECT_EQ(s.createdAt, t0);
    // With no update date given, the stamp still moves forward past the previous t0 + 9 s.
    EXPECT_GT(s.updatedAt, t0 + seconds(9));

    m.upsertSpeaker("new", std::nullopt, raw, 1, {}, 4, std::nullopt, std::nullopt, false);
    // A new speaker's embedding is normalised, (3, 4) / 5 = (0.6, 0.8), unlike the update of an
    // existing one above.
    EXPECT_EQ(m.getSpeaker("new")->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(m.getSpeaker("new")->name, "new");
    EXPECT_EQ(m.getSpeaker("new")->updateCount, 4);

    // Inserted numeric ids push up the counter behind automatic ids, so a later assignment cannot
    // reuse one. The highest wins: after "40" and "12" comes "41". "+40" counts as 40, while
    // "carol" and "-40" leave the counter alone.
    struct Case {
        std::vector<std::string> upserted;
        int created;
        const char* expected;
    };
    const Case cases[] = {
        {{"40"}, 0, "41"},
        {{"carol"}, 0, "1"},
        {{"+40"}, 0, "41"},
        {{"-40"}, 0, "1"},
        {{"40", "12"}, 0, "41"},
        // Already higher: unchanged.
        {{"2"}, 5, "6"},
    };
    for (const auto& c : cases) {
        auto counted = maintenanceDatabase();
        // Axes from 10, then 100 and 200, never coincide, so no assignment matches an existing
        // speaker and each creates one.
        for (int i = 0; i < c.created; ++i) counted.assignSpeaker(axis(static_cast<std::size_t>(10 + i)), 2, 1);
        for (const auto& id : c.upserted) counted.upsertSpeaker(record(id, axis(100)));
        EXPECT_EQ(counted.assignSpeaker(axis(200), 2, 1)->id, c.expected) << c.upserted.front();
    }
}

TEST_F(SpeakerMaintenanceTest, QueriesAndStatistics) {
    auto m = maintenanceDatabase();
    EXPECT_EQ(m.getGlobalSpeakerStats().totalSpeakers, 0);
    EXPECT_TRUE(lines().empty());
    for (const char* id : {"2", "10", "1"}) m.upsertSpeaker(record(id, axis(1)));
    // Ids sort as text, not as numbers, which puts "10" before "2".
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(m.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(m.getAllSpeakers().size(), 3u);
    EXPECT_EQ(m.getSpeakerList().size(), 3u);
    EXPECT_FALSE(m.getSpeaker("3"));

    auto stats = maintenanceDatabase();
    auto a = record("a", axis(1)), b = record("b", axis(2));
    a.updateCount = 15;
    b.updateCount = 35;
    a.duration = 1.25f;
    b.duration = 2.5f;
    a.rawEmbeddings.push_back(RawEmbedding(uuid(1), axis(1), t0));
    stats.upsertSpeaker(a);
    stats.upsertSpeaker(b);
    log.clear();
    const auto result = stats.getGlobalSpeakerStats();
    EXPECT_EQ(result.totalSpeakers, 2);
    EXPECT_EQ(result.totalDuration, 3.75f);
    // Confidence is the mean update count over ten, capped at 1: (15 + 35) / 2 / 10 = 2.5 becomes
    // 1. The log line prints the value before the cap.
    EXPECT_EQ(result.averageConfidence, 1.0f);
    EXPECT_EQ(result.speakersWithHistory, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Global stats - Speakers: 2, Duration: 3.8s, Avg confidence: 2.50, With history: 1"});
    b.updateCount = 1;
    stats.upsertSpeaker(b);
    // The cap applies to the mean, not to each speaker: (15 + 1) / 2 / 10 = 0.8. Capping a at 1
    // first would give 0.55.
    EXPECT_FLOAT_EQ(stats.getGlobalSpeakerStats().averageConfidence, 0.8f);
}

TEST_F(SpeakerMaintenanceTest, ReassignSegment) {
    auto filled = [] {
        auto m = maintenanceDatabase();
        auto a = record("a", axis(1)), b = record("b", axis(2));
        a.rawEmbeddings = {RawEmbedding(uuid(1), axis(1), t0), RawEmbedding(uuid(2), axis(3), t0)};
        m.upsertSpeaker(a);
        m.upsertSpeaker(b);
        return m;
    };
    auto m = filled();
    log.clear();
    EXPECT_TRUE(m.reassignSegment(uuid(2), "a", "b"));
    EXPECT_EQ(m.getSpeaker("a")->rawEmbeddings.size(), 1u);
    ASSERT_EQ(m.getSpeaker("b")->rawEmbeddings.size(), 1u);
    EXPECT_EQ(m.getSpeaker("b")->rawEmbeddings[0].embedding, axis(3));
    // Moving a segment shifts only the raw embedding; the current embeddings of both speakers are
    // not recalculated.
    EXPECT_EQ(m.getSpeaker("a")->currentEmbedding, axis(1));
    EXPECT_EQ(m.getSpeaker("b")->currentEmbedding, axis(2));
    EXPECT_EQ(lines(), std::vector<std::string>{"Reassigned segment " + uuid(2) + " from a to b"});

    struct Case {
        std::string segment, from, to;
        // Null means the case does not check the log. The missing segment's line is compared
        // separately after the loop.
        const char* warning;
    };
    const Case refused[] = {
        {uuid(1), "a", "x", "One or both speakers not found: from=a, to=x"},
        {uuid(1), "x", "b", "One or both speakers not found: from=x, to=b"},
        {uuid(9), "a", "b", nullptr},
        {uuid(1), "a", "a", nullptr},
    };
    for (const auto& c : refused) {
        auto r = filled();
        log.clear();
        EXPECT_FALSE(r.reassignSegment(c.segment, c.from, c.to)) << c.from << c.to;
        EXPECT_EQ(r.getSpeaker("a")->rawEmbeddings.size(), 2u);
        // A refused move must leave the source's list whole and in order, so that no segment is
        // lost halfway.
        EXPECT_EQ(r.getSpeaker("a")->rawEmbeddings[0].segmentId, uuid(1));
        EXPECT_TRUE(r.getSpeaker("b")->rawEmbeddings.empty());
        if (c.warning) {
            EXPECT_EQ(lines(), std::vector<std::string>{c.warning});
        }
    }
    auto r = filled();
    log.clear();
    r.reassignSegment(uuid(9), "a", "b");
    EXPECT_EQ(lines(), std::vector<std::string>{"Segment " + uuid(9) + " not found in speaker a"});
}

TEST_F(SpeakerMaintenanceTest, CopiesAreIndependent) {
    auto m = maintenanceDatabase();
    m.assignSpeaker(axis(1), 2, 1);
    // The copy then gets an assignment and a removal. If the two shared storage, speaker 1 would
    // be missing from m or have a changed update count.
    auto copy = m;
    copy.assignSpeaker(atDistance(0.3f, 1, 2), 2, 1);
    copy.removeSpeaker("1", false);
    EXPECT_EQ(m.getSpeaker("1")->updateCount, 1);
    EXPECT_FALSE(copy.hasSpeaker("1"));
}

}  // namespace
}  // namespace vocalith
