#pragma once
// A keyed pool of aligned model-input arrays, safe to use from any thread.
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"

#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace vocalith {

class ANEMemoryOptimizer {
public:
    static constexpr int64_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;

    // A zero-cleared aligned array; any failure is raised as an ANEMemoryError.
    std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType);

    // The array pooled under `key` when its shape and type match (contents as its users left
    // them); otherwise a new zeroed array that replaces it in the pool.
    std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                          coreml::MLMultiArrayDataType dataType);
    // Stores a new zeroed array under `key`, replacing whatever was there.
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                coreml::MLMultiArrayDataType dataType);
    void clearBufferPool();

    // Copies floats into a float32 destination's storage from element `offset` on, treating the
    // storage as flat; `pad` zeroes what follows up to the element count. Destinations of another
    // type, and offsets outside the destination, are left untouched.
    static void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, int64_t offset,
                              bool pad);

    // A view with aligned strides; raises invalidArrayBounds when it would reach past the source.
    static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const std::shared_ptr<coreml::MLMultiArray>& source,
                                                                    const std::vector<int64_t>& shape, int64_t offset);

private:
    std::mutex bufferLock_;
    std::unordered_map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
};

}  // namespace vocalith
