// The stand-in backend behind MLModel: the bundle's description and its registered executors.
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/Bundle.hpp"
#include "platform/coreml/standin/Executor.hpp"

namespace coreml {
namespace {

// Answers the LoadedBundle interface from a description read once and held by value. No method
// changes it, and each call to makeExecutor asks for a new executor of the function's kind.
class StandInBundle final : public LoadedBundle {
public:
    // The base class is initialised before the member, so the path is read from the bundle before
    // the bundle is moved from.
    explicit StandInBundle(standin::Bundle bundle) : LoadedBundle(bundle.path), bundle_(std::move(bundle)) {}

    std::vector<std::string> functionNames() const override {
        std::vector<std::string> names;
        for (const auto& function : bundle_.functions) names.push_back(function.name);
        return names;
    }
    std::string defaultFunction() const override { return bundle_.defaultFunction; }
    bool hasFunction(const std::string& name) const override { return bundle_.function(name) != nullptr; }
    // The name must be one for which hasFunction answers true, since the pointer found is
    // dereferenced at once; makeExecutor has the same precondition.
    MLModelDescription describe(const std::string& function) const override {
        return bundle_.descriptionOf(*bundle_.function(function));
    }
    std::map<std::string, MLStateDescription> states() const override { return bundle_.states; }
    // The executor is built against the description the caller passes, and the configuration has
    // no effect on it.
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

}  // namespace

// Reading comes first, so an exception from readBundle leaves no object behind.
std::shared_ptr<const LoadedBundle> openStandInBundle(const std::filesystem::path& bundle) {
    return std::make_shared<const StandInBundle>(standin::readBundle(bundle));
}

}  // namespace coreml
