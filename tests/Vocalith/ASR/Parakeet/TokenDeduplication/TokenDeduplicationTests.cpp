/*
 * Checks how tokens that a new window repeats from the previous one are found and dropped. The
 * first test runs the whole removal: a repeated punctuation mark, an overlap of the old end with
 * the new beginning, then a search for a repeated stretch near the start. The others run the three
 * searches of SequenceMatcher on short strings, with the comparison passed in as a function.
 * Matches are given as start in the first list, start in the second, and length.
 */
#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Vocalith/ASR/Parakeet/TokenDeduplication/TokenDeduplication.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <gtest/gtest.h>

namespace {

using vocalith::DeduplicatedTokens;
using vocalith::SequenceMatch;
using vocalith::SequenceMatcher;

using Timestamps = std::optional<std::vector<int64_t>>;

TEST(ParakeetTokenDeduplication, RemovesWhatTheWindowRepeats) {
    // 20 tokens with 50, 51 at 4 and 5: the stretch starts one token before the last 15.
    std::vector<int> longPrevious{100, 101, 102, 103, 50, 51};
    for (int filler = 104; filler < 118; ++filler) longPrevious.push_back(filler);
    // The last 15 of these 20 tokens begin at index 5, exactly where the stretch starts, so it is
    // just within reach. In longPrevious the same reach begins at 51 and leaves a single token,
    // too few for a match.
    std::vector<int> nearEnd(5, 0);
    nearEnd.insert(nearEnd.end(), {50, 51, 52});
    for (int filler = 100; filler < 112; ++filler) nearEnd.push_back(filler);  // 20 tokens, the stretch at 5
    const std::set<int> custom{42};
    struct Case {
        const char* name;
        std::vector<int> previous;
        std::vector<int> current;
        Timestamps previousTimestamps;
        // Times are compared along with ids: 11 against 12 passes with a tolerance of 1, while 11
        // against 16 fails with 2. When a leading mark is dropped its time must go too. In that
        // row, token 1 at time 10 would otherwise be compared with the mark's 12 and miss at
        // tolerance 0.
        Timestamps currentTimestamps;
        int64_t tolerance;
        // Empty means the default set, which holds 7883 but not 42. A mark counts as repeated on
        // its own, where other tokens need at least two in a row.
        std::optional<std::set<int>> punctuation;
        // Limits the suffix and prefix search but not the stretch search: with 2, the three shared
        // tokens 2, 3, 4 are still removed by the latter.
        int maxOverlap;
        int boundary;
        // The tokens kept and the number dropped from the front. Tokens before a stretch go with
        // it: in 8, 3, 4, 5, 6 the stretch starts at 1 and is 3 long, so 4 are dropped and 6 is
        // left.
        DeduplicatedTokens expected;
    };
    const std::vector<Case> cases{
        {"a suffix that the next window begins with", {1, 2, 3, 4}, {3, 4, 5}, {}, {}, 0, {}, 12, 20, {{5}, 2}},
        {"one shared token is no overlap", {1, 2}, {2, 3}, {}, {}, 0, {}, 12, 20, {{2, 3}, 0}},
        {"a repeated stretch near the start, with what precedes it",
         {1, 2, 3, 4, 5},
         {8, 3, 4, 5, 6},
         {},
         {},
         0,
         {},
         12,
         20,
         {{6}, 4}},
        {"the stretch must start within the boundary",
         {1, 2, 3, 4, 5},
         {8, 3, 4, 5, 6},
         {},
         {},
         0,
         {},
         12,
         1,
         {{8, 3, 4, 5, 6}, 0}},
        {"overlaps beyond maxOverlap fall back to the stretch search",
         {1, 2, 3, 4},
         {2, 3, 4, 9},
         {},
         {},
         0,
         {},
         2,
         20,
         {{9}, 3}},
        {"a repeated sentence mark", {1, 7883}, {7883, 9}, {}, {}, 0, {}, 12, 20, {{9}, 1}},
        {"a repeated mark, then a repeated stretch", {5, 6, 7883}, {7883, 5, 6, 9}, {}, {}, 0, {}, 12, 20, {{9}, 3}},
        {"the caller's punctuation set", {1, 42}, {42, 9}, {}, {}, 0, custom, 12, 20, {{9}, 1}},
        {"an id outside the default set is no mark", {1, 42}, {42, 9}, {}, {}, 0, {}, 12, 20, {{42, 9}, 0}},
        {"timestamps within tolerance match",
         {1, 2, 3},
         {2, 3, 4},
         Timestamps{{10, 11, 12}},
         Timestamps{{12, 13, 14}},
         1,
         {},
         12,
         20,
         {{4}, 2}},
        {"timestamps beyond tolerance do not",
         {1, 2, 3},
         {2, 3, 4},
         Timestamps{{10, 11, 12}},
         Timestamps{{16, 17, 18}},
         2,
         {},
         12,
         20,
         {{2, 3, 4}, 0}},
        {"timestamps of the wrong length are unknown",
         {1, 2, 3},
         {2, 3, 4},
         Timestamps{{10, 11}},
         Timestamps{{16, 17, 18}},
         2,
         {},
         12,
         20,
         {{4}, 2}},
        {"negative timestamps are unknown",
         {1, 2, 3},
         {2, 3, 4},
         Timestamps{{-1, -1, -1}},
         Timestamps{{16, 17, 18}},
         0,
         {},
         12,
         20,
         {{4}, 2}},
        {"the mark's timestamp goes with it",
         {1, 2, 7883},
         {7883, 1, 2, 5},
         Timestamps{{10, 11, 12}},
         Timestamps{{12, 10, 11, 20}},
         0,
         {},
         12,
         20,
         {{5}, 3}},
        {"only the last 15 tokens of the previous window are searched",
         longPrevious,
         {50, 51, 9},
         {},
         {},
         0,
         {},
         12,
         20,
         {{50, 51, 9}, 0}},
        {"a stretch among the last 15 is found", nearEnd, {50, 51, 52, 9}, {}, {}, 0, {}, 12, 20, {{9}, 3}},
        {"nothing before", {}, {1, 2}, {}, {}, 0, {}, 12, 20, {{1, 2}, 0}},
        {"nothing now", {1, 2}, {}, {}, {}, 0, {}, 12, 20, {{}, 0}},
    };
    // Installed before the calls, so that their messages are recorded for the checks at the end.
    auto sink = platform::MemoryLogSink::install();
    const vocalith::AppLogger logger("ASR");
    for (const Case& c : cases) {
        vocalith::ASRConfig config;
        // The boundary travels in the configuration, unlike the other limits, which are arguments.
        config.tdtConfig.boundarySearchFrames = c.boundary;
        EXPECT_EQ(
            vocalith::removeDuplicateTokenSequence(config, c.previous, c.current, c.maxOverlap, c.previousTimestamps,
                                                   c.currentTimestamps, c.tolerance, c.punctuation, logger),
            c.expected)
            << c.name;
    }
    // The result alone does not show which search found the overlap; the messages prove that both
    // paths ran. The second one belongs to the row whose stretch follows the 8.
    std::vector<std::string> messages;
    for (const auto& record : sink->records()) messages.push_back(record.message);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Found exact suffix-prefix overlap of length 2"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Found duplicate sequence length=3 at currStart=1 (boundarySearch=20)"),
              messages.end());
}

