/*
 * Exercises arrays laid out for the Neural Engine, with rows padded to multiples of 16 elements
 * and storage aligned to 64 bytes. The pool keeps one such buffer per name, the cache keeps lists
 * per shape and type, and views lay a new shape over existing storage without copying. The copy
 * and fill tests move data between padded and dense layouts and check that gaps between rows are
 * left alone. Throughout, valueAt and setValue count elements in logical order, while dataPointer
 * and dataAs expose raw storage, gaps included.
 */
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLArrayCache.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using vocalith::ANEMemoryError;
using vocalith::ANEMemoryOptimizer;
using vocalith::ANEMemoryUtils;
using Shape = std::vector<int64_t>;

// With two or more dimensions the innermost length is rounded up to a multiple of 16 and the outer
// strides multiply from there. For {2, 3, 20}, 20 becomes 32, 3 × 32 = 96, and 2 × 96 = 192 floats
// take 768 bytes. Byte counts are rounded up to a multiple of 64 and never drop to 0: ten float16
// values need 20 bytes and get 64, as do the empty shape and {4, 0}.
TEST(ANEMemoryLayout, StridesElementsAndBytes) {
    struct Case {
        Shape shape;
        MLMultiArrayDataType type;
        Shape strides;
        int64_t spanned;  // stride(0) × d(0)
        int64_t bytes;
    };
    const Case cases[] = {
        {{2, 3, 20}, MLMultiArrayDataType::float32, {96, 32, 1}, 192, 768},
        {{10}, MLMultiArrayDataType::float16, {1}, 10, 64},
        {{}, MLMultiArrayDataType::float32, {}, 0, 64},
        {{1, 16}, MLMultiArrayDataType::float64, {16, 1}, 16, 128},
        {{3, 17}, MLMultiArrayDataType::int32, {32, 1}, 96, 384},
        {{2, 2, 2, 1}, MLMultiArrayDataType::float32, {64, 32, 16, 1}, 128, 512},
        {{4, 0}, MLMultiArrayDataType::float32, {0, 1}, 0, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
        EXPECT_EQ(ANEMemoryUtils::alignedByteCount(c.shape, c.type), c.bytes);
        // The last argument asks for cleared storage, which the byte loop below depends on.
        const auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(array->strides(), c.strides);
        EXPECT_EQ(array->shape(), c.shape);
        EXPECT_EQ(array->dataType(), c.type);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(array->dataPointer()) % 64, 0u);
        if (!c.shape.empty()) {
            EXPECT_EQ(c.strides[0] * c.shape[0], c.spanned);
        }
        // Every reserved byte, gaps and tail included, is cleared (and readable).
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        for (int64_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8);
}

// Three sizes that cannot be used: a negative length, an element count past int64 and a byte count
// past it. {2^58, 16} is the subtle one, as its 2^62 elements still fit and only the 4 bytes of
// each push it over.
TEST(ANEMemoryLayout, BadShapesAreRefused) {
    try {
        ANEMemoryUtils::createAlignedArray({2, -1}, MLMultiArrayDataType::float32, true);
        FAIL();
    } catch (const ANEMemoryError& error) {
        EXPECT_EQ(error.errorCase(), ANEMemoryError::Case::invalidShape);
        EXPECT_STREQ(error.what(), "Invalid shape for ANE-aligned array.");
    }
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({INT64_MAX / 4, 64}, MLMultiArrayDataType::float32, true),
                 ANEMemoryError);
    try {
        ANEMemoryUtils::createAlignedArray({int64_t{1} << 58, 16}, MLMultiArrayDataType::float32, true);
        FAIL();
    } catch (const ANEMemoryError& error) {
        EXPECT_EQ(error.errorCase(), ANEMemoryError::Case::invalidShape);
    }
}

