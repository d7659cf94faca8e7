// Hostile programs of the rearranging ops behind MLModel: a reflection beyond size − 1 and a tile beyond
// the tensor caps fail with an MLModelError naming the bundle, the op and its line, at load when the
// shapes are fixed and at prediction when they are flexible, and the tile before its result is
// allocated (run in a child held to a small growth of its resident set).
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace coreml::testing {
namespace {

using namespace std::chrono_literals;

class RearrangeProgramTest : public CoreMLModelTest {};

// A program of one op on x: y = op(x, parameter, mode).
ProgramBundleWriter rearrangeProgram(const std::string& op, const std::vector<int64_t>& xShape,
                                     const std::string& parameter, const std::vector<double>& values,
                                     const std::string& mode = "") {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", xShape)}};
    f.statements = {constantStatement("p", tensorLiteral("int32", {static_cast<int64_t>(values.size())}, values))};
    std::vector<std::pair<std::string, programkit::MilArgument>> arguments{{parameter, arg("p")}, {"x", arg("x")}};
    if (!mode.empty()) {
        f.statements.push_back(constantStatement("m", textLiteral(mode)));
        arguments.emplace_back("mode", arg("m"));
    }
    f.statements.push_back(
        opStatement("y", tensorType("fp32", std::vector<int64_t>(xShape.size(), -1)), op, std::move(arguments)));
    f.outputs = {"y"};
    return writer;
}

// 0 when the error names what it must: an MLModelError of `kind` (generic: a malformed program) with the
// op's type, its name "y" and a line, and the bundle when loading (a prediction, made through a model
// the caller holds, names its function); else which of these is missing.
int rearrangeErrorNames(const MLModelError& e, const std::string& where, const std::string& op,
                        MLModelError::Kind kind) {
    const std::string message = e.what();
    if (e.kind() != kind) return 2;
    if (message.find(where) == std::string::npos) return 3;
    if (message.find("`" + op + "`") == std::string::npos || message.find("\"y\"") == std::string::npos) return 4;
    return message.find("line") == std::string::npos ? 5 : 0;
}

// 0 when `bundle` fails as it should: at load, or at a prediction with x of `shape` of ones.
int rearrangeFailsNamingTheOp(const std::filesystem::path& bundle, const std::string& op,
                              const std::vector<int64_t>& shape, bool atLoad,
                              MLModelError::Kind kind = MLModelError::Kind::generic) {
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(bundle);
    } catch (const MLModelError& e) {
        return atLoad ? rearrangeErrorNames(e, bundle.filename().string(), op, kind) : 6;
    }
    if (atLoad) return 7;
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    try {
        model->prediction(
            inputs({{"x", arrayValue(floats(shape, std::vector<double>(static_cast<size_t>(count), 1)))}}));
    } catch (const MLModelError& e) {
        return rearrangeErrorNames(e, bundle.filename().string() + ", function \"main\"", op, kind);
    }
    return 1;
}

TEST_F(RearrangeProgramTest, AReflectionBeyondSizeLessOneIsRefusedNamingTheOp) {
    const struct {
        std::vector<int64_t> declared, actual;
        std::vector<double> pads;
        bool atLoad;
    } cases[] = {
        {{1, 3}, {1, 3}, {0, 3}, true},
        {{-1, -1}, {1, 3}, {3, 0}, false},
        {{-1, -1}, {4, 1}, {0, 0, 1, 0}, false},  // a dimension of 1 has nothing to mirror
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto bundle = rearrangeProgram("pad", c.declared, "pad", c.pads, "reflect")
                                .write(root_ / ("Reflect" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        EXPECT_EQ(rearrangeFailsNamingTheOp(bundle, "pad", c.actual, c.atLoad), 0) << n;
    }
    // One short of the limit runs.
    const auto bundle = rearrangeProgram("pad", {-1, -1}, "pad", {2, 2}, "reflect")
                            .write(root_ / "ReflectFits.mlmodelc", MilSpelling::v1_0);
    const auto result = MLModel::load(bundle)->prediction(inputs({{"x", arrayValue(floats({1, 3}, {1, 2, 3}))}}));
    EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{3, 2, 1, 2, 3, 2, 1}));
}

TEST_F(RearrangeProgramTest, ATileBeyondTheCapsIsRefusedBeforeItsResultIsAllocated) {
    const struct {
        const char* what;
        std::vector<int64_t> declared;
        std::vector<double> reps;
        bool atLoad;
        // Past the runtime's 4 GiB of one tensor: a limit of the runtime; past the element cap: malformed.
        MLModelError::Kind kind;
    } cases[] = {
        {"6 GiB of fp32, below the element cap",
         {-1, -1},
         {1 << 14, 3 << 13},
         false,
         MLModelError::Kind::resourceLimit},
        {"6 GiB of fp32, x fixed", {2, 2}, {1 << 14, 3 << 13}, true, MLModelError::Kind::resourceLimit},
        {"2^42 elements", {-1, -1}, {1 << 20, 1 << 20}, false, MLModelError::Kind::generic},
        {"2^42 elements, x fixed", {2, 2}, {1 << 20, 1 << 20}, true, MLModelError::Kind::generic},
        {"a dimension past 2^31", {-1, -1}, {2147483647.0, 1}, false, MLModelError::Kind::generic},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bundle = rearrangeProgram("tile", c.declared, "reps", c.reps)
                                .write(root_ / ("Tile" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        const testsupport::ChildOutcome result = testsupport::runInChild(
            [&] {
                return rearrangeFailsNamingTheOp(bundle, "tile", {2, 2}, c.atLoad, c.kind);
            },
            {.residentGrowthBytes = int64_t{256} << 20, .timeout = 60s});
        EXPECT_TRUE(result.passed()) << result.describe();
    }
}

// x [1, 4, 2, 3] → einsum with a constant [1, 3, 2, 2] (a tuple and an equation in the program text) →
// depth_to_space in blocks of 2 → sliding_windows of 3 along the last axis, in both scalar spellings:
// within 1e-5 absolute of the double reference (sums of 3 products of values in [−1, 1]).
TEST_F(RearrangeProgramTest, ALayoutChainRunsFromTheProgramText) {
    const auto x = kerneltest::valuesFor({1, 4, 2, 3}, 131, -1, 1);
    const auto w = kerneltest::valuesFor({1, 3, 2, 2}, 132, -1, 1);
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios16");
    f.parameters = {{"x", tensorType("fp32", {1, 4, 2, 3})}};
    f.statements = {
        constantStatement("w", tensorLiteral("fp32", {1, 3, 2, 2}, std::vector<double>(w.begin(), w.end()))),
        opStatement("e", tensorType("fp32", {1, 4, 2, 2}), "einsum",
                    {{"equation", literalArg(textLiteral("bchw,bwhu->bchu"))}, {"values", tupleArg({"x", "w"})}}),
        opStatement("d", tensorType("fp32", {1, 1, 4, 4}), "depth_to_space",
                    {{"block_size", literalArg(scalarLiteral("int32", 2))}, {"x", arg("e")}}),
        opStatement("y", tensorType("fp32", {1, 1, 4, 2, 3}), "sliding_windows",
                    {{"axis", literalArg(scalarLiteral("int32", -1))},
                     {"size", literalArg(scalarLiteral("int32", 3))},
                     {"x", arg("d")}}),
    };
    f.outputs = {"y"};

    // e[c, h, u] = Σ_w x[c, h, w]·w[w, h, u]; d[h·2 + i, v·2 + j] = e[i·2 + j, h, v]; y[r, k, t] = d[r, k + t].
    const auto e = [&](int64_t c, int64_t h, int64_t u) {
        double sum = 0;
        for (int64_t k = 0; k < 3; ++k)
            sum += double{x[static_cast<size_t>((c * 2 + h) * 3 + k)]} * w[static_cast<size_t>((k * 2 + h) * 2 + u)];
        return sum;
    };
    const auto d = [&](int64_t row, int64_t column) { return e((row % 2) * 2 + column % 2, row / 2, column / 2); };
    std::vector<double> want;
    for (int64_t r = 0; r < 4; ++r)
        for (int64_t k = 0; k < 2; ++k)
            for (int64_t t = 0; t < 3; ++t) want.push_back(d(r, k + t));

    for (MilSpelling spelling : {MilSpelling::v1_0, MilSpelling::v1_3}) {
        const auto model = MLModel::load(
            writer.write(root_ / (spelling == MilSpelling::v1_0 ? "Chain10.mlmodelc" : "Chain13.mlmodelc"), spelling));
        const auto result = model->prediction(
            inputs({{"x", arrayValue(floats({1, 4, 2, 3}, std::vector<double>(x.begin(), x.end())))}}));
        const auto got = valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(kerneltest::within(got[i], want[i], {1e-5, 0})) << i;
    }
}

}  // namespace
}  // namespace coreml::testing
