// Hostile programs of the rearranging ops behind MLModel: a reflection beyond size − 1 and a tile beyond
// the tensor caps fail with an MLModelError naming the bundle, the op and its line, at load when the
// shapes are fixed and at prediction when they are flexible, and the tile before its result is
// allocated (run in a child held to a small growth of its resident set).
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ProgramBundleWriter.hpp"

namespace coreml::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::arg;
using testsupport::constantStatement;
using testsupport::MilSpelling;
using testsupport::opStatement;
using testsupport::ProgramBundleWriter;
using testsupport::tensorLiteral;
using testsupport::tensorType;
using testsupport::textLiteral;

class RearrangeProgramTest : public CoreMLModelTest {};

// A program of one op on x: y = op(x, parameter, mode).
ProgramBundleWriter rearrangeProgram(const std::string& op, const std::vector<int64_t>& xShape,
                                     const std::string& parameter, const std::vector<double>& values,
                                     const std::string& mode = "") {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", xShape)}};
    f.statements = {constantStatement("p", tensorLiteral("int32", {static_cast<int64_t>(values.size())}, values))};
    std::vector<std::pair<std::string, testsupport::MilArgument>> arguments{{parameter, arg("p")}, {"x", arg("x")}};
    if (!mode.empty()) {
        f.statements.push_back(constantStatement("m", textLiteral(mode)));
        arguments.emplace_back("mode", arg("m"));
    }
    f.statements.push_back(
        opStatement("y", tensorType("fp32", std::vector<int64_t>(xShape.size(), -1)), op, std::move(arguments)));
    f.outputs = {"y"};
    return writer;
}

// 0 when the error names what it must: a generic MLModelError with the op's type, its name "y" and a
// line, and the bundle when loading (a prediction, made through a model the caller holds, names its
// function); else which of these is missing.
int rearrangeErrorNames(const MLModelError& e, const std::string& where, const std::string& op) {
    const std::string message = e.what();
    if (e.kind() != MLModelError::Kind::generic) return 2;
    if (message.find(where) == std::string::npos) return 3;
    if (message.find("`" + op + "`") == std::string::npos || message.find("\"y\"") == std::string::npos) return 4;
    return message.find("line") == std::string::npos ? 5 : 0;
}

// 0 when `bundle` fails as it should: at load, or at a prediction with x of `shape` of ones.
int rearrangeFailsNamingTheOp(const std::filesystem::path& bundle, const std::string& op,
                              const std::vector<int64_t>& shape, bool atLoad) {
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(bundle);
    } catch (const MLModelError& e) {
        return atLoad ? rearrangeErrorNames(e, bundle.filename().string(), op) : 6;
    }
    if (atLoad) return 7;
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    try {
        model->prediction(
            inputs({{"x", arrayValue(floats(shape, std::vector<double>(static_cast<size_t>(count), 1)))}}));
    } catch (const MLModelError& e) {
        return rearrangeErrorNames(e, "Function \"main\"", op);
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
    } cases[] = {
        {"6 GiB of fp32, below the element cap", {-1, -1}, {1 << 14, 3 << 13}, false},
        {"6 GiB of fp32, x fixed", {2, 2}, {1 << 14, 3 << 13}, true},
        {"2^42 elements", {-1, -1}, {1 << 20, 1 << 20}, false},
        {"2^42 elements, x fixed", {2, 2}, {1 << 20, 1 << 20}, true},
        {"a dimension past 2^31", {-1, -1}, {2147483647.0, 1}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bundle = rearrangeProgram("tile", c.declared, "reps", c.reps)
                                .write(root_ / ("Tile" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        const testsupport::ChildOutcome result = testsupport::runInChild(
            [&] {
                return rearrangeFailsNamingTheOp(bundle, "tile", {2, 2}, c.atLoad);
            },
            {.residentGrowthBytes = int64_t{256} << 20, .timeout = 60s});
        EXPECT_TRUE(result.passed()) << result.describe();
    }
}

}  // namespace
}  // namespace coreml::testing
