#include "platform/coreml/MLModel.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/Bundle.hpp"
#include "platform/coreml/standin/Executor.hpp"
#include "platform/host/Folders.hpp"

#include <cstdlib>
#include <fstream>

namespace coreml {
namespace {

const char* featureTypeName(MLFeatureType type) {
    switch (type) {
        case MLFeatureType::multiArray: return "multi-array";
        case MLFeatureType::int64: return "int64";
        case MLFeatureType::doubleType: return "double";
        case MLFeatureType::string: return "string";
        case MLFeatureType::invalid: break;
    }
    return "invalid";
}

void checkInput(const MLFeatureDescription& declared, const MLFeatureValue& value) {
    if (value.type() != declared.type)
        throw MLModelError(MLModelError::Kind::featureType, "Input \"" + declared.name + "\" must be a " +
                                                                featureTypeName(declared.type) + ", not a " +
                                                                featureTypeName(value.type()));
    if (declared.type != MLFeatureType::multiArray) return;
    const auto& shape = value.multiArrayValue()->shape();
    if (!declared.multiArrayConstraint->allows(shape))
        throw MLModelError(MLModelError::Kind::featureType, "Input \"" + declared.name + "\" has shape " +
                                                                shapeText(shape) +
                                                                ", outside the model's constraint (default shape " +
                                                                shapeText(declared.multiArrayConstraint->shape) + ")");
}

}  // namespace

MLModel::MLModel(Key, std::shared_ptr<const standin::Bundle> bundle, std::string functionName,
                 MLModelDescription description, MLModelConfiguration configuration,
                 std::unique_ptr<standin::Executor> executor)
    : bundle_(std::move(bundle)),
      functionName_(std::move(functionName)),
      description_(std::move(description)),
      configuration_(std::move(configuration)),
      executor_(std::move(executor)) {}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& bundle, const MLModelConfiguration& configuration) {
    return load(MLModelAsset::fromURL(bundle), configuration);
}

