/*
 * Pins the exact results, thresholds and log text of the SpeakerUtilities functions, from distance
 * and validation up to creating, updating and merging speakers. Most tests run small tables of
 * inputs, call a function and compare its return value, and several also compare what was logged.
 * The fixture's log capture is shared by the steps of one test, so it is cleared before a step
 * whose output is compared as a full list. Later tests rely on rules set by earlier ones:
 * embeddings are checked for magnitude and scaled to unit length before they are stored or
 * blended.
 */
#include "Vocalith/Speaker/SpeakerUtilities.hpp"
#include "tests/Vocalith/Speaker/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace SU = SpeakerUtilities;
using speakertest::atDistance;
using speakertest::axis;
using std::chrono::seconds;
constexpr float kUtilitiesInf = std::numeric_limits<float>::infinity();
constexpr float kUtilitiesNaN = std::numeric_limits<float>::quiet_NaN();
using speakertest::t0;
using speakertest::uuid;

class SpeakerUtilitiesTest : public ::testing::Test {
protected:
    // Comparing the full list makes an unexpected extra line fail a test just as a missing one
    // does.
    std::vector<std::string> lines() const { return log.all("SpeakerUtilities"); }
    testsupport::LogCapture log;
};

TEST_F(SpeakerUtilitiesTest, CosineDistance) {
    struct Case {
        std::vector<float> a, b;
        float expected;
        std::vector<std::string> logged;
    };
    // The {3, 0} and {1, 1} row works out as 1 - 3 / (3 * 1.414), about 0.293. NaN must land in
    // the zero magnitude branch, which a plain comparison with zero would miss because NaN equals
    // nothing. The 1e-30 row depends on float sums: its square, 1e-60, would survive in double and
    // change the outcome.
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0, {}},
        {{0.6f, 0.8f}, {0.6f, 0.8f}, 0, {}},
        {{1, 0}, {-1, 0}, 2, {}},
        {{0.6f, 0.8f}, {-0.8f, 0.6f}, 1, {}},
        {{2, 0}, {0, 3}, 1, {}},
        // Not unit length: divided by the norms.
        {{3, 0}, {1, 1}, 1 - 3 / (3 * std::sqrt(2.0f)), {}},
        {{1}, {1, 0}, kUtilitiesInf, {"Invalid embeddings: a.count=1, b.count=2"}},
        {{}, {}, kUtilitiesInf, {"Invalid embeddings: a.count=0, b.count=0"}},
        {{0, 0}, {1, 0}, kUtilitiesInf, {"Zero magnitude embedding detected"}},
        {{kUtilitiesNaN, 0}, {1, 0}, kUtilitiesInf, {"Zero magnitude embedding detected"}},
        // Squares that underflow to a zero sum.
        {{1e-30f, 0}, {1, 0}, kUtilitiesInf, {"Zero magnitude embedding detected"}},
    };
    for (const auto& c : cases) {
        log.clear();
        const float distance = SU::cosineDistance(c.a, c.b);
        // Infinity minus infinity is NaN, so a tolerance means nothing here and equality is used
        // instead.
        if (std::isinf(c.expected))
            EXPECT_EQ(distance, c.expected);
        else
            EXPECT_NEAR(distance, c.expected, 1e-6);
        EXPECT_EQ(lines(), c.logged);
    }
    // Unequal lengths are refused even when both vectors are valid unit vectors; axis gives 256
    // values unless told otherwise.
    std::vector<float> a256 = axis(0), b192 = axis(0, 192);
    log.clear();
    EXPECT_EQ(SU::cosineDistance(a256, b192), kUtilitiesInf);
    EXPECT_EQ(lines(), std::vector<std::string>{"Invalid embeddings: a.count=256, b.count=192"});
}

TEST_F(SpeakerUtilitiesTest, NearUnitVectorsUseTheBareDotProduct) {
    // Sums of squares 1.0005 and 0.9995: similarity is the dot product without division.
    const std::vector<float> a{std::sqrt(1.0005f), 0}, b{std::sqrt(0.9995f), 0};
    const float dot = a[0] * b[0];
    EXPECT_EQ(SU::cosineDistance(a, b), 1 - dot);
    // Guards the check above: if the product rounded to exactly 1, dividing by the norms would
    // give the same answer and the two paths could not be told apart.
    EXPECT_NE(1 - dot, 0.0f);
    // Just outside the tolerance the norms divide the product back to 0.
    const std::vector<float> c{std::sqrt(1.002f), 0};
    // EXPECT_FLOAT_EQ allows only a few units in the last place, which near 0 is almost nothing.
    // Adding 1 moves the comparison to a scale where ordinary rounding passes.
    EXPECT_FLOAT_EQ(SU::cosineDistance(c, b) + 1, 1.0f);
    // Similarity above 1 is clipped.
    EXPECT_EQ(SU::cosineDistance(a, a), 0.0f);
}

