/*
 * Supplies a streaming encoder's caches at both ends of a step: zero-filled arrays before the
 * first prediction, and the updated arrays taken from a prediction's output. Both ways fill the
 * same three-array struct, so a caller can put one step's result in place of the previous caches.
 * Nothing is kept between calls.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    // Arrays are made zero-filled, so no fill follows.
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return caches;
}

std::shared_ptr<MLMultiArray> EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape,
                                                                   MLMultiArrayDataType dataType) {
    return MLMultiArray::make(shape, dataType);
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const coreml::MLFeatureProvider& output,
                                                                         const std::string& channelKey,
                                                                         const std::string& timeKey,
                                                                         const std::string& lenKey) {
    const auto arrayOf = [&](const std::string& name) -> std::shared_ptr<MLMultiArray> {
        // A missing feature ends as a null pointer in its field, not as an exception, so the
        // caller has to check the three arrays before feeding them back.
        const auto value = output.featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    };
    return {arrayOf(channelKey), arrayOf(timeKey), arrayOf(lenKey)};
}

}  // namespace vocalith
