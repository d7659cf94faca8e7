/*
 * Turns programs held as functions and statements into model bundles: program text in one of two
 * spellings, weight files of aligned blobs, and metadata.json taken from one function's signature.
 * Free functions build the literals and statements. A printer then walks functions, statements and
 * nested blocks, and hands blob literals to a layout, which assigns each offset just before the
 * text that quotes it is formed. Printing alone and writing to disk take the same walk, so their
 * offsets agree. The layout must be finished after the walk, because a weight file's header holds
 * its final blob count.
 */
#include "tools/programkit/ProgramBundleWriter.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/Printer.hpp"
#include "tools/programkit/ProgramComparison.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace programkit {
namespace {

// What the layout needs to know of an element type: the code stored in a blob's record, and the
// width from which the packed size and the unused bits follow.
struct BlobTypeFacts {
    const char* dtype;
    uint32_t code;
    int bits;
};

// The codes go into weight files as they stand, so a new row must not renumber the others. Lookup
// is by name, and the order of rows carries no meaning.
constexpr BlobTypeFacts kBlobTypes[] = {
    {"fp16", 1, 16},      {"fp32", 2, 32},    {"uint8", 3, 8},  {"int8", 4, 8},    {"bf16", 5, 16},
    {"int16", 6, 16},     {"uint16", 7, 16},  {"int4", 8, 4},   {"uint1", 9, 1},   {"uint2", 10, 2},
    {"uint4", 11, 4},     {"uint3", 12, 3},   {"uint6", 13, 6}, {"int32", 14, 32}, {"uint32", 15, 32},
    {"fp8e4m3fn", 16, 8}, {"fp8e5m2", 17, 8},
};

// A type without a row, such as bool or string, throws here, so its values can be written inline
// but never as a blob.
const BlobTypeFacts& blobFacts(const std::string& dtype) {
    for (const auto& facts : kBlobTypes)
        if (dtype == facts.dtype) return facts;
    throw std::invalid_argument("no weight-file type " + dtype);
}

// Decides whether an inline element prints in hexadecimal or as an integer. The prefix test covers
// both fp8 variants; fp64 belongs here although it has no weight-file type.
bool isFloatType(const std::string& dtype) {
    return dtype == "fp16" || dtype == "fp32" || dtype == "fp64" || dtype == "bf16" || dtype.rfind("fp8", 0) == 0;
}

// Exact in C99 hexadecimal, as compilers print floats; a NaN as "nan" whatever its sign.
std::string hexFloat(double value) { return std::isnan(value) ? "nan" : coreml::runtime::hexFloatText(value); }

// Only the 1.3 spelling writes a type without dimensions bare: "int32" there is "tensor<int32,
// []>" in the other. A negative dimension is an open one, so fp16 with {-1, 4} gives "tensor<fp16,
// [?, 4]>". A state wraps the finished text.
std::string typeText(const MilType& type, MilSpelling spelling) {
    std::string text;
    if (type.dims.empty() && spelling == MilSpelling::v1_3) {
        text = type.dtype;
    } else {
        text = "tensor<" + type.dtype + ", [";
        for (size_t i = 0; i < type.dims.size(); ++i)
            text += (i ? ", " : "") + (type.dims[i] < 0 ? std::string("?") : std::to_string(type.dims[i]));
        text += "]>";
    }
    return type.state ? "state<" + text + ">" : text;
}

// Quotes and backslashes get a backslash before them, so a value cannot end its own literal early.
std::string quotedText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives string("x") in the 1.3 spelling and tensor<string, []>("x") in the other. Names, paths and
// text values all go through here, so they change spelling together.
std::string stringLiteral(const std::string& text, MilSpelling spelling) {
    return typeText(MilType{"string", {}, false}, spelling) + "(" + quotedText(text) + ")";
}

// Literals hold every number as a double. Integer types go through int64_t so that they print
// without a decimal point; a fraction is dropped towards zero.
std::string elementText(const std::string& dtype, double value) {
    if (dtype == "bool") return value != 0 ? "true" : "false";
    if (isFloatType(dtype)) return hexFloat(value);
    return std::to_string(static_cast<int64_t>(value));
}

}  // namespace

// Throws for a type that a weight file cannot hold, as the lookup behind it does.
uint32_t blobTypeCode(const std::string& dtype) { return blobFacts(dtype).code; }

