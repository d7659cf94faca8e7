/*
 * Checks how scores are read from a [1, rows, width] array, both as the id of the largest score in
 * each row and as the leading rows copied out as floats. The helper scores() builds dense arrays
 * in a chosen element type, while the last two tests lay out their own storage with strides.
 * Between them the tests fix the rules for ties, NaN, row counts outside the array, empty or
 * wrongly ranked arrays, padding and broadcast axes. Most run both readers on the same array,
 * since the two must agree on which rows exist.
 */
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "platform/coreml/Half.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A dense [1, rows, width] array of the given type holding `values` row by row.
std::shared_ptr<MLMultiArray> scores(const std::vector<std::vector<float>>& rows, MLMultiArrayDataType type) {
    // The width comes from the first row, so all rows must be equally long: a longer one would
    // spill into its neighbour's elements. No rows give width 0.
    const auto width = static_cast<int64_t>(rows.empty() ? 0 : rows.front().size());
    auto array = MLMultiArray::make({1, static_cast<int64_t>(rows.size()), width}, type);
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            array->setValue(static_cast<int64_t>(r) * width + int64_t(c), rows[r][c]);
    return array;
}

// A later column wins only when strictly larger, so 0.7 in columns 1 and 3 gives 1. In the NaN row
// a search starting from the first value would stay at column 0, since no comparison with NaN is
// true; the expected id is 3. The int32 case uses 70000, which is beyond the largest finite half,
// 65504.
TEST(LogitsArgmax, PicksTheFirstLargestScoreOfEachRowInEveryElementType) {
    const std::vector<std::vector<float>> rows{
        {0.1f, 0.7f, 0.2f, 0.7f},                                    // a tie: the lower column
        {-3.0f, -1.0f, -2.0f, -5.0f}, {-kInf, -kInf, -kInf, -kInf},  // nothing above −∞: column 0
        {NAN, 1.0f, NAN, 2.0f},                                      // NaN never wins
        {4.0f, 3.0f, 2.0f, 1.0f},
    };
    const struct {
        MLMultiArrayDataType type;
        std::vector<int> expected;
    } cases[] = {
        {MLMultiArrayDataType::float32, {1, 1, 0, 3, 0}},
        {MLMultiArrayDataType::float16, {1, 1, 0, 3, 0}},
        {MLMultiArrayDataType::float64, {1, 1, 0, 3, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*scores(rows, c.type), 5), c.expected) << int(c.type);
    // Integer scores are read as numbers, not as halves.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*scores({{1, 300, 2}, {7, -4, 70000}}, MLMultiArrayDataType::int32), 2),
              (std::vector<int>{1, 2}));
}

TEST(LogitsArgmax, HalvesAndTheirWidenedFloatsGiveTheSameIds) {
    // A width of 37 is not a multiple of 4, 8 or 16, so a reader taking several values at a time
    // also has a remainder to handle.
    std::vector<std::vector<float>> rows(6, std::vector<float>(37));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)  // values a half holds exactly, close together
            rows[r][c] = platform::Half(std::sin(float(r * 37 + c) * 0.7f) * 8.0f).toFloat();
    const auto halves = LogitsArgmax::argmaxPerFrame(*scores(rows, MLMultiArrayDataType::float16), 6);
    EXPECT_EQ(halves, LogitsArgmax::argmaxPerFrame(*scores(rows, MLMultiArrayDataType::float32), 6));
    // Rules out two empty results comparing equal above.
    ASSERT_EQ(halves.size(), 6u);
    // Exact equality holds because the values were rounded to halves before either array was
    // filled.
    EXPECT_EQ(LogitsArgmax::leadingRows(*scores(rows, MLMultiArrayDataType::float16), 6), rows);
}

