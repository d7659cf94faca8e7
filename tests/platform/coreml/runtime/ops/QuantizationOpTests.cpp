// quantize and dequantize at prediction time: tables against the definitions computed in double,
// per tensor and per channel, and the parameters refused at load or at the prediction.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <cmath>
#include <limits>

// Its own namespace keeps the file-local names apart from other test files in unity builds.
namespace quantizationtest {
namespace {

using namespace optest;

// clamp(round-half-even(x / scale) + zero point) in double; NaN gives 0.
double quantizedReference(double x, double scale, double zero, double lowest, double highest) {
    // nearbyint follows the current rounding mode, which by default sends ties to even: 1.25 / 0.5
    // = 2.5 gives 2 and 1.75 / 0.5 = 3.5 gives 4. The zero point is added after rounding, so it
    // has no say in which way a tie falls.
    const double q = std::nearbyint(x / scale) + zero;
    // This has to come before the clamp. Comparisons with NaN are false, so std::max(lowest, NaN)
    // would return lowest and an int8 result would be −128 instead of 0.
    if (std::isnan(q)) return 0;
    return std::min(highest, std::max(lowest, q));
}

// One row serves both directions. `data` is the type of the op's input and `integer` the quantised
// type, which is also the type of the zero point. In the dequantize tables the two are equal and x
// holds whole numbers written as floats.
struct QuantCase {
    const char* label;
    ElementType data;
    Shape shape;
    std::vector<float> x;
    std::vector<float> scale;   // one, or one per channel
    std::vector<int32_t> zero;  // empty: absent
    std::optional<int32_t> axis;
    ElementType integer;
};

// Builds the parameters that quantize and dequantize share; the callers append the input, and for
// quantize the output type. An absent zero point or axis is left out altogether, so those rows
// exercise the op's own defaults.
std::vector<OpInput> parametersOf(const QuantCase& c) {
    // A single value becomes a scalar of shape {}, several a vector with one entry per channel.
    const auto vector = [](std::size_t n) { return n == 1 ? Shape{} : Shape{static_cast<int64_t>(n)}; };
    std::vector<OpInput> inputs{constantInput("scale", floats(ElementType::fp32, vector(c.scale.size()), c.scale))};
    if (!c.zero.empty()) inputs.push_back(constantInput("zero_point", ints(c.integer, vector(c.zero.size()), c.zero)));
    if (c.axis) inputs.push_back(constantInput("axis", scalar(ElementType::int32, *c.axis)));
    return inputs;
}

// Maps a row-major element index to its entry in the per-channel parameters. A row with several
// scales or zero points must set an axis, since it is dereferenced here without a check. For shape
// {2, 3} and axis 1, inner is 1 and element 4 falls in channel 4 % 3 = 1. For shape {2, 2} and
// axis −2, inner is 2 and element 3 falls in channel 3 / 2 = 1.
size_t channelOf(const QuantCase& c, int64_t i) {
    if (c.scale.size() == 1 && c.zero.size() <= 1) return 0;
    const auto axis = static_cast<size_t>(*c.axis < 0 ? *c.axis + static_cast<int32_t>(c.shape.size()) : *c.axis);
    int64_t inner = 1;
    for (size_t d = axis + 1; d < c.shape.size(); ++d) inner *= c.shape[d];
    return static_cast<size_t>(i / inner % c.shape[axis]);
}

// Exact: every quotient below is a multiple of 1/4 or an integer, so float and double agree and ties
// fall where the table puts them.
TEST(CoremlQuantizationOps, QuantizeRoundsHalvesToEvenAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const QuantCase cases[] = {
        {"int8 per tensor, ties and clamps",
         ElementType::fp32,
         {8},
         {1.25f, 1.75f, -1.25f, -1.75f, 100, -100, 0.2f, nan},
         {0.5f},
         {},
         {},
         ElementType::int8},
        {"uint8 with zero point 128",
         ElementType::fp32,
         {5},
         {-40, 31.9f, 0.125f, 0.375f, -0.125f},
         {0.25f},
         {128},
         {},
         ElementType::uint8},
        {"int8 per channel along axis 1",
         ElementType::fp16,
         {2, 3},
         {1.5f, -2.5f, 3, 0.25f, 7, -9},
         {0.5f, 1, 2},
         {1, -1, 0},
         1,
         ElementType::int8},
        {"uint8 per channel along axis -2, one zero point",
         ElementType::fp32,
         {2, 2},
         {0.5f, 1.5f, 2.5f, -3},
         {1, 0.5f},
         {3},
         -2,
         ElementType::uint8},
    };
    for (const QuantCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<OpInput> inputs = parametersOf(c);
        inputs.push_back(tensorInput("input", floats(c.data, c.shape, c.x)));
        // The target type is named twice, by this string and by the declared result type below,
        // and the two have to agree; BadParametersAreRefused covers a mismatch.
        inputs.push_back(
            constantInput("output_dtype", Value(std::string(c.integer == ElementType::int8 ? "int8" : "uint8"))));
        const Tensor out = evaluateOp("quantize", 17, inputs, {declared(c.integer, c.shape)})[0].tensor();
        const IntegerRange range = integerRange(c.integer);
        for (int64_t i = 0; i < out.count(); ++i) {
            const size_t ch = channelOf(c, i);
            // Scale and zero point broadcast independently, because a row may have one zero point
            // for several scales. In the last row, element 3 is in channel 1: −3 / 0.5 + 3 = −3,
            // which clamps to 0 for uint8.
            const double scale = c.scale.size() == 1 ? c.scale[0] : c.scale[ch];
            const double zero = c.zero.empty() ? 0 : c.zero.size() == 1 ? c.zero[0] : c.zero[ch];
            EXPECT_EQ(out.number(i),
                      quantizedReference(c.x[static_cast<size_t>(i)], scale, zero, static_cast<double>(range.lowest),
                                         static_cast<double>(range.highest)))
                << "element " << i;
        }
    }
}

TEST(CoremlQuantizationOps, DequantizeScalesTheDistanceFromTheZeroPoint) {
    const QuantCase cases[] = {
        {"int8 per channel along axis 1",
         ElementType::int8,
         {2, 3},
         {-128, 127, 0, 5, -7, 1},
         {0.5f, 0.1f, 3},
         {1, -1, 0},
         1,
         ElementType::int8},
        {"uint8 per tensor, zero point 128",
         ElementType::uint8,
         {4},
         {0, 255, 128, 17},
         {0.1f},
         {128},
         {},
         ElementType::uint8},
        {"uint8 without a zero point", ElementType::uint8, {3}, {0, 255, 9}, {0.25f}, {}, {}, ElementType::uint8},
    };
    // Both result types are held to the same expectation, rounded to fp32; no further rounding to
    // fp16 is applied to it.
    for (ElementType result : {ElementType::fp32, ElementType::fp16}) {
        for (const QuantCase& c : cases) {
            SCOPED_TRACE(c.label);
            std::vector<OpInput> inputs = parametersOf(c);
            // The table keeps its integers as floats so that QuantCase can be shared. They are
            // small whole numbers, so converting them back loses nothing.
            std::vector<int32_t> q(c.x.begin(), c.x.end());
            inputs.push_back(tensorInput("input", ints(c.data, c.shape, q)));
            const Tensor out = evaluateOp("dequantize", 17, inputs, {declared(result, c.shape)})[0].tensor();
            for (int64_t i = 0; i < out.count(); ++i) {
                const size_t ch = channelOf(c, i);
                // In the first row, element 0 is 0.5 · (−128 − 1) = −64.5. The difference lies
                // outside the int8 range, so it has to be taken in a wider type before scaling.
                const double scale = c.scale.size() == 1 ? c.scale[0] : c.scale[ch];
                const double zero = c.zero.empty() ? 0 : c.zero.size() == 1 ? c.zero[0] : c.zero[ch];
                // One rounding to fp32 of the exact product (an integer times a float is exact in double).
                EXPECT_EQ(out.number(i), static_cast<float>(scale * (q[static_cast<size_t>(i)] - zero)))
                    << "element " << i;
            }
        }
    }
}

TEST(CoremlQuantizationOps, BadParametersAreRefused) {
    const Tensor x = floats(ElementType::fp32, {2, 3}, {1, 2, 3, 4, 5, 6});
    // The defaults describe a valid int8 request at opset 17, so a row spells out just the part it
    // spoils. The parameters come by value because the input and the output type are appended to
    // them. The result is the error raised, or nothing when the op ran.
    const auto quantize = [&](std::vector<OpInput> parameters, ElementType result = ElementType::int8, int opset = 17,
                              std::string dtype = "int8") {
        parameters.push_back(tensorInput("input", x));
        parameters.push_back(constantInput("output_dtype", Value(std::move(dtype))));
        return failureOf([&] { evaluateOp("quantize", opset, parameters, {declared(result, {2, 3})}); });
    };
    const auto scale = [](std::vector<float> s) {
        return constantInput(
            "scale", floats(ElementType::fp32, s.size() == 1 ? Shape{} : Shape{static_cast<int64_t>(s.size())}, s));
    };
    const auto axis = [](int32_t a) { return constantInput("axis", scalar(ElementType::int32, a)); };
    // The failure is a value, not a callback: every quantize call in the table below has already
    // run by the time the loop starts, and the loop only inspects the outcomes.
    struct Refusal {
        const char* label;
        std::optional<MLModelError> failure;
        const char* fragment;
    };
    const Refusal refusals[] = {
        {"a scale of 0", quantize({scale({0})}), "cannot quantise"},
        {"a NaN scale", quantize({scale({std::numeric_limits<float>::quiet_NaN()})}), "cannot quantise"},
        {"a scale per channel without an axis", quantize({scale({1, 2, 3})}), "needs an axis"},
        {"an axis beyond the rank", quantize({scale({1, 2, 3}), axis(2)}), "axis"},
        {"an int16 target", quantize({scale({1})}, ElementType::int16, 17, "int16"), "int8 or uint8"},
        {"a zero point of another type",
         quantize({scale({1}), constantInput("zero_point", scalar(ElementType::uint8, 3))}), "zero point"},
        {"a result of another type", quantize({scale({1})}, ElementType::uint8), "uint8"},
        {"iOS 16", quantize({scale({1})}, ElementType::int8, 16), "opset 16"},
        // The channel count is known only from the data: this one fails at the prediction.
        {"4 scales for 3 channels", quantize({scale({1, 2, 3, 4}), axis(1)}), "4 values for 3 channels"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        // An assertion rather than an expectation, because the lines below dereference the
        // failure.
        ASSERT_TRUE(r.failure);
        // The label is compared as a std::string, by content rather than by pointer. An opset that
        // lacks the op is reported as an unavailable backend; every other row is a generic error
        // about the model or its data.
        EXPECT_EQ(r.failure->kind(), r.label == std::string("iOS 16") ? MLModelError::Kind::backendUnavailable
                                                                      : MLModelError::Kind::generic);
        EXPECT_NE(std::string(r.failure->what()).find(r.fragment), std::string::npos) << r.failure->what();
    }
    // The same input and scale with only the result type varied. The fp32 call must succeed, which
    // shows that the int32 refusal comes from the result type and not from the other parameters.
    const auto dequantize = [&](ElementType result) {
        return failureOf([&] {
            evaluateOp("dequantize", 17,
                       {tensorInput("input", ints(ElementType::int8, {2}, {1, 2})),
                        constantInput("scale", scalar(ElementType::fp32, 1))},
                       {declared(result, {2})});
        });
    };
    EXPECT_FALSE(dequantize(ElementType::fp32));
    EXPECT_TRUE(dequantize(ElementType::int32));
}

}  // namespace
}  // namespace quantizationtest
