// batch_norm, instance_norm, l2_norm and local_response_norm against references written here from their
// definitions in double precision, their parameter types per opset, and the arguments they refuse.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <algorithm>
#include <functional>

namespace {

using namespace optest;

// Each test builds its inputs from seeded values or fixed tensors, runs one op through evaluateOp,
// and compares every output element with a value recomputed from the same input tensors. The
// references work on flat indices: normPlane gives the number of elements per channel, so element
// i belongs to channel i / plane % channels. Parameters are passed as constants, and an optional
// one left out of the inputs makes the reference fall back to a default written beside it. The
// last test compares no values and asks through failureOf whether a run reports an MLModelError.
int64_t normPlane(const Shape& shape) {
    int64_t plane = 1;
    // Starting at dimension 2 skips batch and channel: {2, 3, 4} gives 4 and {1, 2, 2, 2, 3} gives
    // 12. A shape of rank 2 would give 1.
    for (size_t d = 2; d < shape.size(); ++d) plane *= shape[d];
    return plane;
}

// Tolerance: 1e-5 absolute plus 1e-5 relative (fp32 sums of at most 60 values, one square root).
TEST(CoremlNormalisationOps, BatchNormPerChannel) {
    struct BatchCase {
        Shape x;
        bool affine;
        // Empty means the input is left out, which puts the op's own default under test.
        std::optional<double> epsilon;
        // Kept apart so that x and its parameters can differ in type, as the rows for opsets 17
        // and 18 do; the rows for 15 and 16 use one type for both.
        ElementType data, parameters;
        int opset;
    };
    const BatchCase cases[] = {
        {{2, 3, 4}, true, 1e-3, ElementType::fp32, ElementType::fp32, 15},
        {{1, 2, 3, 2}, false, std::nullopt, ElementType::fp16, ElementType::fp16, 15},
        {{1, 2, 2, 2, 3}, true, 0.5, ElementType::fp32, ElementType::fp32, 16},
        {{2, 3, 5}, true, 1e-5, ElementType::fp32, ElementType::fp16, 17},
        {{1, 3, 2, 2}, true, std::nullopt, ElementType::fp16, ElementType::fp32, 18},
    };
    // Each tensor takes its own seed, five per case. gamma and beta are drawn even when the case
    // is not affine, so flipping that flag leaves the values of later cases unchanged.
    uint32_t seed = 400;
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.x) + " opset " + std::to_string(c.opset));
        const int64_t channels = c.x[1];
        const Tensor x = floats(c.data, c.x, kerneltest::valuesFor(c.x, seed++));
        const Tensor mean = floats(c.parameters, {channels}, kerneltest::valuesFor({channels}, seed++, -1, 1));
        // The bounds 0.1 and 2 keep the variance positive, so the square root below is defined and
        // the quotient stays moderate even with an epsilon of 1e-5.
        const Tensor variance = floats(c.parameters, {channels}, kerneltest::valuesFor({channels}, seed++, 0.1f, 2));
        const Tensor gamma = floats(c.parameters, {channels}, kerneltest::valuesFor({channels}, seed++, -2, 2));
        const Tensor beta = floats(c.parameters, {channels}, kerneltest::valuesFor({channels}, seed++, -1, 1));
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("mean", mean),
                                    constantInput("variance", variance)};
        // gamma and beta are passed together or not at all; without them the expected value is the
        // bare normalised one.
        if (c.affine) {
            inputs.push_back(constantInput("gamma", gamma));
            inputs.push_back(constantInput("beta", beta));
        }
        // epsilon takes the type of the parameters, not that of x, which matters in the two rows
        // where these differ.
        if (c.epsilon) inputs.push_back(constantInput("epsilon", scalar(c.parameters, *c.epsilon)));
        const Tensor y = evaluateOp("batch_norm", c.opset, inputs, {declared(c.data, c.x)})[0].tensor();
        // Must equal the op's default, because rows without an epsilon send none. The optional
        // itself decides, so an explicit 1e-5 and an absent one give the same reference by
        // different routes.
        const double epsilon = c.epsilon.value_or(1e-5);
        const int64_t plane = normPlane(c.x);
        for (int64_t i = 0; i < y.count(); ++i) {
            // For {2, 3, 4} the plane is 4: element 17 gives 17 / 4 = 4 and 4 % 3 = 1, channel 1
            // of the second sample. The modulo removes the batch index, since all samples share
            // one set of parameters.
            const int64_t ch = i / plane % channels;
            // epsilon is added to the variance before the root. The row with 0.5 makes a misplaced
            // epsilon show far beyond the tolerance.
            double want = (x.number(i) - mean.number(ch)) / std::sqrt(variance.number(ch) + epsilon);
            // Scaling comes after normalising, and beta is added last, so beta itself is not
            // multiplied by gamma.
            if (c.affine) want = want * gamma.number(ch) + beta.number(ch);
            ASSERT_TRUE(within(y.number(i), want, {1e-5, 1e-5})) << "element " << i;
        }
    }
}

