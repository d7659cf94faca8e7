// Compressed weights in whole bundles: each decompression op, its parameters as attributes (iOS 16
// and 17) and as inputs (iOS 18), decodes a constant the test writer stored to the values the test
// computes from the op's definition; hostile parameters are refused at load naming the op.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tools/harness/AllocationCounter.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace coreml::testing {
// Its own namespace keeps the file-local names apart from other test files in unity builds.
namespace decompressiontest {
namespace {

using programkit::encodedLiteral;
using programkit::MilLiteral;
using programkit::packedBytes;

using Dims = std::vector<int64_t>;
using Numbers = std::vector<double>;

// Rounds through the half's bit pattern and widens back to double, so an expected value equals
// what a stored fp16 can hold: 0.1 comes back as 0.0999755859375. References compared exactly with
// fp16 weights need it wherever the plain double result is no exact half.
double halfOf(double v) { return platform::halfBitsToFloat(platform::doubleToHalfBits(v)); }
// The cast rounds to float and the return widens again, so 0.1 becomes about 0.100000001490116. It
// has the same signature as halfOf, which lets `rounded` take either one.
double floatOf(double v) { return static_cast<float>(v); }

// The product starts at 1, so an empty shape counts as one element, and a zero dimension gives 0.
// Nothing guards the product against overflow; the shapes passed here are small.
int64_t countOf(const Dims& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// Row-major coordinates of element i of `dims`.
Dims coordinatesOf(int64_t i, const Dims& dims) {
    // Peels the fastest-varying dimension first: for i = 9 in {3, 4}, 9 % 4 = 1 is the column and
    // the remaining 9 / 4 = 2 the row, giving {2, 1}.
    Dims at(dims.size());
    // The index is unsigned, so it is tested before it is decremented; the body sees size − 1 down
    // to 0, and an empty shape skips the loop.
    for (size_t d = dims.size(); d-- > 0;) {
        at[d] = i % dims[d];
        i /= dims[d];
    }
    return at;
}

// Inverse of coordinatesOf, accumulated from the outermost dimension: {2, 1} in {3, 4} is first 2,
// then 2 · 4 + 1 = 9. `at` needs one coordinate for each dimension, each below its extent, or the
// offset falls on another element.
int64_t offsetOf(const Dims& at, const Dims& dims) {
    int64_t offset = 0;
    for (size_t d = 0; d < dims.size(); ++d) offset = offset * dims[d] + at[d];
    return offset;
}

// A palette's dense weight from its definition: indices of shape S, a table [G…, P, V]; element q of
// the output (S with its `axis` dimension V times longer) takes entry v = q[axis] mod V of the table
// of its group for the index at p (q with q[axis] / V), group g_d = p_d / (S_d / G_d).
Numbers paletteReference(const Dims& shape, const Numbers& indices, const Dims& groups, int64_t entries, int64_t vector,
                         size_t axis, const Numbers& lut) {
    // The output is walked in its own row-major order, so `dense` can simply be appended to and
    // still line up with the decoded weight.
    Dims out = shape;
    out[axis] *= vector;
    Numbers dense;
    for (int64_t q = 0; q < countOf(out); ++q) {
        Dims p = coordinatesOf(q, out);
        // The entry within the vector has to be taken before the division on the next line
        // discards it. With shape {3, 4}, vectors of 2 and axis 0, q = 13 sits at {3, 1} of {6,
        // 4}: v = 3 % 2 = 1, and p becomes {1, 1}, the position of its index.
        const int64_t v = p[axis] % vector;
        p[axis] /= vector;
        Dims g(shape.size());
        // Integer division maps a position to its group, which needs each group count to divide
        // its dimension. For shape {4, 3} and groups {2, 1}, the element {3, 2} falls in group {3
        // / 2, 2 / 3} = {1, 0}.
        for (size_t d = 0; d < shape.size(); ++d) g[d] = p[d] / (shape[d] / groups[d]);
        const auto index = static_cast<int64_t>(indices[static_cast<size_t>(offsetOf(p, shape))]);
        // The table is flattened as group, then index, then vector entry. With 4 entries and no
        // vectors, group 1 and index 2 read lut[(1 · 4 + 2) · 1 + 0] = lut[6]; with one group and
        // vectors of 2, index 3 and v = 1 read lut[7].
        dense.push_back(lut[static_cast<size_t>((offsetOf(g, groups) * entries + index) * vector + v)]);
    }
    return dense;
}

// scale[b]·(data − offset[b]) with b the block of the element: scale shape B, block size S_d / B_d.
Numbers blockwiseReference(const Dims& shape, const Numbers& data, const Dims& blocks, const Numbers& scale,
                           const Numbers& offset) {
    // The results stay in double precision. A caller passes them through `rounded` when the
    // declared weight type could not hold them exactly.
    Numbers out;
    for (int64_t i = 0; i < countOf(shape); ++i) {
        Dims at = coordinatesOf(i, shape);
        // Turns the element's coordinates into its block's. For shape {4, 6} and blocks {2, 3}
        // each block is 2×2, so element 15 at {2, 3} lands in block {1, 1}, and the next line
        // flattens that to b = 1 · 3 + 1 = 4.
        for (size_t d = 0; d < shape.size(); ++d) at[d] /= shape[d] / blocks[d];
        const auto b = static_cast<size_t>(offsetOf(at, blocks));
        // An empty `offset` stands for the op's missing optional input and counts as zero;
        // otherwise it is indexed by the same block as the scale, so both must have the same
        // shape.
        out.push_back(scale[b] * (data[static_cast<size_t>(i)] - (offset.empty() ? 0 : offset[b])));
    }
    return out;
}

// Takes its values by copy, so the caller's exact numbers stay usable after a rounded version is
// made. `to` is halfOf or floatOf, applied to each element on its own.
Numbers rounded(Numbers values, double (*to)(double)) {
    for (double& v : values) v = to(v);
    return values;
}

// Deterministic small integers in [lowest, lowest + span), varying within each residue of i mod 8
// (so fields at every bit position of a byte take high and low values).
Numbers integersIn(int64_t count, int64_t lowest, int64_t span, int64_t seed) {
    // Each term of the sum is non-negative for the non-negative seeds used here, so the remainder
    // lies in [0, span) and `lowest` only shifts it. integersIn(7, 0, 16, 2) starts 6, 14, 8: the
    // sums are 6, 14 and 24, taken modulo 16.
    Numbers out;
    // Both 7i and i² repeat modulo 8 when i grows by 8, so without the i / 8 · 5 term the low
    // three bits would be the same in every run of eight elements. The division truncates first,
    // so the term steps by 5 once per run.
    for (int64_t i = 0; i < count; ++i)
        out.push_back(static_cast<double>(lowest + (i * 7 + seed * 3 + i * i + i / 8 * 5) % span));
    return out;
}

// The last argument sends the values to the weight file instead of the program text. Literals made
// without it are inline and have no entry among the writer's blob placements.
MilLiteral blob(const std::string& dtype, Dims dims, Numbers values) {
    return tensorLiteral(dtype, std::move(dims), std::move(values), true);
}

// Decides in weightProgram whether the weight can be returned in its own type; any other dtype
// string, including sub-byte ones, is treated as an integer and goes through a cast.
bool isFloatDtype(const std::string& dtype) { return dtype == "fp16" || dtype == "fp32"; }

// One decompressed weight `w` (and whatever statements make it) returned as the output "out":
// float weights as they are, integer ones cast to fp32.
ProgramBundleWriter weightProgram(const std::string& opset, std::vector<MilStatement> statements,
                                  const std::string& dtype, const Dims& dims) {
    // The statements passed in must define a value named `w` of exactly this dtype and shape,
    // because the output statement added below refers to it by that name and repeats the declared
    // type.
    ProgramBundleWriter writer;
    auto& f = writer.function("main", opset);
    // No statement of the decode tests reads x; it gives the function an input, and `run` feeds it
    // a single zero.
    f.parameters = {{"x", tensorType("fp32", {1})}};
    f.statements = std::move(statements);
    // An identity keeps an fp16 weight in fp16 up to the output, so the comparison sees the
    // decoded halves themselves and not the outcome of a later conversion.
    if (isFloatDtype(dtype)) {
        f.statements.push_back(opStatement("out", tensorType(dtype, dims), "identity", {{"x", arg("w")}}));
    } else {
        // The cast takes its target type through a named constant, which therefore has to come
        // before it in the function. The integers tested have at most 8 bits, and fp32 holds them
        // exactly.
        f.statements.push_back(constantStatement("toFloat", textLiteral("fp32")));
        f.statements.push_back(
            opStatement("out", tensorType("fp32", dims), "cast", {{"dtype", arg("toFloat")}, {"x", arg("w")}}));
    }
    f.outputs = {"out"};
    return writer;
}

// Depends on the opset of the function, not on the form of a single statement: an iOS 17 function
// that holds an input-style op is still written as v1_0.
MilSpelling spellingOf(const std::string& opset) { return opset == "ios18" ? MilSpelling::v1_3 : MilSpelling::v1_0; }

// A decompressing statement `w`: parameters as attributes before iOS 18, as literal inputs from it.
MilStatement decompress(const std::string& opset, const std::string& op, MilType result,
                        std::vector<std::pair<std::string, MilLiteral>> parameters) {
    // The result is named `w`, which is what weightProgram returns and what expectRefused looks
    // for in messages. `opset` here selects only the statement's form and may differ from the
    // enclosing function's, as the mixed-form affine and cast cases use on purpose.
    return programkit::decompressionStatement(opset, "w", std::move(result), op, std::move(parameters));
}

// One weight to decode and compare. The last of `statements` that matters must produce `w` with
// the given dtype and dims; `expected` lists its elements in row-major order, already rounded to
// what that dtype can represent, because the comparison has no tolerance.
struct DecodeCase {
    std::string label;
    std::string opset;
    std::vector<MilStatement> statements;
    std::string dtype;  // of w
    Dims dims;
    Numbers expected;
};

// Fixture that carries a program through its whole path: write a bundle below the test's root
// directory, load it, then either predict and read "out" back as doubles or check the error the
// load gave.
class DecompressionTest : public CoreMLModelTest {
protected:
    // Errors from loading or predicting are thrown through to the caller, so a case that is
    // expected to decode needs the handler in expectDecodes around this call.
    Numbers run(const ProgramBundleWriter& writer, MilSpelling spelling) {
        // A fresh number for each bundle keeps one case from being written over, or loaded from,
        // the directory of another in the same test.
        const auto bundle = writer.write(root_ / ("Case" + std::to_string(next_++) + ".mlmodelc"), spelling);
        const auto model = MLModel::load(bundle);
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({1}, {0}))}}));
        return valuesOf(*result->featureValue("out")->multiArrayValue());
    }

    // Runs the cases independently: a mismatch is a non-fatal failure and a refused load is
    // caught, so one bad case does not hide the results of those after it. The trace names the
    // case in either event.
    void expectDecodes(const std::vector<DecodeCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label + " in " + c.opset);
            try {
                // Compares whole vectors, so a wrong element count fails too. Equality is exact
                // for each double, though 0.0 and −0.0 compare equal; signs of zero are pinned
                // elsewhere, by comparing file bytes.
                EXPECT_EQ(run(weightProgram(c.opset, c.statements, c.dtype, c.dims), spellingOf(c.opset)), c.expected);
            } catch (const MLModelError& e) {
                // Without this handler a refused load would end the test at its first case; the
                // message carries the loader's reason into the report.
                ADD_FAILURE() << e.what();
            }
        }
    }

    // The load fails (generic) naming the bundle, the op, its name and its line, and `fragment`.
    void expectRefused(const std::string& label, const ProgramBundleWriter& writer, MilSpelling spelling,
                       const std::string& op, const std::string& fragment, const BundleDamage& damage = {}) {
        // The error kind and each message part are checked separately and without aborting, so a
        // wrong kind still shows which parts of the message were missing. A defaulted `damage`
        // writes the bundle as the program describes it.
        SCOPED_TRACE(label);
        const auto bundle = writer.write(root_ / ("Hostile" + std::to_string(next_++) + ".mlmodelc"), spelling, damage);
        std::string message;
        EXPECT_EQ(errorKind([&] { MLModel::load(bundle); }, &message), MLModelError::Kind::generic);
        // The middle part requires the failing statement's result to be called `w`, so programs
        // passed here must use that name for the op expected to fail. The line number after it is
        // left open, since it depends on the written text.
        for (const std::string& part : {bundle.string(), "`" + op + "` \"w\" at line ", fragment})
            EXPECT_NE(message.find(part), std::string::npos) << "no \"" << part << "\" in: " << message;
    }

    // Shared by every helper and test that numbers its bundles, and only incremented. GoogleTest
    // builds a new fixture for each test, so the count restarts at 0 each time.
    int next_ = 0;
};

