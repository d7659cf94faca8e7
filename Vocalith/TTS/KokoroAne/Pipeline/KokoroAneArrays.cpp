/*
 * Builds and reads the engine's tensors. The maker functions go through kokoroAllocate, which
 * checks the shape, places the buffer and zeroes whatever the caller will not fill itself; they
 * then copy their data in. Sources that are arrays take a block copy or a plane conversion if
 * isContiguous allows it, and otherwise go element by element through the strides. The functions
 * share no state, and each returned array frees its own buffer.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "platform/accel/VImage.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace vocalith::KokoroAneArrays {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// The array's buffer; with `dataFilled` the caller writes every element at once, so only the bytes
// after the data are zeroed here (zeroing the data first would touch every page twice).
std::shared_ptr<MLMultiArray> kokoroAllocate(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                             bool dataFilled) {
    // A shape may come from a model's output. A negative dimension or a count beyond int64 fails as
    // the runtime's count does; within the limit, the byte sizes below cannot overflow.
    const std::int64_t count = shape.empty() ? 0 : checkedSize(shape, KokoroAneConstants::maxArrayElements, [&shape] {
        const auto negative = std::find_if(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
        // Looked for first, so that a negative dimension is named in the error instead of being
        // reported as a size problem.
        if (negative != shape.end())
            return coreml::MLMultiArrayError("An array with the negative dimension " + std::to_string(*negative));
        return coreml::MLMultiArrayError("An array of " + std::to_string(coreml::elementCount(shape)) +
                                         " elements is too large");
    });
    // The spare bytes are part of the size the array reports. Six float32 elements give 6 * 4 +
    // 16384 = 16408 bytes.
    const auto bytes =
        count * static_cast<std::int64_t>(coreml::elementSize(dataType)) + static_cast<std::int64_t>(spareBytes);
    // Used just for the huge page decision; the size that is allocated is worked out again from
    // the chosen placement.
    const auto rounded = bytes + static_cast<std::int64_t>(alignment - 1);
    // aligned_alloc wants a multiple of the alignment; the array owns the bytes it was asked for.
    // Large buffers (audio-length tensors) are placed on huge pages where the system offers them:
    // first touching millions of small pages costs more than filling them.
    const bool large = rounded >= static_cast<std::int64_t>(hugePageBytes);
    const std::size_t placement = large ? hugePageBytes : alignment;
    // Rounds up to a whole number of placements: 16408 bytes at 64-byte alignment become 257 * 64
    // = 16448.
    const auto allocation = (static_cast<std::size_t>(bytes) + placement - 1) / placement * placement;
    void* data = std::aligned_alloc(placement, allocation);
    if (data == nullptr) throw std::bad_alloc();
    // Advice only, so the result is ignored: if the system declines, the buffer works the same on
    // ordinary pages.
    if (large) ::madvise(data, allocation, MADV_HUGEPAGE);
    // The offset where zeroing starts: the end of the data if the caller promised to fill it,
    // otherwise the start of the buffer. A false promise would leave uninitialised elements.
    const std::size_t dataBytes = dataFilled ? static_cast<std::size_t>(bytes) - spareBytes : 0;
    // Runs to the end of the allocation, so the bytes added by rounding are zero too.
    std::memset(static_cast<char*>(data) + dataBytes, 0, allocation - dataBytes);
    // Row-major: each stride the next one times the next dimension.
    std::vector<std::int64_t> strides(shape.size(), 1);
    // Works from the last dimension backwards, as each stride needs the one after it: shape {2, 3,
    // 4} gives strides {12, 4, 1}.
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    // The deleter must be free, the counterpart of aligned_alloc.
    return MLMultiArray::make(
        data, shape, dataType, std::move(strides), [](void* p) { std::free(p); }, static_cast<std::size_t>(bytes));
}

// Element by element through both arrays' strides.
void kokoroGenericCopy(const MLMultiArray& source, MLMultiArray& destination, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) destination.setValue(i, coreml::narrowToFloat(source.valueAt(i)));
}

// Decides whether kokoroAllocate may skip zeroing the data: true only if the values cover the
// whole shape.
bool kokoroFilled(const std::vector<std::int64_t>& shape, std::size_t available) {
    return available >= static_cast<std::size_t>(coreml::elementCount(shape));
}

// The smaller of the two counts. Surplus values are dropped, and missing ones leave the zeros that
// kokoroAllocate wrote: 4 values for 6 elements leave the last 2 at zero.
std::size_t kokoroCopyCount(const MLMultiArray& array, std::size_t available) {
    return std::min(static_cast<std::size_t>(array.count()), available);
}

// Shared by both copies from an array. The layout is tested before the type, since the block copy
// and the plane conversions read memory straight through and would take in the gaps of a padded
// source.
std::shared_ptr<MLMultiArray> kokoroFloatCopy(const std::vector<std::int64_t>& shape, const MLMultiArray& source,
                                              MLMultiArrayDataType type) {
    // A source with fewer elements than the shape gets a fully zeroed buffer, so the elements past
    // its end read as zero.
    auto destination = kokoroAllocate(shape, type, source.count() >= coreml::elementCount(shape));
    const std::int64_t count = std::min(source.count(), destination->count());
    if (!isContiguous(source) || !isContiguous(*destination)) {
        kokoroGenericCopy(source, *destination, count);
    } else if (source.dataType() == type) {
        std::memcpy(destination->dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(count) * coreml::elementSize(type));
    } else if (source.dataType() == MLMultiArrayDataType::float32 && type == MLMultiArrayDataType::float16) {
        platform::vimage::convertPlanarFtoPlanar16F(source.dataAs<float>(), destination->dataAs<std::uint16_t>(),
                                                    static_cast<std::size_t>(count));
    } else if (source.dataType() == MLMultiArrayDataType::float16 && type == MLMultiArrayDataType::float32) {
        platform::vimage::convertPlanar16FtoPlanarF(source.dataAs<std::uint16_t>(), destination->dataAs<float>(),
                                                    static_cast<std::size_t>(count));
    } else {
        // Contiguous sources of other types, such as int32, have no plane conversion here and pass
        // through float one by one.
        kokoroGenericCopy(source, *destination, count);
    }
    return destination;
}

}  // namespace

std::shared_ptr<MLMultiArray> makeArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    return kokoroAllocate(shape, dataType, false);
}

std::shared_ptr<MLMultiArray> int32Array(const std::vector<std::int64_t>& shape, std::span<const std::int32_t> values) {
    auto array = kokoroAllocate(shape, MLMultiArrayDataType::int32, kokoroFilled(shape, values.size()));
    std::memcpy(array->dataPointer(), values.data(), kokoroCopyCount(*array, values.size()) * sizeof(std::int32_t));
    return array;
}

std::shared_ptr<MLMultiArray> float32Array(const std::vector<std::int64_t>& shape, std::span<const float> values) {
    auto array = kokoroAllocate(shape, MLMultiArrayDataType::float32, kokoroFilled(shape, values.size()));
    std::memcpy(array->dataPointer(), values.data(), kokoroCopyCount(*array, values.size()) * sizeof(float));
    return array;
}

std::shared_ptr<MLMultiArray> float16Array(const std::vector<std::int64_t>& shape, std::span<const float> values) {
    auto array = kokoroAllocate(shape, MLMultiArrayDataType::float16, kokoroFilled(shape, values.size()));
    platform::vimage::convertPlanarFtoPlanar16F(values.data(), array->dataAs<std::uint16_t>(),
                                                kokoroCopyCount(*array, values.size()));
    return array;
}

std::shared_ptr<MLMultiArray> float32Array(const std::vector<std::int64_t>& shape, const MLMultiArray& source) {
    return kokoroFloatCopy(shape, source, MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> float16Array(const std::vector<std::int64_t>& shape, const MLMultiArray& source) {
    return kokoroFloatCopy(shape, source, MLMultiArrayDataType::float16);
}

// Takes the same routes as kokoroFloatCopy, with float32 as the target; an empty array gives an
// empty vector.
std::vector<float> readFloats(const MLMultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> values(count);
    if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
    } else if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float16) {
        platform::vimage::convertPlanar16FtoPlanarF(array.dataAs<std::uint16_t>(), values.data(), count);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = coreml::narrowToFloat(array.valueAt(static_cast<std::int64_t>(i)));
    }
    return values;
}

// Walks from the last dimension, expecting each stride to equal the product of the sizes after it.
// Shape {2, 3} with strides {3, 1} passes; with {4, 1} it fails, as each row has one element of
// padding.
bool isContiguous(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        // With at most one index in this dimension its stride never moves to another element, so
        // an odd value there does no harm.
        if (shape[i] <= 1) continue;
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

}  // namespace vocalith::KokoroAneArrays