// Mean and biased variance over each (n, c)'s spatial positions. Tolerance as above.
TEST(CoremlNormalisationOps, InstanceNormPerSampleAndChannel) {
    // One and two spatial dimensions; rank 5 is among the refusals at the end of the file.
    const Shape shapes[] = {{2, 3, 7}, {1, 2, 3, 4}};
    uint32_t seed = 420;
    for (const Shape& shape : shapes) {
        for (bool affine : {false, true}) {
            SCOPED_TRACE(kerneltest::shapeName(shape) + (affine ? " with gamma and beta" : ""));
            const int64_t channels = shape[1], plane = normPlane(shape);
            const Tensor x = floats(ElementType::fp32, shape, kerneltest::valuesFor(shape, seed++));
            // fp16 gamma and beta beside fp32 data and an fp32 epsilon, a mix run here at opset
            // 17.
            const Tensor gamma =
                floats(ElementType::fp16, {channels}, kerneltest::valuesFor({channels}, seed++, -2, 2));
            const Tensor beta = floats(ElementType::fp16, {channels}, kerneltest::valuesFor({channels}, seed++, -1, 1));
            std::vector<OpInput> inputs{tensorInput("x", x), constantInput("epsilon", scalar(ElementType::fp32, 1e-2))};
            if (affine) {
                inputs.push_back(constantInput("gamma", gamma));
                inputs.push_back(constantInput("beta", beta));
            }
            const Tensor y = evaluateOp("instance_norm", 17, inputs, {declared(ElementType::fp32, shape)})[0].tensor();
            // Each step covers one channel of one sample, which has its own statistics. For {2, 3,
            // 7} base runs 0, 7, … 35, and base 28 is 28 / 7 % 3 = channel 1 of sample 1.
            for (int64_t base = 0; base < x.count(); base += plane) {
                const int64_t ch = base / plane % channels;
                double mean = 0, variance = 0;
                // Dividing each term by the plane leaves the finished mean when the loop ends. The
                // variance loop needs that final value, so the two loops cannot be merged.
                for (int64_t i = 0; i < plane; ++i) mean += x.number(base + i) / static_cast<double>(plane);
                for (int64_t i = 0; i < plane; ++i)
                    variance += (x.number(base + i) - mean) * (x.number(base + i) - mean) / static_cast<double>(plane);
                for (int64_t i = 0; i < plane; ++i) {
                    // 1e-2 repeats the epsilon passed to the op above; change both together.
                    double want = (x.number(base + i) - mean) / std::sqrt(variance + 1e-2);
                    if (affine) want = want * gamma.number(ch) + beta.number(ch);
                    ASSERT_TRUE(within(y.number(base + i), want, {1e-5, 1e-5})) << "element " << base + i;
                }
            }
        }
    }
}

// x/√(Σx² + ε) over the last three dimensions, for each index of the leading ones. Tolerance as above.
TEST(CoremlNormalisationOps, L2NormOverTheLastThreeDimensions) {
    // An absent epsilon tests the op's default, for which the reference uses 1e-6. The ranks 3, 4
    // and 5 give one, two and four groups to normalise.
    const std::pair<Shape, std::optional<double>> cases[] = {
        {{2, 3, 4}, std::nullopt}, {{2, 1, 3, 2}, 0.25}, {{2, 2, 2, 1, 3}, 1e-3}};
    uint32_t seed = 440;
    for (const auto& [shape, epsilon] : cases) {
        SCOPED_TRACE(kerneltest::shapeName(shape));
        const Tensor x = floats(ElementType::fp16, shape, kerneltest::valuesFor(shape, seed++));
        std::vector<OpInput> inputs{tensorInput("x", x)};
        if (epsilon) inputs.push_back(constantInput("epsilon", scalar(ElementType::fp16, *epsilon)));
        const Tensor y = evaluateOp("l2_norm", 15, inputs, {declared(ElementType::fp16, shape)})[0].tensor();
        const size_t r = shape.size();
        // Needs a rank of at least 3. {2, 2, 2, 1, 3} gives 3 · 1 · 2 = 6 elements per group,
        // while {2, 3, 4} is a single group of 24, its first dimension included.
        const int64_t inner = shape[r - 1] * shape[r - 2] * shape[r - 3];
        for (int64_t base = 0; base < x.count(); base += inner) {
            // Starting the sum at epsilon puts it under the root together with the squares, so a
            // group of zeros would yield 0 instead of dividing by zero.
            double squares = epsilon.value_or(1e-6);
            for (int64_t i = 0; i < inner; ++i) squares += x.number(base + i) * x.number(base + i);
            // Results lie within [-1, 1], and the absolute slack is 1e-6 here against 1e-5 in the
            // other tests of this file.
            for (int64_t i = 0; i < inner; ++i)
                ASSERT_TRUE(within(y.number(base + i), x.number(base + i) / std::sqrt(squares), {1e-6, 1e-5}));
        }
    }
}

