#include "platform/coreml/MLModel.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/Package.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace coreml {

namespace {

// The backends tests install (none in the product).
std::mutex& backendsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::shared_ptr<const BundleBackend>>& installedBackends() {
    static std::vector<std::shared_ptr<const BundleBackend>> backends;
    return backends;
}

// The installed backend whose marker the folder holds (a link counts, whatever it points to: the
// backend's reader refuses it), else null.
std::shared_ptr<const BundleBackend> installedBackendOf(const std::filesystem::path& folder) {
    std::lock_guard lock(backendsMutex());
    for (const auto& backend : installedBackends()) {
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(folder / backend->marker, error))) return backend;
    }
    return nullptr;
}

}  // namespace

// Where a model's results go back once their callers let go of them, so that the next prediction
// makes neither a provider nor its map anew: the map of one result, its values dropped at once (the
// model keeps no array of a result alive), and the memory of one provider. A result given back on
// any thread while a prediction runs is safe: everything here is under the mutex.
class ResultRecycler {
public:
    using Entries = std::map<std::string, MLFeatureValue>;

    // The entries of a result let go, their values empty, or an empty map.
    Entries takeEntries() {
        std::lock_guard lock(mutex_);
        Entries entries = std::move(entries_);
        entries_.clear();
        return entries;
    }
    void giveBackEntries(Entries& entries) {
        for (auto& entry : entries) entry.second = MLFeatureValue();
        std::lock_guard lock(mutex_);
        if (entries_.empty()) entries_ = std::move(entries);
    }

    // The one block kept for a provider when it is free and fits, else null.
    void* takeBlock(std::size_t bytes, std::size_t alignment) {
        std::lock_guard lock(mutex_);
        if (blockTaken_ || bytes > sizeof block_ || alignment > alignof(std::max_align_t)) return nullptr;
        blockTaken_ = true;
        return block_;
    }
    // Whether `p` was the kept block (now free again).
    bool giveBackBlock(const void* p) {
        std::lock_guard lock(mutex_);
        if (p != block_) return false;
        blockTaken_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    Entries entries_;
    bool blockTaken_ = false;
    // A provider and shared_ptr's count of it take far less.
    alignas(std::max_align_t) std::byte block_[256];
};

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

// Gives a result the recycler's block when it is free; the allocator's copy in the shared count keeps
// the recycler alive until the block went back.
template <class T>
struct RecyclingAllocator {
    using value_type = T;
    std::shared_ptr<ResultRecycler> recycler;

    explicit RecyclingAllocator(std::shared_ptr<ResultRecycler> r) : recycler(std::move(r)) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) : recycler(other.recycler) {}  // NOLINT: rebinding

