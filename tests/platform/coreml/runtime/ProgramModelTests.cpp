// ML-program bundles behind MLModel: backend choice, descriptions, functions, constants of every
// weight type, states and the prediction rules MLModel keeps for both backends.
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "platform/coreml/runtime/MemoryLimit.hpp"
#include "tests/platform/coreml/runtime/CgroupRows.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/MemoryCgroup.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/ProgramBuilder.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by a macro, Clang by __has_feature. The second is asked in a
// nested #if because a preprocessor that lacks __has_feature could not parse the call, even behind
// a defined() on the same line. Either way one name is left for the code below to test.
#define PROGRAM_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROGRAM_TESTS_SANITIZED 1
#endif
#endif
#ifdef PROGRAM_TESTS_SANITIZED
// The sanitizer's runtime has it; not every compiler ships the header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace coreml::testing {
namespace {

// Tests that loop over this write the same program in each spelling and expect the same results.
// The two bundles stand side by side under one root, so the loops put the spelling's name into the
// folder name.
constexpr MilSpelling kBothSpellings[] = {MilSpelling::v1_0, MilSpelling::v1_3};

// Used for trace labels and for bundle folder names. Whatever is not v1_0 reads as 1.3, so a
// spelling added to kBothSpellings needs a name of its own here, or two bundles of one test would
// go to the same path.
std::string spellingName(MilSpelling spelling) { return spelling == MilSpelling::v1_0 ? "1.0" : "1.3"; }

// y = x through a cast to fp16 and back, with a flexible last dimension; h the fp16 value.
ProgramBundleWriter roundTripProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1, -1})}};
    // Each cast takes its target type from a string constant bound by a statement of its own. The
    // identity between the casts gives the half-precision value a second name, h2, which is
    // returned beside y, so a test can look at the rounded value both before and after it is
    // widened.
    f.statements = {
        constantStatement("to16", textLiteral("fp16")),
        opStatement("h", tensorType("fp16", {1, -1}), "cast", {{"dtype", arg("to16")}, {"x", arg("x")}}),
        opStatement("h2", tensorType("fp16", {1, -1}), "identity", {{"x", arg("h")}}),
        constantStatement("to32", textLiteral("fp32")),
        opStatement("y", tensorType("fp32", {1, -1}), "cast", {{"dtype", arg("to32")}, {"x", arg("h2")}}),
    };
    f.outputs = {"y", "h2"};
    // The three parts are the default shape, the enumerated shapes (none here) and one range for
    // each dimension. The second dimension may be 1 to 4, so a length of 3 is taken and a length
    // of 5 refused; PredictionRulesHoldOverPrograms relies on both ends of that.
    writer.inputMetadata["x"] = {{1, 2}, {}, {{1, 1}, {1, 4}}};
    return writer;
}

// A program of many small statements, as a vocoder's or a decoder's body is: per layer a bias kept in
// the weight file, a scalar, a shape and two literals bound in place, read by four ops over one row.
ProgramBundleWriter manyStatementsProgram(int layers) {
    using Dims = programkit::ProgramBuilder::Dims;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp16", {1, 64})}};
    // A fixed seed, so two calls with the same layer count start from the same random state and a
    // measurement can be repeated.
    std::mt19937 random(11);
    programkit::ProgramBuilder p(f, random, programkit::ProgramWeightPrecision::fp16, 1, false);
    const Dims row{1, 64};
    // h holds the name of the latest value. Each builder call reads it and returns the name of its
    // own result, so the layers form one chain and no op is left without a reader: the last h
    // feeds y.
    std::string h = "x";
    for (int layer = 0; layer < layers; ++layer) {
        h = p.binary("add", h, p.vector("b", 64, 0.0, "layer.bias"), row);
        h = p.binary("mul", h, p.scalar(0.5), row);
        h = p.reshape(h, row);
        // The bounds are literals inside the op's arguments, not constants with statements of
        // their own, so this step adds one statement where the add, the mul and the reshape add
        // two each.
        h = p.op("clip", row, "clip",
                 {{"alpha", literalArg(scalarLiteral("fp16", -4))},
                  {"beta", literalArg(scalarLiteral("fp16", 4))},
                  {"x", arg(h)}});
    }
    // One statement outside the layers, giving the last value the fixed name that the outputs
    // list. It is the + 1 in the statement count of ALoadedProgramHoldsLittleBesideItsConstants.
    p.named("y", row, "identity", {{"x", arg(h)}});
    f.outputs = {"y"};
    return writer;
}
// Three constants (bias, scalar, shape) and four ops (add, mul, reshape, clip). It must follow
// manyStatementsProgram: an op added to the loop there and not counted here would make the
// allowance per statement tighter than it says.
constexpr int64_t kStatementsPerLayer = 7;

// What the heap holds now: the sanitizer's count of the bytes allocated, else the C library's.
int64_t heapBytesHeld() {
#ifdef PROGRAM_TESTS_SANITIZED
    // Signed, because callers subtract two readings and the later one may be the smaller.
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // glibc serves large blocks by mapping them directly and leaves those out of uordblks, so
    // hblkhd is added. Without it a large arena or constant would not show in the difference of
    // two readings.
    const struct mallinfo2 figures = mallinfo2();
    return static_cast<int64_t>(figures.uordblks + figures.hblkhd);
#endif
}

// Adds only the writing of program bundles to the shared fixture, whose root folder and helpers
// for inputs and errors the tests below use directly.
class ProgramModelTest : public CoreMLModelTest {
protected:
    // Puts the bundle under the test's root and returns the path to load. A test that writes
    // several must give each its own name, which is why the loops below number theirs. The
    // spelling is v1_3 unless the caller says otherwise, and no damage is done by default.
    std::filesystem::path write(const ProgramBundleWriter& writer, const std::string& name,
                                MilSpelling spelling = MilSpelling::v1_3, const BundleDamage& damage = {}) {
        return writer.write(root_ / name, spelling, damage);
    }
};

TEST_F(ProgramModelTest, BothSpellingsRunOneProgramAlike) {
    const double tie = 1.0 + 0x1p-11;  // between two halves: to even gives 1
    for (MilSpelling spelling : kBothSpellings) {
        SCOPED_TRACE(spellingName(spelling));
        const auto model = MLModel::load(write(roundTripProgram(), "RoundTrip" + spellingName(spelling) + ".mlmodelc", spelling));
        // Halves near 1 are 2^-10 apart. The first value lies midway between 1 and 1 + 2^-10 and
        // goes to 1, whose last bit is even. The second, 1 + 3·2^-11, lies midway between 1 +
        // 2^-10 and 1 + 2^-9 and goes up to the even 1 + 2^-9. 70000 is beyond the largest half,
        // 65504, and becomes infinity.
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {tie, 1.0 + 3 * 0x1p-11, 70000}))}}));
        EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()),
                  (std::vector<double>{1.0, 1.0 + 0x1p-9, INFINITY}));
        // The fp16 output is handed over as float16, not widened, and its open dimension takes the
        // length of the input, 3, rather than the metadata's default of 2.
        const auto h = result->featureValue("h2")->multiArrayValue();
        EXPECT_EQ(h->dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(h->shape(), (std::vector<int64_t>{1, 3}));
    }
}

TEST_F(ProgramModelTest, BackendChoice) {
    struct Case {
        const char* label;
        // Builds whatever the case needs at the path it is given and returns the path to open. The
        // case called nothing creates no file at all and just hands the path back.
        std::function<std::filesystem::path(const std::filesystem::path&)> make;
        std::optional<MLModelError::Kind> failure;  // nullopt: loads
    };
    // Gives back p itself, not what bundle returns, so it counts on bundle placing its folder
    // under root_ by that name. The next case builds on it by adding a file to the same folder.
    const auto standIn = [this](const std::filesystem::path& p) {
        bundle(p.filename().string(), copyBundle());
        return p;
    };
    // The kinds draw a line between three situations: a path that does not exist is io, something
    // that exists but holds nothing this runtime can run is backendUnavailable, and a program that
    // was recognised but cannot be parsed is generic.
    const std::vector<Case> cases = {
        {"a stand-in description", standIn, std::nullopt},
        {"a stand-in with a marker-only model.mil",
         [&](const std::filesystem::path& p) {
             standIn(p);
             folder_.write(p.filename() / "model.mil", "FlexibleShapeInformation");
             return p;
         },
         std::nullopt},
        {"a program", [&](const std::filesystem::path& p) { return roundTripProgram().write(p, MilSpelling::v1_0); }, std::nullopt},
        {"a neural network",
         [&](const std::filesystem::path& p) {
             // Both files are there so that the folder looks like a compiled neural network and
             // not like an incomplete folder. The contents are placeholders, and the expected kind
             // is that of a missing backend, not of a malformed bundle.
             folder_.write(p.filename() / "model.espresso.net", "{}");
             folder_.write(p.filename() / "coremldata.bin", "x");
             return p;
         },
         MLModelError::Kind::backendUnavailable},
        {"an empty folder",
         [&](const std::filesystem::path& p) {
             std::filesystem::create_directories(p);
             return p;
         },
         MLModelError::Kind::backendUnavailable},
        {"a file", [&](const std::filesystem::path& p) { return folder_.write(p.filename(), "model"); },
         MLModelError::Kind::backendUnavailable},
        {"nothing", [](const std::filesystem::path& p) { return p; }, MLModelError::Kind::io},
        {"a malformed program",
         [&](const std::filesystem::path& p) {
             // The text opens as a program does and breaks off inside the parameter list. That is
             // enough to choose the program backend, so the failure is reported as a malformed
             // bundle, unlike the marker-only file above.
             folder_.write(p.filename() / "model.mil", "program(1.0)\n{\n  func main<ios17>(");
             return p;
         },
         MLModelError::Kind::generic},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter keeps the paths apart, so no case finds files left by the one before. That
        // matters most for the empty folder and for the path that must not exist.
        const auto path = c.make(root_ / ("Choice" + std::to_string(n++) + ".mlmodelc"));
        if (!c.failure) {
            EXPECT_NO_THROW(MLModel::load(path));
            continue;
        }
        std::string message;
        // The failing cases only open the asset, so the refusal has to come from there and not
        // wait for MLModel::load. The message must also name the path, which is what tells a user
        // with several models which one was meant.
        EXPECT_EQ(errorKind([&] { MLModelAsset::fromURL(path); }, &message), *c.failure);
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    }
}