// Encodes the values in order without any padding between elements; alignment is the layout's
// work. Types of a byte or more are written whole, narrower ones are packed.
std::string encodeBlobData(const std::string& dtype, const std::vector<double>& values) {
    const BlobTypeFacts& facts = blobFacts(dtype);
    std::string bytes;
    // Shifting the value rather than copying its memory gives least significant byte first on any
    // host.
    const auto put = [&](uint64_t v, int count) {
        for (int i = 0; i < count; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Packed elements run on across byte boundaries, the first in the lowest bits: uint3 values 5
    // and 6 become 5 + 6·8 = 53 in a single byte. Rounding up keeps a partly filled last byte,
    // whose spare bits stay zero.
    if (facts.bits < 8 || facts.bits == 3 || facts.bits == 6) {
        bytes.assign((values.size() * static_cast<size_t>(facts.bits) + 7) / 8, '\0');
        for (size_t i = 0; i < values.size(); ++i) {
            // Going through int64_t first matters, since converting a negative double straight to
            // an unsigned type is undefined. The mask then keeps the low two's complement bits: −3
            // as int4 becomes 13.
            const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(values[i])) & ((1u << facts.bits) - 1);
            for (int b = 0; b < facts.bits; ++b) {
                const size_t bit = i * static_cast<size_t>(facts.bits) + static_cast<size_t>(b);
                if ((v >> b) & 1u) bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (1 << (bit % 8)));
            }
        }
        return bytes;
    }
    for (double value : values) {
        if (dtype == "fp16")
            put(platform::doubleToHalfBits(value), 2);
        else if (dtype == "fp32") {
            const float f = static_cast<float>(value);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put(bits, 4);
        } else if (dtype == "bf16") {
            const float f = static_cast<float>(value);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put(bits >> 16, 2);  // values given are exact in bf16
        } else if (dtype == "fp8e5m2") {
            // This type has the sign and five exponent bits of fp16 and its top two mantissa bits,
            // so the upper byte is the whole encoding: 1.0 is 0x3C00 in fp16 and 0x3C here.
            put(platform::doubleToHalfBits(value) >> 8, 1);  // exact values only
        } else if (dtype == "fp8e4m3fn") {
            // Exact values only: sign, 4 exponent bits (bias 7), 3 mantissa bits.
            uint8_t bits = value < 0 ? 0x80 : 0;
            const double magnitude = std::fabs(value);
            if (magnitude != 0) {
                int exponent = 0;
                const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction · 2^exponent
                // The fraction from frexp lies in [0.5, 1), so the exponent of the 1.x form is one
                // lower. For 1.5 the fraction is 0.75 and the exponent 1, which gives biased 7 and
                // mantissa (1.5 − 1)·8 = 4, that is 0x3C.
                const int biased = exponent - 1 + 7;
                // Below 2^-6 there is no implicit leading one. The mantissa then counts steps of
                // 2^-9, which is why the magnitude is scaled by 2^9.
                if (biased <= 0)
                    bits |= static_cast<uint8_t>(std::ldexp(magnitude, 9));
                else
                    bits |= static_cast<uint8_t>((biased << 3) | static_cast<int>((fraction * 2 - 1) * 8));
            }
            put(bits, 1);
        } else {
            // Negative integers reach the unsigned form through int64_t, so their low bytes are
            // two's complement: −2 as int16 is written FE FF.
            put(static_cast<uint64_t>(static_cast<int64_t>(value)), facts.bits / 8);
        }
    }
    return bytes;
}

// Appends a function with no parameters, statements or outputs, for the caller to fill through the
// reference. Names are not compared, so asking twice for one name adds two functions.
MilFunction& ProgramBundleWriter::function(const std::string& name, const std::string& opset) {
    functions.push_back(MilFunction{name, opset, {}, {}, {}, {}});
    return functions.back();
}

// The type is never a state; a caller that wants one sets the flag on the result.
MilType tensorType(std::string dtype, std::vector<int64_t> dims) {
    return MilType{std::move(dtype), std::move(dims), false};
}

// With `blob` the values go to the weight file and the text only refers to them; without it they
// are printed inline. The caller must give as many values as the dimensions hold, as nothing here
// counts them.
MilLiteral tensorLiteral(std::string dtype, std::vector<int64_t> dims, std::vector<double> values, bool blob) {
    MilLiteral literal;
    literal.type = tensorType(std::move(dtype), std::move(dims));
    literal.values = std::move(values);
    literal.blob = blob;
    return literal;
}

