/*
 * Drives a speaker database through whole scenarios: assigning voice embeddings, looking speakers
 * up, loading known ones, resetting, and handing out numeric identifiers. The tests start from a
 * fresh database() and feed it axis vectors, or vectors at a chosen cosine distance, so the
 * distance decides which branch runs. Two things are observed: the stored speakers, read back
 * after the call, and the log lines captured by the fixture. Setup calls write to the same log, so
 * a test that compares log lines after some setup clears the capture first.
 */
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "tests/Vocalith/Speaker/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using speakertest::atDistance;
using speakertest::axis;
// The distance findSpeaker reports when no speaker lies within the threshold.
constexpr float kManagerInf = std::numeric_limits<float>::infinity();

// As the chunked diarizer builds it from a clustering threshold of 0.7.
SpeakerManager database() { return SpeakerManager(1.2f * 0.7f, 0.8f * 0.7f, 1.0f, 2.0f); }

// Fixed times, a duration of 1 and an axis embedding make records that differ just in identifier,
// name, axis and permanence. The history stays empty, which is why loading them logs 0 raw
// embeddings.
Speaker known(std::string id, std::string name, std::size_t along, bool permanent = false) {
    const Date at = Date(std::chrono::seconds(1'700'000'000));
    Speaker s(std::move(id), std::move(name), axis(along), 1, at, at, permanent);
    return s;
}

// GoogleTest builds a new fixture object for each test, so each test has its own capture.
class SpeakerManagerTest : public ::testing::Test {
protected:
    // Filters by category, so lines logged by other components cannot upset the exact list
    // comparisons below.
    std::vector<std::string> lines() const { return log.all("SpeakerManager"); }
    testsupport::LogCapture log;
};

// The comparisons are exact because the bounds matter to the last bit: AssignmentByDistance places
// queries at 0.84000003f and 0.8f * 0.7f and expects them to sit on the thresholds, not beside
// them.
TEST_F(SpeakerManagerTest, ThresholdsAreSinglePrecisionProducts) {
    const auto m = database();
    EXPECT_EQ(m.speakerThreshold, 0.84000003f);
    EXPECT_EQ(m.embeddingThreshold, 0.8f * 0.7f);
}

TEST_F(SpeakerManagerTest, FirstSpeakersAreNumbered) {
    auto m = database();
    // An empty database has no closest speaker, hence the logged distance of inf. The creating
    // segment becomes the first history entry and counts as update 1.
    const auto first = m.assignSpeaker(axis(0), 1.5f, 0.9f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->duration, 1.5f);
    EXPECT_EQ(first->updateCount, 1);
    EXPECT_EQ(first->currentEmbedding, axis(0));
    // Axis 1 is orthogonal to axis 0, so the distance is 1 - 0 = 1.0. That is beyond 0.84, and 1.0
    // s is just long enough to create a speaker.
    const auto second = m.assignSpeaker(axis(1), 1.0f, 0.9f);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "2");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Created new speaker 1 (distance to closest: inf)",
                                                 "Created new speaker 2 (distance to closest: 1.0)"}));
    // The result is a copy.
    EXPECT_EQ(m.getSpeaker("1")->duration, 1.5f);
}

