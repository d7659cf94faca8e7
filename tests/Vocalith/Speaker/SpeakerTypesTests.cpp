/*
 * Checks speaker records as plain values, without a manager: construction, the energy gate, the
 * capped history and its mean, blending, merging, identity and JSON. Vectors of a few floats keep
 * the expected results small enough to work out by hand. Some tests go through the methods that
 * recompute the main embedding, while others push straight into rawEmbeddings to set up a state
 * without that recomputation. Many records start with updatedAt at the fixed past moment t0, so a
 * change made by a method shows as a later time.
 */
#include "Vocalith/Speaker/SpeakerTypes.hpp"
#include "tests/Vocalith/Speaker/SpeakerTestSupport.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

namespace vocalith {
namespace {

using speakertest::axis;
using std::chrono::seconds;

using speakertest::t0;
using speakertest::uuid;

// With the default time entries are equally old, which suits tests where age plays no part;
// MergeWith passes its own times. Tests that need exact floats in an entry fill its fields
// directly instead.
RawEmbedding raw(std::string id, std::vector<float> embedding, Date at = t0) {
    return RawEmbedding(std::move(id), embedding, at);
}

TEST(Speaker, CreationDefaults) {
    const Speaker s(std::nullopt, std::nullopt, {3, 4});
    // A missing identifier is replaced by a UUID in text form, 32 digits and 4 hyphens, and a
    // missing name by that identifier.
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.name, s.id);
    // Equality needs a single clock reading for both fields, since two readings could differ.
    EXPECT_EQ(s.createdAt, s.updatedAt);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    // The constructor normalises: (3, 4) has length 5 and becomes (0.6, 0.8).
    EXPECT_EQ(s.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_NE(Speaker(std::nullopt, std::nullopt, {1}).id, s.id);

    const Speaker named("7", "Ann", {0, 2}, 3.5f, t0, t0 + seconds(5), true);
    EXPECT_EQ(named.id, "7");
    EXPECT_EQ(named.name, "Ann");
    EXPECT_EQ(named.duration, 3.5f);
    EXPECT_EQ(named.createdAt, t0);
    EXPECT_EQ(named.updatedAt, t0 + seconds(5));
    EXPECT_TRUE(named.isPermanent);
}

// Two floats whose sum of squares, taken left to right, is 0.01f exactly: the embedding sits on the gate.
std::vector<float> onTheGate() {
    // In exact arithmetic 0.06² + 0.08² = 0.01, but rounding may miss the float 0.01f. So x creeps
    // upwards one float at a time until some y near the root hits it.
    for (float x = 0.06f; x < 0.0601f; x = std::nextafter(x, 1.0f)) {
        float y = std::sqrt(0.01f - x * x);
        for (int k = 0; k < 8; ++k, y = std::nextafter(y, 1.0f))
            if (x * x + y * y == 0.01f) return {x, y};
        // Back to the root, since the loop above has moved y; this time the floats below it are
        // tried.
        y = std::sqrt(0.01f - x * x);
        for (int k = 0; k < 8; ++k, y = std::nextafter(y, 0.0f))
            if (x * x + y * y == 0.01f) return {x, y};
    }
    ADD_FAILURE() << "no pair on the gate";
    return {0.06f, 0.08f};
}

TEST(Speaker, EnergyGate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto gate = onTheGate();
    // Three ways to fail a strict energy > 0.01f: exactly equal, NaN, for which the comparison is
    // false, and zero.
    for (const auto& embedding : {gate, std::vector<float>{nan, 1}, std::vector<float>{0, 0}}) {
        Speaker s("1", "one", {1, 0}, 2, t0, t0);
        // The fields are set directly so the gate sees exactly these floats.
        RawEmbedding entry;
        entry.segmentId = uuid(1);
        entry.embedding = embedding;
        s.addRawEmbedding(entry);
        // The gate has to come before any other change. Otherwise the duration would become 2 + 1
        // = 3 and the update count 2, although the embedding was refused.
        s.updateMainEmbedding(1, embedding, uuid(2), 0.9f);
        EXPECT_TRUE(s.rawEmbeddings.empty());
        EXPECT_EQ(s.currentEmbedding, (std::vector<float>{1, 0}));
        EXPECT_EQ(s.duration, 2);
        EXPECT_EQ(s.updateCount, 1);
        EXPECT_EQ(s.updatedAt, t0);
    }
    // One step above the gate is accepted.
    Speaker s("1", "one", {1, 0}, 2, t0, t0);
    RawEmbedding entry;
    entry.segmentId = uuid(1);
    entry.embedding = gate;
    // The sum starts exactly on the gate, so the loop runs at least once and stops at the first
    // float that lifts it above.
    while (!(entry.embedding[0] * entry.embedding[0] + entry.embedding[1] * entry.embedding[1] > 0.01f))
        entry.embedding[1] = std::nextafter(entry.embedding[1], 1.0f);
    s.addRawEmbedding(entry);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);
    EXPECT_GT(s.updatedAt, t0);
}

TEST(Speaker, HistoryCapAndMean) {
    Speaker s("1", "one", axis(0, 4), 0, t0, t0);
    // Even numbers go to axis 0 and odd ones to axis 1, 25 each, which fills the history to its
    // cap of 50.
    for (int i = 0; i < 50; ++i) s.addRawEmbedding(raw(uuid(i), axis(i % 2, 4)));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    s.addRawEmbedding(raw(uuid(50), axis(2, 4)));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    // The oldest entry, number 0 on axis 0, made room for number 50.
    EXPECT_EQ(s.rawEmbeddings.front().segmentId, uuid(1));
    EXPECT_EQ(s.rawEmbeddings.back().segmentId, uuid(50));
    // 24 entries on axis 0, 25 on axis 1, one on axis 2: the normalised mean.
    const float norm = std::sqrt(24.0f * 24 + 25 * 25 + 1);
    EXPECT_NEAR(s.currentEmbedding[0], 24 / norm, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], 25 / norm, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[2], 1 / norm, 1e-6);
    // Adding to the history recomputes the embedding but is not counted as an update;
    // updateMainEmbedding does the counting.
    EXPECT_EQ(s.updateCount, 1);

