/*
 * Computes padded strides and byte sizes for accelerator arrays, allocates them, and builds views,
 * copies and float16 conversions on top. An allocation runs from calculateOptimalStrides through
 * alignedByteCount to createAlignedArray, which hands the same strides to the array it makes, so
 * size and layout agree. Views share a source's storage and are checked against both its layout
 * and its real capacity. Failures surface as ANEMemoryError, except in strideAwareCopy, which
 * returns without copying when its arguments do not match.
 */
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// stride(0) × d(0), the elements an aligned layout spans; 0 for an empty shape.
// Returns false on overflow.
bool spannedElements(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, int64_t& out) {
    // Tested first because strides[0] and shape[0] do not exist for an empty shape.
    if (shape.empty()) {
        out = 0;
        return true;
    }
    // The outermost stride already covers one whole outer slice, padding included: shape {2, 3,
    // 20} with strides {96, 32, 1} spans 96 × 2 = 192 elements, not 120.
    return !__builtin_mul_overflow(strides[0], shape[0], &out);
}

}  // namespace

// The payload's variant index is cast straight to Case, so the enumerators and the alternatives of
// Payload must stay in the same order.
std::string ANEMemoryErrorCases::describe(const Payload& payload) {
    switch (static_cast<Case>(payload.index())) {
        case Case::allocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Case::invalidShape: return "Invalid shape for ANE-aligned array.";
        case Case::unsupportedDataType: return "Unsupported MLMultiArray data type for ANE memory operation.";
        case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    return "";
}

// Works from the inside out: the innermost stride is 1, the next is the last dimension rounded up
// to 16, and each further one is the product of the stride and dimension just inside it. Shape {2,
// 3, 20} gives 20 → 32, then 32 × 3 = 96, so {96, 32, 1}.
std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<int64_t>& shape) {
    const size_t n = shape.size();
    std::vector<int64_t> strides(n, 1);
    // With one dimension there is no second-to-last stride to pad, so {20} keeps the stride 1.
    if (n < 2) return strides;
    const int64_t last = shape[n - 1];
    // The upper limit keeps the rounding below from overflowing.
    if (last < 0 || last > std::numeric_limits<int64_t>::max() - aneTileSize)
        throw ANEMemoryError(ANEMemoryError::InvalidShape{});
    strides[n - 2] = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
    // The first pass has i = n - 3, and two dimensions give no pass at all. shape[0] enters no
    // stride and is not checked here.
    for (size_t i = n - 2; i-- > 0;) {
        if (shape[i + 1] < 0 || __builtin_mul_overflow(strides[i + 1], shape[i + 1], &strides[i]))
            throw ANEMemoryError(ANEMemoryError::InvalidShape{});
    }
    return strides;
}

int64_t ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

int64_t ANEMemoryUtils::alignedByteCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    // calculateOptimalStrides does not look at the outermost dimension, so negative values are
    // caught here for every position.
    for (int64_t d : shape)
        if (d < 0) throw ANEMemoryError(ANEMemoryError::InvalidShape{});
    const auto strides = calculateOptimalStrides(shape);
    int64_t elements = 0;
    int64_t bytes = 0;
    if (!spannedElements(shape, strides, elements) ||
        __builtin_mul_overflow(elements, getElementSize(dataType), &bytes) ||
        bytes > std::numeric_limits<int64_t>::max() - aneAlignment)
        throw ANEMemoryError(ANEMemoryError::InvalidShape{});
    // Shape {20} of float32 needs 80 bytes and reserves 128. The lower bound gives empty and
    // zero-sized shapes a real 64-byte block instead of a zero-byte request.
    return std::max(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const std::vector<int64_t>& shape,
                                                                 MLMultiArrayDataType dataType, bool zeroClear) {
    const int64_t bytes = alignedByteCount(shape, dataType);
    auto strides = calculateOptimalStrides(shape);
    void* raw = nullptr;
    if (posix_memalign(&raw, static_cast<size_t>(aneAlignment), static_cast<size_t>(bytes)) != 0 || raw == nullptr)
        throw ANEMemoryError(ANEMemoryError::AllocationFailed{});
    // Holds the block while make may still throw. The release after it leaves freeing to the
    // array's own deleter, so the block is not freed twice.
    std::unique_ptr<void, decltype(&std::free)> memory(raw, &std::free);
    if (zeroClear) std::memset(raw, 0, static_cast<size_t>(bytes));
    auto array = MLMultiArray::make(
        raw, shape, dataType, std::move(strides), [](void* p) { std::free(p); }, static_cast<size_t>(bytes));
    memory.release();
    return array;
}

