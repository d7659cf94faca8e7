// Model packages compiled into program bundles: the bundle's layout, descriptions and predictions
// against the text form of the same program (flexible inputs, weights, states written as the
// converter writes them, two functions, both places of decompression parameters, blocks), the
// protobuf read into the very program the text gives, printed programs read back, and hostile
// packages refused naming the package without writing anything outside the new folder.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/ModelMessage.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/Printer.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/CommaDecimalLocale.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/PackageWriter.hpp"
#include "tools/programkit/ProgramComparison.hpp"

#include <bit>
#include <sys/stat.h>

namespace coreml::testing {
namespace {

using namespace std::chrono_literals;
using programkit::PackageOptions;
using programkit::ProtoMessage;
using runtime::shapeText;

using Feed = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// The trailing true marks the type as a state rather than a plain fp16 tensor. The stateful
// programs below declare their state parameters with it, while their ordinary inputs go through
// tensorType.
MilType packageState(std::vector<int64_t> dims) { return MilType{"fp16", std::move(dims), true}; }

// Builds a statement with an empty result list, as write_state needs: its effect is on the state
// and no later statement can refer to it. With no result to take a name from, the statement has to
// be given its own, such as "write" or "advance".
MilStatement packageNoResult(std::string op, std::vector<std::pair<std::string, programkit::MilArgument>> arguments,
                             std::string name) {
    return MilStatement{{}, std::move(op), std::move(arguments), std::move(name), std::nullopt};
}

// The dtype argument refers to a constant called to32, so a function using this helper must
// declare that constant before the first cast. Only the element type changes; dims must be those
// of the value being cast.
MilStatement packageCast(const std::string& result, std::vector<int64_t> dims, const std::string& from) {
    return opStatement(result, tensorType("fp32", std::move(dims)), "cast", {{"dtype", arg("to32")}, {"x", arg(from)}});
}

// y = x·w (w a weight blob) and x beside itself, over an input flexible in its last dimension.
ProgramBundleWriter flexibleProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {1, -1})}};
    // The one-element weight broadcasts over x, and the concat joins x and y along the last axis,
    // so that axis doubles. For x = [1, -2, 0.1, 0.001], y begins -0.375, 0.75 and both has eight
    // elements, the first four being x itself.
    f.statements = {
        constantStatement("w", tensorLiteral("fp32", {1}, {-0.375}, true)),
        opStatement("y", tensorType("fp32", {1, -1}), "mul", {{"x", arg("x")}, {"y", arg("w")}}),
        opStatement("both", tensorType("fp32", {1, -1}), "concat",
                    {{"axis", literalArg(scalarLiteral("int32", -1))},
                     {"interleave", literalArg(scalarLiteral("bool", 0))},
                     {"values", tupleArg({"x", "y"})}}),
    };
    f.outputs = {"y", "both"};
    // The default shape is [1, 4]; the ranges fix the first dimension at 1 and let the last run
    // from 1 to 8. Feeds for this program must stay within them, as those of 4, 7 and 8 elements
    // below do.
    writer.inputMetadata["x"] = {{1, 4}, {}, {{1, 1}, {1, 8}}};
    writer.author = "tests";
    writer.userDefinedMetadata = {{"com.example.kind", "flexible"}};
    return writer;
}

// A state read, written, read again and updated (coreml_update_state), as the state tests hold it.
ProgramBundleWriter statefulProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    // Two separate states: s is changed by write_state and t by coreml_update_state, so both ways
    // of updating are exercised in one prediction.
    f.parameters = {{"x", tensorType("fp16", {3})}, {"s", packageState({3})}, {"t", packageState({3})}};
    // Order matters here. before is read ahead of the write, so it holds what the previous
    // prediction left in s, while after sees the new y; sum adds the updated t to the old s. The
    // constant third goes through half bits because 1/3 has no exact fp16 value: the literal
    // becomes 0.333251953125, which fp16 holds without further rounding.
    f.statements = {
        constantStatement("to32", textLiteral("fp32")),
        constantStatement("third",
                          scalarLiteral("fp16", platform::halfBitsToFloat(platform::floatToHalfBits(1.0f / 3)))),
        opStatement("before", tensorType("fp16", {3}), "read_state", {{"input", arg("s")}}),
        opStatement("y", tensorType("fp16", {3}), "mul", {{"x", arg("x")}, {"y", arg("third")}}),
        packageNoResult("write_state", {{"data", arg("y")}, {"input", arg("s")}}, "write"),
        opStatement("after", tensorType("fp16", {3}), "read_state", {{"input", arg("s")}}),
        opStatement("updated", tensorType("fp16", {3}), "coreml_update_state",
                    {{"state", arg("t")}, {"value", arg("y")}}),
        opStatement("sum", tensorType("fp16", {3}), "add", {{"x", arg("updated")}, {"y", arg("before")}}),
        packageCast("before32", {3}, "before"),
        packageCast("after32", {3}, "after"),
        packageCast("sum32", {3}, "sum"),
    };
    f.outputs = {"before32", "after32", "sum32"};
    return writer;
}

// prefill writes x into the shared state; decode adds x to it, writes that back and returns it.
ProgramBundleWriter twoFunctionProgram() {
    ProgramBundleWriter writer;
    auto& prefill = writer.function("prefill", "ios18");
    // The state has the same name, element type and shape in both functions, which lets
    // predictions of either run on one MLState.
    prefill.parameters = {{"x", tensorType("fp16", {2})}, {"cache", packageState({2})}};
    prefill.statements = {
        constantStatement("to32", textLiteral("fp32")),
        packageNoResult("write_state", {{"data", arg("x")}, {"input", arg("cache")}}, "fill"),
        packageCast("seen", {2}, "x"),
    };
    prefill.outputs = {"seen"};
    // prefill is filled in completely before this call, so nothing here depends on its reference
    // staying valid once a second function has been added.
    auto& decode = writer.function("decode", "ios18");
    decode.parameters = {{"x", tensorType("fp16", {2})}, {"cache", packageState({2})}};
    // old is read before the write and next goes both to the state and to the output. Successive
    // calls therefore accumulate: with x = [0.25, 4] and then [1, 1], the second total is the
    // starting state plus [1.25, 5].
    decode.statements = {
        constantStatement("to32", textLiteral("fp32")),
        opStatement("old", tensorType("fp16", {2}), "read_state", {{"input", arg("cache")}}),
        opStatement("next", tensorType("fp16", {2}), "add", {{"x", arg("old")}, {"y", arg("x")}}),
        packageNoResult("write_state", {{"data", arg("next")}, {"input", arg("cache")}}, "advance"),
        packageCast("total", {2}, "next"),
    };
    decode.outputs = {"total"};
    // The default is the second function added, so a bundle that fell back on the first would
    // report prefill where decode is expected.
    writer.defaultFunctionName = "decode";
    return writer;
}

