// Whole programs through MLModel, in both spellings, against references computed here in double
// precision; the points where fp16 is rounded; faults at prediction time that leave the state.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"

#include <cmath>

namespace coreml::testing {
namespace {

// Deterministic weights in [-1, 1), exact in fp16.
std::vector<double> wholeWeights(size_t n, int seed) {
    std::vector<double> w(n);
    // 37 is odd, so any 64 consecutive indices give 64 different residues, and the seed only
    // shifts where the sequence starts. The cast to int comes before the subtraction because a
    // size_t below 32 would wrap instead of going negative. With seed 1, index 0 gives 11 - 32 =
    // -21, so -0.65625, and index 1 gives 48 - 32 = 16, so 0.5.
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<double>(static_cast<int>((i * 37 + static_cast<size_t>(seed) * 11) % 64) - 32) / 32.0;
    return w;
}

// y = x·Wᵀ + b for x [rows, in], W [out, in].
std::vector<double> linearReference(const std::vector<double>& x, size_t rows, const std::vector<double>& w,
                                    const std::vector<double>& b, size_t in, size_t out) {
    std::vector<double> y(rows * out);
    for (size_t r = 0; r < rows; ++r)
        for (size_t o = 0; o < out; ++o) {
            // The bias starts the sum. W holds one row of `in` weights per output, so output o
            // reads the weights from o * in onwards.
            double sum = b[o];
            for (size_t i = 0; i < in; ++i) sum += x[r * in + i] * w[o * in + i];
            y[r * out + o] = sum;
        }
    return y;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    // The assertion returns from this helper only, which keeps the loop from reading past the
    // shorter vector. The calling test carries on after it.
    ASSERT_EQ(actual.size(), expected.size());
    // The tolerance is relative above magnitude 1 and absolute below it: at 1e-5, an expected 4
    // allows 4e-5, while an expected 0.01 still allows 1e-5.
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::fabs(expected[i]))) << "element " << i;
}

// The tests push one result per entry in this order, so results[0] belongs to v1_0 and results[1]
// to v1_3.
constexpr MilSpelling kWholeSpellings[] = {MilSpelling::v1_0, MilSpelling::v1_3};

class WholeProgramTest : public CoreMLModelTest {};

// Tolerance: 1e-5 relative (fp32 accumulation over at most 8 terms, erf and exp in fp32).
TEST_F(WholeProgramTest, APerceptronWithGeluAndSoftmax) {
    // The shapes in the program below are written as plain numbers, so a change here must be
    // repeated there and in the length of x.
    const size_t rows = 2, in = 4, hidden = 8, out = 3;
    const auto w1 = wholeWeights(hidden * in, 1), b1 = wholeWeights(hidden, 2);
    const auto w2 = wholeWeights(out * hidden, 3), b2 = wholeWeights(out, 4);
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", tensorType("fp32", {static_cast<int64_t>(rows), static_cast<int64_t>(in)})}};
    // The reference further down repeats these ops in the same order: linear, exact gelu, linear,
    // then softmax over the last axis, which is the three logits of each row.
    f.statements = {
        constantStatement("w1", tensorLiteral("fp32", {8, 4}, w1, true)),
        constantStatement("b1", tensorLiteral("fp32", {8}, b1)),
        constantStatement("w2", tensorLiteral("fp32", {3, 8}, w2, true)),
        constantStatement("b2", tensorLiteral("fp32", {3}, b2, true)),
        opStatement("h", tensorType("fp32", {2, 8}), "linear", {{"bias", arg("b1")}, {"weight", arg("w1")}, {"x", arg("x")}}),
        constantStatement("exact", textLiteral("EXACT")),
        opStatement("g", tensorType("fp32", {2, 8}), "gelu", {{"mode", arg("exact")}, {"x", arg("h")}}),
        opStatement("logits", tensorType("fp32", {2, 3}), "linear", {{"bias", arg("b2")}, {"weight", arg("w2")}, {"x", arg("g")}}),
        opStatement("y", tensorType("fp32", {2, 3}), "softmax", {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg("logits")}}),
    };
    f.outputs = {"y"};
    const std::vector<double> x = {0.5, -1.25, 2, 0.75, -0.5, 0.25, 1.5, -2};
    std::vector<double> h = linearReference(x, rows, w1, b1, in, hidden);
    // The exact form of gelu, v times the normal distribution function, matching the EXACT mode
    // given to the op. A tanh approximation would differ by more than the tolerance allows.
    for (double& v : h) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
    std::vector<double> y = linearReference(h, rows, w2, b2, hidden, out);
    for (size_t r = 0; r < rows; ++r) {
        // Subtracting the row's maximum leaves the softmax unchanged, since the common factor
        // cancels, and keeps every exponent at or below 0, so the largest term is exactly 1 and
        // nothing overflows.
        double top = -INFINITY, sum = 0;
        for (size_t o = 0; o < out; ++o) top = std::max(top, y[r * out + o]);
        // The sum has to be complete before the next loop, which overwrites the logits in place.
        for (size_t o = 0; o < out; ++o) sum += std::exp(y[r * out + o] - top);
        for (size_t o = 0; o < out; ++o) y[r * out + o] = std::exp(y[r * out + o] - top) / sum;
    }
    std::vector<std::vector<double>> results;
    for (MilSpelling spelling : kWholeSpellings) {
        // The same writer emits both bundles, so only the spelling differs between them, and each
        // goes to its own directory under the root.
        const auto model = MLModel::load(writer.write(root_ / (spelling == MilSpelling::v1_0 ? "P10.mlmodelc" : "P13.mlmodelc"), spelling));
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({2, 4}, x))}}));
        results.push_back(valuesOf(*result->featureValue("y")->multiArrayValue()));
        expectNear(results.back(), y, 1e-5);
    }
    EXPECT_EQ(results[0], results[1]);  // one program, one result
}

