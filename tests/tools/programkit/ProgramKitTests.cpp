// What the program kit guarantees to the tests and benchmarks that write with it: a written bundle
// loads and computes what its program says, in either spelling and with its constants inline or in
// weight files of each type; a model package of the same program compiles into a bundle that
// computes the same; every blob lies in its weight file where the writer says; and its protobuf
// messages are the wire format the runtime's reader takes apart field by field.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/runtime/Protobuf.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/PackageWriter.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/ProtobufWriter.hpp"
#include "tools/programkit/TrivialProgram.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using programkit::MilSpelling;
using programkit::ProgramBundleWriter;

// y = x · scale + offset over [1, 4], the scale and offset constants written as `constants` says.
struct ConstantCase {
    std::string label;
    std::string dtype;  // of the constants (cast to fp32 when fp16)
    // True places the values in the weight file; false writes them inline in the program text.
    bool blob = false;
    // Cases that leave this out are written in the 1.3 spelling.
    MilSpelling spelling = MilSpelling::v1_3;
};

// All scales, offsets and inputs are small binary fractions that fp16 holds exactly. The fp16
// cases can therefore be compared with the fp32 ones by plain equality; a value such as 0.1 would
// break that.
const std::vector<double> kScale{0.5, -2, 3, 0.25};
const std::vector<double> kOffset{1, 0, -1.5, 8};
const std::vector<double> kInput{2, 3, -4, 16};

// Builds the program as a list of statements in which each name is defined before it is used, and
// returns the writer unwritten. Callers can then write it as a bundle, wrap it in a package or
// change its statements first.
ProgramBundleWriter affineProgram(const ConstantCase& c) {
    using namespace programkit;
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    const MilType type = tensorType("fp32", {1, 4});
    f.parameters = {{"x", type}};
    // Adds one constant and returns the name that later statements must refer to. An fp32 constant
    // is used directly as "scale_fp32"; an fp16 one becomes "scale_fp16" followed by a cast to
    // fp32 named "scale", because mul and add work on fp32 tensors here.
    const auto constant = [&](const std::string& name, const std::vector<double>& values) {
        f.statements.push_back(constantStatement(name + "_" + c.dtype, tensorLiteral(c.dtype, {1, 4}, values, c.blob)));
        if (c.dtype == "fp32") return name + "_" + c.dtype;
        f.statements.push_back(opStatement(
            name, type, "cast", {{"x", arg(name + "_" + c.dtype)}, {"dtype", literalArg(textLiteral("fp32"))}}));
        return name;
    };
    // The declarators are evaluated left to right, so the scale's statements come before the
    // offset's. The placement test relies on that order.
    const std::string scale = constant("scale", kScale), offset = constant("offset", kOffset);
    f.statements.push_back(opStatement("scaled", type, "mul", {{"x", arg("x")}, {"y", arg(scale)}}));
    f.statements.push_back(opStatement("y", type, "add", {{"x", arg("scaled")}, {"y", arg(offset)}}));
    f.outputs = {"y"};
    return writer;
}

// Loads the bundle, runs it once on kInput and returns y as doubles. It serves both written and
// compiled bundles, so the two tests differ only in how the bundle came about.
std::vector<double> affineOutput(const std::filesystem::path& bundle) {
    const auto model = MLModel::load(bundle);
    auto x = MLMultiArray::make({1, 4}, coreml::MLMultiArrayDataType::float32);
    for (size_t i = 0; i < kInput.size(); ++i) x->setValue(static_cast<int64_t>(i), kInput[i]);
    const auto out = model->prediction(
        coreml::MLDictionaryFeatureProvider({{"x", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(x))}}));
    const auto y = out->featureValue("y")->multiArrayValue();
    std::vector<double> values;
    for (int64_t i = 0; i < y->count(); ++i) values.push_back(y->valueAt(i));
    return values;
}

// With the constants above this gives 2·0.5 + 1 = 2, 3·(−2) + 0 = −6, −4·3 − 1.5 = −13.5 and
// 16·0.25 + 8 = 12.
std::vector<double> affineExpected() {
    std::vector<double> y;
    for (size_t i = 0; i < kInput.size(); ++i) y.push_back(kInput[i] * kScale[i] + kOffset[i]);
    return y;
}

