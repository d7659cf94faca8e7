/*
 * Recycles arrays through lists keyed by shape and data type, so that repeated requests can avoid
 * allocation. getArray hands an array out and drops the cache's reference to it; returnArray puts
 * it back if the key's list has room, and prewarm fills lists ahead of use. One mutex guards the
 * map in every method, allocations included.
 */
#include "Vocalith/Shared/ModelBuffers/MLArrayCache.hpp"

#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"

#include <algorithm>

namespace vocalith {
namespace {

// The shifted seed makes order count, so that {2, 3} and {3, 2} normally hash apart.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    size_t seed = std::hash<size_t>{}(key.shape.size());
    for (int64_t d : key.shape) combine(seed, std::hash<int64_t>{}(d));
    combine(seed, std::hash<int32_t>{}(static_cast<int32_t>(key.dataType)));
    return seed;
}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const std::vector<int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    std::lock_guard guard(lock_);
    // A miss must not add a key: the number of keys sets the per-key limit of returnArray.
    const auto found = cache_.find(CacheKey{shape, dataType});
    if (found != cache_.end() && !found->second.empty()) {
        // Takes the most recently returned array; moving it out leaves the cache no claim on it.
        auto array = std::move(found->second.back());
        found->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<coreml::MLMultiArray> array) {
    if (!array) return;
    std::lock_guard guard(lock_);
    // Counted before the key below is inserted, and at least 1 to avoid dividing by zero. With
    // four keys the limit is 25, even when this array brings in a fifth.
    const size_t keys = std::max<size_t>(1, cache_.size());
    const size_t limit = static_cast<size_t>(maxCacheSize) / keys;
    auto& list = cache_[CacheKey{array->shape(), array->dataType()}];
    // A full list drops this reference, but the key stays and still lowers later limits.
    if (list.size() < limit) list.push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    // 30 shapes get 100 / 30 = 3 each; more than 100 get none, and their lists become empty.
    const size_t perShape = std::min<size_t>(5, static_cast<size_t>(maxCacheSize) / shapes.size());
    std::lock_guard guard(lock_);
    for (const auto& [shape, dataType] : shapes) {
        // Filled separately so that a failure partway leaves the existing list untouched.
        std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
        try {
            for (size_t i = 0; i < perShape; ++i)
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue;
        }
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

size_t MLArrayCache::cachedCount(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType) const {
    std::lock_guard guard(lock_);
    const auto found = cache_.find(CacheKey{shape, dataType});
    return found == cache_.end() ? 0 : found->second.size();
}

void MLArrayCache::clear() {
    std::lock_guard guard(lock_);
    cache_.clear();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache;
    return cache;
}

}  // namespace vocalith