// y = x + w with w decompressed: palettised (its parameters in attributes before iOS 18, inputs
// from it on) or blockwise-quantised.
ProgramBundleWriter decompressionProgram(const std::string& opset, bool blockwise) {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", opset);
    f.parameters = {{"x", tensorType("fp32", {2, 3})}};
    // Positions in the four-entry palette, which is why two bits an index are enough. They select
    // w = [[-1.5, 8, 0.25], [2, 2, -1.5]], so an x of 0 to 5 gives y = [[-1.5, 9, 2.25], [5, 6,
    // 3.5]].
    const std::vector<double> indices = {0, 3, 1, 2, 2, 0};
    // The blockwise form has one scale per row, shape [2, 1], and its int4 data include both ends
    // of that type's range, -8 and 7. Row one times 0.5 is [-4, 3.5, 0.5] and row two times 0.25
    // is [-0.5, 0.75, 0]. The opset reaches paletteStatement as well, since it decides where the
    // palette's parameters are written.
    f.statements = {
        blockwise
            ? programkit::blockwiseStatement("w", "fp32", {2, 3}, "int4", {-8, 7, 1, -2, 3, 0}, {2, 1}, {0.5, 0.25})
            : programkit::paletteStatement(opset, "w", "fp32", {2, 3}, 2, indices, {-1.5, 0.25, 2, 8}),
        opStatement("y", tensorType("fp32", {2, 3}), "add", {{"x", arg("x")}, {"y", arg("w")}}),
    };
    f.outputs = {"y"};
    return writer;
}