// x/(k + α/size·Σx²)^β over the channels c − ⌊size/2⌋ … c + ⌊(size − 1)/2⌋ (PyTorch's window for even
// sizes). Tolerance as above.
TEST(CoremlNormalisationOps, LocalResponseNormOverNeighbouringChannels) {
    struct LrnCase {
        Shape x;
        int32_t size;
        // Each may be empty, in which case the input is omitted and the reference uses its
        // default; size has no such fallback.
        std::optional<double> alpha, beta, k;
    };
    // The sizes cover an odd window with all defaults, an even one that is lopsided, a window of
    // just the channel itself, and a window of 7 that spans all 3 channels from any position.
    const LrnCase cases[] = {
        {{1, 5, 3}, 3, std::nullopt, std::nullopt, std::nullopt},
        {{2, 6, 2, 2}, 4, 0.5, 0.6, 2.0},
        {{1, 4, 2, 1, 2}, 1, 1.0, 1.0, 0.5},
        {{1, 3, 4}, 7, 0.3, 0.75, 1.0},
    };
    uint32_t seed = 460;
    for (const LrnCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.x) + " size " + std::to_string(c.size));
        const Tensor x = floats(ElementType::fp32, c.x, kerneltest::valuesFor(c.x, seed++));
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("size", scalar(ElementType::int32, c.size))};
        if (c.alpha) inputs.push_back(constantInput("alpha", scalar(ElementType::fp32, *c.alpha)));
        if (c.beta) inputs.push_back(constantInput("beta", scalar(ElementType::fp32, *c.beta)));
        if (c.k) inputs.push_back(constantInput("k", scalar(ElementType::fp32, *c.k)));
        const Tensor y = evaluateOp("local_response_norm", 15, inputs, {declared(ElementType::fp32, c.x)})[0].tensor();
        const double alpha = c.alpha.value_or(1e-4), beta = c.beta.value_or(0.75), k = c.k.value_or(1.0);
        const int64_t channels = c.x[1], plane = normPlane(c.x);
        for (int64_t i = 0; i < y.count(); ++i) {
            // Splits i so that a neighbour at the same sample and position can be addressed. For
            // {2, 6, 2, 2}, i = 37 gives n = 37 / 24 = 1, ch = 9 % 6 = 3 and p = 1, and (1 · 6 +
            // 3) · 4 + 1 is 37 again.
            const int64_t n = i / (plane * channels), ch = i / plane % channels, p = i % plane;
            double squares = 0;
            // With size 4 and ch 3 this visits channels 1 to 4: two before, one after. Channels
            // outside the tensor are skipped, so at ch 0 just channels 0 and 1 add to the sum.
            for (int64_t j = ch - c.size / 2; j <= ch + (c.size - 1) / 2; ++j)
                if (j >= 0 && j < channels) squares += std::pow(x.number((n * channels + j) * plane + p), 2);
            // alpha is divided by the full size even where the window was cut at the first or last
            // channel.
            const double want = x.number(i) / std::pow(k + alpha / c.size * squares, beta);
            ASSERT_TRUE(within(y.number(i), want, {1e-5, 1e-5})) << "element " << i;
        }
    }
}