// The writer's packing, pinned by hand: least significant bit first, fields crossing bytes continue
// in the next byte's low bits, int4 in two's complement. (The decode tests share the writer, so a
// fault made the same way in both would pass them.)
TEST(DecompressionWriter, PacksFieldsLeastSignificantBitFirst) {
    // Traced by hand: 1 + (7 << 3) + (2 << 6) = 185 = 0xB9, where the 2 spans the boundary and its
    // top bit, a 0, opens the second byte. There 5 starts at bit 1 and 3 at bit 4: 10 + 48 = 58 =
    // 0x3A.
    EXPECT_EQ(packedBytes(3, {1, 7, 2, 5, 3}), (Numbers{0xB9, 0x3A}));
    // 63 fills bits 0 to 5 and the 1 takes bit 6, giving 0x7F. 40 is 101000 in binary and starts
    // at bit 12: its low four bits 1000 form the high half of byte 1, 0x80, and its top bits 10
    // give 0x02.
    EXPECT_EQ(packedBytes(6, {63, 1, 40}), (Numbers{0x7F, 0x80, 0x02}));
    // Nine one-bit fields need a second byte: the first and eighth set bits 0 and 7 of byte 0,
    // which is 0x81, and the ninth sets bit 0 of byte 1. The seven bits after it stay zero.
    EXPECT_EQ(packedBytes(1, {1, 0, 0, 0, 0, 0, 0, 1, 1}), (Numbers{0x81, 0x01}));
    EXPECT_EQ(programkit::encodeBlobData("uint3", {1, 7, 2, 5, 3}), std::string("\xB9\x3A"));
    // −8 is 1000 in the low half and 7 is 0111 in the high half, giving 0x78; −1 is 1111 in the
    // low half of the next byte with zero padding above, giving 0x0F. The expected literals hold
    // no zero byte, which would end a std::string built from a C string early.
    EXPECT_EQ(programkit::encodeBlobData("int4", {-8, 7, -1}), std::string("\x78\x0F"));
}

// Encoded bytes must hold exactly the elements their shape declares, sub-byte types packed.
TEST(DecompressionWriter, EncodedBytesHoldExactlyTheirElements) {
    // `bytes` is the length handed over and `accepted` whether it is the exact length the shape
    // asks for; the contents do not matter, so the test fills them with zeros.
    struct Case {
        std::string dtype;
        Dims dims;
        size_t bytes;
        bool accepted;
    };
    // Lengths round up to whole bytes: seven uint4 take 28 bits and so 4 bytes, five uint3 take 15
    // bits and so 2, five fp16 take 10. The int8 shape is tried one byte short and one byte long,
    // since both must be rejected.
    const std::vector<Case> cases = {
        {"int8", {3, 4}, 12, true}, {"int8", {3, 4}, 11, false}, {"int8", {3, 4}, 13, false}, {"uint4", {7}, 4, true},
        {"uint4", {7}, 3, false},   {"uint3", {5}, 2, true},     {"fp16", {5}, 10, true},     {"fp16", {5}, 9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dtype + " in " + std::to_string(c.bytes) + " bytes");
        // Wrapped in a lambda so that the literal is constructed inside the assertion, where a
        // rejection by exception can be observed.
        const auto make = [&] { return encodedLiteral(c.dtype, c.dims, std::make_shared<std::string>(c.bytes, '\0')); };
        // `elements` counts values, not bytes: the 4-byte uint4 literal must report 7.
        if (c.accepted)
            EXPECT_EQ(make().encoded->elements, static_cast<uint64_t>(countOf(c.dims)));
        else
            EXPECT_THROW(make(), std::invalid_argument);
    }
    // A missing buffer is rejected like a wrong length, when the literal is made and not later
    // when a bundle is written.
    EXPECT_THROW(encodedLiteral("int8", {1}, nullptr), std::invalid_argument);
}