// A buffer is reused only if name, shape and type all match. Otherwise a new one takes its place
// under that name, and earlier callers go on holding an array the pool no longer hands out.
TEST(ANEMemoryPool, ReusesMatchingBuffersAndReplacesOthers) {
    ANEMemoryOptimizer optimizer;
    const auto first = optimizer.getPooledBuffer("mel", {1, 80, 10}, MLMultiArrayDataType::float32);
    first->setValue(0, 7.0);
    const auto again = optimizer.getPooledBuffer("mel", {1, 80, 10}, MLMultiArrayDataType::float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->valueAt(0), 7.0);  // contents as the last user left them

    const auto reshaped = optimizer.getPooledBuffer("mel", {1, 80, 20}, MLMultiArrayDataType::float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(optimizer.getPooledBuffer("mel", {1, 80, 20}, MLMultiArrayDataType::float32), reshaped);
    const auto retyped = optimizer.getPooledBuffer("mel", {1, 80, 20}, MLMultiArrayDataType::float16);
    EXPECT_NE(retyped, reshaped);
    // A replacement starts cleared, unlike a reused buffer.
    EXPECT_EQ(retyped->valueAt(0), 0.0);

    // This call forces a new buffer although shape and type already match.
    optimizer.initializePooledBuffer("mel", {1, 80, 20}, MLMultiArrayDataType::float16);
    EXPECT_NE(optimizer.getPooledBuffer("mel", {1, 80, 20}, MLMultiArrayDataType::float16), retyped);

    const auto kept = optimizer.getPooledBuffer("mel", {4}, MLMultiArrayDataType::int32);
    // The failed request must not cost the pool the buffer it already holds under this name.
    EXPECT_THROW(optimizer.getPooledBuffer("mel", {-4}, MLMultiArrayDataType::int32), ANEMemoryError);
    EXPECT_EQ(optimizer.getPooledBuffer("mel", {4}, MLMultiArrayDataType::int32), kept);  // pool unchanged

    optimizer.clearBufferPool();
    // The test still owns the old array, so its address cannot be reused and the inequality proves
    // a new buffer.
    EXPECT_NE(optimizer.getPooledBuffer("mel", {4}, MLMultiArrayDataType::int32), kept);
}

TEST(ANEMemoryCache, ReturnLimitDependsOnTheNumberOfKeys) {
    vocalith::MLArrayCache cache;
    const MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    for (int64_t k = 1; k <= 3; ++k) cache.returnArray(ANEMemoryUtils::createAlignedArray({k}, type, true));
    // Once {4} is there, four keys share 100 places, so 25 of these 30 arrays are kept.
    for (int i = 0; i < 30; ++i) cache.returnArray(ANEMemoryUtils::createAlignedArray({4}, type, true));
    // While {4} was the fourth key to arrive the limit was 100 / 3 = 33 until it existed, then 25.
    EXPECT_EQ(cache.cachedCount({4}, type), 25u);
    EXPECT_EQ(cache.cachedCount({1}, type), 1u);

    // Alone in a cache, a key takes up to 100.
    vocalith::MLArrayCache single;
    for (int i = 0; i < 120; ++i) single.returnArray(ANEMemoryUtils::createAlignedArray({2}, type, true));
    EXPECT_EQ(single.cachedCount({2}, type), 100u);
}

// Each shape gets 100 divided by the number of shapes, rounded down and at most 5. Thirty shapes
// get 3 each, and 101 shapes get none.
TEST(ANEMemoryCache, PrewarmGivesEachShapeItsShare) {
    struct Case {
        size_t shapes;
        size_t each;
    };
    for (const auto& c : {Case{1, 5}, Case{20, 5}, Case{30, 3}, Case{100, 1}, Case{101, 0}}) {
        vocalith::MLArrayCache cache;
        std::vector<std::pair<Shape, MLMultiArrayDataType>> shapes;
        for (size_t i = 0; i < c.shapes; ++i)
            shapes.push_back({{1, static_cast<int64_t>(i + 1)}, MLMultiArrayDataType::float16});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.cachedCount({1, 1}, MLMultiArrayDataType::float16), c.each) << c.shapes << " shapes";
        EXPECT_EQ(cache.cachedCount(shapes.back().first, MLMultiArrayDataType::float16), c.each);
    }
}