const auto same = [](char a, char b) { return a == b; };

std::vector<char> chars(const std::string& text) { return {text.begin(), text.end()}; }

// For "xabab" and "ababz" the longest match is "abab", from index 1. With a limit of 3, "bab"
// against "aba" fails, so the search goes down to "ab" at index 3. A limit of 1 can never match,
// as it lies below the minimum of two.
TEST(ParakeetSequenceMatcher, SuffixPrefixPrefersTheLongestOfAtLeastTwo) {
    struct Case {
        const char* previous;
        const char* current;
        int maxOverlap;
        std::optional<SequenceMatch> expected;
    };
    const std::vector<Case> cases{
        {"abcab", "abx", 10, SequenceMatch{3, 0, 2}},
        {"xabab", "ababz", 10, SequenceMatch{1, 0, 4}},
        {"xabab", "ababz", 3, SequenceMatch{3, 0, 2}},
        {"ab", "b", 10, std::nullopt},
        {"ab", "bc", 10, std::nullopt},
        {"abc", "bcd", 1, std::nullopt},
        {"", "ab", 10, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(chars(c.previous), chars(c.current), c.maxOverlap, same),
                  c.expected)
            << c.previous << " / " << c.current;
}

// The search length picks the tail of the first list: with 3, "abcdef" offers just "def", so "ab"
// is out of reach. Starts are still counted from the head of the full list, hence 4 for "ef". A
// match must start before the boundary in the second list: a start of 2 fails with 2 and passes
// with 3. A negative boundary gives no match.
TEST(ParakeetSequenceMatcher, BoundedSubstringPrefersLongerThenEarlier) {
    struct Case {
        const char* previous;
        const char* current;
        int maxSearchLength;
        int boundary;
        std::optional<SequenceMatch> expected;
    };
    const std::vector<Case> cases{
        {"abcde", "xcdey", 5, 20, SequenceMatch{2, 1, 3}},
        {"abab", "zzab", 4, 20, SequenceMatch{0, 2, 2}},
        {"abcde", "xcdey", 5, 1, std::nullopt},
        {"abcde", "xxcde", 5, 2, std::nullopt},
        {"abcde", "xxcde", 5, 3, SequenceMatch{2, 2, 3}},
        {"abcdef", "abz", 3, 20, std::nullopt},
        {"abcdef", "efz", 3, 20, SequenceMatch{4, 0, 2}},
        {"abc", "abc", 1, 20, std::nullopt},
        {"abc", "abc", 3, -1, std::nullopt},
        {"a", "aa", 3, 20, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(chars(c.previous), chars(c.current), c.maxSearchLength,
                                                             c.boundary, same),
                  c.expected)
            << c.previous << " / " << c.current << " / " << c.boundary;
}

// Walking back from the ends of "ab" and "ba", dropping a letter from either side leaves a common
// length of 1. Dropping it from the right list leads to the shared b, the pair 1 and 0; dropping
// it from the left would give the a instead.
TEST(ParakeetSequenceMatcher, LongestCommonSubsequenceStepsBackInTheRightListOnTies) {
    struct Case {
        const char* left;
        const char* right;
        std::vector<std::pair<int, int>> matches;
    };
    const std::vector<Case> cases{
        {"abc", "bcd", {{1, 0}, {2, 1}}},
        {"ab", "ba", {{1, 0}}},
        {"aab", "ab", {{1, 0}, {2, 1}}},
        {"abcbdab", "bdcaba", {{3, 0}, {4, 1}, {5, 3}, {6, 4}}},
        {"abc", "xyz", {}},
        {"", "abc", {}},
    };
    for (const Case& c : cases) {
        std::vector<SequenceMatch> expected;
        // Each matched pair is a match of length 1; neighbouring pairs are not merged into a
        // longer one.
        for (auto [l, r] : c.matches) expected.push_back({l, r, 1});
        EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(chars(c.left), chars(c.right), same), expected)
            << c.left << " / " << c.right;
    }
}

}  // namespace