std::string fileBytes(const std::filesystem::path& file) {
    // Binary mode keeps the bytes untranslated, and the stream-buffer iterators below do not skip
    // whitespace as formatted reads would. A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Blobs given as their encoded bytes are written exactly as the same values given as numbers, a
// blob's placement is where its data lies in the written file, and an int8 weight of encoded data
// and scales decodes to its values.
TEST_F(DecompressionTest, EncodedBlobsAreWrittenAsTheirValuesAre) {
    struct Case {
        std::string dtype;
        Dims dims;
        Numbers values;
    };
    // The values sit at edges where two encoders could part: −65504 is the most negative finite
    // half, 0x1p-24 its smallest subnormal, 0x1p-140 a subnormal float, and −0.0 differs from 0
    // only in its sign bit, which a byte comparison sees. The packed types leave 4 and 2 padding
    // bits.
    const std::vector<Case> cases = {{"fp16", {5}, {0.5, -65504, 0x1p-24, 3.140625, 0}},
                                     {"uint4", {7}, integersIn(7, 0, 16, 2)},  // 28 bits, padded
                                     {"int8", {3, 4}, integersIn(12, -128, 256, 1)},
                                     {"uint3", {2, 5}, integersIn(10, 0, 8, 3)},
                                     {"fp32", {2, 3}, {1.5, -2.25, 0x1p-140, 7, -0.0, 1e30}}};
    // Builds the same program twice, with the same constant names in the same order, so the form
    // in which each literal was given is the only difference between the two bundles.
    const auto program = [&](bool encoded) {
        std::vector<MilStatement> statements;
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            statements.push_back(constantStatement(
                std::string("c").append(std::to_string(i)),
                encoded ? encodedLiteral(c.dtype, c.dims,
                                         std::make_shared<std::string>(programkit::encodeBlobData(c.dtype, c.values)))
                        : blob(c.dtype, c.dims, c.values)));
        }
        // weightProgram needs a `w` to return. This one is inline, so it adds nothing to the
        // weight file or to the placements counted below.
        statements.push_back(constantStatement("w", tensorLiteral("fp16", {1}, {1})));
        return weightProgram("ios18", std::move(statements), "fp16", {1});
    };
    const auto numbers = program(false).write(root_ / "Numbers.mlmodelc", MilSpelling::v1_3);
    const ProgramBundleWriter encodedWriter = program(true);
    const auto encoded = encodedWriter.write(root_ / "Encoded.mlmodelc", MilSpelling::v1_3);
    const std::string file = fileBytes(encoded / "weights" / "weight.bin");
    EXPECT_EQ(file, fileBytes(numbers / "weights" / "weight.bin"));
    // Comparing the program text as well covers what it says about the blobs, such as their types
    // and where they are stored.
    EXPECT_EQ(fileBytes(encoded / "model.mil"), fileBytes(numbers / "model.mil"));

    const auto placements = encodedWriter.blobPlacements();
    // Fatal on purpose: the loop below indexes `placements` by case number. Equality also shows
    // that there is one placement per blob, in statement order, and none for the inline `w`.
    ASSERT_EQ(placements.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].dtype);
        const auto& placed = placements[i];
        EXPECT_EQ(placed.statement, std::string("c").append(std::to_string(i)));
        EXPECT_EQ(placed.parameter, "val");
        EXPECT_EQ(placed.file, "weight.bin");
        EXPECT_EQ(placed.type.dims, cases[i].dims);
        const std::string data = programkit::encodeBlobData(cases[i].dtype, cases[i].values);
        // Must stop the test when it fails, because substr throws for a start beyond the end of
        // the string and would shorten a range that runs past it.
        ASSERT_LE(placed.dataOffset + data.size(), file.size());
        EXPECT_EQ(file.substr(placed.dataOffset, data.size()), data);
    }

    const Dims dims = {2, 4};
    const Numbers levels = integersIn(8, -128, 256, 4);
    // One scale for each of the two rows. Both are powers of two, so an 8-bit level times its
    // scale is an exact half and the reference needs no rounding.
    const Numbers scale = {0.5, -0.125};
    std::string levelBytes, scaleBytes = programkit::encodeBlobData("fp16", scale);
    // Going through int8_t first keeps the two's-complement byte, so −1 is stored as 0xFF. The
    // levels are encoded here by hand, which leaves the writer's own int8 encoding out of this
    // check.
    for (double v : levels) levelBytes += static_cast<char>(static_cast<int8_t>(v));
    expectDecodes(
        {{"int8 data and fp16 scales given encoded",
          "ios18",
          {decompress("ios18", "constexpr_blockwise_shift_scale", tensorType("fp16", dims),
                      {{"data", encodedLiteral("int8", dims, std::make_shared<std::string>(levelBytes))},
                       {"scale", encodedLiteral("fp16", {2, 1}, std::make_shared<std::string>(scaleBytes))}})},
          "fp16",
          dims,
          blockwiseReference(dims, levels, {2, 1}, scale, {})}});
}

// Writing streams each blob into its file: the weights are never held again, neither encoded a
// second time nor gathered into a whole file.
TEST_F(DecompressionTest, WritingHoldsNoWeightFileWhole) {
    // One MiB is far larger than anything else the write handles, so a second copy of the weights
    // would stand out among the allocations.
    constexpr int64_t kBytes = int64_t{1} << 20;
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(kBytes), '\x05');
    const ProgramBundleWriter writer = weightProgram(
        "ios18", {constantStatement("w", encodedLiteral("int8", {kBytes}, std::move(bytes)))}, "int8", {kBytes});
    // The result is dropped on purpose: building the weights above already allocated a whole MiB,
    // and taking the record here leaves only allocations made during the write for the next
    // reading.
    harness::takeLargestHeapAllocation();
    const auto bundle = writer.write(root_ / "Large.mlmodelc", MilSpelling::v1_3);
    // The limit is 1048576 / 16 = 65536 bytes for any single allocation, enough for stream buffers
    // and program text but a sixteenth of the weights. The file is read back only after this
    // reading, since fileBytes does hold it whole.
    EXPECT_LT(harness::takeLargestHeapAllocation(), static_cast<uint64_t>(kBytes / 16));
    const std::string file = fileBytes(bundle / "weights" / "weight.bin");
    // The single blob's data starts at byte 128 and runs to the end of the file with nothing after
    // it. This is fatal because the checks below index into the contents.
    ASSERT_EQ(file.size(), static_cast<size_t>(128 + kBytes));
    // Finding no other byte from 128 on means the data arrived complete and in place; a gap left
    // while streaming would read as zeros, not as 5.
    EXPECT_EQ(file.find_first_not_of('\x05', 128), std::string::npos);
    EXPECT_EQ(file[0], 1);  // the header counts the blob
}