    // A longer decoded history keeps its length: one out per one in.
    s.rawEmbeddings.resize(50);
    // Pushing directly bypasses the cap and leaves 60 entries, as decoding could.
    for (int i = 0; i < 10; ++i) s.rawEmbeddings.push_back(raw(uuid(100 + i), axis(3, 4)));
    s.addRawEmbedding(raw(uuid(200), axis(3, 4)));
    EXPECT_EQ(s.rawEmbeddings.size(), 60u);

    // Entries of another length are left out of the mean.
    Speaker mixed("2", "two", axis(0, 4), 0, t0, t0);
    mixed.addRawEmbedding(raw(uuid(1), axis(1, 4)));
    // The main embedding has length 4, so this entry of length 3 cannot be averaged with the rest.
    mixed.addRawEmbedding(raw(uuid(2), axis(0, 3)));
    EXPECT_EQ(mixed.currentEmbedding, axis(1, 4));
}

TEST(Speaker, RemoveRawEmbedding) {
    Speaker s("1", "one", axis(0, 4), 0, t0, t0);
    s.addRawEmbedding(raw(uuid(1), axis(1, 4)));
    s.addRawEmbedding(raw(uuid(2), axis(2, 4)));
    // An unknown identifier yields an empty result and changes nothing.
    EXPECT_FALSE(s.removeRawEmbedding(uuid(9)));
    // The removed entry is handed back, and the mean is taken again over what remains, here axis 1
    // alone.
    const auto removed = s.removeRawEmbedding(uuid(2));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->embedding, axis(2, 4));
    EXPECT_EQ(s.currentEmbedding, axis(1, 4));
    // The last entry goes; the main embedding stays.
    EXPECT_TRUE(s.removeRawEmbedding(uuid(1)));
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.currentEmbedding, axis(1, 4));
}

