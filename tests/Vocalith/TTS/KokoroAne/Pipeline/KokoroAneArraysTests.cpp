/*
 * Checks that KokoroAneArrays builds, fills, copies and reads tensors without stray bytes or
 * changed values. Arrays come from makeArray or the typed builders and are read back with
 * readFloats, or as raw bytes where the padding matters. kokoroView and a hand-made half tensor
 * supply strided sources that the builders do not produce, so the dense and the gapped copy paths
 * can be compared. Sizes that must be refused are tried in a child process, which keeps a wrong
 * allocation out of the test run.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "platform/coreml/Half.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace arrays = KokoroAneArrays;

// Wraps `storage` (not owned) as an array of the shape and strides.
std::shared_ptr<MLMultiArray> kokoroView(std::vector<float>& storage, std::vector<std::int64_t> shape,
                                         std::vector<std::int64_t> strides) {
    // The array keeps the raw data pointer, so the vector must outlive it and must not be resized
    // meanwhile. The last argument is the buffer size in bytes, not in elements.
    return MLMultiArray::make(storage.data(), std::move(shape), MLMultiArrayDataType::float32, std::move(strides), {},
                              storage.size() * sizeof(float));
}

TEST(KokoroAneArraysTests, MadeArraysAreAlignedZeroedAndPadded) {
    const struct {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        // Strides count elements in row-major order: for {2, 3, 4} a row step is 4 and an outer
        // step is 3 * 4 = 12. A zero dimension makes the strides outside it 0.
        std::vector<std::int64_t> strides;
        // Product of the shape times the element size, without padding: 2 * 3 * 4 halves of 2
        // bytes are 48.
        std::size_t dataBytes;
    } cases[] = {
        {{1, 3}, MLMultiArrayDataType::float32, {3, 1}, 12},
        {{2, 3, 4}, MLMultiArrayDataType::float16, {12, 4, 1}, 48},
        {{5}, MLMultiArrayDataType::int32, {1}, 20},
        {{2, 2}, MLMultiArrayDataType::float64, {2, 1}, 32},
        {{1, 0}, MLMultiArrayDataType::float32, {0, 1}, 0},
        // An audio-length tensor, placed on huge pages.
        {{1, 1, 1200000}, MLMultiArrayDataType::float32, {1200000, 1200000, 1}, 4800000},
    };
    for (const auto& c : cases) {
        const auto array = arrays::makeArray(c.shape, c.type);
        EXPECT_EQ(array->strides(), c.strides);
        EXPECT_EQ(array->dataType(), c.type);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        // The capacity is counted in elements, so it is scaled back to bytes before the
        // comparison.
        const std::size_t bytes = static_cast<std::size_t>(array->storageCapacity()) * coreml::elementSize(c.type);
        // The 16384 spare bytes come on top of the data whatever the shape, so the empty {1, 0}
        // array still has a buffer of 16384 bytes.
        EXPECT_EQ(bytes, c.dataBytes + 16384);
        const auto* data = static_cast<const unsigned char*>(array->dataPointer());
        // Counting the nonzero bytes gives one check per array instead of one for each of up to
        // 4.8 million bytes.
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < bytes; ++i) nonZero += data[i] != 0;
        EXPECT_EQ(nonZero, 0u);
    }
    // A negative dimension is named as such, not as too large.
    const auto negative = testsupport::caught<coreml::MLMultiArrayError>([] {
        arrays::makeArray({2, -1, 2}, MLMultiArrayDataType::float32);
    });
    ASSERT_TRUE(negative);
    EXPECT_EQ(std::string(negative->what()), "An array with the negative dimension -1");
    // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits. An unchecked product would pass for an empty
    // array, so the multiplication itself has to notice the overflow.
    EXPECT_THROW(arrays::makeArray({std::int64_t{1} << 62, 4}, MLMultiArrayDataType::float32),
                 coreml::MLMultiArrayError);
}

TEST(KokoroAneArraysTests, AShapeBeyondTheArrayLimitIsRefusedBeforeAnyAllocation) {
    // One GiB of float32 and four of float64 that a model's output shape might ask for: refused in a child
    // that a buffer of that size, zeroed, would take far past its memory limit.
    const struct {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        // The text carries the exact element count: the limit of 2^28 plus one in the first row,
        // 2^15 * 2^14 = 2^29 in the second.
        std::string message;
    } cases[] = {
        {{1, 1, KokoroAneConstants::maxArrayElements + 1},
         MLMultiArrayDataType::float32,
         "An array of 268435457 elements is too large"},
        {{1, std::int64_t{1} << 15, std::int64_t{1} << 14},
         MLMultiArrayDataType::float64,
         "An array of 536870912 elements is too large"},
    };
    for (const auto& c : cases) {
        // The child may grow by 64 MiB of resident memory, far less than the 1 GiB that the
        // smaller request would touch if it were zeroed.
        const auto outcome = testsupport::runInChild(
            [&] {
                // Exit code 0 means the expected message, 2 an array error with another text, and
                // 1 that no exception came.
                try {
                    arrays::makeArray(c.shape, c.type);
                } catch (const coreml::MLMultiArrayError& error) {
                    return error.what() == c.message ? 0 : 2;
                }
                return 1;
            },
            {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << c.message << ": " << outcome.describe();
    }
    // The largest real arrays stay far within it.
    EXPECT_NO_THROW(arrays::makeArray({1, 22, 240'001}, MLMultiArrayDataType::float32));
}

// Whether every byte from `first` to the end of the array's buffer is zero.
bool kokoroZeroFrom(const MLMultiArray& array, std::size_t first) {
    const auto* data = static_cast<const unsigned char*>(array.dataPointer());
    // The capacity includes the padding, so the scan runs past the last element of the shape to
    // the end of the buffer. `first` is a byte offset, not an element index.
    const std::size_t bytes = static_cast<std::size_t>(array.storageCapacity()) * coreml::elementSize(array.dataType());
    for (std::size_t i = first; i < bytes; ++i)
        if (data[i] != 0) return false;
    return true;
}

TEST(KokoroAneArraysTests, FilledArraysKeepTheirSpareBytesZero) {
    // -1 has nonzero bytes as a half, a float and an int32, so a fill that runs past its 1000
    // values leaves a trace in the bytes that are scanned.
    const std::vector<float> values(1000, -1.0f);
    const std::vector<std::int32_t> ids(1000, -1);
    const auto half = arrays::float16Array({1, 1000}, values);
    // 1000 halves end at byte 2000, and 1000 floats or int32 values at byte 4000.
    EXPECT_TRUE(kokoroZeroFrom(*half, 2000));
    EXPECT_TRUE(kokoroZeroFrom(*arrays::float32Array({1, 1000}, values), 4000));
    EXPECT_TRUE(kokoroZeroFrom(*arrays::int32Array({1000}, ids), 4000));
    EXPECT_TRUE(kokoroZeroFrom(*arrays::float32Array({1000}, *half), 4000));
    // Fewer values than the shape holds: the rest stays zero.
    EXPECT_TRUE(kokoroZeroFrom(*arrays::float32Array({1, 2000}, values), 4000));
    // The shape needs 4000 bytes but the values fill only 2000, so both the unfilled half and the
    // padding are scanned.
    EXPECT_TRUE(kokoroZeroFrom(*arrays::float16Array({1, 2000}, values), 2000));
    EXPECT_TRUE(kokoroZeroFrom(*arrays::int32Array({2000}, ids), 4000));
    EXPECT_TRUE(kokoroZeroFrom(*arrays::float16Array({2000}, *arrays::float32Array({1000}, values)), 2000));
}

// A stride matters only where an index can move along it. {3, 1, 2} with strides {2, 40, 1} is
// therefore contiguous, while {2, 5} with rows 7 apart leaves gaps of two. Column-major {2, 3}
// with strides {1, 2} has no gaps but is still refused, because its elements are not in row-major
// order.
TEST(KokoroAneArraysTests, ContiguityIgnoresDimensionsOfOneOrNone) {
    std::vector<float> storage(64);
    const struct {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> strides;
        bool contiguous;
    } cases[] = {
        {{1, 5}, {7, 1}, true},        {{2, 5}, {7, 1}, false}, {{5}, {2}, false},
        {{2, 5}, {5, 1}, true},        {{5, 1}, {1, 9}, true},  {{0, 3}, {9, 1}, true},
        {{3, 1, 2}, {2, 40, 1}, true}, {{}, {}, true},          {{2, 3}, {1, 2}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(arrays::isContiguous(*kokoroView(storage, c.shape, c.strides)), c.contiguous)
            << coreml::elementCount(c.shape) << " elements, first stride " << (c.strides.empty() ? 0 : c.strides[0]);
}

TEST(KokoroAneArraysTests, HalfConversionRoundsOverflowsAndKeepsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 2049 lies midway between the halves 2048 and 2050 and goes to the even one. 65520 is the
    // first value that rounds past the largest half, 65504. Near 100 halves are 1/16 apart, so
    // 100.1 becomes 100.125. 1e-8 is under half the smallest subnormal and becomes zero.
    const std::vector<float> values{2049.0f, 65520.0f, nan, 1.0f / 3.0f, -0.0f, 100.1f, -70000.0f, 1e-8f};
    const auto half = arrays::float16Array({1, 8}, values);
    ASSERT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    const std::vector<float> widened = arrays::readFloats(*half);
    EXPECT_EQ(widened[0], 2048.0f);
    EXPECT_EQ(widened[1], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(widened[2]));
    EXPECT_EQ(widened[3], platform::Half(1.0f / 3.0f).toFloat());
    // -0.0f == 0.0f holds, so only the sign bit can show that the zero kept its sign.
    EXPECT_TRUE(std::signbit(widened[4]));
    EXPECT_EQ(widened[5], 100.125f);
    EXPECT_EQ(widened[6], -std::numeric_limits<float>::infinity());
    // Copying the tensor back widens exactly; a float32 tensor narrows as the list did.
    const auto back = arrays::float32Array({1, 8}, *half);
    ASSERT_EQ(back->dataType(), MLMultiArrayDataType::float32);
    const auto backValues = arrays::readFloats(*back);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isnan(widened[i])) {
            EXPECT_EQ(backValues[i], widened[i]) << i;
        }
    // The source is {1, 8} and the target {2, 4}: the copy goes by element order and does not need
    // equal shapes.
    const auto narrowed = arrays::readFloats(*arrays::float16Array({2, 4}, *arrays::float32Array({1, 8}, values)));
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isnan(widened[i])) {
            EXPECT_EQ(narrowed[i], widened[i]) << i;
        }
    EXPECT_TRUE(std::isnan(narrowed[2]));
}

TEST(KokoroAneArraysTests, StridedSourcesReadAndCopyAsTheirDenseForm) {
    // [2, 3] with rows 5 apart; the gaps hold values that must not leak.
    std::vector<float> storage{1.5f, 2.5f, 3.5f, 99, 99, 4.5f, 5.5f, 6.5f, 99, 99};
    const auto strided = kokoroView(storage, {2, 3}, {5, 1});
    const std::vector<float> dense{1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
    EXPECT_EQ(arrays::readFloats(*strided), dense);
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({2, 3}, *strided)),
              arrays::readFloats(*arrays::float16Array({2, 3}, dense)));
    EXPECT_EQ(arrays::readFloats(*arrays::float32Array({2, 3}, *strided)), dense);
    // A half tensor with gaps widens the same way.
    const auto halfDense = arrays::float16Array({2, 3}, dense);
    // The gaps get a bit pattern that none of the six values has, so a gap read as data changes
    // the result.
    std::vector<std::uint16_t> halfStorage(10, 0x7C00);
    // Element i goes to row i / 3 and column i % 3, with rows 5 apart: i = 4 lands at 1 * 5 + 1 =
    // 6.
    for (std::size_t i = 0; i < 6; ++i) halfStorage[(i / 3) * 5 + i % 3] = halfDense->dataAs<std::uint16_t>()[i];
    const auto halfStrided = MLMultiArray::make(halfStorage.data(), {2, 3}, MLMultiArrayDataType::float16, {5, 1}, {},
                                                halfStorage.size() * 2);
    EXPECT_EQ(arrays::readFloats(*halfStrided), dense);
    EXPECT_EQ(arrays::readFloats(*arrays::float32Array({2, 3}, *halfStrided)), dense);
}

TEST(KokoroAneArraysTests, IntegerSourcesGoElementByElement) {
    // 16777217 is 2^24 + 1, which a float cannot hold; it rounds to 16777216. As a half it
    // overflows to infinity.
    const std::vector<std::int32_t> ids{0, 7, -3, 16777217};
    const auto source = arrays::int32Array({1, 4}, ids);
    EXPECT_EQ(arrays::readFloats(*source), (std::vector<float>{0, 7, -3, 16777216}));
    EXPECT_EQ(arrays::readFloats(*arrays::float32Array({4}, *source)), (std::vector<float>{0, 7, -3, 16777216}));
    EXPECT_EQ(arrays::readFloats(*arrays::float16Array({4}, *source)),
              (std::vector<float>{0, 7, -3, std::numeric_limits<float>::infinity()}));
}

}  // namespace
}  // namespace vocalith
