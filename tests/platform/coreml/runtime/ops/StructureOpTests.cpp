// linear, matmul, layer_norm, the reductions and the layout ops as a program runs them: argument
// checks at load, type rules per opset, declared results, and shapes computed at prediction.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <limits>

namespace {

using namespace optest;

// linear over fp32 and fp16 data, x of rank 1 to 3: within 1e-6·(Din + 1) absolute of the double
// reference; weight and bias of x's type before iOS 17, of any float type from iOS 17 on.
TEST(CoremlMatrixOps, LinearIsXTimesWeightTransposedPlusBias) {
    // Two outputs from three inputs: row `o` of the weight holds the coefficients of output `o`,
    // hence the index `o * 3 + k` in the reference below.
    const std::vector<float> w{1, -2, 0.5f, 3, 0.25f, -1};  // [2, 3]
    const std::vector<float> b{0.5f, -4};
    struct LinearCase {
        ElementType data, parameters;
        int opset;
        Shape x;
        bool bias;
    };
    // The parameters differ in type from the data only in the opset 17 cases, one in each
    // direction. The ranks vary as well, so the flattening of the leading dimensions is exercised.
    const LinearCase cases[] = {
        {ElementType::fp32, ElementType::fp32, 15, {3}, true},
        {ElementType::fp16, ElementType::fp16, 15, {2, 3}, true},
        {ElementType::fp32, ElementType::fp16, 17, {2, 2, 3}, true},
        {ElementType::fp16, ElementType::fp32, 17, {4, 3}, false},
    };
    for (const LinearCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.x) + " opset " + std::to_string(c.opset));
        const Tensor x = floats(c.data, c.x, kerneltest::valuesFor(c.x, 71, -2, 2));
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("weight", floats(c.parameters, {2, 3}, w))};
        if (c.bias) inputs.push_back(constantInput("bias", floats(c.parameters, {2}, b)));
        // Only the last dimension changes, from 3 to 2; an x of shape [2, 2, 3] gives [2, 2, 2].
        Shape outShape = c.x;
        outShape.back() = 2;
        const Tensor out = evaluateOp("linear", c.opset, inputs, {declared(c.data, outShape)})[0].tensor();
        for (int64_t i = 0; i < out.count(); ++i) {
            // All leading dimensions are treated as one run of rows. For x of shape [2, 2, 3],
            // output element 5 is row 2, output 1, and sums x elements 6 to 8 times weights 3 to
            // 5.
            const int64_t row = i / 2, o = i % 2;
            double want = c.bias ? b[static_cast<size_t>(o)] : 0.0;
            for (int64_t k = 0; k < 3; ++k) want += x.number(row * 3 + k) * w[static_cast<size_t>(o * 3 + k)];
            // The 4e-6 is 1e-6·(Din + 1) with Din = 3, so a change of the weight's width needs a
            // new bound here.
            ASSERT_TRUE(within(out.number(i), want, {4e-6, 1e-6}));
        }
    }
    // From iOS 17 int32 data takes int32 weights (wrapping as integers do).
    const auto integer = [](int opset) {
        return evaluateOp("linear", opset,
                          {tensorInput("x", ints(ElementType::int32, {1, 2}, {3, -4})),
                           constantInput("weight", ints(ElementType::int32, {2, 2}, {1, 2, 65536, 65536})),
                           constantInput("bias", ints(ElementType::int32, {2}, {10, 0}))},
                          {declared(ElementType::int32, {1, 2})});
    };
    // The first output is 3 * 1 - 4 * 2 + 10 = 5, the second 3 * 65536 - 4 * 65536 = -65536; both
    // are exact as floats, so equality is enough.
    EXPECT_EQ(elements(integer(17)[0]), (std::vector<float>{3 - 8 + 10, -65536}));
    // The same call one opset earlier must be refused, which pins the point where int32 becomes
    // legal.
    EXPECT_TRUE(failureOf([&] { integer(16); }));
    const Tensor x = floats(ElementType::fp32, {1, 3}, {1, 2, 3});
    // Each entry is wrong in the weight alone. The second has the right type and shape but arrives
    // as a computed tensor, and the last has the right six values in a [3, 2] shape, whose width 2
    // does not match x's last dimension of 3.
    const struct {
        const char* what;
        int opset;
        OpInput weight;
    } refusals[] = {
        {"weight of another type before iOS 17", 16, constantInput("weight", floats(ElementType::fp16, {2, 3}, w))},
        {"computed weight", 17, tensorInput("weight", floats(ElementType::fp32, {2, 3}, w))},
        {"weight of rank 1", 17, constantInput("weight", floats(ElementType::fp32, {3}, {1, 2, 3}))},
        {"weight of another width", 17, constantInput("weight", floats(ElementType::fp32, {3, 2}, w))},
    };
    for (const auto& r : refusals)
        EXPECT_TRUE(failureOf([&] {
            // [1, 2] is the result a valid [2, 3] weight would give, so the declaration itself is
            // no reason for the failure.
            evaluateOp("linear", r.opset, {tensorInput("x", x), r.weight}, {declared(ElementType::fp32, {1, 2})});
        })) << r.what;
}

