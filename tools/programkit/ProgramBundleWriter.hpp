#pragma once
// Writes ML-program bundles ("Name.mlmodelc/") for tests: a program of functions with inputs,
// states, constants (inline, or blobs of every weight-file type, sub-byte ones packed) and
// statements, printed in either scalar spelling, with its weight files, metadata.json and
// coremldata.bin; and switches that damage what it writes, for hostile-bundle tests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace programkit {

// 1.0 writes `tensor<int32, []>(1)` for scalars, 1.3 writes `int32(1)`.
enum class MilSpelling { v1_0, v1_3 };

// A type: `dims` empty for a scalar, -1 for `?`; `state` wraps the tensor in state<…>.
struct MilType {
    std::string dtype = "fp32";
    std::vector<int64_t> dims;
    bool state = false;
};

// A blob's bytes already in the weight file's encoding (sub-byte types packed) and the number of
// elements they hold: weights too large to hold as numbers, made straight into their bytes.
struct EncodedBlob {
    std::shared_ptr<const std::string> bytes;
    uint64_t elements = 0;
};

// A literal: elements in row-major order (numbers; 0/1 for bool), or a text for a string.
struct MilLiteral {
    MilType type;
    std::vector<double> values;
    std::string text;  // dtype "string"
    // Written as a BLOBFILE into weights/<file> instead of inline.
    bool blob = false;
    std::string file = "weight.bin";
    // A blob's data as it is written, instead of `values`.
    std::optional<EncodedBlob> encoded = std::nullopt;
};

// An argument of a statement: a name, a tuple of names, or a literal.
struct MilArgument {
    std::string name;
    std::vector<std::string> names;  // a tuple when not empty
    std::optional<MilLiteral> literal;
};
inline MilArgument arg(std::string name) { return MilArgument{std::move(name), {}, std::nullopt}; }
inline MilArgument tupleArg(std::vector<std::string> names) { return MilArgument{"", std::move(names), std::nullopt}; }
inline MilArgument literalArg(MilLiteral literal) { return MilArgument{"", {}, std::move(literal)}; }

struct MilBlock;

struct MilStatement {
    std::vector<std::pair<std::string, MilType>> results;
    std::string op;
    std::vector<std::pair<std::string, MilArgument>> arguments;
    std::string name;  // the `name` attribute; the first result's name when empty
    // A constant: `const()[name = …, val = literal]`.
    std::optional<MilLiteral> value;
    // Further attributes after `name` (the iOS 16 and 17 decompression ops carry their parameters so).
    std::vector<std::pair<std::string, MilLiteral>> attributes = {};
    // Blocks of a control-flow op, written after the attributes.
    std::vector<MilBlock> blocks = {};
};

// A block: `(parameters) { statements } -> (outputs)`, the parameter list left out when empty.
struct MilBlock {
    std::vector<std::pair<std::string, MilType>> parameters;
    std::vector<MilStatement> statements;
    std::vector<std::string> outputs;
};

struct MilFunction {
    std::string name = "main";
    std::string opset = "ios17";
    std::vector<std::pair<std::string, MilType>> parameters;  // inputs and states in order
    std::vector<MilStatement> statements;
    std::vector<std::string> outputs;
    std::string attributesText;  // written verbatim between the parameters and the body when set
};

// What metadata.json says of one input (for the default function).
struct MilInputMetadata {
    std::vector<int64_t> shape;
    std::vector<std::vector<int64_t>> enumeratedShapes;
    std::vector<std::pair<int64_t, int64_t>> shapeRange;  // upper -1: unbounded
};

// Damage to what is written, one switch at a time.
struct BundleDamage {
    enum class Blob {
        none,
        sentinel,        // every record's sentinel wrong
        typeCode,        // every record names another type
        size,            // every record's size one byte short
        dataPastEnd,     // the last record's data offset beyond the file
        recordInHeader,  // BLOBFILE offsets point into the header
        recordPastEnd,   // BLOBFILE offsets beyond the file
        misaligned,      // data offsets one byte off (data moved along)
        version1,        // the header's format version 1
        padding,         // sub-byte records with a wrong padding count
        paddingByte,     // sub-byte records with one byte more data, its 8 bits counted as padding
    } blob = Blob::none;
    std::optional<std::string> blobPath;      // written instead of "@model_path/weights/<file>"
    std::optional<size_t> truncateProgramAt;  // model.mil cut to this many bytes
    std::optional<std::string> metadataText;  // metadata.json written as this text
    bool noMetadata = false;
};

// Where write() puts one blob: the statement holding it (its `name` attribute), the parameter it
// is ("val" for a constant's value, else the input's or attribute's name), its file under
// weights/ and the offset of its data in that file.
struct BlobPlacement {
    std::string statement;
    std::string parameter;
    std::string file;
    MilType type;
    uint64_t dataOffset = 0;
};

