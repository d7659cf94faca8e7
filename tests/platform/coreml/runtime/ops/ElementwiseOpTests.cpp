// The element-wise ops, activations and select as a program runs them: names, argument checks at load,
// parameter types and defaults per opset, declared result types, and fp16 data computed in fp32.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <limits>
#include <numbers>

namespace {

using namespace optest;

// One row of the binary table. The reference works in double and returns comparisons as 0 or 1, so
// one numeric check can serve arithmetic and bool results alike; yieldsBool tells the test which
// result type to declare.
struct BinaryOpCase {
    const char* type;
    // A plain function pointer, so a lambda given here must capture nothing. It is handed operands
    // read back from the tensors, after any conversion to the element type.
    double (*reference)(double, double);
    bool yieldsBool = false;
};

// Every binary op over fp32, fp16 and int32 data with broadcasting ([2, 1, 3] against [4, 1]); float
// results within 1e-6 relative of the double reference (fp16 data is computed in fp32), int32 exact.
TEST(CoremlBinaryOps, EveryOpOverEachElementType) {
    // floor_div rounds toward minus infinity, and mod is the remainder that goes with it, so mod
    // takes the divisor's sign: for 3 and -2 the quotient -1.5 floors to -2 and mod is 3 - 4 = -1,
    // where std::fmod would give 1.
    const BinaryOpCase cases[] = {
        {"add", [](double a, double b) { return a + b; }},
        {"sub", [](double a, double b) { return a - b; }},
        {"mul", [](double a, double b) { return a * b; }},
        {"real_div", [](double a, double b) { return a / b; }},
        {"floor_div", [](double a, double b) { return std::floor(a / b); }},
        {"mod", [](double a, double b) { return a - std::floor(a / b) * b; }},
        {"maximum", [](double a, double b) { return std::max(a, b); }},
        {"minimum", [](double a, double b) { return std::min(a, b); }},
        {"pow", [](double a, double b) { return std::pow(a, b); }},
        {"equal", [](double a, double b) { return double(a == b); }, true},
        {"not_equal", [](double a, double b) { return double(a != b); }, true},
        {"greater", [](double a, double b) { return double(a > b); }, true},
        {"greater_equal", [](double a, double b) { return double(a >= b); }, true},
        {"less", [](double a, double b) { return double(a < b); }, true},
        {"less_equal", [](double a, double b) { return double(a <= b); }, true},
    };
    // yShape lines up with xShape from the right, as [1, 4, 1]. Both operands therefore stretch: x
    // along the middle axis, y along the first and the last, giving 2 * 4 * 3 = 24 results.
    const Shape xShape{2, 1, 3}, yShape{4, 1}, outShape{2, 4, 3};
    // The fractions matter for the float runs only; the int32 run truncates them, so -2.5 becomes
    // -2 and 1.5 becomes 1.
    const std::vector<float> xv{-2.5f, -1, 4, 1.5f, 3, 7};
    // Whole exponents also keep pow of the negative x values real in the float runs; a fractional
    // one would give NaN, which no tolerance accepts.
    const std::vector<float> yv{-2, 1, 2, 3};  // no zero divisor; integer-valued so pow stays exact in int32
    for (const BinaryOpCase& c : cases) {
        for (ElementType type : {ElementType::fp32, ElementType::fp16, ElementType::int32}) {
            SCOPED_TRACE(std::string(c.type) + " " + std::string(elementTypeName(type)));
            const bool integer = type == ElementType::int32;
            std::vector<int32_t> xi, yi;
            for (float v : xv) xi.push_back(static_cast<int32_t>(std::trunc(v)));
            for (float v : yv) yi.push_back(static_cast<int32_t>(v));
            const Tensor x = integer ? ints(type, xShape, xi) : floats(type, xShape, xv);
            const Tensor y = integer ? ints(type, yShape, yi) : floats(type, yShape, yv);
            // A comparison is declared bool whatever its operands are; the other ops are declared
            // with the operands' own type, since a differing declaration is refused at load.
            const ElementType resultType = c.yieldsBool ? ElementType::boolean : type;
            const auto out =
                evaluateOp(c.type, 15, {tensorInput("x", x), tensorInput("y", y)}, {declared(resultType, outShape)})[0]
                    .tensor();
            ASSERT_EQ(out.type(), resultType);
            for (int64_t i = 0; i < out.count(); ++i) {
                // The output position is mapped back to one element of each operand. Output 13 is
                // at [1, 0, 1], which reads x's element 4 (3) and y's element 0 (-2), so add must
                // give 1 there.
                const auto at = kerneltest::coordinates(i, outShape);
                const double a = x.number(kerneltest::broadcastIndex(at, xShape));
                const double b = y.number(kerneltest::broadcastIndex(at, yShape));
                double want = c.reference(a, b);
                // In int32, real_div truncates toward zero while floor_div still floors: 7 / -2 =
                // -3.5 gives -3 for the first and -4 for the second.
                if (integer && !c.yieldsBool && std::string(c.type) == "real_div") want = std::trunc(a / b);
                // A negative exponent gives a fraction that int32 cannot hold, so it is cut toward
                // zero: 4 to the power -2 is 0.0625 and becomes 0, while -1 to the power -2 stays
                // 1.
                if (integer && std::string(c.type) == "pow" && b < 0) want = std::trunc(want);
                // Tolerance holds the absolute bound first and the relative one second. Int32
                // runs, bool results included, must match exactly.
                ASSERT_TRUE(within(out.number(i), want, integer ? Tolerance{0, 0} : Tolerance{1e-6, 1e-6}))
                    << a << ", " << b;
            }
        }
    }
}

// Bool operands broadcast too: y is repeated for both rows of x in the xor, and the same y later
// serves as the operand of logical_not and as cond of select.
TEST(CoremlBinaryOps, LogicalOpsAndSelectTakeBool) {
    const Tensor x = bools({2, 2}, {0, 0, 1, 1});
    const Tensor y = bools({2}, {0, 1});
    const auto xorResult = evaluateOp("logical_xor", 15, {tensorInput("x", x), tensorInput("y", y)},
                                      {declared(ElementType::boolean, {2, 2})});
    // Row {0, 0} against {0, 1} gives 0, 1 and row {1, 1} gives 1, 0.
    EXPECT_EQ(elements(xorResult[0]), (std::vector<float>{0, 1, 1, 0}));
    const auto notResult = evaluateOp("logical_not", 15, {tensorInput("x", y)}, {declared(ElementType::boolean, {2})});
    EXPECT_EQ(elements(notResult[0]), (std::vector<float>{1, 0}));

    // All three select inputs have different shapes and meet at [2, 2]: cond varies by column, a
    // by row, and b is a scalar.
    const Tensor a = floats(ElementType::fp16, {2, 1}, {10, 20});
    const Tensor b = floats(ElementType::fp16, {}, {-1});
    const auto selected = evaluateOp("select", 15, {tensorInput("cond", y), tensorInput("a", a), tensorInput("b", b)},
                                     {declared(ElementType::fp16, {2, 2})});
    // Column 0 has a false cond and takes b, -1; column 1 has a true one and takes a's value for
    // the row, 10 and then 20.
    EXPECT_EQ(elements(selected[0]), (std::vector<float>{-1, 10, -1, 20}));
    // With ia as both a and b the result does not depend on cond; this case is about int32 data
    // and an int32 result.
    const Tensor ia = ints(ElementType::int32, {2}, {7, 8});
    const auto selectedInts =
        evaluateOp("select", 15, {tensorInput("cond", y), tensorInput("a", ia), tensorInput("b", ia)},
                   {declared(ElementType::int32, {2})});
    EXPECT_EQ(elements(selectedInts[0]), (std::vector<float>{7, 8}));
}

// Refused at load: operands of two types, a result declared with another type, bool arithmetic.
TEST(CoremlBinaryOps, MismatchedTypesAreMalformed) {
    // The types of the two operands and of the declared result. Shapes are all {2}, so types are
    // the one thing that can be refused.
    struct Refusal {
        const char* type;
        ElementType x, y, result;
    };
    // Apart from the ops that do not take the given type at all (logical_and on floats, maximum on
    // bool, select with a float cond), each row breaks one agreement: between the operands, or
    // between them and the result.
    const Refusal refusals[] = {
        {"add", ElementType::fp16, ElementType::fp32, ElementType::fp32},
        {"add", ElementType::fp32, ElementType::fp32, ElementType::fp16},
        {"greater", ElementType::fp32, ElementType::fp32, ElementType::fp32},
        {"logical_and", ElementType::fp32, ElementType::fp32, ElementType::boolean},
        {"maximum", ElementType::boolean, ElementType::boolean, ElementType::boolean},
        {"mul", ElementType::int32, ElementType::fp32, ElementType::int32},
        {"select", ElementType::fp32, ElementType::fp32, ElementType::fp32},  // cond must be bool
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.type);
        const Tensor x = Tensor::make(r.x, {2});
        const Tensor y = Tensor::make(r.y, {2});
        std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("y", y)};
        // select has other input names and a third operand. Since a, b and the result are all fp32
        // in its row, the float cond is left as the sole reason to refuse it.
        if (std::string(r.type) == "select")
            inputs = {tensorInput("cond", x), tensorInput("a", x), tensorInput("b", y)};
        const auto error = failureOf([&] { evaluateOp(r.type, 15, inputs, {declared(r.result, {2})}); });
        // Must be an ASSERT: the next line dereferences the error, which is empty when the op was
        // accepted.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MLModelError::Kind::generic) << error->what();
    }
    // A missing operand is refused as well: add is given x but no y.
    EXPECT_TRUE(failureOf([] {
        evaluateOp("add", 15, {tensorInput("x", Tensor::make(ElementType::fp32, {2}))},
                   {declared(ElementType::fp32, {2})});
    }));
}