TEST_F(SpeakerUtilitiesTest, ValidateEmbedding) {
    struct Case {
        std::vector<float> embedding;
        bool valid;
        std::vector<std::string> logged;
    };
    // The rows fix the order of checks: emptiness, then magnitude, then finiteness. NaN gives a
    // NaN magnitude and is reported as low, while infinity passes the minimum of 0.1 and is caught
    // only by the last check. {0.3, 0.4} passes with magnitude 0.5.
    const Case cases[] = {
        {{0.3f, 0.4f}, true, {}},
        {{}, false, {"Empty embedding"}},
        {{0.05f}, false, {"Low magnitude embedding: 0.05"}},
        {{0.0f}, false, {"Low magnitude embedding: 0.0"}},
        {{kUtilitiesNaN, 1}, false, {"Low magnitude embedding: nan"}},
        {{kUtilitiesInf, 1}, false, {"Embedding contains NaN or Inf"}},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(SU::validateEmbedding(c.embedding, 0.1f), c.valid);
        EXPECT_EQ(lines(), c.logged);
    }
}

TEST_F(SpeakerUtilitiesTest, AssignmentDecisions) {
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // A very close match skips the minimum duration: 0.15 is assigned at 0.5 s, while 0.2 already
    // takes the ordinary path. Updating is stricter than assigning: at 0.45 a segment of 4.0 s or
    // more is needed, so 3.9 assigns without updating, and at 0.5 even 5 s does not update.
    const Case cases[] = {
        {0.15f, 0.5f, true, false, "Very high confidence match"},
        {0.15f, 4.0f, true, true, "Very high confidence match"},
        {0.5f, 5, true, false, "Sufficient confidence and duration"},
        {0.45f, 5, true, true, "Sufficient confidence and duration"},
        {0.45f, 3.9f, true, false, "Sufficient confidence and duration"},
        {0.2f, 1.0f, true, false, "Sufficient confidence and duration"},
        {0.5f, 0.8f, false, false, "Duration too short"},
        {0.65f, 5, false, false, "Distance too far"},
        {0.7f, 5, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        const auto d = SU::shouldAssignSpeaker(c.distance, c.duration, SU::AssignmentConfig::macOS);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.duration;
        // Confidence is filled in for refusals too, so 0.7 gives 0.3 with no assignment.
        EXPECT_EQ(d.confidence, 1 - c.distance);
    }
    EXPECT_EQ(SU::shouldAssignSpeaker(0.6f, 5, SU::AssignmentConfig::iOS).reason, "Distance too far");
    EXPECT_EQ(SU::AssignmentConfig::current, SU::AssignmentConfig::macOS);
}

TEST_F(SpeakerUtilitiesTest, FindClosestSpeaker) {
    const std::vector<Speaker> candidates{Speaker("a", "A", axis(1)), Speaker("b", "B", axis(2)),
                                          Speaker("c", "C", axis(0))};
    std::vector<float> query(256, 0.0f);
    // The query lies midway between a and b, at about 0.293 from both, so the tie must go to the
    // earlier candidate.
    query[1] = query[2] = 1;
    EXPECT_EQ(SU::findClosestSpeaker(query, candidates).speaker->id, "a");
    EXPECT_EQ(SU::findClosestSpeaker(axis(0), candidates).speaker->id, "c");
    const auto none = SU::findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker);
    EXPECT_EQ(none.distance, kUtilitiesInf);
    // A zero query is infinitely far from each candidate, and an infinite distance must not count
    // as a match.
    EXPECT_FALSE(SU::findClosestSpeaker(std::vector<float>(256, 0.0f), candidates).speaker);
}