// Each label also names the bundle or package folder inside the test's directory, so labels must
// differ from one another and be usable as file names.
const std::vector<ConstantCase> kConstantCases{
    {"InlineFp32Spelling13", "fp32", false, MilSpelling::v1_3},
    {"InlineFp32Spelling10", "fp32", false, MilSpelling::v1_0},
    {"BlobFp32", "fp32", true},
    {"BlobFp16", "fp16", true},
    {"InlineFp16Spelling10", "fp16", false, MilSpelling::v1_0},
};

class ProgramKitTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own TempFolder object.
    // This member must stay declared before root_, which is initialised from it.
    harness::TempFolder folder_{"programkit-test"};
    const std::filesystem::path root_ = folder_.path();
};

TEST_F(ProgramKitTest, AWrittenBundleComputesWhatItsProgramSays) {
    for (const ConstantCase& c : kConstantCases) {
        SCOPED_TRACE(c.label);
        const auto bundle = affineProgram(c).write(root_ / (c.label + ".mlmodelc"), c.spelling);
        EXPECT_EQ(bundle, root_ / (c.label + ".mlmodelc"));
        // The weight file must exist exactly when the case asks for blobs; inline constants must
        // not leave one behind.
        EXPECT_EQ(std::filesystem::exists(bundle / "weights" / "weight.bin"), c.blob);
        EXPECT_EQ(affineOutput(bundle), affineExpected());
    }
}

TEST_F(ProgramKitTest, APackageCompilesIntoABundleThatComputesTheSame) {
    for (const ConstantCase& c : kConstantCases) {
        SCOPED_TRACE(c.label);
        const ProgramBundleWriter writer = affineProgram(c);
        // No spelling is passed here, so the two inline fp32 cases describe the same program and
        // differ only in folder name.
        const auto package = programkit::writePackage(writer, root_ / (c.label + ".mlpackage"));
        EXPECT_TRUE(std::filesystem::is_regular_file(package / "Manifest.json"));
        // compileModel returns where the compiled bundle lies, and that bundle goes through the
        // same load and prediction as a directly written one.
        EXPECT_EQ(affineOutput(MLModel::compileModel(package)), affineExpected());
    }
}

// Every blob's data lies at its placement's offset, in the bytes encodeBlobData gives its values.
TEST_F(ProgramKitTest, BlobsLieWhereThePlacementsSay) {
    ConstantCase c{"Placements", "fp16", true};
    ProgramBundleWriter writer = affineProgram(c);
    auto& statements = writer.functions.front().statements;
    // The extra constant is read by no other statement. Being first and only three bytes long, it
    // forces padding before the next blob if that one is to start on a multiple of 64.
    statements.insert(
        statements.begin(),
        programkit::constantStatement("unused_int8", programkit::tensorLiteral("int8", {3}, {-128, 0, 127}, true)));
    const auto bundle = writer.write(root_ / "Placements.mlmodelc", MilSpelling::v1_3);
    const auto placements = writer.blobPlacements();
    // An assertion that stops the test, because the loop below indexes the expected list by
    // placement.
    ASSERT_EQ(placements.size(), 3u);
    // Listed in statement order: the inserted int8 constant, then scale, then offset.
    const std::vector<std::pair<std::string, std::vector<double>>> expected{
        {"int8", {-128, 0, 127}}, {"fp16", kScale}, {"fp16", kOffset}};
    const std::string file = harness::TempFolder::read(bundle / "weights" / "weight.bin");
    for (size_t i = 0; i < placements.size(); ++i) {
        SCOPED_TRACE(placements[i].statement);
        EXPECT_EQ(placements[i].file, "weight.bin");
        EXPECT_EQ(placements[i].parameter, "val");
        EXPECT_EQ(placements[i].dataOffset % 64, 0u);
        const std::string data = programkit::encodeBlobData(expected[i].first, expected[i].second);
        // This must stop the test too: substr throws when the offset lies past the end of the
        // file, and cuts the data short when only part of it fits.
        ASSERT_LE(placements[i].dataOffset + data.size(), file.size());
        EXPECT_EQ(file.substr(placements[i].dataOffset, data.size()), data);
    }
}

