// The stand-in backend behind MLModel: the bundle's description and its registered executors,
// installed as the process starts in every executable that links this library (its CMakeLists
// links it whole).
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/host/Folders.hpp"
#include "tests/support/standin/Bundle.hpp"
#include "tests/support/standin/Executor.hpp"

#include <cstdlib>
#include <fstream>

namespace coreml {
namespace {

class StandInBundle final : public LoadedBundle {
public:
    explicit StandInBundle(standin::Bundle bundle) : LoadedBundle(bundle.path), bundle_(std::move(bundle)) {}

    std::vector<std::string> functionNames() const override {
        std::vector<std::string> names;
        for (const auto& function : bundle_.functions) names.push_back(function.name);
        return names;
    }
    std::string defaultFunction() const override { return bundle_.defaultFunction; }
    bool hasFunction(const std::string& name) const override { return bundle_.function(name) != nullptr; }
    MLModelDescription describe(const std::string& function) const override {
        return bundle_.descriptionOf(*bundle_.function(function));
    }
    std::map<std::string, MLStateDescription> states() const override { return bundle_.states; }
    std::unique_ptr<Executor> makeExecutor(const std::string& function, const MLModelDescription& description,
                                           const MLModelConfiguration&) const override {
        const standin::Function& f = *bundle_.function(function);
        return standin::makeExecutor(f.executorKind, f.executorParams, description);
    }
    std::optional<std::string> loadFailure() const override { return bundle_.loadFailure; }
    bool rejectsOutputBackings() const override { return bundle_.rejectsOutputBackings; }
    int64_t failingPrediction() const override { return bundle_.failingPrediction; }

private:
    standin::Bundle bundle_;
};

// A stand-in package is compiled by copying it, once its description reads.
std::filesystem::path compileStandInPackage(const std::filesystem::path& source) {
    standin::readBundle(source);
    std::error_code error;
    // "Copy.mlpackage/" and "./Copy.mlpackage/." both name Copy.mlmodelc.
    const std::filesystem::path canonical = std::filesystem::canonical(source, error);
    if (error || !canonical.has_stem())
        throw MLModelError(MLModelError::Kind::io, "The model source " + source.string() + " has no name");
    // Only folders and regular files are copied: a link inside the package could reach any
    // file of the system (a link to "/" would copy the whole file system).
    try {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(canonical)) {
            if (entry.is_symlink() || !(entry.is_directory() || entry.is_regular_file()))
                throw MLModelError(MLModelError::Kind::io, "Cannot compile the model " + source.string() + ": " +
                                                               entry.path().string() +
                                                               " is neither a folder nor a regular file");
        }
    } catch (const std::filesystem::filesystem_error& e) {
        throw MLModelError(MLModelError::Kind::io, "Cannot compile the model " + source.string() + ": " + e.what());
    }

    std::string folderTemplate = (platform::temporaryDirectory() / "coreml-compiled-XXXXXX").string();
    if (!mkdtemp(folderTemplate.data()))
        throw MLModelError(MLModelError::Kind::io, "Cannot make a temporary folder for compiling " + source.string());
    const std::filesystem::path compiled =
        std::filesystem::path(folderTemplate) / (canonical.stem().string() + ".mlmodelc");
    try {
        std::filesystem::copy(canonical, compiled,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        if (!std::filesystem::exists(compiled / "coremldata.bin")) {
            std::ofstream data(compiled / "coremldata.bin", std::ios::binary);
            data << "stand-in";
            if (!data) throw std::runtime_error("cannot write coremldata.bin");
        }
    } catch (const std::exception& e) {
        std::filesystem::remove_all(folderTemplate, error);
        throw MLModelError(MLModelError::Kind::io, "Cannot compile the model " + source.string() + ": " + e.what());
    }
    return compiled;
}

// A fixture may hold a marker-only model.mil as well: its description decides first.
const bool standInBackendInstalled = [] {
    installBundleBackend({standin::kDescriptionFileName,
                          [](const std::filesystem::path& bundle) -> std::shared_ptr<const LoadedBundle> {
                              return std::make_shared<const StandInBundle>(standin::readBundle(bundle));
                          },
                          compileStandInPackage});
    return true;
}();

}  // namespace
}  // namespace coreml
