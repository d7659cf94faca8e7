// The model.mil reader: both scalar spellings, numbers, literals, arguments, blocks, attributes,
// and the errors that name the line, the column and the op.
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/Printer.hpp"
#include "tests/support/Caught.hpp"
#include "tools/programkit/ProgramComparison.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <optional>

namespace coreml::runtime {
namespace {

// Feeds program texts to `parseProgram` and checks either the tree it returns or the
// `RuntimeFailure` it throws. One program is held in two spellings: `summary` flattens each parsed
// tree to a string so that the two can be compared, and `numbers` pulls out literal elements for
// exact checks. The same two texts also go through the printer and back. Shorter texts, partly
// built by the helpers near the end, cover open dimensions, nested blocks and refusals. The tests
// share only constants and pure helpers, apart from one that switches the process locale and puts
// it back.
const char* const kSpelled10 = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-version", "3304.6.2"}, {"name", "a \"quoted\" \u00e9"}})]
{
    func main<ios17>(tensor<fp32, [1, 80, ?]> features, tensor<int32, []> step) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>, tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?, 2]>>>>((("DefaultShapes", {{"features", [1, 80, 100]}, {"step", [1]}}), ("RangeDims", {{"features", [[1, 1], [80, 80], [1, -1]]}, {"step", [[1, 1]]}})))] {
            // a comment
            tensor<string, []> to16 = const()[name = tensor<string, []>("to16"), val = tensor<string, []>("fp16")];
            tensor<fp16, [4]> w = const()[name = tensor<string, []>("w"), val = tensor<fp16, [4]>([0x1p-24, -0x1.4p+3, inf, 0.1])];
            tensor<fp32, [2, 2]> m = const()[name = tensor<string, []>("m"), val = tensor<fp32, [2, 2]>([[1, -2.5e-1], [nan, -inf]])];
            tensor<int32, [1]> one = const()[name = tensor<string, []>("one"), val = tensor<int32, [1]>(7)];
            tensor<fp16, [2, 3]> big = const()[name = tensor<string, []>("big"), val = tensor<fp16, [2, 3]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp16, [1, 80, ?]> x16 = cast(dtype = to16, x = features)[name = tensor<string, []>("cast_in")];
            tensor<fp16, [1, 40, ?]> a, tensor<fp16, [1, 40, ?]> b = split(axis = tensor<int32, []>(1), num_splits = tensor<int32, []>(2), x = x16)[name = tensor<string, []>("split_0")];
            tensor<fp16, [1, 80, ?]> y = concat(axis = tensor<int32, []>(-2), interleave = tensor<bool, []>(false), values = (a, b))[name = tensor<string, []>("cat")];
        } -> (y, step);
}
)";

// The same program as `kSpelled10`, and it has to stay so line by line: `summary` writes the line
// of each operation, so a statement moved in one text alone makes the comparison fail. Apart from
// the scalar types and the opset name, it differs in writing `m` as one flat list instead of
// nested rows, and the single element of `one` in brackets instead of bare. Both forms must read
// as equal values.
const char* const kSpelled13 = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3304.6.2"}, {"name", "a \"quoted\" \u00e9"}})]
{
    func main<CoreML7>(tensor<fp32, [1, 80, ?]> features, int32 step) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, tensor<int32, [?, 2]>>>>((("DefaultShapes", {{"features", [1, 80, 100]}, {"step", [1]}}), ("RangeDims", {{"features", [[1, 1], [80, 80], [1, -1]]}, {"step", [[1, 1]]}})))] {
            // a comment, and one after a statement
            string to16 = const()[name = string("to16"), val = string("fp16")]; // trailing
            tensor<fp16, [4]> w = const()[name = string("w"), val = tensor<fp16, [4]>([0x1p-24, -0x1.4p+3, inf, 0.1])];
            tensor<fp32, [2, 2]> m = const()[name = string("m"), val = tensor<fp32, [2, 2]>([1, -2.5e-1, nan, -inf])];
            tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([7])];
            tensor<fp16, [2, 3]> big = const()[name = string("big"), val = tensor<fp16, [2, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp16, [1, 80, ?]> x16 = cast(dtype = to16, x = features)[name = string("cast_in")];
            tensor<fp16, [1, 40, ?]> a, tensor<fp16, [1, 40, ?]> b = split(axis = int32(1), num_splits = int32(2), x = x16)[name = string("split_0")];
            tensor<fp16, [1, 80, ?]> y = concat(axis = int32(-2), interleave = bool(false), values = (a, b))[name = string("cat")];
        } -> (y, step);
}
)";

