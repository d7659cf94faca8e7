// The ML-program backend behind MLModel: a compiled bundle whose `model.mil` holds the program,
// with its weight files and `metadata.json`.
#include "platform/coreml/BundleFile.hpp"
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/Description.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/WeightFiles.hpp"

namespace coreml {
namespace {

using nlohmann::json;
using namespace runtime;

// 1 << 20 is 1048576 bytes, the size limit handed to readBundleFile.
constexpr uintmax_t kMaxMetadataBytes = uintmax_t{1} << 20;

// Every BLOBFILE of a block, its nested blocks included.
void checkBlobs(const Block& block, WeightFiles& weights) {
    // Values that are no blob pass at once. A failure keeps its kind and gains the label of the op
    // holding the reference; the try wraps this one call alone, so an error from a nested block is
    // labelled once, by its innermost op.
    const auto check = [&](const Value& value, const Operation& op) {
        if (value.kind() != Value::Kind::blob) return;
        try {
            weights.check(value.blobReference());
        } catch (const RuntimeFailure& e) {
            throw RuntimeFailure(e.kind(), opLabel(op) + ": " + e.what());
        }
    };
    for (const auto& op : block.operations) {
        for (const auto& [key, attribute] : op.attributes) check(attribute, op);
        for (const auto& argument : op.arguments)
            for (const auto& binding : argument.bindings)
                if (binding.literal) check(*binding.literal, op);
        for (const auto& nested : op.blocks) checkBlobs(nested, weights);
    }
}

// A function's own entry in metadata.json's list of functions ("functions": [{"name": …,
// "inputSchema": …}, …], as a multi-function package's description lists them), or null.
const json* functionEntry(const json* described, const std::string& name) {
    // A list that is absent or no array gives null, not an error, and the caller then describes
    // the function without an entry.
    if (!described || !described->contains("functions") || !described->at("functions").is_array()) return nullptr;
    for (const auto& entry : described->at("functions"))
        if (entry.is_object() && entry.contains("name") && entry.at("name") == name) return &entry;
    return nullptr;
}

// The constructor does all the loading and the members stay as it left them: parse, check blobs,
// choose the default function, then describe each function. The program and the weights are
// shared, so makeExecutor can hand them to an interpreter without another parse.
class ProgramBundle final : public LoadedBundle {
public:
    ProgramBundle(std::filesystem::path path, const std::string& where) : LoadedBundle(std::move(path)) {
        // The file reads stand outside the try because they take `where` themselves; a
        // RuntimeFailure raised inside it gets `where` in the outer catch.
        const std::string text = readBundleFile(this->path() / "model.mil", kMaxProgramBytes, where, "model.mil");
        std::error_code error;
        json metadata;
        // symlink_status does not follow a link, so a dangling metadata.json link counts as
        // present and goes to readBundleFile instead of passing for a bundle without metadata.
        const bool hasMetadata =
            std::filesystem::exists(std::filesystem::symlink_status(this->path() / "metadata.json", error));
        if (hasMetadata)
            metadata = parseBundleJson(readBundleFile(this->path() / "metadata.json", kMaxMetadataBytes, where, "metadata.json"),
                                       where, "metadata.json");
        try {
            program_ = std::make_shared<const Program>(parseProgram(text));
            // The choice of the default function below calls front(), which needs at least one
            // function.
            if (program_->functions.empty()) failMalformed("model.mil holds no function");
            weights_ = std::make_shared<WeightFiles>(this->path());
            // Done before any function is described, so a reference the weight files reject stops
            // the load here and not when an executor is made.
            for (const auto& function : program_->functions) checkBlobs(function.body, *weights_);
            // Points into the local `metadata`, so it must not be kept beyond the constructor;
            // null means the bundle has no metadata.json.
            const json* described = nullptr;
            if (hasMetadata) {
                // An array holding one object (an object alone is taken as well).
                if (metadata.is_array() && !metadata.empty() && metadata.front().is_object()) described = &metadata.front();
                else if (metadata.is_object()) described = &metadata;
                else failMalformed("metadata.json holds no description object");
            }
            // Later choices override earlier ones: the first function, then "main", then the name
            // in the metadata, the last two only if the program holds them. With functions a, main
            // and b, the metadata name "b" gives b, while "z" leaves main.
            defaultFunction_ = program_->functions.front().name;
            if (program_->function("main")) defaultFunction_ = "main";
            if (described && described->contains("defaultFunctionName") && described->at("defaultFunctionName").is_string() &&
                program_->function(described->at("defaultFunctionName").get<std::string>()))
                defaultFunction_ = described->at("defaultFunctionName").get<std::string>();
            // metadata.json describes the default function at its top level; the others by their
            // entries in its list of functions where it has one, else from the program alone.
            for (const auto& function : program_->functions) {
                // This catch adds the function's name and the outer one adds `where`, so the
                // message reads from the bundle down to the function.
                try {
                    // Needs defaultFunction_ settled, since only that function takes the top-level
                    // description.
                    const json* schema = function.name == defaultFunction_ ? described : functionEntry(described, function.name);
                    FunctionDescription d = describeFunction(function, schema);
                    // Taken from the top-level object for each function, whether or not it has an
                    // entry of its own.
                    if (described) d.description.metadata = metadataOf(*described);
                    for (const auto& [name, state] : d.description.stateDescriptionsByName) {
                        // States are pooled by name over the functions. emplace keeps the first
                        // description of a name, and a later one must agree in shape: [1, 8] in
                        // one function and [1, 16] in another fails the load.
                        auto [it, added] = states_.emplace(name, state);
                        if (!added && it->second.arrayConstraint.shape != state.arrayConstraint.shape)
                            failMalformed("the state \"" + name + "\" has another shape in another function");
                    }
                    // Moves `d` away, so the loop over its states has to come first.
                    descriptions_.emplace(function.name, std::move(d));
                } catch (const RuntimeFailure& e) {
                    throw RuntimeFailure(e.kind(), "function \"" + function.name + "\": " + e.what());
                }
            }
        } catch (const RuntimeFailure& e) {
            throw MLModelError(e.kind(), where + e.what());
        }
    }

