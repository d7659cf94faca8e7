/*
 * Turns a parsed program function, and optionally the contents of metadata.json, into the
 * description callers see: an array constraint for each input, state and output, plus the model's
 * metadata. What a source says of an input's shape is first read into ShapeFacts, then fitted to
 * the input's program type, and only then turned into a constraint. That order matters, because
 * inputConstraint indexes the ranges by dimension and relies on the fitting to have matched their
 * number to the rank. The program's type has the last word: a source may narrow an open dimension
 * but never change a fixed one. Contradictions end in a malformed or unsupported failure, and no
 * state outlives a call.
 */
#include "platform/coreml/runtime/Description.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ModelMessage.hpp"

#include <limits>
#include <optional>
#include <set>
#include <string_view>

namespace coreml::runtime {
namespace {

using nlohmann::json;

// The element types served are the three cases below; any other, like any value that is not a
// tensor, fails as unsupported. `role` only words the message. describeFunction also calls this
// for the failure alone, dropping the result.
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
// These names open the error messages. They are also what describeFunction collects in
// enumerationSources, so a disagreement between inputs names each source involved once.
constexpr const char* kMetadataSource = "metadata.json";
constexpr const char* kAttributeSource = "model.mil: FlexibleShapeInformation";
constexpr std::string_view kFlexibilityAttribute = "FlexibleShapeInformation";

// What one source says of an input: its default shape and its flexibility, either possibly absent.
struct ShapeFacts {
    // Absent means the source said nothing. A present but empty shape is different: it stands for
    // a scalar, and fitted turns it into [1].
    std::optional<Shape> defaultShape;
    // The attribute can fill both this and `ranges` for one input; inputConstraint then uses the
    // enumerated shapes and ignores the ranges.
    std::vector<Shape> enumerated;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // inclusive; upper -1 unbounded
};

// A shape written as text in metadata.json ("[1, 80, 3000]", "[[1, 1], [80, 80]]").
json shapeJson(const json& entry, const char* key, const std::string& feature) {
    // A missing key gives a null value, which metadataFacts treats like an empty list: nothing
    // said. A key that is present but holds no string, even a JSON null, is malformed.
    if (!entry.contains(key)) return json();
    const json& text = entry.at(key);
    if (!text.is_string()) failMalformed("metadata.json: " + std::string(key) + " of \"" + feature + "\" is no text");
    // A shape of the largest rank with ranges fits in a few hundred characters; a longer text is no
    // shape, and parsing it could nest as deep as it is long.
    if (text.get_ref<const std::string&>().size() > kMaxShapeText)
        failMalformed("metadata.json: " + std::string(key) + " of \"" + feature + "\" is no list");
    // The last argument turns off the parser's exceptions: bad syntax comes back as a discarded
    // value, so it is reported below as a malformed file like any other.
    json parsed = json::parse(text.get<std::string>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        failMalformed("metadata.json: " + std::string(key) + " of \"" + feature + "\" is no list");
    return parsed;
}

// Reads one flat list of at most kMaxRank integers. It serves for [lower, upper] pairs too, where
// -1 is legal, so it checks no signs or sizes; fitted and fittedFacts do that against the
// program's type.
Shape shapeFrom(const json& list, const std::string& what) {
    if (!list.is_array() || list.size() > static_cast<size_t>(kMaxRank)) failMalformed("metadata.json: " + what + " is no shape");
    Shape shape;
    for (const auto& d : list) {
        // A number written 80.0 is a float to the parser and is refused here, instead of being cut
        // to an integer by the conversion below.
        if (!d.is_number_integer()) failMalformed("metadata.json: " + what + " is no shape");
        shape.push_back(d.get<int64_t>());
    }
    return shape;
}

// Reads the three shape keys of one inputSchema entry, not yet compared with the program. The
// caller must pass the result through fittedFacts before using it.
ShapeFacts metadataFacts(const json& entry, const std::string& name) {
    ShapeFacts facts;
    const json defaultShape = shapeJson(entry, "shape", name);
    // "[]" counts as no default shape, so inputConstraint picks one itself instead of failing on a
    // rank that does not match.
    if (!defaultShape.is_null() && !defaultShape.empty())
        facts.defaultShape = shapeFrom(defaultShape, "the shape of \"" + name + "\"");
    const json enumeratedShapes = shapeJson(entry, "enumeratedShapes", name);
    if (!enumeratedShapes.is_null() && !enumeratedShapes.empty()) {
        if (enumeratedShapes.size() > kMaxEnumeratedShapes)
            failMalformed("metadata.json: \"" + name + "\" enumerates too many shapes");
        for (const auto& s : enumeratedShapes)
            facts.enumerated.push_back(shapeFrom(s, "an enumerated shape of \"" + name + "\""));
        // Enumerated shapes settle the flexibility: shapeRange is then not even parsed, so an
        // error in it goes unreported.
        return facts;
    }
    const json ranges = shapeJson(entry, "shapeRange", name);
    if (!ranges.is_null() && !ranges.empty()) {
        if (ranges.size() > static_cast<size_t>(kMaxRank))
            failMalformed("metadata.json: the shape range of \"" + name + "\" is malformed");
        // One [lower, upper] per dimension: "[[1, 1], [80, 80], [1, -1]]" gives the pairs (1, 1),
        // (80, 80) and (1, -1), the last without an upper bound.
        for (const auto& r : ranges) {
            const Shape bounds = shapeFrom(r, "the shape range of \"" + name + "\"");
            if (bounds.size() != 2) failMalformed("metadata.json: the shape range of \"" + name + "\" is malformed");
            facts.ranges.emplace_back(bounds[0], bounds[1]);
        }
    }
    return facts;
}

// The integers of an attribute's tensor of rank `rank` and at most `limit` elements.
std::vector<int64_t> integersOf(const Value& value, int rank, int64_t limit, const std::string& what) {
    // The test for a tensor has to come first, since the others read tensor(). The element count
    // is bounded before the integers are copied out.
    if (!value.isTensor() || !isInteger(value.tensor().type()) || value.tensor().rank() != rank ||
        value.tensor().count() > limit)
        failMalformed(std::string(kAttributeSource) + ": " + what + " is malformed");
    return value.tensor().integers();
}

// A list of integer lists: the rows of a rank-2 tensor, or a tuple of rank-1 tensors.
std::vector<std::vector<int64_t>> rowsOf(const Value& value, size_t maxRows, size_t maxColumns,
                                         const std::string& what) {
    std::vector<std::vector<int64_t>> rows;
    // In the tuple form the rows may differ in length and be shorter than maxColumns, which is
    // only an upper limit. A caller that needs an exact length checks it itself.
    if (value.kind() == Value::Kind::tuple) {
        if (value.items().size() > maxRows)
            failMalformed(std::string(kAttributeSource) + ": " + what + " is malformed");
        for (const auto& item : value.items())
            rows.push_back(integersOf(item, 1, static_cast<int64_t>(maxColumns), what));
        return rows;
    }
    if (!value.isTensor() || value.tensor().rank() != 2 || value.tensor().shape()[0] > static_cast<int64_t>(maxRows) ||
        value.tensor().shape()[1] > static_cast<int64_t>(maxColumns))
        failMalformed(std::string(kAttributeSource) + ": " + what + " is malformed");
    // The row and column limits were checked above, so the tensor's own count is passed as the
    // limit; what this call still checks is that the elements are integers.
    const std::vector<int64_t> all = integersOf(value, 2, value.tensor().count(), what);
    const auto columns = static_cast<size_t>(value.tensor().shape()[1]);
    // The elements lie row after row: for shape [2, 3], row 0 takes elements 0 to 2 and row 1
    // takes elements 3 to 5.
    for (size_t row = 0; row < static_cast<size_t>(value.tensor().shape()[0]); ++row)
        rows.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(row * columns),
                          all.begin() + static_cast<std::ptrdiff_t>((row + 1) * columns));
    return rows;
}

Shape shapeOf(const std::vector<int64_t>& values) {
    Shape shape;
    for (int64_t v : values) shape.push_back(v);
    return shape;
}

// The function's `FlexibleShapeInformation`: a tuple of (key, dictionary) pairs (a single pair
// alone is taken as well), each dictionary keyed by input names: `DefaultShapes` gives a shape,
// `RangeDims` a [lower, upper] per dimension, `EnumeratedShapes` a list of shapes. A pair of a key
// this runtime does not know is skipped; a known key with a malformed value is a malformed program.
std::map<std::string, ShapeFacts> attributeFacts(const Function& function) {
    std::map<std::string, ShapeFacts> facts;
    const std::string attributeName(kFlexibilityAttribute);
    // An attribute that could not be read is recorded with its failure, which surfaces only here
    // and keeps its kind. As describeFunction calls this only for an open input that metadata.json
    // leaves undescribed, other functions load despite an unreadable attribute.
    if (const auto unread = function.unreadAttributes.find(attributeName); unread != function.unreadAttributes.end())
        throw RuntimeFailure(unread->second.kind(),
                             std::string(kAttributeSource) + " cannot be read: " + unread->second.what());
    const auto found = function.attributes.find(attributeName);
    // Without the attribute there are no facts, and inputConstraint leaves the open dimensions at
    // 1 and up.
    if (found == function.attributes.end()) return facts;
    const Value& attribute = found->second;
    if (attribute.kind() != Value::Kind::tuple)
        failMalformed(std::string(kAttributeSource) + " is no tuple of (key, dictionary) pairs");
    std::vector<Value> pairs = attribute.items();
    // In a tuple of pairs the first item is itself a tuple; a text there means the attribute is
    // the (key, dictionary) pair itself, so it is wrapped as a list of one.
    if (!pairs.empty() && pairs.front().kind() == Value::Kind::text) pairs = {attribute};
    // States are left out, so a dictionary that names a state fails below as naming no input.
    std::set<std::string> inputs;
    for (const auto& p : function.parameters)
        if (p.type.kind != ValueType::Kind::state) inputs.insert(p.name);
    std::set<std::string> keys;
    for (const Value& pair : pairs) {
        // Without a key there is nothing to know it by.
        if (pair.kind() != Value::Kind::tuple || pair.items().empty() ||
            pair.items().front().kind() != Value::Kind::text)
            continue;
        const std::string& key = pair.items().front().text();
        if (key != "DefaultShapes" && key != "RangeDims" && key != "EnumeratedShapes") continue;
        // Only known keys reach this set, so an unknown key may be repeated without harm.
        if (!keys.insert(key).second) failMalformed(std::string(kAttributeSource) + ": " + key + " is given twice");
        if (pair.items().size() != 2 || pair.items()[1].kind() != Value::Kind::dict)
            failMalformed(std::string(kAttributeSource) + ": " + key + " holds no dictionary");
        // Starts afresh for each key: one input may appear under DefaultShapes and again under
        // RangeDims, but not twice in the same dictionary.
        std::set<std::string> named;
        for (const auto& [nameValue, shapes] : pair.items()[1].entries()) {
            if (nameValue.kind() != Value::Kind::text)
                failMalformed(std::string(kAttributeSource) + ": " + key + " is keyed by something other than names");
            const std::string& name = nameValue.text();
            if (!inputs.contains(name))
                failMalformed(std::string(kAttributeSource) + ": " + key + " names \"" + name +
                              "\", which is no input");
            if (!named.insert(name).second)
                failMalformed(std::string(kAttributeSource) + ": " + key + " names \"" + name + "\" twice");
            // The entry is shared between keys, so what DefaultShapes and RangeDims say of one
            // input gathers in a single ShapeFacts, whichever comes first.
            ShapeFacts& input = facts[name];
            if (key == "DefaultShapes") {
                input.defaultShape = shapeOf(integersOf(shapes, 1, kMaxRank, "the default shape of \"" + name + "\""));
            } else if (key == "RangeDims") {
                for (const auto& bounds : rowsOf(shapes, kMaxRank, 2, "the ranges of \"" + name + "\"")) {
                    // rowsOf only caps a row at two values; a row of one or none would otherwise
                    // be read past its end below.
                    if (bounds.size() != 2)
                        failMalformed(std::string(kAttributeSource) + ": the ranges of \"" + name + "\" are malformed");
                    input.ranges.emplace_back(bounds[0], bounds[1]);
                }
                // Empty ranges must fail here, because later steps read an empty list as no ranges
                // given and would open the input's dimensions without bound. The check on
                // enumerated shapes below is there for the same reason.
                if (input.ranges.empty())
                    failMalformed(std::string(kAttributeSource) + ": the ranges of \"" + name + "\" are empty");
            } else {
                for (const auto& shape :
                     rowsOf(shapes, kMaxEnumeratedShapes, kMaxRank, "the enumerated shapes of \"" + name + "\""))
                    input.enumerated.push_back(shapeOf(shape));
                if (input.enumerated.empty())
                    failMalformed(std::string(kAttributeSource) + ": \"" + name + "\" enumerates no shape");
            }
        }
    }
    return facts;
}

// A shape the input's program type admits: its rank, its fixed dimensions as the program declares them
// (0 among them), at least 1 in each open one; an empty shape stands for a scalar's [1].
Shape fitted(const Shape& shape, const ValueType& type, const std::string& what) {
    // For a type of [1, open, 80], the shape [1, 3000, 80] fits, while [2, 3000, 80] breaks a
    // fixed dimension, [1, 0, 80] an open one, and [1, 80] has the wrong rank.
    const Shape offered = offeredDimensions(type);
    const Shape given = shape.empty() && type.rank() == 0 ? offered : shape;
    bool fits = given.size() == offered.size();
    // `fits` starts false when the ranks differ, so the loop never runs then and both shapes can
    // be indexed by i.
    for (size_t i = 0; fits && i < given.size(); ++i)
        fits = offered[i] == kUnknownDimension ? given[i] >= 1 : given[i] == offered[i];
    if (!fits) failMalformed(what + " " + shapeText(shape) + " does not fit " + type.text());
    return given;
}

// Every fact a source gives of an input, fitted to the input's program type: shapes of its rank
// and fixed dimensions, ranges that hold its fixed dimensions (and become them).
ShapeFacts fittedFacts(const ShapeFacts& facts, const NamedType& input, const char* source) {
    const std::string of = std::string(source) + ": ";
    const std::string& name = input.name;
    const Shape offered = offeredDimensions(input.type);
    ShapeFacts result;
    if (facts.defaultShape)
        result.defaultShape = fitted(*facts.defaultShape, input.type, of + "the shape of \"" + name + "\"");
    for (const auto& s : facts.enumerated)
        result.enumerated.push_back(fitted(s, input.type, of + "an enumerated shape of \"" + name + "\""));
    // No ranges at all is fine, but otherwise there must be one per dimension, since
    // inputConstraint looks them up by the dimension's index.
    if (!facts.ranges.empty() && facts.ranges.size() != offered.size())
        failMalformed(of + "the shape range of \"" + name + "\" does not fit " + input.type.text());
    for (size_t i = 0; i < facts.ranges.size(); ++i) {
        // Copies, not references: a fixed dimension narrows them below, while the source's facts
        // stay unchanged.
        auto [lower, upper] = facts.ranges[i];
        // A fixed dimension may be 0; an open one is at least 1.
        if (lower < (offered[i] == kUnknownDimension ? 1 : 0) || (upper != -1 && upper < lower))
            failMalformed(of + "the shape range of \"" + name + "\" is malformed");
        // A fixed dimension of 80 with the range [1, 100] becomes [80, 80]; with [1, 64] it
        // contradicts the program.
        if (offered[i] != kUnknownDimension) {
            if (offered[i] < lower || (upper != -1 && offered[i] > upper))
                failMalformed(of + "the shape range of \"" + name + "\" contradicts " + input.type.text());
            lower = upper = offered[i];
        }
        result.ranges.emplace_back(lower, upper);
    }
    return result;
}

// Returns the first entry of that name, or null when there is no metadata, no such schema or no
// match. The pointer leads into `metadata` and is valid only as long as that is. List items that
// are no objects or have no name are passed over.
const json* schemaEntry(const json* metadata, const char* schema, const std::string& name) {
    if (!metadata || !metadata->contains(schema)) return nullptr;
    const json& list = metadata->at(schema);
    if (!list.is_array()) failMalformed(std::string("metadata.json: ") + schema + " is no list");
    for (const auto& entry : list)
        if (entry.is_object() && entry.contains("name") && entry.at("name") == name) return &entry;
    return nullptr;
}

// An input's default shape and its flexibility from `facts` (fitted), which `source` gave; without
// a flexibility, each open dimension 1 … unbounded; without a default shape, the first enumerated
// shape or the smallest in range. `enumerated` tells whether its shapes are enumerated.
MLMultiArrayConstraint inputConstraint(const NamedType& input, const ShapeFacts& facts, const char* source,
                                       bool& enumerated) {
    MLMultiArrayConstraint constraint;
    constraint.dataType = featureDataType(input, "input");
    const Shape offered = offeredDimensions(input.type);
    enumerated = false;
    // A fixed input needs no facts: its shape is the program's and its shape constraint keeps its
    // defaults.
    if (input.type.isFixed()) {
        constraint.shape = std::vector<int64_t>(offered);
        return constraint;
    }
    auto& flexible = constraint.shapeConstraint;
    if (!facts.enumerated.empty()) {
        flexible.type = MLMultiArrayShapeConstraintType::enumerated;
        for (const auto& s : facts.enumerated) flexible.enumeratedShapes.push_back(std::vector<int64_t>(s));
        enumerated = true;
    } else {
        flexible.type = MLMultiArrayShapeConstraintType::range;
        for (size_t i = 0; i < offered.size(); ++i) {
            if (!facts.ranges.empty()) {
                const auto [lower, upper] = facts.ranges[i];
                // The -1 of the sources becomes the largest int64_t here, so that checks against
                // the constraint need no special case for unbounded dimensions.
                flexible.sizeRangeForDimension.push_back(
                    {lower, upper == -1 ? std::numeric_limits<int64_t>::max() : upper});
            } else {
                flexible.sizeRangeForDimension.push_back(offered[i] == kUnknownDimension
                                                             ? MLDimensionRange{1, std::numeric_limits<int64_t>::max()}
                                                             : MLDimensionRange{offered[i], offered[i]});
            }
        }
    }
    if (facts.defaultShape) {
        constraint.shape = std::vector<int64_t>(*facts.defaultShape);
        // This relies on shapeConstraint having been filled above. A default shape that fits the
        // program's type can still be missing from the enumerated shapes or lie outside a range.
        if (!constraint.allows(constraint.shape))
            failMalformed(std::string(source) + ": the shape of \"" + input.name + "\" " +
                          (enumerated ? "is none of its enumerated shapes" : "lies outside its range"));
    } else if (enumerated) {
        constraint.shape = flexible.enumeratedShapes.front();
    } else {
        // The smallest shape in range: for [1, 80, open] without ranges this gives [1, 80, 1].
        for (const auto& r : flexible.sizeRangeForDimension) constraint.shape.push_back(r.minimum);
    }
    // Callers make arrays of the default shape.
    try {
        // Called for its failure alone; the count is dropped. The failure is raised again as
        // malformed, naming the source and the input.
        checkedElementCount(constraint.shape);
    } catch (const RuntimeFailure& e) {
        failMalformed(std::string(source) + ": the default shape of \"" + input.name + "\": " + e.what());
    }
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
    // An open output dimension starts at 0, where an open input dimension starts at 1: a result
    // may turn out empty.
    for (int64_t d : offered)
        constraint.shapeConstraint.sizeRangeForDimension.push_back(
            d == kUnknownDimension ? MLDimensionRange{0, std::numeric_limits<int64_t>::max()} : MLDimensionRange{d, d});
    return constraint;
}

// A missing member and one that is no string both give an empty text; descriptive fields never
// fail a load.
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
        // Only the container has to be right: a value inside it that is no string is skipped, but
        // something other than an object is malformed.
        if (!defined.is_object()) failMalformed("metadata.json: userDefinedMetadata is no object");
        for (const auto& [key, value] : defined.items())
            if (value.is_string()) result.creatorDefined[key] = value.get<std::string>();
    }
    return result;
}