TEST_F(SpeakerUtilitiesTest, SpeakerCreation) {
    const auto config = SU::AssignmentConfig::macOS;
    const auto shortOne = SU::validateSpeakerCreation("7", std::nullopt, 3.0f, axis(0), config);
    ASSERT_TRUE(std::holds_alternative<SU::SpeakerCreationFailure>(shortOne));
    EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(shortOne).reason, "Duration 3.0 < minimum 4.0");
    // Five seconds clears the duration check, so the failure comes from the magnitude, sqrt(4 *
    // 0.0001) = 0.02.
    const auto weak = SU::validateSpeakerCreation("7", std::nullopt, 5, std::vector<float>(4, 0.01f), config);
    EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(weak).reason, "Invalid embedding: failed quality checks");
    // Exactly 4.0 s is accepted, so the minimum is inclusive. With no name given, one is built
    // from the id, and {0, 3, 4} is divided by its length 5.
    const auto ok = SU::validateSpeakerCreation("7", std::nullopt, 4.0f, {0, 3, 4}, config);
    const auto& params = std::get<SU::SpeakerCreationParams>(ok);
    EXPECT_EQ(params.name, "Speaker 7");
    EXPECT_EQ(params.embedding, (std::vector<float>{0, 0.6f, 0.8f}));
    EXPECT_EQ(params.createdAt, params.updatedAt);

    log.clear();
    EXPECT_FALSE(SU::createSpeaker("7", "Ann", 1, axis(0), config));
    EXPECT_EQ(lines(), std::vector<std::string>{"Failed to create speaker: Duration 1.0 < minimum 4.0"});
    const auto made = SU::createSpeaker("7", "Ann", 4.5f, {0, 3, 4}, config);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "Ann");
    EXPECT_EQ(made->duration, 4.5f);
    EXPECT_FALSE(made->isPermanent);
    EXPECT_EQ(made->updateCount, 1);
    EXPECT_EQ(made->currentEmbedding, (std::vector<float>{0, 0.6f, 0.8f}));
}

TEST_F(SpeakerUtilitiesTest, UpdateEmbedding) {
    // Both inputs are normalised before blending and the weight applies to the current one: 0.75
    // and 0.25, then divided by sqrt(0.625) to give about 0.949 and 0.316. Blending the raw
    // vectors would give 1.5 and 1.25, a different direction.
    const auto blended = SU::updateEmbedding({2, 0}, {0, 5}, 0.75f);
    ASSERT_TRUE(blended);
    EXPECT_FLOAT_EQ((*blended)[0], 0.75f / std::sqrt(0.625f));
    EXPECT_FLOAT_EQ((*blended)[1], 0.25f / std::sqrt(0.625f));
    // Three refusals: an empty current embedding, unequal lengths, and a new embedding whose
    // magnitude is too small.
    for (const auto& [current, next] :
         {std::pair<std::vector<float>, std::vector<float>>{{}, {1}}, {{1, 0}, {1}}, {{1, 0}, {0.01f, 0}}}) {
        log.clear();
        EXPECT_FALSE(SU::updateEmbedding(current, next, 0.9f));
        EXPECT_EQ(lines().back(), "Invalid embeddings for update");
    }
}

TEST_F(SpeakerUtilitiesTest, RawEmbeddingHistory) {
    // Ids run from 0 in insertion order while timestamps and embeddings are identical, so the
    // first id left shows which entry was dropped.
    auto history = [](int n) {
        std::vector<RawEmbedding> list;
        for (int i = 0; i < n; ++i) list.push_back(RawEmbedding(uuid(i), axis(1), t0));
        return list;
    };
    struct Case {
        int size;
        std::size_t after;
        bool recalculate;
        const char* first;
    };
    // At the cap of 50, adding one drops the oldest, so the size stays 50 and the list starts at
    // id 1. Growing from 1 to 2 entries does not ask for a recalculation, but growing from 2 to 3
    // does.
    for (const auto& c :
         {Case{50, 50, true, "1"}, Case{1, 2, false, "0"}, Case{2, 3, true, "0"}, Case{0, 1, false, "99"}}) {
        const auto added = SU::addRawEmbedding(history(c.size), uuid(99), {0, 2}, t0, 50);
        ASSERT_TRUE(added);
        EXPECT_EQ(added->updated.size(), c.after);
        EXPECT_EQ(added->shouldRecalculate, c.recalculate);
        EXPECT_EQ(added->updated.front().segmentId, uuid(std::stoi(c.first)));
        EXPECT_EQ(added->updated.back().embedding, (std::vector<float>{0, 1}));
    }
    log.clear();
    EXPECT_FALSE(SU::addRawEmbedding(history(3), uuid(5), {0.01f}, t0, 50));
    EXPECT_EQ(lines().back(), "Invalid embedding for segment " + uuid(5));

    const auto removed = SU::removeRawEmbedding(history(2), uuid(1));
    EXPECT_EQ(removed.updated.size(), 1u);
    EXPECT_EQ(removed.removed->segmentId, uuid(1));
    // Removal asks for a recalculation while an entry remains; emptying the list or missing the id
    // does not.
    EXPECT_TRUE(removed.shouldRecalculate);
    EXPECT_FALSE(SU::removeRawEmbedding(history(1), uuid(0)).shouldRecalculate);
    const auto missing = SU::removeRawEmbedding(history(2), uuid(7));
    EXPECT_EQ(missing.updated.size(), 2u);
    EXPECT_FALSE(missing.removed);
    EXPECT_FALSE(missing.shouldRecalculate);
}