// matmul's shapes (rank-1 operands, broadcast batches, transpositions) are tabled at the kernel; here
// its types: one element type before iOS 17, and from iOS 17 a constant operand of another type.
TEST(CoremlMatrixOps, MatmulTypesFollowTheOpset) {
    // The batch dimension of x has no counterpart in y, so y is broadcast over it. With
    // `transpose_y` the [2, 3] operand acts as [3, 2], and the result is [2, 1, 2].
    const Tensor x = floats(ElementType::fp32, {2, 1, 3}, {1, 2, 3, -1, 0, 1});
    const Tensor y = floats(ElementType::fp16, {2, 3}, {1, 0, 2, 0, 1, -1});
    // The parameters are the three things that decide whether the mixed types are accepted: the
    // opset, whether y is a constant, and the declared result type.
    const auto run = [&](int opset, bool yConstant, ElementType declaredType) {
        return evaluateOp("matmul", opset,
                          {tensorInput("x", x), yConstant ? constantInput("y", y) : tensorInput("y", y),
                           constantInput("transpose_y", flag(true))},
                          {declared(declaredType, {2, 1, 2})});
    };
    // Batch 0 is [1, 2, 3] against [1, 0, 2] and [0, 1, -1], giving 7 and -1; batch 1 is [-1, 0,
    // 1] against the same rows, giving 1 and -1.
    EXPECT_EQ(elements(run(17, true, ElementType::fp32)[0]), (std::vector<float>{7, -1, 1, -1}));
    // Each refusal changes one argument of the accepted call: opset 16 has no mixed types, a
    // computed y must match x's type, and the result takes x's fp32 and not the constant's fp16.
    EXPECT_TRUE(failureOf([&] { run(16, true, ElementType::fp32); }));
    EXPECT_TRUE(failureOf([&] { run(17, false, ElementType::fp32); }));
    EXPECT_TRUE(failureOf([&] { run(17, true, ElementType::fp16); }));

    // An int32 constant with fp32 data is converted once; the result is fp32.
    const auto mixed = evaluateOp("matmul", 17,
                                  {tensorInput("x", floats(ElementType::fp32, {1, 2}, {0.5f, 2})),
                                   constantInput("y", ints(ElementType::int32, {2}, {4, -1}))},
                                  {declared(ElementType::fp32, {1})});
    // 0.5 * 4 + 2 * -1 = 0. The rank-1 y drops its dimension from the result, which is why [1] is
    // declared and not [1, 1].
    EXPECT_EQ(elements(mixed[0]), (std::vector<float>{0}));
    const auto wrapped = evaluateOp("matmul", 15,
                                    {tensorInput("x", ints(ElementType::int32, {1, 1}, {65536})),
                                     tensorInput("y", ints(ElementType::int32, {1, 1}, {65536}))},
                                    {declared(ElementType::int32, {1, 1})});
    // 65536 * 65536 is 2^32, whose low 32 bits are 0; with int32 on both sides the product has to
    // wrap and not saturate.
    EXPECT_EQ(elements(wrapped[0]), (std::vector<float>{0}));
    // Without a transposition x's last dimension of 3 meets y's 2 rows, so the inner sizes
    // disagree although the types match.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("matmul", 15, {tensorInput("x", x), tensorInput("y", floats(ElementType::fp32, {2, 4}, {}))},
                   {declared(ElementType::fp32, {2, 1, 4})});
    }));
}

