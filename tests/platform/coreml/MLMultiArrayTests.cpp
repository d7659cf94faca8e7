/*
 * Checks MLMultiArray, both with memory of its own and wrapped around a caller's buffer, and the
 * LinearCursor that walks it. One form of make allocates dense storage; the other takes a pointer,
 * strides and an optional deallocator. Several tests write through a linear index and then look at
 * the raw memory, which pins the whole path from index over strides to storage offset and element
 * type. The wrapped buffers belong to the tests and are declared before their arrays, so they
 * outlive them.
 */
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(CoreMLMultiArray, DataTypeCodesAndSizesAreThePlatformsOwn) {
    EXPECT_EQ(static_cast<int32_t>(MLMultiArrayDataType::float16), 0x10010);
    EXPECT_EQ(static_cast<int32_t>(MLMultiArrayDataType::float32), 0x10020);
    EXPECT_EQ(static_cast<int32_t>(MLMultiArrayDataType::float64), 0x10040);
    EXPECT_EQ(static_cast<int32_t>(MLMultiArrayDataType::int32), 0x20020);
    EXPECT_EQ(coreml::elementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(coreml::elementSize(MLMultiArrayDataType::float64), 8u);
}

TEST(CoreMLMultiArray, NewArraysAreDenseZeroedAndAligned) {
    const auto array = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32);
    // The last dimension varies fastest: 1, then 4, then 3 * 4 = 12.
    EXPECT_EQ(array->strides(), (std::vector<int64_t>{12, 4, 1}));
    EXPECT_EQ(array->count(), 24);
    EXPECT_EQ(array->storageCount(), 24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array->dataPointer()) % 64, 0u);
    for (int64_t i = 0; i < array->count(); ++i) EXPECT_EQ(array->valueAt(i), 0.0);
    // Small blocks and blocks mapped for the array alike, made again where a written one was freed.
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{5, 7}, std::vector<int64_t>{1, 512, 1027}}) {
        // Each round leaves its block full of ones before freeing it, so a later round that gets
        // the same memory back uncleared fails the zero check.
        for (int round = 0; round < 3; ++round) {
            const auto made = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(made->dataPointer()) % 64, 0u);
            float* values = made->dataAs<float>();
            EXPECT_TRUE(std::all_of(values, values + made->count(), [](float v) { return v == 0.0f; }));
            std::fill(values, values + made->count(), 1.0f);
        }
    }

    // No dimensions means no elements here, not the single one that an empty product would give.
    const auto empty = MLMultiArray::make({}, MLMultiArrayDataType::int32);
    EXPECT_EQ(empty->count(), 0);
    EXPECT_TRUE(empty->strides().empty());
    EXPECT_EQ(MLMultiArray::make({3, 0, 2}, MLMultiArrayDataType::float16)->count(), 0);
}

TEST(CoreMLMultiArray, LinearAccessFollowsTheStrides) {
    // A 2×3 array stored column-major inside a padded buffer: element (r, c) at r*1 + c*4.
    std::vector<float> storage(12, -1.0f);
    const auto array = MLMultiArray::make(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {1, 4}, nullptr);
    // The span up to the last element, not the buffer's length: (1, 2) lies at 1*1 + 2*4 = 9, so
    // 10 elements are reached out of 12.
    EXPECT_EQ(array->storageCount(), 10);
    for (int64_t i = 0; i < 6; ++i) array->setValue(i, static_cast<double>(i));
    // Linear index i is row i / 3, column i % 3. Index 1 is (0, 1) and lands at 4, index 3 is (1,
    // 0) and lands at 1. The padding must keep its -1.
    const std::vector<float> expected = {0, 3, -1, -1, 1, 4, -1, -1, 2, 5, -1, -1};
    EXPECT_EQ(storage, expected);
    const int64_t index[] = {1, 2};
    EXPECT_EQ(array->valueAt(index), 5.0);
    // The bound is the count of 6, although the buffer itself goes on to 12 elements.
    EXPECT_THROW(array->valueAt(6), std::out_of_range);
    EXPECT_THROW(array->setValue(-1, 0.0), std::out_of_range);
    // Row 2 would map to offset 2, which is inside the buffer, so only a check of each index
    // against its dimension catches it.
    const int64_t outside[] = {2, 0};
    EXPECT_THROW(array->valueAt(outside), std::out_of_range);
}

