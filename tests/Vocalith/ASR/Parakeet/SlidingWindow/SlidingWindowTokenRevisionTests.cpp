/*
 * Tests the cursor that numbers successive token revisions and refuses one that does not fit the
 * history. Each next() call states how many tokens existed before, how many are retained and how
 * many are now stable, along with the audio window and its centre. An accepted call returns the
 * revision and advances the cursor; a refused one must throw and leave the cursor equal to what it
 * was. The second test starts each table row from a copy of one prepared cursor, so rows cannot
 * affect each other.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using vocalith::SampleRange;
using vocalith::SlidingWindowTokenCursor;
using vocalith::SlidingWindowTokenStreamError;
using vocalith::TokenTiming;

// A negative end stands for "not given" and becomes start + 0.08, so a start of 0.5 ends at 0.58.
// A test therefore cannot pass a negative end through this helper.
TokenTiming token(int64_t id, double start, double end = -1, float confidence = 0.5f) {
    return {"t" + std::to_string(id), id, start, end < 0 ? start + 0.08 : end, confidence};
}

TEST(SlidingWindowTokenCursor, RevisionsFollowOneAnother) {
    auto cursor = SlidingWindowTokenCursor::fresh();
    // 36 characters is the length of a UUID in text form; the next check shows that each fresh
    // cursor gets its own.
    EXPECT_EQ(cursor.jobID.size(), 36u);
    EXPECT_NE(cursor.jobID, SlidingWindowTokenCursor::fresh().jobID);
    // After the tokens come the previous, retained and stable counts, the window, the centre, then
    // the terminal and confirmed flags.
    const auto first = cursor.next({token(1, 0.1), token(2, 0.2)}, 0, 0, 1, {0, 100}, {0, 80}, false, true);
    EXPECT_EQ(first.revision.ordinal, 1);
    EXPECT_EQ(first.revision.previousTokenCount, 0);
    EXPECT_EQ(first.revision.retainedTokenCount, 0);
    EXPECT_EQ(first.revision.jobID, cursor.jobID);
    EXPECT_TRUE(first.isConfirmed);
    // Retains one of the two earlier tokens and adds one, so the second is replaced and the count
    // stays 1 + 1 = 2.
    const auto second = cursor.next({token(3, 0.3)}, 2, 1, 1, {20, 150}, {80, 150}, false, false);
    EXPECT_EQ(second.revision.ordinal, 2);
    EXPECT_EQ(second.revision.previousTokenCount, 2);  // first's retained + its tokens
    EXPECT_EQ(cursor.count, 2);
    // A terminal revision may carry no tokens, provided that what it retains is stable: here 2 of
    // 2.
    const auto terminal = cursor.next({}, 2, 2, 2, {20, 150}, {80, 150}, true, false);
    EXPECT_TRUE(terminal.revision.isTerminal);
    EXPECT_TRUE(cursor.isTerminal);
}

TEST(SlidingWindowTokenCursor, EachLineageRuleRefusesAndLeavesTheCursor) {
    // Cursor before each case: ordinal 1, count 4, stable 2, window [100, 300), centre [150, 250).
    auto base = SlidingWindowTokenCursor::fresh();
    base.next({token(1, 0.1), token(2, 0.2), token(3, 0.3), token(4, 0.4)}, 0, 0, 2, {100, 300}, {150, 250}, false,
              false);
    struct Case {
        const char* rule;
        std::vector<TokenTiming> tokens;
        int64_t previous, retained, stable;
        SampleRange window, center;
        bool terminal;
        bool accepted;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A valid step from the base: both centre edges move forward, 150 to 250 and 250 to 350, and
    // the centre lies inside the window. Rows vary these to break a single bound.
    const SampleRange w{100, 400}, c{250, 350};
    // The resulting count is retained plus new tokens. With 4 retained and 1 new it is 5, so a
    // stable count of 6 is refused, and a terminal revision needs exactly 5 because nothing may
    // stay revisable. The overflow row adds one token to the largest retained count. Limits
    // themselves are allowed: confidences 0 and 1 and equal starts are accepted.
    const Case cases[] = {
        {"valid", {token(5, 0.5)}, 4, 4, 3, w, c, false, true},
        {"2 overflow", {token(5, 0.5)}, 4, std::numeric_limits<int64_t>::max(), 3, w, c, false, false},
        {"3 previous differs", {}, 3, 3, 3, w, c, false, false},
        {"4 retained below stable", {token(5, 0.5)}, 4, 1, 2, w, c, false, false},
        {"4 retained above previous", {token(5, 0.5)}, 4, 5, 2, w, c, false, false},
        {"5 stable moves back", {token(5, 0.5)}, 4, 4, 1, w, c, false, false},
        {"6 stable beyond result", {token(5, 0.5)}, 4, 4, 6, w, c, false, false},
        {"7 terminal leaves revisable tokens", {token(5, 0.5)}, 4, 4, 4, w, c, true, false},
        {"7 terminal with all stable", {token(5, 0.5)}, 4, 4, 5, w, c, true, true},
        {"8 window starts below 0", {}, 4, 4, 2, {-1, 400}, c, false, false},
        {"8 centre starts before window", {}, 4, 4, 2, {260, 400}, c, false, false},
        {"8 centre ends after window", {}, 4, 4, 2, {100, 340}, c, false, false},
        {"9 centre start moves back", {}, 4, 4, 2, w, {149, 350}, false, false},
        {"9 centre end moves back", {}, 4, 4, 2, w, {250, 249}, false, false},
        {"10 negative start", {token(5, -0.1, 0.1)}, 4, 4, 2, w, c, false, false},
        {"10 infinite start", {token(5, inf, inf)}, 4, 4, 2, w, c, false, false},
        {"10 end before start", {token(5, 0.5, 0.4)}, 4, 4, 2, w, c, false, false},
        {"10 confidence 1.5", {token(5, 0.5, 0.6, 1.5f)}, 4, 4, 2, w, c, false, false},
        {"10 NaN confidence",
         {token(5, 0.5, 0.6, std::numeric_limits<float>::quiet_NaN())},
         4,
         4,
         2,
         w,
         c,
         false,
         false},
        {"10 confidence 0 and 1", {token(5, 0.5, 0.6, 0.0f), token(6, 0.6, 0.7, 1.0f)}, 4, 4, 2, w, c, false, true},
        {"11 equal starts", {token(5, 0.5), token(6, 0.5)}, 4, 4, 2, w, c, false, true},
        {"11 start before predecessor", {token(5, 0.5), token(6, 0.4)}, 4, 4, 2, w, c, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rule);
        // next() changes the cursor, so each row works on its own copy and base stays available
        // for the comparison after a refusal.
        auto cursor = base;
        const auto error = testsupport::caught<SlidingWindowTokenStreamError>(
            [&] { cursor.next(k.tokens, k.previous, k.retained, k.stable, k.window, k.center, k.terminal, false); });
        if (k.accepted) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(cursor.ordinal, 2);
            continue;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), SlidingWindowTokenStreamError::Case::invalidLineage);
        // Compares the whole cursor, so a partial update made before the throw would be noticed.
        EXPECT_EQ(cursor, base);
    }
    // 1: nothing follows a terminal revision.
    auto ended = base;
    // Reusing the base window and centre is allowed, since equal edges do not move back. All 4
    // tokens are stable, so this terminal step is accepted.
    ended.next({}, 4, 4, 4, base.window, base.center, true, false);
    const auto afterEnd = ended;
    EXPECT_THROW(ended.next({}, 4, 4, 4, base.window, base.center, false, false), SlidingWindowTokenStreamError);
    EXPECT_EQ(ended, afterEnd);
    // 2: the ordinal cannot overflow.
    auto last = base;
    // The remaining arguments of the call below form a valid step, leaving the ordinal as the sole
    // reason for refusal.
    last.ordinal = std::numeric_limits<int64_t>::max();
    const auto beforeOverflow = last;
    EXPECT_THROW(last.next({}, 4, 4, 4, base.window, base.center, false, false), SlidingWindowTokenStreamError);
    EXPECT_EQ(last, beforeOverflow);
}

}  // namespace