// layer_norm over its axes, fp16 data with fp32 gamma from iOS 17: within 1e-5 of the reference.
TEST(CoremlNormalisationOps, LayerNormChecksGammaAndBetaAgainstTheAxes) {
    // The last axis splits the data into the four rows [1, 2, 3], [4, 5, 6], [-1, 0, 1] and [3, 3,
    // 3], each normalised by itself.
    const Shape shape{2, 2, 3};
    const Tensor x = floats(ElementType::fp16, shape, {1, 2, 3, 4, 5, 6, -1, 0, 1, 3, 3, 3});
    // Gamma, beta and epsilon share `gammaType`, so a single argument makes all of them differ
    // from the fp16 data.
    const auto run = [&](int opset, ElementType gammaType, Shape gammaShape) {
        return evaluateOp("layer_norm", opset,
                          {tensorInput("x", x), constantInput("axes", int32s({-1})),
                           constantInput("gamma", floats(gammaType, gammaShape, {1, 2, 3})),
                           constantInput("beta", floats(gammaType, gammaShape, {0, 0, 1})),
                           constantInput("epsilon", scalar(gammaType, 0.5))},
                          {declared(ElementType::fp16, shape)});
    };
    const auto out = elements(run(17, ElementType::fp32, {3})[0]);
    // Row [1, 2, 3]: mean 2, variance 2/3; row [3, 3, 3]: all 0 before beta.
    const double scale = 1 / std::sqrt(2.0 / 3 + 0.5);
    // The epsilon of 0.5 is large enough to show in the result: the scale is about 0.926, against
    // 1.225 without it. Element 0 is then about -0.926, and element 2 is about 0.926 * 3 + 1 =
    // 3.777.
    EXPECT_TRUE(within(out[0], -1 * scale * 1 + 0, {1e-5, 1e-5}));
    EXPECT_TRUE(within(out[2], 1 * scale * 3 + 1, {1e-5, 1e-5}));
    // Elements 9 to 11 are the constant row. Its variance is 0, so epsilon alone keeps the divisor
    // from being 0, and what remains is beta exactly.
    EXPECT_EQ((std::vector<float>(out.begin() + 9, out.end())), (std::vector<float>{0, 0, 1}));
    EXPECT_TRUE(failureOf([&] { run(16, ElementType::fp32, {3}); }));  // gamma of another type
    // Gamma must have the shape of the normalised axes, here [3]; [1, 3] holds as many elements
    // but is refused.
    EXPECT_TRUE(failureOf([&] { run(17, ElementType::fp32, {1, 3}); }));
    // With everything but x omitted, the defaults apply: the two values have mean 2 and variance
    // 1, and the expected value relies on a default epsilon of 1e-5.
    const auto all = elements(evaluateOp("layer_norm", 15, {tensorInput("x", floats(ElementType::fp32, {2}, {1, 3}))},
                                         {declared(ElementType::fp32, {2})})[0]);
    EXPECT_TRUE(within(all[0], -1 / std::sqrt(1 + 1e-5), {1e-6, 1e-6}));
}