TEST(LogitsArgmax, RowCountsStayInsideTheArray) {
    const auto array = scores({{1, 2}, {3, 1}, {0, 9}}, MLMultiArrayDataType::float32);
    // Counts are clamped to the rows present: −2 reads none and 50 reads all three.
    const struct {
        int64_t count;
        size_t ids;
    } cases[] = {{0, 0}, {-2, 0}, {2, 2}, {3, 3}, {50, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, c.count).size(), c.ids) << c.count;
        EXPECT_EQ(LogitsArgmax::leadingRows(*array, c.count).size(), c.ids) << c.count;
    }
    EXPECT_EQ(LogitsArgmax::leadingRows(*array, 50), (std::vector<std::vector<float>>{{1, 2}, {3, 1}, {0, 9}}));
    // Rows of no columns are empty rows (id 0); no batch is no rows.
    const auto empty = MLMultiArray::make({1, 3, 0}, MLMultiArrayDataType::float32);
    // The count still applies when there are no columns: 2 of the 3 rows are asked for here, while
    // 5 is cut to 3 below.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*empty, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(LogitsArgmax::leadingRows(*empty, 5), (std::vector<std::vector<float>>(3)));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*MLMultiArray::make({0, 3, 2}, MLMultiArrayDataType::float32), 3).empty());
    // Not of rank 3: nothing is read.
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32), 3).empty());
    EXPECT_TRUE(LogitsArgmax::leadingRows(*MLMultiArray::make({6}, MLMultiArrayDataType::float32), 1).empty());
}

TEST(LogitsArgmax, PaddedRowsAreReadAtTheirStrideWithoutThePadding) {
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        // Three rows of width 3, eight elements apart; the padding holds the largest values.
        const int64_t stride = 8;
        // Four bytes per element fit float32 and are more than float16 needs, so one buffer of 24
        // elements serves both types.
        auto storage = std::make_shared<std::vector<uint32_t>>(3 * stride, 0);
        // The deleter holds its own reference to the storage, which keeps the buffer alive until
        // the array releases it.
        auto array = MLMultiArray::make(storage->data(), {1, 3, 3}, type, {3 * stride, stride, 1},
                                        [storage](void*) mutable { storage.reset(); });
        // Padding has no index in the array, so it is written by storage offset. Reading it would
        // show: row 0 would give id 3 instead of 1, and a dense read would take row 1 from offsets
        // 3 to 5, all 100.
        for (int64_t r = 0; r < 3; ++r)
            for (int64_t c = 3; c < stride && r * stride + c < 3 * stride; ++c)
                array->setValueAtStorageOffset(r * stride + c, 100.0);
        const float values[3][3] = {{0, 5, 1}, {7, 2, 3}, {1, 2, 6}};
        for (int64_t r = 0; r < 3; ++r)
            for (int64_t c = 0; c < 3; ++c) {
                // Indexing by axis goes through the strides: row 2, column 1 lands at offset 17.
                const int64_t index[] = {0, r, c};
                array->setValue(index, values[r][c]);
            }
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 3), (std::vector<int>{1, 0, 2})) << int(type);
        EXPECT_EQ(LogitsArgmax::leadingRows(*array, 3),
                  (std::vector<std::vector<float>>{{0, 5, 1}, {7, 2, 3}, {1, 2, 6}}));
    }
}

TEST(LogitsArgmax, RowsOfABroadcastAxisAreReadThroughTheStridesNotPastTheStorage) {
    // Two stored values broadcast along the columns: a contiguous read of a row would leave the
    // two-element storage.
    auto storage = std::make_shared<std::vector<float>>(std::vector<float>{2.5f, -1.0f});
    // The column stride of 0 puts every column of row r at offset r. A contiguous read of row 1
    // would cover offsets 1 to 4, of which only the first exists; the last argument gives the
    // storage size in bytes.
    auto array = MLMultiArray::make(
        storage->data(), {1, 2, 4}, MLMultiArrayDataType::float32, {2, 1, 0},
        [storage](void*) mutable { storage.reset(); }, 2 * sizeof(float));
    // All columns of a row tie, so the lowest one, 0, is expected.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(LogitsArgmax::leadingRows(*array, 2),
              (std::vector<std::vector<float>>{{2.5f, 2.5f, 2.5f, 2.5f}, {-1, -1, -1, -1}}));
}

}  // namespace
