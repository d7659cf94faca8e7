/*
 * Copies values out of model arrays into plain flat storage: one function builds a new {1, dim}
 * float32 array, the other a float vector. Both throw when the source is too short, and neither
 * changes it.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <cstring>

namespace vocalith::PocketTtsSynthesizer {

std::shared_ptr<coreml::MLMultiArray> reshapeToFlat(const coreml::MLMultiArray& source, std::int64_t dim) {
    if (source.dataType() != coreml::MLMultiArrayDataType::float32)
        throw PocketTTSError::processingFailed("PocketTTS reshapeToFlat needs a float32 source");
    // Compared with the stored values, not the logical count, because the copy below takes raw
    // memory in storage order and ignores strides.
    if (dim < 0 || source.storageCount() < dim)
        throw PocketTTSError::processingFailed("PocketTTS reshapeToFlat source holds " +
                                               std::to_string(source.storageCount()) + " values, fewer than " +
                                               std::to_string(dim));
    auto flat = coreml::MLMultiArray::make({1, dim}, coreml::MLMultiArrayDataType::float32);
    if (dim > 0) std::memcpy(flat->dataPointer(), source.dataPointer(), static_cast<std::size_t>(dim) * sizeof(float));
    return flat;
}

std::vector<float> leadingFloats(const coreml::MLMultiArray& array, std::int64_t count, const std::string& what) {
    if (count < 0 || array.count() < count)
        throw PocketTTSError::processingFailed(what + " holds " + std::to_string(array.count()) +
                                               " values, fewer than " + std::to_string(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    // The block copy needs gapless float32. A {2, 4} array with strides {8, 1} instead of {4, 1}
    // keeps element 4 at offset 8, so it takes the loop.
    if (array.dataType() == coreml::MLMultiArrayDataType::float32 &&
        array.strides() == coreml::MLMultiArray::denseStrides(array.shape())) {
        if (count > 0) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < count; ++i)
        values[static_cast<std::size_t>(i)] = coreml::narrowToFloat(array.valueAt(i));
    return values;
}

}  // namespace vocalith::PocketTtsSynthesizer