// Reducing axis 0 combines the columns [1, 4], [2, 5] and [3, 6], so each table row lists one
// result per column; the sum of squares of the first, for example, is 1 + 16 = 17.
TEST(CoremlReductionOps, ReductionsByNameWithAxesAndKeepDims) {
    const Shape shape{2, 3};
    const Tensor x = floats(ElementType::fp16, shape, {1, 2, 3, 4, 5, 6});
    const std::pair<const char*, std::vector<double>> rows[] = {
        {"reduce_sum", {5, 7, 9}},
        {"reduce_mean", {2.5, 3.5, 4.5}},
        {"reduce_prod", {4, 10, 18}},
        {"reduce_max", {4, 5, 6}},
        {"reduce_min", {1, 2, 3}},
        {"reduce_sum_square", {17, 29, 45}},
        {"reduce_l1_norm", {5, 7, 9}},
        {"reduce_l2_norm", {std::sqrt(17.0), std::sqrt(29.0), std::sqrt(45.0)}},
        {"reduce_log_sum", {std::log(5.0), std::log(7.0), std::log(9.0)}},
        {"reduce_log_sum_exp",
         {std::log(std::exp(1.0) + std::exp(4.0)), std::log(std::exp(2.0) + std::exp(5.0)),
          std::log(std::exp(3.0) + std::exp(6.0))}},
    };
    for (const auto& [type, want] : rows) {
        SCOPED_TRACE(type);
        const auto out = evaluateOp(
            type, 15, {tensorInput("x", x), constantInput("axes", int32s({0})), constantInput("keep_dims", flag(true))},
            {declared(ElementType::fp16, {1, 3})});
        const auto got = elements(out[0]);
        // The bound is far tighter than fp16 resolution, which is 1/256 around sqrt(17), so a
        // result rounded to fp16 would fail here even though the declared type is fp16.
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(within(got[i], want[i], {1e-6, 1e-6})) << i;
    }
    // Leaving out both axes and keep_dims reduces every dimension and drops it, so the result is
    // declared with rank 0.
    const auto total = evaluateOp("reduce_sum", 15, {tensorInput("x", ints(ElementType::int32, {2}, {7, -2}))},
                                  {declared(ElementType::int32, {})});
    EXPECT_EQ(elements(total[0]), (std::vector<float>{5}));
    // The declared rank must match keep_dims.
    EXPECT_TRUE(failureOf([&] {
        // Without keep_dims, reducing axis 1 of [2, 3] gives [2], so the declared [2, 1] has one
        // dimension too many.
        evaluateOp("reduce_max", 15, {tensorInput("x", x), constantInput("axes", int32s({1}))},
                   {declared(ElementType::fp16, {2, 1})});
    }));
    // Axis 2 is out of range for a rank-2 x.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("reduce_max", 15, {tensorInput("x", x), constantInput("axes", int32s({2}))},
                   {declared(ElementType::fp16, {2})});
    }));
    // The axis and the declared result are both right here; the failure comes from passing the
    // axes as a computed tensor where a constant is required.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("reduce_max", 15, {tensorInput("x", x), tensorInput("axes", ints(ElementType::int32, {1}, {1}))},
                   {declared(ElementType::fp16, {2})});
    }));
}

// Both rows hold a repeated value so that ties are tested along with the extremes.
TEST(CoremlReductionOps, ArgExtremesAndTheirOutputType) {
    const Tensor x = floats(ElementType::fp32, {2, 3}, {3, 9, 9, -1, -5, -5});
    const auto argmax = evaluateOp("reduce_argmax", 15, {tensorInput("x", x)}, {declared(ElementType::int32, {2})});
    // With no axis given the last one is searched. Row [3, 9, 9] has its maximum at 1 and 2 and
    // must report the first; row [-1, -5, -5] has it at 0.
    EXPECT_EQ(elements(argmax[0]), (std::vector<float>{1, 0}));
    const auto argmin = evaluateOp(
        "reduce_argmin", 17,
        {tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, 0)),
         constantInput("keep_dims", flag(true)), constantInput("output_dtype", Value(std::string("uint16")))},
        {declared(ElementType::uint16, {1, 3})});
    EXPECT_EQ(argmin[0].tensor().type(), ElementType::uint16);
    // Along axis 0 the second row holds the smaller value in each column (-1 < 3, -5 < 9), so
    // every index is 1.
    EXPECT_EQ(elements(argmin[0]), (std::vector<float>{1, 1, 1}));
    // output_dtype arrives in iOS 17; int8 is no index type.
    EXPECT_TRUE(failureOf([&] {
        // The requested int32 is the type the op returns anyway, so it is the presence of the
        // input that opset 16 refuses.
        evaluateOp("reduce_argmax", 16,
                   {tensorInput("x", x), constantInput("output_dtype", Value(std::string("int32")))},
                   {declared(ElementType::int32, {2})});
    }));
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("reduce_argmax", 17,
                   {tensorInput("x", x), constantInput("output_dtype", Value(std::string("int8")))},
                   {declared(ElementType::int8, {2})});
    }));
}