// Tolerance: 1e-5 relative (two-pass mean and variance, fp32 sums of 8 terms).
TEST_F(WholeProgramTest, ALayerNormedResidualBlock) {
    const size_t tokens = 3, width = 8;
    const auto gamma = wholeWeights(width, 5), beta = wholeWeights(width, 6);
    const auto w1 = wholeWeights(width * width, 7), b1 = wholeWeights(width, 8);
    const auto w2 = wholeWeights(width * width, 9), b2 = wholeWeights(width, 10);
    // Used both in the program's layer_norm and in the reference, so the two cannot drift apart.
    const double epsilon = 1e-5;
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp32", {1, 3, 8})}};
    // The final add takes x itself rather than the normalised n, so the input bypasses the whole
    // chain of norm, linear, relu and linear.
    f.statements = {
        constantStatement("gamma", tensorLiteral("fp32", {8}, gamma)),
        constantStatement("beta", tensorLiteral("fp32", {8}, beta)),
        constantStatement("w1", tensorLiteral("fp32", {8, 8}, w1, true)),
        constantStatement("b1", tensorLiteral("fp32", {8}, b1, true)),
        constantStatement("w2", tensorLiteral("fp32", {8, 8}, w2, true)),
        constantStatement("b2", tensorLiteral("fp32", {8}, b2, true)),
        opStatement("n", tensorType("fp32", {1, 3, 8}), "layer_norm",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {-1}))}, {"beta", arg("beta")},
                     {"epsilon", literalArg(scalarLiteral("fp32", epsilon))}, {"gamma", arg("gamma")}, {"x", arg("x")}}),
        opStatement("a", tensorType("fp32", {1, 3, 8}), "linear", {{"bias", arg("b1")}, {"weight", arg("w1")}, {"x", arg("n")}}),
        opStatement("r", tensorType("fp32", {1, 3, 8}), "relu", {{"x", arg("a")}}),
        opStatement("c", tensorType("fp32", {1, 3, 8}), "linear", {{"bias", arg("b2")}, {"weight", arg("w2")}, {"x", arg("r")}}),
        opStatement("y", tensorType("fp32", {1, 3, 8}), "add", {{"x", arg("x")}, {"y", arg("c")}}),
    };
    f.outputs = {"y"};
    std::vector<double> x(tokens * width);
    // Fixed values within [-2, 2] that vary along each token, so the variances being normalised
    // are not zero.
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i) * 0.7) * 2;
    std::vector<double> n(x.size());
    for (size_t t = 0; t < tokens; ++t) {
        double mean = 0, variance = 0;
        for (size_t i = 0; i < width; ++i) mean += x[t * width + i] / width;
        // Needs the finished mean, hence the second pass. It divides by the full width of 8 rather
        // than 7, giving the population variance.
        for (size_t i = 0; i < width; ++i) variance += (x[t * width + i] - mean) * (x[t * width + i] - mean) / width;
        // Epsilon is added to the variance inside the square root, not to the deviation. Gamma and
        // beta are indexed by position within the token, so all three tokens share them.
        for (size_t i = 0; i < width; ++i)
            n[t * width + i] = (x[t * width + i] - mean) / std::sqrt(variance + epsilon) * gamma[i] + beta[i];
    }
    // The leading dimension of 1 adds no elements, so the three tokens serve directly as the rows
    // of the reference.
    std::vector<double> a = linearReference(n, tokens, w1, b1, width, width);
    for (double& v : a) v = std::max(v, 0.0);
    std::vector<double> y = linearReference(a, tokens, w2, b2, width, width);
    for (size_t i = 0; i < y.size(); ++i) y[i] += x[i];
    std::vector<std::vector<double>> results;
    for (MilSpelling spelling : kWholeSpellings) {
        const auto model = MLModel::load(writer.write(root_ / (spelling == MilSpelling::v1_0 ? "R10.mlmodelc" : "R13.mlmodelc"), spelling));
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 3, 8}, x))}}));
        results.push_back(valuesOf(*result->featureValue("y")->multiArrayValue()));
        expectNear(results.back(), y, 1e-5);
    }
    // Compared exactly, without the tolerance used against the reference: the spelling of a
    // program must not change a single result.
    EXPECT_EQ(results[0], results[1]);
}