// A cond whose branches hold weights and literals, and a while_loop over two loop variables.
ProgramBundleWriter blockProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    const MilType count = tensorType("int32", {});
    f.parameters = {{"n", count}, {"x", tensorType("fp32", {2})}};
    // With n = 3 and x = [1, -3] the first branch gives picked = [2, -1.5], and three doublings
    // make grown = [16, -12]. With n = 0 the second branch, which has no statements and returns
    // the outer x, is taken; the loop condition 0 < 0 fails at once and grown is [1, -3].
    f.statements = {
        opStatement("positive", tensorType("bool", {}), "greater",
                    {{"x", arg("n")}, {"y", literalArg(scalarLiteral("int32", 0))}}),
        blockStatement(
            {{"picked", tensorType("fp32", {2})}}, "cond", {{"pred", arg("positive")}},
            {MilBlock{{},
                      {constantStatement("two", tensorLiteral("fp32", {2}, {2, 0.5}, true)),
                       opStatement("scaled", tensorType("fp32", {2}), "mul", {{"x", arg("x")}, {"y", arg("two")}})},
                      {"scaled"}},
             MilBlock{{}, {}, {"x"}}}),
        constantStatement("i0", scalarLiteral("int32", 0)),
        blockStatement(
            {{"steps", count}, {"grown", tensorType("fp32", {2})}}, "while_loop",
            {{"loop_vars", tupleArg({"i0", "picked"})}},
            {MilBlock{{{"i", count}, {"acc", tensorType("fp32", {2})}},
                      {opStatement("more", tensorType("bool", {}), "less", {{"x", arg("i")}, {"y", arg("n")}})},
                      {"more"}},
             MilBlock{{{"i", count}, {"acc", tensorType("fp32", {2})}},
                      {opStatement("i1", count, "add", {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                       opStatement("acc1", tensorType("fp32", {2}), "add", {{"x", arg("acc")}, {"y", arg("acc")}})},
                      {"i1", "acc1"}}}),
    };
    // steps is not returned. It exists because the loop carries two variables and yields a result
    // for both.
    f.outputs = {"grown"};
    return writer;
}

// One program with the feeds to run through it. The options shape only the package written from
// the program; the text bundle it is compared with is written without them, so an option may
// change the encoding but not the predictions.
struct PackageCase {
    const char* label;
    ProgramBundleWriter writer;
    PackageOptions options;
    // Per function, the inputs of predictions made in turn on one state.
    std::map<std::string, std::vector<Feed>> feeds;
};

// The values are given as doubles and stored as float16, matching the fp16 inputs of the stateful
// programs, so one such as 0.1 is rounded on the way in.
std::shared_ptr<MLMultiArray> halves(std::vector<int64_t> shape, std::vector<double> values) {
    return floats(std::move(shape), std::move(values), MLMultiArrayDataType::float16);
}

// The list is built anew on each call, and the tests that use it share no writer or feed array.
// The locale test relies on the positions in the vector to pair packages with expected
// predictions.
std::vector<PackageCase> packageCases() {
    std::vector<PackageCase> cases;
    cases.push_back(
        {"a flexible input and a weight",
         flexibleProgram(),
         {},
         {{"main", {{{"x", floats({1, 4}, {1, -2, 0.1, 1e-3})}}, {{"x", floats({1, 7}, {1, 2, 3, 4, 5, 6, 7})}}}}}});
    // The function's flexible-shape attribute goes through the protobuf into the compiled program.
    PackageCase attributed{"a flexible input its function's attribute describes too", flexibleProgram(), {}, {}};
    // The attribute repeats what the input metadata says, default [1, 4] with ranges 1 to 1 and 1
    // to 8, so the two descriptions agree. The feed of eight elements sits on the upper limit of
    // the flexible dimension.
    attributed.writer.functions[0].attributesText =
        "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
        "tensor<int32, [?, 2]>>>>(((\"DefaultShapes\", {{\"x\", [1, 4]}}), "
        "(\"RangeDims\", {{\"x\", [[1, 1], [1, 8]]}})))]";
    attributed.feeds = {{"main", {{{"x", floats({1, 8}, {1, 2, 3, 4, 5, 6, 7, 8})}}}}};
    cases.push_back(std::move(attributed));
    for (bool converted : {false, true}) {
        PackageCase c{converted ? "states updated as the converter writes it" : "states",
                      statefulProgram(),
                      {},
                      {{"main", {{{"x", halves({3}, {1, 2, 3})}}, {{"x", halves({3}, {0.1, -7, 1000})}}}}}};
        // With this option the package holds a different sequence of operations from the text, yet
        // its predictions must be the same bits. That is also why the test comparing programs
        // leaves this case out.
        c.options.updateStateAsWriteAndRead = converted;
        c.options.unpackedScalars = converted;
        cases.push_back(std::move(c));
    }
    cases.push_back({"two functions sharing a state",
                     twoFunctionProgram(),
                     {},
                     {{"prefill", {{{"x", halves({2}, {1.5, -2})}}}},
                      {"decode", {{{"x", halves({2}, {0.25, 4})}}, {{"x", halves({2}, {1, 1})}}}}}});
    const Feed grid = {{"x", floats({2, 3}, {0, 1, 2, 3, 4, 5})}};
    cases.push_back(
        {"a palette with its parameters in attributes", decompressionProgram("ios16", false), {}, {{"main", {grid}}}});
    cases.push_back(
        {"a palette with its parameters as inputs", decompressionProgram("ios18", false), {}, {{"main", {grid}}}});
    cases.push_back({"blockwise quantisation", decompressionProgram("ios18", true), {}, {{"main", {grid}}}});
    // n is a scalar in the program but is fed as an array of shape [1]. The two calls, with 3 and
    // 0, take different branches of the cond and run the loop three times and not at all.
    const auto loop = [](double n) {
        return Feed{{"n", floats({1}, {n}, MLMultiArrayDataType::int32)}, {"x", floats({2}, {1, -3})}};
    };
    cases.push_back({"blocks", blockProgram(), {}, {{"main", {loop(3), loop(0)}}}});
    return cases;
}

// Renders a constraint as one comparable line. A default of [1, 4] with ranges reads "[1, 4] type
// T kind K 1..1 1..8", where T and K are the numeric values of the enums.
std::string constraintText(const MLMultiArrayConstraint& c) {
    std::string text = shapeText(c.shape) + " type " + std::to_string(static_cast<int>(c.dataType)) + " kind " +
                       std::to_string(static_cast<int>(c.shapeConstraint.type));
    // Enumerated shapes and ranges are both printed whatever the constraint's kind, so leftover
    // entries in the list that the kind does not use would show up as a difference too.
    for (const auto& s : c.shapeConstraint.enumeratedShapes) text.append(" ").append(shapeText(s));
    for (const auto& r : c.shapeConstraint.sizeRangeForDimension)
        text.append(" ").append(std::to_string(r.minimum)).append("..").append(std::to_string(r.maximum));
    return text;
}

// Flattens inputs, outputs, states and metadata into one string, so a mismatch between two bundles
// appears as a single readable difference. The inputs and outputs must be multi-arrays, as their
// constraint is dereferenced without a test.
std::string descriptionText(const MLModelDescription& d) {
    std::string text;
    for (const auto& [name, f] : d.inputDescriptionsByName)
        text += "in " + name + " " + constraintText(*f.multiArrayConstraint) + ";";
    for (const auto& [name, f] : d.outputDescriptionsByName)
        text += "out " + name + " " + constraintText(*f.multiArrayConstraint) + ";";
    for (const auto& [name, s] : d.stateDescriptionsByName)
        text += "state " + name + " " + constraintText(s.arrayConstraint) + ";";
    text += "author " + d.metadata.author + ";";
    for (const auto& [key, value] : d.metadata.creatorDefined) text += key + "=" + value + ";";
    return text;
}

// Every output of every prediction, bit for bit, and the states after them.
std::vector<std::string> predictionsOf(const std::filesystem::path& bundle, const PackageCase& c) {
    std::vector<std::string> seen;
    // One state serves all the functions of a case. The first model loaded makes it and the later
    // ones reuse it, which is what tests sharing between functions; a new state for each function
    // would hide a failure to share.
    std::shared_ptr<MLState> state;
    // The feeds are a std::map, so functions run in name order and not in the order the case lists
    // them: decode goes before prefill. Both bundles being compared are run in this same order.
    for (const auto& [function, feeds] : c.feeds) {
        MLModelConfiguration configuration;
        configuration.functionName = function;
        const auto model = MLModel::load(bundle, configuration);
        seen.push_back(function + ": " + descriptionText(model->modelDescription()));
        if (!state) state = model->makeState();
        for (const auto& feed : feeds) {
            std::map<std::string, MLFeatureValue> values;
            for (const auto& [name, array] : feed) values.emplace(name, arrayValue(array));
            const auto out = model->prediction(inputs(values), *state);
            for (const auto& name : out->featureNames()) {
                std::string text = function + " " + name + ":";
                // The doubles are compared through their bits, printed as integers. Rounding in
                // the printing cannot hide a small difference, -0 and +0 count as different, and a
                // NaN matches another NaN with the same bits, which a comparison with == would not
                // allow.
                for (double v : valuesOf(*out->featureValue(name)->multiArrayValue()))
                    text.append(" ").append(std::to_string(std::bit_cast<uint64_t>(v)));
                seen.push_back(text);
            }
        }
    }
    return seen;
}

// The fixture compiles into a folder below root_, so the tests can check both where a bundle was
// put and, after a refusal, that nothing was left there.
class PackageTest : public CoreMLModelTest {
protected:
    // The compiled bundles go to a folder of their own, to be found there and nowhere else.
    std::filesystem::path compile(const std::filesystem::path& package) {
        // The variable is redirected only until this function returns, so code outside compile()
        // sees the usual temporary folder.
        harness::ScopedEnvironmentVariable tmp("TMPDIR", temporary_.string());
        return MLModel::compileModel(package);
    }
    // The initialiser creates the folder as well as naming it, because TMPDIR has to point at a
    // folder that exists. It may use root_, which belongs to the base class and is set up before
    // this member.
    const std::filesystem::path temporary_ = [this] {
        std::filesystem::create_directories(root_ / "tmp");
        return root_ / "tmp";
    }();
};

TEST_F(PackageTest, PackagesPredictWhatTheTextOfTheirProgramPredicts) {
    for (const auto& c : packageCases()) {
        SCOPED_TRACE(c.label);
        // Labels contain spaces and commas, so a number derived from the label names the files
        // instead. The text bundle and the package share the stem, and the compiled bundle must
        // keep it.
        const std::string stem = "Case" + std::to_string(std::hash<std::string>{}(c.label) % 100000);
        const auto text = c.writer.write(root_ / (stem + ".mlmodelc"), MilSpelling::v1_3);
        const auto package = programkit::writePackage(c.writer, root_ / (stem + ".mlpackage"), c.options);
        const auto compiled = compile(package);
        EXPECT_EQ(compiled.filename(), stem + ".mlmodelc");
        // The bundle sits two levels below the temporary folder: compilation makes a folder of its
        // own there and puts the bundle inside it. The same layout is why the clean-up at the end
        // of the loop removes the parent and not just the bundle.
        EXPECT_EQ(compiled.parent_path().parent_path(), temporary_);
        for (const char* file : {"model.mil", "metadata.json", "coremldata.bin"})
            EXPECT_TRUE(std::filesystem::is_regular_file(compiled / file)) << file;
        // The weights are copied as they are, so every blob reference holds.
        std::error_code noWeights;
        // Programs without weight blobs may have no weights folder. With the error_code overload
        // the iterator then equals the end iterator, so the loop runs zero times instead of
        // throwing.
        for (const auto& entry : std::filesystem::directory_iterator(text / "weights", noWeights))
            EXPECT_EQ(harness::TempFolder::read(compiled / "weights" / entry.path().filename()),
                      harness::TempFolder::read(entry.path()));
        EXPECT_EQ(MLModelAsset::fromURL(compiled).functionNames(), MLModelAsset::fromURL(text).functionNames());
        // No configuration is passed, so this compares the default function the two bundles
        // choose. For the two-function program that is decode, from defaultFunctionName.
        EXPECT_EQ(MLModel::load(compiled)->functionName(), MLModel::load(text)->functionName());
        EXPECT_EQ(predictionsOf(compiled, c), predictionsOf(text, c));
        std::filesystem::remove_all(compiled.parent_path());
    }
}

// A host that set a comma-decimal locale (as a desktop application does for its German user) loads,
// compiles and runs every package as under the C locale: the program's text is printed and read back
// whatever the locale says of a decimal separator. The packages are written, and their predictions
// under the C locale taken, here; the child sets de_DE.UTF-8 for C and C++ alike, then compiles and
// runs them.
TEST_F(PackageTest, PackagesCompileAndRunUnderACommaDecimalLocale) {
    const harness::TempFolder locales("locales");
    std::string why;
    // Making the locale can fail on a given machine. The reason then lands in why and the test is
    // skipped rather than failed.
    const auto locale = testsupport::CommaDecimalLocale::make(locales.path(), why);
    if (!locale) GTEST_SKIP() << "no comma-decimal locale can be made here: " << why;
    const std::vector<PackageCase> cases = packageCases();
    std::vector<std::filesystem::path> packages;
    std::vector<std::vector<std::string>> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string stem = "Locale" + std::to_string(i);
        packages.push_back(programkit::writePackage(cases[i].writer, root_ / (stem + ".mlpackage"), cases[i].options));
        const auto compiled = compile(packages.back());
        // The reference results must be taken in this process, before the child changes its
        // locale; the child inherits them together with cases and packages.
        expected.push_back(predictionsOf(compiled, cases[i]));
        std::filesystem::remove_all(compiled.parent_path());
    }
    // The locale is a setting of the whole process, so it is changed in a child. This process and
    // the tests that run after this one keep theirs.
    const auto outcome = testsupport::runInChild(
        [&] {
            std::string refused;
            if (!locale->enter(refused)) {
                std::fprintf(stderr, "%s\n", refused.c_str());
                // A code of its own for failing to enter the locale, well away from the case
                // numbers returned below.
                return 99;
            }
            for (size_t i = 0; i < cases.size(); ++i) {
                // A difference in predictions is thrown as an MLModelError so that it takes the
                // same route as a refused package: one handler prints the case's label and the
                // reason.
                const auto error = testsupport::caught<MLModelError>([&] {
                    if (predictionsOf(compile(packages[i]), cases[i]) != expected[i])
                        throw MLModelError(MLModelError::Kind::generic, "other predictions than under the C locale");
                });
                if (error) {
                    std::fprintf(stderr, "%s: %s\n", cases[i].label, error->what());
                    // The exit code names the first failing case, shifted by one because 0 means
                    // success: a failure in case 0 exits with 1, and the last of the nine cases
                    // with 9.
                    return 1 + static_cast<int>(i);
                }
            }
            return 0;
        },
        {.timeout = 300s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST_F(PackageTest, TheProtobufHoldsTheProgramOfTheText) {
    for (const auto& c : packageCases()) {
        for (bool unpacked : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (unpacked ? ", scalars unpacked" : ""));
            if (c.options.updateStateAsWriteAndRead) continue;  // another program by design
            PackageOptions options;
            options.unpackedScalars = unpacked;
            // No files are involved here. The model is encoded in memory and decoded by the
            // runtime's own reader, so a difference points at the encoding or the decoding and not
            // at the package's layout.
            const runtime::ModelMessage model = runtime::decodeModelMessage(programkit::encodeModel(c.writer, options));
            const runtime::Program text = runtime::parseProgram(c.writer.programText(MilSpelling::v1_3));
            // programDifference returns a description of what differs, so an empty string means
            // the programs match and a failure prints the reason.
            EXPECT_EQ(programkit::programDifference(text, model.program, true), "");
            EXPECT_EQ(model.formatVersion, 9);
        }
    }
}

TEST_F(PackageTest, PrintedProgramsReadBackAsThemselves) {
    // Literals the writer does not make: every element type, exact floats at their edges, strings
    // that need escapes, empty tensors, nested tuples and dictionaries as attributes.
    const char* const text = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"a \"q\" \\ b", "tab\there\nline \u0001 é"}}), spare = tuple<int32, tuple<string, fp16>>((3, ("x", 0x1p-24)))]
{
    func main<CoreML7>(tensor<fp32, [1, ?]> x, tensor<int32, []> n) [hint = dict<string, tensor<int32, [2]>>({{"k", [1, 2]}})] {
            tensor<fp32, [8]> f = const()[name = tensor<string, []>("f"), val = tensor<fp32, [8]>([0x1p-149, -0x0p+0, 0x1.fffffep+127, -inf, nan, -nan, 0.1, 1e-7])];
            tensor<fp16, [3]> h = const()[name = tensor<string, []>("h"), val = tensor<fp16, [3]>([0x1p-24, 65504, -inf])];
            tensor<bf16, [2]> b = const()[name = tensor<string, []>("b"), val = tensor<bf16, [2]>([0x1p+100, -0x1.8p-3])];
            tensor<fp64, [1]> d = const()[name = tensor<string, []>("d"), val = tensor<fp64, [1]>([0.5])];
            tensor<int8, [2]> i8 = const()[name = tensor<string, []>("i8"), val = tensor<int8, [2]>([-128, 127])];
            tensor<uint32, [1]> u32 = const()[name = tensor<string, []>("u32"), val = tensor<uint32, [1]>([4294967295])];
            tensor<int64, [2]> i64 = const()[name = tensor<string, []>("i64"), val = tensor<int64, [2]>([-9223372036854775808, 9223372036854775807])];
            tensor<uint64, []> u64 = const()[name = tensor<string, []>("u64"), val = tensor<uint64, []>(18)];
            tensor<uint3, [3]> u3 = const()[name = tensor<string, []>("u3"), val = tensor<uint3, [3]>([7, 0, 5])];
            tensor<int4, [2]> i4 = const()[name = tensor<string, []>("i4"), val = tensor<int4, [2]>([-8, 7])];
            tensor<bool, [2, 1]> flags = const()[name = tensor<string, []>("flags"), val = tensor<bool, [2, 1]>([[true], [false]])];
            tensor<fp32, [0, 3]> none = const()[name = tensor<string, []>("none"), val = tensor<fp32, [0, 3]>([])];
            tensor<fp16, [2, 2]> w = const()[name = tensor<string, []>("w"), val = tensor<fp16, [2, 2]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp32, [1, ?]> one = identity(x = (x))[name = tensor<string, []>("odd \"name\"")];
            tensor<fp32, [1, ?]> y = concat(axis = tensor<int32, []>(-1), interleave = tensor<bool, []>(false), values = (x, one))[name = tensor<string, []>("cat")];
        } -> (y, n);
    func other<ios18>(state<tensor<fp16, [2]>> s) {
            tensor<fp16, [2]> r = read_state(input = s)[name = string("r")];
        } -> (r);
}
)";
    const runtime::Program parsed = runtime::parseProgram(text);
    const std::string printed = runtime::printProgram(parsed);
    // The printer normalises. The source says program(1.0), CoreML7 and tensor<int32, []>(-1); the
    // output must say program(1.3), ios17 and int32(-1). The texts therefore differ, and the
    // programs are compared after parsing again.
    EXPECT_NE(printed.find("program(1.3)"), std::string::npos);
    EXPECT_NE(printed.find("func main<ios17>"), std::string::npos);
    EXPECT_NE(printed.find("int32(-1)"), std::string::npos) << "scalars in the 1.3 spelling";
    const runtime::Program again = runtime::parseProgram(printed);
    EXPECT_EQ(programkit::programDifference(parsed, again), "");
    // If the parser dropped an attribute, it would be absent from both programs and they would
    // still agree. These two checks make sure the attributes of the program and of its first
    // function were really carried through.
    EXPECT_EQ(again.attributes.count("spare"), 1u);
    EXPECT_EQ(again.functions[0].attributes.count("hint"), 1u);
    // Printing is stable: the printed program prints the same text.
    EXPECT_EQ(runtime::printProgram(again), printed);
}