// reshape's 0 copies from the same position before iOS 17 and from the right after; the example of
// [2, 50] with [1, 0, -1, 0]. A shape computed at prediction time that changes the count fails there.
TEST(CoremlLayoutOps, ReshapeFollowsTheOpsetAndChecksTheCount) {
    const Tensor x = floats(ElementType::fp32, {2, 50}, kerneltest::valuesFor({2, 50}, 81));
    // Aligned from the right, the last 0 copies 50, while the 0 at index 1 lies left of x's
    // dimensions and gives 1. The -1 then takes what remains: 100 / (1 * 1 * 50) = 2.
    const auto reshaped =
        evaluateOp("reshape", 17, {tensorInput("x", x), constantInput("shape", int32s({1, 0, -1, 0}))},
                   {declared(ElementType::fp32, {1, 1, 2, 50})});
    EXPECT_EQ(reshaped[0].tensor().shape(), (Shape{1, 1, 2, 50}));
    // Only the shape changes, so the result has to be a view of x's storage and not a copy.
    EXPECT_TRUE(reshaped[0].tensor().sharesStorageWith(x));
    EXPECT_TRUE(failureOf([&] {  // before iOS 17 the 0 needs equal ranks
        evaluateOp("reshape", 16, {tensorInput("x", x), constantInput("shape", int32s({1, 0, -1, 0}))},
                   {declared(ElementType::fp32, {1, 1, 2, 50})});
    }));
    // The shape is not known at load, so both dimensions are declared as -1. The ranks agree,
    // which makes the 0 legal before iOS 17: it copies 2, and the -1 becomes 100 / 2 = 50.
    const auto computed =
        evaluateOp("reshape", 15, {tensorInput("x", x), tensorInput("shape", ints(ElementType::int32, {2}, {0, -1}))},
                   {declared(ElementType::fp32, {-1, -1})});
    EXPECT_EQ(computed[0].tensor().shape(), (Shape{2, 50}));
}

TEST(CoremlLayoutOps, AComputedShapeOfAnotherCountFailsNamingTheOp) {
    const Tensor x = floats(ElementType::fp32, {2, 3}, {});
    const auto error = failureOf([&] {
        // x has 6 elements and [4, 2] asks for 8. With the shape computed and the result declared
        // as -1, nothing can be compared until the prediction.
        evaluateOp("reshape", 15, {tensorInput("x", x), tensorInput("shape", ints(ElementType::int32, {2}, {4, 2}))},
                   {declared(ElementType::fp32, {-1, -1})});
    });
    // Stops the test before `error` is dereferenced below.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MLModelError::Kind::generic);
    EXPECT_NE(std::string(error->what()).find("`reshape`"), std::string::npos) << error->what();
}