TEST_F(SpeakerManagerTest, AssignmentByDistance) {
    struct Case {
        const char* name;
        float distance, duration;
        // The identifier the segment should go to, or nullopt when it is neither joined nor long
        // enough to create a speaker.
        std::optional<std::string> assignedTo;
        std::int64_t updateCount;
        std::size_t history;
        // Duration of speaker 1 afterwards. It starts at 5, so 8 means the 3 s were added and 5
        // means the speaker was left alone.
        float duration1;
        bool embeddingMoved;
    };
    // Both distance bounds are exclusive: 0.56 still joins but no longer moves the embedding, and
    // 0.84 no longer joins. The minimum duration is inclusive, as 1.0 s creates a speaker, and it
    // applies to creation alone: 0.1 s is enough to update a close speaker.
    const Case cases[] = {
        {"close: update", 0.5f, 3, "1", 2, 2, 8, true},
        {"close, short: update", 0.5f, 0.1f, "1", 2, 2, 5.1f, true},
        {"at the update bound: duration only", 0.8f * 0.7f, 3, "1", 1, 1, 8, false},
        {"between: duration only", 0.7f, 3, "1", 1, 1, 8, false},
        {"at the join bound: new speaker", 0.84000003f, 3, "2", 1, 1, 5, false},
        {"at the join bound, short: none", 0.84000003f, 0.5f, std::nullopt, 1, 1, 5, false},
        {"far, minimum duration: new speaker", 0.9f, 1.0f, "2", 1, 1, 5, false},
    };
    for (const auto& c : cases) {
        auto m = database();
        ASSERT_TRUE(m.assignSpeaker(axis(0), 5, 1));
        // Taken before the second segment so the strict comparison below can tell whether the
        // speaker was touched.
        const Date before = m.getSpeaker("1")->updatedAt;
        // Drops the creation line of speaker 1, which would otherwise break the exact match in the
        // refused case.
        log.clear();
        const auto query = atDistance(c.distance);
        const auto assigned = m.assignSpeaker(query, c.duration, 0.5f);
        EXPECT_EQ(assigned ? std::optional(assigned->id) : std::nullopt, c.assignedTo) << c.name;
        const auto one = *m.getSpeaker("1");
        EXPECT_EQ(one.updateCount, c.updateCount) << c.name;
        EXPECT_EQ(one.rawEmbeddings.size(), c.history) << c.name;
        EXPECT_FLOAT_EQ(one.duration, c.duration1) << c.name;
        EXPECT_EQ(one.currentEmbedding != axis(0), c.embeddingMoved) << c.name;
        // Joining moves the timestamp even when the embedding stays put, so the duration-only rows
        // expect a later time too.
        EXPECT_EQ(one.updatedAt > before, c.assignedTo == "1") << c.name;
        EXPECT_EQ(m.speakerCount(), c.assignedTo == "2" ? 2 : 1) << c.name;
        // One row expects no speaker, the one lasting 0.5 s, which is where the figure in the
        // message comes from.
        if (!c.assignedTo) {
            EXPECT_EQ(lines(), std::vector<std::string>{"Audio segment too short (0.5s) to create new speaker"});
        }
    }
}

TEST_F(SpeakerManagerTest, UpdateBlendsTowardsTheSegment) {
    auto m = database();
    m.assignSpeaker(axis(0), 5, 1);
    // 0.5 is below the update bound of 0.56. On axes 0 and 1 the query is (0.5, 0.866), the
    // normalised mean (0.866, 0.5), and the normalised blend about (0.840, 0.543).
    const auto query = atDistance(0.5f);
    const auto updated = *m.assignSpeaker(query, 2, 1);
    // History mean of axis 0 and the query, then 0.9 of it and 0.1 of the query.
    std::vector<float> mean(256);
    // The history holds two entries by now: axis 0 from the creation and the query just added.
    for (std::size_t i = 0; i < 256; ++i) mean[i] = (axis(0)[i] + query[i]) / 2;
    mean = VDSPOperations::l2Normalize(mean);
    std::vector<float> blend(256);
    for (std::size_t i = 0; i < 256; ++i) blend[i] = 0.9f * mean[i] + 0.1f * query[i];
    blend = VDSPOperations::l2Normalize(blend);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(updated.currentEmbedding[i], blend[i], 1e-6) << i;
}

TEST_F(SpeakerManagerTest, RefusedEmbeddings) {
    // 256 is the accepted length; the list holds its two neighbours, the empty vector and another
    // size. The nonzero filling leaves the length as the reason for refusal.
    for (std::size_t size : {255u, 257u, 0u, 192u}) {
        auto m = database();
        log.clear();
        EXPECT_FALSE(m.assignSpeaker(std::vector<float>(size, 0.1f), 5, 1));
        EXPECT_EQ(m.speakerCount(), 0);
        EXPECT_EQ(lines(), std::vector<std::string>{"Invalid embedding size: " + std::to_string(size)});
    }
    auto m = database();
    // Comparisons with NaN are false, so creation has to require duration >= minimum. A check for
    // duration < minimum would let this segment through.
    EXPECT_FALSE(m.assignSpeaker(axis(0), std::numeric_limits<float>::quiet_NaN(), 1));
    EXPECT_EQ(m.speakerCount(), 0);
}