// Doubles hold every fp16 and fp32 value exactly, so callers may compare the result with `==`;
// only NaN needs a test of its own.
std::vector<double> numbers(const Value& value) {
    std::vector<double> out;
    for (int64_t i = 0; i < value.tensor().count(); ++i) out.push_back(value.tensor().number(i));
    return out;
}

// A summary of everything the parser keeps, equal for both spellings.
std::string summary(const Program& program) {
    // The version is left out on purpose of the comparison, since it differs between the two
    // spellings; the test checks it separately.
    std::string text;
    // Only the keys of the program's attributes go in; their values are checked by the test
    // itself.
    for (const auto& [key, value] : program.attributes) text += "attr " + key + ";";
    for (const auto& f : program.functions) {
        text += "func " + f.name + " opset " + std::to_string(f.opset) + ";";
        for (const auto& p : f.parameters) text += p.type.text() + " " + p.name + ";";
        for (const auto& op : f.body.operations) {
            // The line number makes the summary sensitive to how comments and line breaks are
            // counted, not just to what was read.
            text += op.type + " \"" + op.name + "\" line " + std::to_string(op.at.line) + ":";
            for (const auto& r : op.results) text.append(" ").append(r.type.text()).append(" ").append(r.name);
            for (const auto& a : op.arguments) {
                // The opening bracket tells a tuple argument such as `values = (a, b)` from a
                // single binding, which would otherwise look alike when the tuple has one element.
                text += " " + a.name + (a.tuple ? "=(" : "=");
                for (const auto& b : a.bindings) {
                    // Only element 0 of an inline literal is written, so the literal must have at
                    // least one. `axis = int32(1)` and `axis = tensor<int32, []>(1)` both give the
                    // type's text followed by 1.000000.
                    if (b.literal && b.literal->isTensor())
                        text += b.literalType->text() + std::to_string(b.literal->tensor().number(0));
                    else text += b.name;
                    text += ",";
                }
            }
            // `attribute` gives a null pointer for operations without a `val`. Tensors add only
            // their type here, so a wrong element would pass unnoticed by the summary; blobs add
            // path and offset, not contents.
            if (const Value* val = op.attribute("val")) {
                if (val->isTensor()) text += " val " + val->type().text();
                if (val->kind() == Value::Kind::text) text += " val \"" + val->text() + "\"";
                if (val->kind() == Value::Kind::blob)
                    text += " blob " + val->blobReference().path + "@" + std::to_string(val->blobReference().offset);
            }
            text += ";";
        }
        for (const auto& o : f.body.outputs) text += "-> " + o;
    }
    return text;
}

// The summary is compared first because its text shows where two trees part; `programDifference`
// then compares them by its own means and must find nothing although the versions differ. The
// remaining checks look at `a` alone, since equality carries them over to `b`.
TEST(MilParser, BothSpellingsReadAsOneProgram) {
    const Program a = parseProgram(kSpelled10);
    const Program b = parseProgram(kSpelled13);
    EXPECT_EQ(a.version, "1.0");
    EXPECT_EQ(b.version, "1.3");
    EXPECT_EQ(summary(a), summary(b));
    EXPECT_EQ(programkit::programDifference(a, b), "");
    const Function& f = a.functions.at(0);
    // `ios17` in one text and `CoreML7` in the other both have to come out as 17; the summary has
    // compared the second.
    EXPECT_EQ(f.opset, 17);
    EXPECT_EQ(f.parameters[0].type.dimensions, (Shape{1, 80, kUnknownDimension}));
    EXPECT_EQ(f.parameters[1].type.rank(), 0);
    // `step` is a parameter that no operation touches, so a function may return its input
    // directly.
    EXPECT_EQ(f.body.outputs, (std::vector<std::string>{"y", "step"}));
    const auto& dict = a.attributes.at("buildInfo").entries();
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict[1].second.text(), "a \"quoted\" \xC3\xA9");
    const auto& ops = f.body.operations;
    EXPECT_EQ(ops[6].results.size(), 2u);  // split: two results
    EXPECT_TRUE(ops[7].argument("values")->tuple);
    EXPECT_EQ(ops[7].name, "cat");
    EXPECT_EQ(ops[7].at.line, 13);
    // The function's attribute: shapes of several lengths, their tensors' dimensions taken from the brackets.
    EXPECT_TRUE(f.unreadAttributes.empty());
    // The value is a tuple of two pairs, each a name and a dictionary: `items()` steps through
    // tuples, `entries()` through dictionaries.
    const auto& pairs = f.attributes.at("FlexibleShapeInformation").items();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].items()[0].text(), "DefaultShapes");
    const auto& defaults = pairs[0].items()[1].entries();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].second.tensor().integers(), (std::vector<int64_t>{1, 80, 100}));
    EXPECT_EQ(defaults[1].second.tensor().shape(), (Shape{1}));
    const Tensor& ranges = pairs[1].items()[1].entries().at(0).second.tensor();
    // For `step` the type says `[?, 2]` and the text `[[1, 1]]`: one row was counted for the open
    // dimension and the 2 was kept, hence {1, 2}.
    EXPECT_EQ(pairs[1].items()[1].entries().at(1).second.tensor().shape(), (Shape{1, 2}));
    EXPECT_EQ(ranges.shape(), (Shape{3, 2}));
    // Elements lie row by row, so the pair for the last axis, `[1, -1]`, comes last.
    EXPECT_EQ(ranges.integers(), (std::vector<int64_t>{1, 1, 80, 80, 1, -1}));
}