TEST(CoremlLayoutOps, DimensionOpsByName) {
    const Tensor x = ints(ElementType::int32, {1, 2, 1, 3}, {0, 1, 2, 3, 4, 5});
    // Without axes every dimension of size 1 goes, here the first and the third.
    EXPECT_EQ(
        evaluateOp("squeeze", 15, {tensorInput("x", x)}, {declared(ElementType::int32, {2, 3})})[0].tensor().shape(),
        (Shape{2, 3}));
    // With axes given, only listed dimensions can go: the leading 1 is unlisted and stays, and the
    // 1 at index 2 is removed.
    EXPECT_EQ(evaluateOp("squeeze", 15, {tensorInput("x", x), constantInput("axes", int32s({1, 2}))},
                         {declared(ElementType::int32, {1, 2, 3})})[0]
                  .tensor()
                  .shape(),
              (Shape{1, 2, 3}));  // the listed 2 stays
    // The axes count positions in the result, which has rank 4 + 2 = 6: -1 is index 5 and 0 is
    // index 0, so a 1 is added at each end.
    EXPECT_EQ(evaluateOp("expand_dims", 15, {tensorInput("x", x), constantInput("axes", int32s({-1, 0}))},
                         {declared(ElementType::int32, {1, 1, 2, 1, 3, 1})})[0]
                  .tensor()
                  .shape(),
              (Shape{1, 1, 2, 1, 3, 1}));
    const auto transposed =
        evaluateOp("transpose", 15, {tensorInput("x", x), constantInput("perm", int32s({3, 1, 0, 2}))},
                   {declared(ElementType::int32, {3, 2, 1, 1})});
    // Dimension 3 comes first and dimension 1 second, so the two rows [0, 1, 2] and [3, 4, 5] are
    // read column by column.
    EXPECT_EQ(elements(transposed[0]), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    const auto shape = evaluateOp("shape", 15, {tensorInput("x", x)}, {declared(ElementType::int32, {4})});
    EXPECT_EQ(elements(shape[0]), (std::vector<float>{1, 2, 1, 3}));
    // The permutation must name each of x's four dimensions; this one has three entries.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("transpose", 15, {tensorInput("x", x), constantInput("perm", int32s({0, 1, 2}))},
                   {declared(ElementType::int32, {1, 2, 1})});
    }));
    // The declared shape is what axis 0 would give, so the refusal is due to the axes being
    // computed and not constant.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("expand_dims", 15, {tensorInput("x", x), tensorInput("axes", ints(ElementType::int32, {1}, {0}))},
                   {declared(ElementType::int32, {1, 1, 2, 1, 3})});
    }));
}

TEST(CoremlLayoutOps, ConcatSplitAndStackOverTuples) {
    const Tensor a = floats(ElementType::fp16, {2, 1}, {1, 2});
    const Tensor b = floats(ElementType::fp16, {2, 2}, {3, 4, 5, 6});
    // Axis -1 joins along the columns: row 0 is [1] then [3, 4], row 1 is [2] then [5, 6].
    const auto joined =
        evaluateOp("concat", 15, {tupleInput("values", {a, b}), constantInput("axis", scalar(ElementType::int32, -1))},
                   {declared(ElementType::fp16, {2, 3})});
    EXPECT_EQ(elements(joined[0]), (std::vector<float>{1, 3, 4, 2, 5, 6}));
    // Interleaving takes row 0 of each value, then row 1 of each. Plain concatenation would give
    // 3, 4, 5, 6 twice over, so the order of the elements tells the two apart.
    const auto interleaved =
        evaluateOp("concat", 15,
                   {tupleInput("values", {b, b}), constantInput("axis", scalar(ElementType::int32, 0)),
                    constantInput("interleave", flag(true))},
                   {declared(ElementType::fp16, {4, 2})});
    EXPECT_EQ(elements(interleaved[0]), (std::vector<float>{3, 4, 3, 4, 5, 6, 5, 6}));
    // The shapes fit; the second value's fp32 against the first's fp16 is what must be refused.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("concat", 15,
                   {tupleInput("values", {a, floats(ElementType::fp32, {2, 1}, {})}),
                    constantInput("axis", scalar(ElementType::int32, 1))},
                   {declared(ElementType::fp16, {2, 2})});
    }));

    const Tensor x = ints(ElementType::int32, {2, 4}, {0, 1, 2, 3, 4, 5, 6, 7});
    // The sizes are taken in order along axis 1 and together cover its length of 4: columns 0 to 2
    // go to the first piece, column 3 to the second.
    const auto pieces = evaluateOp("split", 15,
                                   {tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, 1)),
                                    constantInput("split_sizes", int32s({3, 1}))},
                                   {declared(ElementType::int32, {2, 3}), declared(ElementType::int32, {2, 1})});
    EXPECT_EQ(elements(pieces[0]), (std::vector<float>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(elements(pieces[1]), (std::vector<float>{3, 7}));
    // Here the pieces are given by number and share the axis equally, so each is one row of x.
    const auto halves = evaluateOp("split", 15,
                                   {tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, 0)),
                                    constantInput("num_splits", scalar(ElementType::int32, 2))},
                                   {declared(ElementType::int32, {1, 4}), declared(ElementType::int32, {1, 4})});
    EXPECT_EQ(elements(halves[1]), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_TRUE(failureOf([&] {  // three results declared for two pieces
        evaluateOp("split", 15,
                   {tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, 0)),
                    constantInput("num_splits", scalar(ElementType::int32, 2))},
                   {declared(ElementType::int32, {1, 4}), declared(ElementType::int32, {1, 4}),
                    declared(ElementType::int32, {1, 4})});
    }));

    // The axis counts in the result's rank of 3, so -1 adds the new dimension last and the copies
    // of each element lie side by side: 3, 3, 3, 4 and so on.
    const auto stacked = evaluateOp(
        "stack", 15, {tupleInput("values", {b, b, b}), constantInput("axis", scalar(ElementType::int32, -1))},
        {declared(ElementType::fp16, {2, 2, 3})});
    EXPECT_EQ(stacked[0].tensor().shape(), (Shape{2, 2, 3}));
    // Index 3 is position [0, 1, 0], the first copy of b's second element; stacking along axis 0
    // would put 6 there.
    EXPECT_EQ(elements(stacked[0])[3], 4);
}