    // A program with a single function reports an empty list, not a list of one name.
    std::vector<std::string> functionNames() const override {
        std::vector<std::string> names;
        if (program_->functions.size() > 1)
            for (const auto& function : program_->functions) names.push_back(function.name);
        return names;
    }
    std::string defaultFunction() const override { return defaultFunction_; }
    bool hasFunction(const std::string& name) const override { return program_->function(name) != nullptr; }
    // `function` must be a name the program holds; for another, at() throws std::out_of_range.
    MLModelDescription describe(const std::string& function) const override {
        return descriptions_.at(function).description;
    }
    std::map<std::string, MLStateDescription> states() const override { return states_; }
    // Uses the description stored at load, not the one passed in. `function` must be a name
    // hasFunction accepts, because the result of the lookup is dereferenced without a null test.
    std::unique_ptr<Executor> makeExecutor(const std::string& function, const MLModelDescription&,
                                           const MLModelConfiguration&) const override {
        try {
            // The function is a reference into *program_, so program_ goes along for the
            // interpreter to share.
            return makeInterpreter(program_, *program_->function(function), descriptions_.at(function), weights_,
                                   path().string());
        } catch (const RuntimeFailure& e) {
            throw MLModelError(e.kind(), e.what());
        } catch (const std::bad_alloc&) {
            throw MLModelError(MLModelError::Kind::resourceLimit,
                               "function \"" + function + "\": out of memory while loading");
        }
    }

private:
    std::shared_ptr<const Program> program_;
    std::shared_ptr<WeightFiles> weights_;
    std::string defaultFunction_;
    std::map<std::string, FunctionDescription> descriptions_;
    // The union of the states of all functions, by name.
    std::map<std::string, MLStateDescription> states_;
};

}  // namespace

std::shared_ptr<const LoadedBundle> openProgramBundle(const std::filesystem::path& bundle) {
    std::error_code error;
    // The bundle is opened by its resolved path, while messages keep the path as the caller wrote
    // it.
    const std::filesystem::path canonical = std::filesystem::canonical(bundle, error);
    if (error) throw MLModelError(MLModelError::Kind::io, "The model bundle " + bundle.string() + " cannot be resolved");
    return std::make_shared<const ProgramBundle>(canonical, "Cannot load the model " + bundle.string() + ": ");
}

}  // namespace coreml