// Works in passes over the parameters: states and element types first, then the shape facts from
// metadata.json, then those of the attribute if needed, then the constraints, and last the
// outputs. `metadata` may be null; the program and the attribute then decide alone.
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
        } else {
            featureDataType(parameter, "input");  // a type this runtime cannot serve, before any shape
        }
    }
    // An input's entry in metadata.json describes it; the attribute describes the open inputs
    // without one, and is read, whole, only when there is such an input.
    std::map<std::string, ShapeFacts> described;
    bool undescribed = false;
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind == ValueType::Kind::state) continue;
        const json* entry = schemaEntry(metadata, "inputSchema", parameter.name);
        // A fixed input's shape is the program's; an entry that contradicts it is malformed.
        if (parameter.type.isFixed()) {
            // The result is dropped: fitting runs only to fail on an entry that contradicts the
            // program.
            if (entry) fittedFacts(metadataFacts(*entry, parameter.name), parameter, kMetadataSource);
            continue;
        }
        if (entry)
            described.emplace(parameter.name,
                              fittedFacts(metadataFacts(*entry, parameter.name), parameter, kMetadataSource));
        else
            undescribed = true;
    }
    std::map<std::string, ShapeFacts> attributed;
    if (undescribed) {
        // The attribute is fitted for every input it names, including those metadata.json already
        // describes. A contradiction there fails the function even though the entry from
        // metadata.json is the one used below.
        for (auto& [name, facts] : attributeFacts(function))
            for (const auto& parameter : function.parameters)
                if (parameter.name == name) attributed.emplace(name, fittedFacts(facts, parameter, kAttributeSource));
    }
    // Stands in for an input that neither source describes. The loop points to it, and into the
    // two maps above, so none of them may change until the loop is done.
    const ShapeFacts none;
    std::set<std::string> enumerationSources;
    for (const auto& parameter : function.parameters) {
        if (parameter.type.kind == ValueType::Kind::state) continue;
        MLFeatureDescription feature;
        feature.name = parameter.name;
        bool enumerated = false;
        const ShapeFacts* facts = &none;
        const char* source = kAttributeSource;
        // metadata.json comes before the attribute. The two are never mixed for one input: a
        // default shape from one is not combined with ranges from the other.
        if (const auto told = described.find(parameter.name); told != described.end()) {
            facts = &told->second;
            source = kMetadataSource;
        } else if (const auto given = attributed.find(parameter.name); given != attributed.end()) {
            facts = &given->second;
        }
        feature.multiArrayConstraint = inputConstraint(parameter, *facts, source, enumerated);
        if (enumerated) {
            result.enumeratedInputs.push_back(parameter.name);
            enumerationSources.insert(source);
        }
        description.inputDescriptionsByName[parameter.name] = std::move(feature);
    }
    // Each enumerated input is compared with the first one: lists of 3 and 3 shapes pass, 3 and 2
    // fail. Inputs with ranges or fixed shapes take no part.
    if (result.enumeratedInputs.size() > 1) {
        const size_t count = description.inputDescriptionsByName.at(result.enumeratedInputs[0])
                                 .multiArrayConstraint->shapeConstraint.enumeratedShapes.size();
        std::string sources;
        for (const auto& source : enumerationSources) sources += (sources.empty() ? "" : ", ") + source;
        for (const auto& name : result.enumeratedInputs)
            if (description.inputDescriptionsByName.at(name).multiArrayConstraint->shapeConstraint.enumeratedShapes.size() != count)
                failMalformed(sources + ": the enumerated inputs list different numbers of shapes");
    }
    // Outputs: the returned names with the types they were defined with.
    std::map<std::string, const NamedType*> defined;
    // Holds pointers into `function`, which must outlive the map. Parameters go in first, so an
    // operation's result of the same name replaces them, and a later result replaces an earlier
    // one.
    for (const auto& parameter : function.parameters) defined[parameter.name] = &parameter;
    for (const auto& op : function.body.operations)
        for (const auto& r : op.results) defined[r.name] = &r;
    for (const auto& name : function.body.outputs) {
        // Relies on each output being a parameter or a result of an operation directly in the
        // body; for any other name at() throws std::out_of_range, not a RuntimeFailure.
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