// Checks scale · (q − zero point) with the axis counted from the front and from the back, with
// per-channel and shared zero points, and a widening cast. Parameters are a mix of inline literals
// and blobs, each tried in every opset.
TEST_F(DecompressionTest, AffineDequantisationAndCastInBothPlacements) {
    const Numbers q = {-128, -3, 0, 5, 127, -1, 2, 9, 100, -50, 7, 1};  // int8 [3, 4]
    const Numbers zero = {-3, 0, 4};
    const Numbers scale = {0.5, 0.25, 0x1p-7};
    Numbers perRow;  // axis 0
    // Axis 0 of [3, 4] means that i / 4 picks the channel. For example q[0] = −128 in row 0 gives
    // 0.5 · (−128 + 3) = −62.5, and q[4] = 127 in row 1 gives 0.25 · 127 = 31.75.
    for (size_t i = 0; i < q.size(); ++i) perRow.push_back(scale[i / 4] * (q[i] - zero[i / 4]));
    const Numbers u = {0, 255, 17, 128, 3, 200};  // uint8 [2, 3]
    const Numbers uScale = {0.1, 0.3, 1e-3};
    Numbers perColumn;  // axis 1 (written -1), zero point 128
    // The scale is rounded first because it is stored as fp16, and the product again because the
    // weight is fp16. For u[0] = 0 that is 0.0999755859375 · (0 − 128) = −12.796875; starting from
    // the unrounded 0.1 would give a different half.
    for (size_t i = 0; i < u.size(); ++i) perColumn.push_back(halfOf(halfOf(uScale[i % 3]) * (u[i] - 128)));
    // All of these are exact halves, the largest magnitude and the smallest subnormal included, so
    // widening to fp32 changes nothing and the source doubles as the expected output.
    const Numbers source = {0.5, -65504, 0x1p-24, 3.140625, 0};

    std::vector<DecodeCase> cases;
    for (const std::string opset : {"ios16", "ios17", "ios18"}) {
        cases.push_back({"int8 with vectors along axis 0",
                         opset,
                         {decompress(opset, "constexpr_affine_dequantize", tensorType("fp32", {3, 4}),
                                     {{"quantized_data", blob("int8", {3, 4}, q)},
                                      {"zero_point", tensorLiteral("int8", {3}, zero)},
                                      {"scale", blob("fp32", {3}, scale)},
                                      {"axis", scalarLiteral("int32", 0)}})},
                         "fp32",
                         {3, 4},
                         rounded(perRow, floatOf)});
        // The zero point is a scalar shared by all columns while the scale is a vector along the
        // axis, so the two parameters need not have the same form. Axis −1 means the last of the
        // two dimensions.
        cases.push_back({"uint8 into fp16 along the last axis",
                         opset,
                         {decompress(opset, "constexpr_affine_dequantize", tensorType("fp16", {2, 3}),
                                     {{"quantized_data", blob("uint8", {2, 3}, u)},
                                      {"zero_point", scalarLiteral("uint8", 128)},
                                      {"scale", tensorLiteral("fp16", {3}, rounded(uScale, halfOf))},
                                      {"axis", scalarLiteral("int32", -1)}})},
                         "fp16",
                         {2, 3},
                         perColumn});
        cases.push_back(
            {"a cast of fp16",
             opset,
             {decompress(opset, "constexpr_cast", tensorType("fp32", {5}),
                         {{"source_val", blob("fp16", {5}, source)}, {"output_dtype", textLiteral("fp32")}})},
             "fp32",
             {5},
             source});
    }
    // An iOS 18 function may use the iOS 16 definitions with their attributes, and parameters found
    // as inputs are read in any opset.
    cases.push_back({"attributes in an iOS 18 function",
                     "ios18",
                     {decompress("ios16", "constexpr_affine_dequantize", tensorType("fp32", {3, 4}),
                                 {{"quantized_data", blob("int8", {3, 4}, q)},
                                  {"zero_point", tensorLiteral("int8", {3}, zero)},
                                  {"scale", blob("fp32", {3}, scale)},
                                  {"axis", scalarLiteral("int32", 0)}})},
                     "fp32",
                     {3, 4},
                     rounded(perRow, floatOf)});
    // The statement takes its parameters as inputs although the function is iOS 17 and the bundle,
    // following the function's opset, is written as v1_0.
    cases.push_back({"inputs in an iOS 17 function",
                     "ios17",
                     {decompress("ios18", "constexpr_cast", tensorType("fp32", {5}),
                                 {{"source_val", blob("fp16", {5}, source)}, {"output_dtype", textLiteral("fp32")}})},
                     "fp32",
                     {5},
                     source});
    expectDecodes(cases);
}

// Here the indices arrive as a flat uint8 vector of packed fields, so the op has to take the index
// width from the table's length and the weight's shape from the separate `shape` parameter.
TEST_F(DecompressionTest, PackedPalettesOfIos16) {
    // Every index width: 1, 2, 4, 6 (fields crossing bytes) and 8 bits, each table type; 21 indices
    // leave a partial last byte for all but 8 bits.
    const Dims dims = {3, 7};
    // The 21 indices need 3, 6, 11, 16 and 21 bytes at these widths. The first four leave 3, 6, 4
    // and 2 padding bits, all fewer than a whole byte.
    const std::vector<std::pair<int, std::string>> widths = {
        {1, "fp16"}, {2, "int8"}, {4, "fp32"}, {6, "fp16"}, {8, "uint8"}};
    std::vector<DecodeCase> cases;
    for (const std::string opset : {"ios16", "ios17"}) {
        for (const auto& [bits, dtype] : widths) {
            const int64_t entries = int64_t{1} << bits;
            Numbers lut;
            // Entries are distinct within each table, so reading a wrong index changes the result.
            // The int8 table for 2 bits is −128, −91, −54, −17; in the uint8 one, 91 is odd, so e
            // · 91 modulo 256 visits each value once. The float entries are exact in fp16 and fp32
            // alike.
            for (int64_t e = 0; e < entries; ++e)
                lut.push_back(dtype == "int8"    ? static_cast<double>(e * 37 % 256 - 128)
                              : dtype == "uint8" ? static_cast<double>((e * 91) % 256)
                                                 : halfOf(static_cast<double>(e) * 0.375 - 3));
            const Numbers indices = integersIn(countOf(dims), 0, entries, bits);
            Numbers expected;
            for (double i : indices) expected.push_back(lut[static_cast<size_t>(i)]);
            // The blob's only dimension is this byte count, not the element count: for 6-bit
            // indices it is 16 bytes for 21 elements.
            const Numbers bytes = packedBytes(bits, indices);
            cases.push_back({std::to_string(bits) + "-bit indices into " + dtype,
                             opset,
                             {decompress(opset, "constexpr_lut_to_dense", tensorType(dtype, dims),
                                         {{"indices", blob("uint8", {static_cast<int64_t>(bytes.size())}, bytes)},
                                          {"lut", blob(dtype, {entries}, lut)},
                                          {"shape", tensorLiteral("uint32", {2}, {3, 7})}})},
                             dtype,
                             dims,
                             expected});
        }
    }
    expectDecodes(cases);
}

// In this form the indices keep their own shape and sub-byte type, so the index width comes from
// the type, and the table's leading dimensions say how many groups split each dimension of the
// weight.
TEST_F(DecompressionTest, GroupedAndVectorPalettesOfIos18) {
    // `shape` is that of the indices; the weight differs from it when `vector` exceeds 1. Each
    // count in `groups` must divide the matching dimension of `shape`, as paletteReference relies
    // on.
    struct Palette {
        std::string label;
        std::string indexType;
        int bits;
        Dims shape, groups;
        int64_t vector;
        int64_t axis;  // as written; -1 for the last
    };
    const std::vector<Palette> palettes = {
        {"3-bit indices crossing bytes", "uint3", 3, {4, 6}, {1, 1}, 1, 0},
        {"6-bit indices crossing bytes", "uint6", 6, {3, 5}, {1, 1}, 1, 0},
        {"a table per group of two rows", "uint2", 2, {4, 3}, {2, 1}, 1, 0},
        {"2×3 groups of 4-bit indices", "uint4", 4, {4, 6}, {2, 3}, 1, 0},
        {"vectors of 2 along axis 0", "uint1", 1, {2, 3}, {1, 1}, 2, 0},
        {"vectors of 3 along the last axis, grouped", "uint2", 2, {2, 4}, {2, 1}, 3, -1},
        {"8-bit indices", "uint8", 8, {2, 3}, {1, 1}, 1, 0},
    };
    std::vector<DecodeCase> cases;
    for (const auto& p : palettes) {
        const int64_t entries = int64_t{1} << p.bits;
        // The table is [groups…, entries, vector]. For the grouped case with vectors of 3 that is
        // [2, 1, 4, 3], or 24 values, of which each group owns 12.
        Dims lutDims = p.groups;
        lutDims.push_back(entries);
        lutDims.push_back(p.vector);
        Numbers lut;
        // Steps of 0.125 from −7 give each slot its own value, so a mix-up of group, index or
        // vector entry shows. The largest table has 256 values and ends at 24.875, still an exact
        // half.
        for (int64_t e = 0; e < countOf(lutDims); ++e) lut.push_back(halfOf(static_cast<double>(e) * 0.125 - 7));
        const Numbers indices = integersIn(countOf(p.shape), 0, entries, p.bits + 5);
        // The reference needs a real dimension number, while the statement below is given the axis
        // as written, so the op has to resolve −1 itself.
        const size_t axis = p.axis < 0 ? p.shape.size() - 1 : static_cast<size_t>(p.axis);
        Dims out = p.shape;
        // Only the vector axis grows: indices of {2, 4} with vectors of 3 along the last axis
        // declare a weight of {2, 12}.
        out[axis] *= p.vector;
        std::vector<std::pair<std::string, MilLiteral>> parameters = {{"indices", blob(p.indexType, p.shape, indices)},
                                                                      {"lut", blob("fp16", lutDims, lut)}};
        // The parameter is left out for scalar entries, so those cases also show that the op
        // decodes without it when there is no vector to place.
        if (p.vector > 1) parameters.emplace_back("vector_axis", scalarLiteral("int32", static_cast<double>(p.axis)));
        cases.push_back({p.label,
                         "ios18",
                         {decompress("ios18", "constexpr_lut_to_dense", tensorType("fp16", out), parameters)},
                         "fp16",
                         out,
                         paletteReference(p.shape, indices, p.groups, entries, p.vector, axis, lut)});
    }
    // Inputs may name constants instead of holding literals.
    const Numbers indices = integersIn(12, 0, 4, 9);
    // Rows 0 and 1 look up the first four values and rows 2 and 3 the last four: index 2 means 2
    // in the upper half of the weight and 7 in the lower.
    const Numbers lut = {0.5, -1, 2, 6, -0.25, 3, 7, -8};  // [2, 1, 4, 1]: a table per half of the rows
    // The constants precede the op that names them, and `w` is built directly as a multi-result
    // statement because its arguments are references and not the literals `decompress` takes.
    cases.push_back({"indices and table named",
                     "ios18",
                     {constantStatement("idx", blob("uint2", {4, 3}, indices)),
                      constantStatement("table", blob("fp32", {2, 1, 4, 1}, lut)),
                      multiStatement({{"w", tensorType("fp32", {4, 3})}}, "constexpr_lut_to_dense",
                                     {{"indices", arg("idx")}, {"lut", arg("table")}})},
                     "fp32",
                     {4, 3},
                     paletteReference({4, 3}, indices, {2, 1}, 4, 1, 0, lut)});
    expectDecodes(cases);
}