// Int32 has no infinity to return, so a zero divisor has to fail the evaluation, while overflow in
// add has a defined result.
TEST(CoremlBinaryOps, IntegerDivisionByZeroFailsNamingTheOpAndOverflowWraps) {
    for (const char* type : {"real_div", "floor_div", "mod"}) {
        const auto error = failureOf([&] {
            // Only the second divisor is 0. The valid 4 / 1 beside it does not rescue the call:
            // one bad element fails the whole op.
            evaluateOp(type, 15,
                       {tensorInput("x", ints(ElementType::int32, {2}, {4, 5})),
                        tensorInput("y", ints(ElementType::int32, {2}, {1, 0}))},
                       {declared(ElementType::int32, {2})});
        });
        ASSERT_TRUE(error) << type;
        EXPECT_EQ(error->kind(), MLModelError::Kind::generic);
        // The backticks are part of the match, so the message must quote the op name as such and
        // not merely contain the letters.
        EXPECT_NE(std::string(error->what()).find(std::string("`") + type + "`"), std::string::npos) << error->what();
        EXPECT_NE(std::string(error->what()).find("by zero"), std::string::npos) << error->what();
    }
    // The largest int32 plus 1 must come out as the smallest. In C++ a signed addition that
    // overflows is undefined, so the op cannot get this from a plain int32_t sum.
    const auto sum = evaluateOp("add", 15,
                                {tensorInput("x", ints(ElementType::int32, {1}, {std::numeric_limits<int32_t>::max()})),
                                 tensorInput("y", ints(ElementType::int32, {1}, {1}))},
                                {declared(ElementType::int32, {1})});
    EXPECT_EQ(sum[0].tensor().i32()[0], std::numeric_limits<int32_t>::min());
}