TEST_F(SpeakerUtilitiesTest, UpdateSpeakerWithSegment) {
    const std::vector<RawEmbedding> history{RawEmbedding(uuid(1), axis(1, 4), t0)};
    // This call fails on duration, 0.5 s against a minimum of 1.0, and the next fails on the weak
    // embedding although its duration is enough.
    EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(1, 4), history, 2, 0.5f, axis(2, 4), uuid(2), 0.9f, 1.0f));
    EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(1, 4), history, 2, 2, {0, 0, 0.01f, 0}, uuid(2), 0.9f, 1.0f));
    // Durations add to 2 + 1.5 = 3.5. {0, 0, 3, 0} becomes a unit vector, and an even blend of two
    // perpendicular unit vectors leaves sqrt(0.5) on each axis.
    const auto result = SU::updateSpeakerWithSegment(axis(1, 4), history, 2, 1.5f, {0, 0, 3, 0}, uuid(2), 0.5f, 1.0f);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->updatedRawEmbeddings.size(), 2u);
    EXPECT_EQ(result->updatedDuration, 3.5f);
    EXPECT_FALSE(result->shouldRecalculate);
    ASSERT_TRUE(result->updatedMainEmbedding);
    EXPECT_FLOAT_EQ((*result->updatedMainEmbedding)[1], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ((*result->updatedMainEmbedding)[2], std::sqrt(0.5f));
    // A main embedding of another length fails the blend but the history still grows.
    const auto partial = SU::updateSpeakerWithSegment(axis(1, 3), history, 2, 1.5f, {0, 0, 3, 0}, uuid(2), 0.5f, 1.0f);
    ASSERT_TRUE(partial);
    // A returned result does not promise a main embedding, so callers must test this field
    // separately.
    EXPECT_FALSE(partial->updatedMainEmbedding);
    EXPECT_EQ(partial->updatedRawEmbeddings.size(), 2u);
}

TEST_F(SpeakerUtilitiesTest, MergeSpeakersAndAverages) {
    std::vector<RawEmbedding> one, two;
    // The lists interleave in time, one on even seconds 0 to 58 and two on odd seconds 1 to 59.
    for (int i = 0; i < 30; ++i) {
        one.push_back(RawEmbedding(uuid(i), axis(1, 4), t0 + seconds(2 * i)));
        two.push_back(RawEmbedding(uuid(100 + i), axis(2, 4), t0 + seconds(2 * i + 1)));
    }
    // Of 60 entries the newest 50 stay, newest first, covering seconds 59 down to 10. That leaves
    // 25 from each speaker, which is why the two components of the new embedding match.
    const auto full = SU::mergeSpeakers(one, 1, two, 2, 50);
    ASSERT_EQ(full.mergedRaw.size(), 50u);
    EXPECT_EQ(full.mergedRaw.front().timestamp, t0 + seconds(59));
    EXPECT_EQ(full.mergedRaw.back().timestamp, t0 + seconds(10));
    EXPECT_EQ(full.mergedDuration, 3);
    ASSERT_TRUE(full.newMainEmbedding);
    EXPECT_FLOAT_EQ((*full.newMainEmbedding)[1], (*full.newMainEmbedding)[2]);

    // Under the cap nothing is sorted: the second list simply follows the first, so index 10 holds
    // id 100 although its timestamp is second 1.
    const auto small = SU::mergeSpeakers({one.begin(), one.begin() + 10}, 1, {two.begin(), two.begin() + 5}, 2, 50);
    ASSERT_EQ(small.mergedRaw.size(), 15u);
    EXPECT_EQ(small.mergedRaw[0].segmentId, uuid(0));
    EXPECT_EQ(small.mergedRaw[10].segmentId, uuid(100));
    EXPECT_FALSE(SU::mergeSpeakers({}, 1, {}, 2, 50).newMainEmbedding);
    EXPECT_TRUE(SU::mergeSpeakers(one, 1, two, 2, 0).mergedRaw.empty());

    EXPECT_EQ(*SU::averageEmbeddings({axis(0), axis(0, 192)}), axis(0));
    // The first vector sets the length, so {1} is skipped. The rest are averaged unscaled to {1.5,
    // 2} and then divided by 2.5; normalising them first would give two equal components.
    const auto mean = *SU::averageEmbeddings({{3, 0}, {0, 4}, {1}});
    ASSERT_EQ(mean.size(), 2u);
    EXPECT_FLOAT_EQ(mean[0], 0.6f);
    EXPECT_FLOAT_EQ(mean[1], 0.8f);
    EXPECT_FALSE(SU::averageEmbeddings({}));
    // An empty first vector yields no average, even with a usable one after it.
    EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}));
}

}  // namespace
}  // namespace vocalith