TEST(CoremlNormalisationOps, ChannelNormalisationArgumentsAreChecked) {
    // No values are copied in, since these checks concern types, shapes and which arguments are
    // present.
    const Tensor x = floats(ElementType::fp32, {1, 3, 4}, {});
    const Tensor three = floats(ElementType::fp32, {3}, {1, 1, 1});
    const Tensor two = floats(ElementType::fp32, {2}, {1, 1});
    // The result shape is a parameter because x of rank 2 and the open shape below need another
    // declaration than the usual {1, 3, 4}.
    const auto batch = [&](int opset, std::vector<OpInput> inputs, Shape result = {1, 3, 4}) {
        return evaluateOp("batch_norm", opset, inputs, {declared(ElementType::fp32, std::move(result))});
    };
    // The plain valid call must succeed first; otherwise the refusals below could all come from
    // something they have in common.
    EXPECT_FALSE(failureOf([&] {
        batch(15, {tensorInput("x", x), constantInput("mean", three), constantInput("variance", three)});
    }));
    // std::function lets lambdas of different types share one array. They capture the tensors
    // above by reference and run later in this same scope.
    const std::pair<const char*, std::function<void()>> refusals[] = {
        {"no variance",
         [&] {
             batch(15, {tensorInput("x", x), constantInput("mean", three)});
         }},
        {"a mean for other channels",
         [&] {
             batch(15, {tensorInput("x", x), constantInput("mean", two), constantInput("variance", three)});
         }},
        {"a gamma of rank 2",
         [&] {
             // The element count of 3 is right, so it is the shape {1, 3} that has to be refused.
             batch(15, {tensorInput("x", x), constantInput("mean", three), constantInput("variance", three),
                        constantInput("gamma", floats(ElementType::fp32, {1, 3}, {1, 1, 1}))});
         }},
        {"a computed mean",
         [&] {
             // The same values as in the accepted call, passed as a tensor input instead of a
             // constant.
             batch(15, {tensorInput("x", x), tensorInput("mean", three), constantInput("variance", three)});
         }},
        {"fp16 parameters before iOS 17",
         [&] {
             // Just the mean is fp16 here. The batch norm cases show fp16 parameters with fp32
             // data accepted at opset 17.
             batch(16, {tensorInput("x", x), constantInput("mean", floats(ElementType::fp16, {3}, {0, 0, 0})),
                        constantInput("variance", three)});
         }},
        {"x of rank 2",
         [&] {
             batch(15,
                   {tensorInput("x", floats(ElementType::fp32, {3, 4}, {})), constantInput("mean", three),
                    constantInput("variance", three)},
                   {3, 4});
         }},
        {"instance_norm of rank 5",
         [&] {
             evaluateOp("instance_norm", 15, {tensorInput("x", floats(ElementType::fp32, {1, 1, 1, 1, 1}, {}))},
                        {declared(ElementType::fp32, {1, 1, 1, 1, 1})});
         }},
        {"an instance_norm beta for other channels",
         [&] {
             evaluateOp("instance_norm", 15, {tensorInput("x", x), constantInput("beta", two)},
                        {declared(ElementType::fp32, {1, 3, 4})});
         }},
        {"l2_norm of rank 2",
         [&] {
             evaluateOp("l2_norm", 15, {tensorInput("x", floats(ElementType::fp32, {3, 4}, {}))},
                        {declared(ElementType::fp32, {3, 4})});
         }},
        {"local_response_norm of size 0",
         [&] {
             // The size divides alpha in the formula, so 0 has no meaning there.
             evaluateOp("local_response_norm", 15,
                        {tensorInput("x", x), constantInput("size", scalar(ElementType::int32, 0))},
                        {declared(ElementType::fp32, {1, 3, 4})});
         }},
        {"local_response_norm without size",
         [&] {
             evaluateOp("local_response_norm", 15, {tensorInput("x", x)}, {declared(ElementType::fp32, {1, 3, 4})});
         }},
    };
    // EXPECT, not ASSERT, so one op that wrongly accepts its arguments does not hide the remaining
    // rows.
    for (const auto& [label, body] : refusals) EXPECT_TRUE(failureOf(body)) << label;
    // Channels known only at the prediction are checked there.
    OpInput open = tensorInput("x", floats(ElementType::fp32, {1, 2, 4}, {}));
    // Overrides the type derived from the tensor: the -1 dimensions stay open at load, while the
    // tensor itself holds 2 channels against a mean of 3.
    open.types = {declared(ElementType::fp32, {1, -1, -1})};
    EXPECT_TRUE(failureOf([&] {
        batch(15, {open, constantInput("mean", three), constantInput("variance", three)}, {1, -1, -1});
    }));
}

}  // namespace
