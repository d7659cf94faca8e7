/*
 * Decodes a serialized Core ML model, given as protobuf wire bytes, into the runtime's own
 * ModelMessage tree. Control descends one method per message kind: each loops over the fields of a
 * Reader, dispatches on the field number, hands nested messages to the next method and skips
 * numbers it does not know. Because fields may arrive in any order, checks that need several of
 * them wait until the loop ends. Two counters in the decoder object bound the operations and the
 * nesting of values over a whole decode, so one decoder serves one model. Bad input leaves through
 * the fail functions, and lenientAttribute is the one place that catches such a failure.
 */
#include "platform/coreml/runtime/ModelMessage.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/Protobuf.hpp"
#include "platform/coreml/runtime/WeightFiles.hpp"

#include <bit>
#include <limits>

namespace coreml::runtime {
namespace {

using protobuf::Field;
using protobuf::Reader;
using protobuf::WireType;

// Looks the wire code up by a linear scan. A code missing from the table, such as 3, gives nullopt
// instead of a default type, and tensorType turns that into an unsupported failure naming the
// code.
std::optional<ElementType> elementOfCode(uint64_t code) {
    static constexpr std::pair<uint64_t, ElementType> kCodes[] = {
        {1, ElementType::boolean},    {2, ElementType::string},   {10, ElementType::fp16},   {11, ElementType::fp32},
        {12, ElementType::fp64},      {13, ElementType::bf16},    {21, ElementType::int8},   {22, ElementType::int16},
        {23, ElementType::int32},     {24, ElementType::int64},   {25, ElementType::int4},   {31, ElementType::uint8},
        {32, ElementType::uint16},    {33, ElementType::uint32},  {34, ElementType::uint64}, {35, ElementType::uint4},
        {36, ElementType::uint2},     {37, ElementType::uint1},   {38, ElementType::uint6},  {39, ElementType::uint3},
        {40, ElementType::fp8e4m3fn}, {41, ElementType::fp8e5m2},
    };
    for (const auto& [number, type] : kCodes)
        if (number == code) return type;
    return std::nullopt;
}

// Copies the field's bytes into a string of its own. Nothing is checked here: an empty field gives
// an empty string, and a caller that needs a name has to test for that itself.
std::string text(const Reader& reader, const Field& field) { return std::string(reader.bytes(field)); }

// The key (field 1) and the value message (field 2) of a map entry.
struct MapEntry {
    std::string key;
    Field value;
    // Tells an entry with no value field from one whose value is present but empty. The value
    // member means nothing while this is false.
    bool hasValue = false;
};

// Protobuf carries a map as repeated two-field messages, so each call reads one entry. A missing
// key gives an empty string, and a key or value that comes twice in one entry keeps its last
// occurrence. Only the position of the value is recorded, so the caller decides how, and whether,
// to decode it. Repeats of a key across entries are not seen here; callers that mind must check.
MapEntry mapEntry(const Reader& outer, const Field& field) {
    Reader entry = outer.nested(field);
    MapEntry result;
    Field f;
    while (entry.next(f)) {
        if (f.number == 1) result.key = text(entry, f);
        if (f.number == 2) {
            result.value = f;
            result.hasValue = true;
        }
    }
    return result;
}

class ModelMessageDecoder {
public:
    // Walks the top-level message once. A missing program can only be reported after the loop,
    // since field 502 may stand anywhere, while a second program or description is refused as soon
    // as it is met, before it is decoded.
    ModelMessage model(std::string_view bytes) {
        ModelMessage result;
        Reader reader(bytes);
        Field f;
        bool hasProgram = false;
        bool hasDescription = false;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: result.formatVersion = reader.int32(f); break;
                case 2:
                    // The feature lists are filled by appending, so a second description would add
                    // its inputs and outputs to those of the first. Refusing it also keeps
                    // descriptionBytes in step with the decoded fields.
                    if (hasDescription) reader.fail(f, "the model holds two descriptions");
                    hasDescription = true;
                    // The raw bytes are kept beside the decoded form, including fields that
                    // description() skips.
                    result.descriptionBytes = text(reader, f);
                    description(reader.nested(f), result);
                    break;
                case 502:
                    if (hasProgram) reader.fail(f, "the model holds two ML programs");
                    hasProgram = true;
                    result.program = program(reader.nested(f));
                    break;
                default: break;
            }
        }
        if (!hasProgram)
            failUnsupported(
                "model.mlmodel holds no ML program (field 502): a neural network, a pipeline or another "
                "kind of model this runtime does not run");
        return result;
    }

private:
    // --- description ---

