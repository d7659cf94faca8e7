/*
 * Encodes a program as the Core ML model protobuf and lays it out as a package. The writer's
 * program is printed as MIL text and parsed back, and ModelEncoder turns the parsed form into
 * nested messages: first a description of the features, then the program with its functions,
 * blocks, operations and values. The bare numbers passed to the message calls are protobuf field
 * numbers, so they have to follow the schema. The packaging functions put the encoded model beside
 * the weights and add the manifest that points to both.
 */
#include "tools/programkit/PackageWriter.hpp"

#include "platform/coreml/runtime/Parser.hpp"

#include <bit>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

namespace programkit {
namespace {

using namespace coreml::runtime;

// The MIL DataType enum of the protobuf schema.
uint64_t dataTypeCode(ElementType type) {
    // Looked up by the name elementTypeName gives, so a name here must be spelled exactly as
    // there. A type missing from the table throws, because a wrong code would yield a model that
    // declares another type.
    static const std::pair<const char*, uint64_t> kCodes[] = {
        {"bool", 1},    {"string", 2},  {"fp16", 10},      {"fp32", 11},    {"fp64", 12},  {"bf16", 13},
        {"int8", 21},   {"int16", 22},  {"int32", 23},     {"int64", 24},   {"int4", 25},  {"uint8", 31},
        {"uint16", 32}, {"uint32", 33}, {"uint64", 34},    {"uint4", 35},   {"uint2", 36}, {"uint1", 37},
        {"uint6", 38},  {"uint3", 39},  {"fp8e4m3fn", 40}, {"fp8e5m2", 41},
    };
    for (const auto& [name, code] : kCodes)
        if (elementTypeName(type) == name) return code;
    throw std::invalid_argument("no protobuf data type for " + std::string(elementTypeName(type)));
}

// The feature data types of the model description (the MLMultiArrayDataType codes).
uint64_t arrayDataType(ElementType type) {
    // The codes add a kind to a width in bits: 65536 + 16 = 65552 for fp16, 131072 + 32 = 131104
    // for int32. A type without a case of its own, fp32 included, is described as 65568, which is
    // float32.
    switch (type) {
        case ElementType::fp16: return 65552;
        case ElementType::fp64: return 65600;
        case ElementType::int32: return 131104;
        case ElementType::int8: return 131080;
        default: return 65568;
    }
}

// Builds the model message from the bottom up: the const methods each return or fill one message
// and share only the writer and the options. Both are held by reference and must outlive the
// encoder.
class ModelEncoder {
public:
    ModelEncoder(const ProgramBundleWriter& writer, const PackageOptions& options)
        : writer_(writer), options_(options) {}

    std::string model() {
        // Going through the text gives the encoder typed values, blocks and results to walk, and
        // the text is in the same spelling that writePackage asks the writer for.
        const Program program = parseProgram(writer_.programText(MilSpelling::v1_3));
        ProtoMessage model;
        model.signedVarint(1, options_.formatVersion);
        model.message(2, description(program));
        // Field 502 is the ML program among the model kinds of the Core ML schema.
        model.message(502, programMessage(program));
        return model.encoded();
    }

private:
    // --- description ---

    std::string defaultFunction(const Program& program) const {
        // An explicit name wins, then "main", then the first function; the last step needs a
        // program with at least one function.
        if (writer_.defaultFunctionName) return *writer_.defaultFunctionName;
        if (program.function("main")) return "main";
        return program.functions.front().name;
    }

    ProtoMessage shapeField(uint32_t field, std::span<const int64_t> shape) const {
        ProtoMessage m;
        // Protobuf allows a repeated number field in two forms. For [1, 256], the packed form is
        // one field holding the bytes 01 80 02, the unpacked form two fields with a tag each.
        if (options_.unpackedScalars) {
            for (int64_t d : shape) m.signedVarint(field, d);
            return m;
        }
        std::string packed;
        for (int64_t d : shape) packed += protoVarint(static_cast<uint64_t>(d));
        return m.bytes(field, packed);
    }