// A function's attribute that cannot be read does not stop the parse: its error is stored under
// its name in `unreadAttributes` and reading goes on with the next attribute. The cases check both
// outcomes, and the texts after them check where this leniency ends.
TEST(MilParser, AttributeTensorsTakeOpenDimensionsFromTheirBrackets) {
    struct Case {
        std::string literal;
        Shape shape;                  // read
        std::vector<int64_t> values;  // read
        // Empty when the literal must be read; otherwise the kind of the stored error, and `shape`
        // and `values` are not looked at.
        std::optional<MLModelError::Kind> unread;
    };
    std::string many = "tensor<int32, [?]>([";
    // The loop runs to the limit inclusive and so writes one element more than is allowed, the
    // smallest literal that must be refused.
    for (size_t i = 0; i <= kMaxOpenLiteralElements; ++i) many += i ? ", 1" : "1";
    many += "])";
    // An empty list counts as 0 for its own open dimension and for the open ones below it, while a
    // fixed one stays: `[]` gives {0, 0} for `[?, ?]` but {0, 2} for `[?, 2]`, and `[[], []]`
    // gives {2, 0}. Refused are rows of unequal length, brackets of the wrong depth, and values
    // the element type cannot hold: 3000000000 fits int64 but exceeds the int32 maximum of
    // 2147483647.
    const std::vector<Case> cases = {
        {"tensor<int32, [?]>([1, 80, 100])", {3}, {1, 80, 100}, std::nullopt},
        {"tensor<int32, [?, 2]>([[1, 1], [1, -1]])", {2, 2}, {1, 1, 1, -1}, std::nullopt},
        {"tensor<int32, [2, ?]>([[1], [2]])", {2, 1}, {1, 2}, std::nullopt},
        {"tensor<int32, [?, ?]>([])", {0, 0}, {}, std::nullopt},
        {"tensor<int32, [?, 2]>([])", {0, 2}, {}, std::nullopt},
        {"tensor<int32, [?, ?]>([[], []])", {2, 0}, {}, std::nullopt},
        {"tensor<int64, [?]>([3000000000])", {1}, {3000000000}, std::nullopt},
        {"tensor<int32, [?, ?]>([[1], [1, 2]])", {}, {}, MLModelError::Kind::generic},
        {"tensor<int32, [?]>([1, [2]])", {}, {}, MLModelError::Kind::generic},
        {"tensor<int32, [?, ?]>([1, 2])", {}, {}, MLModelError::Kind::generic},
        {"tensor<int32, [?]>(5)", {}, {}, MLModelError::Kind::generic},
        {"tensor<int32, [?]>([1, nan])", {}, {}, MLModelError::Kind::generic},
        {"tensor<int32, [?, 2]>([[1, 2, 3]])", {}, {}, MLModelError::Kind::generic},
        {"tensor<int32, [?]>([3000000000])", {}, {}, MLModelError::Kind::generic},
        {many, {}, {}, MLModelError::Kind::generic},
        {"tensor<string, [?]>([\"a\"])", {}, {}, MLModelError::Kind::backendUnavailable},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters because the literal past the limit would flood the trace.
        SCOPED_TRACE(c.literal.substr(0, 60));
        // The attribute `b` stands after the one under test, so it is found only if the parser
        // resumed at the right place behind a refused value.
        const Program p = parseProgram("program(1.3) { func main<ios18>(tensor<fp32, [1, ?]> x) [a = " + c.literal +
                                       ", b = int32(1)] { } -> (x); }");
        const Function& f = p.functions.at(0);
        EXPECT_EQ(f.attributes.count("b"), 1u) << "a value left unread spoils nothing after it";
        if (c.unread) {
            // An attribute must end up in exactly one of the two maps.
            EXPECT_EQ(f.attributes.count("a"), 0u);
            ASSERT_EQ(f.unreadAttributes.count("a"), 1u);
            EXPECT_EQ(f.unreadAttributes.at("a").kind(), *c.unread) << f.unreadAttributes.at("a").what();
            continue;
        }
        EXPECT_TRUE(f.unreadAttributes.empty());
        ASSERT_EQ(f.attributes.count("a"), 1u);
        EXPECT_EQ(f.attributes.at("a").tensor().shape(), c.shape);
        EXPECT_EQ(f.attributes.at("a").tensor().integers(), c.values);
    }
    // Elsewhere a literal's dimensions stay fixed; an attribute cut short spoils the program.
    for (const char* text : {
             "program(1.3) { func main<ios18>(tensor<fp32, [1, ?]> x) [a = tensor<int32, [?]>([1, 2",
             "program(1.3) { func main<ios18>() { tensor<int32, [2]> c = const()[val = tensor<int32, [?]>([1, 2])]; } "
             "-> (c); }",
             "program(1.3) { func main<ios18>(tensor<int32, [2]> x) { tensor<int32, [2]> y = identity(x = x)[hint = "
             "tensor<int32, [?]>([1, 2])]; } -> (y); }",
         }) {
        // The first text ends inside the literal, which leaves no end to resume after. The other
        // two put an open dimension into a constant's value and into an operation's attribute,
        // where the failure is thrown instead of stored.
        const auto error = testsupport::caught<RuntimeFailure>([&] { parseProgram(text); });
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->kind(), MLModelError::Kind::generic);
    }
}