// Each kind of output of a trivial program in each element type: zeros, values (beyond 64 of them
// in a weight file) with zeros after them, and an input handed back; a copy of no input of its
// shape and type, and more values than elements, are refused.
TEST_F(ProgramKitTest, TrivialProgramsAnswerZerosValuesAndTheirInputs) {
    using programkit::writeTrivialProgram;
    // Seventy values pass the limit of 64 and so go to the weight file. They run from −3 to 66,
    // whole numbers that float16 holds exactly.
    std::vector<double> many(70);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) - 3;
    // Each output is a description, then optional values, then optionally the name of the input to
    // hand back. With neither values nor a name it answers zeros, and with fewer values than
    // elements the rest are zeros.
    const auto model =
        MLModel::load(writeTrivialProgram(root_ / "Trivial.mlmodelc", {{"a", {1, 3}}, {"ids", {2}, "int32"}},
                                          {{{"zeros", {1, 2}, "float16"}},
                                           {{"few", {1, 4}}, {1.5, -2}},
                                           {{"many", {1, 80}, "float16"}, many},
                                           {{"counts", {3}, "int32"}, {7, 9, 11}},
                                           {{"back", {1, 3}}, {}, "a"},
                                           {{"idsBack", {2}, "int32"}, {}, "ids"}}));
    auto a = MLMultiArray::make({1, 3}, coreml::MLMultiArrayDataType::float32);
    auto ids = MLMultiArray::make({2}, coreml::MLMultiArrayDataType::int32);
    for (int64_t i = 0; i < 3; ++i) a->setValue(i, 0.25 * static_cast<double>(i + 1));
    ids->setValue(0, 5);
    ids->setValue(1, -6);
    const auto out = model->prediction(
        coreml::MLDictionaryFeatureProvider({{"a", coreml::MLFeatureValue::featureValueWithMultiArray(a)},
                                             {"ids", coreml::MLFeatureValue::featureValueWithMultiArray(ids)}}));
    // Reads an output as doubles whatever its element type, so one comparison serves float16,
    // float32 and int32 alike.
    const auto values = [&](const std::string& name) {
        const auto array = out->featureValue(name)->multiArrayValue();
        std::vector<double> v;
        for (int64_t i = 0; i < array->count(); ++i) v.push_back(array->valueAt(i));
        return v;
    };
    EXPECT_EQ(values("zeros"), (std::vector<double>{0, 0}));
    EXPECT_EQ(values("few"), (std::vector<double>{1.5, -2, 0, 0}));
    std::vector<double> manyExpected = many;
    // The output has 80 elements and 70 values were given, so ten zeros follow.
    manyExpected.resize(80, 0.0);
    EXPECT_EQ(values("many"), manyExpected);
    EXPECT_EQ(values("counts"), (std::vector<double>{7, 9, 11}));
    EXPECT_EQ(values("back"), (std::vector<double>{0.25, 0.5, 0.75}));
    EXPECT_EQ(values("idsBack"), (std::vector<double>{5, -6}));
    // The comparisons above see only doubles and would not notice a wrong element type, so the
    // type is checked separately.
    EXPECT_EQ(out->featureValue("zeros")->multiArrayValue()->dataType(), coreml::MLMultiArrayDataType::float16);
    EXPECT_EQ(out->featureValue("counts")->multiArrayValue()->dataType(), coreml::MLMultiArrayDataType::int32);

    // Four refusals, each with one thing wrong: an input name that does not exist, a shape of four
    // elements against three, float16 against the input's default type, and three values for two
    // elements.
    EXPECT_THROW(writeTrivialProgram(root_ / "NoSuchInput.mlmodelc", {{"a", {1, 3}}}, {{{"b", {1, 3}}, {}, "c"}}),
                 std::invalid_argument);
    EXPECT_THROW(writeTrivialProgram(root_ / "OtherShape.mlmodelc", {{"a", {1, 3}}}, {{{"b", {1, 4}}, {}, "a"}}),
                 std::invalid_argument);
    EXPECT_THROW(
        writeTrivialProgram(root_ / "OtherType.mlmodelc", {{"a", {1, 3}}}, {{{"b", {1, 3}, "float16"}, {}, "a"}}),
        std::invalid_argument);
    EXPECT_THROW(writeTrivialProgram(root_ / "TooMany.mlmodelc", {{"a", {1, 3}}}, {{{"b", {2}}, {1, 2, 3}}}),
                 std::invalid_argument);
}