// A bundle shaped as the hub's: enumerated shapes on two inputs, a ranged one, an output known
// only at run time, a scalar and creator metadata.
ProgramBundleWriter hubShapedProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    // The four parameters differ on purpose: one open dimension after fixed ones, two inputs with
    // an open length, and a scalar. No statement reads mask, so its values never matter and only
    // its declared shapes are tested.
    f.parameters = {{"mel", tensorType("fp16", {1, 80, -1})},
                    {"mask", tensorType("int32", {1, -1})},
                    {"tokens", tensorType("int32", {1, -1})},
                    {"step", tensorType("int32", {})}};
    f.statements = {
        opStatement("encoded", tensorType("fp16", {1, 80, -1}), "identity", {{"x", arg("mel")}}),
        opStatement("ids", tensorType("int32", {1, -1}), "identity", {{"x", arg("tokens")}}),
        opStatement("now", tensorType("int32", {}), "identity", {{"x", arg("step")}}),
    };
    f.outputs = {"encoded", "ids", "now"};
    // The lists of mel and mask are paired by position: 100 goes with 100 and 200 with 200. Both
    // have two entries because lists of different lengths are refused at load, as the Uneven
    // bundle further down shows.
    writer.inputMetadata["mel"] = {{1, 80, 100}, {{1, 80, 100}, {1, 80, 200}}, {}};
    writer.inputMetadata["mask"] = {{1, 100}, {{1, 100}, {1, 200}}, {}};
    // An upper bound of -1 means unbounded. The description turns it into the largest int64, and a
    // prediction may then pass any length from 1 up.
    writer.inputMetadata["tokens"] = {{1, 1}, {}, {{1, 1}, {1, -1}}};
    writer.userDefinedMetadata = {{"com.github.apple.coremltools.version", "8.1"}, {"sample_rate", "16000"}};
    writer.author = "tests";
    return writer;
}

TEST_F(ProgramModelTest, HubShapedBundlesAreDescribedAsThePlatformDoes) {
    const auto model = MLModel::load(write(hubShapedProgram(), "Hub.mlmodelc", MilSpelling::v1_0));
    const MLModelDescription& d = model->modelDescription();
    const auto& mel = *d.inputDescriptionsByName.at("mel").multiArrayConstraint;
    EXPECT_EQ(mel.dataType, MLMultiArrayDataType::float16);
    // The shape of a constraint is the default from the metadata. What may be fed is told by the
    // shape constraint beside it.
    EXPECT_EQ(mel.shape, (std::vector<int64_t>{1, 80, 100}));
    EXPECT_EQ(mel.shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
    EXPECT_EQ(mel.shapeConstraint.enumeratedShapes, (std::vector<std::vector<int64_t>>{{1, 80, 100}, {1, 80, 200}}));
    const auto& tokens = *d.inputDescriptionsByName.at("tokens").multiArrayConstraint;
    EXPECT_EQ(tokens.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    // An assertion rather than an expectation, since the next lines index the second range and
    // must not run on a shorter list.
    ASSERT_EQ(tokens.shapeConstraint.sizeRangeForDimension.size(), 2u);
    EXPECT_EQ(tokens.shapeConstraint.sizeRangeForDimension[1].minimum, 1);
    EXPECT_EQ(tokens.shapeConstraint.sizeRangeForDimension[1].maximum, std::numeric_limits<int64_t>::max());
    // A scalar of the program is described as an array of shape [1], and fed and returned as one:
    // step is passed below with one element, and now comes back with the same shape.
    EXPECT_EQ(d.inputDescriptionsByName.at("step").multiArrayConstraint->shape, (std::vector<int64_t>{1}));
    const auto& encoded = *d.outputDescriptionsByName.at("encoded").multiArrayConstraint;
    // An output with a dimension known only at run time has no single shape to report, so its
    // shape is empty. The ranges still tell what is known: the fixed 80 appears as a lower bound
    // of 80, the open dimension as one of 0.
    EXPECT_TRUE(encoded.shape.empty());
    EXPECT_EQ(encoded.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    EXPECT_EQ(encoded.shapeConstraint.sizeRangeForDimension[1].minimum, 80);
    EXPECT_EQ(encoded.shapeConstraint.sizeRangeForDimension[2].minimum, 0);
    EXPECT_EQ(d.outputDescriptionsByName.at("now").multiArrayConstraint->shape, (std::vector<int64_t>{1}));
    EXPECT_EQ(d.metadata.author, "tests");
    EXPECT_EQ(d.metadata.creatorDefined.at("sample_rate"), "16000");
    EXPECT_TRUE(d.stateDescriptionsByName.empty());

    const auto mask = [](int64_t n) {
        auto a = MLMultiArray::make({1, n}, MLMultiArrayDataType::int32);
        return arrayValue(a);
    };
    const auto mel100 = arrayValue(floats({1, 80, 100}, {}, MLMultiArrayDataType::float16));
    const auto mel200 = arrayValue(floats({1, 80, 200}, {}, MLMultiArrayDataType::float16));
    const auto step = arrayValue(floats({1}, {7}, MLMultiArrayDataType::int32));
    const auto tokens3 = arrayValue(floats({1, 3}, {5, 6, 7}, MLMultiArrayDataType::int32));
    // Both enumerated inputs use their second shape, and the three tokens fall in the unbounded
    // range. The lengths differ from every default, so the result's shape shows that the shapes
    // fed were used and not those of the description.
    const auto result = model->prediction(inputs({{"mel", mel200}, {"mask", mask(200)}, {"tokens", tokens3}, {"step", step}}));
    EXPECT_EQ(result->featureValue("encoded")->multiArrayValue()->shape(), (std::vector<int64_t>{1, 80, 200}));
    EXPECT_EQ(valuesOf(*result->featureValue("ids")->multiArrayValue()), (std::vector<double>{5, 6, 7}));
    EXPECT_EQ(valuesOf(*result->featureValue("now")->multiArrayValue()), (std::vector<double>{7}));
    // Enumerated inputs of two indices, or a shape outside a constraint: refused before anything runs.
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({{"mel", mel100}, {"mask", mask(200)}, {"tokens", tokens3}, {"step", step}})); }),
              MLModelError::Kind::featureType);
    // 150 is in neither entry of mask's list. The case before it used two listed shapes that stand
    // at different positions; here one of the shapes is not listed at all.
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({{"mel", mel100}, {"mask", mask(150)}, {"tokens", tokens3}, {"step", step}})); }),
              MLModelError::Kind::featureType);
    EXPECT_EQ(errorKind([&] {
                  // The length of 3 is fine for tokens, but the first dimension has the range 1..1
                  // and 2 lies outside it. A range holds for fixed dimensions as much as for the
                  // open one.
                  model->prediction(inputs({{"mel", mel100}, {"mask", mask(100)}, {"tokens", arrayValue(floats({2, 3}, {}, MLMultiArrayDataType::int32))}, {"step", step}}));
              }),
              MLModelError::Kind::featureType);
}