// Wraps bytes already in weight-file form. They are shared, not copied, and the layout recognises
// a shared weight by their address, so functions meant to share one must pass the same pointer.
MilLiteral encodedLiteral(std::string dtype, std::vector<int64_t> dims, std::shared_ptr<const std::string> bytes) {
    uint64_t elements = 1;
    for (int64_t d : dims) elements *= static_cast<uint64_t>(d);
    const auto bits = static_cast<uint64_t>(blobFacts(dtype).bits);
    // Null is tested before the size is read. The expected size rounds up to whole bytes: three
    // int4 elements are 12 bits and need 2 bytes. No dimensions means one element.
    if (bytes == nullptr || bytes->size() != (elements * bits + 7) / 8)
        throw std::invalid_argument("encoded bytes of another size than " + std::to_string(elements) + " " + dtype);
    MilLiteral literal;
    // `dtype` may be moved only here, after the width lookup and the error text have used it.
    literal.type = tensorType(std::move(dtype), std::move(dims));
    literal.blob = true;
    literal.encoded = EncodedBlob{std::move(bytes), elements};
    return literal;
}

// Empty dimensions mark a scalar, which the printer writes without brackets from its single value.
MilLiteral scalarLiteral(std::string dtype, double value) { return tensorLiteral(std::move(dtype), {}, {value}); }

// Strings live in `text` and leave `values` empty; the printer tells them apart by the type name.
MilLiteral textLiteral(std::string text) {
    MilLiteral literal;
    literal.type = tensorType("string", {});
    literal.text = std::move(text);
    return literal;
}

MilStatement constantStatement(std::string name, MilLiteral literal) {
    MilStatement s;
    // The result's type is copied from the literal, so this must come before the literal is moved
    // into the statement.
    s.results.emplace_back(name, literal.type);
    s.op = "const";
    s.value = std::move(literal);
    return s;
}

// Sets no statement name, so the printer uses the first result's name. Attributes are printed in
// the brackets after the arguments.
MilStatement multiStatement(std::vector<std::pair<std::string, MilType>> results, std::string op,
                            std::vector<std::pair<std::string, MilArgument>> arguments,
                            std::vector<std::pair<std::string, MilLiteral>> attributes) {
    MilStatement s;
    s.results = std::move(results);
    s.op = std::move(op);
    s.arguments = std::move(arguments);
    s.attributes = std::move(attributes);
    return s;
}

MilStatement blockStatement(std::vector<std::pair<std::string, MilType>> results, std::string op,
                            std::vector<std::pair<std::string, MilArgument>> arguments, std::vector<MilBlock> blocks) {
    MilStatement s = multiStatement(std::move(results), std::move(op), std::move(arguments));
    s.blocks = std::move(blocks);
    return s;
}

// The form depends on the opset: ios16 and ios17 carry the parameters as attributes in the
// brackets, any other opset takes them as ordinary inputs. The order of the parameters is kept in
// both, and with it the order of their blobs.
MilStatement decompressionStatement(const std::string& opset, std::string result, MilType type, std::string op,
                                    std::vector<std::pair<std::string, MilLiteral>> parameters) {
    if (opset == "ios16" || opset == "ios17")
        return multiStatement({{std::move(result), std::move(type)}}, std::move(op), {}, std::move(parameters));
    std::vector<std::pair<std::string, MilArgument>> inputs;
    for (auto& [name, literal] : parameters) inputs.emplace_back(name, literalArg(std::move(literal)));
    return multiStatement({{std::move(result), std::move(type)}}, std::move(op), std::move(inputs));
}

// The table must have an entry for every index the width can express. For 16 indices of 4 bits in
// {2, 8}, the older form stores 8 packed bytes, a table {16} and the shape {2, 8}; the newer one
// stores uint4 {2, 8} and a table {1, 1, 16, 1}.
MilStatement paletteStatement(const std::string& opset, std::string result, const std::string& dtype,
                              std::vector<int64_t> dims, int bits, const std::vector<double>& indices,
                              const std::vector<double>& table) {
    const auto entries = int64_t{1} << bits;
    if (static_cast<int64_t>(table.size()) != entries) throw std::invalid_argument("a table of 2^bits entries");
    MilType type = tensorType(dtype, dims);
    if (opset == "ios16" || opset == "ios17") {
        // The indices become a flat uint8 vector here, which loses the tensor's dimensions; the
        // separate shape parameter restores them.
        const std::vector<double> bytes = packedBytes(bits, indices);
        std::vector<double> shape(dims.begin(), dims.end());
        return decompressionStatement(
            opset, std::move(result), std::move(type), "constexpr_lut_to_dense",
            {{"indices", tensorLiteral("uint8", {static_cast<int64_t>(bytes.size())}, bytes, true)},
             {"lut", tensorLiteral(dtype, {entries}, table, true)},
             {"shape", tensorLiteral("uint32", {static_cast<int64_t>(dims.size())}, shape)}});
    }
    // One leading 1 per axis means a single table for the whole tensor; the entries and a vector
    // size of 1 follow. A width without a weight-file type, such as 5 bits, passes here but throws
    // when the blob is laid out.
    std::vector<int64_t> lutDims(dims.size(), 1);
    lutDims.push_back(entries);
    lutDims.push_back(1);
    return decompressionStatement(opset, std::move(result), std::move(type), "constexpr_lut_to_dense",
                                  {{"indices", tensorLiteral("uint" + std::to_string(bits), dims, indices, true)},
                                   {"lut", tensorLiteral(dtype, lutDims, table, true)}});
}