TEST(ProtobufWriterTest, VarintsTakeTheirKnownBytes) {
    // Seven bits go into each byte, lowest first, with the top bit set while more follow. For 300
    // the low seven bits are 0x2c, written as 0xac, and the remaining 2 follows. The largest
    // 64-bit value needs nine full bytes and a tenth for its last bit. Zero is built with an
    // explicit length because a plain literal would end at its NUL and give an empty string.
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {0, std::string(1, '\0')}, {1, "\x01"},       {127, "\x7f"},
        {128, "\x80\x01"},         {300, "\xac\x02"}, {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
    };
    for (const auto& [value, bytes] : cases) EXPECT_EQ(programkit::protoVarint(value), bytes) << value;
    // A key is the field number shifted left by three, combined with the wire type: 2 · 8 + 2 =
    // 18, or 0x12.
    EXPECT_EQ(programkit::protoKey(2, 2), "\x12");
}

// A message of every wire type, a nested one and a map entry, read back by the runtime's reader.
TEST(ProtobufWriterTest, MessagesReadBackFieldByField) {
    using coreml::runtime::protobuf::Field;
    using coreml::runtime::protobuf::Reader;
    using coreml::runtime::protobuf::WireType;
    // The same inner message is used as field 6 and as the map value in field 7, so the loop below
    // can check both with one body.
    programkit::ProtoMessage inner;
    inner.varint(1, 7).bytes(2, "in");
    programkit::ProtoMessage message;
    message.varint(1, 300)
        .signedVarint(2, -5)
        .fixed32(3, 0x3f800000u)
        .fixed64(4, 0x4000000000000000ull)
        .bytes(5, std::string("a\0b", 3))
        .message(6, inner)
        .mapEntry(7, "key", inner);
    Reader reader(message.encoded());
    // One Field is reused throughout. Each call to next fills it with the following field, so a
    // value has to be read before moving on.
    Field field;
    ASSERT_TRUE(reader.next(field));
    EXPECT_EQ(field.number, 1u);
    EXPECT_EQ(reader.varint(field), 300u);
    ASSERT_TRUE(reader.next(field));
    EXPECT_EQ(reader.int64(field), -5);
    ASSERT_TRUE(reader.next(field));
    // The bits 0x3f800000 are 1.0 as a float, and 0x4000000000000000 below is 2.0 as a double.
    EXPECT_EQ(reader.fixedFloat(field), 1.0f);
    ASSERT_TRUE(reader.next(field));
    EXPECT_EQ(reader.fixedDouble(field), 2.0);
    ASSERT_TRUE(reader.next(field));
    // The explicit length of three keeps the NUL in the middle; without it the comparison would
    // stop after "a".
    EXPECT_EQ(reader.bytes(field), std::string_view("a\0b", 3));
    for (const uint32_t number : {6u, 7u}) {
        ASSERT_TRUE(reader.next(field));
        EXPECT_EQ(field.number, number);
        EXPECT_EQ(field.wire, WireType::bytes);
        Reader nested = reader.nested(field);
        Field part;
        // A map entry is itself a message with the key as field 1 and the value as field 2, so
        // field 7 needs one more level of unwrapping before its contents match field 6.
        if (number == 7) {
            ASSERT_TRUE(nested.next(part));
            EXPECT_EQ(nested.bytes(part), "key");
            ASSERT_TRUE(nested.next(part));
            EXPECT_EQ(part.number, 2u);
            nested = nested.nested(part);
        }
        ASSERT_TRUE(nested.next(part));
        EXPECT_EQ(nested.varint(part), 7u);
        ASSERT_TRUE(nested.next(part));
        EXPECT_EQ(nested.bytes(part), "in");
        // The nested reader must stop at the end of its own bytes and not run on into the outer
        // message's next field.
        EXPECT_FALSE(nested.next(part));
    }
    EXPECT_FALSE(reader.next(field));
}

}  // namespace
