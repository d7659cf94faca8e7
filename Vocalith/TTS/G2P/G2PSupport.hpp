#pragma once
// What the English and the multilingual grapheme-to-phoneme models share: where their files lie,
// how one instance per models folder is found, whether the process runs as an automated build,
// and the greedy choice over a decoder's logits.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::g2p {

// The one reader of "CI" for both models: present with any value, the empty one included, marks an
// automated run, in which a model that cannot load answers nothing instead of failing.
bool runsUnderCI();

// The folder of the model files: the models folder (by default the synthesis cache folder plus
// "Models") plus "kokoro". Throws std::filesystem::filesystem_error when the cache folder cannot be made.
std::filesystem::path kokoroDirectory(const std::optional<std::filesystem::path>& modelsDirectory);

// The registry key of a models folder: the folder given, or the default one, made absolute with its
// "." and ".." parts and symbolic links resolved; the empty key when the default folder cannot be made.
std::string registryKey(const std::optional<std::filesystem::path>& modelsDirectory);

// Live instances by key, held weakly: an instance lives as long as a caller holds it, and the next
// lookup after that makes a fresh one. The key is computed before the lookup, outside the lock.
template <class Model>
class WeakRegistry {
public:
    std::shared_ptr<Model> instance(const std::string& key, const std::function<std::shared_ptr<Model>()>& make) {
        std::lock_guard lock(mutex_);
        if (const auto it = models_.find(key); it != models_.end())
            if (auto live = it->second.lock()) return live;
        std::erase_if(models_, [](const auto& entry) { return entry.second.expired(); });
        auto model = make();
        models_[key] = model;
        return model;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Model>> models_;
};

// Whether something is at the path, following links (a broken link is nothing).
bool fileExists(const std::filesystem::path& path);

// A compiled model loaded to run on the CPU only, as both models always do. Throws as MLModel::load.
std::shared_ptr<coreml::MLModel> loadOnCpu(const std::filesystem::path& bundle);

// A [1, n] array of 32-bit ids.
coreml::MLFeatureValue idRow(const std::vector<std::int32_t>& ids);

// The index of the largest of the V values at position `length` − 1 of the output "logits" [1, L, V]
// (the lowest among equals, NaN never chosen, 0 when V is 0); none when the output is missing, not
// an array, not of rank 3 or holds fewer than length × V elements.
std::optional<std::int64_t> lastPositionArgMax(const coreml::MLFeatureProvider& output, std::int64_t length);

}  // namespace vocalith::g2p