TEST(MilParser, NumbersAreReadExactlyAndWithoutTheLocale) {
    // A decimal comma locale must not change how numbers read.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later `setlocale` call may overwrite the string the pointer refers
    // to.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const Program p = parseProgram(kSpelled13);
    // Put back before the checks, since the locale belongs to the whole process and later tests
    // would otherwise inherit the decimal comma.
    std::setlocale(LC_NUMERIC, saved.c_str());
    const auto& ops = p.functions[0].body.operations;
    const std::vector<double> w = numbers(*ops[1].attribute("val"));
    // fp16: hexadecimal exactly, 0.1 rounded once to the nearest half.
    EXPECT_EQ(w[0], 0x1p-24);
    // 0x1.4 is 1.25, and 1.25 times 2^3 is 10.
    EXPECT_EQ(w[1], -10.0);
    EXPECT_EQ(w[2], INFINITY);
    // 0.1 is 0x1.99999...p-4; an fp16 keeps ten fraction bits, which leaves 0x1.998p-4, about
    // 0.099976.
    EXPECT_EQ(w[3], 0x1.998p-4);
    const std::vector<double> m = numbers(*ops[2].attribute("val"));
    EXPECT_EQ(m[1], -0.25);
    // NaN is unequal even to itself, so comparing the whole vector would fail.
    EXPECT_TRUE(std::isnan(m[2]));
    EXPECT_EQ(m[3], -INFINITY);
    EXPECT_EQ(numbers(*ops[3].attribute("val")), (std::vector<double>{7}));  // a bare scalar for one element
    // fp32 decimals round once to float, not through double.
    const Program q = parseProgram(R"(program(1.3) { func main<ios18>() {
        tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>([1.00000005960464477539062500000000001])];
    } -> (c); })");
    // The literal lies a hair above 1 + 2^-24, the midpoint between 1 and the next float. Rounded
    // directly it goes up to 1 + 2^-23. Through double the excess would be lost, leaving an exact
    // tie that rounds to the even neighbour, 1.
    EXPECT_EQ(numbers(*q.functions[0].body.operations[0].attribute("val"))[0], 1.0 + 0x1p-23);
}

