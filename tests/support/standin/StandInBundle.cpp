// The stand-in backend behind MLModel: the bundle's description and its registered executors,
// installed as the process starts in every executable that links this library (its CMakeLists
// links it whole).
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/host/Folders.hpp"
#include "tests/support/standin/Bundle.hpp"
#include "tests/support/standin/Executor.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace coreml {
namespace {

// The failures a bundle's description simulates, around its function's own executor: refused output
// backings, and the Nth prediction (from 1, over those of the loaded model the model accepted) failing
// before it computes. A prediction refused for what the caller gave, or whose run failed, does not
// count; the failing one does.
class FailingExecutor final : public Executor {
public:
    FailingExecutor(std::unique_ptr<Executor> inner, bool rejectsOutputBackings, int64_t failingPrediction)
        : inner_(std::move(inner)),
          rejectsOutputBackings_(rejectsOutputBackings),
          failingPrediction_(failingPrediction) {}

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        failIfDue(invocation);
        return inner_->run(invocation);
    }
    void runInto(const Invocation& invocation, std::map<std::string, MLFeatureValue>& outputs) override {
        failIfDue(invocation);
        inner_->runInto(invocation, outputs);
    }
    void admit(const std::map<std::string, MLFeatureValue>& inputs) const override { inner_->admit(inputs); }
    void admitOutputBackings(const std::map<std::string, std::shared_ptr<MLMultiArray>>& backings) const override {
        if (rejectsOutputBackings_)
            throw MLModelError(MLModelError::Kind::generic, "The model rejected the output backings");
        inner_->admitOutputBackings(backings);
    }
    // Runs of one executor never overlap, nor do their acceptances: the count needs no lock.
    void accepted() override {
        ++predictions_;
        inner_->accepted();
    }

private:
    void failIfDue(const Invocation& invocation) {
        if (predictions_ + 1 != failingPrediction_) return;
        ++predictions_;
        throw MLModelError(MLModelError::Kind::generic, "Prediction " + std::to_string(predictions_) + " of \"" +
                                                            invocation.functionName + "\" failed");
    }

    std::unique_ptr<Executor> inner_;
    bool rejectsOutputBackings_;
    int64_t failingPrediction_;
    int64_t predictions_ = 0;
};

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
        if (bundle_.loadFailure) throw MLModelError(MLModelError::Kind::generic, *bundle_.loadFailure);
        const standin::Function& f = *bundle_.function(function);
        auto executor = standin::makeExecutor(f.executorKind, f.executorParams, description);
        if (!bundle_.rejectsOutputBackings && bundle_.failingPrediction == 0) return executor;
        return std::make_unique<FailingExecutor>(std::move(executor), bundle_.rejectsOutputBackings,
                                                 bundle_.failingPrediction);
    }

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