    ProtoMessage arrayType(const ValueType& type, const MilInputMetadata* metadata) const {
        std::vector<int64_t> shape;
        // The description needs concrete numbers, so an unknown dimension stands as 1: [1, ?, 80]
        // becomes [1, 1, 80]. A scalar is described as [1], and a shape in the metadata replaces
        // either result.
        for (int64_t d : type.dimensions) shape.push_back(d < 0 ? 1 : d);
        if (type.rank() == 0) shape = {1};
        if (metadata && !metadata->shape.empty()) shape = metadata->shape;
        ProtoMessage array = shapeField(1, shape);
        array.varint(2, arrayDataType(type.element));
        if (metadata && !metadata->enumeratedShapes.empty()) {
            ProtoMessage shapes;
            for (const auto& s : metadata->enumeratedShapes) shapes.message(1, shapeField(1, s));
            array.message(21, shapes);
        }
        // The upper bound is written signed because Core ML reads a negative one as no limit; the
        // lower bound is unsigned in the schema. Enumerated shapes and ranges are alternatives
        // there, so metadata should set one of them.
        if (metadata && !metadata->shapeRange.empty()) {
            ProtoMessage ranges;
            for (const auto& [lower, upper] : metadata->shapeRange)
                ranges.message(1, ProtoMessage().varint(1, static_cast<uint64_t>(lower)).signedVarint(2, upper));
            array.message(31, ranges);
        }
        return array;
    }

    ProtoMessage feature(const std::string& name, const ValueType& type, const MilInputMetadata* metadata) const {
        ProtoMessage featureType;
        // A state is wrapped once more: its only member is the tensor it holds, and input metadata
        // does not apply to it.
        if (type.kind == ValueType::Kind::state) {
            featureType.message(8, ProtoMessage().message(1, arrayType(type.members[0], nullptr)));
        } else {
            featureType.message(5, arrayType(type, metadata));
        }
        return ProtoMessage().bytes(1, name).message(3, featureType);
    }

    // Inputs (1), outputs (2) and states (3) of a function, in the fields of the description or
    // of a function description.
    void features(const Function& function, bool described, ProtoMessage& into, uint32_t inputs, uint32_t outputs,
                  uint32_t states) const {
        // The caller passes the field numbers because a model description and a function
        // description number the same lists differently. Metadata is found by parameter name and
        // used only when described is set.
        for (const auto& p : function.parameters) {
            const auto it = writer_.inputMetadata.find(p.name);
            const MilInputMetadata* metadata = described && it != writer_.inputMetadata.end() ? &it->second : nullptr;
            into.message(p.type.kind == ValueType::Kind::state ? states : inputs, feature(p.name, p.type, metadata));
        }
        // Outputs are only names, so their types are gathered first from the results of the
        // top-level operations and then from the parameters, since a function may return a
        // parameter as it is. An output that neither defines makes at() throw.
        std::map<std::string, ValueType> defined;
        for (const auto& op : function.body.operations)
            for (const auto& r : op.results) defined[r.name] = r.type;
        for (const auto& p : function.parameters) defined[p.name] = p.type;
        for (const auto& name : function.body.outputs) {
            ValueType type = defined.at(name);
            if (!type.isFixed()) type.dimensions.clear();  // known only once the function ran
            ProtoMessage array;
            // Without dimensions the shape field is left out and only the element type is written.
            if (!type.dimensions.empty()) array = shapeField(1, type.dimensions);
            array.varint(2, arrayDataType(type.element));
            into.message(outputs, ProtoMessage().bytes(1, name).message(3, ProtoMessage().message(5, array)));
        }
    }

    ProtoMessage description(const Program& program) const {
        ProtoMessage d;
        const std::string chosen = defaultFunction(program);
        // A single function is described directly in the model's own input, output and state
        // fields. With several, each gets a function description in field 20, and field 21 names
        // the default one. Of these only the default carries the input metadata, unless
        // describeEveryFunction is set.
        if (program.functions.size() == 1) {
            features(program.functions.front(), true, d, 1, 10, 13);
        } else {
            for (const auto& f : program.functions) {
                ProtoMessage function;
                function.bytes(1, f.name);
                features(f, f.name == chosen || options_.describeEveryFunction, function, 2, 3, 6);
                d.message(20, function);
            }
            d.bytes(21, chosen);
        }
        // map<string, string>: each entry's value is a string, not a message.
        ProtoMessage userDefined;
        for (const auto& [key, value] : writer_.userDefinedMetadata)
            userDefined.message(100, ProtoMessage().bytes(1, key).bytes(2, value));
        ProtoMessage meta;
        if (!writer_.author.empty()) meta.bytes(3, writer_.author);
        // Splices the encoded entries in without a tag or length around them, so they become field
        // 100 of the metadata itself. Adding them as a message would nest them one level too deep.
        meta.raw(userDefined.encoded());
        d.message(100, meta);
        return d;
    }

    // --- types and values ---