TEST(MilParser, BlocksStatementsWithoutResultsAndOpsetSpellings) {
    // Both blocks of the loop name their parameter `i`. Sibling blocks have scopes of their own,
    // so this is no double definition.
    const Program p = parseProgram(R"(program(1.3)
{
    func f<ios18>(state<tensor<fp16, [2]>> s, tensor<int32, []> i0) {
            write_state(data = tensor<fp16, [2]>([1, 2]), input = s)[name = string("w")];
            int32 i_out = while_loop(loop_vars = (i0))[name = string("loop")]
                (int32 i) {
                    bool more = less(x = i, y = int32(10))[name = string("cmp")];
                } -> (more)
                (int32 i) {
                    int32 next = add(x = i, y = int32(1))[name = string("inc")];
                } -> (next);
        } -> (i_out);
    func g<CoreML8>() {
        } -> ();
})");
    // Asserted, not just expected, because the lines below index into both functions.
    ASSERT_EQ(p.functions.size(), 2u);
    const auto& ops = p.functions[0].body.operations;
    EXPECT_TRUE(ops[0].results.empty());
    // The blocks follow the operation's attribute list and keep their written order: the one
    // yielding `more` first, the one yielding `next` second.
    ASSERT_EQ(ops[1].blocks.size(), 2u);
    EXPECT_EQ(ops[1].blocks[0].parameters[0].name, "i");
    EXPECT_EQ(ops[1].blocks[1].operations[0].type, "add");
    EXPECT_EQ(ops[1].blocks[1].outputs, (std::vector<std::string>{"next"}));
    // `CoreML8` names the same opset as `ios18`.
    EXPECT_EQ(p.functions[1].opset, 18);
    EXPECT_TRUE(p.functions[1].body.outputs.empty());
}

TEST(MilParser, PrintedProgramsReadBackAsTheyWereParsed) {
    for (const char* text : {kSpelled10, kSpelled13}) {
        // The helper reports a mismatch by throwing, hence the check for no exception.
        EXPECT_NO_THROW(programkit::checkPrintedProgramReadsBack(text));
        // The strings searched for below use the short scalar spelling for both inputs, so the
        // printer does not keep the long `tensor<string, []>` form of `kSpelled10`.
        const std::string printed = printProgram(parseProgram(text));
        EXPECT_EQ(parseProgram(printed).attributes.count("buildInfo"), 1u);
        // Shapes of several lengths in one dictionary: written with open dimensions, nested.
        EXPECT_NE(printed.find("tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
                               "tensor<int32, [?, 2]>>>>"),
                  std::string::npos)
            << printed;
        // The printed literal must keep its inner brackets: with open dimensions they are the only
        // record of the shape, and a flat list could not be read back.
        EXPECT_NE(printed.find("[[1, 1], [80, 80], [1, -1]]"), std::string::npos) << printed;
        EXPECT_EQ(parseProgram(printed).functions.at(0).attributes.count("FlexibleShapeInformation"), 1u);
    }
}

// Brackets are balanced and the single element is valid, so depth is what the parser should object
// to first. A depth of 2 gives `([[1]])`.
std::string deeplyNested(size_t depth) {
    std::string text = "program(1.3) { func main<ios18>() { tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>(";
    text += std::string(depth, '[') + "1" + std::string(depth, ']');
    return text + ")]; } -> (c); }";
}

// A depth of 2 gives `tuple<tuple<fp32>>`; the element type itself is not counted.
std::string deepType(size_t depth) {
    std::string text = "program(1.3) { func main<ios18>(";
    for (size_t i = 0; i < depth; ++i) text += "tuple<";
    text += "fp32";
    text += std::string(depth, '>');
    return text + " x) { } -> (x); }";
}