// A zero vector has no direction to compare but is still accepted for a new speaker. Its energy of
// 0 does not pass the gate for history entries, so rawEmbeddings stays empty.
TEST_F(SpeakerManagerTest, ZeroEmbeddingCreatesASpeakerWithoutHistory) {
    auto m = database();
    const auto a = m.assignSpeaker(std::vector<float>(256, 0.0f), 2, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->currentEmbedding, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(a->rawEmbeddings.empty());
    // Its distances are +infinity, so it matches nobody, not even another zero vector.
    const auto b = m.assignSpeaker(std::vector<float>(256, 0.0f), 2, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, "2");
    // A cosine distance is at most 2, so a threshold of 10 would accept any finite one. The miss
    // shows that the distance is infinite.
    EXPECT_FALSE(m.findSpeaker(std::vector<float>(256, 0.0f), 10.0f).id);
}

TEST_F(SpeakerManagerTest, ThresholdArgument) {
    auto m = database();
    m.assignSpeaker(axis(0), 5, 1);
    std::vector<float> opposite(256, 0.0f);
    opposite[0] = -1;
    // The opposite vector is at distance 1 - (-1) = 2, which the argument 2.5 admits although the
    // default 0.84 would not. At 0.1 s no speaker can be created, so an identifier can come from
    // joining alone.
    EXPECT_EQ(m.assignSpeaker(opposite, 0.1f, 1, 2.5f)->id, "1");
    // The reverse case: 0.3 would join under the default threshold, but the argument 0.2 forbids
    // it and the segment is too short to create a speaker.
    EXPECT_FALSE(m.assignSpeaker(atDistance(0.3f), 0.1f, 1, 0.2f));
}

TEST_F(SpeakerManagerTest, LookupsAreInclusive) {
    auto m = database();
    m.assignSpeaker(axis(0), 5, 1);
    // The same distance starts a new speaker in assignSpeaker, where the bound is exclusive, yet
    // findSpeaker accepts it.
    const auto query = atDistance(0.84000003f);
    const auto found = m.findSpeaker(query);
    EXPECT_EQ(found.id, "1");
    EXPECT_EQ(found.distance, 0.84000003f);
    const auto missed = m.findSpeaker(query, 0.5f);
    EXPECT_FALSE(missed.id);
    EXPECT_EQ(missed.distance, kManagerInf);
    EXPECT_FALSE(database().findSpeaker(query).id);

    SpeakerManager three = database();
    // The three lean towards different axes, so they are distinct vectors, while their distances
    // to axis 0 are 0.1, 0.3 and 0.9.
    three.upsertSpeaker("near", std::nullopt, atDistance(0.1f, 0, 2), 1, {}, 1, std::nullopt, std::nullopt, false);
    three.upsertSpeaker("mid", std::nullopt, atDistance(0.3f, 0, 1), 1, {}, 1, std::nullopt, std::nullopt, false);
    three.upsertSpeaker("far", std::nullopt, atDistance(0.9f, 0, 3), 1, {}, 1, std::nullopt, std::nullopt, false);
    const auto matches = three.findMatchingSpeakers(axis(0), 0.5f);
    ASSERT_EQ(matches.size(), 2u);
    // Nearest first; ordering by identifier would put mid before near.
    EXPECT_EQ(matches[0].id, "near");
    EXPECT_NEAR(matches[0].distance, 0.1f, 1e-6);
    EXPECT_EQ(matches[1].id, "mid");
    // Axis 5 is orthogonal to all three speakers, so each is at distance 1, beyond 0.5.
    EXPECT_TRUE(three.findMatchingSpeakers(axis(5), 0.5f).empty());
    // The bound is inclusive.
    EXPECT_EQ(three.findMatchingSpeakers(axis(0), matches[1].distance).size(), 2u);
    // The largest float below mid's measured distance leaves near alone. The measured value is
    // used because atDistance is not exact below 0.5.
    EXPECT_EQ(three.findMatchingSpeakers(axis(0), std::nextafter(matches[1].distance, 0.0f)).size(), 1u);

    auto names = three.findSpeakers([](const Speaker& s) { return s.id != "mid"; });
    // Sorted here so that the check does not depend on the order in which findSpeakers returns
    // identifiers.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"far", "near"}));
}

TEST_F(SpeakerManagerTest, ResetKeepsPermanentSpeakers) {
    auto m = database();
    m.initializeKnownSpeakers({known("3", "three", 3, true), known("alice", "Alice", 4, true), known("7", "seven", 7)},
                              SpeakerInitializationMode::skip, true);
    // A copy lets both kinds of reset start from the same three speakers.
    auto kept = m;
    kept.reset(true);
    EXPECT_EQ(kept.speakerIds(), (std::vector<std::string>{"3", "alice"}));
    // Numbering resumes after the highest number kept, 3 + 1 = 4. The removed 7 no longer counts,
    // and alice is not a number.
    EXPECT_EQ(kept.assignSpeaker(axis(9), 2, 1)->id, "4");
    log.clear();
    m.reset(false);
    EXPECT_EQ(m.speakerCount(), 0);
    EXPECT_EQ(m.assignSpeaker(axis(9), 2, 1)->id, "1");
    EXPECT_EQ(lines().front(), "Speaker database reset");
}

TEST_F(SpeakerManagerTest, KnownSpeakersInSkipMode) {
    auto m = database();
    const std::vector<Speaker> speakers{known("12", "twelve", 1), known("bob", "Bob", 2)};
    m.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
    // The next identifier is the highest number placed plus one, 12 + 1 = 13; bob does not affect
    // it.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Initialized known speaker: 12 with 0 raw embeddings",
                                                 "Initialized known speaker: bob with 0 raw embeddings",
                                                 "Initialized with 2 known speakers, next ID will be: 13"}));
    log.clear();
    auto changed = speakers;
    // A changed name would reveal whether the second load replaced the stored speaker.
    changed[0].name = "other";
    m.initializeKnownSpeakers(changed, SpeakerInitializationMode::skip, false);
    // Nothing was placed by this load, so the next identifier falls back to 1 although 12 is still
    // present. The total still reads 2.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Speaker 12 is already initialized. Skipping new speaker.",
                                                 "Speaker bob is already initialized. Skipping new speaker.",
                                                 "Initialized with 2 known speakers, next ID will be: 1"}));
    EXPECT_EQ(m.getSpeaker("12")->name, "twelve");
}