    ProtoMessage valueType(const ValueType& type) const {
        ProtoMessage m;
        switch (type.kind) {
            case ValueType::Kind::tensor: {
                ProtoMessage tensor;
                tensor.varint(1, dataTypeCode(type.element));
                tensor.signedVarint(2, type.rank());
                // A known size goes in field 1 and an unknown one in field 2, where the 0 says
                // that it stands for one dimension and not for a variable number of them. The rank
                // is written separately above, so [1, 256] gives rank 2 and two dimension
                // messages.
                for (int64_t d : type.dimensions) {
                    if (d == kUnknownDimension)
                        tensor.message(3, ProtoMessage().message(2, ProtoMessage().varint(1, 0)));
                    else
                        tensor.message(3,
                                       ProtoMessage().message(1, ProtoMessage().varint(1, static_cast<uint64_t>(d))));
                }
                return m.message(1, tensor);
            }
            case ValueType::Kind::state: return m.message(5, ProtoMessage().message(1, valueType(type.members[0])));
            case ValueType::Kind::tuple: {
                ProtoMessage tuple;
                for (const auto& member : type.members) tuple.message(1, valueType(member));
                return m.message(3, tuple);
            }
            case ValueType::Kind::dict:
                return m.message(
                    4, ProtoMessage().message(1, valueType(type.members[0])).message(2, valueType(type.members[1])));
            case ValueType::Kind::list: throw std::invalid_argument("lists are not written");
        }
        return m;
    }

    // Works out the type of a tuple or dict from what it holds; other values bring their own type.
    // A dict has one key type and one value type, read from its first entry, so all entries should
    // agree with that. An empty dict has nothing to read from and counts as string to string.
    static ValueType typeOf(const Value& value) {
        if (value.kind() == Value::Kind::tuple) {
            ValueType t;
            t.kind = ValueType::Kind::tuple;
            for (const auto& item : value.items()) t.members.push_back(typeOf(item));
            return t;
        }
        if (value.kind() == Value::Kind::dict) {
            ValueType t;
            t.kind = ValueType::Kind::dict;
            if (value.entries().empty())
                t.members = {ValueType::scalar(ElementType::string), ValueType::scalar(ElementType::string)};
            else
                t.members = {typeOf(value.entries()[0].first), typeOf(value.entries()[0].second)};
            return t;
        }
        return value.type();
    }

    // The wire argument is the protobuf wire type: 5 for four-byte values, 1 for eight-byte
    // values, 0 for varints. Each element is first turned into 64 bits and then written on its own
    // or added to one packed string, as the options ask.
    ProtoMessage scalars(int wire, const Tensor& tensor) const {
        ProtoMessage holder;
        std::string packed;
        for (int64_t i = 0; i < tensor.count(); ++i) {
            std::string one;
            uint64_t bits = 0;
            switch (wire) {
                case 5: bits = std::bit_cast<uint32_t>(tensor.f32()[i]); break;
                // fp64 values are read from the tensor's float storage, so they are widened before
                // their bits are taken.
                case 1: bits = std::bit_cast<uint64_t>(static_cast<double>(tensor.f32()[i])); break;
                default:
                    // The storage decides which accessor is used, not the declared type. An int32
                    // is sign-extended first: −1 becomes 64 set bits and a ten-byte varint, the
                    // way protobuf writes negative integers.
                    bits = tensor.storage() == Storage::boolean ? tensor.b8()[i]
                           : tensor.storage() == Storage::int64
                               ? static_cast<uint64_t>(tensor.i64()[i])
                               : static_cast<uint64_t>(static_cast<int64_t>(tensor.i32()[i]));
            }
            if (options_.unpackedScalars) {
                if (wire == 5)
                    holder.fixed32(1, static_cast<uint32_t>(bits));
                else if (wire == 1)
                    holder.fixed64(1, bits);
                else
                    holder.varint(1, bits);
                continue;
            }
            if (wire == 0) {
                packed += protoVarint(bits);
            } else {
                // Fixed-width values go out lowest byte first, whatever the byte order of the
                // host: 1.0f has the bits 3F800000 and gives 00 00 80 3F.
                for (int b = 0; b < (wire == 5 ? 4 : 8); ++b) packed += static_cast<char>((bits >> (8 * b)) & 0xFF);
            }
        }
        if (!options_.unpackedScalars) holder.bytes(1, packed);
        return holder;
    }

