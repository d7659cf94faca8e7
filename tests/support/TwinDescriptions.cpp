#include "tests/support/TwinDescriptions.hpp"

#include "platform/coreml/MLModel.hpp"

#include <set>
#include <sstream>
#include <vector>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace coreml;

// Gives "[1, 589, 7]" for three extents and "[]" for none.
std::string dimsText(const std::vector<int64_t>& values) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << ']';
    return out.str();
}

const char* dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    // Reached only by a value outside the four listed, so that a message can still be made.
    return "an unknown type";
}

// Runs from the plainest property to the most detailed, so the message names the simplest cause.
// Unlike the rule for open outputs below, everything has to be equal here.
std::string constraintDifference(const MLMultiArrayConstraint& a, const MLMultiArrayConstraint& b) {
    if (a.dataType != b.dataType) return std::string(dataTypeName(a.dataType)) + " against " + dataTypeName(b.dataType);
    if (a.shape != b.shape) return "shape " + dimsText(a.shape) + " against " + dimsText(b.shape);
    const auto& x = a.shapeConstraint;
    const auto& y = b.shapeConstraint;
    if (x.type != y.type) return "shape constraints of different kinds";
    if (x.enumeratedShapes != y.enumeratedShapes) return "different enumerated shapes";
    // The loop indexes both lists by the first one's size, so the sizes must agree before it.
    if (x.sizeRangeForDimension.size() != y.sizeRangeForDimension.size()) return "ranges of different ranks";
    for (size_t d = 0; d < x.sizeRangeForDimension.size(); ++d)
        if (x.sizeRangeForDimension[d].minimum != y.sizeRangeForDimension[d].minimum ||
            x.sizeRangeForDimension[d].maximum != y.sizeRangeForDimension[d].maximum)
            return "a different range of dimension " + std::to_string(d);
    return "";
}

// An output whose extent the program leaves open is shown as the platform shows it: a range over its
// rank (fixed dimensions fixed, open ones 0 … unbounded) and no default shape. It declares what the
// stand-in's output declares when the ranks and fixed dimensions agree.
std::string openOutputDifference(const MLMultiArrayConstraint& a, const MLMultiArrayConstraint& b) {
    if (a.dataType != b.dataType) return std::string(dataTypeName(a.dataType)) + " against " + dataTypeName(b.dataType);
    const auto& ranges = b.shapeConstraint.sizeRangeForDimension;
    if (a.shape.size() != ranges.size()) return "shape " + dimsText(a.shape) + " against an open one of another rank";
    for (size_t d = 0; d < ranges.size(); ++d) {
        const bool fixed = ranges[d].minimum == ranges[d].maximum;
        if (fixed && a.shape[d] != ranges[d].minimum)
            return "shape " + dimsText(a.shape) + " against dimension " + std::to_string(d) + " fixed at " +
                   std::to_string(ranges[d].minimum);
        const auto& own = a.shapeConstraint.sizeRangeForDimension;
        if (!fixed && a.shapeConstraint.type == MLMultiArrayShapeConstraintType::unspecified)
            return "a fixed shape " + dimsText(a.shape) + " against an open one";
        if (!fixed && d < own.size() && own[d].minimum == own[d].maximum)
            return "dimension " + std::to_string(d) + " fixed against an open one";
    }
    return "";
}

// The kind is the first word of the message and also decides whether the rule for open outputs may
// apply.
std::string featuresDifference(const char* kind, const std::map<std::string, MLFeatureDescription>& a,
                               const std::map<std::string, MLFeatureDescription>& b) {
    const bool outputs = std::string(kind) == "output";
    for (const auto& [name, feature] : a) {
        const auto other = b.find(name);
        if (other == b.end()) return std::string(kind) + " \"" + name + "\" is missing";
        if (feature.type != other->second.type) return std::string(kind) + " \"" + name + "\": another feature type";
        if (feature.isOptional != other->second.isOptional)
            return std::string(kind) + " \"" + name + "\": optional in one only";
        if (feature.multiArrayConstraint.has_value() != other->second.multiArrayConstraint.has_value())
            return std::string(kind) + " \"" + name + "\": an array in one only";
        // Past the check above neither side has an array here, so there is nothing more to
        // compare.
        if (!feature.multiArrayConstraint) continue;
        const auto& twin = *other->second.multiArrayConstraint;
        // All three conditions are needed: an input, or a twin output with a default shape, is
        // held to the strict comparison.
        const bool open =
            outputs && twin.shape.empty() && twin.shapeConstraint.type == MLMultiArrayShapeConstraintType::range;
        if (auto d = open ? openOutputDifference(*feature.multiArrayConstraint, twin)
                          : constraintDifference(*feature.multiArrayConstraint, twin);
            !d.empty())
            return std::string(kind) + " \"" + name + "\": " + d;
    }
    for (const auto& [name, feature] : b)
        if (!a.contains(name)) return std::string(kind) + " \"" + name + "\" is extra";
    return "";
}