TEST_F(ProgramModelTest, MetadataThatContradictsTheProgramIsMalformed) {
    struct Case {
        const char* label;
        programkit::MilInputMetadata mel;
        MLModelError::Kind kind;
    };
    // The program declares mel as [1, 80, ?]. So 81 contradicts the fixed 80, two ranges cannot
    // describe three dimensions, a default length of 9 lies outside 1..4, and a second range of
    // 1..64 leaves out the 80 that the program insists on.
    const std::vector<Case> cases = {
        {"another rank", {{1, 100}, {{1, 100}}, {}}, MLModelError::Kind::generic},
        {"a fixed dimension contradicted", {{1, 81, 100}, {{1, 81, 100}}, {}}, MLModelError::Kind::generic},
        {"a range of another rank", {{1, 80, 5}, {}, {{1, 1}, {1, -1}}}, MLModelError::Kind::generic},
        {"a default outside the range", {{1, 80, 9}, {}, {{1, 1}, {80, 80}, {1, 4}}}, MLModelError::Kind::generic},
        {"a range whose upper bound excludes a fixed dimension",
         {{1, 80, 5}, {}, {{1, 1}, {1, 64}, {1, -1}}},
         MLModelError::Kind::generic},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto writer = hubShapedProgram();
        writer.inputMetadata["mel"] = c.mel;
        // mask lists two shapes. Left beside a mel that lists one or none, it would bring in a
        // second question, that of unequal lists, and the case would no longer be about mel's own
        // metadata. The unequal lists have their own check below.
        writer.inputMetadata.erase("mask");
        EXPECT_EQ(errorKind([&] { MLModel::load(write(writer, "Contradicted" + std::to_string(n++) + ".mlmodelc")); }), c.kind);
    }
    // A fixed input described with another shape: the program's shape is the one fed, so the
    // description lies, and it is refused naming the input.
    {
        ProgramBundleWriter fixed;
        auto& f = fixed.function();
        f.parameters = {{"audio", tensorType("fp32", {1, 24})}};
        f.statements = {opStatement("y", tensorType("fp32", {1, 24}), "identity", {{"x", arg("audio")}})};
        f.outputs = {"y"};
        // The program fixes 24 samples and the metadata says 16. Nothing here is open, so the two
        // cannot be reconciled by taking one as a default of the other.
        fixed.inputMetadata["audio"] = {{1, 16}, {}, {}};
        std::string message;
        EXPECT_EQ(errorKind([&] { MLModel::load(write(fixed, "FixedContradicted.mlmodelc")); }, &message),
                  MLModelError::Kind::generic);
        EXPECT_NE(message.find("\"audio\""), std::string::npos) << message;
        // The counterpart: the same program loads once the numbers agree, so the refusal above
        // came from the shape alone.
        fixed.inputMetadata["audio"] = {{1, 24}, {}, {}};
        EXPECT_NO_THROW(MLModel::load(write(fixed, "FixedAgreed.mlmodelc")));
    }
    // Two enumerated inputs listing different numbers of shapes.
    auto writer = hubShapedProgram();
    // mask now lists three shapes and mel two, so the third mask would have no mel to go with it.
    writer.inputMetadata["mask"].enumeratedShapes.push_back({1, 300});
    EXPECT_EQ(errorKind([&] { MLModel::load(write(writer, "Uneven.mlmodelc")); }), MLModelError::Kind::generic);
    // Features of types this runtime cannot serve.
    for (const char* dtype : {"int8", "bool", "fp64"}) {
        ProgramBundleWriter unusual;
        auto& f = unusual.function();
        f.parameters = {{"x", tensorType(dtype, {2})}};
        f.statements = {opStatement("y", tensorType(dtype, {2}), "identity", {{"x", arg("x")}})};
        f.outputs = {"y"};
        std::string message;
        // The program itself is well formed, so the kind is that of something the runtime does not
        // offer, not of a malformed bundle. The input and the output have the same type, and it is
        // the input that the message has to name.
        EXPECT_EQ(errorKind([&] { MLModel::load(write(unusual, std::string("Unusual") + dtype + ".mlmodelc")); }, &message),
                  MLModelError::Kind::backendUnavailable);
        EXPECT_NE(message.find("\"x\""), std::string::npos) << message;
    }
}

// Fixed inputs with a dimension of 0, described in metadata.json as the program declares them (as ONNX's
// node tests of a zero-sized split, tril and triu are converted): they load and run, every result
// empty and of its declared shape.
TEST_F(ProgramModelTest, FixedInputsWithAZeroDimensionLoadAndRun) {
    struct Case {
        const char* label;
        std::vector<int64_t> shape;
        // Fills in the statements and the outputs of a function whose only parameter, x, is
        // already declared. Results take the type it is handed, since in each case they have the
        // shape of x.
        std::function<void(MilFunction&, const MilType&)> body;  // results y… of x's type
        // The empty default lets most cases leave the ranges out.
        std::vector<std::pair<int64_t, int64_t>> ranges = {};    // in metadata.json beside the shape
    };
    // The inner lambda copies both numbers because it is kept in the case list after bandPart has
    // returned. In band_part, -1 keeps everything on that side of the diagonal and 0 keeps nothing
    // beyond it, so (-1, 0) is a lower triangle and (0, -1) an upper one.
    const auto bandPart = [](int lower, int upper) {
        return [lower, upper](MilFunction& f, const MilType& type) {
            f.statements = {opStatement("y", type, "band_part",
                                        {{"lower", literalArg(scalarLiteral("int32", lower))},
                                         {"upper", literalArg(scalarLiteral("int32", upper))},
                                         {"x", arg("x")}})};
            f.outputs = {"y"};
        };
    };
    const std::vector<Case> cases = {
        {"a split into zero-sized parts",
         {0},
         [](MilFunction& f, const MilType& type) {
             // Splitting a length of 0 into 0 + 0 + 0 still gives three results, each of which
             // must exist under its own name.
             f.statements = {
                 multiStatement({{"y0", type}, {"y1", type}, {"y2", type}}, "split",
                                {{"axis", literalArg(scalarLiteral("int32", 0))},
                                 {"split_sizes", literalArg(tensorLiteral("int32", {3}, {0, 0, 0}))},
                                 {"x", arg("x")}}),
             };
             f.outputs = {"y0", "y1", "y2"};
         }},
        {"a lower triangle of a batch of empty matrices", {3, 0, 5}, bandPart(-1, 0)},
        {"an upper triangle of no rows", {0, 5}, bandPart(0, -1)},
        {"an upper triangle of no rows, its ranges described", {0, 5}, bandPart(0, -1), {{0, 0}, {5, 5}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function();
        const MilType type = tensorType("fp32", c.shape);
        f.parameters = {{"x", type}};
        c.body(f, type);
        // The last case also describes the dimension by the range 0..0. A lower bound of 0 must be
        // accepted there, because the program itself fixes that dimension at 0.
        writer.inputMetadata["x"] = {c.shape, {}, c.ranges};
        // Declared outside the check because EXPECT_NO_THROW runs its statement in a scope of its
        // own. The test goes on after a failed load, so the pointer may still be null and the case
        // is then left before it is used.
        std::shared_ptr<MLModel> model;
        EXPECT_NO_THROW(model = MLModel::load(write(writer, "ZeroSized" + std::to_string(n++) + ".mlmodelc")));
        if (!model) continue;
        EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shape, c.shape);
        const auto result = model->prediction(inputs({{"x", arrayValue(floats(c.shape, {}))}}));
        for (const auto& name : f.outputs) {
            const auto out = result->featureValue(name)->multiArrayValue();
            // The count alone would not be enough: [3, 0, 5] and [0] both hold no elements, and
            // the shape has to come through unchanged.
            EXPECT_EQ(out->shape(), c.shape) << name;
            EXPECT_EQ(out->count(), 0) << name;
        }
    }
}

// --- the function's FlexibleShapeInformation ---

// One (key, dictionary) pair of the attribute: the dictionary's value type and its payload.
struct FlexibilityPair {
    // The key is written between quotes by flexibilityAttribute. The other two are program text
    // and go in as they stand, so entries must bring its own braces, as in {{"x", [1, 3]}}, and
    // may be wrong on purpose.
    std::string key;
    std::string valueType;
    std::string entries;
};

// The value types of the three known keys: for each input one shape (a row of dimensions), a list
// of shapes (one row each), or a list of ranges (a lower and an upper bound for each dimension).
const char* const kShapeType = "tensor<int32, [?]>";
const char* const kShapesType = "tensor<int32, [?, ?]>";
const char* const kRangesType = "tensor<int32, [?, 2]>";

// Writes the attribute as a tuple of pairs, building the type and the value side by side so that
// the n-th pair of one describes the n-th of the other. The 1.0 spelling writes the type of a
// string as a tensor of rank 0, the newer one simply as string.
std::string flexibilityAttribute(MilSpelling spelling, const std::vector<FlexibilityPair>& pairs) {
    const std::string text = spelling == MilSpelling::v1_0 ? "tensor<string, []>" : "string";
    std::string type = "tuple<";
    std::string payload = "(";
    for (size_t i = 0; i < pairs.size(); ++i) {
        type += (i ? ", " : "") + std::string("tuple<") + text + ", dict<" + text + ", " + pairs[i].valueType + ">>";
        payload += (i ? ", " : "") + std::string("(\"") + pairs[i].key + "\", " + pairs[i].entries + ")";
    }
    // The loop closes each pair but leaves the outer tuple open in both texts. This ending closes
    // the type, opens the value, and then closes the tuple, the value and the bracket of the
    // attribute, so a single pair ends up inside three parentheses.
    return "[FlexibleShapeInformation = " + type + ">(" + payload + "))]";
}

// y = x (fp32 [1, ?]) and n = m (int32 [1, ?]), the attribute as given, metadata.json silent on
// both inputs.
ProgramBundleWriter attributedProgram(std::string attribute) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1, -1})}, {"m", tensorType("int32", {1, -1})}};
    f.statements = {opStatement("y", tensorType("fp32", {1, -1}), "identity", {{"x", arg("x")}}),
                    opStatement("n", tensorType("int32", {1, -1}), "identity", {{"x", arg("m")}})};
    f.outputs = {"y", "n"};
    f.attributesText = std::move(attribute);
    // Both names must be listed here, else the bundle would describe the inputs in metadata.json
    // and the attribute would not be what decides. A test that wants x described takes it out of
    // this set again.
    writer.undescribedInputs = {"x", "m"};
    return writer;
}

// Puts a whole constraint into one line, so a case can state it as a string and a failure shows
// all of it. An unbounded range ends after the dots: a default of [1, 3] with ranges 1..1 and 3
// upwards reads "[1, 3] kind 2 1..1 3..". The kind is the number of the enumerator, so renumbering
// that enum changes the expected texts.
std::string constraintText(const MLMultiArrayConstraint& c) {
    std::string text = shapeText(c.shape) + " kind " + std::to_string(static_cast<int>(c.shapeConstraint.type));
    for (const auto& s : c.shapeConstraint.enumeratedShapes) text.append(" ").append(shapeText(s));
    for (const auto& r : c.shapeConstraint.sizeRangeForDimension)
        text.append(" ")
            .append(std::to_string(r.minimum))
            .append("..")
            .append(r.maximum == std::numeric_limits<int64_t>::max() ? std::string("") : std::to_string(r.maximum));
    return text;
}