    ProtoMessage tensorValue(const Tensor& tensor) const {
        ProtoMessage m;
        switch (tensor.type()) {
            case ElementType::fp32: return m.message(1, scalars(5, tensor));
            case ElementType::fp64: return m.message(6, scalars(1, tensor));
            case ElementType::int32:
            case ElementType::int16:
            case ElementType::uint16: return m.message(2, scalars(0, tensor));
            case ElementType::boolean: return m.message(3, scalars(0, tensor));
            case ElementType::int64:
            case ElementType::uint64: return m.message(5, scalars(0, tensor));
            // Types without a list of their own, such as fp16 and int8, are stored as raw bytes in
            // field 7, encoded by the same function that lays out blob data.
            default: {
                std::vector<double> values;
                for (int64_t i = 0; i < tensor.count(); ++i) values.push_back(tensor.number(i));
                return m.message(
                    7, ProtoMessage().bytes(1, encodeBlobData(std::string(elementTypeName(tensor.type())), values)));
            }
        }
    }

    // Each value states its type in field 2, followed by either the data itself in field 3 or a
    // reference into a weight file in field 5. Tuples and dicts recurse, so every item inside them
    // repeats this pattern with its own type.
    ProtoMessage value(const Value& v) const {
        ProtoMessage m;
        switch (v.kind()) {
            case Value::Kind::blob: {
                // Only the path and offset are written, so the offset must still fit the weight
                // file that ends up in the package.
                const BlobReference& blob = v.blobReference();
                m.message(2, valueType(blob.type));
                return m.message(5, ProtoMessage().bytes(1, blob.path).varint(2, blob.offset));
            }
            case Value::Kind::text:
                m.message(2, valueType(ValueType::scalar(ElementType::string)));
                // Text travels as a tensor of strings with one element, which is why its type is a
                // scalar of strings.
                return m.message(
                    3, ProtoMessage().message(1, ProtoMessage().message(4, ProtoMessage().bytes(1, v.text()))));
            case Value::Kind::tensor:
                m.message(2, valueType(typeOf(v)));
                return m.message(3, ProtoMessage().message(1, tensorValue(v.tensor())));
            case Value::Kind::tuple: {
                m.message(2, valueType(typeOf(v)));
                ProtoMessage tuple;
                for (const auto& item : v.items()) tuple.message(1, value(item));
                return m.message(3, ProtoMessage().message(2, tuple));
            }
            case Value::Kind::dict: {
                m.message(2, valueType(typeOf(v)));
                ProtoMessage dict;
                for (const auto& [key, item] : v.entries())
                    dict.message(1, ProtoMessage().message(1, value(key)).message(2, value(item)));
                return m.message(3, ProtoMessage().message(4, dict));
            }
            default: throw std::invalid_argument("no protobuf value for a " + std::string(kindName(v.kind())));
        }
    }

    ProtoMessage namedType(const NamedType& named) const {
        return ProtoMessage().bytes(1, named.name).message(2, valueType(named.type));
    }

    // --- program ---

    ProtoMessage argument(const Argument& a) const {
        ProtoMessage m;
        // A binding is either a literal written in place or the name of a value defined elsewhere.
        // An argument with several bindings, like the values of a concat, repeats field 1 in
        // order.
        for (const auto& b : a.bindings) {
            if (b.literal)
                m.message(1, ProtoMessage().message(2, value(*b.literal)));
            else
                m.message(1, ProtoMessage().bytes(1, b.name));
        }
        return m;
    }

    // The field number differs by owner: 5 for an operation, 4 for a function or the program.
    // Callers splice the result in with raw, so the entries belong to the owner's message.
    ProtoMessage attributes(uint32_t field, const Attributes& attributes) const {
        ProtoMessage m;
        for (const auto& [key, v] : attributes) m.mapEntry(field, key, value(v));
        return m;
    }

    void operation(const Operation& op, ProtoMessage& block) const {
        // Writes one update as two operations, a write to the state and then a read from it. The
        // order matters, as the read has to see the new value. Both arguments are dereferenced
        // unchecked, so the operation must have "state" and "value".
        if (options_.updateStateAsWriteAndRead && op.type == "coreml_update_state") {
            const Argument* state = op.argument("state");
            const Argument* data = op.argument("value");
            ProtoMessage write;
            write.bytes(1, "write_state");
            write.mapEntry(2, "data", argument(*data));
            write.mapEntry(2, "input", argument(*state));
            write.raw(attributes(5, op.attributes).encoded());
            block.message(3, write);
            ProtoMessage read;
            read.bytes(1, "read_state");
            read.mapEntry(2, "input", argument(*state));
            // The read takes over the result name of the replaced operation, so later operations
            // that use it still find it.
            read.message(3, namedType(op.results.at(0)));
            Attributes named = op.attributes;
            // Gives the read a name of its own, since the write keeps the original attributes:
            // "update" is followed by "update_read".
            named["name"] = Value(op.name + "_read");
            read.raw(attributes(5, named).encoded());
            block.message(3, read);
            return;
        }
        ProtoMessage m;
        m.bytes(1, op.type);
        for (const auto& a : op.arguments) m.mapEntry(2, a.name, argument(a));
        for (const auto& r : op.results) m.message(3, namedType(r));
        // Nested blocks come back through blockMessage, which calls this method again for the
        // operations inside.
        for (const auto& b : op.blocks) m.message(4, blockMessage(b, true));
        m.raw(attributes(5, op.attributes).encoded());
        block.message(3, m);
    }