std::set<fs::path> bundlesUnder(const fs::path& folder) {
    std::set<fs::path> bundles;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory() || it->path().extension() != ".mlmodelc") continue;
        // Paths relative to the searched folder let the sets of two different folders be compared.
        bundles.insert(fs::relative(it->path(), folder));
        // A bundle is itself a directory; not entering it keeps a bundle nested in another from
        // being counted on its own.
        it.disable_recursion_pending();
    }
    return bundles;
}

}  // namespace

std::string descriptionDifference(const MLModelDescription& standIn, const MLModelDescription& twin) {
    if (auto d = featuresDifference("input", standIn.inputDescriptionsByName, twin.inputDescriptionsByName); !d.empty())
        return d;
    if (auto d = featuresDifference("output", standIn.outputDescriptionsByName, twin.outputDescriptionsByName);
        !d.empty())
        return d;
    // States are matched by name in both directions like features, but always with the strict
    // constraint comparison.
    for (const auto& [name, state] : standIn.stateDescriptionsByName) {
        const auto other = twin.stateDescriptionsByName.find(name);
        if (other == twin.stateDescriptionsByName.end()) return "state \"" + name + "\" is missing";
        if (auto d = constraintDifference(state.arrayConstraint, other->second.arrayConstraint); !d.empty())
            return "state \"" + name + "\": " + d;
    }
    for (const auto& [name, state] : twin.stateDescriptionsByName)
        if (!standIn.stateDescriptionsByName.contains(name)) return "state \"" + name + "\" is extra";
    if (standIn.metadata.creatorDefined != twin.metadata.creatorDefined) return "different creator-defined metadata";
    return "";
}

std::string folderDescriptionDifference(const fs::path& standIn, const fs::path& twin) {
    const std::set<fs::path> expected = bundlesUnder(standIn), actual = bundlesUnder(twin);
    // Once both loops pass, the two sets are equal, and each path below exists in both folders.
    for (const auto& bundle : expected)
        if (!actual.contains(bundle)) return bundle.string() + " is missing";
    for (const auto& bundle : actual)
        if (!expected.contains(bundle)) return bundle.string() + " is extra";
    // Searches the whole twin folder, inside and outside its bundles.
    for (const auto& entry : fs::recursive_directory_iterator(twin))
        if (entry.path().filename() == "standin.json")
            return fs::relative(entry.path(), twin).string() + " is a stand-in";
    for (const auto& bundle : expected) {
        if (!fs::exists(twin / bundle / "model.mil")) return bundle.string() + " holds no program";
        // A program of one function lists none, as the platform lists it.
        std::vector<std::string> functions = MLModelAsset::fromURL(standIn / bundle).functionNames();
        const std::vector<std::string> twinFunctions = MLModelAsset::fromURL(twin / bundle).functionNames();
        if (functions.size() <= 1 && twinFunctions.empty()) functions.clear();
        if (functions != twinFunctions) return bundle.string() + ": other functions";
        // The empty name stands for the default function, so the loop runs once and leaves the
        // configuration's function name untouched.
        if (functions.empty()) functions.push_back("");
        for (const auto& function : functions) {
            MLModelConfiguration configuration;
            if (!function.empty()) configuration.functionName = function;
            const auto a = MLModel::load(standIn / bundle, configuration);
            const auto b = MLModel::load(twin / bundle, configuration);
            if (auto d = descriptionDifference(a->modelDescription(), b->modelDescription()); !d.empty())
                return bundle.string() + (function.empty() ? "" : " " + function) + ": " + d;
        }
    }
    return "";
}

}  // namespace testsupport