// Only fragments of each message are compared, so wording may change as long as the position, the
// names and the key terms remain.
TEST(MilParser, ErrorsNameTheLineTheColumnAndTheOp) {
    struct Case {
        const char* label;
        std::string text;
        MLModelError::Kind kind;
        std::vector<std::string> fragments;
    };
    const std::string head = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n";
    const std::string tail = "        } -> (y);\n}\n";
    // In the first case `z` is the 44th character of its line, counted from 1, and the operation's
    // name stands after it, yet the message must carry both. The size cases aim at the product of
    // dimensions: three times 2^32 overflows 64 bits, and 2^62 twice beside a 0 must be refused
    // although the true product is 0. Seventeen ones multiply to 1, so only the rank can refuse
    // them.
    const std::vector<Case> cases = {
        {"a name used before its definition",
         head + "            tensor<fp32, [2]> y = relu(x = z)[name = string(\"act\")];\n" + tail,
         MLModelError::Kind::generic, {"line 4", "column 44", "\"z\"", "`relu`", "\"act\""}},
        {"a name defined twice",
         head + "            tensor<fp32, [2]> y = relu(x = x)[name = string(\"a\")];\n            tensor<fp32, [2]> y = relu(x = x)[name = string(\"b\")];\n" + tail,
         MLModelError::Kind::generic, {"line 5", "defined twice", "\"b\""}},
        {"an unknown return", head + "            tensor<fp32, [2]> z = relu(x = x)[name = string(\"a\")];\n" + tail,
         MLModelError::Kind::generic, {"line 5", "\"y\""}},
        {"an unknown opset", "program(1.3) { func main<ios99>() { } -> (); }", MLModelError::Kind::backendUnavailable, {"ios99"}},
        {"a newer program version", "program(2.0) { }", MLModelError::Kind::backendUnavailable, {"2.0"}},
        {"an unknown element type", head + "            fp4 y = relu(x = x)[name = string(\"a\")];\n" + tail,
         MLModelError::Kind::backendUnavailable, {"fp4", "line 4"}},
        {"a variadic rank", "program(1.3) { func main<ios18>(tensor<fp32, *> x) { } -> (x); }", MLModelError::Kind::generic, {"column"}},
        {"an integer out of range", head + "            int8 y = const()[name = string(\"c\"), val = int8(128)];\n" + tail,
         MLModelError::Kind::generic, {"128", "int8", "`const`", "\"c\""}},
        {"fewer elements than the shape", head + "            tensor<fp32, [3]> y = const()[val = tensor<fp32, [3]>([1, 2])];\n" + tail,
         MLModelError::Kind::generic, {"2 elements"}},
        {"more elements than the shape", head + "            tensor<fp32, [1]> y = const()[val = tensor<fp32, [1]>([1, 2])];\n" + tail,
         MLModelError::Kind::generic, {"more elements"}},
        {"a shape of 2^40 elements",
         head + "            tensor<fp32, [1099511627776]> y = const()[val = tensor<fp32, [1099511627776]>([1])];\n" + tail,
         MLModelError::Kind::generic, {"limit"}},
        {"an overflowing product",
         head + "            tensor<fp32, [4294967296, 4294967296, 4294967296]> y = const()[val = tensor<fp32, [1]>([1])];\n" + tail,
         MLModelError::Kind::generic, {"limit"}},
        {"huge dimensions beside a zero",
         head + "            tensor<fp32, [4611686018427387904, 4611686018427387904, 0]> y = const()[val = tensor<fp32, [1]>([1])];\n" + tail,
         MLModelError::Kind::generic, {"limit"}},
        {"rank above 16",
         head + "            tensor<fp32, [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]> y = const()[val = tensor<fp32, [1]>([1])];\n" + tail,
         MLModelError::Kind::generic, {"rank"}},
        {"a bare string", head + "            ??? \n" + tail, MLModelError::Kind::generic, {"line 4"}},
        {"a truncated text", head + "            tensor<fp32, [2]> y = relu(x = x", MLModelError::Kind::generic, {"end of the text"}},
        {"literals nested 65 deep", deeplyNested(65), MLModelError::Kind::generic, {"nesting"}},
        {"types nested 65 deep", deepType(65), MLModelError::Kind::generic, {"nesting"}},
        {"an unclosed string", "program(1.3) { func main<ios18>() { string s = const()[val = string(\"abc)]; } -> (s); }",
         MLModelError::Kind::generic, {"not closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            parseProgram(c.text);
            // Reached only when the text was accepted, which is a failure for every case in the
            // table.
            ADD_FAILURE() << "parsed";
        } catch (const RuntimeFailure& e) {
            // The message is printed on a mismatch, since the kind alone would not tell which
            // check refused the text.
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            for (const auto& fragment : c.fragments)
                EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what() << " lacks " << fragment;
        }
    }
}

}  // namespace
}  // namespace coreml::runtime