// Inputs for attributedProgram, told apart by their lengths only: x as floats and m as int32, each
// with a first dimension of 1.
MLDictionaryFeatureProvider lengths(int64_t x, int64_t m) {
    return inputs(
        {{"x", arrayValue(floats({1, x}, {}))}, {"m", arrayValue(floats({1, m}, {}, MLMultiArrayDataType::int32))}});
}

TEST_F(ProgramModelTest, TheFunctionAttributeGivesWhatMetadataLeavesOut) {
    struct Case {
        const char* label;
        std::vector<FlexibilityPair> pairs;
        std::string raw;                                         // the attribute as written, instead of the pairs
        // When set, x is described in metadata.json too, and the case tests which of the two
        // sources wins.
        std::optional<programkit::MilInputMetadata> described;   // x in metadata.json
        bool noMetadata = false;
        std::string constraint;                  // of x
        std::vector<int64_t> accepted, refused;  // lengths of x
    };
    for (MilSpelling spelling : kBothSpellings) {
        // Without DefaultShapes the default is made from what is there: the lower bounds of the
        // ranges (1..1 and 2..6 give [1, 2]) or the first enumerated shape, even when it is the
        // larger ([1, 5] before [1, 2]). An entry for x in metadata.json puts the attribute aside
        // for x altogether: one with only a shape of [1, 4] leaves the length open from 1 up, not
        // limited to the attribute's 2..6.
        const std::vector<Case> cases = {
            {"a default shape and ranges",
             {{"DefaultShapes", kShapeType, R"({{"x", [1, 3]}})"},
              {"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 6]]}})"}},
             "",
             std::nullopt,
             false,
             "[1, 3] kind 2 1..1 2..6",
             {2, 3, 6},
             {1, 7}},
            {"ranges alone: the smallest shape is the default",
             {{"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 6]]}})"}},
             "",
             std::nullopt,
             false,
             "[1, 2] kind 2 1..1 2..6",
             {2, 6},
             {1, 7}},
            {"an unbounded range",
             {{"RangeDims", kRangesType, R"({{"x", [[1, 1], [3, -1]]}})"}},
             "",
             std::nullopt,
             false,
             "[1, 3] kind 2 1..1 3..",
             {3, 5000},
             {2}},
            {"enumerated shapes",
             {{"EnumeratedShapes", kShapesType, R"({{"x", [[1, 2], [1, 5]]}})"}},
             "",
             std::nullopt,
             false,
             "[1, 2] kind 1 [1, 2] [1, 5]",
             {2, 5},
             {3, 6}},
            {"enumerated shapes as a tuple of shapes",
             {{"EnumeratedShapes", "tuple<tensor<int32, [2]>, tensor<int32, [2]>>", R"({{"x", ([1, 5], [1, 2])}})"}},
             "",
             std::nullopt,
             false,
             "[1, 5] kind 1 [1, 5] [1, 2]",
             {2, 5},
             {3}},
            {"no metadata.json at all",
             {{"DefaultShapes", kShapeType, R"({{"x", [1, 3]}, {"m", [1, 1]}})"},
              {"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 6]]}})"}},
             "",
             std::nullopt,
             true,
             "[1, 3] kind 2 1..1 2..6",
             {2, 6},
             {1, 7}},
            {"metadata.json's range and default win",
             {{"DefaultShapes", kShapeType, R"({{"x", [1, 2]}})"},
              {"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 3]]}})"}},
             "",
             programkit::MilInputMetadata{{1, 4}, {}, {{1, 1}, {1, 10}}},
             false,
             "[1, 4] kind 2 1..1 1..10",
             {1, 10},
             {11}},
            {"metadata.json's enumeration wins over the attribute's range",
             {{"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 3]]}})"}},
             "",
             programkit::MilInputMetadata{{1, 7}, {{1, 7}, {1, 9}}, {}},
             false,
             "[1, 7] kind 1 [1, 7] [1, 9]",
             {7, 9},
             {2, 3}},
            {"an entry of metadata.json without flexibility leaves the attribute out",
             {{"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 6]]}})"}},
             "",
             programkit::MilInputMetadata{{1, 4}, {}, {}},
             false,
             "[1, 4] kind 2 1..1 1..",
             {1, 7},
             {}},
            {"keys it does not know are skipped",
             {{"Extras", "tensor<fp32, [?]>", R"({{"x", [0.5]}, {"elsewhere", [1]}})"},
              {"RangeDims", kRangesType, R"({{"x", [[1, 1], [2, 6]]}})"}},
             "",
             std::nullopt,
             false,
             "[1, 2] kind 2 1..1 2..6",
             {6},
             {7}},
            {"one pair alone, beside an attribute it cannot read",
             {},
             R"([Note = weird<(1)>, FlexibleShapeInformation = tuple<string, dict<string, tensor<int32, [?, 2]>>>(("RangeDims", {{"x", [[1, 1], [2, 6]]}}))])",
             std::nullopt,
             false,
             "[1, 2] kind 2 1..1 2..6",
             {6},
             {7}},
            {"pairs without a key and unknown keys of any value",
             {},
             R"([FlexibleShapeInformation = tuple<tuple<int32, string>, tuple<string, string>, tuple<string, dict<string, tensor<int32, [?, 2]>>>>(((1, "a"), ("Later", "b"), ("RangeDims", {{"x", [[1, 1], [2, 6]]}})))])",
             std::nullopt,
             false,
             "[1, 2] kind 2 1..1 2..6",
             {6},
             {7}},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(spellingName(spelling) + ": " + c.label);
            // An attribute given raw is used as it is in both spellings, so its string types stay
            // in the short form even within a 1.0 program. The others are written to match the
            // spelling.
            auto writer = attributedProgram(c.raw.empty() ? flexibilityAttribute(spelling, c.pairs) : c.raw);
            if (c.described) {
                writer.inputMetadata["x"] = *c.described;
                // The two settings exclude each other, so x leaves the undescribed inputs as it
                // gets its entry. m stays undescribed, and its shape comes from the attribute or
                // its declared type.
                writer.undescribedInputs.erase("x");
            }
            BundleDamage damage;
            damage.noMetadata = c.noMetadata;
            const auto model = MLModel::load(
                write(writer, "Attributed" + spellingName(spelling) + "_" + std::to_string(n++) + ".mlmodelc", spelling,
                      damage));
            const auto& x = *model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
            EXPECT_EQ(constraintText(x), c.constraint);
            for (int64_t length : c.accepted) {
                // m is kept at length 1, which each case allows, so acceptance or refusal turns on
                // x alone.
                const auto result = model->prediction(lengths(length, 1));
                EXPECT_EQ(result->featureValue("y")->multiArrayValue()->shape(), (std::vector<int64_t>{1, length}));
            }
            for (int64_t length : c.refused) {
                std::string message;
                EXPECT_EQ(errorKind([&] { model->prediction(lengths(length, 1)); }, &message),
                          MLModelError::Kind::featureType)
                    << length;
                // The kind is shared with other refusals, such as a missing input. The text makes
                // sure it was the length that was turned down.
                EXPECT_NE(message.find("outside the model's constraint"), std::string::npos) << message;
            }
        }
    }
}

TEST_F(ProgramModelTest, InputsTheAttributeEnumeratesUseOneIndexTogether) {
    // x and m each get two shapes from the attribute alone, with metadata.json silent on both. The
    // rule that enumerated inputs move together must therefore hold for shapes that come from the
    // attribute as it does for those of the metadata.
    const auto model = MLModel::load(
        write(attributedProgram(flexibilityAttribute(
                  MilSpelling::v1_3,
                  {{"EnumeratedShapes", kShapesType, R"({{"x", [[1, 2], [1, 5]]}, {"m", [[1, 3], [1, 6]]}})"}})),
              "TwoEnumerated.mlmodelc"));
    // Lengths 2 and 3 are both first in their lists, and 5 and 6 both second, so each call has one
    // index that fits both inputs.
    EXPECT_NO_THROW(model->prediction(lengths(2, 3)));
    EXPECT_NO_THROW(model->prediction(lengths(5, 6)));
    // 2 is the first shape of x and 6 the second of m: both are listed, but under no common index.
    EXPECT_EQ(errorKind([&] { model->prediction(lengths(2, 6)); }), MLModelError::Kind::featureType);
    EXPECT_EQ(errorKind([&] { model->prediction(lengths(2, 4)); }), MLModelError::Kind::featureType);
}

