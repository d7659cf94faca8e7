#pragma once
// A bundle read by one of the two backends: stand-in bundles ("standin.json") and ML programs
// ("model.mil"). MLModelAsset keeps one; every model loaded from the asset shares it (a program's
// parsed text and mapped weights, the stand-in's description).
#include "platform/coreml/Executor.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreml {

class LoadedBundle {
public:
    explicit LoadedBundle(std::filesystem::path path) : path_(std::move(path)) {}
    virtual ~LoadedBundle() = default;

    // The bundle's canonical path: it names the bundle in messages and identifies its states.
    const std::filesystem::path& path() const { return path_; }

    // What MLModelAsset::functionNames lists.
    virtual std::vector<std::string> functionNames() const = 0;
    virtual std::string defaultFunction() const = 0;
    virtual bool hasFunction(const std::string& name) const = 0;
    // The full description of a function the bundle has (its states and the metadata included).
    virtual MLModelDescription describe(const std::string& function) const = 0;
    // The states of every function: one state object serves them all.
    virtual std::map<std::string, MLStateDescription> states() const = 0;
    // Throws MLModelError for a function that cannot run (naming the op at fault for a program).
    virtual std::unique_ptr<Executor> makeExecutor(const std::string& function, const MLModelDescription& description,
                                                   const MLModelConfiguration& configuration) const = 0;

    // Simulated failures; only stand-in bundles have them.
    virtual std::optional<std::string> loadFailure() const { return std::nullopt; }
    virtual bool rejectsOutputBackings() const { return false; }
    virtual int64_t failingPrediction() const { return 0; }

private:
    std::filesystem::path path_;
};

// The backend choice: a folder holding "standin.json" is a stand-in bundle (whatever else it
// holds), else one holding "model.mil" an ML program. Throws MLModelError: io for a missing
// bundle, backendUnavailable for anything else (no ML program: downloading again cannot help),
// and as each backend's reader does.
std::shared_ptr<const LoadedBundle> openBundle(const std::filesystem::path& bundle);

// The stand-in backend's and the program backend's readers.
std::shared_ptr<const LoadedBundle> openStandInBundle(const std::filesystem::path& bundle);
std::shared_ptr<const LoadedBundle> openProgramBundle(const std::filesystem::path& bundle);

}  // namespace coreml