TEST(Speaker, UpdateMainEmbedding) {
    Speaker empty("1", "one", axis(0, 4), 1, t0, t0);
    // The input of length 3 is normalised to axis 1. As the sole history entry it is also the
    // mean, so the blend is axis 1 again and nothing of the old axis 0 is left.
    empty.updateMainEmbedding(2, {0, 3, 0, 0}, uuid(1), 0.9f);
    EXPECT_EQ(empty.rawEmbeddings.size(), 1u);
    EXPECT_EQ(empty.currentEmbedding, axis(1, 4));
    EXPECT_EQ(empty.duration, 3);
    EXPECT_EQ(empty.updateCount, 2);
    EXPECT_GT(empty.updatedAt, t0);

    // The blend starts from the mean of the history just extended, not from the old main embedding.
    Speaker s("1", "one", axis(3, 4), 0, t0, t0);
    // Pushed directly so that the main embedding stays on axis 3, at odds with the history. Any
    // trace of axis 3 in the result would show that the blend started from the old value.
    s.rawEmbeddings.push_back(raw(uuid(1), axis(0, 4)));
    s.updateMainEmbedding(1, axis(1, 4), uuid(2), 0.9f);
    // Mean (½, ½) normalised to (0.7071, 0.7071); blend 0.9 of it with 0.1 of axis 1.
    const float m = 1 / std::sqrt(2.0f);
    // The blend is about (0.636, 0.736) with length 0.973, so the expected result is about (0.654,
    // 0.757).
    const float a = 0.9f * m, b = 0.9f * m + 0.1f, n = std::sqrt(a * a + b * b);
    EXPECT_NEAR(s.currentEmbedding[0], a / n, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], b / n, 1e-6);
    EXPECT_EQ(s.currentEmbedding[3], 0);

    // Another length: added, mean of the old length only, no blend; duration and count still move.
    Speaker other("2", "two", axis(0, 4), 1, t0, t0);
    other.rawEmbeddings.push_back(raw(uuid(1), axis(2, 4)));
    other.updateMainEmbedding(1, axis(0, 3), uuid(2), 0.9f);
    EXPECT_EQ(other.rawEmbeddings.size(), 2u);
    // The main embedding still moves from axis 0 to axis 2, because the mean over entries of the
    // old length is recomputed even when the blend is left out.
    EXPECT_EQ(other.currentEmbedding, axis(2, 4));
    EXPECT_EQ(other.duration, 2);
    EXPECT_EQ(other.updateCount, 2);

    // At the largest value the count stays where it is, since adding one would overflow.
    other.updateCount = std::numeric_limits<std::int64_t>::max();
    other.updateMainEmbedding(1, axis(2, 4), uuid(3), 0.9f);
    EXPECT_EQ(other.updateCount, std::numeric_limits<std::int64_t>::max());
}

TEST(Speaker, MergeWith) {
    struct Case {
        int mine, theirs;
        std::size_t kept;
        // Whether the merged history exceeds 50 and is therefore sorted by time, newest first, and
        // cut. Otherwise this speaker's entries are followed by the other's in their old order.
        bool newestFirst;
    };
    // 25 + 25 lands exactly on the cap, which does not yet trigger sorting. 0 + 51 exceeds it with
    // entries from one side alone.
    for (const Case c :
         {Case{30, 30, 50, true}, Case{10, 5, 15, false}, Case{25, 25, 50, false}, Case{0, 51, 50, true}}) {
        Speaker a("a", "A", axis(0, 4), 2, t0, t0);
        Speaker b("b", "B", axis(1, 4), 3, t0, t0);
        a.updateCount = 4;
        b.updateCount = 6;
        // Timestamps interleave: a's entries at even seconds, b's at odd ones.
        for (int i = 0; i < c.mine; ++i) a.rawEmbeddings.push_back(raw(uuid(i), axis(0, 4), t0 + seconds(2 * i)));
        // Numbering from 100 keeps these identifiers apart from those of the first speaker.
        for (int i = 0; i < c.theirs; ++i)
            b.rawEmbeddings.push_back(raw(uuid(100 + i), axis(1, 4), t0 + seconds(2 * i + 1)));
        a.mergeWith(b);
        ASSERT_EQ(a.rawEmbeddings.size(), c.kept) << c.mine << "+" << c.theirs;
        if (c.newestFirst) {
            for (std::size_t i = 1; i < a.rawEmbeddings.size(); ++i)
                EXPECT_GT(a.rawEmbeddings[i - 1].timestamp, a.rawEmbeddings[i].timestamp);
            // The 50 newest of 2·max entries are those from 2·max − 50 seconds on.
            const int count = c.mine + c.theirs;
            // For 30 + 30 the times run from 0 to 59 s and the oldest one kept is 60 - 50 = 10 s.
            // For 0 + 51 they are odd, 1 to 101 s; the first is dropped, leaving 2 * 1 + 1 = 3 s.
            EXPECT_EQ(a.rawEmbeddings.back().timestamp, t0 + seconds(c.mine ? count - 50 : 2 * (count - 50) + 1));
        } else {
            EXPECT_EQ(a.rawEmbeddings.front().segmentId, uuid(0));
            // The other speaker's entries begin right after this one's, at index 10 for 10 + 5.
            EXPECT_EQ(a.rawEmbeddings[static_cast<std::size_t>(c.mine)].segmentId, uuid(100));
        }
        EXPECT_EQ(a.duration, 5);
        EXPECT_EQ(a.name, "A");
        // The counts are added, 4 + 6, with no extra update for the merge itself.
        EXPECT_EQ(a.updateCount, 10);
        EXPECT_EQ(a.id, "a");
    }
    Speaker a("a", "A", axis(0, 4), 2, t0, t0);
    const Speaker b("b", "B", axis(1, 4), 3, t0, t0);
    a.rawEmbeddings.push_back(raw(uuid(1), axis(2, 4)));
    a.mergeWith(b, "Merged");
    EXPECT_EQ(a.name, "Merged");
    // The main embedding is recomputed from the joined history, so it moves from axis 0 to the
    // single entry on axis 2.
    EXPECT_EQ(a.currentEmbedding, axis(2, 4));
    a.updateCount = std::numeric_limits<std::int64_t>::max();
    a.mergeWith(b);
    EXPECT_EQ(a.updateCount, std::numeric_limits<std::int64_t>::max());
    // The sum is clamped at the lower end too: the smallest value plus -1 stays the smallest.
    a.updateCount = std::numeric_limits<std::int64_t>::min();
    Speaker negative = b;
    negative.updateCount = -1;
    a.mergeWith(negative);
    EXPECT_EQ(a.updateCount, std::numeric_limits<std::int64_t>::min());
}