// The data has the full dimensions, while scale and offset have one element per block and share
// `blocks`. The offset is stored in the data's type, the scale in the result's.
MilStatement blockwiseStatement(std::string result, const std::string& dtype, std::vector<int64_t> dims,
                                const std::string& dataType, const std::vector<double>& data,
                                std::vector<int64_t> blocks, const std::vector<double>& scale,
                                const std::vector<double>& offset) {
    std::vector<std::pair<std::string, MilLiteral>> parameters = {{"data", tensorLiteral(dataType, dims, data, true)},
                                                                  {"scale", tensorLiteral(dtype, blocks, scale, true)}};
    // An empty offset leaves the parameter out altogether instead of writing zeros.
    if (!offset.empty()) parameters.emplace_back("offset", tensorLiteral(dataType, blocks, offset, true));
    return decompressionStatement("ios18", std::move(result), tensorType(dtype, std::move(dims)),
                                  "constexpr_blockwise_shift_scale", std::move(parameters));
}

// Packs in the same bit order as encodeBlobData but returns the bytes as numbers, ready to be the
// values of a uint8 literal. With 2 bits, the fields 1, 2, 3 give 1 + 2·4 + 3·16 = 57.
std::vector<double> packedBytes(int bits, const std::vector<double>& fields) {
    if (bits < 1 || bits > 8) throw std::invalid_argument("fields of 1 to 8 bits");
    std::vector<double> bytes((fields.size() * static_cast<size_t>(bits) + 7) / 8, 0.0);
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto v = static_cast<uint32_t>(static_cast<int64_t>(fields[i])) & ((1u << bits) - 1);
        for (int b = 0; b < bits; ++b) {
            const size_t bit = i * static_cast<size_t>(bits) + static_cast<size_t>(b);
            // Adding serves as a bitwise or on doubles, because each bit position is visited once
            // and the bytes start at zero.
            if ((v >> b) & 1u) bytes[bit / 8] += 1 << (bit % 8);
        }
    }
    return bytes;
}

// The form for a single result without attributes or blocks.
MilStatement opStatement(std::string result, MilType type, std::string op,
                         std::vector<std::pair<std::string, MilArgument>> arguments) {
    MilStatement s;
    s.results.emplace_back(std::move(result), std::move(type));
    s.op = std::move(op);
    s.arguments = std::move(arguments);
    return s;
}