TEST_F(PackageTest, NamesTheTextCannotHoldAreRefused) {
    runtime::Program program = runtime::parseProgram(flexibleProgram().programText(MilSpelling::v1_3));
    // Operation 0 is the constant w, so this is y. The new name contains a space, which would
    // split it in two in the text; the failure must quote the name, so an error about something
    // else does not satisfy the test.
    program.functions[0].body.operations[1].results[0].name = "y z";
    const auto error = testsupport::caught<runtime::RuntimeFailure>([&] { runtime::printProgram(program); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("\"y z\""), std::string::npos) << error->what();
}

// --- hostile packages ---

// Every path under `folder` with its size: what a failed compilation must leave as it was.
std::map<std::string, uintmax_t> treeOf(const std::filesystem::path& folder) {
    std::map<std::string, uintmax_t> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        tree[it->path().string()] = S_ISREG(status.st_mode) ? static_cast<uintmax_t>(status.st_size) : 0;
    }
    return tree;
}

// Writes a tensor type with its element type code, its rank and its dimensions, where a dimension
// is a size wrapped in two messages. The rank is taken from dims, so it agrees with them and a
// case can be refused only for what it sets out to break.
ProtoMessage hostileTensorType(uint64_t code, std::vector<uint64_t> dims) {
    ProtoMessage tensor;
    tensor.varint(1, code).varint(2, dims.size());
    for (uint64_t d : dims) tensor.message(3, ProtoMessage().message(1, ProtoMessage().varint(1, d)));
    return ProtoMessage().message(1, tensor);
}