// The shape that cannot be allocated is passed over and the next one is still handled. {3} had one
// array and ends with 5, not 6, because the share is a total and not an addition.
TEST(ANEMemoryCache, PrewarmKeepsTheListOfAShapeThatCannotBeAllocated) {
    vocalith::MLArrayCache cache;
    cache.returnArray(ANEMemoryUtils::createAlignedArray({3}, MLMultiArrayDataType::float32, true));
    cache.prewarm({{{-1}, MLMultiArrayDataType::float32}, {{3}, MLMultiArrayDataType::float32}});
    EXPECT_EQ(cache.cachedCount({3}, MLMultiArrayDataType::float32), 5u);
    EXPECT_EQ(cache.cachedCount({-1}, MLMultiArrayDataType::float32), 0u);
}

// Returned arrays are not cleared, so a caller that needs zeros has to write them.
TEST(ANEMemoryCache, HandsBackReturnedArraysUnchanged) {
    vocalith::MLArrayCache cache;
    const auto fresh = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(fresh->strides(), (Shape{16, 1}));
    fresh->setValue(4, 9.5);
    cache.returnArray(fresh);
    const auto again = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(again, fresh);
    EXPECT_EQ(again->valueAt(4), 9.5);
    // The cached array was handed out above and not returned, so this request must get another.
    EXPECT_NE(cache.getArray({2, 3}, MLMultiArrayDataType::float32), fresh);
    EXPECT_EQ(&vocalith::sharedMLArrayCache(), &vocalith::sharedMLArrayCache());
}

// Offset 10 plus 2 × 16 elements is 42, past the 40 that exist. Both factories refuse it, but with
// different cases, and they take offset and shape in opposite order.
TEST(ANEMemoryViews, BothFactoriesRefuseViewsThatDoNotFit) {
    const auto source = ANEMemoryUtils::createAlignedArray({40}, MLMultiArrayDataType::float32, true);
    try {
        ANEMemoryUtils::createZeroCopyView(source, 10, {2, 16});
        FAIL();
    } catch (const ANEMemoryError& error) {
        EXPECT_EQ(error.errorCase(), ANEMemoryError::Case::invalidShape);
    }
    try {
        ANEMemoryOptimizer::createZeroCopyView(source, {2, 16}, 10);
        FAIL();
    } catch (const ANEMemoryError& error) {
        EXPECT_EQ(error.errorCase(), ANEMemoryError::Case::invalidArrayBounds);
        EXPECT_STREQ(error.what(), "Array bounds exceeded for zero-copy view.");
    }
    // Exactly fitting is fine; strides that reach past stride(0) × d(0) are not.
    EXPECT_NO_THROW(ANEMemoryOptimizer::createZeroCopyView(source, {2, 16}, 8));
    // With strides {1, 2} the last element sits at 1 + 15 × 2 = 31, inside the source, but
    // stride(0) × d(0) is only 2, so the layout contradicts itself.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {2, 16}, Shape{1, 2}), ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {4}), ANEMemoryError);
    const auto scalar = ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32, true);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(scalar, 0, {1}), ANEMemoryError);
}

// Strides promise stride(0) × d(0) elements, but wrapped memory may end with the last element
// they reach: a view is bounded by what the source really holds.
TEST(ANEMemoryViews, ViewsStayInsideTheStorageOfAWrappedSource) {
    struct Case {
        int64_t offset;
        Shape shape;
        bool fits;
    };
    // Strides {8, 1} over {2, 5} promise 16 floats, yet the last element is at 8 + 4 = 12, so 13
    // are held. Offset 5 with 8 elements ends exactly there, and with 9 it runs over.
    const Case cases[] = {
        {0, {16}, false},  // the 13 floats the strides reach, and 3 beyond
        {0, {14}, false}, {0, {13}, true}, {5, {8}, true}, {5, {9}, false}, {12, {1}, true}, {13, {1}, false},
    };
    for (const auto& c : cases) {
        auto storage = std::make_unique<float[]>(13);  // exactly as large, so that ASan sees an overrun
        const auto source = MLMultiArray::make(storage.get(), {2, 5}, MLMultiArrayDataType::float32, {8, 1}, nullptr);
        if (c.fits) {
            const auto view = ANEMemoryUtils::createZeroCopyView(source, c.offset, c.shape, Shape{1});
            EXPECT_EQ(view->storageCapacity(), 13 - c.offset);
            // Writing the view's last element shows that offset and index land on the expected
            // float of the wrapped memory.
            view->setValue(c.shape[0] - 1, 1.5);
            EXPECT_EQ(storage[static_cast<size_t>(c.offset + c.shape[0] - 1)], 1.5f);
        } else {
            EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, c.offset, c.shape, Shape{1}), ANEMemoryError)
                << c.offset << " + " << c.shape[0];
            EXPECT_THROW(ANEMemoryOptimizer::createZeroCopyView(source, c.shape, c.offset), ANEMemoryError);
        }
    }
    // A view of a view is bounded by the first view's share of the memory.
    auto storage = std::make_unique<float[]>(13);
    const auto source = MLMultiArray::make(storage.get(), {2, 5}, MLMultiArrayDataType::float32, {8, 1}, nullptr);
    // This view starts at 3 and so holds the last 10 of the 13 floats. From its offset 1 a second
    // view may take 9 elements but not 10.
    const auto tail = ANEMemoryUtils::createZeroCopyView(source, 3, {10}, Shape{1});
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(tail, 1, {10}, Shape{1}), ANEMemoryError);
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(tail, 1, {9}, Shape{1}));
}