// An fp16-typed result is not rounded: 1 + 2^-13 is no half, and the sum keeps it.
TEST(CoremlBinaryOps, Fp16DataKeepsFp32Precision) {
    // Both operands are exact in fp16, so no precision is lost on input. Near 1, fp16 values lie
    // 2^-10 apart, and rounding the sum to fp16 would give back 1.
    const auto out = evaluateOp("add", 15,
                                {tensorInput("x", floats(ElementType::fp16, {1}, {1.0f})),
                                 tensorInput("y", floats(ElementType::fp16, {1}, {0x1p-13f}))},
                                {declared(ElementType::fp16, {1})});
    EXPECT_EQ(out[0].tensor().type(), ElementType::fp16);
    // Exact comparison is right here: 1 + 2^-13 needs 13 fraction bits and fp32 has 23. The data
    // of an fp16 tensor is read through the f32 view.
    EXPECT_EQ(out[0].tensor().f32()[0], 1.0f + 0x1p-13f);
}

// Shared by the sigmoid and silu rows and by gelu's sigmoid approximation further down.
double sigmoidOf(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One row of the unary table: an op, its definition, the interval its inputs are drawn from and
// the parameters to pass. An op can have several rows, for instance one with defaults and one with
// given values.
struct UnaryOpCase {
    const char* type;
    double (*reference)(double);  // with the parameters below, or the op's defaults
    // The interval keeps inputs inside the op's domain and away from steep spots: acos and atanh
    // stay within 0.9 of zero, tan stops at 1.3, short of its pole at about 1.57, and log, rsqrt
    // and inverse start at 0.5.
    float lo, hi;
    // An empty list leaves the parameters out of the call, so the reference must then have the
    // op's defaults written into it. Otherwise these values and the constants in the reference
    // have to be changed together.
    std::vector<std::pair<const char*, double>> parameters;
};

// Each unary op and activation by its name, with its defaults or given parameters, over fp32 and
// fp16 data: within 2e-6 relative and 1e-6 absolute of the definition in double.
TEST(CoremlUnaryOps, EveryOpByNameWithItsParameters) {
    // Rows without parameters pin the defaults, such as 0.01 for leaky_relu's alpha or 1e-4 for
    // inverse's epsilon. The first linear_activation row gives alpha alone and so pins beta at 0.
    // nearbyint sends ties to the even neighbour under the default rounding mode, unlike
    // std::round. In clamped_relu the upper bound applies last: with 0.25 and 1.5, -3 gives -0.75
    // and 3 gives 1.5.
    const UnaryOpCase cases[] = {
        {"abs", [](double x) { return std::fabs(x); }, -3, 3, {}},
        {"acos", [](double x) { return std::acos(x); }, -0.9f, 0.9f, {}},
        {"asin", [](double x) { return std::asin(x); }, -0.9f, 0.9f, {}},
        {"atan", [](double x) { return std::atan(x); }, -3, 3, {}},
        {"atanh", [](double x) { return std::atanh(x); }, -0.9f, 0.9f, {}},
        {"ceil", [](double x) { return std::ceil(x); }, -3, 3, {}},
        {"cos", [](double x) { return std::cos(x); }, -3, 3, {}},
        {"cosh", [](double x) { return std::cosh(x); }, -3, 3, {}},
        {"erf", [](double x) { return std::erf(x); }, -3, 3, {}},
        {"exp", [](double x) { return std::exp(x); }, -3, 3, {}},
        {"exp2", [](double x) { return std::exp2(x); }, -3, 3, {}},
        {"floor", [](double x) { return std::floor(x); }, -3, 3, {}},
        {"round", [](double x) { return std::nearbyint(x); }, -3, 3, {}},
        {"sign", [](double x) { return double((x > 0) - (x < 0)); }, -3, 3, {}},
        {"sin", [](double x) { return std::sin(x); }, -3, 3, {}},
        {"sinh", [](double x) { return std::sinh(x); }, -3, 3, {}},
        {"sqrt", [](double x) { return std::sqrt(x); }, 0, 3, {}},
        {"square", [](double x) { return x * x; }, -3, 3, {}},
        {"tan", [](double x) { return std::tan(x); }, -1.3f, 1.3f, {}},
        {"tanh", [](double x) { return std::tanh(x); }, -3, 3, {}},
        {"inverse", [](double x) { return 1 / (x + 1e-4); }, 0.5f, 3, {}},
        {"inverse", [](double x) { return 1 / (x + 0.5); }, 0.5f, 3, {{"epsilon", 0.5}}},
        {"log", [](double x) { return std::log(x + 1e-45); }, 0.5f, 3, {}},
        {"log", [](double x) { return std::log(x + 0.5); }, 0.5f, 3, {{"epsilon", 0.5}}},
        {"rsqrt", [](double x) { return 1 / std::sqrt(x + 1e-12); }, 0.5f, 3, {}},
        {"rsqrt", [](double x) { return 1 / std::sqrt(x + 0.25); }, 0.5f, 3, {{"epsilon", 0.25}}},
        {"clip", [](double x) { return std::min(std::max(x, -1.0), 0.5); }, -3, 3, {{"alpha", -1}, {"beta", 0.5}}},
        {"threshold", [](double x) { return std::max(x, 0.25); }, -3, 3, {{"alpha", 0.25}}},
        {"relu", [](double x) { return std::max(x, 0.0); }, -3, 3, {}},
        {"relu6", [](double x) { return std::min(std::max(x, 0.0), 6.0); }, -3, 9, {}},
        {"leaky_relu", [](double x) { return x >= 0 ? x : 0.01 * x; }, -3, 3, {}},
        {"leaky_relu", [](double x) { return x >= 0 ? x : 0.5 * x; }, -3, 3, {{"alpha", 0.5}}},
        {"elu", [](double x) { return x > 0 ? x : std::exp(x) - 1; }, -3, 3, {}},
        {"elu", [](double x) { return x > 0 ? x : 2 * (std::exp(x) - 1); }, -3, 3, {{"alpha", 2}}},
        {"sigmoid", sigmoidOf, -9, 9, {}},
        {"sigmoid_hard", [](double x) { return std::min(std::max(0.2 * x + 0.5, 0.0), 1.0); }, -4, 4, {}},
        {"sigmoid_hard",
         [](double x) { return std::min(std::max(0.5 * x + 0.25, 0.0), 1.0); },
         -4,
         4,
         {{"alpha", 0.5}, {"beta", 0.25}}},
        {"silu", [](double x) { return x * sigmoidOf(x); }, -9, 9, {}},
        {"softplus", [](double x) { return std::log1p(std::exp(x)); }, -9, 9, {}},
        {"softsign", [](double x) { return x / (1 + std::fabs(x)); }, -9, 9, {}},
        {"scaled_tanh", [](double x) { return std::tanh(x); }, -3, 3, {}},
        {"scaled_tanh", [](double x) { return 2 * std::tanh(0.5 * x); }, -3, 3, {{"alpha", 2}, {"beta", 0.5}}},
        {"linear_activation", [](double x) { return 2 * x; }, -3, 3, {{"alpha", 2}}},
        {"linear_activation", [](double x) { return 2 * x - 1; }, -3, 3, {{"alpha", 2}, {"beta", -1}}},
        {"clamped_relu",
         [](double x) { return std::min(1.5, x >= 0 ? x : 0.25 * x); },
         -3,
         3,
         {{"alpha", 0.25}, {"beta", 1.5}}},
        {"thresholded_relu", [](double x) { return x >= 1 ? x : 0; }, -3, 3, {}},
        {"thresholded_relu", [](double x) { return x >= 0.5 ? x : 0; }, -3, 3, {{"alpha", 0.5}}},
        {"gelu", [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -4, 4, {}},
    };
    const Shape shape{2, 5};
    for (const UnaryOpCase& c : cases) {
        for (ElementType type : {ElementType::fp32, ElementType::fp16}) {
            // The parameter count is part of the trace because the name alone does not tell apart
            // two rows of the same op.
            SCOPED_TRACE(std::string(c.type) + " " + std::string(elementTypeName(type)) + " with " +
                         std::to_string(c.parameters.size()) + " parameters");
            // The reference later reads x.number(i) back from this tensor, so both sides start
            // from the same stored value, whatever the conversion to fp16 did to it.
            const Tensor x = floats(type, shape, kerneltest::valuesFor(shape, 61, c.lo, c.hi));
            std::vector<OpInput> inputs{tensorInput("x", x)};
            // The parameter gets x's own type, as opset 15 requires; an fp32 constant beside fp16
            // data would be refused at load.
            for (const auto& [name, value] : c.parameters) inputs.push_back(constantInput(name, scalar(type, value)));
            const Tensor out = evaluateOp(c.type, 15, inputs, {declared(type, shape)})[0].tensor();
            for (int64_t i = 0; i < out.count(); ++i) {
                // A parameter given as fp16 is the fp16 rounding of its value: all those above are halves.
                double want = c.reference(x.number(i));
                // These inputs are at least 0.5, where adding 1e-45 does not change a double, so
                // both formulas agree here. The next test tells them apart at x = 0.
                if (type == ElementType::fp16 && std::string(c.type) == "log" && c.parameters.empty())
                    want = std::log(x.number(i));  // 1e-45 is 0 in fp16
                // The absolute bound carries results at or near 0, as sin and tanh give for small
                // x, where a relative bound alone would shrink to nothing.
                ASSERT_TRUE(within(out.number(i), want, {1e-6, 2e-6})) << "x = " << x.number(i);
            }
        }
    }
}

// Before iOS 17 a parameter has x's type; from iOS 17 on any float type. clip's α < β from iOS 17.
TEST(CoremlUnaryOps, ParameterTypesAndClipBoundsFollowTheOpset) {
    // One value below 0, one between 0 and 1 and one above, so that both the slope of leaky_relu
    // and the bounds of clip act on some element.
    const Tensor x = floats(ElementType::fp32, {3}, {-2, 0.5f, 2});
    // An fp16 alpha beside fp32 data; the opset is all that changes between the refused call and
    // the accepted one.
    const auto leaky = [&](int opset) {
        return evaluateOp("leaky_relu", opset,
                          {tensorInput("x", x), constantInput("alpha", scalar(ElementType::fp16, 0.5))},
                          {declared(ElementType::fp32, {3})});
    };
    const auto refused = failureOf([&] { leaky(16); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), MLModelError::Kind::generic);
    // Only the negative element is scaled: -2 * 0.5 = -1.
    EXPECT_EQ(elements(leaky(17)[0]), (std::vector<float>{-1, 0.5f, 2}));

    // The bounds are deliberately reversed, alpha 1 above beta 0, to show how each opset treats
    // that.
    const auto clip = [&](int opset) {
        return evaluateOp("clip", opset,
                          {tensorInput("x", x), constantInput("alpha", scalar(ElementType::fp32, 1)),
                           constantInput("beta", scalar(ElementType::fp32, 0))},
                          {declared(ElementType::fp32, {3})});
    };
    EXPECT_EQ(elements(clip(16)[0]), (std::vector<float>{0, 0, 0}));  // min(max(x, 1), 0)
    EXPECT_TRUE(failureOf([&] { clip(17); }));

    // log's default epsilon is the least fp32 subnormal, 0 in fp16: ln 0 shows which was added.
    const Tensor zero32 = floats(ElementType::fp32, {1}, {0});
    // Same value as zero32 but typed fp16, so that the default epsilon is the one thing that
    // differs between the next two results.
    const Tensor zero16 = floats(ElementType::fp16, {1}, {0});
    // The least subnormal is 2^-149, so the result is about -103.28. Neighbouring fp32 values are
    // some 7.6e-6 apart there, which is why the absolute bound is 1e-5 and not smaller.
    EXPECT_TRUE(
        within(elements(evaluateOp("log", 15, {tensorInput("x", zero32)}, {declared(ElementType::fp32, {1})})[0])[0],
               std::log(static_cast<double>(std::numeric_limits<float>::denorm_min())), {1e-5, 0}));
    // With an epsilon of 0 the op computes ln 0, which must come out as minus infinity and not as
    // a failure.
    EXPECT_EQ(elements(evaluateOp("log", 15, {tensorInput("x", zero16)}, {declared(ElementType::fp16, {1})})[0])[0],
              -std::numeric_limits<float>::infinity());

    // Parameters are constants; required ones must be there.
    EXPECT_TRUE(failureOf([&] {
        // alpha has a fitting type, shape and value here; it is refused because it arrives as a
        // tensor input instead of a constant.
        evaluateOp("leaky_relu", 15, {tensorInput("x", x), tensorInput("alpha", floats(ElementType::fp32, {}, {0.5f}))},
                   {declared(ElementType::fp32, {3})});
    }));
    EXPECT_TRUE(failureOf([&] {
        // alpha is given and beta is missing: clip has no default to fall back on.
        evaluateOp("clip", 15, {tensorInput("x", x), constantInput("alpha", scalar(ElementType::fp32, 0))},
                   {declared(ElementType::fp32, {3})});
    }));
    EXPECT_TRUE(failureOf([&] {
        // relu does not take int32 data, even where the result would be representable.
        evaluateOp("relu", 15, {tensorInput("x", ints(ElementType::int32, {1}, {1}))},
                   {declared(ElementType::int32, {1})});
    }));
}

// The same small tensor goes through the gelu modes, softmax and prelu; softplus_parametric gets a
// rank-4 one of its own.
TEST(CoremlActivationOps, GeluModesSoftmaxAndPerChannelOps) {
    const Shape shape{1, 2, 3};
    // Axis 1 is the channel axis: channel 0 holds -2, -0.5, 0 and channel 1 holds 0.5, 1, 3. The
    // softmax and prelu expectations below depend on this layout.
    const Tensor x = floats(ElementType::fp16, shape, {-2, -0.5f, 0, 0.5f, 1, 3});
    // Each mode string with its formula. The three curves lie close together, so the tight
    // tolerance below is what proves that the requested one was computed.
    const std::pair<const char*, double (*)(double)> modes[] = {
        {"EXACT", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"TANH_APPROXIMATION",
         [](double v) {
             return 0.5 * v * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (v + 0.044715 * v * v * v)));
         }},
        {"SIGMOID_APPROXIMATION", [](double v) { return v * sigmoidOf(1.702 * v); }},
    };
    for (const auto& [mode, reference] : modes) {
        const Tensor out =
            evaluateOp("gelu", 15, {tensorInput("x", x), constantInput("mode", Value(std::string(mode)))},
                       {declared(ElementType::fp16, shape)})[0]
                .tensor();
        for (int64_t i = 0; i < 6; ++i)
            EXPECT_TRUE(within(out.number(i), reference(x.number(i)), {1e-6, 2e-6})) << mode;
    }
    // An unknown mode is refused instead of falling back to the exact form.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("gelu", 15, {tensorInput("x", x), constantInput("mode", Value(std::string("FAST")))},
                   {declared(ElementType::fp16, shape)});
    }));

    // softmax along the default last axis and along axis 1: each group sums to 1 (1e-6).
    for (int64_t axis : {-1, 1}) {
        std::vector<OpInput> inputs{tensorInput("x", x)};
        if (axis != -1) inputs.push_back(constantInput("axis", scalar(ElementType::int32, static_cast<double>(axis))));
        const auto out = elements(evaluateOp("softmax", 15, inputs, {declared(ElementType::fp16, shape)})[0]);
        if (axis == -1) {
            // The group of element 0 is the first row, -2, -0.5 and 0, so its share is 0.1353 /
            // 1.7419, about 0.078.
            const double sum = std::exp(-2.0) + std::exp(-0.5) + 1;
            EXPECT_TRUE(within(out[0], std::exp(-2.0) / sum, {1e-7, 1e-6}));
            EXPECT_TRUE(within(out[3] + out[4] + out[5], 1, {1e-6, 0}));
        } else {
            // Along axis 1, element 0 is grouped with the element three places on: -2 with 0.5,
            // giving 0.1353 / 1.7841, about 0.076.
            EXPECT_TRUE(within(out[0], std::exp(-2.0) / (std::exp(-2.0) + std::exp(0.5)), {1e-7, 1e-6}));
        }
    }
    // For rank 3 the last axis is 2, so 3 is the first one past the end.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("softmax", 15, {tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, 3))},
                   {declared(ElementType::fp16, shape)});
    }));

    // prelu: one alpha per channel (axis 1), checked against x's channels.
    const auto prelu = evaluateOp(
        "prelu", 15, {tensorInput("x", x), constantInput("alpha", floats(ElementType::fp16, {2}, {0.5f, 2}))},
        {declared(ElementType::fp16, shape)});
    // Channel 0 has alpha 0.5, so -2 becomes -1 and -0.5 becomes -0.25. Channel 1 holds no
    // negative value, so its alpha of 2 must leave it unchanged.
    EXPECT_EQ(elements(prelu[0]), (std::vector<float>{-1, -0.25f, 0, 0.5f, 1, 3}));
    // Three alphas would fit the last axis, which has length 3, but there are two channels; the
    // refusal shows that alpha is matched against axis 1.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("prelu", 15,
                   {tensorInput("x", x), constantInput("alpha", floats(ElementType::fp16, {3}, {1, 1, 1}))},
                   {declared(ElementType::fp16, shape)});
    }));
    // Both channels hold the same pair, -1 and 1, so differences between them come from alpha and
    // beta alone.
    const Shape four{1, 2, 1, 2};
    const Tensor x4 = floats(ElementType::fp32, four, {-1, 1, -1, 1});
    const auto sp =
        elements(evaluateOp("softplus_parametric", 15,
                            {tensorInput("x", x4), constantInput("alpha", floats(ElementType::fp32, {2}, {1, 2})),
                             constantInput("beta", floats(ElementType::fp32, {2}, {1, 3}))},
                            {declared(ElementType::fp32, four)})[0]);
    // Channel 0, with alpha and beta 1, is plain softplus: ln(1 + e^-1), about 0.313.
    EXPECT_TRUE(within(sp[0], std::log1p(std::exp(-1.0)), {1e-7, 1e-6}));
    // Channel 1 has alpha 2 outside the logarithm and beta 3 inside the exponent: 2 * ln(1 + e^3),
    // about 6.097. Swapping the two would give 3 * ln(1 + e^2), about 6.38.
    EXPECT_TRUE(within(sp[3], 2 * std::log1p(std::exp(3.0)), {1e-7, 1e-6}));
}

}  // namespace