    T* allocate(std::size_t n) {
        if (void* p = recycler->takeBlock(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        if (!recycler->giveBackBlock(p)) std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const {
        return recycler == other.recycler;
    }
};

// A prediction's outputs; its entries go back to the model's recycler when the caller lets go of it.
class PredictionResult final : public MLDictionaryFeatureProvider {
public:
    PredictionResult(ResultRecycler::Entries entries, std::shared_ptr<ResultRecycler> recycler)
        : MLDictionaryFeatureProvider(std::move(entries)), recycler_(std::move(recycler)) {}
    ~PredictionResult() override { recycler_->giveBackEntries(entries()); }
    PredictionResult(const PredictionResult&) = delete;
    PredictionResult& operator=(const PredictionResult&) = delete;

private:
    std::shared_ptr<ResultRecycler> recycler_;
};

}  // namespace

struct MLModel::Scratch {
    std::map<std::string, MLFeatureValue> inputs;                 // as given, then as the executor reads them
    std::map<std::string, std::shared_ptr<MLMultiArray>> direct;  // backings the executor may write
    std::map<std::string, MLFeatureValue> produced;               // what the executor gave
    std::vector<const MLMultiArray*> foreign;
    std::vector<const MLMultiArray*> handedOut;
    std::shared_ptr<ResultRecycler> results = std::make_shared<ResultRecycler>();

    // What a prediction leaves here goes when it ends, whether it failed or not: the model keeps no
    // array of it alive, only the entries.
    void forget() {
        for (auto& entry : inputs) entry.second = MLFeatureValue();
        for (auto& entry : direct) entry.second.reset();
        for (auto& entry : produced) entry.second = MLFeatureValue();
        foreign.clear();
        handedOut.clear();
    }
};

MLModel::MLModel(Key, std::shared_ptr<const LoadedBundle> bundle, std::string functionName,
                 MLModelDescription description, MLModelConfiguration configuration, std::unique_ptr<Executor> executor)
    : bundle_(std::move(bundle)),
      functionName_(std::move(functionName)),
      description_(std::move(description)),
      configuration_(std::move(configuration)),
      executor_(std::move(executor)),
      scratch_(std::make_unique<Scratch>()) {}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& bundle, const MLModelConfiguration& configuration) {
    return load(MLModelAsset::fromURL(bundle), configuration);
}

std::shared_ptr<MLModel> MLModel::load(const MLModelAsset& asset, const MLModelConfiguration& configuration) {
    const LoadedBundle& bundle = *asset.bundle_;
    const std::string where = "Cannot load the model " + bundle.path().string() + ": ";
    if (configuration.maximumElementOperations && *configuration.maximumElementOperations <= 0)
        throw MLModelError(MLModelError::Kind::parameters, where + "its configuration allows no element operations (" +
                                                               std::to_string(*configuration.maximumElementOperations) +
                                                               ")");
    if (configuration.maximumPredictionBytes && *configuration.maximumPredictionBytes <= 0)
        throw MLModelError(MLModelError::Kind::parameters, where + "its configuration allows a prediction no bytes (" +
                                                               std::to_string(*configuration.maximumPredictionBytes) +
                                                               ")");
    const std::string name = configuration.functionName.value_or(bundle.defaultFunction());
    if (!bundle.hasFunction(name))
        throw MLModelError(MLModelError::Kind::parameters, where + "it has no function named \"" + name + "\"");
    MLModelDescription description = bundle.describe(name);
    std::unique_ptr<Executor> executor;
    try {
        executor = bundle.makeExecutor(name, description, configuration);
    } catch (const MLModelError& e) {
        throw MLModelError(e.kind(), where + e.what());
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Kind::generic, where + e.what());
    }
    MLModelConfiguration used = configuration;
    used.functionName = name;
    return std::make_shared<MLModel>(Key{}, asset.bundle_, name, std::move(description), std::move(used),
                                     std::move(executor));
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& source) {
    std::error_code error;
    if (!std::filesystem::exists(source, error))
        throw MLModelError(MLModelError::Kind::io, "The model source " + source.string() + " does not exist");
    if (!std::filesystem::is_directory(source, error))
        throw MLModelError(MLModelError::Kind::backendUnavailable,
                           "Cannot compile the model " + source.string() + ": it is no model package (a folder)");
    if (const auto backend = installedBackendOf(source)) return backend->compile(source);
    return compileProgramPackage(source);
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
    try {
        return makeStateBuffers();
    } catch (const MLModelError&) {
        throw;
    } catch (const std::exception& e) {
        // Buffers beyond the memory the process can have: the model's failure, as a prediction's is.
        throw MLModelError(MLModelError::Kind::generic,
                           "Cannot make the state of the model " + bundle_->path().string() + ": " + e.what());
    }
}

std::shared_ptr<MLState> MLModel::makeStateBuffers() const {
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    for (const auto& [name, state] : bundle_->states()) {
        const auto& shape = state.arrayConstraint.shape;
        if (state.strides.empty()) {
            buffers[name] = MLMultiArray::make(shape, state.arrayConstraint.dataType);
            continue;
        }
        // A declared layout: a zeroed block as long as the strides reach, wrapped with them.
        int64_t extent = 1;
        for (size_t i = 0; i < shape.size(); ++i) extent += shape[i] == 0 ? 0 : (shape[i] - 1) * state.strides[i];
        const auto storage = MLMultiArray::make({extent}, state.arrayConstraint.dataType);
        buffers[name] = MLMultiArray::make(
            storage->dataAs<std::byte>(), shape, state.arrayConstraint.dataType, state.strides, [storage](void*) {},
            storage->storageByteCount());
    }
    return std::make_shared<MLState>(MLState::Key{}, bundle_->path().string(), std::move(buffers));
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                    const MLPredictionOptions& options) const {
    try {
        return predictChecked(input, state, options);
    } catch (const MLModelError&) {
        throw;
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Kind::generic, "Function \"" + functionName_ + "\" failed: " + e.what());
    } catch (...) {
        throw MLModelError(MLModelError::Kind::generic, "Function \"" + functionName_ + "\" failed");
    }
}