// Checks the view in elements, then builds it over the source's memory. The caller picks the
// error, so each factory can report a misfit in its own way.
std::shared_ptr<MLMultiArray> makeZeroCopyView(const std::shared_ptr<MLMultiArray>& source, int64_t offset,
                                               const std::vector<int64_t>& shape, std::vector<int64_t> strides,
                                               ANEMemoryError::Payload error) {
    if (!source || offset < 0 || strides.size() != shape.size()) throw ANEMemoryError(error);
    for (int64_t d : shape)
        if (d < 0) throw ANEMemoryError(error);
    int64_t required = 0;
    int64_t available = 0;
    int64_t end = 0;
    if (!spannedElements(shape, strides, required) || !spannedElements(source->shape(), source->strides(), available))
        throw ANEMemoryError(error);
    // The source's layout bounds the view, and so does the memory it really has: strides may
    // promise more than the wrapped storage holds.
    available = std::min(available, source->storageCapacity());
    // With 192 elements available, a {3, 20} view with strides {32, 1} needs 96, so offset 96 just
    // fits and 97 is refused.
    if (__builtin_add_overflow(offset, required, &end) || end > available) throw ANEMemoryError(error);
    const auto size = static_cast<int64_t>(coreml::elementSize(source->dataType()));
    std::byte* start = static_cast<std::byte*>(source->dataPointer()) + offset * size;
    // The deleter frees nothing; its captured shared_ptr is what keeps the source's storage alive
    // as long as the view. The byte count passed is what remains after the offset, not just what
    // the view needs.
    auto view = MLMultiArray::make(
        start, shape, source->dataType(), std::move(strides), [keepAlive = source](void*) {},
        static_cast<size_t>((available - offset) * size));
    // Strides that reach beyond stride(0) × d(0) would escape the bounds checked above.
    if (view->storageCount() > required) throw ANEMemoryError(error);
    return view;
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                 int64_t offset, const std::vector<int64_t>& shape,
                                                                 const std::optional<std::vector<int64_t>>& strides) {
    return makeZeroCopyView(source, offset, shape, strides ? *strides : calculateOptimalStrides(shape),
                            ANEMemoryError::InvalidShape{});
}

// Picks one block move for equal strides and a move per row otherwise. The empty-shape test must
// precede the calls to back(), which need at least one stride.
void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
    const auto& shape = source.shape();
    if (shape.empty()) return;
    if (shape != destination.shape() || source.dataType() != destination.dataType() || source.strides().back() != 1 ||
        destination.strides().back() != 1)
        return;
    if (source.count() == 0) return;
    const size_t size = coreml::elementSize(source.dataType());
    const auto* from = static_cast<const std::byte*>(source.dataPointer());
    auto* to = static_cast<std::byte*>(destination.dataPointer());
    if (source.strides() == destination.strides()) {
        // Identical layouts: one move over everything the strides reach, gaps included.
        std::memmove(to, from, static_cast<size_t>(source.storageCount()) * size);
        return;
    }
    const size_t rowBytes = static_cast<size_t>(shape.back()) * size;
    // The callback receives row starts in elements, hence the scaling by size. Only the row's own
    // elements are written, so padding between destination rows keeps its contents.
    coreml::forEachRow(shape, source.strides(), destination.strides(), [&](int64_t a, int64_t b) {
        std::memmove(to + b * static_cast<int64_t>(size), from + a * static_cast<int64_t>(size), rowBytes);
    });
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& array) {
    if (array.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError(ANEMemoryError::UnsupportedDataType{});
    auto result = createAlignedArray(array.shape(), MLMultiArrayDataType::float16, false);
    if (array.count() == 0) return result;
    const float* from = array.dataAs<const float>();
    uint16_t* to = result->dataAs<uint16_t>();
    const int64_t length = array.shape().back();
    const int64_t step = array.strides().back();
    // The source may have any innermost step, while the result's is 1, so it is indexed by b + j.
    // Padding in the result stays uninitialized.
    coreml::forEachRow(array.shape(), array.strides(), result->strides(), [&](int64_t a, int64_t b) {
        for (int64_t j = 0; j < length; ++j) to[b + j] = platform::floatToHalfBits(from[a + j * step]);
    });
    return result;
}

}  // namespace vocalith