// The writer's palette statement, as whole-program tests use it, in each opset's form.
TEST_F(DecompressionTest, TheWritersPalettesDecodeInEveryOpset) {
    // Twenty elements, matching the count asked of integersIn below; at 4 bits they fill exactly
    // 10 bytes, and at 8 bits one byte each.
    const Dims dims = {4, 5};
    std::vector<DecodeCase> cases;
    for (const std::string opset : {"ios16", "ios17", "ios18"}) {
        for (int bits : {4, 8}) {
            Numbers table;
            // Thirds have no exact half, so the table is rounded before use; the statement and the
            // expected values then draw on the same representable numbers and the comparison can
            // be exact.
            for (int64_t e = 0; e < (int64_t{1} << bits); ++e) table.push_back(halfOf(static_cast<double>(e) / 3 - 20));
            const Numbers indices = integersIn(20, 0, int64_t{1} << bits, bits);
            Numbers expected;
            for (double i : indices) expected.push_back(table[static_cast<size_t>(i)]);
            cases.push_back({std::to_string(bits) + "-bit",
                             opset,
                             {programkit::paletteStatement(opset, "w", "fp16", dims, bits, indices, table)},
                             "fp16",
                             dims,
                             expected});
        }
    }
    expectDecodes(cases);
}

// The mask says where the stored values go and everything else is zero. The older form packs the
// mask into bytes and states the shape apart; the newer one has a uint1 mask whose own shape is
// the weight's.
TEST_F(DecompressionTest, SparseMasksInBothForms) {
    // 15 elements: the packed mask's second byte holds 7 of them.
    const Dims dims = {3, 5};
    // Eight bits are set, four in each packed byte. Bits 0, 3, 4 and 6 give 89 for the first byte
    // and bits 2, 3, 5 and 6 give 108 for the second, whose bit 7 is padding.
    const Numbers mask = {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1};
    const Numbers halfs = {0.5, -1.25, 3, 0x1p-10, -7, 2048, 0.75, -0.5};
    // Covers both ends of int4 and includes a stored 0, which must still use up its place in the
    // list: it belongs to the fourth set bit, and the values after it must not move forward.
    const Numbers nibbles = {-8, 7, -1, 0, 3, -5, 6, -2};  // int4
    // Walks the mask in row-major order and takes the next value only at a set bit, so `values`
    // must have as many entries as the mask has set bits. With `halfs`, element 0 is 0.5, elements
    // 1 and 2 are 0 and element 3 is −1.25.
    const auto dense = [&](const Numbers& values) {
        Numbers out;
        size_t next = 0;
        for (double bit : mask) out.push_back(bit != 0 ? values[next++] : 0.0);
        return out;
    };
    const Numbers bytes = packedBytes(1, mask);
    std::vector<DecodeCase> cases;
    for (const std::string opset : {"ios16", "ios17"})
        cases.push_back({"a packed mask with a partial last byte",
                         opset,
                         {decompress(opset, "constexpr_sparse_to_dense", tensorType("fp16", dims),
                                     {{"nonzero_data", blob("fp16", {8}, halfs)},
                                      {"mask", tensorLiteral("uint8", {2}, bytes)},
                                      {"shape", tensorLiteral("uint32", {2}, {3, 5})}})},
                         "fp16",
                         dims,
                         dense(halfs)});
    cases.push_back({"a uint1 mask and fp16 values",
                     "ios18",
                     {decompress("ios18", "constexpr_sparse_to_dense", tensorType("fp16", dims),
                                 {{"nonzero_data", blob("fp16", {8}, halfs)}, {"mask", blob("uint1", dims, mask)}})},
                     "fp16",
                     dims,
                     dense(halfs)});
    // The weight itself is int4 here and reaches the output through the cast to fp32, so the
    // negative values also show that the sign survives decoding and conversion.
    cases.push_back({"a uint1 mask and negative int4 values",
                     "ios18",
                     {decompress("ios18", "constexpr_sparse_to_dense", tensorType("int4", dims),
                                 {{"nonzero_data", blob("int4", {8}, nibbles)}, {"mask", blob("uint1", dims, mask)}})},
                     "int4",
                     dims,
                     dense(nibbles)});
    expectDecodes(cases);
}

// Covers blocks in two dimensions, blocks along rows only, and a single block for the whole
// tensor. The reference subtracts in double, so the cases can reach differences that the stored
// types could not hold.
TEST_F(DecompressionTest, BlockwiseScalesWithAndWithoutOffsets) {
    const Dims dims = {4, 6};
    const Numbers nibbles = integersIn(24, -8, 16, 1);  // int4, negatives included
    const Numbers bytes = integersIn(24, 0, 256, 2);
    // The six scales form a 2 by 3 grid over {4, 6}, each covering 2 rows and 3 · 2 / 3 = 2
    // columns. Element {2, 0} is in block {1, 0}, the fourth entry: scale −1 and offset −1.
    const Numbers scale23 = {0.5, 0.25, 2, -1, 0.125, 3};
    const Numbers offset23 = {-8, 7, 0, -1, 3, -4};
    // None of these is an exact half, so the uint8 case rounds them both where they are stored and
    // where the reference uses them, and then rounds the product.
    const Numbers scale41 = {0.1, 0.2, 0.3, 0.4};
    // The offsets reach both ends of uint8. In row 2 the offset 255 makes each difference zero or
    // negative, so a subtraction that wrapped in eight bits would give the wrong sign.
    const Numbers offset41 = {128, 0, 255, 17};
    // integersIn depends only on its arguments, so the int8 case may call it once for the data and
    // again for the reference and get the same numbers. That case passes an empty offset, matching
    // the input its statement leaves out.
    const std::vector<DecodeCase> cases = {
        {"int4 in 2×2 blocks with int4 offsets",
         "ios18",
         {programkit::blockwiseStatement("w", "fp32", dims, "int4", nibbles, {2, 3}, scale23, offset23)},
         "fp32",
         dims,
         rounded(blockwiseReference(dims, nibbles, {2, 3}, scale23, offset23), floatOf)},
        {"uint8 per row into fp16 with uint8 offsets",
         "ios18",
         {decompress("ios18", "constexpr_blockwise_shift_scale", tensorType("fp16", dims),
                     {{"data", blob("uint8", dims, bytes)},
                      {"scale", tensorLiteral("fp16", {4, 1}, rounded(scale41, halfOf))},
                      {"offset", tensorLiteral("uint8", {4, 1}, offset41)}})},
         "fp16",
         dims,
         rounded(blockwiseReference(dims, bytes, {4, 1}, rounded(scale41, halfOf), offset41), halfOf)},
        {"int8 per tensor without offsets",
         "ios18",
         {decompress("ios18", "constexpr_blockwise_shift_scale", tensorType("fp32", dims),
                     {{"data", blob("int8", dims, integersIn(24, -128, 256, 3))},
                      {"scale", tensorLiteral("fp32", {1, 1}, {0.375})}})},
         "fp32",
         dims,
         rounded(blockwiseReference(dims, integersIn(24, -128, 256, 3), {1, 1}, {0.375}, {}), floatOf)},
    };
    expectDecodes(cases);
}