TEST_F(ProgramModelTest, MalformedFlexibilityAttributesAreMalformedBundles) {
    // The loop includes 1024, so this lists 1025 different shapes, [1, 1] to [1, 1025], one more
    // than the cap. They are distinct so that the number alone can be the reason for refusing
    // them.
    std::string many = "[";
    for (size_t i = 0; i <= 1024; ++i) many += (i ? ", [1, " : "[1, ") + std::to_string(i + 1) + "]";
    many += "]";
    const auto ranges = [](const std::string& entries) {
        return flexibilityAttribute(MilSpelling::v1_3, {{"RangeDims", kRangesType, entries}});
    };
    const auto defaults = [](const std::string& entries) {
        return flexibilityAttribute(MilSpelling::v1_3, {{"DefaultShapes", kShapeType, entries}});
    };
    const auto enumerated = [](const std::string& entries) {
        return flexibilityAttribute(MilSpelling::v1_3, {{"EnumeratedShapes", kShapesType, entries}});
    };
    struct Case {
        const char* label;
        std::string attribute;
        // Most cases are malformed bundles; only the one with a list type, which is readable as
        // text but not supported as a value, sets another kind.
        MLModelError::Kind kind = MLModelError::Kind::generic;
    };
    // Each attribute parses as far as it must to reach the rule it breaks. Only -1 stands for
    // unbounded, so -2 is an error and not another way to say it. The 3000000000 lower bound is a
    // valid range in itself, but with no default shape given it becomes the default, and that
    // exceeds what a tensor may be. The names are checked against the inputs, so y, an output, is
    // as wrong as the unknown z.
    const std::vector<Case> cases = {
        {"ranges of another rank", ranges(R"({{"x", [[1, 5]]}})")},
        {"a lower bound above its upper", ranges(R"({{"x", [[1, 1], [6, 2]]}})")},
        {"a negative lower bound", ranges(R"({{"x", [[1, 1], [-3, 5]]}})")},
        {"a lower bound of 0", ranges(R"({{"x", [[1, 1], [0, 5]]}})")},
        {"a negative upper bound that is not the unbounded one", ranges(R"({{"x", [[1, 1], [1, -2]]}})")},
        {"a range that contradicts a fixed dimension", ranges(R"({{"x", [[2, 2], [1, 5]]}})")},
        {"bounds that are no pairs",
         flexibilityAttribute(MilSpelling::v1_3, {{"RangeDims", kShapesType, R"({{"x", [[1, 1, 1], [1, 5, 5]]}})"}})},
        {"a default shape of another rank", defaults(R"({{"x", [3]}})")},
        {"a default shape contradicting a fixed dimension", defaults(R"({{"x", [2, 3]}})")},
        {"a default shape with a 0", defaults(R"({{"x", [1, 0]}})")},
        {"a default shape outside the range",
         flexibilityAttribute(MilSpelling::v1_3, {{"DefaultShapes", kShapeType, R"({{"x", [1, 9]}})"},
                                                  {"RangeDims", kRangesType, R"({{"x", [[1, 1], [1, 5]]}})"}})},
        {"a default shape that is not enumerated",
         flexibilityAttribute(MilSpelling::v1_3, {{"DefaultShapes", kShapeType, R"({{"x", [1, 3]}})"},
                                                  {"EnumeratedShapes", kShapesType, R"({{"x", [[1, 2], [1, 5]]}})"}})},
        {"a default shape beyond the tensor caps",
         flexibilityAttribute(MilSpelling::v1_3,
                              {{"RangeDims", "tensor<int64, [?, 2]>", R"({{"x", [[1, 1], [3000000000, -1]]}})"}})},
        {"a name that is no input", defaults(R"({{"z", [1, 2]}})")},
        {"an output's name", ranges(R"({{"y", [[1, 1], [1, 5]]}})")},
        {"a name given twice", defaults(R"({{"x", [1, 2]}, {"x", [1, 3]}})")},
        {"a key given twice",
         flexibilityAttribute(MilSpelling::v1_3, {{"RangeDims", kRangesType, R"({{"x", [[1, 1], [1, 5]]}})"},
                                                  {"RangeDims", kRangesType, R"({{"m", [[1, 1], [1, 5]]}})"}})},
        {"a known key without a dictionary",
         R"([FlexibleShapeInformation = tuple<tuple<string, string>>((("RangeDims", "x")))])"},
        {"shapes of floats",
         flexibilityAttribute(MilSpelling::v1_3, {{"DefaultShapes", "tensor<fp32, [?]>", R"({{"x", [1, 3]}})"}})},
        {"more enumerated shapes than the cap", enumerated(R"({{"x", )" + many + "}}")},
        {"an enumerated shape of another rank", enumerated(R"({{"x", [[1, 2, 3]]}})")},
        {"an enumerated shape with a 0", enumerated(R"({{"x", [[1, 0]]}})")},
        {"no shape enumerated", enumerated(R"({{"x", []}})")},
        {"two inputs enumerating different numbers of shapes",
         enumerated(R"({{"x", [[1, 2], [1, 5]]}, {"m", [[1, 3]]}})")},
        {"no tuple", R"([FlexibleShapeInformation = string("RangeDims")])"},
        {"a value that cannot be read",
         R"([FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?, ?]>>>>((("RangeDims", {{"x", [[1, 1], [2]]}})))])"},
        {"a value of a kind this runtime does not read",
         R"([FlexibleShapeInformation = tuple<tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("RangeDims", {{"x", [[1, 1], [2, 6]]}})))])",
         MLModelError::Kind::backendUnavailable},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = write(attributedProgram(c.attribute), "Misshapen" + std::to_string(n++) + ".mlmodelc");
        std::string message;
        // Opening the asset is enough to find the mistake. The message has to name the attribute,
        // since the bundle's other files are in order and would be the wrong place to search.
        EXPECT_EQ(errorKind([&] { MLModelAsset::fromURL(path); }, &message), c.kind);
        EXPECT_NE(message.find("FlexibleShapeInformation"), std::string::npos) << message;
        // metadata.json that tells everything of both open inputs leaves the attribute unread.
        auto described = attributedProgram(c.attribute);
        // The same bad attribute again, now with ranges for x and an enumeration for m in
        // metadata.json. Both inputs must be described for this: the attribute is consulted as
        // long as one open input is left without an entry.
        described.undescribedInputs.clear();
        described.inputMetadata["x"] = {{1, 2}, {}, {{1, 1}, {1, 4}}};
        described.inputMetadata["m"] = {{1, 2}, {{1, 2}}, {}};
        // n has moved on already, so this bundle carries the number after that of its Misshapen
        // twin. The prefixes differ and the numbers still do not repeat.
        EXPECT_NO_THROW(MLModel::load(write(described, "Described" + std::to_string(n) + ".mlmodelc")));
    }
}

ProgramBundleWriter statefulProgram() {
    ProgramBundleWriter writer;
    // Both functions get the same body and a state of the same name and type, which is what lets
    // one state object serve either of them.
    for (const char* name : {"prefill", "generate"}) {
        auto& f = writer.function(name, "ios18");
        // The true marks the type as a state: cache is no ordinary input but the two halves that
        // persist between calls. x is open in length so that a test can pass a wrong number of
        // values.
        f.parameters = {{"x", tensorType("fp16", {-1})}, {"cache", programkit::MilType{"fp16", {2}, true}}};
        // The read comes before the write, so previous is what the call before left behind and not
        // the x just given. The write has no result, hence its empty list of names.
        f.statements = {
            opStatement("previous", tensorType("fp16", {2}), "read_state", {{"input", arg("cache")}}),
            programkit::MilStatement{
                {}, "write_state", {{"data", arg("x")}, {"input", arg("cache")}}, "write", std::nullopt},
            // Fails the prediction, after the write, when x is not of length 2.
            opStatement("check", tensorType("fp16", {2}), "identity", {{"x", arg("x")}}),
        };
        f.outputs = {"previous", "check"};
    }
    // The default is the second function, so a loader that simply took the first one would be
    // noticed.
    writer.defaultFunctionName = "generate";
    return writer;
}

TEST_F(ProgramModelTest, FunctionsPickedByNameShareOneState) {
    const auto path = write(statefulProgram(), "Stateful.mlmodelc", MilSpelling::v1_3);
    const auto asset = MLModelAsset::fromURL(path);
    // The names come in the order the functions were written, with no special place for the
    // default.
    EXPECT_EQ(asset.functionNames(), (std::vector<std::string>{"prefill", "generate"}));
    const auto generate = MLModel::load(asset);
    EXPECT_EQ(generate->functionName(), "generate");  // the default metadata.json names
    MLModelConfiguration configuration;
    configuration.functionName = "prefill";
    const auto prefill = MLModel::load(asset, configuration);
    configuration.functionName = "decode";
    // A name the program does not have is a mistake of the caller, so it is reported as a
    // parameter error and not as a broken bundle.
    EXPECT_EQ(errorKind([&] { MLModel::load(asset, configuration); }), MLModelError::Kind::parameters);
    // A program with a single function reports no names, although that function is called main. An
    // empty list therefore means there is nothing to choose from, not that the program is empty.
    EXPECT_TRUE(MLModelAsset::fromURL(write(roundTripProgram(), "Single.mlmodelc")).functionNames().empty());

    // Made by prefill but also passed to generate below: a state is tied to the declaration the
    // functions share, not to the model object that created it. It starts out as zeros, which the
    // first result shows.
    const auto state = prefill->makeState();
    const auto x = [](double a, double b) { return inputs({{"x", arrayValue(floats({2}, {a, b}, MLMultiArrayDataType::float16))}}); };
    auto result = prefill->prediction(x(1.5, -2), *state);
    EXPECT_EQ(valuesOf(*result->featureValue("previous")->multiArrayValue()), (std::vector<double>{0, 0}));
    // This call runs another function and sees 1.5 and -2, which prefill wrote. It stores 3 and 4
    // in turn, the values that must survive the failing call below.
    result = generate->prediction(x(3, 4), *state);
    EXPECT_EQ(valuesOf(*result->featureValue("previous")->multiArrayValue()), (std::vector<double>{1.5, -2}));
    // A prediction that fails after its write leaves the state as it was.
    std::string message;
    EXPECT_EQ(errorKind([&] {
                  generate->prediction(inputs({{"x", arrayValue(floats({3}, {9, 9, 9}, MLMultiArrayDataType::float16))}}), *state);
              }, &message),
              MLModelError::Kind::generic);
    EXPECT_NE(message.find("`write_state`"), std::string::npos) << message;
    state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(valuesOf(cache), (std::vector<double>{3, 4})); });
    // A function with a state cannot be run without one: it is refused as a parameter error, not
    // run on a temporary state of zeros.
    EXPECT_EQ(errorKind([&] { generate->prediction(x(1, 1)); }), MLModelError::Kind::parameters);
}

