/*
 * Both public functions ask layoutOf() how many rows can be read, then fetch each one through
 * rowOf() as contiguous floats. One reduces a row to the index of its maximum, the other copies it
 * out. The scratch buffer is reused for all rows of a call, so a converted row is valid only until
 * the next rowOf().
 */
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"

#include "platform/accel/VDSP.hpp"
#include "platform/coreml/Half.hpp"

#include <algorithm>

namespace vocalith::LogitsArgmax {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The rows that can be read: at most `wanted`, at most shape[1], and each row's span inside the
// storage the array owns.
struct Layout {
    // Stays 0 when layoutOf() gives up early, which makes both callers return an empty list. The
    // strides count elements, not bytes.
    int64_t rows = 0;
    int64_t width = 0;
    int64_t rowStride = 0;
    int64_t columnStride = 1;
};

Layout layoutOf(const MLMultiArray& logits, int64_t wanted) {
    Layout layout;
    const auto& shape = logits.shape();
    // The rank has to be checked before shape[1], shape[2] and the strides are indexed.
    if (shape.size() != 3 || shape[0] == 0 || wanted <= 0) return layout;
    layout.width = shape[2];
    if (layout.width == 0) {  // empty rows: nothing to read
        layout.rows = std::min(wanted, shape[1]);
        return layout;
    }
    layout.rowStride = logits.strides()[1];
    layout.columnStride = logits.strides()[2];
    const int64_t capacity = logits.storageCapacity();
    // The last column needs no stride after it: width 4 with column stride 2 reaches (4 - 1) × 2 +
    // 1 = 7 elements.
    const int64_t span = (layout.width - 1) * layout.columnStride + 1;  // elements one row reaches
    int64_t rows = std::min(wanted, shape[1]);
    if (span > capacity) return layout;
    // The last row needs only its span, not a full stride. Capacity 25, span 7 and stride 10 give
    // 18 / 10 + 1 = 2 rows; a third would start at 20 and end past the storage. The test for a
    // positive stride also prevents a division by zero.
    if (layout.rowStride > 0) rows = std::min(rows, (capacity - span) / layout.rowStride + 1);
    layout.rows = rows;
    return layout;
}

// Row i as contiguous floats: in place for dense 32-bit rows, otherwise converted into `scratch`.
const float* rowOf(const MLMultiArray& logits, const Layout& layout, int64_t i, std::vector<float>& scratch) {
    const int64_t start = i * layout.rowStride;
    const auto width = static_cast<size_t>(layout.width);
    if (width == 0) return scratch.data();
    // This pointer leads into the array's own storage, so it must not outlive the array.
    if (logits.dataType() == MLMultiArrayDataType::float32 && layout.columnStride == 1)
        return logits.dataAs<float>() + start;
    scratch.resize(width);
    if (logits.dataType() == MLMultiArrayDataType::float16 && layout.columnStride == 1) {
        const uint16_t* halves = logits.dataAs<uint16_t>() + start;
        for (size_t c = 0; c < width; ++c) scratch[c] = platform::halfBitsToFloat(halves[c]);
    } else {
        for (size_t c = 0; c < width; ++c)
            scratch[c] = coreml::narrowToFloat(
                logits.valueAtStorageOffset(start + static_cast<int64_t>(c) * layout.columnStride));
    }
    return scratch.data();
}

}  // namespace

std::vector<int> argmaxPerFrame(const MLMultiArray& logits, int64_t frames) {
    const Layout layout = layoutOf(logits, frames);
    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(layout.rows));
    std::vector<float> scratch;
    for (int64_t i = 0; i < layout.rows; ++i) {
        const float* row = rowOf(logits, layout, i, scratch);
        ids.push_back(static_cast<int>(platform::vdsp::maxvi(row, static_cast<size_t>(layout.width)).index));
    }
    return ids;
}

std::vector<std::vector<float>> leadingRows(const MLMultiArray& logits, int64_t count) {
    const Layout layout = layoutOf(logits, count);
    std::vector<std::vector<float>> rows;
    rows.reserve(static_cast<size_t>(layout.rows));
    std::vector<float> scratch;
    for (int64_t i = 0; i < layout.rows; ++i) {
        const float* row = rowOf(logits, layout, i, scratch);
        // The row is copied because the next pass may overwrite scratch.
        rows.emplace_back(row, row + layout.width);
    }
    return rows;
}

}  // namespace vocalith::LogitsArgmax