TEST(CoreMLMultiArray, ElementWritesConvertToTheElementType) {
    const auto half = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    half->setValue(0, 1.0 + 0x1p-11);  // tie between two halves: to even
    // Above 65504, the largest finite half, so it becomes infinity (0x7C00).
    half->setValue(1, 1e9);
    half->setValue(2, 0.1);
    EXPECT_EQ(half->dataAs<uint16_t>()[0], 0x3C00);
    EXPECT_EQ(half->dataAs<uint16_t>()[1], 0x7C00);
    EXPECT_EQ(half->dataAs<uint16_t>()[2], 0x2E66);

    const auto ints = MLMultiArray::make({5}, MLMultiArrayDataType::int32);
    const double inputs[] = {-2.9, 7.9, 1e20, -1e20, std::nan("")};
    // Fractions are cut toward zero, values out of range stop at the nearest limit and NaN becomes
    // 0. A bare C++ cast of the last three inputs would be undefined.
    const int32_t outputs[] = {-2, 7, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0};
    for (int i = 0; i < 5; ++i) {
        ints->setValue(i, inputs[i]);
        EXPECT_EQ(ints->dataAs<int32_t>()[i], outputs[i]) << inputs[i];
    }

    const auto floats = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    floats->setValue(0, 1e300);
    floats->setValue(1, -1e300);
    EXPECT_EQ(floats->dataAs<float>()[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(floats->dataAs<float>()[1], -std::numeric_limits<float>::infinity());
}

TEST(CoreMLMultiArray, DeallocatorRunsOnceWithTheDataPointer) {
    std::vector<double> storage(4);
    int calls = 0;
    void* released = nullptr;
    {
        // Both handles share one array, so the callback must wait for the last of them and run
        // once, not once per handle. It only records the call, since the vector frees its own
        // memory. The captured locals live outside the inner scope because the callback runs as
        // that scope ends.
        auto array = MLMultiArray::make(storage.data(), {4}, MLMultiArrayDataType::float64, {1}, [&](void* p) {
            ++calls;
            released = p;
        });
        auto alias = array;
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(released, storage.data());
}

// Each call breaks one rule: a stride for every dimension, no negative dimension, no negative
// stride, no null pointer for a shape with elements, and an element count that fits int64. The
// last call asks for the oversized shape without a buffer, where it must be refused rather than
// allocated with a wrapped-around size.
TEST(CoreMLMultiArray, WrappingRejectsBadGeometry) {
    float storage[8] = {};
    using Strides = std::vector<int64_t>;
    EXPECT_THROW(MLMultiArray::make(storage, {2, 4}, MLMultiArrayDataType::float32, Strides{1}, nullptr),
                 coreml::MLMultiArrayError);
    EXPECT_THROW(MLMultiArray::make(storage, {-1, 4}, MLMultiArrayDataType::float32, Strides{4, 1}, nullptr),
                 coreml::MLMultiArrayError);
    EXPECT_THROW(MLMultiArray::make(storage, {2, 4}, MLMultiArrayDataType::float32, Strides{-4, 1}, nullptr),
                 coreml::MLMultiArrayError);
    EXPECT_THROW(MLMultiArray::make(nullptr, {2, 4}, MLMultiArrayDataType::float32, Strides{4, 1}, nullptr),
                 coreml::MLMultiArrayError);
    EXPECT_THROW(MLMultiArray::make(storage, {INT64_MAX / 2, 4}, MLMultiArrayDataType::float32, Strides{4, 1}, nullptr),
                 coreml::MLMultiArrayError);
    EXPECT_THROW(MLMultiArray::make({INT64_MAX / 2, 4}, MLMultiArrayDataType::float32), coreml::MLMultiArrayError);
}

TEST(CoreMLMultiArray, StorageCapacityIsTheMemoryReallyThere) {
    float storage[16] = {};
    using Strides = std::vector<int64_t>;
    // With strides {8, 1} the last element of the 2×5 shape lies at 8 + 4 = 12, so the array needs
    // 13 floats, or 52 bytes. Without a byte size that need is taken as the capacity; with one,
    // the capacity is the bytes divided by 4.
    const auto wrapped = [&](Strides strides, std::optional<size_t> bytes) {
        return MLMultiArray::make(storage, {2, 5}, MLMultiArrayDataType::float32, strides, nullptr, bytes);
    };
    EXPECT_EQ(wrapped({8, 1}, std::nullopt)->storageCapacity(), 13);
    EXPECT_EQ(wrapped({8, 1}, 64)->storageCapacity(), 16);
    EXPECT_EQ(wrapped({8, 1}, 55)->storageCapacity(), 13);  // whole elements only
    // 48 bytes hold 12 floats, one fewer than the strides reach.
    EXPECT_THROW(wrapped({8, 1}, 48), coreml::MLMultiArrayError);
    EXPECT_EQ(MLMultiArray::make({3}, MLMultiArrayDataType::float32)->storageCapacity(), 16);  // 64 bytes reserved
}

TEST(CoreMLMultiArray, LinearCursorVisitsStorageInLinearOrder) {
    std::vector<float> storage(64);
    // Strides that leave gaps, strides that run column-major, and a zero stride, where the three
    // middle indices share the same storage and the offsets go 0, 1, 0, 1, 0, 1, 32.
    for (const auto& strides :
         {std::vector<int64_t>{20, 5, 1}, std::vector<int64_t>{1, 2, 6}, std::vector<int64_t>{32, 0, 1}}) {
        const auto array =
            MLMultiArray::make(storage.data(), {2, 3, 2}, MLMultiArrayDataType::float32, strides, nullptr);
        coreml::LinearCursor cursor(*array);
        for (int64_t i = 0; i < array->count(); ++i) {
            // The cursor moves step by step while storageOffset works from the index alone, so the
            // two check each other. A wrong step would spoil the later offsets too, hence the stop
            // at the first mismatch.
            ASSERT_EQ(cursor.offset(), array->storageOffset(i)) << i;
            cursor.advance();
        }
    }
}

}  // namespace

namespace {

TEST(CoreMLMultiArrayCount, EveryArrayMadeIsCounted) {
    // Only the difference is compared, because the count already includes arrays that other tests
    // in the process made.
    const uint64_t before = coreml::MLMultiArray::instancesMade();
    auto dense = coreml::MLMultiArray::make({2, 3}, coreml::MLMultiArrayDataType::float32);
    static float storage[4];
    auto wrapped = coreml::MLMultiArray::make(storage, {4}, coreml::MLMultiArrayDataType::float32, {1}, nullptr);
    EXPECT_EQ(coreml::MLMultiArray::instancesMade() - before, 2u);
}

}  // namespace