// Constants of every weight-file type, decoded and cast to an output type.
TEST_F(ProgramModelTest, BlobsOfEveryTypeDecode) {
    struct Case {
        std::string dtype;
        std::vector<double> values;
        std::string output;  // dtype of the cast
        std::vector<double> expected;
    };
    // The values sit at the edges of each type. For fp16 these are the smallest subnormal, 2^-24,
    // the largest finite value, 65504, and 1 - 2^-11; for the two 8-bit floats likewise the
    // largest finite value and the smallest subnormal. 1e-30 has no exact float, so the expected
    // value is rounded the same way. The counts matter below 8 bits: five int4 or nine uint1
    // values end in a byte that is only partly used.
    const std::vector<Case> cases = {
        {"fp16", {0.5, -0x1p-24, 65504, 0x1.ffcp-1}, "fp32", {0.5, -0x1p-24, 65504, 0x1.ffcp-1}},
        {"fp32", {0x1.000002p+0, -3.25, 1e-30}, "fp32", {0x1.000002p+0, -3.25, static_cast<float>(1e-30)}},
        {"bf16", {1.5, -0x1p-100, 256}, "fp32", {1.5, -0x1p-100, 256}},
        {"fp8e4m3fn", {1.125, -448, 0x1p-9, 0.0}, "fp32", {1.125, -448, 0x1p-9, 0}},
        {"fp8e5m2", {1.5, -57344, 0x1p-16}, "fp32", {1.5, -57344, 0x1p-16}},
        {"uint8", {0, 255, 17}, "int32", {0, 255, 17}},
        {"int8", {-128, 127, -1}, "int32", {-128, 127, -1}},
        {"int16", {-32768, 32767, 5}, "int32", {-32768, 32767, 5}},
        {"uint16", {65535, 0, 300}, "int32", {65535, 0, 300}},
        {"int32", {-2147483648.0, 2147483647, 0}, "int32", {-2147483648.0, 2147483647, 0}},
        {"uint32", {4294967295.0, 7}, "int32", {2147483647, 7}},  // clamped by the cast
        {"int4", {-8, 7, -1, 0, 3}, "int32", {-8, 7, -1, 0, 3}},
        {"uint1", {1, 0, 1, 1, 0, 0, 1, 0, 1}, "int32", {1, 0, 1, 1, 0, 0, 1, 0, 1}},
        {"uint2", {3, 0, 2, 1, 3}, "int32", {3, 0, 2, 1, 3}},
        {"uint3", {7, 1, 5, 0, 6, 2}, "int32", {7, 1, 5, 0, 6, 2}},  // elements cross bytes
        {"uint4", {15, 0, 9}, "int32", {15, 0, 9}},
        {"uint6", {63, 1, 40, 22, 5}, "int32", {63, 1, 40, 22, 5}},
    };
    for (MilSpelling spelling : kBothSpellings) {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.statements.push_back(constantStatement("to32", textLiteral("fp32")));
        f.statements.push_back(constantStatement("toInt", textLiteral("int32")));
        for (const auto& c : cases) {
            const int64_t n = static_cast<int64_t>(c.values.size());
            // The last argument sends the values to a weight file instead of writing them into the
            // program text.
            auto literal = tensorLiteral(c.dtype, {n}, c.values, true);
            literal.file = c.dtype == "fp16" ? "0-weight.bin" : "weight.bin";  // two files
            // The dtype is part of the statement and output names, so each may appear only once in
            // the case list.
            f.statements.push_back(constantStatement("w_" + c.dtype, literal));
            f.statements.push_back(opStatement("y_" + c.dtype, tensorType(c.output, {n}), "cast",
                                               {{"dtype", arg(c.output == "fp32" ? "to32" : "toInt")}, {"x", arg("w_" + c.dtype)}}));
            f.outputs.push_back("y_" + c.dtype);
        }
        const auto model = MLModel::load(write(writer, "Blobs" + spellingName(spelling) + ".mlmodelc", spelling));
        // The function has no parameters, so an empty set of inputs is complete.
        const auto result = model->prediction(inputs({}));
        for (const auto& c : cases)
            EXPECT_EQ(valuesOf(*result->featureValue("y_" + c.dtype)->multiArrayValue()), c.expected) << c.dtype;
    }
}

// A weight that two functions share (the same encoded bytes) is laid out once, and each function
// reads it from that one record.
TEST_F(ProgramModelTest, AWeightSharedByFunctionsIsStoredOnce) {
    // Encoded once and held by a shared pointer. Handing the same pointer to two literals is what
    // marks them as one weight; equal contents are not enough, as the third function shows.
    const auto bytes = std::make_shared<const std::string>(programkit::encodeBlobData("fp16", {0.5, -2, 3}));
    ProgramBundleWriter writer;
    for (const auto& [name, op] : {std::pair{"sum", "add"}, std::pair{"product", "mul"}}) {
        auto& f = writer.function(name, "ios18");
        f.parameters = {{"x", tensorType("fp32", {3})}};
        // Each function binds its own w, with its own statement, but through the same bytes. The
        // constant is fp16 and the input fp32, so it is widened before the op.
        f.statements = {constantStatement("w", programkit::encodedLiteral("fp16", {3}, bytes)),
                        constantStatement("to32", textLiteral("fp32")),
                        opStatement("w32", tensorType("fp32", {3}), "cast", {{"dtype", arg("to32")}, {"x", arg("w")}}),
                        opStatement("y", tensorType("fp32", {3}), op, {{"x", arg("x")}, {"y", arg("w32")}})};
        f.outputs = {"y"};
    }
    // Another weight of the same values but bytes of its own keeps a record of its own.
    auto& other = writer.function("other", "ios18");
    other.statements = {
        constantStatement("v", programkit::encodedLiteral("fp16", {3}, std::make_shared<const std::string>(*bytes))),
        constantStatement("to32", textLiteral("fp32")),
        opStatement("y", tensorType("fp32", {3}), "cast", {{"dtype", arg("to32")}, {"x", arg("v")}})};
    other.outputs = {"y"};
    writer.defaultFunctionName = "sum";

    const auto placements = writer.blobPlacements();
    // One placement for each weight statement, in the order of the functions: sum, product, other.
    // The first two must agree and the third must stand apart. The assertion guards the indexing.
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[0].dataOffset, placements[1].dataOffset);
    EXPECT_NE(placements[2].dataOffset, placements[0].dataOffset);
    const auto path = write(writer, "Shared.mlmodelc");
    // The header, then two records of 64 bytes, each with its 6 bytes of data padded to 64.
    EXPECT_EQ(std::filesystem::file_size(path / "weights" / "weight.bin"), 64u + 2 * 128u);

    const auto x = inputs({{"x", arrayValue(floats({3}, {2, 4, -1}))}});
    // With x = {2, 4, -1} and the weight {0.5, -2, 3}: the sums are 2.5, 2, 2 and the products 1,
    // -8, -3. The third function has no input and returns the weight itself, so a wrong offset
    // would show directly.
    const std::vector<std::pair<std::string, std::vector<double>>> expected = {
        {"sum", {2.5, 2, 2}}, {"product", {1, -8, -3}}, {"other", {0.5, -2, 3}}};
    for (const auto& [function, values] : expected) {
        MLModelConfiguration configuration;
        configuration.functionName = function;
        const auto model = MLModel::load(path, configuration);
        const auto result = model->prediction(function == "other" ? inputs({}) : x);
        EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()), values) << function;
    }
}

TEST_F(ProgramModelTest, LiteralsAreExactWhereWrittenInHexadecimal) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    // Values that a shortened decimal would lose: the float next after 1, the most negative finite
    // float, the smallest half and the largest one.
    f.statements = {
        constantStatement("a", tensorLiteral("fp32", {2}, {1.0 + 0x1p-23, -0x1.fffffep+127})),
        constantStatement("b", tensorLiteral("fp16", {2}, {0x1p-24, 0x1.ffcp+15})),
        opStatement("y", tensorType("fp32", {2}), "identity", {{"x", arg("a")}}),
        opStatement("h", tensorType("fp16", {2}), "identity", {{"x", arg("b")}}),
    };
    f.outputs = {"y", "h"};
    for (MilSpelling spelling : kBothSpellings) {
        const auto model = MLModel::load(write(writer, "Hex" + spellingName(spelling) + ".mlmodelc", spelling));
        const auto result = model->prediction(inputs({}));
        EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{1.0 + 0x1p-23, -0x1.fffffep+127}));
        const auto& h = *result->featureValue("h")->multiArrayValue();
        // The halves are compared by their bits, so no conversion can hide a difference: 0x0001 is
        // the smallest subnormal, 2^-24, and 0x7BFF is 65504.
        EXPECT_EQ(h.dataAs<uint16_t>()[0], 0x0001);
        EXPECT_EQ(h.dataAs<uint16_t>()[1], 0x7BFF);
    }
}