// A Model of one function `main` whose body is the given block, under the given opset names.
std::string hostileModel(const ProtoMessage& body, const std::string& opset = "CoreML7",
                         const std::string& blockKey = "CoreML7") {
    ProtoMessage function;
    // The function names its opset in field 2 and keeps its blocks in a map keyed by opset in
    // field 3. The defaults match so that the block is found; passing CoreML7 with a block under
    // CoreML6 gives a function whose opset names no block.
    function.bytes(2, opset).mapEntry(3, blockKey, body);
    return ProtoMessage()
        .varint(1, 8)
        .message(502, ProtoMessage().varint(1, 1).mapEntry(2, "main", function))
        .encoded();
}

// A block of one const op whose value has the given type and immediate data.
ProtoMessage hostileConstBlock(const ProtoMessage& type, const ProtoMessage& tensorValue) {
    ProtoMessage value;
    // The same type goes on the value and on the op's output, so the two agree. What is left to be
    // refused is the type itself or data that do not fit it.
    value.message(2, type).message(3, ProtoMessage().message(1, tensorValue));
    ProtoMessage op;
    op.bytes(1, "const").message(3, ProtoMessage().bytes(1, "c").message(2, type)).mapEntry(5, "val", value);
    return ProtoMessage().bytes(2, "c").message(3, op);
}

