/*
 * Turns the JSON description in a bundle folder into a checked Bundle, or throws an MLModelError
 * that says what is wrong. readBundle settles whether the path can be run here, reads the file
 * under a size limit and passes the JSON to parseBundle, which goes through metadata, states,
 * functions and failures in turn. Small helpers each check one kind of value and refuse through
 * one shared reader. Array sizes are worked out with overflow checks while parsing, so an
 * oversized declaration is refused before a prediction could allocate it.
 */
#include "tests/support/standin/Bundle.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/BundleFile.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"

#include <limits>
#include <set>

namespace coreml::standin {
namespace {

using nlohmann::json;

const JsonReader& reader() {
    static const JsonReader instance(std::string("invalid ") + kDescriptionFileName);
    return instance;
}

// Never returns, which lets a function with a result end in a call to it, as featureType does, and
// lets the code after a check rely on what was checked.
[[noreturn]] void invalid(const std::string& detail) { reader().fail(detail); }

// A list that may hold at most `limit` entries.
const json& list(const json& value, size_t limit, const std::string& what) {
    if (!value.is_array()) invalid(what + " must be a list");
    if (value.size() > limit) invalid(what + " holds more than " + std::to_string(limit) + " entries");
    return value;
}

int64_t count(const json& value, const std::string& what) {
    const int64_t n = reader().integer(value, what);
    if (n < 0) invalid(what + " is not a count");
    return n;
}

std::vector<int64_t> shape(const json& value, const std::string& what) {
    std::vector<int64_t> dims;
    for (const auto& d : list(value, kMaxRank, what)) dims.push_back(count(d, what + " dimension"));
    return dims;
}

// Bytes of an array of this shape, refused beyond the cap before anything is allocated.
int64_t arrayBytes(const std::vector<int64_t>& dims, MLMultiArrayDataType dataType, const std::string& what) {
    // Starts from the element size and multiplies in one dimension at a time, so float32 [1, 80]
    // gives 4, 4, 320. Testing the cap after each factor stops a huge shape at the first step that
    // passes it.
    int64_t bytes = static_cast<int64_t>(elementSize(dataType));
    for (int64_t d : dims)
        if (__builtin_mul_overflow(bytes, d, &bytes) || bytes > kMaxArrayBytes)
            invalid(what + " " + shapeText(dims) + " holds more than " + std::to_string(kMaxArrayBytes >> 20) + " MiB");
    return bytes;
}

// Adds up declared arrays that must fit under the cap together.
void addBytes(int64_t& total, int64_t bytes, const std::string& what) {
    total += bytes;  // both at most the cap: no overflow
    if (total > kMaxArrayBytes)
        invalid(what + " together hold more than " + std::to_string(kMaxArrayBytes >> 20) + " MiB");
}

// Bytes from the first element to the last the strides reach, refused beyond the cap; the strides
// must give every element a place of its own as far as the storage's length can tell.
int64_t stateStorageBytes(const MLStateDescription& state) {
    const auto& dims = state.arrayConstraint.shape;
    if (state.strides.size() != dims.size())
        invalid(state.name + " strides " + shapeText(state.strides) + " do not fit the shape " + shapeText(dims));
    const int64_t elements = arrayBytes(dims, state.arrayConstraint.dataType, state.name) /
                             static_cast<int64_t>(elementSize(state.arrayConstraint.dataType));
    // Must come before the loop: a dimension of 0 would make dims[i] - 1 negative and shrink the
    // extent.
    if (elements == 0) return 0;
    // The last element lies at the sum of (dimension - 1) × stride, and 1 is added for the element
    // itself. Shape [2, 4] with strides [6, 1] gives 1 + 6 + 3 = 10 elements.
    int64_t extent = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
        int64_t reach = 0;
        // Here the cap merely bounds a count of elements, to keep the sum from overflowing; the
        // limit in bytes is applied at the end by arrayBytes.
        if (__builtin_mul_overflow(dims[i] - 1, state.strides[i], &reach) ||
            __builtin_add_overflow(extent, reach, &extent) || extent > kMaxArrayBytes)
            invalid(state.name + " strides " + shapeText(state.strides) + " reach beyond " +
                    std::to_string(kMaxArrayBytes >> 20) + " MiB");
    }
    // Fewer places than elements means that some must share one: shape [2, 4] with strides [1, 1]
    // reaches 5 places for 8 elements.
    if (extent < elements)
        invalid(state.name + " strides " + shapeText(state.strides) + " place elements on one another");
    return arrayBytes({extent}, state.arrayConstraint.dataType, state.name + " storage");
}

MLFeatureType featureType(const std::string& name) {
    if (name == "multiArray") return MLFeatureType::multiArray;
    if (name == "int64") return MLFeatureType::int64;
    if (name == "double") return MLFeatureType::doubleType;
    if (name == "string") return MLFeatureType::string;
    invalid("unknown feature type \"" + name + "\"");
}

// Builds the constraint in an order that matters: the data type first, since the size checks need
// it, then the flexible shapes, then the default shape, which may be taken from them. When both
// enumeratedShapes and shapeRange are present, the first is used and the second is not read.
MLMultiArrayConstraint arrayConstraint(const json& feature, const std::string& name) {
    MLMultiArrayConstraint constraint;
    constraint.dataType = feature.contains("dataType")
                              ? dataTypeNamed(reader().text(feature.at("dataType"), "dataType"))
                              : MLMultiArrayDataType::float32;
    auto& flexible = constraint.shapeConstraint;
    if (feature.contains("enumeratedShapes")) {
        const json& shapes = feature.at("enumeratedShapes");
        if (list(shapes, kMaxDeclarations, name + ": enumeratedShapes").empty())
            invalid(name + ": enumeratedShapes must list shapes");
        flexible.type = MLMultiArrayShapeConstraintType::enumerated;
        for (const auto& s : shapes) {
            flexible.enumeratedShapes.push_back(shape(s, name + " enumerated shape"));
            arrayBytes(flexible.enumeratedShapes.back(), constraint.dataType, name + " enumerated shape");
        }
    } else if (feature.contains("shapeRange")) {
        const json& ranges = feature.at("shapeRange");
        if (list(ranges, kMaxRank, name + ": shapeRange").empty()) invalid(name + ": shapeRange must list ranges");
        flexible.type = MLMultiArrayShapeConstraintType::range;
        for (const auto& r : ranges) {
            if (!r.is_array() || r.size() != 2) invalid(name + ": each shapeRange entry is [lower, upper]");
            // Read as plain integers because count would refuse the -1 that marks an open upper
            // bound.
            MLDimensionRange range{reader().integer(r[0], name + ": shapeRange lower bound"),
                                   reader().integer(r[1], name + ": shapeRange upper bound")};
            // An open bound becomes the largest int64_t, so [1, -1] compares like an ordinary
            // range from 1 upwards.
            if (range.maximum == -1) range.maximum = std::numeric_limits<int64_t>::max();
            if (range.minimum < 0 || range.maximum < range.minimum) invalid(name + ": shapeRange entry is empty");
            flexible.sizeRangeForDimension.push_back(range);
        }
    }
    // An explicit shape wins, then the first enumerated one, then the lower bounds: enumerated
    // [[1, 80], [1, 160]] defaults to [1, 80], and the range [[1, 1], [1, -1]] to [1, 1].
    if (feature.contains("shape")) {
        constraint.shape = shape(feature.at("shape"), name + " shape");
    } else if (flexible.type == MLMultiArrayShapeConstraintType::enumerated) {
        constraint.shape = flexible.enumeratedShapes.front();
    } else if (flexible.type == MLMultiArrayShapeConstraintType::range) {
        for (const auto& r : flexible.sizeRangeForDimension) constraint.shape.push_back(r.minimum);
    } else {
        invalid(name + ": an array feature needs a shape");
    }
    // An explicit shape is declared apart from the constraint and may contradict it, such as [1,
    // 100] beside the enumerated [1, 80] and [1, 160].
    if (flexible.type != MLMultiArrayShapeConstraintType::unspecified && !constraint.allows(constraint.shape))
        invalid(name + ": the shape lies outside its own constraint");
    // Covers explicit shapes and range minimums, which have not been measured yet. Upper bounds of
    // a range are not measured, as they may be open.
    arrayBytes(constraint.shape, constraint.dataType, name + " shape");
    return constraint;
}

// The name is settled first so that later refusals can quote it. An absent type means multiArray,
// and just that type gets a constraint; for the others multiArrayConstraint stays empty, which
// parseBundle tests before it adds up output sizes.
MLFeatureDescription feature(const json& value) {
    if (!value.is_object()) invalid("a feature must be an object");
    MLFeatureDescription description;
    description.name = reader().text(reader().member(value, "name"), "name");
    if (description.name.empty()) invalid("a feature name is empty");
    description.type =
        value.contains("type") ? featureType(reader().text(value.at("type"), "type")) : MLFeatureType::multiArray;
    if (value.contains("optional"))
        description.isOptional = reader().flag(value.at("optional"), description.name + ": optional");
    if (description.type == MLFeatureType::multiArray)
        description.multiArrayConstraint = arrayConstraint(value, description.name);
    return description;
}

std::map<std::string, MLFeatureDescription> features(const json& function, const char* key,
                                                     const std::string& functionName) {
    std::map<std::string, MLFeatureDescription> byName;
    if (!function.contains(key)) return byName;
    for (const auto& item : list(function.at(key), kMaxDeclarations, functionName + ": " + key)) {
        MLFeatureDescription description = feature(item);
        // Copied because description is moved in the next statement while the name is still needed
        // as key and for the refusal.
        const std::string name = description.name;
        if (!byName.emplace(name, std::move(description)).second)
            invalid(functionName + ": feature \"" + name + "\" is declared twice");
    }
    return byName;
}

MLModelMetadata metadata(const json& value) {
    MLModelMetadata result;
    if (!value.is_object()) invalid("metadata must be an object");
    if (value.contains("author")) result.author = reader().text(value.at("author"), "author");
    if (value.contains("description")) result.description = reader().text(value.at("description"), "description");
    if (value.contains("version")) result.version = reader().text(value.at("version"), "version");
    if (value.contains("creatorDefined")) {
        const json& entries = value.at("creatorDefined");
        if (!entries.is_object()) invalid("creatorDefined must be an object");
        for (const auto& [key, entry] : entries.items())
            result.creatorDefined[key] = reader().text(entry, "a creatorDefined value");
    }
    return result;
}

// Reads the description file once through the layer's bounded reader.
json readDescription(const std::filesystem::path& file, const std::filesystem::path& bundle) {
    const std::string where = "Cannot load the model " + bundle.string() + ": ";
    return parseBundleJson(readBundleFile(file, kMaxDescriptionBytes, where, kDescriptionFileName), where,
                           kDescriptionFileName);
}

}  // namespace