// A loaded program holds its constants and, per statement, what running it needs, not its text's
// structures over again (its weight file is mapped or read beside the heap). Measured in a child of
// its own (no other thread allocates), after a first load has made what every load shares (the op
// registry); the model going gives it all back.
TEST_F(ProgramModelTest, ALoadedProgramHoldsLittleBesideItsConstants) {
    constexpr int kLayers = 1000;
    // Seven for each of 1000 layers and the closing identity: 7001. The limit below is thus about
    // 14 MB beside the constants.
    constexpr int64_t kStatements = kStatementsPerLayer * kLayers + 1;
    constexpr int64_t kBytesPerStatement = 2048;
    const auto warm = write(manyStatementsProgram(1), "OneLayer.mlmodelc");
    const auto path = write(manyStatementsProgram(kLayers), "ManyStatements.mlmodelc");
    const auto outcome = testsupport::runInChild([&] {
        // The small model is dropped at once. It has to be loaded before the first reading, or the
        // shared structures it leaves behind would be counted against the large one. Each return
        // code names the step that failed.
        if (!MLModel::load(warm)) return 1;
        const int64_t before = heapBytesHeld();
        const int64_t constantsBefore = runtime::heldFigures().constantBytes;
        auto model = MLModel::load(path);
        // Read while the model is still alive. The constants are taken from the runtime's own
        // figure, so what is left after subtracting them is the cost of the statements.
        const int64_t held = heapBytesHeld() - before;
        const int64_t constants = runtime::heldFigures().constantBytes - constantsBefore;
        // The last owner lets go here, so the next reading shows what a load leaves behind for
        // good.
        model.reset();
        const int64_t kept = heapBytesHeld() - before;
        std::fprintf(stderr, "held %lld: constants %lld, %.0f bytes a statement besides; %lld kept\n",
                     static_cast<long long>(held), static_cast<long long>(constants),
                     static_cast<double>(held - constants) / kStatements, static_cast<long long>(kept));
        // 1000 biases of 64 values at 4 bytes are 256000 bytes. This lower bound keeps the next
        // check honest: a figure that missed the constants would otherwise just move their bytes
        // to the statements.
        if (constants < kLayers * 64 * 4) return 2;  // the biases, as floats
        if (held > constants + kBytesPerStatement * kStatements) return 3;
        // An allowance of 64 KiB for what the library keeps, small beside the weights alone, so a
        // model that leaked its constants would not pass.
        return kept > 64 * 1024 ? 4 : 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// An output's copy for the caller is charged to the prediction before it is made, beside the values it
// copies: y = 2·x over [4 M] floats (16 MiB, and as much again for the copy) is refused within 24 MiB and
// runs within 40 MiB, on the call that records its plan and on one along it; written into a backing the
// caller gave (memory the caller holds already), it runs within 24 MiB too.
TEST_F(ProgramModelTest, AnOutputsCopyIsChargedBeforeItIsMade) {
    constexpr int64_t kCount = int64_t{4} << 20;
    // 4194304 floats at 4 bytes are 16 MiB. The value and its copy need 32 MiB together, which
    // lies between the two limits used below, 24 and 40 MiB.
    constexpr int64_t kBytes = kCount * 4;
    const auto row = tensorType("fp32", {kCount});
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    // The input is a single number spread over the whole row by the mul. The large values are thus
    // all made by the prediction itself and the input adds next to nothing to the charge.
    f.parameters = {{"x", tensorType("fp32", {1})}};
    f.statements = {fillStatement("a", {kCount}, 2), opStatement("y", row, "mul", {{"x", arg("a")}, {"y", arg("x")}})};
    f.outputs = {"y"};
    const auto path = write(writer, "LargeOutput.mlmodelc");
    struct Case {
        int64_t limit;
        bool backing;
        bool runs;
    };
    for (const Case c :
         {Case{kBytes * 3 / 2, false, false}, Case{kBytes * 5 / 2, false, true}, Case{kBytes * 3 / 2, true, true}}) {
        SCOPED_TRACE(std::to_string(c.limit) + " bytes" + (c.backing ? ", into a backing" : ""));
        MLModelConfiguration configuration;
        configuration.maximumPredictionBytes = c.limit;
        const auto model = MLModel::load(path, configuration);
        MLPredictionOptions options;
        // Made by the test before the prediction starts, so its 16 MiB are the caller's and not
        // part of the limit.
        if (c.backing) options.outputBackings["y"] = MLMultiArray::make({kCount}, MLMultiArrayDataType::float32);
        for (int call = 1; call <= 2; ++call) {
            std::shared_ptr<MLFeatureProvider> result;
            const auto error = testsupport::caught<MLModelError>([&] {
                // The input is the number of the call, so the second result is 4 where the first
                // was 2. A result left over from the recording run would be noticed.
                result = model->prediction(inputs({{"x", arrayValue(floats({1}, {double(call)}))}}), options);
            });
            if (!c.runs) {
                ASSERT_TRUE(error) << "call " << call;
                // Checked on both calls: a first refusal must not leave anything behind that lets
                // the second one through or turns it into another kind of error.
                EXPECT_EQ(error->kind(), MLModelError::Kind::resourceLimit) << error->what();
                continue;
            }
            ASSERT_FALSE(error) << "call " << call << ": " << error->what();
            const auto y = result->featureValue("y")->multiArrayValue();
            // The two ends stand for the whole row, so that four million values need not be
            // compared one by one.
            EXPECT_TRUE(y->valueAt(0) == 2.0 * call && y->valueAt(kCount - 1) == 2.0 * call) << "call " << call;
        }
    }
}

// A large fp16 input is converted into a place of the prediction's plan, free again after its last
// reader, as the ops' values are: not kept beside the arena between predictions, nor held beside it
// while one runs. Here the input is read first and a value as large is made after it: both fit in a
// prediction's 128 MiB only if they share one place, on the recording run and along the plan. (The
// process's limit comes from stand-in copies of a cgroup's files; a child of its own.)
TEST_F(ProgramModelTest, ALargeHalfInputTakesAPlaceOfThePlan) {
    using namespace std::chrono_literals;
    // 18874368 elements at 4 bytes are 72 MiB. Two such values need 144 MiB and exceed the 128 MiB
    // allowed, while one of them fits with room to spare.
    constexpr int64_t kElements = int64_t{18} << 20;  // 72 MiB as floats
    const auto row = tensorType("fp16", {1, kElements});
    const auto one = tensorType("fp16", {1, 1});
    const auto axes = literalArg(tensorLiteral("int32", {1}, {-1}));
    const auto keep = literalArg(scalarLiteral("bool", 1));
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", row}};
    // The order is the point. m is the last reader of x, and only then is v made, so the two need
    // never exist together. A statement that read x further down would keep both alive and the
    // prediction would be refused.
    f.statements = {
        opStatement("m", one, "reduce_max", {{"axes", axes}, {"keep_dims", keep}, {"x", arg("x")}}),
        opStatement("v", row, "fill",
                    {{"shape", literalArg(tensorLiteral("int32", {2}, {1, static_cast<double>(kElements)}))},
                     {"value", literalArg(scalarLiteral("fp16", 2))}}),
        opStatement("w", row, "add", {{"x", arg("v")}, {"y", arg("m")}}),
        opStatement("y", one, "reduce_max", {{"axes", axes}, {"keep_dims", keep}, {"x", arg("w")}}),
    };
    f.outputs = {"y"};
    const auto path = write(writer, "HalfInput.mlmodelc");
    const harness::TempFolder files("cgroup");
    files.write("proc/self/cgroup", "0::/session\n");
    // 1.5 GiB, the cap of the pretended group. The usage in the next file is chosen backwards from
    // it: the cap less 128 MiB less the reserve the runtime keeps, so exactly 128 MiB are left for
    // a prediction.
    files.write("sys/fs/cgroup/session/memory.max", "1610612736\n");
    files.write("sys/fs/cgroup/session/memory.current",
                std::to_string(1610612736 - (int64_t{128} << 20) - runtime::cgroupReserveBytes(1610612736)) + "\n");
    // 16 GiB free on the machine, far more than the group leaves, so the group's figures are the
    // ones that decide.
    files.write("proc/meminfo", "MemAvailable:   16777216 kB\n");
    const auto outcome = testsupport::runInChild(
        [&] {
            // Installed inside the child, before the model is loaded, so the reading applies to
            // this process alone and the tests that follow keep the real one.
            runtime::installMemoryReading([&] { return runtime::readUsableMemoryBytes(files.path()); });
            const auto model = MLModel::load(path);
            const auto x = MLMultiArray::make({1, kElements}, MLMultiArrayDataType::float16);
            // Patterns below 0x3C00, which is 1.0, are the halves from 0 up to just under 1, so
            // there is no infinity or NaN among them. The remainder runs through all of them, and
            // the largest, 0x3BFF, is certain to occur.
            for (int64_t i = 0; i < kElements; ++i) x->dataAs<uint16_t>()[i] = static_cast<uint16_t>(i % 0x3C00);
            const auto given = inputs({{"x", arrayValue(x)}});
            // Taken after the model and the input exist, so neither counts. Only what the
            // predictions themselves leave behind is measured.
            const int64_t before = heapBytesHeld();
            // The first records a plan, the second runs along it.
            for (int run = 0; run < 2; ++run) {
                // Released at the end of each round, so no result is alive when the heap is read
                // after the loop.
                const auto result = model->prediction(given);
                // 2 + the largest x, 0x3BFF (1 - 2^-11), rounded to fp16: 3.
                if (result->featureValue("y")->multiArrayValue()->dataAs<uint16_t>()[0] != 0x4200) return 1 + run;
            }
            const int64_t held = heapBytesHeld() - before;
            const int64_t arena = runtime::heldFigures().arenaBytes;
            std::fprintf(stderr, "held after the predictions: %lld bytes, the arena %lld\n", static_cast<long long>(held),
                         static_cast<long long>(arena));
            // Anything held beyond the arena may be 1 MiB at most. A converted input kept beside
            // it would add 72 MiB and could not be missed.
            return held > arena + (int64_t{1} << 20) ? 3 : 0;
        },
        {.residentGrowthBytes = int64_t{600} << 20, .timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// Inside a real memory cgroup of 350 MiB, as a container user runs it, a program whose values take
// 200 MiB at once runs call after call: its recording is held to the limit read when it started (the
// recording's own pages, kept by its pool until it ends, do not count against it), and each call along
// its plan finds room for the arena it borrows. The child's peak is about 255 MiB with the sanitizer's
// shadow; a limit read after the recording, its 200 MiB still held, would leave less than the 200 MiB
// the next call needs. A child that fails prints the pool's refusals and its resident memory.
TEST_F(ProgramModelTest, AProgramThatFitsRunsCallAfterCallInsideAMemoryCgroup) {
    using namespace std::chrono_literals;
    std::string why;
    // Returns nothing where the machine does not let the test create a group, and says why. The
    // test is then skipped, since that tells nothing about the runtime.
    const auto cgroup = testsupport::MemoryCgroup::make(int64_t{350} << 20, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    constexpr int64_t kElements = int64_t{25} << 20;  // 100 MiB of floats
    const auto row = tensorType("fp32", {kElements});
    const auto one = tensorType("fp32", {1});
    const auto fill = [&](const std::string& name, double value) {
        return opStatement(name, row, "fill",
                           {{"shape", literalArg(tensorLiteral("int32", {1}, {static_cast<double>(kElements)}))},
                            {"value", literalArg(scalarLiteral("fp32", value))}});
    };
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", one}};
    // The add needs a and b together, 100 MiB each. The last two statements bring the result down
    // to one number that depends on the input, so the large values stay inside the prediction and
    // no large output has to be copied.
    f.statements = {
        fill("a", 1),
        fill("b", 2),
        opStatement("c", row, "add", {{"x", arg("a")}, {"y", arg("b")}}),
        opStatement("m", one, "reduce_max",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {-1}))},
                     {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                     {"x", arg("c")}}),
        opStatement("y", one, "add", {{"x", arg("m")}, {"y", arg("x")}}),
    };
    f.outputs = {"y"};
    const auto path = write(writer, "TwoHundredMiB.mlmodelc");
    // The child's pool refusals and resident memory before each call, the last of them kept.
    const auto memory = root_ / "child-memory.txt";
    const auto outcome = testsupport::runInChild(
        [&] {
            // The group is entered before the model is loaded, so all that the runtime allocates
            // counts against it. 10 is kept apart from the codes of the calls, 1 to 3.
            if (!enterCgroupAndSeeIt(*cgroup)) return 10;
            const auto model = MLModel::load(path);
            for (int call = 0; call < 3; ++call) {
                // Opening the file empties it, so it holds only the state before the latest call.
                // The temporary stream is closed at the end of the statement, before the
                // prediction starts, so the text is written out even if the call ends the process.
                std::ofstream(memory) << "before call " << call + 1 << ":\n" << childMemoryText();
                const auto error = testsupport::caught<MLModelError>([&] {
                    const auto result = model->prediction(inputs({{"x", arrayValue(floats({1}, {double(call)}))}}));
                    // 1 + 2 is 3, and x, the number of the call from 0, is added: the results are
                    // 3, 4 and 5.
                    if (valuesOf(*result->featureValue("y")->multiArrayValue()) != std::vector<double>{3.0 + call})
                        throw std::runtime_error("a wrong result");
                });
                if (error) {
                    std::fprintf(stderr, "call %d: %s\n", call + 1, error->what());
                    return 1 + call;
                }
            }
            return 0;
        },
        {.timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe() << "\n"
                                  << cgroup->describe() << harness::TempFolder::read(memory);
}

// A product along a long k ([48, 4194304] x [4194304, 4]) inside a real memory cgroup of 350 MiB, its
// operands made before the child entered it: the packed copy of A's rows is taken a block of k at a
// time, bounded like every scratch, where 48 rows of all of k (768 MiB) would have the kernel end the
// process (or, were the scratch's growth only refused, fail the prediction): it returns its result.
TEST_F(ProgramModelTest, ALongSumTakesBoundedScratchInsideAMemoryCgroup) {
    using namespace std::chrono_literals;
    std::string why;
    const auto cgroup = testsupport::MemoryCgroup::make(int64_t{350} << 20, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    // 2^22 steps. A alone, 48 rows of them as floats, is 768 MiB, more than twice the limit of the
    // group.
    constexpr int64_t kSteps = int64_t{1} << 22;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"a", tensorType("fp32", {48, kSteps})}, {"b", tensorType("fp32", {kSteps, 4})}};
    f.statements = {opStatement("y", tensorType("fp32", {48, 4}), "matmul", {{"x", arg("a")}, {"y", arg("b")}})};
    f.outputs = {"y"};
    const auto path = write(writer, "LongSum.mlmodelc");
    const auto outcome = testsupport::runInChild(
        [&] {
            const auto model = MLModel::load(path);
            const auto a = MLMultiArray::make({48, kSteps}, MLMultiArrayDataType::float32);
            const auto b = MLMultiArray::make({kSteps, 4}, MLMultiArrayDataType::float32);
            // Writing to the pages matters as much as the values: memory is charged to the group a
            // process is in when it first touches a page. Filled here, both operands are charged
            // outside the group.
            std::fill_n(a->dataAs<float>(), 48 * kSteps, 1.0f);
            std::fill_n(b->dataAs<float>(), 4 * kSteps, 0.5f);
            // This has to come after the fills. Entered earlier, the operands alone would exceed
            // the 350 MiB and the child would end before the product began.
            if (!enterCgroupAndSeeIt(*cgroup)) return 10;
            std::shared_ptr<MLFeatureProvider> result;
            const auto error = testsupport::caught<MLModelError>(
                [&] { result = model->prediction(inputs({{"a", arrayValue(a)}, {"b", arrayValue(b)}})); });
            if (error) {
                std::fprintf(stderr, "%s\n", error->what());
                return 1;
            }
            // Sums of halves stay exact in floats below 2^24.
            const auto y = valuesOf(*result->featureValue("y")->multiArrayValue());
            // Each of the 192 results adds 4194304 halves and is 2097152. That is 2^21, below the
            // limit given above, so the comparison can be exact whatever the order of the
            // additions.
            return y == std::vector<double>(48 * 4, kSteps / 2.0) ? 0 : 2;
        },
        {.timeout = 300s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe() << "\n" << cgroup->describe();
}

// The prediction rules of MLModel hold for programs as for stand-ins.
TEST_F(ProgramModelTest, PredictionRulesHoldOverPrograms) {
    const auto model = MLModel::load(write(roundTripProgram(), "Rules.mlmodelc"));
    // A float16 backing with padded strides: values arrive through its strides.
    std::vector<uint16_t> storage(8, 0xFFFF);
    // The strides are counted in elements, so the three values go to places 0, 2 and 4 of the
    // storage. The backing is float16 while y is fp32: the values are converted on their way in as
    // well as spread out.
    auto backing = MLMultiArray::make(storage.data(), {1, 3}, MLMultiArrayDataType::float16, {8, 2}, nullptr);
    MLPredictionOptions options;
    options.outputBackings["y"] = backing;
    auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {0.5, -2, 3}))}}), options);
    // Compares the pointers: the result must hold the caller's array itself, not a copy of it.
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
    EXPECT_EQ(valuesOf(*backing), (std::vector<double>{0.5, -2, 3}));
    // A place between two elements still has its fill pattern, so the write kept to the strides
    // and did not treat the array as contiguous.
    EXPECT_EQ(storage[1], 0xFFFF);
    // A backing of a shape the output does not take is refused, and writes nothing.
    options.outputBackings["y"] = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float32);
    // The input of length 3 makes y [1, 3], and the backing is [1, 2]. The values are 7 so that
    // even a partial write would show among the zeros checked next.
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {7, 7, 7}))}}), options); }),
              MLModelError::Kind::parameters);
    EXPECT_EQ(valuesOf(*options.outputBackings["y"]), (std::vector<double>{0, 0}));
    // Inputs outside the constraint, missing, or of another kind.
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({{"x", arrayValue(floats({1, 5}, {}))}})); }), MLModelError::Kind::featureType);
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({})); }), MLModelError::Kind::featureType);
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({{"x", MLFeatureValue::featureValueWithInt64(3)}})); }),
              MLModelError::Kind::featureType);
    // An input that is also the output's backing: the function reads it before the output is written.
    auto shared = floats({1, 4}, {1, 2, 3, 4});
    MLPredictionOptions aliased;
    aliased.outputBackings["y"] = shared;
    // The round trip through fp16 leaves 1 to 4 unchanged, so the array must come back with its
    // values. An output cleared before the input was read would show as zeros.
    result = model->prediction(inputs({{"x", arrayValue(shared)}}), aliased);
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), shared);
    EXPECT_EQ(valuesOf(*shared), (std::vector<double>{1, 2, 3, 4}));
    // Outputs never share storage with the inputs: writing one leaves the input alone.
    auto x = floats({1, 2}, {5, 6});
    result = model->prediction(inputs({{"x", arrayValue(x)}}));
    // Without a backing the result has memory of its own, even for a program whose output equals
    // its input. A caller may therefore change one and keep the other.
    EXPECT_FALSE(overlaps(*result->featureValue("y")->multiArrayValue(), *x));
    // Batches run one after another.
    const auto batch = model->predictions({std::make_shared<MLDictionaryFeatureProvider>(inputs({{"x", arrayValue(floats({1, 1}, {8}))}}))});
    EXPECT_EQ(valuesOf(*batch.at(0)->featureValue("y")->multiArrayValue()), (std::vector<double>{8}));
}

}  // namespace
}  // namespace coreml::testing
