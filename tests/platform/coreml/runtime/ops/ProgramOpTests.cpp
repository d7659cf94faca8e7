// Whole programs of the catalogue's ops behind MLModel: a layer-normed residual block typed fp16 end to
// end in both scalar spellings.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>

namespace coreml::testing {
namespace {

using testsupport::arg;
using testsupport::constantStatement;
using testsupport::MilSpelling;
using testsupport::opStatement;
using testsupport::ProgramBundleWriter;
using testsupport::scalarLiteral;
using testsupport::tensorLiteral;
using testsupport::tensorType;

// out[r, o] = b[o] + Σ x[r, i]·W[o, i]
std::vector<double> residualLinearReference(const std::vector<double>& x, int64_t rows, int64_t inner,
                                            const std::vector<double>& w, const std::vector<double>& b) {
    // The bias fixes the output width: b holds one value per output, and w is read row-major as
    // [outer, inner], so it must hold b.size() · inner values. With 16 biases and inner = 8,
    // output o = 2 takes its weights from w[16] to w[23].
    const auto outer = static_cast<int64_t>(b.size());
    std::vector<double> out(static_cast<size_t>(rows * outer));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < outer; ++o) {
            double sum = b[static_cast<size_t>(o)];
            for (int64_t i = 0; i < inner; ++i)
                sum += x[static_cast<size_t>(r * inner + i)] * w[static_cast<size_t>(o * inner + i)];
            out[static_cast<size_t>(r * outer + o)] = sum;
        }
    return out;
}

class ProgramOpsTest : public CoreMLModelTest {};

// x [1, 3, 8] fp16 → layer_norm over the last axis → linear 8→16 → silu → linear 16→8 → add x.
// The fp16 output is the fp16 rounding of a result computed in fp32: each element is a half and lies
// within one half-ulp (plus 1e-5 for the fp32 arithmetic) of the double reference.
TEST_F(ProgramOpsTest, ALayerNormedResidualBlockInFp16) {
    // Every input and weight goes through fp16 before it is used. The program stores them as fp16,
    // so the double reference has to start from the same rounded numbers. Otherwise the rounding
    // of the inputs would count against a tolerance meant only for the result.
    const auto half = [](std::vector<float> v) {
        std::vector<double> out;
        for (float f : v) out.push_back(platform::Half(f).toFloat());
        return out;
    };
    const auto x = half(kerneltest::valuesFor({1, 3, 8}, 111, -2, 2));
    const auto gamma = half(kerneltest::valuesFor({8}, 112, 0.5f, 1.5f));
    const auto beta = half(kerneltest::valuesFor({8}, 113, -0.5f, 0.5f));
    const auto w1 = half(kerneltest::valuesFor({16, 8}, 114, -0.5f, 0.5f));
    const auto b1 = half(kerneltest::valuesFor({16}, 115, -0.5f, 0.5f));
    const auto w2 = half(kerneltest::valuesFor({8, 16}, 116, -0.5f, 0.5f));
    const auto b2 = half(kerneltest::valuesFor({8}, 117, -0.5f, 0.5f));
    // A power of two, which fp16 holds exactly, so the program's epsilon and the one in the
    // reference below are the same number.
    const double epsilon = 0x1p-10;

    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios16");
    f.parameters = {{"x", tensorType("fp16", {1, 3, 8})}};
    f.statements = {
        constantStatement("axes", tensorLiteral("int32", {1}, {-1})),
        constantStatement("gamma", tensorLiteral("fp16", {8}, gamma)),
        constantStatement("beta", tensorLiteral("fp16", {8}, beta)),
        constantStatement("eps", scalarLiteral("fp16", epsilon)),
        opStatement("ln", tensorType("fp16", {1, 3, 8}), "layer_norm",
                    {{"axes", arg("axes")},
                     {"beta", arg("beta")},
                     {"epsilon", arg("eps")},
                     {"gamma", arg("gamma")},
                     {"x", arg("x")}}),
        constantStatement("w1", tensorLiteral("fp16", {16, 8}, w1, true)),
        constantStatement("b1", tensorLiteral("fp16", {16}, b1, true)),
        opStatement("h", tensorType("fp16", {1, 3, 16}), "linear",
                    {{"bias", arg("b1")}, {"weight", arg("w1")}, {"x", arg("ln")}}),
        opStatement("a", tensorType("fp16", {1, 3, 16}), "silu", {{"x", arg("h")}}),
        constantStatement("w2", tensorLiteral("fp16", {8, 16}, w2, true)),
        constantStatement("b2", tensorLiteral("fp16", {8}, b2)),
        opStatement("o", tensorType("fp16", {1, 3, 8}), "linear",
                    {{"bias", arg("b2")}, {"weight", arg("w2")}, {"x", arg("a")}}),
        opStatement("y", tensorType("fp16", {1, 3, 8}), "add", {{"x", arg("x")}, {"y", arg("o")}}),
    };
    f.outputs = {"y"};

    // Layer norm in double, row by row over the last axis. The variance divides by all 8 elements
    // rather than 7, epsilon is added under the root, and gamma and beta are indexed by position
    // in the last axis, so the three rows share them.
    std::vector<double> ln(x.size());
    for (size_t r = 0; r < 3; ++r) {
        double mean = 0, var = 0;
        for (size_t i = 0; i < 8; ++i) mean += x[r * 8 + i] / 8;
        for (size_t i = 0; i < 8; ++i) var += (x[r * 8 + i] - mean) * (x[r * 8 + i] - mean) / 8;
        for (size_t i = 0; i < 8; ++i)
            ln[r * 8 + i] = (x[r * 8 + i] - mean) / std::sqrt(var + epsilon) * gamma[i] + beta[i];
    }
    std::vector<double> h = residualLinearReference(ln, 3, 8, w1, b1);
    // silu is v · sigmoid(v), written here as one quotient. It runs in place on the [3, 16] result
    // of the first linear, before the second brings it back to [3, 8].
    for (double& v : h) v = v / (1 + std::exp(-v));
    std::vector<double> want = residualLinearReference(h, 3, 16, w2, b2);
    // The residual adds the original x, not its normalised form, matching the program's last
    // statement.
    for (size_t i = 0; i < want.size(); ++i) want[i] += x[i];

    // One entry per spelling, kept past the loop so that the two runs can be compared with each
    // other as well as with the reference.
    std::vector<std::vector<double>> results;
    for (MilSpelling spelling : {MilSpelling::v1_0, MilSpelling::v1_3}) {
        // Each spelling gets its own bundle directory, so the second write does not land on the
        // first model.
        const auto model = MLModel::load(
            writer.write(root_ / (spelling == MilSpelling::v1_0 ? "R10.mlmodelc" : "R13.mlmodelc"), spelling));
        const auto result =
            model->prediction(inputs({{"x", arrayValue(floats({1, 3, 8}, x, MLMultiArrayDataType::float16))}}));
        const auto y = result->featureValue("y")->multiArrayValue();
        ASSERT_EQ(y->dataType(), MLMultiArrayDataType::float16);
        results.push_back(valuesOf(*y));
        for (size_t i = 0; i < want.size(); ++i) {
            const double got = results.back()[i];
            // The result arrives widened to double, so its type alone does not show that it was
            // rounded. A trip through Half changes any number that is not an fp16 value, hence
            // equality shows that it is one.
            EXPECT_EQ(got, platform::Half(static_cast<float>(got)).toFloat()) << i;
            // fp16 has 11 significant bits, so a value in [2^e, 2^(e+1)) has a spacing of 2^(e−10)
            // and half of that is 2^(e−11). For want = 3, ilogb gives 1 and the bound is 2^−10.
            // Below 2^−14 the real spacing stops shrinking while this bound goes on doing so, and
            // there the 1e-5 term covers the difference.
            const double halfUlp = std::ldexp(1.0, std::ilogb(want[i]) - 11);
            EXPECT_TRUE(kerneltest::within(got, want[i], {halfUlp + 1e-5, 0})) << i;
        }
    }
    // Exact, without a tolerance: the spelling may change how the program's text is read but not a
    // single bit of what it computes.
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace coreml::testing