TEST(Speaker, EqualityAndHashByIdentifier) {
    // a and b share an identifier but differ in name, embedding and duration; c copies a's
    // contents under another identifier.
    const Speaker a("5", "Ann", {1}, 0, t0, t0), b("5", "Bob", {0, 1}, 9, t0, t0), c("6", "Ann", {1}, 0, t0, t0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Equal objects must have equal hashes, or the unordered set below could keep both a and b.
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
    const std::unordered_set<Speaker> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SendableSpeaker, IdentifiersLabelsAndEquality) {
    // One leading sign is allowed, and the whole signed 64-bit range is accepted, both ends
    // included.
    const std::pair<const char*, std::int64_t> numeric[] = {{"12", 12},
                                                            {"+7", 7},
                                                            {"-3", -3},
                                                            {"0", 0},
                                                            {"9223372036854775807", INT64_MAX},
                                                            {"-9223372036854775808", INT64_MIN}};
    for (const auto& [id, expected] : numeric) {
        EXPECT_EQ(Speaker(id, "x", {1}, 0, t0, t0).toSendable().id, expected) << id;
        EXPECT_EQ(numericSpeakerId(id), expected) << id;
    }
    // Refused are empty text, a sign without digits, spaces, a second sign, fractions, exponents,
    // hex and the first number past the 64-bit maximum.
    for (const char* id :
         {"alice", "", "+", "-", "1.5", " 1", "1 ", "+-1", "--1", "9223372036854775808", "1e3", "0x1"}) {
        EXPECT_FALSE(numericSpeakerId(id)) << id;
        const auto sendable = SendableSpeaker(Speaker(id, "x", {1}, 0, t0, t0));
        // Text that is not a number gets a derived identifier. The test fixes no value for it,
        // just that it is not negative and agrees with integerId.
        EXPECT_GE(sendable.id, 0) << id;
        EXPECT_EQ(sendable.id, SendableSpeaker::integerId(id));
    }
    // The smallest 64-bit value has no positive counterpart, so negating it would overflow; the
    // largest value stands in for it.
    EXPECT_EQ(SendableSpeaker::absoluteHash(INT64_MIN), INT64_MAX);
    EXPECT_EQ(SendableSpeaker::absoluteHash(-5), 5);
    EXPECT_EQ(SendableSpeaker::absoluteHash(5), 5);

    const auto blank = Speaker("12", "", {3, 4}, 2.5f, t0, t0 + seconds(1)).toSendable();
    EXPECT_EQ(blank.label(), "Speaker #12");
    EXPECT_EQ(blank.mainEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(blank.duration, 2.5f);
    EXPECT_EQ(blank.updatedAt, t0 + seconds(1));
    EXPECT_EQ(Speaker("12", "Zoe", {1}, 0, t0, t0).toSendable().label(), "Zoe");
    // Equality takes in the name as well as the identifier, unlike Speaker. The next check shows
    // that embedding, duration and update time do not count.
    EXPECT_NE(Speaker("12", "Zoe", {1}, 0, t0, t0).toSendable(), blank);
    EXPECT_EQ(Speaker("12", "", {9}, 9, t0, t0).toSendable(), blank);
}

TEST(Speaker, JSONRoundTripKeepsValuesAsStored) {
    Speaker s("3", "Carol", {0.6f, 0.8f}, 12.25f, t0, t0 + std::chrono::milliseconds(1500), true);
    s.updateCount = 7;
    // Neither this entry of length 5 nor the main embedding set below is normalised. They come
    // back unchanged only if encoding and decoding both leave vectors alone.
    RawEmbedding unnormalised;
    unnormalised.segmentId = uuid(4);
    unnormalised.embedding = {3, 4};
    unnormalised.timestamp = t0;
    s.rawEmbeddings.push_back(unnormalised);
    s.currentEmbedding = {0.1f, 2};

    const nlohmann::ordered_json json = s;
    // Times are written as seconds from a later zero point than Date's own, so t0 becomes
    // 1700000000 - 978307200 = 721692800.
    EXPECT_EQ(json.at("createdAt").get<double>(), 1'700'000'000.0 - 978'307'200.0);
    // The number is written in its short float form. Widened to double first, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(json.at("currentEmbedding").dump(), "[0.1,2.0]");
    EXPECT_EQ(json.at("rawEmbeddings")[0].at("segmentId"), uuid(4));

    // Going through text, not just the JSON object, also tests that the printed digits restore the
    // same floats.
    const auto decoded = nlohmann::json::parse(json.dump()).get<Speaker>();
    EXPECT_EQ(decoded.id, "3");
    EXPECT_EQ(decoded.name, "Carol");
    EXPECT_EQ(decoded.currentEmbedding, (std::vector<float>{0.1f, 2}));
    EXPECT_EQ(decoded.duration, 12.25f);
    EXPECT_EQ(decoded.createdAt, t0);
    EXPECT_EQ(decoded.updatedAt, t0 + std::chrono::milliseconds(1500));
    EXPECT_EQ(decoded.updateCount, 7);
    EXPECT_TRUE(decoded.isPermanent);
    ASSERT_EQ(decoded.rawEmbeddings.size(), 1u);
    EXPECT_EQ(decoded.rawEmbeddings[0].embedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(decoded.rawEmbeddings[0].timestamp, t0);

    auto lower = nlohmann::json::parse(json.dump());
    // Lower-case UUIDs are accepted but stored in upper case, so identifiers that differ just in
    // case compare equal after decoding.
    lower["rawEmbeddings"][0]["segmentId"] = "abcdef01-0000-4000-8000-00000000000a";
    EXPECT_EQ(lower.get<Speaker>().rawEmbeddings[0].segmentId, "ABCDEF01-0000-4000-8000-00000000000A");
}

TEST(Speaker, JSONDecodingRequiresEveryKeyOfItsType) {
    Speaker s("3", "Carol", {0.6f, 0.8f}, 1, t0, t0);
    s.rawEmbeddings.push_back(raw(uuid(1), {1, 0}));
    const auto good = nlohmann::json::parse(nlohmann::ordered_json(s).dump());
    for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                            "rawEmbeddings", "isPermanent"}) {
        // A fresh copy for each key, so that one missing key at a time is the cause of the
        // exception.
        auto missing = good;
        missing.erase(key);
        EXPECT_THROW(missing.get<Speaker>(), nlohmann::json::exception) << key;
    }
    for (const char* key : {"segmentId", "embedding", "timestamp"}) {
        auto missing = good;
        missing["rawEmbeddings"][0].erase(key);
        EXPECT_THROW(missing.get<Speaker>(), nlohmann::json::exception) << key;
    }
    struct Bad {
        const char* key;
        nlohmann::json value;
    };
    // Besides wrong types there are values that do not fit: 2^64 - 1 exceeds a signed 64-bit
    // count, 1e40 exceeds the float maximum of about 3.4e38, and 1e300 is a valid double but no
    // representable time. The library's own number conversion would turn 1.5 into 1 silently, so
    // the decoder must check for itself.
    const Bad bad[] = {
        {"id", 3},
        {"isPermanent", 1},
        {"updateCount", 1.5},
        {"updateCount", 18446744073709551615ull},
        {"duration", "1"},
        {"duration", 1e40},
        {"currentEmbedding", {1, nullptr}},
        {"createdAt", "2024-01-01"},
        {"createdAt", 1e300},
        {"rawEmbeddings", 5},
    };
    for (const auto& b : bad) {
        auto wrong = good;
        wrong[b.key] = b.value;
        EXPECT_THROW(wrong.get<Speaker>(), nlohmann::json::exception) << b.key << " " << b.value.dump();
    }
    // Plain text, a correct layout with a letter that is no hex digit, and a run of hex digits
    // without hyphens.
    for (const char* id :
         {"not-a-uuid", "00000000-0000-4000-8000-00000000000G", "00000000000000400080000000000000000a"}) {
        auto wrong = good;
        wrong["rawEmbeddings"][0]["segmentId"] = id;
        EXPECT_THROW(wrong.get<Speaker>(), nlohmann::json::exception) << id;
    }
    // The top level has to be an object; an array has no keys to look up.
    EXPECT_THROW(nlohmann::json::array().get<Speaker>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace vocalith