TEST_F(SpeakerManagerTest, CreationStepsOverIdentifiersInUse) {
    auto m = database();
    m.assignSpeaker(axis(1), 2, 1);
    m.assignSpeaker(axis(2), 2, 1);
    // Loading counts only the speakers it placed, so the counter restarts at 1.
    m.initializeKnownSpeakers({known("carol", "Carol", 3)}, SpeakerInitializationMode::skip, true);
    // From 1 the search passes 1 and 2, both taken, and settles on 3. The two checks that follow
    // make sure neither was overwritten on the way.
    EXPECT_EQ(m.assignSpeaker(axis(9), 2, 1)->id, "3");
    EXPECT_EQ(m.getSpeaker("1")->currentEmbedding, axis(1));
    EXPECT_EQ(m.getSpeaker("2")->currentEmbedding, axis(2));
    EXPECT_EQ(m.assignSpeaker(axis(10), 2, 1)->id, "4");
}

TEST_F(SpeakerManagerTest, KnownSpeakerModesAgainstAPresentSpeaker) {
    using Mode = SpeakerInitializationMode;
    struct Case {
        Mode mode;
        // A present speaker is shielded in merge, overwrite and reset mode when both flags are
        // true; skip mode keeps it whatever they say.
        bool presentPermanent, preserve;
        const char* name;
        // Tells the outcomes apart: 2 is the present speaker kept, 3 the incoming one in its
        // place, and 2 + 3 = 5 a merge.
        std::int64_t updateCount;
        // Null where no warning is expected, as when reset mode clears the old speaker without a
        // word.
        const char* warning;
    };
    const Case cases[] = {
        {Mode::skip, true, true, "old", 2, "Speaker 5 is already initialized. Skipping new speaker."},
        {Mode::skip, false, false, "old", 2, "Speaker 5 is already initialized. Skipping new speaker."},
        {Mode::merge, true, true, "old", 2,
         "Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping"},
        {Mode::merge, true, false, "new", 5, "Speaker 5 is already initialized. Merging with old speaker."},
        {Mode::merge, false, true, "new", 5, "Speaker 5 is already initialized. Merging with old speaker."},
        {Mode::overwrite, true, true, "old", 2, "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
        {Mode::overwrite, true, false, "new", 3, "Speaker 5 is already initialized. Overwriting old speaker."},
        {Mode::overwrite, false, true, "new", 3, "Speaker 5 is already initialized. Overwriting old speaker."},
        {Mode::reset, true, true, "old", 2, "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
        {Mode::reset, true, false, "new", 3, nullptr},
        {Mode::reset, false, true, "new", 3, nullptr},
    };
    for (const auto& c : cases) {
        auto m = database();
        auto present = known("5", "old", 1, c.presentPermanent);
        present.updateCount = 2;
        m.upsertSpeaker(present);
        auto incoming = known("5", "new", 2);
        incoming.updateCount = 3;
        log.clear();
        m.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
        const auto stored = *m.getSpeaker("5");
        EXPECT_EQ(stored.name, c.name) << int(c.mode) << c.presentPermanent << c.preserve;
        EXPECT_EQ(stored.updateCount, c.updateCount) << int(c.mode) << c.presentPermanent << c.preserve;
        const auto logged = lines();
        // A std::string must not be compared with a null pointer, so a row without a warning
        // searches for an empty line instead.
        const bool warned = std::find(logged.begin(), logged.end(), c.warning ? c.warning : "") != logged.end();
        EXPECT_EQ(warned, c.warning != nullptr) << int(c.mode) << c.presentPermanent << c.preserve;
        // Only a speaker placed by this call counts towards the next identifier.
        const bool placed = std::string(c.name) == "new";
        // Placing speaker 5 makes the next identifier 5 + 1 = 6, and merging counts as placing.
        // After a skip or a refusal it is 1.
        EXPECT_EQ(logged.back(),
                  std::string("Initialized with 1 known speakers, next ID will be: ").append(placed ? "6" : "1"));
    }
}

TEST_F(SpeakerManagerTest, KnownSpeakerTwiceInOneList) {
    for (bool permanent : {false, true})
        for (bool preserve : {false, true}) {
            auto m = database();
            // Reset mode empties the database before the list, not before each entry, so the
            // second x meets the first. It replaces it unless the first is permanent and permanent
            // speakers are preserved.
            m.initializeKnownSpeakers({known("x", "first", 1, permanent), known("x", "second", 2)},
                                      SpeakerInitializationMode::reset, preserve);
            EXPECT_EQ(m.getSpeaker("x")->name, permanent && preserve ? "first" : "second") << permanent << preserve;
        }
    auto m = database();
    log.clear();
    // A wrong length is refused before the identifier counts, so the next one is 1 and not 10.
    m.initializeKnownSpeakers({Speaker("9", "short", std::vector<float>(3, 1.0f))}, SpeakerInitializationMode::skip,
                              true);
    EXPECT_EQ(m.speakerCount(), 0);
    EXPECT_EQ(lines().front(), "Skipping speaker 9 - invalid embedding size: 3");
    EXPECT_EQ(lines().back(), "Initialized with 0 known speakers, next ID will be: 1");
}

// Signed overflow is undefined behaviour in C++, so the counter must stop at the largest 64-bit
// value instead of stepping past it.
TEST_F(SpeakerManagerTest, CounterNeverOverflows) {
    auto m = database();
    // One below the largest signed 64-bit value, which leaves exactly one more number to count up
    // to.
    m.initializeKnownSpeakers({known("9223372036854775806", "almost", 1)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(m.assignSpeaker(axis(5), 2, 1)->id, "9223372036854775807");
    // The counter is spent: new voices take the lowest free numbers, never overwriting a speaker.
    EXPECT_EQ(m.assignSpeaker(axis(6), 2, 1)->id, "1");
    EXPECT_EQ(m.speakerCount(), 3);
    EXPECT_EQ(m.getSpeaker("9223372036854775807")->currentEmbedding, axis(5));
    EXPECT_EQ(m.getSpeaker("1")->currentEmbedding, axis(6));
    EXPECT_EQ(m.assignSpeaker(axis(7), 2, 1)->id, "2");
    EXPECT_EQ(m.getSpeaker("9223372036854775806")->name, "almost");

    auto upserted = database();
    upserted.upsertSpeaker(known("9223372036854775807", "max", 1));
    upserted.upsertSpeaker(known("1", "one", 1));
    upserted.upsertSpeaker(known("3", "three", 1));
    // Upserting the largest number spends the counter as well. With 1 and 3 taken, the lowest free
    // numbers are 2 and then 4.
    EXPECT_EQ(upserted.assignSpeaker(axis(6), 2, 1)->id, "2");
    EXPECT_EQ(upserted.assignSpeaker(axis(7), 2, 1)->id, "4");
    EXPECT_EQ(upserted.speakerCount(), 5);
    EXPECT_EQ(upserted.getSpeaker("3")->name, "three");
    // A full reset also revives a spent counter, so numbering begins at 1 again.
    upserted.reset(false);
    EXPECT_EQ(upserted.assignSpeaker(axis(6), 2, 1)->id, "1");
    EXPECT_EQ(upserted.assignSpeaker(axis(7), 2, 1)->id, "2");
}

}  // namespace
}  // namespace vocalith
