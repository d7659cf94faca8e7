/*
 * Keeps a bundle's named buffers and lends one at a time to a callback under the state's lock.
 */
#include "platform/coreml/MLState.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace coreml {

MLState::MLState(Key, std::string bundleIdentity, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers)
    : bundleIdentity_(std::move(bundleIdentity)), buffers_(std::move(buffers)) {}

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    // Held until `body` returns or throws; the mutex is not recursive, so `body` must not call
    // this again on the same state.
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(stateName);
    if (it == buffers_.end())
        throw MLModelError(MLModelError::Kind::parameters, "The model declares no state named \"" + stateName + "\"");
    body(*it->second);
}

}  // namespace coreml
