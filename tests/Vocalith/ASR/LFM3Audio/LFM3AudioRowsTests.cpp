/*
 * Checks how LFM3AudioRows turns its three kinds of input, token ids, ready embeddings and ids
 * interleaved with audio, into rows of half floats. Each test builds a small table file whose
 * values name their own row and column, then asks for rows through rowsWritten, which carries one
 * audio cursor through a list of calls. Failures are compared as whole messages through
 * rowsFailure. The values are small whole numbers or .5 and .25, which a half stores exactly, so
 * plain equality is enough.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLanguageModel.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <type_traits>

using namespace vocalith;
using platform::Half;

namespace {

constexpr std::int64_t rowsHidden = 3;

// Row t of the table holds t·10, t·10 + 1, t·10 + 2.
LFM3AudioEmbeddingTable rowsTable(const harness::TempFolder& folder, std::int64_t vocab, std::int64_t storedRows) {
    // Halves are stored low byte first. storedRows may be smaller than vocab, which gives a table
    // that claims more rows than its file holds: rowsTable(folder, 4, 2) writes 2 · 3 · 2 = 12
    // bytes, while row 3 would start at byte 18.
    std::string bytes;
    for (std::int64_t t = 0; t < storedRows; ++t)
        for (std::int64_t k = 0; k < rowsHidden; ++k) {
            const Half h(static_cast<float>(t * 10 + k));
            bytes.push_back(static_cast<char>(h.bits & 0xFF));
            bytes.push_back(static_cast<char>(h.bits >> 8));
        }
    // Both counts are in the file name, so tables of different shape can share one folder without
    // overwriting each other.
    const auto path = folder.write("embed_" + std::to_string(vocab) + "_" + std::to_string(storedRows) + ".bin", bytes);
    return {vocab, rowsHidden, std::make_shared<const platform::MappedFile>(path, bytes.size())};
}

std::vector<Half> rowsAudio(std::initializer_list<float> values) {
    std::vector<Half> halves;
    for (float v : values) halves.emplace_back(v);
    return halves;
}

std::vector<float> rowsWritten(const LFM3AudioRows& rows, const LFM3AudioEmbeddingTable& table,
                               std::initializer_list<std::pair<std::int64_t, std::int64_t>> calls) {
    std::vector<Half> out;
    // The cursor outlives the loop, so a later call goes on with the audio row after the last one
    // taken instead of starting again at the first.
    std::int64_t cursor = 0;
    for (const auto& [start, count] : calls) {
        // Every slot starts as -1, a value no expected row contains, so a slot that write leaves
        // alone shows up in the comparison.
        std::vector<Half> slots(static_cast<std::size_t>(count * rowsHidden), Half(-1.0f));
        rows.write(start, count, slots.data(), table, cursor);
        out.insert(out.end(), slots.begin(), slots.end());
    }
    std::vector<float> values;
    for (const Half h : out) values.push_back(h.toFloat());
    return values;
}

std::string rowsFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<LFM3AudioError>(body);
    return error ? error->what() : "no error";
}

}  // namespace

static_assert(std::is_abstract_v<LFM3AudioLanguageModel>);

TEST(LFM3AudioRowsWrite, TokenRowsComeFromTheTableInRange) {
    harness::TempFolder folder("lfm3-rows");
    const LFM3AudioEmbeddingTable table = rowsTable(folder, 4, 4);
    const LFM3AudioRows ids{LFM3AudioRows::Ids{{2, 3, 0}}};
    EXPECT_EQ(rowsWritten(ids, table, {{0, 3}}), (std::vector<float>{20, 21, 22, 30, 31, 32, 0, 1, 2}));
    EXPECT_EQ(rowsWritten(ids, table, {{1, 1}}), (std::vector<float>{30, 31, 32}));  // vocab − 1: the last row
    EXPECT_EQ(ids.rowCount(rowsHidden), 3);

    const struct {
        std::int32_t id;
        const char* message;
    } outside[] = {{-1, "LFM3-Audio processing failed: token id -1 out of range"},
                   {4, "LFM3-Audio processing failed: token id 4 out of range"},
                   {INT32_MIN, "LFM3-Audio processing failed: token id -2147483648 out of range"}};
    // The bad id comes second, after a valid 1, so the check has to reach each row asked for and
    // not just the first.
    for (const auto& c : outside) {
        const LFM3AudioRows rows{LFM3AudioRows::Ids{{1, c.id}}};
        EXPECT_EQ(rowsFailure([&] { rowsWritten(rows, table, {{0, 2}}); }), c.message);
    }
    // A table that claims more rows than its file holds never reads past the mapping.
    const LFM3AudioEmbeddingTable shortTable = rowsTable(folder, 4, 2);
    const LFM3AudioRows beyond{LFM3AudioRows::Ids{{3}}};
    EXPECT_EQ(rowsFailure([&] {
                  rowsWritten(beyond, shortTable, {{0, 1}});
              }),
              "LFM3-Audio processing failed: token id 3 out of range");
}

TEST(LFM3AudioRowsWrite, ReadyRowsAreWholeRowsOnly) {
    harness::TempFolder folder("lfm3-rows");
    const LFM3AudioEmbeddingTable table = rowsTable(folder, 4, 4);
    const LFM3AudioRows rows{LFM3AudioRows::Embeddings{rowsAudio({1, 2, 3, 4, 5, 6, 7, 8})}};  // two rows and a part
    EXPECT_EQ(rows.rowCount(rowsHidden), 2);
    EXPECT_EQ(rowsWritten(rows, table, {{0, 2}}), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rowsWritten(rows, table, {{1, 1}}), (std::vector<float>{4, 5, 6}));
    // Row 1 exists, but 1 + 2 = 3 is more than the 2 whole rows; the leftover values 7 and 8 do
    // not count as a third.
    EXPECT_EQ(rowsFailure([&] { rowsWritten(rows, table, {{1, 2}}); }), "LFM3-Audio processing failed: row overflow");
    EXPECT_EQ(rowsFailure([&] { rowsWritten(rows, table, {{3, 1}}); }), "LFM3-Audio processing failed: row overflow");
    EXPECT_EQ(rowsWritten(rows, table, {{5, 0}}), std::vector<float>{});  // no rows asked, none written
}

TEST(LFM3AudioRowsWrite, PlaceholdersTakeAudioRowsInOrderAcrossCalls) {
    harness::TempFolder folder("lfm3-rows");
    const LFM3AudioEmbeddingTable table = rowsTable(folder, 4, 4);
    // 99 lies outside the 4-row table, so a placeholder that was looked up as a token would fail
    // instead of giving a plausible row.
    constexpr std::int32_t p = 99;
    const struct {
        std::vector<std::int32_t> ids;
        std::vector<Half> audio;
        std::initializer_list<std::pair<std::int64_t, std::int64_t>> calls;
        std::vector<float> rows;
        const char* failure;
    } cases[] = {
        {{1, p, 2, p},
         rowsAudio({.5, .5, .5, .25, .25, .25}),
         {{0, 3}, {3, 1}},
         {10, 11, 12, .5, .5, .5, 20, 21, 22, .25, .25, .25},
         nullptr},
        // Surplus audio rows are left out of the context.
        {{p, 3}, rowsAudio({.5, .5, .5, .25, .25, .25}), {{0, 1}, {1, 1}}, {.5, .5, .5, 30, 31, 32}, nullptr},
        // A partial audio row is no row.
        {{p, p}, rowsAudio({.5, .5, .5, .25, .25}), {{0, 2}}, {}, "more placeholders than audio rows"},
        {{0, p, p}, rowsAudio({.5, .5, .5}), {{0, 2}, {2, 1}}, {}, "more placeholders than audio rows"},
        {{p, 7}, rowsAudio({.5, .5, .5}), {{0, 2}}, {}, "token id 7 out of range"},
    };
    for (const auto& c : cases) {
        const LFM3AudioRows rows{LFM3AudioRows::Interleaved{c.ids, p, c.audio}};
        EXPECT_EQ(rows.rowCount(rowsHidden), static_cast<std::int64_t>(c.ids.size()));
        // A null failure means the rows are compared. In the last case audio fills row 0, and id 7
        // still fails against a vocab of 4.
        if (c.failure)
            EXPECT_EQ(rowsFailure([&] { rowsWritten(rows, table, c.calls); }),
                      std::string("LFM3-Audio processing failed: ") + c.failure);
        else
            EXPECT_EQ(rowsWritten(rows, table, c.calls), c.rows);
    }
}