TEST(ANEMemoryViews, ViewsShareStorageAndKeepTheSourceAlive) {
    auto source = ANEMemoryUtils::createAlignedArray({2, 20}, MLMultiArrayDataType::float32, true);  // strides [32, 1]
    // Offset 32 is where the padded second row starts, so element 3 of the view is row 1, column
    // 3, which is logical index 1 × 20 + 3 = 23 in the source.
    const auto view = ANEMemoryUtils::createZeroCopyView(source, 32, {20}, Shape{1});
    EXPECT_EQ(view->dataType(), MLMultiArrayDataType::float32);
    view->setValue(3, 4.5);
    EXPECT_EQ(source->valueAt(23), 4.5);  // second row, fourth column
    source.reset();
    EXPECT_EQ(view->valueAt(3), 4.5);  // still readable: the view holds its source
}

// Dense rows lie 5 floats apart and padded ones 16, so the copy has to step through each side by
// its own strides. Values start at 1, so a skipped element would show up as 0.
TEST(ANEMemoryCopies, StrideAwareCopyMovesRowsBetweenLayouts) {
    const auto dense = MLMultiArray::make({2, 3, 5}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < dense->count(); ++i) dense->setValue(i, static_cast<double>(i + 1));
    const auto padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(*dense, *padded);
    for (int64_t i = 0; i < dense->count(); ++i) ASSERT_EQ(padded->valueAt(i), i + 1.0);
    // Gaps of the padded layout are not written.
    EXPECT_EQ(padded->dataAs<float>()[5], 0.0f);

    const auto back = MLMultiArray::make({2, 3, 5}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(*padded, *back);
    for (int64_t i = 0; i < back->count(); ++i) ASSERT_EQ(back->valueAt(i), i + 1.0);

    const auto twin = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, false);
    ANEMemoryUtils::strideAwareCopy(*padded, *twin);  // equal strides: one block
    for (int64_t i = 0; i < twin->count(); ++i) ASSERT_EQ(twin->valueAt(i), i + 1.0);
}

// A copy whose requirements are not met returns without an error and leaves the destination as it
// was. A caller that must know has to compare shape, type and strides itself.
TEST(ANEMemoryCopies, StrideAwareCopyIgnoresUnmetRequirements) {
    const auto source = MLMultiArray::make({2, 4}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 8; ++i) source->setValue(i, 1.0);
    std::vector<float> columnMajor(8, 0.0f);
    const auto transposed =
        MLMultiArray::make(columnMajor.data(), {2, 4}, MLMultiArrayDataType::float32, {1, 2}, nullptr);
    const auto destinations = {
        MLMultiArray::make({2, 5}, MLMultiArrayDataType::float32),  // other shape
        MLMultiArray::make({2, 4}, MLMultiArrayDataType::int32),    // other type
        transposed,                                                 // innermost stride not 1
    };
    for (const auto& destination : destinations) {
        ANEMemoryUtils::strideAwareCopy(*source, *destination);
        for (int64_t i = 0; i < destination->count(); ++i) ASSERT_EQ(destination->valueAt(i), 0.0);
    }
}