std::shared_ptr<MLModel> MLModel::load(const MLModelAsset& asset, const MLModelConfiguration& configuration) {
    const standin::Bundle& bundle = *asset.bundle_;
    const std::string where = "Cannot load the model " + bundle.path.string() + ": ";
    if (bundle.loadFailure) throw MLModelError(MLModelError::Kind::generic, where + *bundle.loadFailure);
    const std::string name = configuration.functionName.value_or(bundle.defaultFunction);
    const standin::Function* function = bundle.function(name);
    if (!function)
        throw MLModelError(MLModelError::Kind::parameters, where + "it has no function named \"" + name + "\"");
    std::unique_ptr<standin::Executor> executor;
    try {
        executor = standin::makeExecutor(function->executorKind, function->executorParams, function->description);
    } catch (const MLModelError& e) {
        throw MLModelError(e.kind(), where + e.what());
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Kind::generic, where + e.what());
    }
    MLModelConfiguration used = configuration;
    used.functionName = name;
    return std::make_shared<MLModel>(Key{}, asset.bundle_, name, function->description, std::move(used),
                                     std::move(executor));
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& source) {
    std::error_code error;
    if (!std::filesystem::exists(source, error))
        throw MLModelError(MLModelError::Kind::io, "The model source " + source.string() + " does not exist");
    if (!std::filesystem::is_directory(source, error) ||
        !std::filesystem::exists(source / standin::kDescriptionFileName, error))
        throw standin::noCoreMLRuntime("compile", source);
    standin::readBundle(source);

    std::string folderTemplate = (platform::temporaryDirectory() / "coreml-compiled-XXXXXX").string();
    if (!mkdtemp(folderTemplate.data()))
        throw MLModelError(MLModelError::Kind::io, "Cannot make a temporary folder for compiling " + source.string());
    const std::filesystem::path compiled =
        std::filesystem::path(folderTemplate) / (source.stem().string() + ".mlmodelc");
    try {
        std::filesystem::copy(source, compiled, std::filesystem::copy_options::recursive);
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

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
    return predict(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    return predict(input, &state, options);
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    const std::vector<std::shared_ptr<const MLFeatureProvider>>& batch, const MLPredictionOptions& options) const {
    if (!options.outputBackings.empty())
        throw MLModelError(MLModelError::Kind::parameters, "Output backings cannot serve a batch of predictions");
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(batch.size());
    for (const auto& input : batch) {
        if (!input) throw MLModelError(MLModelError::Kind::parameters, "A batch holds no input provider");
        results.push_back(predict(*input, nullptr, options));
    }
    return results;
}

std::shared_ptr<MLState> MLModel::makeState() const {
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    for (const auto& [name, state] : description_.stateDescriptionsByName)
        buffers[name] = MLMultiArray::make(state.arrayConstraint.shape, state.arrayConstraint.dataType);
    return std::make_shared<MLState>(MLState::Key{}, bundle_->path.string(), std::move(buffers));
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                    const MLPredictionOptions& options) const {
    const auto& outputsDeclared = description_.outputDescriptionsByName;
    if (!description_.stateDescriptionsByName.empty() && !state)
        throw MLModelError(MLModelError::Kind::parameters, "Function \"" + functionName_ + "\" needs a state");
    if (state && state->bundleIdentity_ != bundle_->path.string())
        throw MLModelError(MLModelError::Kind::parameters, "The state was made by another model bundle");
    if (!options.outputBackings.empty() && bundle_->rejectsOutputBackings)
        throw MLModelError(MLModelError::Kind::generic, "The model rejected the output backings");
    for (const auto& [name, backing] : options.outputBackings) {
        auto it = outputsDeclared.find(name);
        if (it == outputsDeclared.end() || it->second.type != MLFeatureType::multiArray || !backing)
            throw MLModelError(MLModelError::Kind::parameters,
                               "Output backing \"" + name + "\" matches no array output");
    }

    // Inputs are copied before anything is written: an input may be an output backing.
    std::map<std::string, MLFeatureValue> inputs;
    for (const auto& [name, declared] : description_.inputDescriptionsByName) {
        std::optional<MLFeatureValue> value = input.featureValue(name);
        if (!value || value->type() == MLFeatureType::invalid) {
            if (declared.isOptional) continue;
            throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + name + "\" was not given");
        }
        checkInput(declared, *value);
        if (declared.type == MLFeatureType::multiArray)
            value = MLFeatureValue::featureValueWithMultiArray(
                denseCopy(*value->multiArrayValue(), declared.multiArrayConstraint->dataType));
        inputs.emplace(name, std::move(*value));
    }

    std::map<std::string, MLFeatureValue> produced;
    {
        std::lock_guard lock(mutex_);
        if (++predictionCount_ == bundle_->failingPrediction)
            throw MLModelError(MLModelError::Kind::generic, "Prediction " + std::to_string(predictionCount_) +
                                                                " of \"" + functionName_ + "\" failed");
        std::unique_lock<std::mutex> stateLock;
        if (state) stateLock = std::unique_lock(state->mutex_);
        for (const auto& [name, declared] : description_.stateDescriptionsByName) {
            auto buffer = state->buffers_.find(name);
            if (buffer == state->buffers_.end() || buffer->second->shape() != declared.arrayConstraint.shape)
                throw MLModelError(MLModelError::Kind::parameters,
                                   "The state does not hold \"" + name + "\" as declared");
        }
        const standin::Invocation invocation{functionName_, description_, inputs, state ? &state->buffers_ : nullptr};
        produced = executor_->run(invocation);
        // The caller must never hold a state buffer through an output.
        if (state)
            for (auto& [name, value] : produced)
                for (const auto& [stateName, buffer] : state->buffers_)
                    if (value.multiArrayValue() == buffer)
                        value = MLFeatureValue::featureValueWithMultiArray(denseCopy(*buffer, buffer->dataType()));
    }

    for (const auto& [name, value] : produced)
        if (!outputsDeclared.contains(name))
            throw MLModelError(MLModelError::Kind::generic,
                               "Function \"" + functionName_ + "\" gave the undeclared output \"" + name + "\"");
    std::map<std::string, MLFeatureValue> outputs;
    for (const auto& [name, declared] : outputsDeclared) {
        auto it = produced.find(name);
        if (it == produced.end() || it->second.type() == MLFeatureType::invalid) {
            if (declared.isOptional) continue;
            throw MLModelError(MLModelError::Kind::generic,
                               "Function \"" + functionName_ + "\" gave no output \"" + name + "\"");
        }
        if (it->second.type() != declared.type)
            throw MLModelError(MLModelError::Kind::generic,
                               "Output \"" + name + "\" is not a " + featureTypeName(declared.type));
        if (declared.type == MLFeatureType::multiArray) {
            const auto& array = it->second.multiArrayValue();
            if (!declared.multiArrayConstraint->allows(array->shape()))
                throw MLModelError(
                    MLModelError::Kind::generic,
                    "Output \"" + name + "\" has shape " + shapeText(array->shape()) + ", outside its constraint");
            auto backing = options.outputBackings.find(name);
            if (backing != options.outputBackings.end() && backing->second->shape() != array->shape())
                throw MLModelError(MLModelError::Kind::parameters, "Output backing \"" + name + "\" has shape " +
                                                                       shapeText(backing->second->shape()) +
                                                                       ", the output has " + shapeText(array->shape()));
        }
        outputs.emplace(name, it->second);
    }

    for (auto& [name, value] : outputs) {
        if (value.type() != MLFeatureType::multiArray) continue;
        auto backing = options.outputBackings.find(name);
        const MLMultiArrayDataType dataType = outputsDeclared.at(name).multiArrayConstraint->dataType;
        if (backing != options.outputBackings.end()) {
            copyElements(*value.multiArrayValue(), *backing->second);
            value = MLFeatureValue::featureValueWithMultiArray(backing->second);
        } else if (value.multiArrayValue()->dataType() != dataType) {
            value = MLFeatureValue::featureValueWithMultiArray(denseCopy(*value.multiArrayValue(), dataType));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

MLModelAsset MLModelAsset::fromURL(const std::filesystem::path& bundle) {
    MLModelAsset asset;
    asset.url_ = bundle;
    asset.bundle_ = std::make_shared<const standin::Bundle>(standin::readBundle(bundle));
    return asset;
}

std::vector<std::string> MLModelAsset::functionNames() const {
    std::vector<std::string> names;
    for (const auto& function : bundle_->functions) names.push_back(function.name);
    return names;
}

}  // namespace coreml