std::shared_ptr<MLFeatureProvider> MLModel::predictChecked(const MLFeatureProvider& input, MLState* state,
                                                           const MLPredictionOptions& options) const {
    // Predictions of one model run one at a time: they share the executor and the scratch.
    std::lock_guard lock(mutex_);
    Scratch& scratch = *scratch_;
    struct Forget {
        Scratch& scratch;
        ~Forget() { scratch.forget(); }
    } forget{scratch};

    // Everything the caller can get wrong is refused before the function runs, so that a refused
    // prediction changes no state and runs nothing.
    const auto& outputsDeclared = description_.outputDescriptionsByName;
    if (!description_.stateDescriptionsByName.empty() && !state)
        throw MLModelError(MLModelError::Kind::parameters, "Function \"" + functionName_ + "\" needs a state");
    if (state && state->bundleIdentity_ != bundle_->path().native())
        throw MLModelError(MLModelError::Kind::parameters, "The state was made by another model bundle");
    if (!options.outputBackings.empty()) executor_->admitOutputBackings(options.outputBackings);
    bool flexibleBacking = false;
    for (const auto& [name, backing] : options.outputBackings) {
        auto it = outputsDeclared.find(name);
        if (it == outputsDeclared.end() || it->second.type != MLFeatureType::multiArray || !backing)
            throw MLModelError(MLModelError::Kind::parameters,
                               "Output backing \"" + name + "\" matches no array output");
        const MLMultiArrayConstraint& constraint = *it->second.multiArrayConstraint;
        if (!constraint.allows(backing->shape()))
            throw MLModelError(MLModelError::Kind::parameters, "Output backing \"" + name + "\" has shape " +
                                                                   shapeText(backing->shape()) +
                                                                   ", outside the output's constraint (default shape " +
                                                                   shapeText(constraint.shape) + ")");
        flexibleBacking |= constraint.shapeConstraint.type != MLMultiArrayShapeConstraintType::unspecified;
    }
    // The entries of the inputs map stay from one prediction to the next: only inputs not given now go.
    std::map<std::string, MLFeatureValue>& inputs = scratch.inputs;
    for (const auto& [name, declared] : description_.inputDescriptionsByName) {
        std::optional<MLFeatureValue> value = input.featureValue(name);
        if (!value || value->type() == MLFeatureType::invalid) {
            if (!declared.isOptional)
                throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + name + "\" was not given");
            inputs.erase(name);
            continue;
        }
        checkInput(declared, *value);
        inputs[name] = std::move(*value);
    }

    executor_->admit(inputs);

    std::unique_lock<std::mutex> stateLock;
    if (state) stateLock = std::unique_lock(state->mutex_);
    for (const auto& [name, declared] : description_.stateDescriptionsByName) {
        auto buffer = state->buffers_.find(name);
        if (buffer == state->buffers_.end() || buffer->second->shape() != declared.arrayConstraint.shape)
            throw MLModelError(MLModelError::Kind::parameters, "The state does not hold \"" + name + "\" as declared");
    }

    // Arrays the caller keeps (its inputs, the state): an output may be one of them only as a copy.
    std::vector<const MLMultiArray*>& foreign = scratch.foreign;
    if (state)
        for (const auto& [name, buffer] : state->buffers_) foreign.push_back(buffer.get());
    const auto aliasesAny = [](const MLMultiArray& array, const auto& arrays) {
        for (const auto& other : arrays)
            if (overlaps(array, *other)) return true;
        return false;
    };
    // An input is handed to the function as it is when it already is dense and of the declared
    // type; it is copied first when it is not, or when it shares storage with an output backing or
    // a state buffer (writing those must not change what the function reads).
    for (auto& [name, value] : inputs) {
        const auto& array = value.multiArrayValue();
        if (!array) continue;
        const MLMultiArrayDataType dataType =
            description_.inputDescriptionsByName.at(name).multiArrayConstraint->dataType;
        bool snapshot = array->dataType() != dataType || !isContiguous(*array) || aliasesAny(*array, foreign);
        for (const auto& [output, backing] : options.outputBackings) snapshot |= overlaps(*array, *backing);
        if (snapshot) {
            value = MLFeatureValue::featureValueWithMultiArray(denseCopy(*array, dataType));
        } else {
            foreign.push_back(array.get());
        }
    }

    if (options.stop.stop_requested())
        throw MLModelError(MLModelError::Kind::predictionCancelled,
                           "The prediction of \"" + functionName_ + "\" was cancelled before it ran");
    // A flexible output's shape is known only once the function ran, so its backing is checked
    // then: the function writes copies of the state, committed when the outputs are accepted.
    std::map<std::string, std::shared_ptr<MLMultiArray>> staged;
    std::map<std::string, std::shared_ptr<MLMultiArray>>* states = state ? &state->buffers_ : nullptr;
    if (state && flexibleBacking) {
        for (const auto& [name, buffer] : state->buffers_) {
            staged[name] = denseCopy(*buffer, buffer->dataType());
            foreign.push_back(staged[name].get());
        }
        states = &staged;
    }
    // Backings the function may write straight into: dense, of the declared type, and sharing no
    // storage with what it reads (inputs, states) or with each other.
    std::map<std::string, std::shared_ptr<MLMultiArray>>& direct = scratch.direct;
    std::erase_if(direct, [&](const auto& entry) { return !options.outputBackings.contains(entry.first); });
    for (const auto& [name, backing] : options.outputBackings) {
        bool usable = isContiguous(*backing) &&
                      backing->dataType() == outputsDeclared.at(name).multiArrayConstraint->dataType &&
                      !aliasesAny(*backing, foreign);
        for (const auto& [other, otherBacking] : options.outputBackings)
            usable = usable && (other == name || !overlaps(*backing, *otherBacking));
        if (usable)
            direct[name] = backing;
        else
            direct.erase(name);
    }
    const Invocation invocation{functionName_,
                                description_,
                                inputs,
                                states,
                                direct.empty() ? nullptr : &direct,
                                configuration_.computeUnits,
                                options.stop,
                                configuration_.maximumElementOperations.value_or(std::numeric_limits<int64_t>::max()),
                                configuration_.maximumPredictionBytes.value_or(std::numeric_limits<int64_t>::max()),
                                state ? &state->workspace_ : nullptr};
    std::map<std::string, MLFeatureValue>& produced = scratch.produced;
    executor_->runInto(invocation, produced);

    for (const auto& [name, value] : produced)
        if (!outputsDeclared.contains(name))
            throw MLModelError(MLModelError::Kind::generic,
                               "Function \"" + functionName_ + "\" gave the undeclared output \"" + name + "\"");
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
    }

    // Accepted: from here on nothing is refused.
    for (const auto& [name, buffer] : staged) copyElements(*buffer, *state->buffers_.at(name));
    executor_->accepted();
    // The result takes the entries of one a caller let go of: only outputs not given now go.
    ResultRecycler::Entries outputs = scratch.results->takeEntries();
    // One copy per array output: into its backing, or into a new array where the function's own
    // array cannot be handed out (another type, or storage the caller or the state keeps, or
    // already given as another output).
    std::vector<const MLMultiArray*>& handedOut = scratch.handedOut;
    for (const auto& [name, declared] : outputsDeclared) {
        auto it = produced.find(name);
        if (it == produced.end() || it->second.type() == MLFeatureType::invalid) {
            outputs.erase(name);
            continue;
        }
        MLFeatureValue& value = outputs[name];
        value = it->second;
        if (value.type() != MLFeatureType::multiArray) continue;
        const std::shared_ptr<MLMultiArray>& array = it->second.multiArrayValue();
        auto backing = options.outputBackings.find(name);
        const MLMultiArrayDataType dataType = declared.multiArrayConstraint->dataType;
        if (backing != options.outputBackings.end()) {
            if (array != backing->second) copyElements(*array, *backing->second);
            value = MLFeatureValue::featureValueWithMultiArray(backing->second);
        } else if (array->dataType() != dataType || aliasesAny(*array, foreign) || aliasesAny(*array, handedOut)) {
            value = MLFeatureValue::featureValueWithMultiArray(denseCopy(*array, dataType));
        }
        handedOut.push_back(value.multiArrayValue().get());
    }
    return std::allocate_shared<PredictionResult>(RecyclingAllocator<PredictionResult>(scratch.results),
                                                  std::move(outputs), scratch.results);
}

