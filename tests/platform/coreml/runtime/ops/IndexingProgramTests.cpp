// Gathers, scatters and value-sized creation ops in whole programs fed by a hostile caller: an index
// out of range or a size beyond the caps fails the prediction with an MLModelError naming the function,
// the op, its name and its line, before anything is allocated, and the model keeps running good inputs
// afterwards.
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace coreml::testing {
namespace {

using namespace std::chrono_literals;

// Runs small programs end to end through bundle writing, model load and prediction. One test
// derives its expected results from the lookup table itself and compares them exactly; the other
// drives a table of programs, each with one input value that must work and one that must fail.
// Each program in that second test runs in a child process under a memory and time limit, so an
// attempted huge allocation shows up as a failed case. There the order is good, bad, good on a
// single loaded model, which shows that a failed prediction leaves it usable.
class IndexingProgramTest : public CoreMLModelTest {};

// An embedding lookup and its two largest entries per row in an iOS 17 function, in both spellings:
// gather by computed ids (one negative, which iOS 17 refuses), then topk with its two results, the
// indices as uint16 and then cast.
TEST_F(IndexingProgramTest, AnEmbeddingLookupAndItsTopEntries) {
    // Small integers are exact in fp16, so the results can be compared for equality without a
    // tolerance. Row 4 is {9, 7, 9}, whose tie also pins the order in which topk reports equal
    // entries.
    const std::vector<double> table = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3};  // [6, 3]
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    // The length is left open because the same program is fed four ids and later a single one.
    f.parameters = {{"ids", tensorType("int32", {-1})}};
    f.statements = {
        constantStatement("table", tensorLiteral("fp16", {6, 3}, table, true)),
        constantStatement("axis", tensorLiteral("int32", {}, {0})),
        opStatement("rows", tensorType("fp16", {-1, 3}), "gather",
                    {{"axis", arg("axis")}, {"indices", arg("ids")}, {"x", arg("table")}}),
        constantStatement("k", tensorLiteral("int32", {}, {2})),
        constantStatement("dtype", textLiteral("uint16")),
        programkit::MilStatement{{{"best", tensorType("fp16", {-1, 2})}, {"where", tensorType("uint16", {-1, 2})}},
                                 "topk",
                                 {{"k", arg("k")}, {"output_indices_dtype", arg("dtype")}, {"x", arg("rows")}},
                                 "top",
                                 std::nullopt},
        // Outputs cannot be uint16: the indices go out as int32.
        constantStatement("toInt", textLiteral("int32")),
        opStatement("positions", tensorType("int32", {-1, 2}), "cast", {{"dtype", arg("toInt")}, {"x", arg("where")}}),
    };
    f.outputs = {"best", "positions"};
    // Id 4 appears twice, so a repeated index must yield its row each time, and the ids are out of
    // order, so rows must follow the ids and not the table.
    const std::vector<double> ids = {4, 0, 4, 2};
    for (MilSpelling spelling : {MilSpelling::v1_0, MilSpelling::v1_3}) {
        // Each spelling gets its own bundle name, so the second pass loads what it wrote itself.
        const auto model = MLModel::load(
            writer.write(root_ / (spelling == MilSpelling::v1_0 ? "Top10.mlmodelc" : "Top13.mlmodelc"), spelling));
        const auto result =
            model->prediction(inputs({{"ids", arrayValue(floats({4}, ids, MLMultiArrayDataType::int32))}}));
        // The reference is computed in plain C++ from the table: for id 0 the row {3, 1, 4} gives
        // best 4, 3 at positions 2, 0.
        std::vector<double> best, where;
        for (double id : ids) {
            std::vector<size_t> order{0, 1, 2};
            const auto row = [&](size_t j) { return table[static_cast<size_t>(id) * 3 + j]; };
            // The stable sort keeps equal values in index order, so row 4 expects positions 0, 2.
            // An unstable sort could swap them and make the reference itself vary.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return row(a) > row(b); });
            for (size_t j = 0; j < 2; ++j) {
                best.push_back(row(order[j]));
                where.push_back(static_cast<double>(order[j]));
            }
        }
        EXPECT_EQ(valuesOf(*result->featureValue("best")->multiArrayValue()), best);
        EXPECT_EQ(valuesOf(*result->featureValue("positions")->multiArrayValue()), where);
        // Filled by errorKind through the pointer, so the text can be checked after the kind.
        std::string message;
        EXPECT_EQ(
            errorKind(
                [&] {
                    model->prediction(inputs({{"ids", arrayValue(floats({1}, {-1}, MLMultiArrayDataType::int32))}}));
                },
                &message),
            MLModelError::Kind::generic);
        EXPECT_NE(message.find("`gather` \"rows\""), std::string::npos) << message;
    }
}

TEST_F(IndexingProgramTest, HostileIndicesAndSizesFailThePredictionNamingTheOp) {
    // One program with the input that must pass and the one that must fail. The op under test has
    // to be the last statement, since its first result is what gets returned.
    struct Case {
        const char* label;
        const char* opset;
        std::vector<programkit::MilStatement> statements;  // over the int32 input "i" [1]; "out" is returned
        programkit::MilType out;
        // Chosen at the edge where the index rules are tested: with length 3, -1 still counts from
        // the end while 3 is one too far; with length 4, -4 is the first element and -5 is out.
        double good, bad;  // values of i
        // Stored with their backticks and quotes, since both are searched for literally in the
        // message.
        std::string op, name;
    };
    // The size cases multiply an innocent constant by the input: 65536 spots times 32768 is 2^31
    // elements, and 1048576 times 1048576 is 2^40. With an input of 2 the same programs make 2^17
    // and 2^21 elements.
    const std::vector<Case> cases = {
        {"a gather index past the end",
         "ios16",
         {constantStatement("table", tensorLiteral("fp32", {3, 2}, {1, 2, 3, 4, 5, 6})),
          opStatement("picked", tensorType("fp32", {1, 2}), "gather", {{"indices", arg("i")}, {"x", arg("table")}})},
         tensorType("fp32", {1, 2}),
         -1,
         3,
         "`gather`",
         "\"picked\""},
        {"a negative scatter_nd index in an iOS 17 function",
         "ios17",
         {constantStatement("base", tensorLiteral("int32", {4}, {0, 0, 0, 0})),
          constantStatement("shape2", tensorLiteral("int32", {2}, {1, 1})),
          constantStatement("ones", tensorLiteral("int32", {1}, {7})), constantStatement("mode", textLiteral("update")),
          opStatement("tuples", tensorType("int32", {1, 1}), "reshape", {{"shape", arg("shape2")}, {"x", arg("i")}}),
          opStatement(
              "written", tensorType("int32", {4}), "scatter_nd",
              {{"data", arg("base")}, {"indices", arg("tuples")}, {"mode", arg("mode")}, {"updates", arg("ones")}})},
         tensorType("int32", {4}),
         3,
         -1,
         "`scatter_nd`",
         "\"written\""},
        {"a gather_along_axis index below -length before iOS 17",
         "ios15",
         {constantStatement("row", tensorLiteral("fp32", {4}, {1, 2, 3, 4})),
          opStatement("along", tensorType("fp32", {1}), "gather_along_axis",
                      {{"indices", arg("i")}, {"x", arg("row")}})},
         tensorType("fp32", {1}),
         -4,
         -5,
         "`gather_along_axis`",
         "\"along\""},
        {"a one_hot of 2^31 elements",
         "ios15",
         {constantStatement("spots", tensorLiteral("int32", {65536}, std::vector<double>(65536, 1))),
          opStatement("hot", tensorType("fp32", {65536, -1}), "one_hot",
                      {{"indices", arg("spots")}, {"one_hot_vector_size", arg("i")}})},
         tensorType("fp32", {65536, -1}),
         2,
         32768,
         "`one_hot`",
         "\"hot\""},
        {"a fill of 2^40 elements",
         "ios15",
         {constantStatement("side", tensorLiteral("int32", {1}, {1048576})),
          constantStatement("axis", tensorLiteral("int32", {}, {0})),
          constantStatement("interleave", tensorLiteral("bool", {}, {0})),
          opStatement("dims", tensorType("int32", {2}), "concat",
                      {{"axis", arg("axis")},
                       {"interleave", arg("interleave")},
                       {"values", programkit::tupleArg({"i", "side"})}}),
          opStatement("filled", tensorType("fp32", {-1, -1}), "fill", {{"shape", arg("dims")}})},
         tensorType("fp32", {-1, -1}),
         2,
         1048576,
         "`fill`",
         "\"filled\""},
    };
    // Numbers the bundles, so no case overwrites another's.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", c.opset);
        f.parameters = {{"i", tensorType("int32", {1})}};
        f.statements = c.statements;
        // The identity gives every program the same output name whatever its op is called. The
        // name is read from the case's own list, not from the copy being extended here.
        f.statements.push_back(
            opStatement("out", c.out, "identity", {{"x", arg(c.statements.back().results[0].first)}}));
        f.outputs = {"out"};
        const auto bundle = writer.write(root_ / ("Indexing" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        // 128 MiB leaves room for the good fill, 2^21 fp32 values or 8 MiB per tensor, yet is far
        // below the 8 GiB that the 2^31-element one_hot would need.
        const testsupport::ChildLimits limits{.residentGrowthBytes = int64_t{128} << 20, .timeout = 60s};
        // The return value tells which check failed: 1 when the bad input was accepted, 2 when the
        // message lacks a fragment, 3 when the error kind differs, 0 when all passed.
        const auto outcome = testsupport::runInChild(
            [&] {
                const auto model = MLModel::load(bundle);
                const auto given = [](double v) {
                    return inputs({{"i", arrayValue(floats({1}, {v}, MLMultiArrayDataType::int32))}});
                };
                // Stays outside the try block, so an error on a good input is not mistaken for the
                // expected one.
                model->prediction(given(c.good));
                try {
                    model->prediction(given(c.bad));
                    return 1;
                } catch (const MLModelError& e) {
                    const std::string message = e.what();
                    for (const std::string& fragment :
                         {bundle.filename().string() + ", function \"main\"", c.op, c.name, std::string("line")})
                        if (message.find(fragment) == std::string::npos) return 2;
                    if (e.kind() != MLModelError::Kind::generic) return 3;
                }
                // Uses the same model object again; a fresh load would not show that it survived
                // the failure.
                model->prediction(given(c.good));
                return 0;
            },
            limits);
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

}  // namespace
}  // namespace coreml::testing
