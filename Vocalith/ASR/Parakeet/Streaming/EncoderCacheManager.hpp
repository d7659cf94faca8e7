#pragma once
// The caches of a cache-aware streaming encoder: zero-filled arrays of the model's shapes, and the
// updated caches picked out of a prediction. No state of its own.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

class EncoderCacheManager {
public:
    struct CacheConfig {
        std::vector<int64_t> channelShape;
        std::vector<int64_t> timeShape;
        std::vector<int64_t> lenShape;
    };
    struct Caches {
        std::shared_ptr<coreml::MLMultiArray> channel;  // float32
        std::shared_ptr<coreml::MLMultiArray> time;     // float32
        std::shared_ptr<coreml::MLMultiArray> len;      // int32
    };

    EncoderCacheManager() = delete;

    // Zero caches of the three shapes. Throws coreml::MLMultiArrayError for a negative dimension, a
    // shape too large or a failed allocation; nothing partial is returned.
    static Caches createInitialCaches(const CacheConfig& config);
    // Throws as createInitialCaches.
    static std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<int64_t>& shape,
                                                                 coreml::MLMultiArrayDataType dataType);
    // Each named feature's array, null when the output lacks it or it holds no array.
    static Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                                          const std::string& timeKey, const std::string& lenKey);
};

}  // namespace vocalith
