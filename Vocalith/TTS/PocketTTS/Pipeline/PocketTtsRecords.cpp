#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <cstring>

namespace vocalith::PocketTtsSynthesizer {

std::shared_ptr<coreml::MLMultiArray> reshapeToFlat(const coreml::MLMultiArray& source, std::int64_t dim) {
    if (source.dataType() != coreml::MLMultiArrayDataType::float32)
        throw PocketTTSError::processingFailed("PocketTTS reshapeToFlat needs a float32 source");
    if (dim < 0 || source.storageCount() < dim)
        throw PocketTTSError::processingFailed("PocketTTS reshapeToFlat source holds " +
                                               std::to_string(source.storageCount()) + " values, fewer than " +
                                               std::to_string(dim));
    auto flat = coreml::MLMultiArray::make({1, dim}, coreml::MLMultiArrayDataType::float32);
    if (dim > 0) std::memcpy(flat->dataPointer(), source.dataPointer(), static_cast<std::size_t>(dim) * sizeof(float));
    return flat;
}

}  // namespace vocalith::PocketTtsSynthesizer