    void description(Reader reader, ModelMessage& model) {
        // Repeated fields append in wire order, so inputs, outputs, states and functions keep the
        // order in which the model lists them.
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: model.inputs.push_back(feature(reader.nested(f))); break;
                case 10: model.outputs.push_back(feature(reader.nested(f))); break;
                case 13: model.states.push_back(feature(reader.nested(f))); break;
                case 20: model.functions.push_back(functionDescription(reader.nested(f))); break;
                case 21: model.defaultFunctionName = text(reader, f); break;
                case 100: metadata(reader.nested(f), model); break;
                default: break;
            }
        }
    }

    // Reads one function's own interface. It shares feature() with the top-level description, but
    // its lists stay inside the returned entry and do not mix with those of the model.
    SpecifiedFunction functionDescription(Reader reader) {
        SpecifiedFunction result;
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: result.name = text(reader, f); break;
                case 2: result.inputs.push_back(feature(reader.nested(f))); break;
                case 3: result.outputs.push_back(feature(reader.nested(f))); break;
                case 6: result.states.push_back(feature(reader.nested(f))); break;
                default: break;
            }
        }
        return result;
    }

    void metadata(Reader reader, ModelMessage& model) {
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: model.shortDescription = text(reader, f); break;
                case 2: model.version = text(reader, f); break;
                case 3: model.author = text(reader, f); break;
                case 4: model.license = text(reader, f); break;
                case 100: {
                    const MapEntry entry = mapEntry(reader, f);
                    // An entry without a value is kept with an empty string, so its key stays
                    // visible. A key given again overwrites the earlier text.
                    model.userDefined[entry.key] = entry.hasValue ? text(reader, entry.value) : "";
                    break;
                }
                default: break;
            }
        }
    }

    // Name and description are plain text; the type message fills the rest of the same object
    // through featureType, which is why result is passed on by reference.
    SpecifiedFeature feature(Reader reader) {
        SpecifiedFeature result;
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: result.name = text(reader, f); break;
                case 2: result.shortDescription = text(reader, f); break;
                case 3: featureType(reader.nested(f), result); break;
                default: break;
            }
        }
        return result;
    }

    // Sets the kind as a word and, for arrays and states, the shape details too. The optional flag
    // sits beside the kind in the same message, so either may come first without disturbing the
    // other. If several kinds appear, the last one names the type; an unlisted kind leaves the
    // name as it was.
    void featureType(Reader reader, SpecifiedFeature& feature) {
        static constexpr std::pair<uint32_t, const char*> kKinds[] = {
            {1, "Int64"}, {2, "Double"}, {3, "String"}, {4, "Image"}, {6, "Dictionary"}, {7, "Sequence"},
        };
        Field f;
        while (reader.next(f)) {
            if (f.number == 1000) {
                feature.optional = reader.boolean(f);
            } else if (f.number == 5) {
                feature.type = "MultiArray";
                arrayType(reader.nested(f), feature);
            } else if (f.number == 8) {
                feature.type = "State";
                // A state wraps an array type one message deeper. Its shape and data type go into
                // the same members a MultiArray uses, and only the type word tells the two apart.
                Reader state = reader.nested(f);
                Field g;
                while (state.next(g))
                    if (g.number == 1) arrayType(state.nested(g), feature);
            } else {
                for (const auto& [number, name] : kKinds)
                    if (number == f.number) feature.type = name;
            }
        }
    }

    // Extends the shape it is given and returns it, because a repeated number may be one packed
    // run or one field per value. Sizes 1, 3, 224 give the same shape as a single run of three or
    // as three calls with one value each.
    Shape shapeList(const Reader& reader, const Field& f, Shape shape) {
        Reader::Scalars values(reader, f, WireType::varint);
        uint64_t v = 0;
        while (values.next(v)) {
            // Tested before each push, so a shape of exactly kMaxRank dimensions passes and a long
            // packed run stops at the first value too many.
            if (shape.size() >= static_cast<size_t>(kMaxRank))
                reader.fail(f, "a shape of rank above " + std::to_string(kMaxRank));
            shape.push_back(static_cast<int64_t>(v));
        }
        return shape;
    }

    // Fills up to three accounts of the shape: the default shape (1), a list of permitted shapes
    // (21) and a range per dimension (31). Each goes to its own member; whether they agree with
    // one another is not compared here.
    void arrayType(Reader reader, SpecifiedFeature& feature) {
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: feature.shape = shapeList(reader, f, std::move(feature.shape)); break;
                case 2: feature.dataType = reader.int64(f); break;
                case 21: {
                    Reader shapes = reader.nested(f);
                    Field s;
                    while (shapes.next(s)) {
                        if (s.number != 1) continue;
                        if (feature.enumeratedShapes.size() >= kMaxEnumeratedShapes)
                            shapes.fail(s, "more than " + std::to_string(kMaxEnumeratedShapes) + " enumerated shapes");
                        Reader one = shapes.nested(s);
                        // A fresh shape for each entry keeps the dimensions of one permitted shape
                        // from running into the next. An entry without dimensions adds an empty
                        // shape.
                        Shape shape;
                        Field d;
                        while (one.next(d))
                            if (d.number == 1) shape = shapeList(one, d, std::move(shape));
                        feature.enumeratedShapes.push_back(std::move(shape));
                    }
                    break;
                }
                case 31: {
                    Reader ranges = reader.nested(f);
                    Field r;
                    while (ranges.next(r)) {
                        if (r.number != 1) continue;
                        if (feature.shapeRange.size() >= static_cast<size_t>(kMaxRank))
                            ranges.fail(r, "a shape range of rank above " + std::to_string(kMaxRank));
                        Reader range = ranges.nested(r);
                        // Protobuf may leave out a number that is zero, so absent bounds have to
                        // read as 0. An empty range message therefore gives (0, 0), not an
                        // unbounded dimension.
                        std::pair<int64_t, int64_t> bounds{0, 0};
                        Field b;
                        while (range.next(b)) {
                            if (b.number == 1) bounds.first = range.int64(b);
                            if (b.number == 2) bounds.second = range.int64(b);
                        }
                        // Any negative upper bound is unbounded; a lower bound beyond int64 is none.
                        if (bounds.second < 0) bounds.second = -1;
                        if (bounds.first < 0) ranges.fail(r, "a dimension's lower bound beyond the int64 range");
                        feature.shapeRange.push_back(bounds);
                    }
                    break;
                }
                default: break;
            }
        }
    }

    // --- program ---

    Program program(Reader reader) {
        Program result;
        result.version = "1.3";
        Field f;
        while (reader.next(f)) {
            if (f.number == 2) {
                const MapEntry entry = mapEntry(reader, f);
                if (entry.key.empty()) reader.fail(f, "a function without a name");
                // A protobuf map can carry the same key twice on the wire. Functions are looked up
                // by name, so a repeat is refused before its body is decoded.
                if (result.function(entry.key)) reader.fail(f, "the function \"" + entry.key + "\" is given twice");
                Function function;
                function.name = entry.key;
                if (entry.hasValue) {
                    const Reader outer = reader.nested(f);
                    functionBody(outer.nested(entry.value), function);
                } else {
                    // An entry without a value is decoded as an empty message, so it goes through
                    // the same checks as any other body. The depth of two more matches the two
                    // nested() steps of the branch above, and the entry's offset gives failures a
                    // position.
                    functionBody(Reader(std::string_view(), f.offset, reader.depth() + 2), function);
                }
                result.functions.push_back(std::move(function));
            } else if (f.number == 4) {
                lenientAttribute(reader, f, result.attributes);
            }
        }
        return result;
    }

    // Program and function attributes carry facts nothing depends on: one this runtime cannot read
    // is left out.
    void lenientAttribute(const Reader& reader, const Field& f, Attributes& attributes) {
        // The entry itself is read outside the try block, so broken wire data at this level still
        // fails the whole model. Only a failure in decoding the value is forgiven.
        const MapEntry entry = mapEntry(reader, f);
        if (!entry.hasValue) return;
        const Reader outer = reader.nested(f);
        try {
            ValueType type;
            attributes[entry.key] = value(outer.nested(entry.value), type);
        } catch (const RuntimeFailure&) {
            // Removes the key even if an earlier entry had stored a readable value under it, so no
            // value survives for a key whose latest value could not be read.
            attributes.erase(entry.key);
        }
    }

    // Works in two passes. The loop gathers parameters, opset and attributes but only notes the
    // blocks, since the opset that selects one of them may come later in the message. After the
    // loop the opset is resolved and the one block whose key equals it is decoded.
    void functionBody(Reader reader, Function& function) {
        Field f;
        std::vector<std::pair<std::string, Field>> blocks;
        Field blockField;
        bool found = false;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: function.parameters.push_back(namedType(reader.nested(f))); break;
                case 2: function.opsetText = text(reader, f); break;
                case 3: {
                    const MapEntry entry = mapEntry(reader, f);
                    // The whole entry is stored, not just its value, because decoding the value
                    // later starts again from the entry.
                    blocks.emplace_back(entry.key, f);
                    break;
                }
                case 4: lenientAttribute(reader, f, function.attributes); break;
                default: break;
            }
        }
        function.opset = opsetNamed(function.opsetText);
        // A result of 0 from opsetNamed stands for an opset that is not known. This comes before
        // the search, so an unknown opset is reported as unsupported even when a block carries its
        // name.
        if (function.opset == 0)
            failUnsupported("function \"" + function.name + "\": the opset \"" + function.opsetText + "\" is unknown");
        // With blocks under A and B and the opset B, only B is decoded. Operations in A are not
        // looked at, so unreadable content there does not stop the model. The loop runs on after a
        // match in order to catch a second block with the same key.
        for (const auto& [key, field] : blocks) {
            if (key != function.opsetText) continue;
            if (found) reader.fail(field, "function \"" + function.name + "\" holds two blocks for its opset");
            found = true;
            blockField = field;
        }
        if (!found)
            failMalformed("function \"" + function.name + "\": its opset " + function.opsetText +
                          " names none of its blocks");
        const MapEntry entry = mapEntry(reader, blockField);
        // The body starts at depth 0. A matching entry without a value leaves the body with no
        // operations and no outputs.
        if (entry.hasValue) block(reader.nested(blockField).nested(entry.value), function.body, 0);
        // The body's parameters are the function's, as the text has them.
        function.body.parameters = function.parameters;
    }

    // Decodes a block and, through operation(), the blocks inside its operations; the two methods
    // call each other. Depths 0 to kMaxNesting are accepted, which bounds the recursion and so the
    // stack that deeply nested input can use.
    void block(Reader reader, Block& result, int depth) {
        if (depth > kMaxNesting) failMalformed("blocks nest deeper than " + std::to_string(kMaxNesting) + " levels");
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: result.parameters.push_back(namedType(reader.nested(f))); break;
                case 2: result.outputs.push_back(text(reader, f)); break;
                case 3: result.operations.push_back(operation(reader.nested(f), depth)); break;
                default: break;
            }
        }
    }

    // Reads one operation with its arguments, results, nested blocks and attributes. Order within
    // each list follows the wire.
    Operation operation(Reader reader, int depth) {
        // The counter belongs to the decoder, so operations in nested blocks and in other
        // functions count towards the same limit. It is raised before decoding, so the first
        // operation over the limit is refused unread.
        if (++operations_ > kMaxOperations)
            failMalformed("the program holds more than " + std::to_string(kMaxOperations) + " operations");
        Operation op;
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: op.type = text(reader, f); break;
                case 2: {
                    const MapEntry entry = mapEntry(reader, f);
                    Argument argument;
                    argument.name = entry.key;
                    // Arguments are kept in a list, which would hold a repeated name without
                    // complaint, so the repeat has to be looked for before the new one is added.
                    if (op.argument(argument.name))
                        reader.fail(f, "the argument \"" + argument.name + "\" is given twice");
                    if (entry.hasValue) {
                        const Reader outer = reader.nested(f);
                        bindings(outer.nested(entry.value), argument);
                    }
                    // One binding is a single value; several (or none) a tuple.
                    argument.tuple = argument.bindings.size() != 1;
                    op.arguments.push_back(std::move(argument));
                    break;
                }
                case 3: op.results.push_back(namedType(reader.nested(f))); break;
                case 4: {
                    Block nested;
                    block(reader.nested(f), nested, depth + 1);
                    op.blocks.push_back(std::move(nested));
                    break;
                }
                case 5: {
                    const MapEntry entry = mapEntry(reader, f);
                    if (op.attributes.contains(entry.key))
                        reader.fail(f, "the attribute \"" + entry.key + "\" is given twice");
                    // Stricter than lenientAttribute: an operation's attribute must be present,
                    // unique and readable, and a failure in its value ends the decode.
                    if (!entry.hasValue) reader.fail(f, "the attribute \"" + entry.key + "\" has no value");
                    const Reader outer = reader.nested(f);
                    ValueType type;
                    op.attributes[entry.key] = value(outer.nested(entry.value), type);
                    break;
                }
                default: break;
            }
        }
        if (op.type.empty()) failMalformed("an operation without a type");
        // The name comes from the attributes, which may stand anywhere in the message, so it is
        // taken after the loop. If the attribute is missing or is not text, the operation simply
        // keeps its default name.
        if (const Value* n = op.attribute("name"); n && n->kind() == Value::Kind::text) op.name = n->text();
        return op;
    }

    // Each field 1 is one binding, either a reference to a named value (1) or a literal with its
    // type (2). An argument with three of them ends up with three bindings in wire order, and none
    // at all is accepted here.
    void bindings(Reader reader, Argument& argument) {
        Field f;
        while (reader.next(f)) {
            if (f.number != 1) continue;
            Reader one = reader.nested(f);
            Binding b;
            Field g;
            bool bound = false;
            while (one.next(g)) {
                if (g.number == 1) {
                    b.name = text(one, g);
                    // A name that follows a literal replaces it, so the old literal and its type
                    // must go; otherwise the binding would hold both.
                    b.literal.reset();
                    b.literalType.reset();
                    bound = true;
                } else if (g.number == 2) {
                    ValueType type;
                    Value given = value(one.nested(g), type);
                    b.setLiteral(std::move(given), std::move(type));
                    bound = true;
                }
            }
            // Rejects a binding with neither field as well as a reference whose name is empty. A
            // literal passes without a name.
            if (!bound || (!b.literal && b.name.empty()))
                reader.fail(f, "the argument \"" + argument.name + "\" binds nothing");
            argument.bindings.push_back(std::move(b));
        }
    }

    // Used for parameters, block parameters and results alike. The type is required; an empty name
    // is let through, so a caller that needs one must check it.
    NamedType namedType(Reader reader) {
        NamedType result;
        bool typed = false;
        Field f;
        while (reader.next(f)) {
            if (f.number == 1) result.name = text(reader, f);
            if (f.number == 2) {
                result.type = valueType(reader.nested(f), 0);
                typed = true;
            }
        }
        if (!typed) failMalformed("the value \"" + result.name + "\" has no type");
        return result;
    }

    // --- types ---

    ValueType valueType(Reader reader, int depth) {
        if (depth > kMaxNesting) failMalformed("types nest deeper than " + std::to_string(kMaxNesting) + " levels");
        std::optional<ValueType> result;
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: result = tensorType(reader.nested(f)); break;
                case 2: {
                    ValueType list;
                    list.kind = ValueType::Kind::list;
                    Reader inner = reader.nested(f);
                    Field g;
                    ValueType element;
                    // A list whose length is not given has an unknown length, which differs from a
                    // stated length of 0.
                    int64_t length = kUnknownDimension;
                    while (inner.next(g)) {
                        if (g.number == 1) element = valueType(inner.nested(g), depth + 1);
                        if (g.number == 2) length = dimension(inner.nested(g));
                    }
                    list.members.push_back(std::move(element));
                    list.dimensions.push_back(length);
                    result = std::move(list);
                    break;
                }
                case 3: {
                    ValueType tuple;
                    tuple.kind = ValueType::Kind::tuple;
                    Reader inner = reader.nested(f);
                    Field g;
                    while (inner.next(g))
                        if (g.number == 1) tuple.members.push_back(valueType(inner.nested(g), depth + 1));
                    result = std::move(tuple);
                    break;
                }
                case 4: {
                    ValueType dict;
                    dict.kind = ValueType::Kind::dict;
                    // Both places exist from the start so that key (0) and value (1) can arrive in
                    // either order without swapping.
                    dict.members.resize(2);
                    Reader inner = reader.nested(f);
                    Field g;
                    while (inner.next(g)) {
                        if (g.number == 1) dict.members[0] = valueType(inner.nested(g), depth + 1);
                        if (g.number == 2) dict.members[1] = valueType(inner.nested(g), depth + 1);
                    }
                    result = std::move(dict);
                    break;
                }
                case 5: {
                    Reader inner = reader.nested(f);
                    Field g;
                    std::optional<ValueType> wrapped;
                    while (inner.next(g))
                        if (g.number == 1) wrapped = valueType(inner.nested(g), depth + 1);
                    // The test covers an absent inner type and one of another kind, and it must
                    // come before wrapped is dereferenced below.
                    if (!wrapped || !wrapped->isTensor()) inner.fail(f, "a state must wrap a tensor");
                    result = ValueType::state(std::move(*wrapped));
                    break;
                }
                default: break;
            }
        }
        if (!result) failMalformed("a value type of no known kind");
        return std::move(*result);
    }

    // A dimension is either a constant (1) or unknown (2), and an empty message counts as unknown.
    int64_t dimension(Reader reader) {
        int64_t result = kUnknownDimension;
        Field f;
        while (reader.next(f)) {
            if (f.number == 1) {
                Reader constant = reader.nested(f);
                Field g;
                // Starts at 0 because protobuf may omit a zero: a constant message with no size in
                // it means a dimension of 0, not an unknown one.
                uint64_t size = 0;
                while (constant.next(g))
                    if (g.number == 1) size = constant.varint(g);
                // The wire number is unsigned while dimensions are signed, so the test precedes
                // the cast. Anything from 2^63 up would otherwise turn negative.
                if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    reader.fail(f, "a dimension beyond the int64 range");
                result = static_cast<int64_t>(size);
            } else if (f.number == 2) {
                Reader unknown = reader.nested(f);
                Field g;
                while (unknown.next(g))
                    if (g.number == 1 && unknown.boolean(g))
                        failUnsupported("a variadic rank does not occur in compiled programs");
                result = kUnknownDimension;
            }
        }
        return result;
    }

    ValueType tensorType(Reader reader) {
        std::optional<ElementType> element;
        // Here -1 means no rank was given, and the comparison after the loop is then skipped. A
        // rank that is given must equal the number of dimensions listed: rank 2 with three
        // dimensions fails.
        int64_t rank = -1;
        Shape dimensions;
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 1: {
                    const uint64_t code = reader.varint(f);
                    element = elementOfCode(code);
                    if (!element) failUnsupported("the element type code " + std::to_string(code) + " is unknown");
                    break;
                }
                case 2: rank = reader.int64(f); break;
                case 3:
                    if (dimensions.size() >= static_cast<size_t>(kMaxRank))
                        reader.fail(f, "a type of rank above " + std::to_string(kMaxRank));
                    dimensions.push_back(dimension(reader.nested(f)));
                    break;
                default: break;
            }
        }
        if (!element) failMalformed("a tensor type without its element type");
        if (rank >= 0 && rank != static_cast<int64_t>(dimensions.size()))
            failMalformed("a tensor type of rank " + std::to_string(rank) + " lists " +
                          std::to_string(dimensions.size()) + " dimensions");
        ValueType type = ValueType::tensor(*element, std::move(dimensions));
        // Called for its check alone; the count is dropped. Types with an unknown dimension have
        // no element count yet and pass by.
        if (type.isFixed()) checkedElementCount(type.dimensions);
        return type;
    }

    // --- values ---

    Value value(Reader reader, ValueType& declared) {
        if (++valueDepth_ > kMaxNesting) {
            // The guard below does not exist yet at this point, so the count is taken back by
            // hand.
            --valueDepth_;
            failMalformed("values nest deeper than " + std::to_string(kMaxNesting) + " levels");
        }
        // Lowers the count on every way out, exceptions included. This matters because
        // lenientAttribute catches failures and decoding goes on: a count left raised would shrink
        // the nesting allowed to each later value.
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{valueDepth_};
        bool typed = false;
        std::optional<Field> immediate;
        std::optional<Field> blob;
        Field f;
        while (reader.next(f)) {
            switch (f.number) {
                case 2:
                    declared = valueType(reader.nested(f), 0);
                    typed = true;
                    break;
                case 3: immediate = f; break;
                case 5: blob = f; break;
                default: break;
            }
        }
        if (!typed) failMalformed("a value without its type");
        if (blob) {
            // The bytes a blob covers follow from its element type and shape, so an unknown
            // dimension leaves its size undefined. Strings are excluded because they have no fixed
            // size per element.
            if (!declared.isTensor() || declared.element == ElementType::string || !declared.isFixed())
                failMalformed("a weight blob needs a tensor type with fixed dimensions, not " + declared.text());
            Reader file = reader.nested(*blob);
            // Only the path, offset and type are recorded; the weight file is not opened here. An
            // absent offset is taken as whatever BlobReference starts with, while an absent path
            // is an error.
            BlobReference reference;
            reference.type = declared;
            bool hasPath = false;
            Field g;
            while (file.next(g)) {
                if (g.number == 1) {
                    reference.path = text(file, g);
                    hasPath = true;
                }
                if (g.number == 2) reference.offset = file.varint(g);
            }
            if (!hasPath) failMalformed("a weight blob without its file");
            return Value::blob(std::move(reference));
        }
        if (!immediate) failMalformed("a value of " + declared.text() + " holds neither data nor a weight blob");
        Reader content = reader.nested(*immediate);
        Field g;
        std::optional<Value> result;
        while (content.next(g)) {
            switch (g.number) {
                case 1: result = tensorValue(content.nested(g), declared); break;
                case 2: {
                    if (declared.kind != ValueType::Kind::tuple)
                        failMalformed("a tuple value of type " + declared.text());
                    Reader items = content.nested(g);
                    std::vector<Value> values;
                    Field h;
                    while (items.next(h)) {
                        if (h.number != 1) continue;
                        // Each item carries its own type in its message, and it is decoded by that
                        // type and not by the members of the tuple's declared type.
                        ValueType itemType;
                        values.push_back(value(items.nested(h), itemType));
                    }
                    result = Value::tuple(std::move(values));
                    break;
                }
                case 3: failUnsupported("list values are not implemented");
                case 4: {
                    if (declared.kind != ValueType::Kind::dict)
                        failMalformed("a dictionary value of type " + declared.text());
                    Reader pairs = content.nested(g);
                    Value::Entries entries;
                    Field h;
                    while (pairs.next(h)) {
                        if (h.number != 1) continue;
                        Reader pair = pairs.nested(h);
                        // Optionals, since key and value may come in either order and both are
                        // required. Entries are appended as they come, so their order is kept and
                        // equal keys are not merged.
                        std::optional<Value> key;
                        std::optional<Value> item;
                        Field k;
                        while (pair.next(k)) {
                            ValueType ignored;
                            if (k.number == 1) key = value(pair.nested(k), ignored);
                            if (k.number == 2) item = value(pair.nested(k), ignored);
                        }
                        if (!key || !item) pairs.fail(h, "a dictionary entry without its key or value");
                        entries.emplace_back(std::move(*key), std::move(*item));
                    }
                    result = Value::dict(std::move(entries));
                    break;
                }
                default: break;
            }
        }
        if (!result) failMalformed("a value of " + declared.text() + " holds no data");
        return std::move(*result);
    }

    // The field of a TensorValue that holds each element type, and its wire form.
    struct TensorField {
        uint32_t number;
        WireType wire;
    };
    // Several element types share a field: int16 and uint16 travel as varints in the int32 field,
    // which is why decodeData checks their range. The default covers types stored as raw bytes, so
    // a new element type lands there unless it gets a case.
    static TensorField tensorFieldOf(ElementType type) {
        switch (type) {
            case ElementType::fp32: return {1, WireType::fixed32};
            case ElementType::fp64: return {6, WireType::fixed64};
            case ElementType::int32:
            case ElementType::int16:
            case ElementType::uint16: return {2, WireType::varint};
            case ElementType::boolean: return {3, WireType::varint};
            case ElementType::string: return {4, WireType::bytes};
            case ElementType::int64:
            case ElementType::uint64: return {5, WireType::varint};
            default: return {7, WireType::bytes};  // fp16, bf16, fp8, int8, uint8, uint32 and the sub-byte types
        }
    }

    // Finds the one field that may hold the data, then leaves numbers and raw bytes to decodeData
    // and treats strings itself. The shape must be fixed, because the element count is what the
    // data is measured against.
    Value tensorValue(Reader reader, const ValueType& declared) {
        if (!declared.isTensor()) failMalformed("tensor data for a value of type " + declared.text());
        if (!declared.isFixed()) failMalformed("a literal of " + declared.text() + " has no fixed shape");
        const int64_t count = checkedElementCount(declared.dimensions);
        const TensorField expected = tensorFieldOf(declared.element);
        // The data: field 1 (packed, or one value per field) of the message in the element type's field.
        std::optional<Field> holderField;
        Field f;
        while (reader.next(f)) {
            if (f.number < 1 || f.number > 7) continue;
            // Data in another type's field is refused, not converted: an fp16 literal must use
            // field 7, so one that holds its numbers in field 1 fails.
            if (f.number != expected.number)
                reader.fail(f, "the data of " + declared.text() + " is held in field " + std::to_string(f.number));
            if (holderField) reader.fail(f, "the data of " + declared.text() + " comes twice");
            holderField = f;
        }
        if (declared.element == ElementType::string) {
            if (declared.rank() != 0) failUnsupported("string tensors of rank above 0 are not implemented");
            std::vector<std::string> strings;
            if (holderField) {
                Reader holder = reader.nested(*holderField);
                Field g;
                while (holder.next(g)) {
                    if (g.number != 1) continue;
                    if (!strings.empty()) holder.fail(g, "a string value holds several strings");
                    strings.push_back(text(holder, g));
                }
            }
            if (strings.size() != 1) failMalformed("a string value holds no string");
            return Value(std::move(strings[0]));
        }
        if (!holderField) {
            // A literal of shape 0 by 4 has no elements, so it may leave out its data and becomes
            // an empty tensor. With any other count, missing data is an error and is not filled
            // with zeros.
            if (count != 0) failMalformed("a literal of " + declared.text() + " holds no data");
            return Value(Tensor::make(declared.element, declared.dimensions));
        }
        return Value(decodeData(reader.nested(*holderField), declared, count));
    }

    // Takes one of two paths by wire form. Raw bytes are compared with the size the type needs and
    // converted in one call; numbers are counted in a first pass and stored in a second.
    Tensor decodeData(Reader holder, const ValueType& declared, int64_t count) {
        const ElementType element = declared.element;
        const TensorField expected = tensorFieldOf(element);
        const std::string type = declared.text();
        if (expected.wire == WireType::bytes) {
            std::optional<std::string_view> bytes;
            Field g;
            while (holder.next(g)) {
                if (g.number != 1) continue;
                if (bytes) holder.fail(g, "the bytes of " + type + " come twice");
                bytes = holder.bytes(g);
            }
            // The length must match exactly, neither short nor long. For fp16 of shape 2 by 3 that
            // is 6 elements of 2 bytes, so 12 bytes.
            const uint64_t needed = storedBytes(element, count);
            const size_t given = bytes ? bytes->size() : 0;
            if (given != needed)
                failMalformed("the literal holds " + std::to_string(given) + " bytes, its type " + type + " takes " +
                              std::to_string(needed));
            // With no elements, 0 bytes given equals 0 needed even if the field was absent.
            // Returning here keeps the next line from dereferencing an empty optional.
            if (count == 0) return Tensor::make(element, declared.dimensions);
            return decodeStoredElements(element, declared.dimensions, reinterpret_cast<const uint8_t*>(bytes->data()));
        }
        // Counted before anything is made: the runs' lengths bound the count, never a count they claim.
        uint64_t given = 0;
        {
            // Counting advances a copy, so holder still stands at the start for the second pass.
            // For shape 2 by 2, a packed run of three values and one single value add up to the 4
            // required.
            Reader counter = holder;
            Field g;
            while (counter.next(g))
                if (g.number == 1) given += Reader::Scalars(counter, g, expected.wire).count();
        }
        if (given != static_cast<uint64_t>(count))
            failMalformed("the literal holds " + std::to_string(given) + " elements, its type " + type + " " +
                          std::to_string(count));
        Tensor tensor = Tensor::make(element, declared.dimensions);
        // The range is used in the default case below; for types that are not integers it is only
        // a placeholder.
        const IntegerRange range = isInteger(element) ? integerRange(element) : IntegerRange{0, 1};
        // Runs on across fields, so several runs fill the tensor one after another. It stays
        // inside the tensor because the count was matched before the tensor was made.
        int64_t i = 0;
        Field g;
        while (holder.next(g)) {
            if (g.number != 1) continue;
            Reader::Scalars values(holder, g, expected.wire);
            uint64_t raw = 0;
            for (; values.next(raw); ++i) {
                switch (element) {
                    // The raw number is the bit pattern of the float, not its value: 0x3F800000
                    // becomes 1.0. A plain conversion would give a number above a billion.
                    case ElementType::fp32: tensor.f32()[i] = std::bit_cast<float>(static_cast<uint32_t>(raw)); break;
                    // An fp64 tensor is held as 32-bit floats here, so each double is rounded to
                    // the nearest float and digits beyond that precision are lost.
                    case ElementType::fp64: tensor.f32()[i] = static_cast<float>(std::bit_cast<double>(raw)); break;
                    case ElementType::boolean:
                        if (raw > 1) holder.fail(g, "a bool of " + std::to_string(raw));
                        tensor.b8()[i] = static_cast<uint8_t>(raw);
                        break;
                    case ElementType::uint64:
                        // The elements are held as int64, so 9223372036854775807 is the largest
                        // that fits. Larger values are valid in the model, hence unsupported and
                        // not malformed.
                        if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                            failUnsupported("the uint64 " + std::to_string(raw) + " exceeds what this runtime holds");
                        tensor.i64()[i] = static_cast<int64_t>(raw);
                        break;
                    default: {
                        // Protobuf sends a negative integer as a 64-bit two's complement varint,
                        // so -1 arrives as 2^64 - 1 and this cast restores it. The range test has
                        // to come before the narrowing below: 40000 in an int16 literal fails
                        // instead of wrapping to -25536.
                        const auto v = static_cast<int64_t>(raw);
                        if (v < range.lowest || v > range.highest)
                            holder.fail(g, "the integer " + std::to_string(v) + " is out of the range of " +
                                               std::string(elementTypeName(element)));
                        // The tensor's storage decides the width, not the element type, so int16
                        // and uint16 values can share the 32-bit path with int32.
                        if (tensor.storage() == Storage::int64)
                            tensor.i64()[i] = v;
                        else
                            tensor.i32()[i] = static_cast<int32_t>(v);
                    }
                }
            }
        }
        return tensor;
    }

    size_t operations_ = 0;
    // How many value() calls are open at the moment, not a total. It returns to 0 after each
    // outermost value, unlike operations_, which only grows.
    int valueDepth_ = 0;
};

}  // namespace

// The size is tested before any parsing starts. A new decoder is made for each call, so its
// counters begin at zero and nothing carries over from one model to the next.
ModelMessage decodeModelMessage(std::string_view bytes) {
    if (bytes.size() > kMaxModelMessageBytes) failMalformed("model.mlmodel is larger than 64 MiB");
    return ModelMessageDecoder().model(bytes);
}

}  // namespace coreml::runtime