// fp16 is rounded where the program stores it (outputs, casts), not between ops.
TEST_F(WholeProgramTest, Fp16IsRoundedOnlyWhereTheProgramStoresIt) {
    // Halves in [1, 2) are 2^-10 apart, so a is the first half above 1, and both inputs enter the
    // program without rounding.
    const double a = 1.0 + 0x1p-10, b = 1.5;
    // The neighbouring halves are 1.5 + 2·2^-11 and 1.5 + 4·2^-11. In units of 2^-10 they are 1537
    // and 1538, so ties-to-even picks the upper one, which is c.
    const double product = a * b;         // 1.5 + 3·2^-11: a tie between two halves
    const double c = 1.5 + 0x1p-9;         // the tie rounded to even
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"a", tensorType("fp16", {1})}, {"b", tensorType("fp16", {1})}};
    // The two subtractions differ only in their first operand, t directly or t after a cast, so
    // any difference between `kept` and `rounded` comes from the cast's rounding.
    f.statements = {
        constantStatement("c", tensorLiteral("fp16", {1}, {c})),
        opStatement("t", tensorType("fp16", {1}), "mul", {{"x", arg("a")}, {"y", arg("b")}}),
        opStatement("kept", tensorType("fp16", {1}), "sub", {{"x", arg("t")}, {"y", arg("c")}}),
        constantStatement("to16", textLiteral("fp16")),
        opStatement("t16", tensorType("fp16", {1}), "cast", {{"dtype", arg("to16")}, {"x", arg("t")}}),
        opStatement("rounded", tensorType("fp16", {1}), "sub", {{"x", arg("t16")}, {"y", arg("c")}}),
    };
    // t is an output and also feeds later ops, so rounding it for the caller must not alter the
    // value that `kept` is computed from.
    f.outputs = {"t", "kept", "rounded"};
    const auto model = MLModel::load(writer.write(root_ / "Half.mlmodelc", MilSpelling::v1_3));
    const auto result = model->prediction(inputs({{"a", arrayValue(floats({1}, {a}, MLMultiArrayDataType::float16))},
                                                  {"b", arrayValue(floats({1}, {b}, MLMultiArrayDataType::float16))}}));
    // The output t is the product rounded once, ties to even.
    EXPECT_EQ(result->featureValue("t")->multiArrayValue()->dataAs<uint16_t>()[0], platform::doubleToHalfBits(product));
    EXPECT_EQ(valuesOf(*result->featureValue("t")->multiArrayValue())[0], c);
    // Between ops the fp16-typed product keeps fp32 precision: t − c = −2^-11, not 0.
    EXPECT_EQ(valuesOf(*result->featureValue("kept")->multiArrayValue())[0], -0x1p-11);
    // A cast to fp16 rounds.
    EXPECT_EQ(valuesOf(*result->featureValue("rounded")->multiArrayValue())[0], 0.0);
}

