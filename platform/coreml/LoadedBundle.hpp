#pragma once
// A bundle read by a backend: the ML programs ("model.mil") of the product, or one that tests
// install. MLModelAsset keeps one; every model loaded from the asset shares it (a program's parsed
// text and mapped weights).
#include "platform/coreml/Executor.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
    // Throws MLModelError for a function that cannot run (naming the op at fault for a program), or a
    // bundle that cannot load at all; MLModel::load names the bundle in front of its message.
    virtual std::unique_ptr<Executor> makeExecutor(const std::string& function, const MLModelDescription& description,
                                                   const MLModelConfiguration& configuration) const = 0;

private:
    std::filesystem::path path_;
};

// The backend choice: a folder holding an installed backend's marker file is that backend's
// (whatever else it holds), else one holding "model.mil" an ML program. Throws MLModelError: io
// for a missing bundle, backendUnavailable for anything else (no ML program: downloading again
// cannot help), and as each backend's reader does.
std::shared_ptr<const LoadedBundle> openBundle(const std::filesystem::path& bundle);

// The program backend's reader.
std::shared_ptr<const LoadedBundle> openProgramBundle(const std::filesystem::path& bundle);

// A backend besides ML programs, for test doubles: a bundle or package folder holding `marker`
// (a file name) is opened by `open` and compiled by `compile` (returning the compiled bundle as
// MLModel::compileModel does). The product installs none, so a folder it runs holds a program.
struct BundleBackend {
    std::string marker;
    std::function<std::shared_ptr<const LoadedBundle>(const std::filesystem::path& bundle)> open;
    std::function<std::filesystem::path(const std::filesystem::path& package)> compile;
};
// Installs a backend, replacing one of the same marker; backends are consulted in the order
// installed. Meant to run before the first bundle opens (from a static initialiser).
void installBundleBackend(BundleBackend backend);

}  // namespace coreml