    // A nested block lists its own parameters. A function's body does not, because programMessage
    // has already written them as the inputs of the function.
    ProtoMessage blockMessage(const Block& block, bool withParameters) const {
        ProtoMessage m;
        if (withParameters)
            for (const auto& p : block.parameters) m.message(1, namedType(p));
        for (const auto& name : block.outputs) m.bytes(2, name);
        for (const auto& op : block.operations) operation(op, m);
        return m;
    }

    ProtoMessage programMessage(const Program& program) const {
        ProtoMessage m;
        m.varint(1, 1);
        for (const auto& f : program.functions) {
            ProtoMessage function;
            for (const auto& p : f.parameters) function.message(1, namedType(p));
            // An opset of 18 becomes "CoreML8", 17 becomes "CoreML7". The name is written twice,
            // as the function's opset and as the key of its body, and the two must match for a
            // reader to find the body.
            const std::string opset = "CoreML" + std::to_string(f.opset - 10);
            function.bytes(2, opset);
            function.mapEntry(3, opset, blockMessage(f.body, false));
            function.raw(attributes(4, f.attributes).encoded());
            m.mapEntry(2, f.name, function);
        }
        m.raw(attributes(4, program.attributes).encoded());
        return m;
    }

    const ProgramBundleWriter& writer_;
    const PackageOptions& options_;
};

}  // namespace

// The encoder is a temporary that lives only for this call, so its references to the arguments
// stay valid.
std::string encodeModel(const ProgramBundleWriter& writer, const PackageOptions& options) {
    return ModelEncoder(writer, options).model();
}

std::string packageManifest(const std::string& rootPath, const std::string& rootIdentifier) {
    // Each inner list starts with a string, so the JSON library reads the pairs as objects and not
    // as arrays. Paths are relative to the package's Data folder, and rootModelIdentifier has to
    // repeat the key of the model's entry, which is how the root model is found.
    const nlohmann::json manifest = {{"fileFormatVersion", "1.0.0"},
                                     {"itemInfoEntries",
                                      {{rootIdentifier,
                                        {{"author", "com.apple.CoreML"},
                                         {"description", "Core ML model"},
                                         {"name", "model.mlmodel"},
                                         {"path", rootPath}}},
                                       {"0E1C5A9B-7F3D-4B2A-8C61-2D4E5F6A7B8C",
                                        {{"author", "com.apple.CoreML"},
                                         {"description", "CoreML Model Weights"},
                                         {"name", "weights"},
                                         {"path", "com.apple.CoreML/weights"}}}}},
                                     {"rootModelIdentifier", rootIdentifier}};
    return manifest.dump(2);
}

std::filesystem::path writePackage(const ProgramBundleWriter& writer, const std::filesystem::path& package,
                                   const PackageOptions& options) {
    const std::filesystem::path data = package / "Data" / "com.apple.CoreML";
    // The writer puts out its whole bundle here because that also lays out the weight files the
    // model refers to.
    writer.write(data, MilSpelling::v1_3);
    // These three belong to the bundle form; the package describes the same program in
    // model.mlmodel. Removing a file that does not exist is no error.
    for (const char* written : {"model.mil", "coremldata.bin", "metadata.json"})
        std::filesystem::remove(data / written);
    // The model is encoded only now, after the writer has written its bundle from the same
    // program.
    return writePackage(package, packageManifest(), encodeModel(writer, options));
}

// Writes just the manifest and the model from ready-made bytes and returns the package path.
// Weights are left to the caller, which lets the overload above add them first.
std::filesystem::path writePackage(const std::filesystem::path& package, const std::string& manifest,
                                   const std::string& modelBytes) {
    writeWholeFile(package / "Manifest.json", manifest);
    writeWholeFile(package / "Data" / "com.apple.CoreML" / "model.mlmodel", modelBytes);
    return package;
}

}  // namespace programkit