// The two-result ops feed constexpr_sparse_to_dense through names, as converters chain them.
TEST_F(DecompressionTest, SparsePalettesAndSparseScalesChainIntoDenseWeights) {
    // This is the shape of the mask. The palette case produces a weight with twice as many rows,
    // while the scaled case keeps the shape.
    const Dims dims = {3, 4};
    const Numbers mask = {1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1};
    const int64_t set = 6;
    const Numbers sparseIndices = {3, 0, 2, 1, 1, 3};            // uint2
    const Numbers lut = {1.5, -2, 0.25, 4, -0.75, 8, 0.5, -16};  // [1, 1, 4, 2]
    Numbers denseIndices;
    // Spreads the six indices over the mask, giving 3, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0, 3. `k` moves
    // only at a set bit; the zeros in between are placeholders and not real indices.
    for (size_t i = 0, k = 0; i < mask.size(); ++i) denseIndices.push_back(mask[i] != 0 ? sparseIndices[k++] : 0);
    // Vectors along axis 0: the weight is [6, 4], each mask bit standing for two rows.
    const Numbers palette = paletteReference(dims, denseIndices, {1, 1}, 4, 2, 0, lut);
    Numbers sparsePalette;
    // The placeholders looked up entry 0 of the table, so their values must be cleared here. q / 4
    // is the output row, halving it gives the mask row, and q % 4 is the column: q = 21 reads
    // mask[9] = 0 and is cleared, while q = 23 reads mask[11] = 1 and keeps −16.
    for (size_t q = 0; q < palette.size(); ++q)
        sparsePalette.push_back(mask[(q / 4 / 2) * 4 + q % 4] != 0 ? palette[q] : 0.0);

    // Six values for the six set bits, with both int8 extremes and a stored 0. The stored 0 must
    // still be shifted and scaled: it belongs to element 7 and becomes 0.25 · (0 + 2) = 0.5.
    const Numbers data = {-3, 5, 127, -128, 0, 9};  // int8
    const Numbers scale = {0.5, 0.25};              // [1, 2]: one per half of the columns
    const Numbers offset = {1, -2};
    Numbers denseData;
    for (size_t i = 0, k = 0; i < mask.size(); ++i) denseData.push_back(mask[i] != 0 ? data[k++] : 0);
    // Scales by the element's position in the dense shape, not in the packed list: the fourth
    // value, −128, belongs to element 6 in column 2 and so uses the second block, 0.25 · (−128 +
    // 2) = −31.5.
    Numbers sparseScaled = blockwiseReference(dims, denseData, {1, 2}, scale, offset);
    // Elements outside the mask are zero in the weight, but the reference gave them scale · (0 −
    // offset), such as 0.5 · (0 − 1) = −0.5 in the first half of a row.
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] == 0) sparseScaled[i] = 0;

    // Appends the op that turns the pair into `w`. The pair must name its mask `m` and its values
    // `v`, since these names are the only link between the two statements.
    const auto chained = [&](MilStatement pair, const std::string& dtype, const Dims& out) {
        return std::vector<MilStatement>{std::move(pair),
                                         multiStatement({{"w", tensorType(dtype, out)}}, "constexpr_sparse_to_dense",
                                                        {{"mask", arg("m")}, {"nonzero_data", arg("v")}})};
    };
    // The pair's declared results follow the expansion: vectors of 2 along axis 0 turn a [3, 4]
    // mask into [6, 4] and 6 indices into 12 values. Scaling changes neither the mask's shape nor
    // the number of values.
    const std::vector<DecodeCase> cases = {
        {"a sparse palette of vectors along axis 0",
         "ios18",
         chained(multiStatement({{"m", tensorType("uint1", {6, 4})}, {"v", tensorType("fp16", {2 * set})}},
                                "constexpr_lut_to_sparse",
                                {{"indices_mask", literalArg(blob("uint1", dims, mask))},
                                 {"indices_nonzero_data", literalArg(blob("uint2", {set}, sparseIndices))},
                                 {"lut", literalArg(blob("fp16", {1, 1, 4, 2}, lut))},
                                 {"vector_axis", literalArg(scalarLiteral("int32", 0))}}),
                 "fp16", {6, 4}),
         "fp16",
         {6, 4},
         sparsePalette},
        {"sparse int8 with a scale and offset per half row", "ios18",
         chained(multiStatement({{"m", tensorType("uint1", dims)}, {"v", tensorType("fp32", {set})}},
                                "constexpr_sparse_blockwise_shift_scale",
                                {{"data_mask", literalArg(blob("uint1", dims, mask))},
                                 {"nonzero_data", literalArg(blob("int8", {set}, data))},
                                 {"scale", literalArg(tensorLiteral("fp32", {1, 2}, scale))},
                                 {"offset", literalArg(tensorLiteral("int8", {1, 2}, offset))}}),
                 "fp32", dims),
         "fp32", dims, rounded(sparseScaled, floatOf)},
    };
    expectDecodes(cases);
}