class ProgramBundleWriter {
public:
    std::vector<MilFunction> functions;
    std::map<std::string, MilInputMetadata> inputMetadata;
    std::set<std::string> undescribedInputs;  // left out of metadata.json's input list
    std::map<std::string, std::string> userDefinedMetadata;
    std::string author;
    std::optional<std::string> defaultFunctionName;  // in metadata.json

    MilFunction& function(const std::string& name = "main", const std::string& opset = "ios17");

    // The program text alone (blob offsets as write() lays the weight files out).
    std::string programText(MilSpelling spelling) const;
    // Every blob's place in the weight files, in the order write() lays them out (undamaged).
    std::vector<BlobPlacement> blobPlacements() const;
    // Writes the bundle folder (made if absent) and returns it. A program that parses is also
    // printed by the runtime's printer and read back: a difference throws std::runtime_error.
    // Weight files are written blob by blob as the program is laid out, never held whole; encoded
    // bytes that several statements share (one weight in several functions) are laid out once.
    std::filesystem::path write(const std::filesystem::path& bundle, MilSpelling spelling,
                                const BundleDamage& damage = {}) const;
};

// Statement helpers.
MilType tensorType(std::string dtype, std::vector<int64_t> dims);
MilLiteral tensorLiteral(std::string dtype, std::vector<int64_t> dims, std::vector<double> values, bool blob = false);
// A blob literal of bytes already encoded (`bytes` must hold exactly the elements of `dims`).
MilLiteral encodedLiteral(std::string dtype, std::vector<int64_t> dims, std::shared_ptr<const std::string> bytes);
MilLiteral scalarLiteral(std::string dtype, double value);
MilLiteral textLiteral(std::string text);
MilStatement constantStatement(std::string name, MilLiteral literal);
MilStatement opStatement(std::string result, MilType type, std::string op,
                         std::vector<std::pair<std::string, MilArgument>> arguments);
// A statement of any number of results (the decompression ops), its parameters as inputs (iOS 18)
// or as attributes (iOS 16 and 17).
MilStatement multiStatement(std::vector<std::pair<std::string, MilType>> results, std::string op,
                            std::vector<std::pair<std::string, MilArgument>> arguments,
                            std::vector<std::pair<std::string, MilLiteral>> attributes = {});

// A control-flow statement: `cond` (a true and a false block) or `while_loop` (a condition and a body).
MilStatement blockStatement(std::vector<std::pair<std::string, MilType>> results, std::string op,
                            std::vector<std::pair<std::string, MilArgument>> arguments, std::vector<MilBlock> blocks);

// A decompression statement with one result: its parameters as attributes for an "ios16" or "ios17"
// function, as literal inputs for "ios18" (the places each opset reads them from).
MilStatement decompressionStatement(const std::string& opset, std::string result, MilType type, std::string op,
                                    std::vector<std::pair<std::string, MilLiteral>> parameters);
// A palettised weight `result` of shape `dims`: element i is table[indices[i]], the table of 2^bits
// entries of `dtype`, both in blobs. Before iOS 18 the indices are packed into uint8 bytes with a
// `shape`; from iOS 18 on they are uint<bits> shaped as the weight and the table is [1, …, 1, P, 1].
MilStatement paletteStatement(const std::string& opset, std::string result, const std::string& dtype,
                              std::vector<int64_t> dims, int bits, const std::vector<double>& indices,
                              const std::vector<double>& table);
// A blockwise-quantised weight (iOS 18) `result` of `dtype` (fp16 or fp32): element i is
// scale[b]·(data[i] − offset[b]), b its block, the data of `dataType` (int4, int8, uint8, …) shaped
// `dims`, the scale (and the offset, when given, of `dataType`) shaped `blocks`; all in blobs.
MilStatement blockwiseStatement(std::string result, const std::string& dtype, std::vector<int64_t> dims,
                                const std::string& dataType, const std::vector<double>& data,
                                std::vector<int64_t> blocks, const std::vector<double>& scale,
                                const std::vector<double>& offset = {});

// Writes `bytes` as the whole file `path` (its folder made if absent); throws std::runtime_error when
// it cannot. What every writer of the kit puts on disk besides weight files goes through this.
void writeWholeFile(const std::filesystem::path& path, const std::string& bytes);

// Fields of `bits` bits (1 … 8) packed least significant bit first into bytes, as the iOS 16 palette
// indices and sparse masks are stored in uint8 tensors: the bytes' values, for a "uint8" literal.
std::vector<double> packedBytes(int bits, const std::vector<double>& fields);

// The bytes of values of a weight-file type as the file stores them (sub-byte types packed, least
// significant bit first), and the type's code; for tests of the decoder.
std::string encodeBlobData(const std::string& dtype, const std::vector<double>& values);
uint32_t blobTypeCode(const std::string& dtype);

}  // namespace programkit
