/*
 * Checks the token post-processing functions with tables of cases: the confidence of a transcript,
 * the time span and text of each token, and the removal of unknown pieces. Most tests loop over
 * named cases and attach the name or input to a failure. The timing tests share one small
 * vocabulary and depend on an environment variable that shifts token starts, so those that compare
 * exact times set or unset it before the call. Expected times are in seconds, at 0.08 s a frame.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenPostProcessing.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using harness::ScopedEnvironmentVariable;
using vocalith::TokenLists;
using vocalith::TokenTiming;

constexpr const char* kDelay = "TDT_EMISSION_DELAY_FRAMES";
// Piece 0 is the unknown piece that the dropping test filters out. Ids such as 5, 7 and 9999 are
// absent on purpose.
const std::unordered_map<int, std::string> kPieceTexts{{0, "<unk>"}, {1, "▁the"}, {2, "cat"}, {3, "▁▁x▁"}};

// The mean is clamped to 0.1 through 1, so 1.5 and 1.0 average 1.25 and give 1. An empty text
// gives 0.1 before the counts are compared, hence no warning even without confidences. Otherwise a
// count that differs from the token count gives 0.5 and one warning.
TEST(ParakeetConfidence, MeanOfTheTokensWithinItsRange) {
    auto sink = platform::MemoryLogSink::install();
    const vocalith::AppLogger logger("ASR");
    struct Case {
        const char* name;
        int tokenCount;
        bool isEmpty;
        std::vector<float> confidences;
        float expected;
        size_t warnings;
    };
    const std::vector<Case> cases{
        {"the mean", 3, false, {0.9f, 0.8f, 1.0f}, 0.9f, 0},
        {"at least 0.1", 3, false, {0.05f, 0.05f, 0.05f}, 0.1f, 0},
        {"at most 1", 2, false, {1.5f, 1.0f}, 1.0f, 0},
        {"an empty text", 1, true, {0.9f}, 0.1f, 0},
        {"an empty text without confidences", 3, true, {}, 0.1f, 0},
        {"no confidences", 3, false, {}, 0.5f, 1},
        {"fewer confidences than tokens", 3, false, {0.9f, 0.9f}, 0.5f, 1},
        {"more confidences than tokens", 1, false, {0.9f, 0.9f}, 0.5f, 1},
    };
    for (const Case& c : cases) {
        // Records of the case before would otherwise be counted again.
        sink->clear();
        EXPECT_FLOAT_EQ(vocalith::calculateConfidence(c.tokenCount, c.isEmpty, c.confidences, logger), c.expected)
            << c.name;
        const auto records = sink->records();
        size_t warnings = 0;
        for (const auto& record : records)
            if (record.message == "Expected token confidences but got none - this should not happen") ++warnings;
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

struct Span {
    int64_t tokenId;
    double start;
    double end;
};

// Keeps the order of the timings, so a wrong sort shows up as a mismatch in the comparison.
std::vector<Span> spansOf(const std::vector<TokenTiming>& timings) {
    std::vector<Span> spans;
    for (const auto& timing : timings) spans.push_back({timing.tokenId, timing.startTime, timing.endTime});
    return spans;
}

void expectSpans(const std::vector<TokenTiming>& timings, const std::vector<Span>& expected, const char* name) {
    const auto spans = spansOf(timings);
    // Fatal, because the loop below indexes both lists by the same position. It leaves only this
    // helper, so the caller's remaining cases still run.
    ASSERT_EQ(spans.size(), expected.size()) << name;
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(spans[i].tokenId, expected[i].tokenId) << name << " #" << i;
        EXPECT_DOUBLE_EQ(spans[i].start, expected[i].start) << name << " #" << i;
        EXPECT_DOUBLE_EQ(spans[i].end, expected[i].end) << name << " #" << i;
    }
}

TEST(ParakeetTokenTimings, SpansFollowFramesDurationsAndTheNextToken) {
    ScopedEnvironmentVariable unset(kDelay, nullptr);
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<int64_t> timestamps;
        std::vector<int> durations;
        std::vector<Span> spans;
    };
    const std::vector<Case> cases{
        {"frames 0 and 10 of unknown duration", {1, 2}, {0, 10}, {}, {{1, 0.0, 0.72}, {2, 0.72, 0.80}}},
        {"a known duration of 2", {1}, {5}, {2}, {{1, 0.32, 0.48}}},
        {"duration 0 is unknown", {1, 2}, {5, 20}, {0, 3}, {{1, 0.32, 1.52}, {2, 1.52, 1.76}}},
        {"the next token too close", {1, 2}, {5, 5}, {}, {{1, 0.32, 0.40}, {2, 0.32, 0.40}}},
        {"sorted by timestamp", {1, 2}, {5, 3}, {}, {{2, 0.16, 0.32}, {1, 0.32, 0.40}}},
        {"equal timestamps keep decoder order",
         {2, 1, 3},
         {4, 4, 2},
         {1, 1, 1},
         {{3, 0.08, 0.16}, {2, 0.24, 0.32}, {1, 0.24, 0.32}}},
        {"a negative duration is unknown", {1, 2}, {3, 8}, {-2, 1}, {{1, 0.16, 0.56}, {2, 0.56, 0.64}}},
        {"durations shorter than the ids bound the records", {1, 2, 3}, {1, 2, 3}, {4}, {{1, 0.0, 0.32}}},
        {"timestamps shorter than the ids give nothing", {1, 2, 3}, {1, 2}, {}, {}},
        {"no ids give nothing", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // One confidence per id, since a count that differs gives an empty result and would hide
        // what the case is about.
        const std::vector<float> confidences(c.ids.size(), 0.5f);
        expectSpans(vocalith::createTokenTimings(kPieceTexts, c.ids, c.timestamps, confidences, c.durations), c.spans,
                    c.name);
    }
    EXPECT_TRUE(vocalith::createTokenTimings(kPieceTexts, {1, 2}, {1, 2}, {0.5f}, {}).empty())
        << "confidences must match the ids";
}

// An id missing from the vocabulary still gets a record, with its number in the text. Timestamps
// ascend here, so sorting leaves the input order.
TEST(ParakeetTokenTimings, TextComesFromTheVocabulary) {
    const auto timings =
        vocalith::createTokenTimings(kPieceTexts, {1, 2, 9999, 3}, {0, 1, 2, 3}, {0.25f, 0.5f, 0.75f, 1.0f}, {});
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_EQ(timings[0].token, " the");
    EXPECT_EQ(timings[1].token, "cat");
    EXPECT_EQ(timings[2].token, "token_9999");
    EXPECT_EQ(timings[3].token, "  x ") << "every mark becomes a space, nothing is trimmed";
    EXPECT_EQ(timings[2].confidence, 0.75f);
    EXPECT_EQ(timings[2].tokenId, 9999);
}

// The value changes between calls in one process, so a delay cached at the first call would fail.
// Text that is not wholly a signed 64-bit integer falls back to 1 frame. Others are clamped to
// 1,000,000 either way: "-2000000" puts frame 10 at frame 1,000,010.
TEST(ParakeetTokenTimings, EmissionDelayIsReadAtEveryCallAndClamped) {
    struct Case {
        const char* value;  // null: unset
        double start;       // of a token at frame 10
    };
    const std::vector<Case> cases{
        {nullptr, 0.72},
        {"0", 0.80},
        {"-1", 0.88},
        {"+2", 0.64},
        {"abc", 0.72},
        {" 2", 0.72},
        {"2 ", 0.72},
        {"", 0.72},
        {"-", 0.72},
        {"+-2", 0.72},
        {"1.5", 0.72},
        {"9223372036854775807", 0.0},
        {"-9223372036854775808", 0.08 * 1000010},
        {"9223372036854775808", 0.72},
        {"1000001", 0.0},
        {"-2000000", 0.08 * 1000010},
    };
    for (const Case& c : cases) {
        ScopedEnvironmentVariable delay(kDelay, c.value);
        const auto timings = vocalith::createTokenTimings(kPieceTexts, {1}, {10}, {0.5f}, {});
        ASSERT_EQ(timings.size(), 1u);
        // A null pointer must not be streamed as a C string, so the unset case gets its own label.
        EXPECT_DOUBLE_EQ(timings[0].startTime, c.start) << (c.value ? c.value : "(unset)");
    }
}

TEST(ParakeetTokenTimings, ExtremeTimestampsAndDelaysDoNotOverflow) {
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    const int64_t highest = std::numeric_limits<int64_t>::max();
    // Plain 64-bit subtraction would overflow here: the highest timestamp less a negative delay,
    // or the lowest less a positive one, even 1.
    for (const char* value : {"-9223372036854775808", "9223372036854775807", "1"}) {
        ScopedEnvironmentVariable delay(kDelay, value);
        const auto timings = vocalith::createTokenTimings(kPieceTexts, {1, 2}, {lowest, highest}, {0.5f, 0.5f}, {});
        ASSERT_EQ(timings.size(), 2u) << value;
        EXPECT_EQ(timings[0].startTime, 0.0) << value;
        // The highest timestamp is about 9.22e18 frames, which times 0.08 is about 7.4e17 s.
        EXPECT_GT(timings[1].startTime, 7e17) << value;
        EXPECT_GE(timings[0].endTime, timings[0].startTime + 0.001) << value;
    }
}

// The ids decide which positions go, and a parallel list loses them only if it is as long as the
// ids. With ids 5, 0, 7 position 1 goes from each such list. Ids the vocabulary lacks are kept.
TEST(ParakeetUnknownTokens, DropsOnlyUnknownPiecesFromListsOfTheirLength) {
    struct Case {
        const char* name;
        std::unordered_map<int, std::string> vocabulary;
        TokenLists input;
        TokenLists expected;
    };
    // The trailing space matters: the piece must match exactly, so id 0 stays here.
    const std::unordered_map<int, std::string> noUnknown{{1, "▁the"}, {0, "<unk> "}};
    const std::vector<Case> cases{
        {"unknown dropped from every list of the ids' length",
         kPieceTexts,
         {{5, 0, 7}, {1, 2, 3}, {0.1f, 0.2f, 0.3f}, {}},
         {{5, 7}, {1, 3}, {0.1f, 0.3f}, {}}},
        {"a list of another length stays",
         kPieceTexts,
         {{0, 5, 0}, {1, 2}, {0.1f, 0.2f, 0.3f}, {4, 5, 6}},
         {{5}, {1, 2}, {0.2f}, {5}}},
        {"no unknown token in the list", kPieceTexts, {{5, 7}, {1, 2}, {}, {}}, {{5, 7}, {1, 2}, {}, {}}},
        {"a vocabulary without the unknown piece",
         noUnknown,
         {{0, 1}, {1, 2}, {0.5f, 0.5f}, {1, 1}},
         {{0, 1}, {1, 2}, {0.5f, 0.5f}, {1, 1}}},
        {"only unknown tokens", kPieceTexts, {{0, 0}, {1, 2}, {0.5f, 0.5f}, {}}, {{}, {}, {}, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(vocalith::droppingUnknownTokens(c.vocabulary, c.input), c.expected) << c.name;
}

}  // namespace