namespace {

// The caller must have room for `count` bytes at `at`; nothing past them is touched.
void putLittleEndian(char* at, uint64_t v, int count) {
    for (int i = 0; i < count; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Lays the blobs out as a writer does: header at 0, then per blob a record and its data, each at
// a multiple of 64. With a weights folder it writes each blob as it comes, so that no weight file
// is ever held whole; without one it only places them.
struct WeightLayout {
    // The state of one weight file. `size` is where the next record goes and starts past the
    // 64-byte header; `lastRecord` is kept so that finish can find the last record again.
    struct File {
        uint64_t size = 64;
        uint32_t count = 0;
        uint64_t lastRecord = 0;
        std::unique_ptr<std::ofstream> out;
    };
    std::map<std::string, File> files;
    // Must be set before the first add or finish, as both read through it without a test.
    const BundleDamage* damage = nullptr;
    // Being set is what makes the layout write; otherwise only sizes and offsets are computed.
    std::optional<std::filesystem::path> folder;
    // Holds an entry per use of a blob, in the order the printer meets them, so a shared weight
    // appears several times with the same offset.
    std::vector<BlobPlacement> placements;
    // Encoded bytes already laid out, by file and address: functions that share a weight (the same
    // bytes) share its record, as a multifunction bundle's weights are stored once.
    std::map<std::pair<std::string, const std::string*>, std::pair<uint64_t, uint64_t>> laidOut;

    // Returns the record's offset.
    uint64_t add(const MilLiteral& literal, const std::string& statement, const std::string& parameter) {
        // Only encoded literals can share a record, matched by file and address rather than by
        // content. Literals given as numbers get a record of their own each time, even when equal.
        if (literal.encoded) {
            const auto found = laidOut.find({literal.file, literal.encoded->bytes.get()});
            if (found != laidOut.end()) {
                placements.push_back(
                    BlobPlacement{statement, parameter, literal.file, literal.type, found->second.second});
                return found->second.first;
            }
        }
        File& file = files[literal.file];
        const BlobTypeFacts& facts = blobFacts(literal.type.dtype);
        const uint64_t elements = literal.encoded ? literal.encoded->elements : literal.values.size();
        std::string encodedHere;
        const std::string* data = nullptr;
        if (literal.encoded) {
            data = literal.encoded->bytes.get();
        } else if (folder) {
            // Numbers are encoded only when they will be written, so placing large weights costs
            // no memory for their bytes.
            encodedHere = encodeBlobData(literal.type.dtype, literal.values);
            data = &encodedHere;
        }
        const uint64_t bits = elements * static_cast<uint64_t>(facts.bits);
        // Without bytes the size comes from the same rounding up that the encoder uses, which
        // keeps the offsets of a dry run equal to those of a real write.
        const uint64_t dataSize = data != nullptr ? data->size() : (bits + 7) / 8;
        const uint64_t record = file.size;
        uint64_t dataOffset = record + 64;
        uint32_t sentinel = 0xDEADBEEFu;
        uint32_t code = facts.code;
        uint64_t size = dataSize;
        // Padding counts the unused bits of the last byte: three int4 elements take 2 bytes and
        // use 12 bits, so 4 are left. Elements of whole bytes leave none.
        uint64_t padding = facts.bits % 8 == 0 && facts.bits >= 8 ? 0 : size * 8 - bits;
        uint64_t extraByte = 0;
        // Each case spoils one property of every record laid out, for tests of a reader's checks.
        // The element bytes themselves are left as they are.
        switch (damage->blob) {
            case BundleDamage::Blob::sentinel: sentinel = 0xDEADBEEEu; break;
            // Swaps in a code that differs from the right one whatever the type: fp32 becomes 1,
            // everything else 2.
            case BundleDamage::Blob::typeCode: code = code == 2 ? 1 : 2; break;
            case BundleDamage::Blob::size: size -= 1; break;
            // The data really moves by a byte along with its recorded offset, so the alignment is
            // the only thing wrong.
            case BundleDamage::Blob::misaligned: dataOffset += 1; break;
            case BundleDamage::Blob::padding: padding = (padding + 1) % 8; break;
            case BundleDamage::Blob::paddingByte:
                // Size and padding grow together, so the element count they imply still holds:
                // three int4 elements get size 3 and padding 12. The added zero byte comes out of
                // the tail written below.
                if (facts.bits < 8) {
                    extraByte = 1;
                    size += 1;
                    padding += 8;
                }
                break;
            // The remaining kinds of damage are applied by the printer or by finish.
            default: break;
        }
        // Rounds up to the next multiple of 64, where the following record starts. The first blob
        // has its record at 64 and data at 128; with 50 fp16 values it ends at 228, so the next
        // record is at 256.
        const uint64_t end = (dataOffset + dataSize + extraByte + 63) / 64 * 64;
        if (folder) {
            // A file is opened at its first blob, so a program without blobs creates no weights
            // folder. The 64 zero bytes reserve the header, which finish fills in.
            if (!file.out) {
                std::filesystem::create_directories(*folder);
                file.out = std::make_unique<std::ofstream>(*folder / literal.file, std::ios::binary | std::ios::trunc);
                file.out->write(std::string(64, '\0').data(), 64);
            }
            // Spans everything from the record to the data: 64 bytes, or 65 when the data is
            // misaligned. Bytes that no field covers stay zero.
            std::string header(dataOffset - record, '\0');
            putLittleEndian(header.data(), sentinel, 4);
            putLittleEndian(header.data() + 4, code, 4);
            putLittleEndian(header.data() + 8, size, 8);
            putLittleEndian(header.data() + 16, dataOffset, 8);
            putLittleEndian(header.data() + 24, padding, 8);
            file.out->write(header.data(), static_cast<std::streamsize>(header.size()));
            file.out->write(data->data(), static_cast<std::streamsize>(data->size()));
            const std::string tail(end - dataOffset - dataSize, '\0');
            file.out->write(tail.data(), static_cast<std::streamsize>(tail.size()));
            if (!*file.out) throw std::runtime_error("cannot write " + (*folder / literal.file).string());
        }
        // The placement notes where the data starts, while the return value is the record's
        // offset, which is the one the program text quotes.
        placements.push_back(BlobPlacement{statement, parameter, literal.file, literal.type, dataOffset});
        if (literal.encoded) laidOut[{literal.file, literal.encoded->bytes.get()}] = {record, dataOffset};
        file.size = end;
        file.lastRecord = record;
        ++file.count;
        return record;
    }

    // Completes every written file's header (its count of blobs and the format's version).
    void finish() {
        for (auto& [name, file] : files) {
            // A file without a stream was only placed, so it has no header to complete.
            if (!file.out) continue;
            std::ofstream& out = *file.out;
            char header[5];
            putLittleEndian(header, file.count, 4);
            header[4] = damage->blob == BundleDamage::Blob::version1 ? 1 : 2;
            out.seekp(0);
            out.write(header, 5);
            if (damage->blob == BundleDamage::Blob::dataPastEnd) {
                // The last record's data offset beyond the file.
                char past[8];
                putLittleEndian(past, file.size + 64, 8);
                // The data offset field lies 16 bytes into a record, matching the layout in add.
                out.seekp(static_cast<std::streamoff>(file.lastRecord + 16));
                out.write(past, 8);
            }
            // Closing flushes the buffered bytes, so the test after it also catches a write that
            // failed late.
            out.close();
            if (!out) throw std::runtime_error("cannot write " + (*folder / name).string());
        }
    }
};

// Prints program text and, as a side effect, lays out the blobs it meets; printing a statement
// again would lay its numeric blobs out again. The layout and the damage are held by reference and
// must outlive the printer.
class ProgramPrinter {
public:
    ProgramPrinter(MilSpelling spelling, WeightLayout& layout, const BundleDamage& damage)
        : spelling_(spelling), layout_(layout), damage_(damage) {}

    std::string literal(const MilLiteral& literal, const std::string& statement, const std::string& parameter) {
        // Strings come first because they keep their content in `text`, and the branches below
        // would look for it in `values`.
        if (literal.type.dtype == "string") return stringLiteral(literal.text, spelling_);
        const std::string type = typeText(literal.type, spelling_);
        if (literal.encoded && !literal.blob) throw std::invalid_argument("encoded bytes are written as a blob only");
        if (literal.blob) {
            // The blob is laid out even when the damage then replaces its offset, so the weight
            // file is complete and only the reference is wrong.
            uint64_t offset = layout_.add(literal, statement, parameter);
            if (damage_.blob == BundleDamage::Blob::recordInHeader) offset = 0;
            // One GiB, which lies past the end of any weight file smaller than that.
            if (damage_.blob == BundleDamage::Blob::recordPastEnd) offset = 1u << 30;
            const std::string path = damage_.blobPath.value_or("@model_path/weights/" + literal.file);
            return type + "(BLOBFILE(path = " + stringLiteral(path, spelling_) +
                   ", offset = " + typeText(MilType{"uint64", {}, false}, spelling_) + "(" + std::to_string(offset) +
                   ")))";
        }
        // A scalar prints as int32(3), a tensor as tensor<int32, [2]>([3, 4]). A scalar that holds
        // no value throws here.
        if (literal.type.dims.empty()) return type + "(" + elementText(literal.type.dtype, literal.values.at(0)) + ")";
        std::string text = type + "([";
        for (size_t i = 0; i < literal.values.size(); ++i)
            text += (i ? ", " : "") + elementText(literal.type.dtype, literal.values[i]);
        return text + "])";
    }

    // Prints a statement in the form int32 z = add(x = a, y = b)[name = string("z")]; and calls
    // itself for the statements of nested blocks, each level indented by 8 more spaces.
    std::string statement(const MilStatement& s, const std::string& indent = "            ") {
        // The name is also what a blob's placement is filed under, so a statement without a name
        // is found by its first result.
        const std::string name = s.name.empty() && !s.results.empty() ? s.results[0].first : s.name;
        std::string text = indent;
        for (size_t i = 0; i < s.results.size(); ++i)
            text += (i ? ", " : "") + typeText(s.results[i].second, spelling_) + " " + s.results[i].first;
        if (!s.results.empty()) text += " = ";
        text += s.op + "(";
        for (size_t i = 0; i < s.arguments.size(); ++i) {
            const auto& [key, argument] = s.arguments[i];
            text += (i ? ", " : "") + key + " = ";
            // A literal takes precedence, then a list of names printed as a tuple; an argument
            // with neither is a reference to a single value.
            if (argument.literal) {
                text += literal(*argument.literal, name, key);
            } else if (!argument.names.empty()) {
                text += "(";
                for (size_t j = 0; j < argument.names.size(); ++j) text += (j ? ", " : "") + argument.names[j];
                text += ")";
            } else {
                text += argument.name;
            }
        }
        text += ")[name = " + stringLiteral(name, spelling_);
        // Arguments, then the value, then the attributes: this order also fixes where their blobs
        // land in the weight file.
        if (s.value) text += ", val = " + literal(*s.value, name, "val");
        for (const auto& [key, value] : s.attributes) text += ", " + key + " = " + literal(value, name, key);
        text += "]";
        // Blocks follow the closing bracket, and the statement's semicolon comes only after the
        // last of them.
        for (const auto& block : s.blocks) {
            text += "\n" + indent + "    ";
            if (!block.parameters.empty()) {
                text += "(";
                for (size_t i = 0; i < block.parameters.size(); ++i)
                    text += (i ? ", " : "") + typeText(block.parameters[i].second, spelling_) + " " +
                            block.parameters[i].first;
                text += ") ";
            }
            text += "{\n";
            for (const auto& inner : block.statements) text += statement(inner, indent + "        ");
            text += indent + "    } -> (";
            for (size_t i = 0; i < block.outputs.size(); ++i) text += (i ? ", " : "") + block.outputs[i];
            text += ")";
        }
        return text + ";\n";
    }

    // Statements print in their stored order, which must define a value before it is used. The
    // attribute text goes in as it is given, between the parameters and the body.
    std::string function(const MilFunction& f) {
        std::string text = "    func " + f.name + "<" + f.opset + ">(";
        for (size_t i = 0; i < f.parameters.size(); ++i)
            text += (i ? ", " : "") + typeText(f.parameters[i].second, spelling_) + " " + f.parameters[i].first;
        text += ")";
        if (!f.attributesText.empty()) text += " " + f.attributesText;
        text += " {\n";
        for (const auto& s : f.statements) text += statement(s);
        text += "        } -> (";
        for (size_t i = 0; i < f.outputs.size(); ++i) text += (i ? ", " : "") + f.outputs[i];
        return text + ");\n";
    }

private:
    MilSpelling spelling_;
    WeightLayout& layout_;
    const BundleDamage& damage_;
};

// All functions go through one printer and one layout. That is what lets a weight used by several
// functions keep a single record.
std::string programOf(const ProgramBundleWriter& writer, MilSpelling spelling, WeightLayout& layout,
                      const BundleDamage& damage) {
    ProgramPrinter printer(spelling, layout, damage);
    const std::string stringType = typeText(MilType{"string", {}, false}, spelling);
    std::string text = std::string("program(") + (spelling == MilSpelling::v1_0 ? "1.0" : "1.3") +
                       ")\n[buildInfo = dict<" + stringType + ", " + stringType +
                       ">({{\"coremlc-version\", \"3500.32.1\"}, {\"writer\", \"tests\"}})]\n{\n";
    for (const auto& f : writer.functions) text += printer.function(f);
    return text + "}\n";
}

// Returns text, not a JSON array, because the metadata stores shapes as strings such as "[1, 80]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Any type other than fp16 and int32 falls back to Float32.
const char* metadataDataType(const std::string& dtype) {
    if (dtype == "fp16") return "Float16";
    if (dtype == "int32") return "Int32";
    return "Float32";
}

// Describes a single function. Parameters supply the inputs and states, and the types of the
// outputs are looked up among the parameters and statement results.
std::string metadataOf(const ProgramBundleWriter& writer) {
    using nlohmann::json;
    if (writer.functions.empty()) return "[]";
    // The first function stands in when none has the wanted name, which is "main" if no default is
    // set or the default is empty.
    const MilFunction* described = &writer.functions.front();
    const std::string defaultName = writer.defaultFunctionName.value_or("");
    for (const auto& f : writer.functions)
        if (f.name == (defaultName.empty() ? "main" : defaultName)) described = &f;
    json inputs = json::array();
    json states = json::array();
    for (const auto& [name, type] : described->parameters) {
        json entry = {{"name", name},
                      {"type", type.state ? "State" : "MultiArray"},
                      {"dataType", metadataDataType(type.dtype)},
                      {"isOptional", "0"}};
        std::vector<int64_t> shape;
        // An open dimension has no size to report, so it is described as 1 unless the input's
        // metadata gives a shape.
        for (int64_t d : type.dims) shape.push_back(d < 0 ? 1 : d);
        bool flexible = false;
        if (auto it = writer.inputMetadata.find(name); it != writer.inputMetadata.end()) {
            if (!it->second.shape.empty()) shape = it->second.shape;
            if (!it->second.enumeratedShapes.empty()) {
                std::string text = "[";
                for (size_t i = 0; i < it->second.enumeratedShapes.size(); ++i)
                    text += (i ? ", " : "") + shapeText(it->second.enumeratedShapes[i]);
                entry["enumeratedShapes"] = text + "]";
                flexible = true;
            }
            // Each axis becomes a pair of its two bounds: the ranges 1 to 1 and 1 to 512 give
            // "[[1, 1], [1, 512]]".
            if (!it->second.shapeRange.empty()) {
                std::string text = "[";
                for (size_t i = 0; i < it->second.shapeRange.size(); ++i)
                    text +=
                        (i ? ", " : "") + shapeText({it->second.shapeRange[i].first, it->second.shapeRange[i].second});
                entry["shapeRange"] = text + "]";
                flexible = true;
            }
        }
        entry["shape"] = shapeText(shape);
        entry["hasShapeFlexibility"] = flexible ? "1" : "0";
        // An undescribed input is left out of both lists but remains a parameter of the program.
        if (!writer.undescribedInputs.contains(name)) (type.state ? states : inputs).push_back(entry);
    }
    // Outputs are only names, so their types come from here. Statements are entered after
    // parameters and win on an equal name; results inside nested blocks are not entered.
    std::map<std::string, MilType> defined;
    for (const auto& [name, type] : described->parameters) defined[name] = type;
    for (const auto& s : described->statements)
        for (const auto& [name, type] : s.results) defined[name] = type;
    json outputs = json::array();
    for (const auto& name : described->outputs) {
        const MilType& type = defined[name];
        bool open = false;
        // A single open dimension makes the whole output shape "[]", as no fixed shape would be
        // true.
        for (int64_t d : type.dims) open |= d < 0;
        outputs.push_back({{"name", name},
                           {"type", "MultiArray"},
                           {"dataType", metadataDataType(type.dtype)},
                           {"shape", open ? "[]" : shapeText(type.dims)},
                           {"isOptional", "0"}});
    }
    // The versions and the operation histogram are fixed values; nothing is counted from the
    // statements.
    json object = {{"metadataOutputVersion", "3.0"},
                   {"specificationVersion", 8},
                   {"modelType", {{"name", "MLModelType_mlProgram"}}},
                   {"inputSchema", inputs},
                   {"outputSchema", outputs},
                   {"userDefinedMetadata", writer.userDefinedMetadata},
                   {"mlProgramOperationTypeHistogram", {{"Ios17.add", 1}}}};
    // Empty states and an empty author leave their keys out. A default function name is written
    // whenever it is set, even to an empty string.
    if (!states.empty()) object["stateSchema"] = states;
    if (!writer.author.empty()) object["author"] = writer.author;
    if (writer.defaultFunctionName) object["defaultFunctionName"] = *writer.defaultFunctionName;
    return json::array({object}).dump(2);
}

}  // namespace

// Replaces any earlier content and creates the parent folders first. A path without a parent skips
// that step.
void writeWholeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Touches no files, as the layout has no folder, yet the blob offsets in the text are those an
// undamaged write would use.
std::string ProgramBundleWriter::programText(MilSpelling spelling) const {
    WeightLayout layout;
    const BundleDamage none;
    layout.damage = &none;
    return programOf(*this, spelling, layout, none);
}

std::vector<BlobPlacement> ProgramBundleWriter::blobPlacements() const {
    WeightLayout layout;
    const BundleDamage none;
    layout.damage = &none;
    // The text is discarded; the walk is made for the placements it leaves behind. They do not
    // depend on the spelling.
    programOf(*this, MilSpelling::v1_3, layout, none);
    return std::move(layout.placements);
}

// Printing the program is what writes the weights, so they reach the disk before model.mil does.
std::filesystem::path ProgramBundleWriter::write(const std::filesystem::path& bundle, MilSpelling spelling,
                                                 const BundleDamage& damage) const {
    WeightLayout layout;
    layout.damage = &damage;
    layout.folder = bundle / "weights";
    std::string program = programOf(*this, spelling, layout, damage);
    // Needs every function printed, since only then are the blob counts final.
    layout.finish();
    // Every program a test writes also proves that printing it gives the same program back.
    checkPrintedProgramReadsBack(program);
    // Cutting comes after the read-back check, which needs the whole program. The minimum keeps a
    // limit beyond the end from padding the text with zero bytes.
    if (damage.truncateProgramAt) program.resize(std::min(program.size(), *damage.truncateProgramAt));
    std::filesystem::create_directories(bundle);
    writeWholeFile(bundle / "model.mil", program);
    writeWholeFile(bundle / "coremldata.bin", "compiled by the test writer");
    // Leaving the metadata out takes precedence over a replacement text. The generated metadata is
    // built in either case and dropped when a replacement is given.
    if (!damage.noMetadata) writeWholeFile(bundle / "metadata.json", damage.metadataText.value_or(metadataOf(*this)));
    return bundle;
}

}  // namespace programkit