TEST_F(PackageTest, HostilePackagesAreRefusedNamingThePackageAndWriteNothing) {
    const auto outside = root_ / "outside";
    std::filesystem::create_directories(outside);
    // A target for the item paths and links below that point out of their package. It lies under
    // root_, so the snapshots taken before and after compilation include it.
    folder_.write("outside/secret.bin", "not part of any model");
    const auto model = [](const std::filesystem::path& p) { return p / "Data" / "com.apple.CoreML" / "model.mlmodel"; };
    // The current model bytes are read as an argument, before writePackage runs, so the package
    // gets them back unchanged together with the new manifest.
    const auto manifest = [](const std::filesystem::path& p, const std::string& text) {
        programkit::writePackage(p, text,
                                 harness::TempFolder::read(p / "Data" / "com.apple.CoreML" / "model.mlmodel"));
    };
    // The counterpart of manifest: the standard manifest stays and the model's bytes are replaced,
    // so the refusal has to come from reading the model.
    const auto bytes = [&](const std::filesystem::path& p, const std::string& data) {
        programkit::writePackage(p, programkit::packageManifest(), data);
    };
    using Kind = MLModelError::Kind;
    // A way to damage an intact package and the refusal expected for it. Many cases share the
    // generic kind, so the fragment of the message is what shows that the package was refused for
    // the intended reason.
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> damage;
        Kind kind;
        const char* fragment;
    };
    const std::string id = "6B1FE2A3-0D55-4C1E-9A3E-6C3F1D0E6A11";
    const std::string nested = [] {
        // Blocks within blocks, 2,000 deep.
        ProtoMessage block = ProtoMessage().bytes(2, "x");
        // A round wraps the block in an op and the op in a new block, which adds two levels of
        // messages, about 4,000 in all. The reader recurses into them, so it must stop at its own
        // depth limit before the stack runs out.
        for (int i = 0; i < 2000; ++i)
            block = ProtoMessage().message(3, ProtoMessage().bytes(1, "cond").message(4, block));
        return hostileModel(block);
    }();
    const std::string deepType = [] {
        ProtoMessage type = hostileTensorType(11, {1});
        // The same idea for types: a round puts the type inside another one through two nested
        // messages. The value's data stay empty, since the type has to be refused before they
        // matter.
        for (int i = 0; i < 2000; ++i) type = ProtoMessage().message(3, ProtoMessage().message(1, type));
        return hostileModel(hostileConstBlock(type, ProtoMessage()));
    }();
    const std::vector<Case> cases = {
        {"no Manifest.json", [](const auto& p) { std::filesystem::remove(p / "Manifest.json"); }, Kind::generic,
         "Manifest.json"},
        {"an oversized Manifest.json",
         [&](const auto& p) { manifest(p, std::string((1 << 20) + 1, ' ') + programkit::packageManifest()); },
         Kind::generic, "larger than 1 MiB"},
        {"a Manifest.json that is no object", [&](const auto& p) { manifest(p, "[1, 2]"); }, Kind::generic,
         "no object"},
        {"a Manifest.json of major version 2",
         [&](const auto& p) {
             std::string text = programkit::packageManifest();
             // The manifest stays well formed and only its version changes. That is why
             // backendUnavailable is expected and not generic, as with the model lacking an ML
             // program and the unknown opset further down.
             text.replace(text.find("1.0.0"), 5, "2.0.0");
             manifest(p, text);
         },
         Kind::backendUnavailable, "version 2.0.0"},
        {"a root identifier naming no item",
         [&](const auto& p) {
             std::string text = programkit::packageManifest();
             // The identifier occurs first as the item's key and last as the value of
             // rootModelIdentifier. rfind changes only the last, so the item is still there but
             // the root no longer refers to it.
             text.replace(text.rfind(id), id.size(), "00000000-0000-0000-0000-000000000000");
             manifest(p, text);
         },
         Kind::generic, "names no item"},
        {"an item path with ..",
         [&](const auto& p) { manifest(p, programkit::packageManifest("com.apple.CoreML/../../outside/secret.bin")); },
         Kind::generic, "leaves the package"},
        {"an absolute item path",
         [&](const auto& p) { manifest(p, programkit::packageManifest((root_ / "outside/secret.bin").string())); },
         Kind::generic, "leaves the package"},
        {"an item path through a link",
         [&](const auto& p) {
             // The folder is moved out and a link put in its place, so the same files can still be
             // reached at the same path. The link itself is the only thing left to refuse.
             std::filesystem::rename(p / "Data" / "com.apple.CoreML", outside / "moved");
             std::filesystem::create_directory_symlink(outside / "moved", p / "Data" / "com.apple.CoreML");
         },
         Kind::io, "link"},
        {"Manifest.json a link",
         [&](const auto& p) {
             std::filesystem::rename(p / "Manifest.json", outside / "Manifest.json");
             std::filesystem::create_symlink(outside / "Manifest.json", p / "Manifest.json");
         },
         Kind::io, "link"},
        {"model.mlmodel a FIFO",
         [&](const auto& p) {
             std::filesystem::remove(model(p));
             // Opening a FIFO for reading normally waits until something writes to it. The reader
             // has to notice the file type instead of blocking, and the child's timeout catches it
             // if it does not.
             ASSERT_EQ(::mkfifo(model(p).c_str(), 0600), 0);
         },
         Kind::io, "not a regular file"},
        {"an oversized model.mlmodel",
         [&](const auto& p) { std::filesystem::resize_file(model(p), (uintmax_t{64} << 20) + 1); }, Kind::generic,
         "larger than 64 MiB"},
        {"a link inside weights/",
         [&](const auto& p) {
             // The program does not refer to extra.bin, but the weights folder is copied as a
             // whole, so following the link would bring a file from outside the package into the
             // bundle.
             std::filesystem::create_symlink(outside / "secret.bin", p / "Data/com.apple.CoreML/weights/extra.bin");
         },
         Kind::io, "extra.bin"},
        {"weights/ a link",
         [&](const auto& p) {
             std::filesystem::rename(p / "Data/com.apple.CoreML/weights", outside / "weights");
             std::filesystem::create_directory_symlink(outside / "weights", p / "Data/com.apple.CoreML/weights");
         },
         Kind::io, "weights"},
        {"a FIFO inside weights/",
         [&](const auto& p) { ASSERT_EQ(::mkfifo((p / "Data/com.apple.CoreML/weights/pipe").c_str(), 0600), 0); },
         Kind::io, "pipe"},
        {"a truncated varint", [&](const auto& p) { bytes(p, "\x08\x80"); }, Kind::generic, "cut short"},
        {"a length past the end",
         [&](const auto& p) {
             // The literal is in two pieces because a hex escape takes all the hex digits after
             // it: joined up, the a and b would become part of the escape. The length says 5 and
             // only those two bytes follow.
             bytes(p, std::string("\xb2\x1f\x05"
                                  "ab"));
         },
         Kind::generic, "claims 5 bytes"},
        {"field number 0", [&](const auto& p) { bytes(p, std::string("\x00\x01", 2)); }, Kind::generic, "numbered 0"},
        {"a group", [&](const auto& p) { bytes(p, "\x0b\x0c"); }, Kind::generic, "group"},
        {"blocks nested 2,000 deep", [&](const auto& p) { bytes(p, nested); }, Kind::generic, "deeper"},
        {"types nested 2,000 deep", [&](const auto& p) { bytes(p, deepType); }, Kind::generic, "deeper"},
        {"a packed run claiming 4·10^9 bytes",
         [&](const auto& p) {
             // The floats' length prefix claims a billion values; eight bytes follow.
             ProtoMessage floats;
             // raw writes the prefix by hand, as a length worked out from the content would be
             // truthful. The 4,000,000,000 bytes fit the type's 10^9 four-byte floats, so count
             // and type agree and only a check against the bytes that remain can refuse the run
             // before memory is reserved for it.
             floats.raw(programkit::protoKey(1, 2) + programkit::protoVarint(4'000'000'000ULL) + std::string(8, '\0'));
             bytes(p, hostileModel(hostileConstBlock(hostileTensorType(11, {1'000'000'000}),
                                                     ProtoMessage().message(1, floats))));
         },
         Kind::generic, "remain"},
        {"a type of 10^9 elements with three",
         [&](const auto& p) {
             // Three one-byte varints, so this packed run is well formed and its length is honest.
             // Here the type is wrong: it claims 10^9 elements, and the refusal must come from
             // comparing the counts, not from filling a buffer of the claimed size.
             const ProtoMessage ints = ProtoMessage().bytes(1, "\x01\x02\x03");
             bytes(p, hostileModel(
                          hostileConstBlock(hostileTensorType(23, {1'000'000'000}), ProtoMessage().message(2, ints))));
         },
         Kind::generic, "holds 3 elements"},
        {"a Model without field 502",
         [&](const auto& p) {
             bytes(p, ProtoMessage().varint(1, 4).message(500, ProtoMessage().bytes(1, "layers")).encoded());
         },
         Kind::backendUnavailable, "no ML program"},
        {"an opset naming no block",
         [&](const auto& p) { bytes(p, hostileModel(ProtoMessage().bytes(2, "x"), "CoreML7", "CoreML6")); },
         Kind::generic, "names none of its blocks"},
        {"an unknown opset", [&](const auto& p) { bytes(p, hostileModel(ProtoMessage(), "CoreML99", "CoreML99")); },
         Kind::backendUnavailable, "CoreML99"},
        {"a name model.mil cannot hold",
         [&](const auto& p) {
             ProtoMessage function;
             // A protobuf string may hold a space, so the message itself is well formed. The same
             // name is used for the input and for the block's output, which keeps the reference
             // consistent and leaves the name as the reason for refusal when model.mil is printed.
             function.message(1, ProtoMessage().bytes(1, "a b").message(2, hostileTensorType(11, {1})))
                 .bytes(2, "CoreML7");
             function.mapEntry(3, "CoreML7", ProtoMessage().bytes(2, "a b"));
             bytes(p, ProtoMessage().message(502, ProtoMessage().mapEntry(2, "main", function)).encoded());
         },
         Kind::generic, "\"a b\""},
    };
    const auto intact = programkit::writePackage(flexibleProgram(), root_ / "intact" / "Intact.mlpackage");
    std::vector<std::filesystem::path> packages;
    for (const auto& c : cases) {
        // The number in the name is the index of the case, so packages[i] belongs to cases[i] in
        // the child. The damage is done to a fresh copy, which keeps one case from affecting the
        // next package.
        packages.push_back(root_ / ("Hostile" + std::to_string(packages.size()) + ".mlpackage"));
        std::filesystem::copy(intact, packages.back(), std::filesystem::copy_options::recursive);
        c.damage(packages.back());
    }
    // The snapshot is taken after all the damage and before the first compilation, so it already
    // contains the moved folders, links and FIFOs and later changes can come only from compiling.
    const auto before = treeOf(root_);
    // In one child: a reader that waited on a FIFO or sized a buffer from a claimed count fails
    // there instead of hanging or exhausting the run.
    const testsupport::ChildOutcome outcome = testsupport::runInChild(
        [&] {
            int failed = 0;
            for (size_t i = 0; i < cases.size(); ++i) {
                // The starting message contains no package path, so a compilation that wrongly
                // succeeds fails the check below and is reported in these words.
                std::string message = "no MLModelError";
                MLModelError::Kind kind = Kind::generic;
                try {
                    compile(packages[i]);
                } catch (const MLModelError& e) {
                    message = e.what();
                    kind = e.kind();
                }
                // The message must contain the full path of the package as well as the expected
                // fragment, so that a user with several models can tell which one was refused.
                if (kind != cases[i].kind || message.find(packages[i].string()) == std::string::npos ||
                    message.find(cases[i].fragment) == std::string::npos) {
                    std::fprintf(stderr, "%s: kind %d, %s\n", cases[i].label, static_cast<int>(kind), message.c_str());
                    ++failed;
                }
            }
            // An exit status keeps only eight bits, so a large count could wrap round to 0 and
            // look like success; the cap rules that out.
            return std::min(failed, 99);
        },
        {.residentGrowthBytes = int64_t{256} << 20, .timeout = 60s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    // root_ holds the outside folder, the packages and the temporary folder, so this one
    // comparison covers a changed source, a file written elsewhere and a half-made bundle left
    // behind.
    EXPECT_EQ(treeOf(root_), before);
    EXPECT_TRUE(std::filesystem::is_empty(temporary_));
}

TEST_F(PackageTest, EveryFunctionKeepsTheFlexibilityItsDescriptionGives) {
    ProgramBundleWriter writer;
    for (const char* name : {"main", "other"}) {
        auto& f = writer.function(name, "ios17");
        f.parameters = {{"x", tensorType("fp32", {1, -1})}};
        f.statements = {opStatement("y", tensorType("fp32", {1, -1}), "identity", {{"x", arg("x")}})};
        f.outputs = {"y"};
    }
    // The metadata belongs to the writer and is keyed by input name, so it applies to the x of
    // both functions. The range 2 to 6 and the default [1, 3] are what both descriptions must give
    // back.
    writer.inputMetadata["x"] = {{1, 3}, {}, {{1, 1}, {2, 6}}};
    PackageOptions options;
    // Writes a description for both functions instead of relying on a single one, so a reader that
    // kept the ranges only for the first would fail on other.
    options.describeEveryFunction = true;
    const auto compiled = compile(programkit::writePackage(writer, root_ / "Two.mlpackage", options));
    for (const char* name : {"main", "other"}) {
        SCOPED_TRACE(name);
        MLModelConfiguration configuration;
        configuration.functionName = name;
        // The description is copied out, since the model it comes from is a temporary that ends
        // with this statement; a reference would be left dangling.
        const auto x = MLModel::load(compiled, configuration)->modelDescription().inputDescriptionsByName.at("x");
        EXPECT_EQ(
            constraintText(*x.multiArrayConstraint),
            "[1, 3] type " + std::to_string(static_cast<int>(MLMultiArrayDataType::float32)) + " kind 2 1..1 2..6");
    }
}

TEST_F(PackageTest, RootIdentifiersMatchInEitherCase) {
    const auto package = programkit::writePackage(flexibleProgram(), root_ / "Upper.mlpackage");
    // The item's key in capitals (it comes first, before rootModelIdentifier), the root in lower case.
    const std::string lower = "6b1fe2a3-0d55-4c1e-9a3e-6c3f1d0e6a11";
    std::string manifest = programkit::packageManifest("com.apple.CoreML/model.mlmodel", lower);
    // find reaches the first occurrence only, which is the item's key, so the root identifier
    // stays in lower case. Changing both would leave nothing to match across cases.
    manifest.replace(manifest.find(lower), lower.size(), "6B1FE2A3-0D55-4C1E-9A3E-6C3F1D0E6A11");
    folder_.write("Upper.mlpackage/Manifest.json", manifest);
    // Checks that the edited manifest really is in the package. Without this the load below could
    // succeed on identifiers that already matched exactly.
    ASSERT_NE(harness::TempFolder::read(package / "Manifest.json").find("\"6B1FE2A3"), std::string::npos);
    EXPECT_EQ(MLModel::load(compile(package))->functionName(), "main");
}

TEST_F(PackageTest, StandInPackagesCompileAsBefore) {
    const auto source = bundle("Copy.mlpackage", copyBundle());
    const auto compiled = compile(source);
    EXPECT_TRUE(std::filesystem::exists(compiled / "standin.json"));
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));
    // A folder with neither a stand-in description nor a manifest is no package.
    std::filesystem::create_directories(root_ / "Empty.mlpackage");
    // The folder has the right extension but nothing inside, so the extension alone must not be
    // enough. The expected kind is the same as for a package whose Manifest.json was removed.
    EXPECT_EQ(errorKind([&] { compile(root_ / "Empty.mlpackage"); }), MLModelError::Kind::generic);
}

}  // namespace
}  // namespace coreml::testing