// Faults at prediction time fail it naming the op, and leave the state as it was.
TEST_F(WholeProgramTest, FaultsAtPredictionLeaveTheState) {
    struct Case {
        const char* label;
        std::vector<MilStatement> statements;  // after the state write; "out" is returned
        std::optional<std::vector<double>> expected;  // nullopt: the prediction fails
        // The op name expected in the error message, in backquotes. It is empty and unused where
        // the prediction succeeds.
        std::string fragment;
    };
    // Every case runs with n = {5, 5} and m = {3}. The reshape therefore asks for 3 elements from
    // 2, which shows only once m has a value. The overflow case computes 5 + 2147483647, which
    // wraps to -2147483644, and 5 + 1 = 6. The cast truncates -3.5 toward zero.
    const std::vector<Case> cases = {
        {"integer division by zero",
         {opStatement("out", tensorType("int32", {2}), "real_div", {{"x", arg("n")}, {"y", literalArg(tensorLiteral("int32", {2}, {1, 0}))}})},
         std::nullopt, "`real_div`"},
        {"floor division by zero",
         {opStatement("out", tensorType("int32", {2}), "floor_div", {{"x", arg("n")}, {"y", literalArg(tensorLiteral("int32", {2}, {0, 1}))}})},
         std::nullopt, "`floor_div`"},
        {"a reshape to another count",
         {opStatement("out", tensorType("int32", {-1}), "reshape", {{"shape", arg("m")}, {"x", arg("n")}})}, std::nullopt, "`reshape`"},
        {"int32 overflow wraps",
         {opStatement("out", tensorType("int32", {2}), "add", {{"x", arg("n")}, {"y", literalArg(tensorLiteral("int32", {2}, {2147483647, 1}))}})},
         std::vector<double>{-2147483648.0 + 4, 6}, ""},
        {"NaN cast to int32 is 0",
         {constantStatement("nan", tensorLiteral("fp32", {2}, {NAN, -3.5})), constantStatement("toInt", textLiteral("int32")),
          opStatement("out", tensorType("int32", {2}), "cast", {{"dtype", arg("toInt")}, {"x", arg("nan")}})},
         std::vector<double>{0, -3}, ""},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"n", tensorType("int32", {2})},
                        {"m", tensorType("int32", {1})},
                        {"cache", programkit::MilType{"fp16", {2}, true}}};
        // The state write stands ahead of the case's own statements, so a write that survived a
        // failed prediction would show up as {7, 8} in the cache.
        f.statements = {constantStatement("fresh", tensorLiteral("fp16", {2}, {7, 8})),
                        MilStatement{{}, "write_state", {{"data", arg("fresh")}, {"input", arg("cache")}}, "write", std::nullopt}};
        f.statements.insert(f.statements.end(), c.statements.begin(), c.statements.end());
        f.outputs = {"out"};
        const auto model = MLModel::load(writer.write(root_ / ("Fault" + std::to_string(k++) + ".mlmodelc"), MilSpelling::v1_3));
        // A new state for each case, so the values written by one case cannot hide or imitate the
        // outcome of another.
        const auto state = model->makeState();
        const auto given = inputs({{"n", arrayValue(floats({2}, {5, 5}, MLMultiArrayDataType::int32))},
                                   {"m", arrayValue(floats({1}, {3}, MLMultiArrayDataType::int32))}});
        if (c.expected) {
            const auto result = model->prediction(given, *state);
            EXPECT_EQ(valuesOf(*result->featureValue("out")->multiArrayValue()), *c.expected);
            // Shows that the write does reach the state when the prediction succeeds. Without
            // this, the zeros expected after a fault would prove nothing.
            state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(valuesOf(cache), (std::vector<double>{7, 8})); });
            continue;
        }
        std::string message;
        EXPECT_EQ(errorKind([&] { model->prediction(given, *state); }, &message), MLModelError::Kind::generic);
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        // Besides the op, the message has to name the output being computed and mention a line, so
        // that the failing statement can be found in the program.
        EXPECT_NE(message.find("\"out\""), std::string::npos) << message;
        EXPECT_NE(message.find("line"), std::string::npos) << message;
        // Zeros are what the state held before the prediction, so neither element of the earlier
        // write may remain.
        state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(valuesOf(cache), (std::vector<double>{0, 0})); });
    }
}

}  // namespace
}  // namespace coreml::testing