MLModelAsset MLModelAsset::fromURL(const std::filesystem::path& bundle) {
    MLModelAsset asset;
    asset.url_ = bundle;
    asset.bundle_ = openBundle(bundle);
    return asset;
}

std::vector<std::string> MLModelAsset::functionNames() const { return bundle_->functionNames(); }

std::shared_ptr<const LoadedBundle> openBundle(const std::filesystem::path& bundle) {
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) {
        if (std::filesystem::exists(bundle, error))
            throw MLModelError(MLModelError::Kind::backendUnavailable,
                               "Cannot load the model " + bundle.string() +
                                   ": it is no ML program (a file, not a bundle folder), a kind of model this runtime "
                                   "does not run");
        throw MLModelError(MLModelError::Kind::io, "The model bundle " + bundle.string() + " does not exist");
    }
    if (const auto backend = installedBackendOf(bundle)) return backend->open(bundle);
    // A link counts as present, whatever it points to; the program reader refuses it.
    if (std::filesystem::exists(std::filesystem::symlink_status(bundle / "model.mil", error)))
        return openProgramBundle(bundle);
    throw MLModelError(MLModelError::Kind::backendUnavailable,
                       "Cannot load the model " + bundle.string() +
                           ": it is no ML program (it has no model.mil), a kind of model this runtime does not run");
}

void installBundleBackend(BundleBackend backend) {
    std::lock_guard lock(backendsMutex());
    auto& backends = installedBackends();
    std::erase_if(backends, [&](const auto& installed) { return installed->marker == backend.marker; });
    backends.push_back(std::make_shared<const BundleBackend>(std::move(backend)));
}

}  // namespace coreml