TEST(CoremlLayoutOps, SlicesWithComputedBoundsAndMasks) {
    const Tensor x = floats(ElementType::fp32, {3, 4}, kerneltest::valuesFor({3, 4}, 91));
    // Both end bits are set, so the end values of 0 are ignored. Rows go 0, 2; columns start at
    // -1, which is 3, and step down to 1. In x's flat order that is 3, 1, 11, 9.
    const auto sliced =
        evaluateOp("slice_by_index", 15,
                   {tensorInput("x", x), tensorInput("begin", ints(ElementType::int32, {2}, {0, -1})),
                    tensorInput("end", ints(ElementType::int32, {2}, {0, 0})), constantInput("stride", int32s({2, -2})),
                    constantInput("end_mask", bools({2}, {1, 1}))},
                   {declared(ElementType::fp32, {2, 2})});
    const auto got = elements(sliced[0]);
    EXPECT_EQ(got, (std::vector<float>{x.f32()[3], x.f32()[1], x.f32()[11], x.f32()[9]}));
    // Row 1 is squeezed away, leaving a rank-1 result with flat elements 4 to 7.
    const auto squeezed =
        evaluateOp("slice_by_index", 15,
                   {tensorInput("x", x), constantInput("begin", int32s({1, 0})), constantInput("end", int32s({2, 4})),
                    constantInput("squeeze_mask", bools({2}, {1, 0}))},
                   {declared(ElementType::fp32, {4})});
    EXPECT_EQ(elements(squeezed[0]), (std::vector<float>{x.f32()[4], x.f32()[5], x.f32()[6], x.f32()[7]}));
    EXPECT_TRUE(failureOf([&] {  // a zero stride
        evaluateOp("slice_by_index", 15,
                   {tensorInput("x", x), constantInput("begin", int32s({0, 0})), constantInput("end", int32s({1, 1})),
                    constantInput("stride", int32s({1, 0}))},
                   {declared(ElementType::fp32, {1, 1})});
    }));
    // A size of -1 runs to the end of the dimension: from column 1 of 4 that is 3 columns, so row
    // 2 gives flat elements 9 to 11.
    const auto sized = evaluateOp("slice_by_size", 15,
                                  {tensorInput("x", x), tensorInput("begin", ints(ElementType::int32, {2}, {2, 1})),
                                   constantInput("size", int32s({1, -1}))},
                                  {declared(ElementType::fp32, {1, 3})});
    EXPECT_EQ(elements(sized[0]), (std::vector<float>{x.f32()[9], x.f32()[10], x.f32()[11]}));
    // Row 2 plus a size of 2 passes the end of the 3 rows. A slice by size has to fail there,
    // where bounds given by index would be clamped.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("slice_by_size", 15,
                   {tensorInput("x", x), constantInput("begin", int32s({2, 1})), constantInput("size", int32s({2, 1}))},
                   {declared(ElementType::fp32, {2, 1})});
    }));
}

}  // namespace
