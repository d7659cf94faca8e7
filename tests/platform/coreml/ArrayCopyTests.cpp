/*
 * Checks copying between multi-dimensional arrays that differ in element type and strides, along
 * with the layout questions around it: contiguity, overlap and allocation. Many of the arrays are
 * views over a vector owned by the test, so strides and offsets can be picked freely and the raw
 * storage inspected. For copyElements the expected bytes come from a plain loop of valueAt and
 * setValue, which makes element-by-element conversion the reference.
 */
#include "platform/coreml/ArrayCopy.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Strides = std::vector<int64_t>;

const MLMultiArrayDataType kTypes[] = {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                       MLMultiArrayDataType::float64, MLMultiArrayDataType::int32};

// Layouts of the shape [2, 3, 5] inside 128 elements of storage.
const std::vector<int64_t> kShape = {2, 3, 5};
// Strides count elements, not bytes. The widest reach is that of {60, 20, 2}: its last element [1,
// 2, 4] sits at 60 + 2 * 20 + 4 * 2 = 108, so 128 doubles hold each layout in even the largest
// type.
const Strides kLayouts[] = {
    {15, 5, 1},   // dense
    {48, 16, 1},  // rows padded
    {1, 2, 6},    // column-major
    {60, 20, 2},  // every other element
};

TEST(CoreMLArrayCopy, CopiesAsElementWritesDoForEveryTypeAndLayout) {
    // Rounding edges of every type: ties and near-ties of float16, float32 overflow, int32 clamping.
    const double values[] = {0,        -0.0,  1.5,  -2.25,        1.0 + 0x1p-11 + 0x1p-40,
                             65519.99, 65520, 1e10, 0.1,          -1e10,
                             0x1p-25,  1e300, -7.9, 2147483647.5, 16777217};
    // The 15 values fill 30 elements, so each is written twice. 1 + 2^-11 + 2^-40 lies just above
    // the midpoint of the float16 neighbours 1 and 1 + 2^-10 and rounds up; a detour through
    // float32 would drop the 2^-40 and leave a tie that rounds to 1.
    for (auto fromType : kTypes)
        for (auto toType : kTypes)
            for (const auto& fromStrides : kLayouts)
                for (const auto& toStrides : kLayouts) {
                    // Both targets start with the same filler, so the gaps between strided
                    // elements match unless a copy writes into them.
                    std::vector<double> source(128), copied(128, -3.0), written(128, -3.0);
                    auto from = MLMultiArray::make(source.data(), kShape, fromType, fromStrides, nullptr);
                    for (int64_t i = 0; i < from->count(); ++i) from->setValue(i, values[i % std::size(values)]);
                    auto to = MLMultiArray::make(copied.data(), kShape, toType, toStrides, nullptr);
                    auto reference = MLMultiArray::make(written.data(), kShape, toType, toStrides, nullptr);
                    coreml::copyElements(*from, *to);
                    // Reads from the source array, not from values, because storing there may
                    // already have rounded or clamped the number.
                    for (int64_t i = 0; i < from->count(); ++i) reference->setValue(i, from->valueAt(i));
                    // Comparing bytes covers the gaps as well, and tells -0.0 from 0, which ==
                    // would not.
                    ASSERT_EQ(std::memcmp(copied.data(), written.data(), copied.size() * sizeof(double)), 0)
                        << static_cast<int>(fromType) << " → " << static_cast<int>(toType) << ", strides "
                        << coreml::shapeText(fromStrides) << " → " << coreml::shapeText(toStrides);
                }
}

TEST(CoreMLArrayCopy, DenseCopiesAreDenseAndEqual) {
    std::vector<float> storage(128);
    auto from = MLMultiArray::make(storage.data(), kShape, MLMultiArrayDataType::float32, kLayouts[1], nullptr);
    // Halves up to 14.5 are exact in float32, so the widened copy can be compared for equality.
    for (int64_t i = 0; i < from->count(); ++i) from->setValue(i, static_cast<double>(i) * 0.5);
    const auto copy = coreml::denseCopy(*from, MLMultiArrayDataType::float64);
    EXPECT_EQ(copy->strides(), kLayouts[0]);
    EXPECT_EQ(copy->dataType(), MLMultiArrayDataType::float64);
    for (int64_t i = 0; i < from->count(); ++i) ASSERT_EQ(copy->valueAt(i), static_cast<double>(i) * 0.5);
    // Shapes must match: the target has room for 24 elements and the source holds 30.
    EXPECT_THROW(coreml::copyElements(*from, *MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32)),
                 coreml::MLMultiArrayError);
}