// Ties round to the even neighbour. 1 + 2^-11 lies halfway between 0x3C00 and 0x3C01 and goes
// down; 1 + 1.5 × 2^-10 lies halfway between 0x3C01 and 0x3C02 and goes up. 65520 is halfway
// between the largest half, 65504, and 65536, and becomes infinity. 2^-25 is half the smallest
// subnormal and becomes 0.
TEST(ANEMemoryCopies, ConvertToFloat16RoundsEachElement) {
    const auto source = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    const float values[] = {1.0f, 1.0f + 0x1p-11f, 1.0f + 0x1.8p-10f, 65520.0f, -0.1f, 0x1p-25f};
    for (int64_t i = 0; i < 6; ++i) source->setValue(i, values[i]);
    const auto half = ANEMemoryUtils::convertToFloat16(*source);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half->strides(), (Shape{16, 1}));
    const uint16_t expected[] = {0x3C00, 0x3C00, 0x3C02, 0x7C00, 0xAE66, 0x0000};
    // The result has padded rows, so index 3 is read at storage position 16, not 3.
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(half->dataAs<uint16_t>()[half->storageOffset(i)], expected[i]) << i;
    try {
        // Input that is already half precision is refused, not copied, so callers have to check
        // the type first.
        ANEMemoryUtils::convertToFloat16(*half);
        FAIL();
    } catch (const ANEMemoryError& error) {
        EXPECT_EQ(error.errorCase(), ANEMemoryError::Case::unsupportedDataType);
        EXPECT_STREQ(error.what(), "Unsupported MLMultiArray data type for ANE memory operation.");
    }
}

// The copy takes what fits: from offset 5, 7 of the 10 values reach the 12 places. Padding zeroes
// the places after the values, as the last two at offset 0, while places before the offset stay
// untouched. A negative offset, one at or past the end, or an int32 destination changes nothing.
TEST(ANEMemoryCopies, OptimizedCopyFillsFlatStorage) {
    std::vector<float> source(10);
    std::iota(source.begin(), source.end(), 1.0f);
    struct Case {
        int64_t offset;
        bool pad;
        std::vector<float> expected;
    };
    const float x = -1.0f;  // untouched
    const Case cases[] = {
        {5, false, {x, x, x, x, x, 1, 2, 3, 4, 5, 6, 7}}, {5, true, {x, x, x, x, x, 1, 2, 3, 4, 5, 6, 7}},
        {0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}}, {12, true, {x, x, x, x, x, x, x, x, x, x, x, x}},
        {13, true, {x, x, x, x, x, x, x, x, x, x, x, x}},  // beyond the destination: nothing
        {-1, true, {x, x, x, x, x, x, x, x, x, x, x, x}},
    };
    for (const auto& c : cases) {
        const auto destination = MLMultiArray::make({12}, MLMultiArrayDataType::float32);
        // The value -1 marks places not written, so they can be told from zeros that padding
        // wrote.
        std::fill_n(destination->dataAs<float>(), 12, x);
        ANEMemoryOptimizer::optimizedCopy(source, *destination, c.offset, c.pad);
        EXPECT_EQ(std::vector<float>(destination->dataAs<float>(), destination->dataAs<float>() + 12), c.expected)
            << "offset " << c.offset << " pad " << c.pad;
    }
    const auto ints = MLMultiArray::make({12}, MLMultiArrayDataType::int32);
    ANEMemoryOptimizer::optimizedCopy(source, *ints, 0, true);
    for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(ints->dataAs<int32_t>()[i], 0);
}

// A 2×3 array with rows padded to 16 and every storage element set to a sentinel.
std::shared_ptr<MLMultiArray> paddedWithSentinels(MLMultiArrayDataType type) {
    auto array = ANEMemoryUtils::createAlignedArray({2, 3}, type, true);
    const int64_t size = ANEMemoryUtils::getElementSize(type);
    // Two rows of 16 elements are marked, so the gaps at storage positions 3 to 15 and 19 to 31
    // carry the mark as well.
    std::memset(array->dataPointer(), 0x7B, static_cast<size_t>(array->strides()[0] * 2 * size));
    return array;
}

