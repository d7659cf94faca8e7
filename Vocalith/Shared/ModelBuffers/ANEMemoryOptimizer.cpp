/*
 * Hands out aligned arrays, either fresh or from a pool keyed by name, and moves floats into them
 * or lays views over them. The pool is shared state, and each method that touches it holds
 * bufferLock_ throughout, allocation included, so two threads asking for one new key get the same
 * buffer.
 */
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const ANEMemoryError&) {
        // Rethrown as it is, so the specific case survives; any other exception becomes
        // AllocationFailed.
        throw;
    } catch (...) {
        throw ANEMemoryError(ANEMemoryError::AllocationFailed{});
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard guard(bufferLock_);
    const auto found = bufferPool_.find(key);
    // A hit needs the same shape and type, and the buffer comes back with whatever its last user
    // wrote. On a mismatch the new array takes over the key, while earlier holders keep the old
    // one alive.
    if (found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType)
        return found->second;
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    std::lock_guard guard(bufferLock_);
    // Allocating before the assignment leaves the existing entry in place if this throws.
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard guard(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset,
                                       bool pad) {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    // The flat range must stay inside what the array's storage really covers.
    const int64_t limit = std::min(destination.count(), destination.storageCount());
    if (offset < 0 || offset > limit) return;
    // With a limit of 10 and an offset of 6, eight source values are cut to 4; two values fill 6
    // and 7, and padding zeroes 8 and 9.
    const int64_t n = std::min(limit - offset, static_cast<int64_t>(source.size()));
    float* storage = destination.dataAs<float>();
    if (n > 0) std::memmove(storage + offset, source.data(), static_cast<size_t>(n) * sizeof(float));
    if (pad && offset + n < limit) std::fill(storage + offset + n, storage + limit, 0.0f);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const std::vector<int64_t>& shape,
                                                                     int64_t offset) {
    // The strides come from the new shape, not from the source's own.
    return makeZeroCopyView(source, offset, shape, ANEMemoryUtils::calculateOptimalStrides(shape),
                            ANEMemoryError::InvalidArrayBounds{});
}

}  // namespace vocalith