// A decompressed weight is a constant like any other: linear takes it as its weight, and every
// prediction sees the same values. y = x·Wᵀ within 1e-5 of the double reference.
TEST_F(DecompressionTest, DecompressedWeightsFeedTheOpsThatUseThem) {
    // The weight is outputs by inputs: three outputs, each combining the four inputs of a row of
    // x.
    const Dims dims = {3, 4};
    const Numbers x = {0.5, -1, 2, 0.25, -3, 1.5, 0, 4};  // [2, 4]
    const Numbers indices = integersIn(12, 0, 16, 4);
    Numbers table;
    // Quarters from −2 to 1.75 are exact in fp32, so the palette itself adds no error to the
    // products compared below.
    for (int e = 0; e < 16; ++e) table.push_back(static_cast<double>(e) / 4 - 2);
    Numbers palette;
    for (double i : indices) palette.push_back(table[static_cast<size_t>(i)]);
    const Numbers nibbles = integersIn(12, -8, 16, 6);
    const Numbers scale = {0.5, 0.25, 0.125};  // per row
    // One block per row, so each output has its own scale. The scales are powers of two and the
    // data is int4, which keeps these weights exact in fp32.
    const Numbers blockwise = blockwiseReference(dims, nibbles, {3, 1}, scale, {});
    struct Case {
        std::string label, opset;
        MilStatement weight;
        Numbers w;
    };
    const std::vector<Case> cases = {
        {"a 4-bit palette of iOS 16", "ios16",
         programkit::paletteStatement("ios16", "w", "fp32", dims, 4, indices, table), palette},
        {"a 4-bit palette of iOS 18", "ios18",
         programkit::paletteStatement("ios18", "w", "fp32", dims, 4, indices, table), palette},
        {"int4 scaled per row", "ios18",
         programkit::blockwiseStatement("w", "fp32", dims, "int4", nibbles, {3, 1}, scale), blockwise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", c.opset);
        f.parameters = {{"x", tensorType("fp32", {2, 4})}};
        f.statements = {c.weight, opStatement("out", tensorType("fp32", {2, 3}), "linear",
                                              {{"weight", arg("w")}, {"x", arg("x")}})};
        f.outputs = {"out"};
        const auto model = MLModel::load(
            writer.write(root_ / ("Linear" + std::to_string(next_++) + ".mlmodelc"), spellingOf(c.opset)));
        // The second run uses the same loaded model, so a weight that was changed or released by
        // the first prediction would show up as a difference.
        for (int prediction = 0; prediction < 2; ++prediction) {
            const auto result = model->prediction(inputs({{"x", arrayValue(floats({2, 4}, x))}}));
            const Numbers y = valuesOf(*result->featureValue("out")->multiArrayValue());
            // Fatal, since the loops below index all six outputs.
            ASSERT_EQ(y.size(), 6u);
            for (size_t r = 0; r < 2; ++r)
                for (size_t o = 0; o < 3; ++o) {
                    // Recomputes the dot product of input row r with weight row o in double. The
                    // op's own sum may round in fp32, which is why this comparison has a tolerance
                    // while the decoding cases have none.
                    double want = 0;
                    for (size_t k = 0; k < 4; ++k) want += x[r * 4 + k] * c.w[o * 4 + k];
                    EXPECT_NEAR(y[r * 3 + o], want, 1e-5) << "row " << r << ", output " << o;
                }
        }
    }
}

// Parameters that do not agree with each other or with the declared weight fail the load, naming
// the op; nothing is read outside a constant.
TEST_F(DecompressionTest, HostileParametersAreRefusedAtLoad) {
    // `fragment` is a piece of the expected message that belongs to one particular check, so a
    // load refused for some other reason does not pass the case.
    struct Case {
        std::string label;
        std::string opset;
        MilStatement statement;
        std::string fragment;
    };
    const Dims dims = {3, 7};
    const Numbers twentyOne = integersIn(21, 0, 4, 1);
    // Twenty-one 2-bit indices take 42 bits. Five bytes give only 40, one byte too few; seven give
    // 56, which leaves 14 bits of padding where less than a byte is allowed. The cases below use
    // both neighbours.
    const Numbers packed2 = packedBytes(2, twentyOne);  // 6 bytes
    const auto bytesOf = [](Numbers b) { return tensorLiteral("uint8", {static_cast<int64_t>(b.size())}, b); };
    const auto shape37 = [] { return tensorLiteral("uint32", {2}, {3, 7}); };
    const Numbers mask = {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1};  // 8 set of 15
    Numbers maskPadded = packedBytes(1, mask);
    // Bit 7 of the second byte lies beyond the 15 elements and is clear before this, so adding 128
    // sets it and changes nothing else: 108 becomes 236. The count of set bits within the shape
    // stays 8, leaving the padding as the only disagreement.
    maskPadded[1] += 128;  // the one padding bit set
    // Two shapes aim at size arithmetic. Three dimensions of 4294967295 multiply to nearly 2^96,
    // more than 64 bits hold, and a zero beside such a dimension makes the product 0, so a check
    // of the product alone would accept it. Both must report the limit.
    const std::vector<Case> cases = {
        {"an iOS 16 table of 8 entries", "ios16",
         decompress("ios16", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", bytesOf(packedBytes(3, integersIn(21, 0, 8, 1)))},
                     {"lut", tensorLiteral("fp32", {8}, integersIn(8, 0, 8, 0))},
                     {"shape", shape37()}}),
         "2, 4, 16, 64 or 256"},
        {"iOS 16 packed indices one byte short", "ios16",
         decompress("ios16", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", bytesOf(Numbers(packed2.begin(), packed2.end() - 1))},
                     {"lut", tensorLiteral("fp32", {4}, {1, 2, 3, 4})},
                     {"shape", shape37()}}),
         "need 6"},
        {"iOS 16 packed indices with a byte of padding", "ios17",
         decompress("ios17", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", bytesOf([&] {
                          // Works on a copy because `packed2` is const and other cases in the
                          // table use it at its exact length.
                          Numbers b = packed2;
                          b.push_back(0);
                          return b;
                      }())},
                     {"lut", tensorLiteral("fp32", {4}, {1, 2, 3, 4})},
                     {"shape", shape37()}}),
         "14 padding bits"},
        {"an iOS 18 table of 8 entries for 2-bit indices", "ios18",
         decompress("ios18", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", blob("uint2", dims, twentyOne)},
                     {"lut", tensorLiteral("fp32", {1, 1, 8, 1}, integersIn(8, 0, 8, 0))}}),
         "2-bit indices need 4"},
        {"table groups that do not divide the shape", "ios18",
         decompress("ios18", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", blob("uint2", dims, twentyOne)},
                     {"lut", tensorLiteral("fp32", {2, 1, 4, 1}, integersIn(8, 0, 8, 0))}}),
         "equal blocks"},
        {"a table of vectors without a vector axis", "ios18",
         decompress("ios18", "constexpr_lut_to_dense", tensorType("fp32", {3, 14}),
                    {{"indices", blob("uint2", dims, twentyOne)},
                     {"lut", tensorLiteral("fp32", {1, 1, 4, 2}, integersIn(8, 0, 8, 0))}}),
         "vector_axis"},
        {"a palette declared with another shape", "ios18",
         decompress(
             "ios18", "constexpr_lut_to_dense", tensorType("fp32", {7, 3}),
             {{"indices", blob("uint2", dims, twentyOne)}, {"lut", tensorLiteral("fp32", {1, 1, 4, 1}, {1, 2, 3, 4})}}),
         "declared"},
        {"an iOS 16 shape beyond the tensor caps", "ios16",
         decompress("ios16", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", bytesOf(packed2)},
                     {"lut", tensorLiteral("fp32", {4}, {1, 2, 3, 4})},
                     {"shape", tensorLiteral("uint32", {3}, {4294967295.0, 4294967295.0, 4294967295.0})}}),
         "exceeds the limit"},
        {"an iOS 16 shape with a zero beside a huge dimension", "ios16",
         decompress("ios16", "constexpr_lut_to_dense", tensorType("fp32", dims),
                    {{"indices", bytesOf({})},
                     {"lut", tensorLiteral("fp32", {4}, {1, 2, 3, 4})},
                     {"shape", tensorLiteral("uint32", {2}, {0, 4294967295.0})}}),
         "exceeds the limit"},
        {"a weight declared with an open dimension", "ios18",
         decompress(
             "ios18", "constexpr_lut_to_dense", tensorType("fp32", {3, -1}),
             {{"indices", blob("uint2", dims, twentyOne)}, {"lut", tensorLiteral("fp32", {1, 1, 4, 1}, {1, 2, 3, 4})}}),
         "fixed shape"},
        {"an iOS 16 mask setting 8 bits for 7 values", "ios16",
         decompress("ios16", "constexpr_sparse_to_dense", tensorType("fp32", {3, 5}),
                    {{"nonzero_data", tensorLiteral("fp32", {7}, integersIn(7, 0, 9, 0))},
                     {"mask", bytesOf(packedBytes(1, mask))},
                     {"shape", tensorLiteral("uint32", {2}, {3, 5})}}),
         "sets 8 bits for 7"},
        {"an iOS 16 mask with a padding bit set", "ios16",
         decompress("ios16", "constexpr_sparse_to_dense", tensorType("fp32", {3, 5}),
                    {{"nonzero_data", tensorLiteral("fp32", {8}, integersIn(8, 0, 9, 0))},
                     {"mask", bytesOf(maskPadded)},
                     {"shape", tensorLiteral("uint32", {2}, {3, 5})}}),
         "padding bits"},
        {"an iOS 16 mask one byte short", "ios16",
         decompress("ios16", "constexpr_sparse_to_dense", tensorType("fp32", {3, 5}),
                    {{"nonzero_data", tensorLiteral("fp32", {8}, integersIn(8, 0, 9, 0))},
                     {"mask", bytesOf({packedBytes(1, mask)[0]})},
                     {"shape", tensorLiteral("uint32", {2}, {3, 5})}}),
         "need 2"},
        {"an iOS 18 mask setting 8 bits for 9 values", "ios18",
         decompress("ios18", "constexpr_sparse_to_dense", tensorType("fp32", {3, 5}),
                    {{"nonzero_data", tensorLiteral("fp32", {9}, integersIn(9, 0, 9, 0))},
                     {"mask", blob("uint1", {3, 5}, mask)}}),
         "sets 8 bits for 9"},
        {"block scales that do not divide the data", "ios18",
         decompress("ios18", "constexpr_blockwise_shift_scale", tensorType("fp32", {4, 6}),
                    {{"data", blob("int4", {4, 6}, integersIn(24, -8, 16, 0))},
                     {"scale", tensorLiteral("fp32", {3, 1}, {1, 2, 3})}}),
         "equal blocks"},
        {"block scales of another rank", "ios18",
         decompress("ios18", "constexpr_blockwise_shift_scale", tensorType("fp32", {4, 6}),
                    {{"data", blob("int4", {4, 6}, integersIn(24, -8, 16, 0))},
                     {"scale", tensorLiteral("fp32", {2}, {1, 2})}}),
         "equal blocks"},
        {"offsets of another shape than the scales", "ios18",
         decompress("ios18", "constexpr_blockwise_shift_scale", tensorType("fp32", {4, 6}),
                    {{"data", blob("int4", {4, 6}, integersIn(24, -8, 16, 0))},
                     {"scale", tensorLiteral("fp32", {2, 1}, {1, 2})},
                     {"offset", tensorLiteral("int8", {1, 2}, {1, 2})}}),
         "differs from the scale"},
        {"an affine scale of the wrong length", "ios16",
         decompress("ios16", "constexpr_affine_dequantize", tensorType("fp32", {3, 4}),
                    {{"quantized_data", tensorLiteral("int8", {3, 4}, integersIn(12, -5, 10, 0))},
                     {"zero_point", scalarLiteral("int8", 0)},
                     {"scale", tensorLiteral("fp32", {4}, {1, 2, 3, 4})},
                     {"axis", scalarLiteral("int32", 0)}}),
         "does not fit 3 channels"},
        {"a parameter that is no constant", "ios18",
         multiStatement({{"w", tensorType("fp32", {1})}}, "constexpr_blockwise_shift_scale",
                        {{"data", arg("x")}, {"scale", literalArg(tensorLiteral("fp32", {1}, {1}))}}),
         "must be a constant"},
        {"a parameter given both as an input and as an attribute", "ios17",
         multiStatement({{"w", tensorType("fp32", {2})}}, "constexpr_cast",
                        {{"source_val", literalArg(tensorLiteral("fp16", {2}, {1, 2}))}},
                        {{"source_val", tensorLiteral("fp16", {2}, {3, 4})}, {"output_dtype", textLiteral("fp32")}}),
         "both as an input and as an attribute"},
    };
    for (const auto& c : cases) {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", c.opset);
        f.parameters = {{"x", tensorType("fp32", {1})}};
        // The output copies x and does not depend on `w`, so a refusal here shows that the op is
        // checked at load even when nothing uses its result. It also keeps the rest of the program
        // valid whatever shape `w` declares.
        f.statements = {c.statement, opStatement("out", tensorType("fp32", {1}), "identity", {{"x", arg("x")}})};
        f.outputs = {"out"};
        expectRefused(c.label, writer, spellingOf(c.opset), c.statement.op, c.fragment);
    }
}