// A fill must reach the six elements and nothing between the rows, because the gaps may belong to
// no element but are still part of the storage. On int32 the fraction is cut, so 2.5 is stored as
// 2.
TEST(ANEMemoryFill, ResetDataWritesElementsAndLeavesGaps) {
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::int32,
                      MLMultiArrayDataType::float64}) {
        for (double value : {0.0, 2.5}) {
            const auto array = paddedWithSentinels(type);
            vocalith::resetData(*array, value);
            const double expected = type == MLMultiArrayDataType::int32 ? std::trunc(value) : value;
            for (int64_t i = 0; i < 6; ++i) ASSERT_EQ(array->valueAt(i), expected);
            const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
            const int64_t size = ANEMemoryUtils::getElementSize(type);
            EXPECT_EQ(bytes[3 * size], 0x7B);  // gap after the first row
            EXPECT_EQ(bytes[15 * size], 0x7B);
            EXPECT_EQ(bytes[19 * size], 0x7B);  // gap after the second row
        }
    }
}

TEST(ANEMemoryFill, ResetDataOnDenseStorage) {
    const auto halves = MLMultiArray::make({4, 4}, MLMultiArrayDataType::float16);
    vocalith::resetData(*halves, 1.0 / 3.0);
    // The raw bits are compared here: 1/3 rounds to 0x3555 in half precision.
    for (int64_t i = 0; i < 16; ++i) ASSERT_EQ(halves->dataAs<uint16_t>()[i], 0x3555);
    vocalith::resetData(*halves, 0.0);
    for (int64_t i = 0; i < 16; ++i) ASSERT_EQ(halves->dataAs<uint16_t>()[i], 0);
    const auto ints = MLMultiArray::make({5}, MLMultiArrayDataType::int32);
    vocalith::resetData(*ints, -7.0);
    for (int64_t i = 0; i < 5; ++i) ASSERT_EQ(ints->dataAs<int32_t>()[i], -7);
}

// Elements are paired by logical order and not by shape, so {2, 3} can fill {6}, and types are
// converted on the way. Gaps in a padded target stay as they were.
TEST(ANEMemoryFill, CopyDataAcrossLayoutsAndTypes) {
    const auto dense = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 6; ++i) dense->setValue(i, i * 1.5);

    const auto sameLayout = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    vocalith::copyData(*sameLayout, *dense);
    const auto padded = paddedWithSentinels(MLMultiArrayDataType::float32);
    vocalith::copyData(*padded, *dense);
    const auto flat = MLMultiArray::make({6}, MLMultiArrayDataType::float64);
    vocalith::copyData(*flat, *padded);
    for (int64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sameLayout->valueAt(i), i * 1.5);
        EXPECT_EQ(padded->valueAt(i), i * 1.5);
        EXPECT_EQ(flat->valueAt(i), i * 1.5);
    }
    // Byte 12 belongs to storage element 3, the first gap after the three floats of the first row.
    EXPECT_EQ(static_cast<const unsigned char*>(padded->dataPointer())[3 * 4], 0x7B);

    // A longer source gives its first elements.
    const auto shortTarget = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    // Element 3 of the source is 3 × 1.5 = 4.5; elements 4 and 5 have no place in the target.
    vocalith::copyData(*shortTarget, *dense);
    EXPECT_EQ(shortTarget->valueAt(3), 4.5);
}

// Seven elements cannot fill eight, so nothing is copied, not even the seven that exist, and no
// error is raised.
TEST(ANEMemoryFill, CopyDataFromTooFewElementsChangesNothing) {
    const auto target = MLMultiArray::make({8}, MLMultiArrayDataType::float32);
    vocalith::resetData(*target, 3.0);
    const auto source = MLMultiArray::make({7}, MLMultiArrayDataType::float32);
    vocalith::copyData(*target, *source);
    for (int64_t i = 0; i < 8; ++i) ASSERT_EQ(target->valueAt(i), 3.0);
    // There is nothing to compare here: both calls only have to return, also for an array without
    // dimensions.
    vocalith::prefetchToNeuralEngine(*target);
    vocalith::prefetchToNeuralEngine(*MLMultiArray::make({}, MLMultiArrayDataType::float32));
}

}  // namespace
