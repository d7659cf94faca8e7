#include "platform/coreml/runtime/Description.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <limits>

namespace coreml::runtime {
namespace {

using nlohmann::json;

MLMultiArrayDataType featureDataType(const NamedType& feature, const char* role) {
    if (feature.type.kind != ValueType::Kind::tensor)
        failUnsupported("the " + std::string(role) + " \"" + feature.name + "\" is a " + feature.type.text() +
                        ", which this runtime cannot serve");
    switch (feature.type.element) {
        case ElementType::fp32: return MLMultiArrayDataType::float32;
        case ElementType::fp16: return MLMultiArrayDataType::float16;
        case ElementType::int32: return MLMultiArrayDataType::int32;
        default:
            failUnsupported("the " + std::string(role) + " \"" + feature.name + "\" is " +
                            std::string(elementTypeName(feature.type.element)) + ", a type this runtime cannot serve");
    }
}

// Rank 0 is offered as [1]: an empty shape holds no element in MLMultiArray.
Shape offeredDimensions(const ValueType& type) { return type.rank() == 0 ? Shape{1} : type.dimensions; }

constexpr size_t kMaxShapeText = 4096;

// A shape written as text in metadata.json ("[1, 80, 3000]", "[[1, 1], [80, 80]]").
json shapeJson(const json& entry, const char* key, const std::string& feature) {
    if (!entry.contains(key)) return json();
    const json& text = entry.at(key);
    if (!text.is_string()) failMalformed("metadata.json: " + std::string(key) + " of \"" + feature + "\" is no text");
    // A shape of the largest rank with ranges fits in a few hundred characters; a longer text is no
    // shape, and parsing it could nest as deep as it is long.
    if (text.get_ref<const std::string&>().size() > kMaxShapeText)
        failMalformed("metadata.json: " + std::string(key) + " of \"" + feature + "\" is no list");
    json parsed = json::parse(text.get<std::string>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        failMalformed("metadata.json: " + std::string(key) + " of \"" + feature + "\" is no list");
    return parsed;
}

Shape shapeFrom(const json& list, const std::string& what) {
    if (!list.is_array() || list.size() > static_cast<size_t>(kMaxRank)) failMalformed("metadata.json: " + what + " is no shape");
    Shape shape;
    for (const auto& d : list) {
        if (!d.is_number_integer()) failMalformed("metadata.json: " + what + " is no shape");
        shape.push_back(d.get<int64_t>());
    }
    return shape;
}

// A shape the input's program type admits (rank, fixed dimensions), with dimensions of at least 1.
void checkFits(const Shape& shape, const ValueType& type, const std::string& what) {
    const Shape offered = offeredDimensions(type);
    bool fits = shape.size() == offered.size();
    for (size_t i = 0; fits && i < shape.size(); ++i)
        fits = shape[i] >= 1 && (offered[i] == kUnknownDimension || offered[i] == shape[i]);
    if (!fits) failMalformed("metadata.json: " + what + " " + shapeText(shape) + " does not fit " + type.text());
}

const json* schemaEntry(const json* metadata, const char* schema, const std::string& name) {
    if (!metadata || !metadata->contains(schema)) return nullptr;
    const json& list = metadata->at(schema);
    if (!list.is_array()) failMalformed(std::string("metadata.json: ") + schema + " is no list");
    for (const auto& entry : list)
        if (entry.is_object() && entry.contains("name") && entry.at("name") == name) return &entry;
    return nullptr;
}

MLMultiArrayConstraint inputConstraint(const NamedType& input, const json* entry, bool& enumerated) {
    MLMultiArrayConstraint constraint;
    constraint.dataType = featureDataType(input, "input");
    const Shape offered = offeredDimensions(input.type);
    enumerated = false;
    if (input.type.isFixed()) {
        constraint.shape = std::vector<int64_t>(offered);
        return constraint;
    }
    auto& flexible = constraint.shapeConstraint;
    const std::string& name = input.name;
    if (entry) {
        const json enumeratedShapes = shapeJson(*entry, "enumeratedShapes", name);
        const json ranges = shapeJson(*entry, "shapeRange", name);
        const json defaultShape = shapeJson(*entry, "shape", name);
        if (!defaultShape.is_null() && !defaultShape.empty()) {
            constraint.shape = std::vector<int64_t>(shapeFrom(defaultShape, "the shape of \"" + name + "\""));
            checkFits(constraint.shape, input.type, "the shape of \"" + name + "\"");
        }
        if (!enumeratedShapes.is_null() && !enumeratedShapes.empty()) {
            if (enumeratedShapes.size() > 1024) failMalformed("metadata.json: \"" + name + "\" enumerates too many shapes");
            flexible.type = MLMultiArrayShapeConstraintType::enumerated;
            for (const auto& s : enumeratedShapes) {
                flexible.enumeratedShapes.push_back(std::vector<int64_t>(shapeFrom(s, "an enumerated shape of \"" + name + "\"")));
                checkFits(flexible.enumeratedShapes.back(), input.type, "an enumerated shape of \"" + name + "\"");
            }
            if (constraint.shape.empty()) constraint.shape = flexible.enumeratedShapes.front();
            if (!constraint.allows(constraint.shape))
                failMalformed("metadata.json: the shape of \"" + name + "\" is none of its enumerated shapes");
            enumerated = true;
            return constraint;
        }
        if (!ranges.is_null() && !ranges.empty()) {
            if (ranges.size() != offered.size())
                failMalformed("metadata.json: the shape range of \"" + name + "\" does not fit " + input.type.text());
            flexible.type = MLMultiArrayShapeConstraintType::range;
            for (size_t i = 0; i < ranges.size(); ++i) {
                const Shape bounds = shapeFrom(ranges[i], "the shape range of \"" + name + "\"");
                if (bounds.size() != 2 || bounds[0] < 1 || (bounds[1] != -1 && bounds[1] < bounds[0]))
                    failMalformed("metadata.json: the shape range of \"" + name + "\" is malformed");
                MLDimensionRange range{bounds[0], bounds[1] == -1 ? std::numeric_limits<int64_t>::max() : bounds[1]};
                if (offered[i] != kUnknownDimension) {
                    if (offered[i] < range.minimum || offered[i] > range.maximum)
                        failMalformed("metadata.json: the shape range of \"" + name + "\" contradicts " + input.type.text());
                    range = {offered[i], offered[i]};
                }
                flexible.sizeRangeForDimension.push_back(range);
            }
            if (constraint.shape.empty())
                for (const auto& r : flexible.sizeRangeForDimension) constraint.shape.push_back(r.minimum);
            if (!constraint.allows(constraint.shape))
                failMalformed("metadata.json: the shape of \"" + name + "\" lies outside its range");
            return constraint;
        }
    }
    // Without a description of its flexibility: each open dimension 1 … unbounded, default 1.
    flexible.type = MLMultiArrayShapeConstraintType::range;
    for (int64_t d : offered)
        flexible.sizeRangeForDimension.push_back(d == kUnknownDimension
                                                     ? MLDimensionRange{1, std::numeric_limits<int64_t>::max()}
                                                     : MLDimensionRange{d, d});
    if (constraint.shape.empty())
        for (const auto& r : flexible.sizeRangeForDimension) constraint.shape.push_back(r.minimum);
    if (!constraint.allows(constraint.shape)) failMalformed("metadata.json: the shape of \"" + name + "\" lies outside its range");
    return constraint;
}

MLMultiArrayConstraint outputConstraint(const NamedType& output) {
    MLMultiArrayConstraint constraint;
    constraint.dataType = featureDataType(output, "output");
    const Shape offered = offeredDimensions(output.type);
    if (output.type.isFixed()) {
        constraint.shape = std::vector<int64_t>(offered);
        return constraint;
    }
    // Known only once the function ran: a range over its rank and no default shape.
    constraint.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    for (int64_t d : offered)
        constraint.shapeConstraint.sizeRangeForDimension.push_back(
            d == kUnknownDimension ? MLDimensionRange{0, std::numeric_limits<int64_t>::max()} : MLDimensionRange{d, d});
    return constraint;
}

std::string textMember(const json& object, const char* key) {
    if (!object.contains(key) || !object.at(key).is_string()) return "";
    return object.at(key).get<std::string>();
}

}  // namespace

MLModelMetadata metadataOf(const json& metadata) {
    MLModelMetadata result;
    result.author = textMember(metadata, "author");
    result.description = textMember(metadata, "shortDescription");
    result.version = textMember(metadata, "version");
    if (metadata.contains("userDefinedMetadata")) {
        const json& defined = metadata.at("userDefinedMetadata");
        if (!defined.is_object()) failMalformed("metadata.json: userDefinedMetadata is no object");
        for (const auto& [key, value] : defined.items())
            if (value.is_string()) result.creatorDefined[key] = value.get<std::string>();
    }
    return result;
}

FunctionDescription describeFunction(const Function& function, const json* metadata) {
    FunctionDescription result;
    MLModelDescription& description = result.description;
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind == ValueType::Kind::state) {
            if (parameter.type.element != ElementType::fp16)
                failUnsupported("the state \"" + parameter.name + "\" is " + std::string(elementTypeName(parameter.type.element)) +
                                ": states are fp16 only");
            if (!parameter.type.isFixed()) failMalformed("the state \"" + parameter.name + "\" has no fixed shape");
            MLStateDescription state;
            state.name = parameter.name;
            state.arrayConstraint.shape = std::vector<int64_t>(offeredDimensions(parameter.type));
            state.arrayConstraint.dataType = MLMultiArrayDataType::float16;
            description.stateDescriptionsByName[parameter.name] = std::move(state);
            continue;
        }
        MLFeatureDescription feature;
        feature.name = parameter.name;
        bool enumerated = false;
        feature.multiArrayConstraint = inputConstraint(parameter, schemaEntry(metadata, "inputSchema", parameter.name), enumerated);
        if (enumerated) result.enumeratedInputs.push_back(parameter.name);
        description.inputDescriptionsByName[parameter.name] = std::move(feature);
    }
    if (result.enumeratedInputs.size() > 1) {
        const size_t count = description.inputDescriptionsByName.at(result.enumeratedInputs[0])
                                 .multiArrayConstraint->shapeConstraint.enumeratedShapes.size();
        for (const auto& name : result.enumeratedInputs)
            if (description.inputDescriptionsByName.at(name).multiArrayConstraint->shapeConstraint.enumeratedShapes.size() != count)
                failMalformed("metadata.json: the enumerated inputs list different numbers of shapes");
    }
    // Outputs: the returned names with the types they were defined with.
    std::map<std::string, const NamedType*> defined;
    for (const auto& parameter : function.parameters) defined[parameter.name] = &parameter;
    for (const auto& op : function.body.operations)
        for (const auto& r : op.results) defined[r.name] = &r;
    for (const auto& name : function.body.outputs) {
        const NamedType& output = *defined.at(name);
        if (output.type.kind == ValueType::Kind::state) failMalformed("the output \"" + name + "\" is a state");
        if (description.outputDescriptionsByName.contains(name)) failMalformed("the output \"" + name + "\" is returned twice");
        MLFeatureDescription feature;
        feature.name = name;
        feature.multiArrayConstraint = outputConstraint(NamedType{name, output.type, output.at});
        description.outputDescriptionsByName[name] = std::move(feature);
    }
    if (metadata) description.metadata = metadataOf(*metadata);
    return result;
}

}  // namespace coreml::runtime