// Checks the two ops that return a mask and values together: each has to test its own inputs,
// before a later op would combine the results.
TEST_F(DecompressionTest, ChainedPairsThatDisagreeAreRefused) {
    const Dims dims = {3, 4};
    const Numbers mask = {1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1};
    struct Case {
        std::string label;
        // The pair's first result is called `w` and not `m`, because expectRefused looks for that
        // name in the message.
        MilStatement pair;
        std::string op, fragment;
    };
    // The mask sets 6 bits against 5 indices; uint3 indices need 2^3 = 8 entries where the table
    // has 4; and 3 scales cannot split 4 columns evenly. In the last two cases the number of
    // values does match the mask, so the count is not what fails.
    const std::vector<Case> cases = {
        {"a sparse palette with 5 indices for 6 set bits",
         multiStatement({{"w", tensorType("uint1", dims)}, {"v", tensorType("fp32", {5})}}, "constexpr_lut_to_sparse",
                        {{"indices_mask", literalArg(blob("uint1", dims, mask))},
                         {"indices_nonzero_data", literalArg(blob("uint2", {5}, {0, 1, 2, 3, 0}))},
                         {"lut", literalArg(tensorLiteral("fp32", {1, 1, 4, 1}, {1, 2, 3, 4}))}}),
         "constexpr_lut_to_sparse", "sets 6 bits for 5"},
        {"a sparse palette whose table does not match the index width",
         multiStatement({{"w", tensorType("uint1", dims)}, {"v", tensorType("fp32", {6})}}, "constexpr_lut_to_sparse",
                        {{"indices_mask", literalArg(blob("uint1", dims, mask))},
                         {"indices_nonzero_data", literalArg(blob("uint3", {6}, {0, 1, 2, 3, 0, 1}))},
                         {"lut", literalArg(tensorLiteral("fp32", {1, 1, 4, 1}, {1, 2, 3, 4}))}}),
         "constexpr_lut_to_sparse", "3-bit indices need 8"},
        {"sparse scales that do not divide the mask",
         multiStatement({{"w", tensorType("uint1", dims)}, {"v", tensorType("fp32", {6})}},
                        "constexpr_sparse_blockwise_shift_scale",
                        {{"data_mask", literalArg(blob("uint1", dims, mask))},
                         {"nonzero_data", literalArg(blob("int8", {6}, {1, 2, 3, 4, 5, 6}))},
                         {"scale", literalArg(tensorLiteral("fp32", {1, 3}, {1, 2, 3}))}}),
         "constexpr_sparse_blockwise_shift_scale", "equal blocks"},
    };
    for (const auto& c : cases) {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"x", tensorType("fp32", {1})}};
        // No constexpr_sparse_to_dense follows, so the refusal can come only from the pair's own
        // op.
        f.statements = {c.pair, opStatement("out", tensorType("fp32", {1}), "identity", {{"x", arg("x")}})};
        f.outputs = {"out"};
        expectRefused(c.label, writer, MilSpelling::v1_3, c.op, c.fragment);
    }
}

// Damaged sub-byte blobs of an iOS 18 op's inputs (here a uint1 mask) are refused before the op
// sees them, naming it: a whole byte of padding, a record a byte short, data past the file's end.
TEST_F(DecompressionTest, DamagedSubByteBlobsAreRefused) {
    const Dims dims = {3, 5};
    const Numbers mask = {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1};
    // One valid program serves all the cases; the damage is handed over at each write, so the
    // cases differ only in the bytes on disk. Undamaged, the mask has 8 set bits for 8 values.
    const auto writer = weightProgram("ios18",
                                      {decompress("ios18", "constexpr_sparse_to_dense", tensorType("fp32", dims),
                                                  {{"nonzero_data", tensorLiteral("fp32", {8}, integersIn(8, 0, 9, 0))},
                                                   {"mask", blob("uint1", dims, mask)}})},
                                      "fp32", dims);
    using Blob = BundleDamage::Blob;
    // The 15 mask bits occupy 2 bytes with 1 bit of padding. A further byte makes 24 − 15 = 9 bits
    // of padding, and a record one byte short holds a single byte.
    const std::vector<std::tuple<std::string, Blob, std::string>> cases = {
        {"a byte of padding", Blob::paddingByte, "padding of 9 bits"},
        {"a byte short", Blob::size, "holds 1 bytes"},
        {"data past the end", Blob::dataPastEnd, "past the end"},
    };
    for (const auto& [label, damage, fragment] : cases) {
        BundleDamage d;
        d.blob = damage;
        expectRefused(label, writer, MilSpelling::v1_3, "constexpr_sparse_to_dense", fragment, d);
    }
}

// Decompressed weights count toward the model's constants before anything is decoded: weights
// declared larger together than the machine's memory are refused at once, without allocating them.
TEST_F(DecompressionTest, DecompressedWeightsBeyondMemoryAreRefusedBeforeDecoding) {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns −1 when it cannot tell, and a count derived from that would not exceed the
    // machine's memory.
    ASSERT_GT(pages, 0);
    // 2^30 elements of 4 bytes make 2^32 bytes, so each weight alone stays within the cap for a
    // single tensor and only their sum can be refused.
    const int64_t weightBytes = int64_t{1} << 32;  // [2^30] fp32: one tensor at its byte cap
    // The division rounds down, so one more weight already passes the physical memory and the
    // second leaves a margin. With 16 GiB this gives 16 / 4 + 2 = 6 weights, declaring 24 GiB.
    const int64_t weights = static_cast<int64_t>(pages) * pageSize / weightBytes + 2;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp32", {1})}};
    // The stored constants hold a few bytes and do not match the huge declared shape. Checking
    // them against it would give a generic error, so the resource error expected below also shows
    // that the total is counted first.
    f.statements.push_back(constantStatement("q", tensorLiteral("int8", {2}, {1, 2})));
    f.statements.push_back(constantStatement("s", tensorLiteral("fp32", {1}, {0.5})));
    // All the weights share the same two constants, so the bundle stays tiny and only the declared
    // result types add up.
    for (int64_t i = 0; i < weights; ++i)
        f.statements.push_back(
            multiStatement({{std::string("w").append(std::to_string(i)), tensorType("fp32", {int64_t{1} << 30})}},
                           "constexpr_blockwise_shift_scale", {{"data", arg("q")}, {"scale", arg("s")}}));
    f.statements.push_back(opStatement("out", tensorType("fp32", {1}), "identity", {{"x", arg("x")}}));
    f.outputs = {"out"};
    const auto bundle = writer.write(root_ / "Huge.mlmodelc", MilSpelling::v1_3);
    std::string message;
    // Unlike the refusals of bad parameters, this is a resourceLimit error: what fails is the
    // machine's capacity for the declared total, not the form of a single op.
    EXPECT_EQ(errorKind([&] { MLModel::load(bundle); }, &message), MLModelError::Kind::resourceLimit);
    EXPECT_NE(message.find("more than this machine's memory"), std::string::npos) << message;
}

}  // namespace
}  // namespace decompressiontest
}  // namespace coreml::testing