TEST(CoreMLArrayCopy, ContiguityAndOverlap) {
    std::vector<float> storage(64);
    // The offset counts floats into one shared storage, so views can be placed beside or across
    // each other.
    auto view = [&](int64_t offset, std::vector<int64_t> shape, Strides strides) {
        return MLMultiArray::make(storage.data() + offset, std::move(shape), MLMultiArrayDataType::float32,
                                  std::move(strides), nullptr);
    };
    struct Contiguity {
        const char* label;
        std::shared_ptr<MLMultiArray> array;
        bool contiguous;
    };
    // Contiguous means row-major without gaps. The column-major view fills elements 0 to 5 with no
    // hole and still fails, as its order differs. A dimension of one is indexed only at 0, so its
    // stride of 40 never moves anything.
    const Contiguity contiguity[] = {
        {"dense", view(0, {2, 3}, {3, 1}), true},
        {"a one-element dimension with any stride", view(0, {1, 3}, {40, 1}), true},
        {"padded rows", view(0, {2, 3}, {4, 1}), false},
        {"column-major", view(0, {2, 3}, {1, 2}), false},
        {"no elements", view(0, {0, 3}, {7, 1}), true},
    };
    for (const auto& c : contiguity) EXPECT_EQ(coreml::isContiguous(*c.array), c.contiguous) << c.label;

    struct Overlap {
        const char* label;
        std::shared_ptr<MLMultiArray> a;
        std::shared_ptr<MLMultiArray> b;
        bool overlaps;
    };
    // Overlap is judged by the span from first to last element, not by the elements touched: the
    // view with stride 10 uses elements 0 and 10, yet a view of element 4 counts as overlapping
    // it.
    const Overlap overlaps[] = {
        {"adjacent halves", view(0, {8}, {1}), view(8, {8}, {1}), false},
        {"sharing the last element", view(0, {8}, {1}), view(7, {8}, {1}), true},
        {"one inside the other's gaps' reach", view(0, {2}, {10}), view(4, {1}, {1}), true},
        {"empty", view(0, {0}, {1}), view(0, {8}, {1}), false},
    };
    // Asked both ways round, since the answer must not depend on which array comes first.
    for (const auto& c : overlaps) {
        EXPECT_EQ(coreml::overlaps(*c.a, *c.b), c.overlaps) << c.label;
        EXPECT_EQ(coreml::overlaps(*c.b, *c.a), c.overlaps) << c.label;
    }
}

}  // namespace

// An array left unfilled for its writer is laid out and sized as a zero-filled one of its shape, and an
// absurd shape fails before anything is allocated.
TEST(CoreMLArrayCopy, UninitialisedArraysAreLaidOutAsMadeOnes) {
    struct UninitialisedCase {
        std::vector<int64_t> shape;
        MLMultiArrayDataType type;
    };
    const UninitialisedCase cases[] = {
        {{2, 3, 5}, MLMultiArrayDataType::float32}, {{1, 7}, MLMultiArrayDataType::float16},
        {{4}, MLMultiArrayDataType::int32},         {{3, 0, 2}, MLMultiArrayDataType::float32},
        {{33}, MLMultiArrayDataType::float64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        const auto made = MLMultiArray::make(c.shape, c.type);
        const auto left = coreml::uninitialisedArray(c.shape, c.type);
        EXPECT_EQ(left->shape(), made->shape());
        EXPECT_EQ(left->strides(), made->strides());
        EXPECT_EQ(left->dataType(), made->dataType());
        EXPECT_EQ(left->count(), made->count());
        EXPECT_EQ(left->storageCount(), made->storageCount());
        EXPECT_EQ(left->storageCapacity(), made->storageCapacity());
        // The 64-byte alignment is expected of the shape with no elements too.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(left->dataPointer()) % 64, 0u);
        // Every element it holds can be written and read back.
        for (int64_t i = 0; i < left->count(); ++i) left->setValue(i, static_cast<double>(i));
        // Read back in a second loop, so two indices sharing one place would show up as a wrong
        // value.
        for (int64_t i = 0; i < left->count(); ++i) EXPECT_EQ(left->valueAt(i), static_cast<double>(i));
    }
    // One shape for each way to fail: 2^62 * 8 = 2^65 elements overflow int64_t, a dimension is
    // negative, and 2^61 elements fit but their 2^61 * 4 = 2^63 bytes do not.
    for (const std::vector<int64_t>& absurd : {std::vector<int64_t>{int64_t{1} << 62, 8}, std::vector<int64_t>{-1, 2},
                                               std::vector<int64_t>{int64_t{1} << 61}}) {
        SCOPED_TRACE(::testing::PrintToString(absurd));
        EXPECT_THROW(coreml::uninitialisedArray(absurd, MLMultiArrayDataType::float32), coreml::MLMultiArrayError);
    }
}
