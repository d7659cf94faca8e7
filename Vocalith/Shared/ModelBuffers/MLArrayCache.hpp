#pragma once
// A process-wide recycling cache of aligned arrays, by shape and data type.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocalith {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        coreml::MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        size_t operator()(const CacheKey& key) const;
    };

    static constexpr int maxCacheSize = 100;

    // A cached array of that shape and type as it was returned (not cleared), or a new
    // zero-cleared aligned one. Allocation errors are raised.
    std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<int64_t>& shape,
                                                   coreml::MLMultiArrayDataType dataType);
    // Keeps the array while its key holds fewer than maxCacheSize / (number of keys) arrays.
    void returnArray(std::shared_ptr<coreml::MLMultiArray> array);
    // Gives each shape min(5, 100 / count) fresh zeroed arrays, replacing its list; a shape whose
    // allocation fails keeps its list.
    void prewarm(const std::vector<std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>>& shapes);

    // Drops every pooled array.
    void clear();

    // Arrays cached under a key (for diagnostics and tests).
    size_t cachedCount(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash> cache_;
};

MLArrayCache& sharedMLArrayCache();

}  // namespace vocalith
