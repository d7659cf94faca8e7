#pragma once
// State buffers of a stateful model. A state belongs to a bundle: every function of the bundle
// that made it reads and updates the same buffers.
#include "platform/coreml/MLMultiArray.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace coreml {

class MLModel;
class StateWorkspace;

class MLState {
public:
    // Only MLModel::makeState makes states; the constructor is public for std::make_shared.
    class Key {
        friend class MLModel;
        Key() = default;
    };
    MLState(Key, std::string bundleIdentity, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers);

    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    // Runs `body` on the named buffer while no prediction uses the state.
    // Throws MLModelError (parameters) for a name the bundle does not declare.
    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

private:
    friend class MLModel;
    std::string bundleIdentity_;  // the bundle's canonical path
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
    // What the functions that run on the state keep with it between predictions (Executor.hpp).
    std::shared_ptr<StateWorkspace> workspace_;
};

}  // namespace coreml