// Spellings must match exactly and are those dataTypeName gives back, so the two have to change
// together when a type is added.
MLMultiArrayDataType dataTypeNamed(const std::string& name) {
    if (name == "float16") return MLMultiArrayDataType::float16;
    if (name == "float32") return MLMultiArrayDataType::float32;
    if (name == "float64") return MLMultiArrayDataType::float64;
    if (name == "int32") return MLMultiArrayDataType::int32;
    invalid("unknown data type \"" + name + "\"");
}

const char* dataTypeName(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

// Returns the first match, or null when there is none; parseBundle refuses duplicate names, so in
// its bundles the match is unique. The pointer leads into functions and lasts as long as that
// vector is neither changed nor destroyed.
const Function* Bundle::function(const std::string& name) const {
    for (const auto& f : functions)
        if (f.name == name) return &f;
    return nullptr;
}

// Either the whole description is accepted or an error is thrown; a half-filled Bundle never
// leaves here. The functions section is required, and the default function is checked after it
// because the check looks the name up in the filled vector.
Bundle parseBundle(const json& description, const std::filesystem::path& path) {
    if (!description.is_object()) invalid("the description must be an object");
    Bundle bundle;
    bundle.path = path;

    if (description.contains("metadata")) bundle.metadata = metadata(description.at("metadata"));
    if (description.contains("states")) {
        int64_t total = 0;
        for (const auto& item : list(description.at("states"), kMaxDeclarations, "states")) {
            MLStateDescription state;
            state.name = reader().text(reader().member(item, "name"), "name");
            state.arrayConstraint.dataType = item.contains("dataType")
                                                 ? dataTypeNamed(reader().text(item.at("dataType"), "dataType"))
                                                 : MLMultiArrayDataType::float32;
            state.arrayConstraint.shape = shape(reader().member(item, "shape"), state.name + " shape");
            addBytes(total, arrayBytes(state.arrayConstraint.shape, state.arrayConstraint.dataType, state.name),
                     "the states");
            if (item.contains("strides")) {
                state.strides = shape(item.at("strides"), state.name + " strides");
                // A state with strides enters the sum twice, by its dense size above and by its
                // strided storage here: float32 [2, 4] with strides [6, 1] adds 32 and then 40
                // bytes.
                addBytes(total, stateStorageBytes(state), "the states");
            }
            const std::string name = state.name;
            if (!bundle.states.emplace(name, std::move(state)).second)
                invalid("state \"" + name + "\" is declared twice");
        }
    }

    const json& functions = list(reader().member(description, "functions"), kMaxDeclarations, "functions");
    if (functions.empty()) invalid("functions must list at least one function");
    std::set<std::string> names;
    for (const auto& item : functions) {
        Function function;
        function.name = reader().text(reader().member(item, "name"), "a function name");
        // Bundle::function stops at the first match, so a second function of the same name could
        // never be reached.
        if (!names.insert(function.name).second) invalid("function \"" + function.name + "\" is declared twice");
        function.description.inputDescriptionsByName = features(item, "inputs", function.name);
        function.description.outputDescriptionsByName = features(item, "outputs", function.name);
        // Executors such as "zeros" make every output in its default shape at each prediction.
        int64_t total = 0;
        for (const auto& [name, output] : function.description.outputDescriptionsByName)
            if (output.multiArrayConstraint)
                addBytes(total,
                         arrayBytes(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType, name),
                         function.name + ": the outputs");
        // The kind is kept as text without asking whether an executor of that name exists. Absent
        // params become an empty object, so that an executor can look up keys without first
        // handling null.
        const json& executor = reader().member(item, "executor");
        function.executorKind = reader().text(reader().member(executor, "kind"), "an executor kind");
        function.executorParams = executor.contains("params") ? executor.at("params") : json::object();
        bundle.functions.push_back(std::move(function));
    }
    bundle.defaultFunction = description.contains("defaultFunction")
                                 ? reader().text(description.at("defaultFunction"), "defaultFunction")
                                 : bundle.functions.front().name;
    if (!bundle.function(bundle.defaultFunction))
        invalid("the default function \"" + bundle.defaultFunction + "\" is not declared");

    if (description.contains("failures")) {
        const json& failures = description.at("failures");
        if (!failures.is_object()) invalid("failures must be an object");
        if (failures.contains("load")) bundle.loadFailure = reader().text(failures.at("load"), "failures.load");
        if (failures.contains("rejectOutputBackings"))
            bundle.rejectsOutputBackings = reader().flag(failures.at("rejectOutputBackings"), "rejectOutputBackings");
        if (failures.contains("prediction")) {
            bundle.failingPrediction = reader().integer(failures.at("prediction"), "failures.prediction");
            // 0 stands for no failure in Bundle, so a declared 0 is refused rather than silently
            // ignored.
            if (bundle.failingPrediction < 1) invalid("failures.prediction must be a count from 1");
        }
    }
    return bundle;
}

MLModelDescription Bundle::descriptionOf(const Function& function) const {
    MLModelDescription description = function.description;
    description.stateDescriptionsByName = states;
    description.metadata = metadata;
    return description;
}

MLModelError noCoreMLRuntime(const std::string& action, const std::filesystem::path& model) {
    return MLModelError(MLModelError::Kind::backendUnavailable,
                        "Cannot " + action + " the model " + model.string() +
                            ": no Core ML runtime exists on this platform (only stand-in bundles with " +
                            kDescriptionFileName + " run)");
}

Bundle readBundle(const std::filesystem::path& bundle) {
    std::error_code error;
    // These calls use the error_code overloads, so a path that cannot be queried counts as no
    // folder instead of throwing a filesystem_error.
    const bool isFolder = std::filesystem::is_directory(bundle, error);
    if (!isFolder) {
        // Something that exists without being a folder is treated as a model for the real runtime;
        // a path with nothing there is an io failure.
        if (std::filesystem::exists(bundle, error)) throw noCoreMLRuntime("load", bundle);
        throw MLModelError(MLModelError::Kind::io, "The model bundle " + bundle.string() + " does not exist");
    }
    const std::filesystem::path descriptionPath = bundle / kDescriptionFileName;
    if (!std::filesystem::exists(descriptionPath, error)) throw noCoreMLRuntime("load", bundle);
    // Kept outside the try block: its failures already get the "Cannot load the model" lead text,
    // which the handler would add a second time.
    const json description = readDescription(descriptionPath, bundle);
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(bundle, error);
    try {
        return parseBundle(description, error ? bundle : canonical);
    } catch (const MLModelError& e) {
        // parseBundle names the faulty entry but not the bundle. Wrapping adds that and keeps the
        // kind, by which callers tell failures apart.
        throw MLModelError(e.kind(), "Cannot load the model " + bundle.string() + ": " + e.what());
    }
}

}  // namespace coreml::standin
