// conv and conv_transpose against references written here from their definitions (a plain sum over the
// kernel in double, padding from the pad type's formula), on both paths of the float products, and the
// hostile arguments each refuses.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/ProductPathTest.hpp"

#include <algorithm>

namespace {

using namespace optest;

// One conv call as plain data: x is [N, Cin, *spatial] and weight is [Cout, Cin/groups, *K]. The
// reference and the op's arguments are both built from it, so an empty field must mean the same on
// each side: convReference falls back to the default while convArguments leaves the input out. The
// case tables fill it by position, so reordering the fields silently changes what they mean.
struct ConvSetting {
    Shape x, weight;
    int64_t groups = 1;
    std::vector<int32_t> strides, dilations;  // empty: absent (1s)
    std::string padType;                      // empty: absent ("valid")
    // Interleaved per spatial dimension as before, after: {1, 0, 2, 1} pads the first dimension by
    // 1 and 0 and the second by 2 and 1.
    std::vector<int32_t> pads;                // custom only
    // Read by the table test to decide whether a bias is passed. convArguments ignores it and
    // takes the bias as its own parameter.
    bool bias = false;
};

int64_t convDilation(const ConvSetting& c, size_t d) { return c.dilations.empty() ? 1 : c.dilations[d]; }
int64_t convStride(const ConvSetting& c, size_t d) { return c.strides.empty() ? 1 : c.strides[d]; }

// Pads before and after each spatial dimension as the pad type defines them for a convolution.
std::vector<std::pair<int64_t, int64_t>> convReferencePads(const ConvSetting& c) {
    std::vector<std::pair<int64_t, int64_t>> pads;
    // The bound is written d + 2 < size so that the unsigned arithmetic cannot wrap for a rank
    // below 2. d counts spatial dimensions, which start at index 2 of both x and weight.
    for (size_t d = 0; d + 2 < c.x.size(); ++d) {
        const int64_t in = c.x[d + 2], s = convStride(c, d);
        // Length of input covered by the dilated kernel: 3 taps at dilation 2 span (3 - 1)·2 + 1 =
        // 5 positions.
        const int64_t span = (c.weight[d + 2] - 1) * convDilation(c, d) + 1;
        if (c.padType == "custom") {
            pads.emplace_back(c.pads[2 * d], c.pads[2 * d + 1]);
        } else if (c.padType == "same" || c.padType == "same_lower") {
            // Both same types fix the output length first, ceil(in / stride), and derive the
            // padding from it. Input 9 with stride 2 gives 5.
            const auto out = static_cast<int64_t>(std::ceil(static_cast<double>(in) / static_cast<double>(s)));
            // What the last window needs beyond the input. For input 9, stride 2, kernel 4: (5 -
            // 1)·2 + 4 - 9 = 3. It can come out negative when the stride exceeds the span (input
            // 9, stride 3, kernel 1 gives -2), hence the clamp to 0.
            const int64_t total = std::max<int64_t>(0, (out - 1) * s + span - in);
            const int64_t half = total / 2;
            // An odd total cannot be split evenly, and the two types differ only in where the
            // extra element goes: a total of 3 becomes (1, 2) for same and (2, 1) for same_lower.
            // With an even total they agree.
            pads.emplace_back(c.padType == "same" ? half : total - half, c.padType == "same" ? total - half : half);
        } else {
            pads.emplace_back(0, 0);
        }
    }
    return pads;
}

// y[n, co, o] = b[co] + Σ_{ci in the group, k} x[n, ci, o·s + k·d − before]·w[co, ci − group start, k].
std::vector<double> convReference(const ConvSetting& c, const Tensor& x, const Tensor& w, const Tensor* b,
                                  Shape& outShape) {
    // Padding is computed once here and used twice below: both values enter the output length, and
    // only the one before shifts the input coordinate.
    const auto pads = convReferencePads(c);
    const size_t spatial = c.x.size() - 2;
    const int64_t cout = c.weight[0], cinGroup = c.weight[1];
    outShape = {c.x[0], cout};
    for (size_t d = 0; d < spatial; ++d) {
        const int64_t span = (c.weight[d + 2] - 1) * convDilation(c, d) + 1;
        // The division drops a last partial stride: input 8, kernel 3, stride 2 without pads gives
        // 5 / 2 + 1 = 3. The padded input must be at least as long as the span, which the settings
        // given to this function ensure. A refused setting has no output to compute.
        outShape.push_back((c.x[d + 2] + pads[d].first + pads[d].second - span) / convStride(c, d) + 1);
    }
    // Dropping Cout and Cin/groups leaves the spatial kernel, whose element count is the number of
    // taps per input channel.
    const Shape kernel(c.weight.begin() + 2, c.weight.end());
    // The kernel's coordinates and both operands' values taken once: the sum below visits each of them
    // once per output.
    const int64_t taps = kerneltest::countOf(kernel);
    std::vector<std::vector<int64_t>> tapAt;
    for (int64_t k = 0; k < taps; ++k) tapAt.push_back(kerneltest::coordinates(k, kernel));
    // Reads through number(), so the same reference serves fp32 and fp16 tensors and sums both in
    // double.
    const auto values = [](const Tensor& t) {
        std::vector<double> v(static_cast<size_t>(t.count()));
        for (int64_t i = 0; i < t.count(); ++i) v[static_cast<size_t>(i)] = t.number(i);
        return v;
    };
    const std::vector<double> xs = values(x), ws = values(w);
    std::vector<double> y(static_cast<size_t>(kerneltest::countOf(outShape)));
    for (size_t i = 0; i < y.size(); ++i) {
        const auto o = kerneltest::coordinates(static_cast<int64_t>(i), outShape);
        // Output channels are split into equal consecutive blocks, one for each group. With 6
        // output channels and 2 groups, channel 4 falls in group 4 / 3 = 1 and reads x from
        // channel 1·2 = 2 on when each group has 2 input channels.
        const int64_t n = o[0], co = o[1], group = co / (cout / c.groups);
        double sum = b != nullptr ? b->number(co) : 0.0;
        for (int64_t ci = 0; ci < cinGroup; ++ci)
            for (int64_t k = 0; k < taps; ++k) {
                const auto& kk = tapAt[static_cast<size_t>(k)];
                // Starts as the flat index of (batch, channel) and is extended by one spatial
                // dimension at a time in the loop below, in row-major order with the last axis
                // varying fastest.
                int64_t xIndex = n * c.x[1] + group * cinGroup + ci;
                bool inside = true;
                for (size_t d = 0; d < spatial; ++d) {
                    // Position in the unpadded input. A negative value lies in the padding before
                    // it, a value of c.x[d + 2] or more in the padding after it.
                    const int64_t at = o[d + 2] * convStride(c, d) + kk[d] * convDilation(c, d) - pads[d].first;
                    inside = inside && at >= 0 && at < c.x[d + 2];
                    // Folded in even when the position is outside, so xIndex is meaningful only if
                    // inside is still true after the last dimension.
                    xIndex = xIndex * c.x[d + 2] + at;
                }
                // Padding counts as zero, so an outside tap is skipped. The test also has to
                // precede the read, because a position outside one axis can fold into an index
                // that belongs to another row or lies beyond the data.
                if (inside)
                    sum += xs[static_cast<size_t>(xIndex)] * ws[static_cast<size_t>((co * cinGroup + ci) * taps + k)];
            }
        y[i] = sum;
    }
    return y;
}

// Turns a setting into the op's inputs, leaving out those that are empty so that the op's own
// defaults are exercised. x comes first, and the hostile test relies on that when it replaces
// inputs[0]. The weight and bias arrive as ready inputs so that the caller chooses whether they
// are constant or computed.
std::vector<OpInput> convArguments(const ConvSetting& c, const Tensor& x, OpInput weight, std::optional<OpInput> bias) {
    std::vector<OpInput> inputs{tensorInput("x", x), std::move(weight)};
    if (bias) inputs.push_back(std::move(*bias));
    if (!c.strides.empty()) inputs.push_back(constantInput("strides", int32s(c.strides)));
    if (!c.dilations.empty()) inputs.push_back(constantInput("dilations", int32s(c.dilations)));
    if (!c.padType.empty()) inputs.push_back(constantInput("pad_type", Value(c.padType)));
    if (!c.pads.empty()) inputs.push_back(constantInput("pad", int32s(c.pads)));
    // A group count of 0 differs from 1 and is passed on, which the hostile case for it depends
    // on.
    if (c.groups != 1)
        inputs.push_back(constantInput("groups", scalar(ElementType::int32, static_cast<double>(c.groups))));
    return inputs;
}

// Tolerance: 1e-5 absolute per term of the sum (values in [-1, 1), fp32 accumulation), 1e-5 relative.
TEST(CoremlConvolutionOps, ConvMatchesThePlainSumOverItsDefinition) {
    struct ConvCase {
        const char* label;
        ConvSetting setting;
        Shape want;  // the output shape, as the definition gives it
    };
    // Settings read x, weight, groups, strides, dilations, pad type, pads, bias. As a worked row,
    // "stride 3, dilation 2, uneven pads" has span (4 - 1)·2 + 1 = 7 and length (23 + 4 + 7 - 7) /
    // 3 + 1 = 10.
    const ConvCase cases[] = {
        {"same, stride 2, odd length: the extra pad after",
         {{1, 2, 9}, {3, 2, 4}, 1, {2}, {}, "same", {}, true},
         {1, 3, 5}},
        {"same_lower, stride 2, odd length: the extra pad before",
         {{1, 2, 9}, {3, 2, 4}, 1, {2}, {}, "same_lower", {}, true},
         {1, 3, 5}},
        {"same, stride 2, even length", {{2, 1, 10}, {2, 1, 3}, 1, {2}, {}, "same", {}, false}, {2, 2, 5}},
        {"same_lower, stride 2, even length", {{2, 1, 10}, {2, 1, 3}, 1, {2}, {}, "same_lower", {}, false}, {2, 2, 5}},
        {"valid by default", {{1, 3, 7}, {2, 3, 3}, 1, {}, {}, "", {}, true}, {1, 2, 5}},
        {"dilation 2, custom pads", {{1, 2, 11}, {2, 2, 3}, 1, {1}, {2}, "custom", {3, 1}, true}, {1, 2, 11}},
        {"dilation 2 with same", {{1, 1, 8}, {1, 1, 3}, 1, {1}, {2}, "same", {}, false}, {1, 1, 8}},
        {"groups 2", {{1, 4, 8}, {6, 2, 3}, 2, {1}, {}, "valid", {}, true}, {1, 6, 6}},
        {"depthwise, kernel 31, same", {{1, 3, 40}, {3, 1, 31}, 3, {1}, {}, "same", {}, true}, {1, 3, 40}},
        {"2-D 3×3 stride 2, same", {{1, 2, 9, 8}, {3, 2, 3, 3}, 1, {2, 2}, {}, "same", {}, true}, {1, 3, 5, 4}},
        {"2-D 3×3 stride 2, valid", {{1, 2, 9, 8}, {3, 2, 3, 3}, 1, {2, 2}, {}, "valid", {}, false}, {1, 3, 4, 3}},
        {"2-D custom pads, dilation (2, 1), groups 2",
         {{1, 4, 6, 5}, {2, 2, 2, 3}, 2, {1, 2}, {2, 1}, "custom", {1, 0, 2, 1}, true},
         {1, 2, 5, 3}},
        {"3-D stride (1, 2, 1), custom",
         {{1, 2, 4, 5, 3}, {2, 2, 2, 3, 2}, 1, {1, 2, 1}, {}, "custom", {0, 1, 1, 1, 0, 0}, true},
         {1, 2, 4, 3, 2}},
        {"256 channels, kernel 31: outputs in several bounded tiles",
         {{1, 256, 1100}, {2, 256, 31}, 1, {1}, {}, "same", {}, true},
         {1, 2, 1100}},
        {"pointwise, groups 2", {{2, 6, 70}, {4, 3, 1}, 2, {1}, {}, "valid", {}, true}, {2, 4, 70}},
        // Runs along the last axis: zeros before and after the input, strides, and tiles that start
        // inside a row of a 2-D output.
        {"kernel 11, dilation 5, pads past the input, several tiles",
         {{1, 400, 2000}, {3, 400, 11}, 1, {1}, {5}, "custom", {25, 25}, true},
         {1, 3, 2000}},
        {"stride 3, dilation 2, uneven pads",
         {{1, 2, 23}, {2, 2, 4}, 1, {3}, {2}, "custom", {4, 7}, false},
         {1, 2, 10}},
        {"taps wholly outside a short input", {{1, 1, 4}, {1, 1, 5}, 1, {1}, {3}, "custom", {6, 6}, true}, {1, 1, 4}},
        {"2-D stride (1, 3), dilation (1, 2), pads on both sides, tiles crossing rows",
         {{1, 40, 400, 61}, {2, 40, 3, 5}, 1, {1, 3}, {1, 2}, "custom", {1, 1, 5, 4}, true},
         {1, 2, 400, 21}},
    };
    // Advanced for x, weight and bias in turn, so the three get different seeds within a case and
    // between cases. Inserting a case shifts the values of those after it.
    uint32_t seed = 1;
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ConvSetting& s = c.setting;
        const Tensor x = floats(ElementType::fp32, s.x, kerneltest::valuesFor(s.x, seed++, -1, 1));
        const Tensor w = floats(ElementType::fp32, s.weight, kerneltest::valuesFor(s.weight, seed++, -1, 1));
        // Made even when the case has no bias, which keeps the seeds of later cases independent of
        // the flag.
        const Tensor b = floats(ElementType::fp32, {s.weight[0]}, kerneltest::valuesFor({s.weight[0]}, seed++, -1, 1));
        Shape refShape;
        const std::vector<double> want = convReference(s, x, w, s.bias ? &b : nullptr, refShape);
        // Checks the hand-written shape against the formula before the op runs. The op is given
        // c.want as its declared output, so a wrong table entry shows up here and not as a failure
        // of the op.
        ASSERT_EQ(refShape, c.want);
        for (const kerneltest::ProductPath path : kerneltest::kProductPaths) {
            SCOPED_TRACE(kerneltest::productPathName(path));
            // A named object that lives to the end of the iteration, so the evaluation and the
            // checks below fall within its scope. The expected values stay the same for both
            // paths.
            const kerneltest::OnProductPath on(path);
            const auto out = evaluateOp("conv", 15,
                                        convArguments(s, x, constantInput("weight", w),
                                                      s.bias ? std::optional(constantInput("bias", b)) : std::nullopt),
                                        {declared(ElementType::fp32, c.want)});
            const Tensor& y = out[0].tensor();
            ASSERT_EQ(y.shape(), c.want);
            // Products added into one output, plus the bias: a weight of {3, 2, 4} gives 24 / 3 +
            // 1 = 9 terms and so an absolute tolerance of 9e-5. Dividing by Cout leaves Cin/groups
            // times the taps, so grouped cases are counted correctly too.
            const double terms = static_cast<double>(kerneltest::countOf(s.weight) / s.weight[0] + 1);
            for (int64_t i = 0; i < y.count(); ++i)
                ASSERT_TRUE(within(y.number(i), want[static_cast<size_t>(i)], {1e-5 * terms, 1e-5})) << "element " << i;
        }
    }
}

// Weights and bias of another float type from iOS 17 (converted, not rounded again); before it they take
// x's type. A computed weight is allowed unless the convolution is dilated. Tolerance as above.
TEST(CoremlConvolutionOps, ConvParameterTypesFollowTheOpset) {
    const ConvSetting s{{1, 2, 6}, {2, 2, 3}, 1, {1}, {}, "valid", {}, true};
    const Tensor x = floats(ElementType::fp32, s.x, kerneltest::valuesFor(s.x, 40, -1, 1));
    // These values are all small binary fractions that fp16 and fp32 hold exactly, so converting
    // the weight changes none of them and the exact comparisons below are meaningful.
    const Tensor w =
        floats(ElementType::fp16, s.weight, {0.5f, -0.25f, 1, 0.125f, -1, 2, 0.75f, 0, -0.5f, 1.5f, 0.25f, -2});
    const Tensor b = floats(ElementType::fp16, {2}, {0.5f, -1});
    Shape shape;
    // Also fills shape, here {1, 2, 4} since 6 - 3 + 1 = 4. The lambda below captures shape by
    // reference and declares the output with it, so this has to run before the first evaluation.
    const std::vector<double> want = convReference(s, x, w, &b, shape);
    const auto run = [&](int opset, OpInput weight) {
        return evaluateOp("conv", opset, convArguments(s, x, std::move(weight), constantInput("bias", b)),
                          {declared(ElementType::fp32, shape)});
    };
    const auto out = run(17, constantInput("weight", w));
    // 7 terms: 2 input channels times 3 taps, plus the bias.
    for (int64_t i = 0; i < out[0].tensor().count(); ++i)
        EXPECT_TRUE(within(out[0].tensor().number(i), want[static_cast<size_t>(i)], {1e-5 * 7, 1e-5}));
    // The same call as the one that just succeeded, with only the opset lowered, so the refusal is
    // down to the fp16 parameters beside an fp32 x.
    EXPECT_TRUE(failureOf([&] { run(16, constantInput("weight", w)); }));
    // tensorInput passes the weight as a computed value. The result must equal the constant one
    // exactly, without a tolerance.
    const auto computed = run(17, tensorInput("weight", w));
    EXPECT_EQ(elements(computed[0]), elements(out[0]));
    const auto computedBias =
        evaluateOp("conv", 17, convArguments(s, x, tensorInput("weight", w), tensorInput("bias", b)),
                   {declared(ElementType::fp32, shape)});
    EXPECT_EQ(elements(computedBias[0]), elements(out[0]));
    // fp16 data with fp16 parameters before iOS 17; the result keeps x's type.
    const Tensor x16 = floats(ElementType::fp16, s.x, elements(x));
    const auto half =
        evaluateOp("conv", 15, convArguments(s, x16, constantInput("weight", w), constantInput("bias", b)),
                   {declared(ElementType::fp16, shape)});
    EXPECT_EQ(elements(half[0]), elements(out[0]));
    // Dilation 2 widens the span to 5, so the length is 6 - 5 + 1 = 2 and the {1, 2, 2} declared
    // below is the correct shape. That leaves the computed weight as the reason for the refusal.
    ConvSetting dilated = s;
    dilated.dilations = {2};
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("conv", 17, convArguments(dilated, x, tensorInput("weight", w), std::nullopt),
                   {declared(ElementType::fp32, {1, 2, 2})});
    }));
}

// The transposed counterpart of ConvSetting, filled by position as well. It has no bias flag
// because the table test passes a bias in every case and the reference always adds it.
struct ConvTransposeSetting {
    Shape x, weight;  // weight [Cin, Cout/groups, *K]
    int64_t groups = 1;
    std::vector<int32_t> strides, dilations;
    std::string padType;
    std::vector<int32_t> pads;
    // The whole result shape including batch and channels, for example {1, 3, 10}, and not just
    // the spatial lengths.
    std::vector<int32_t> outputShape;  // empty: absent
};

// Each input position scatters into the full-length result; then the crop from `before`, 0 beyond the
// full length, plus the bias.
std::vector<double> convTransposeReference(const ConvTransposeSetting& c, const Tensor& x, const Tensor& w,
                                           const Tensor& b, const Shape& outShape) {
    const size_t spatial = c.x.size() - 2;
    // Groups split the input channels by cinGroup, while the weight's second dimension is already
    // the output channels of one group.
    const int64_t cin = c.x[1], cinGroup = cin / c.groups, coutGroup = c.weight[1];
    const auto stride = [&](size_t d) -> int64_t { return c.strides.empty() ? 1 : c.strides[d]; };
    const auto dilation = [&](size_t d) -> int64_t { return c.dilations.empty() ? 1 : c.dilations[d]; };
    Shape fullShape{c.x[0], coutGroup * c.groups};
    std::vector<int64_t> before;
    for (size_t d = 0; d < spatial; ++d) {
        // One stride between neighbouring inputs plus the span of the last one's kernel: 5 inputs,
        // stride 2, kernel 3 give 4·2 + 2 + 1 = 11.
        const int64_t full = (c.x[d + 2] - 1) * stride(d) + (c.weight[d + 2] - 1) * dilation(d) + 1;
        fullShape.push_back(full);
        // Only the crop at the start is needed, as outShape settles where the result ends. For
        // same, the crop is what exceeds in·stride, with the smaller half before: 11 - 10 = 1
        // gives 0. Input 4, stride 3, kernel 2 has a full length of 11 against 12, so the clamp
        // gives 0 and the last output lies past the end.
        if (c.padType == "custom")
            before.push_back(c.pads[2 * d]);
        else if (c.padType == "same")
            before.push_back(std::max<int64_t>(0, full - c.x[d + 2] * stride(d)) / 2);
        else
            before.push_back(0);
    }
    std::vector<double> full(static_cast<size_t>(kerneltest::countOf(fullShape)), 0.0);
    const Shape kernel(c.weight.begin() + 2, c.weight.end());
    for (int64_t i = 0; i < x.count(); ++i) {
        const auto at = kerneltest::coordinates(i, c.x);
        const int64_t n = at[0], ci = at[1], group = ci / cinGroup;
        for (int64_t cg = 0; cg < coutGroup; ++cg)
            for (int64_t k = 0; k < kerneltest::countOf(kernel); ++k) {
                const auto kk = kerneltest::coordinates(k, kernel);
                // Every target lies inside the full result, because the largest one per axis, (in
                // - 1)·stride + (K - 1)·dilation, is exactly the full length minus 1. No bounds
                // check is needed.
                int64_t target = n * fullShape[1] + group * coutGroup + cg;
                for (size_t d = 0; d < spatial; ++d)
                    target = target * fullShape[d + 2] + at[d + 2] * stride(d) + kk[d] * dilation(d);
                // Accumulates, since neighbouring inputs overlap wherever the stride is smaller
                // than the span. The weight is indexed by ci over all input channels, then by cg
                // within the group.
                full[static_cast<size_t>(target)] +=
                    x.number(i) * w.number((ci * coutGroup + cg) * kerneltest::countOf(kernel) + k);
            }
    }
    std::vector<double> y(static_cast<size_t>(kerneltest::countOf(outShape)));
    for (size_t i = 0; i < y.size(); ++i) {
        const auto o = kerneltest::coordinates(static_cast<int64_t>(i), outShape);
        double v = b.number(o[1]);
        int64_t source = o[0] * fullShape[1] + o[1];
        bool inside = true;
        for (size_t d = 0; d < spatial; ++d) {
            // before is never negative in the settings used, so only the upper end has to be
            // tested.
            const int64_t p = o[d + 2] + before[d];
            inside = inside && p < fullShape[d + 2];
            source = source * fullShape[d + 2] + p;
        }
        // An output beyond the full length is the bias alone, and source is not used for it. With
        // input 3, stride 2, kernel 2 the full length is 6, so positions 6 and 7 of an
        // output_shape of length 8 get just the bias.
        y[i] = inside ? v + full[static_cast<size_t>(source)] : v;
    }
    return y;
}

// Tolerance: 1e-5 absolute per contributing term, 1e-5 relative.
TEST(CoremlConvolutionOps, ConvTransposeMatchesTheScatterOverItsDefinition) {
    struct ConvTransposeCase {
        const char* label;
        ConvTransposeSetting setting;
        Shape want;
    };
    // Settings read x, weight, groups, strides, dilations, pad type, pads, output_shape. The 2-D
    // row works out as full lengths 7 and 6, cropped by 1 + 0 and 0 + 2 to 6 and 4.
    const ConvTransposeCase cases[] = {
        {"stride 2, valid: the full length", {{1, 2, 5}, {2, 3, 3}, 1, {2}, {}, "valid", {}, {}}, {1, 3, 11}},
        {"stride 2, custom pads", {{1, 2, 5}, {2, 3, 3}, 1, {2}, {}, "custom", {1, 2}, {}}, {1, 3, 8}},
        {"stride 2, custom pads, output_shape one longer",
         {{1, 2, 5}, {2, 3, 3}, 1, {2}, {}, "custom", {1, 1}, {1, 3, 10}},
         {1, 3, 10}},
        {"output_shape beyond the full length",
         {{1, 1, 3}, {1, 1, 2}, 1, {2}, {}, "custom", {0, 0}, {1, 1, 8}},
         {1, 1, 8}},
        {"stride 2, same", {{2, 2, 5}, {2, 1, 3}, 1, {2}, {}, "same", {}, {}}, {2, 1, 10}},
        {"stride 3, kernel 2, same: shorter than the output",
         {{1, 1, 4}, {1, 2, 2}, 1, {3}, {}, "same", {}, {}},
         {1, 2, 12}},
        {"groups 2, dilation 2", {{1, 4, 4}, {4, 1, 3}, 2, {1}, {2}, "valid", {}, {}}, {1, 2, 8}},
        {"2-D stride (2, 1), custom pads",
         {{1, 2, 3, 4}, {2, 2, 3, 3}, 1, {2, 1}, {}, "custom", {1, 0, 0, 2}, {}},
         {1, 2, 6, 4}},
        {"3-D stride 2", {{1, 1, 2, 2, 3}, {1, 2, 2, 2, 2}, 1, {2, 2, 2}, {}, "valid", {}, {}}, {1, 2, 4, 4, 6}},
    };
    uint32_t seed = 100;
    for (const ConvTransposeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ConvTransposeSetting& s = c.setting;
        const Tensor x = floats(ElementType::fp32, s.x, kerneltest::valuesFor(s.x, seed++, -1, 1));
        const Tensor w = floats(ElementType::fp32, s.weight, kerneltest::valuesFor(s.weight, seed++, -1, 1));
        // The weight stores output channels per group, so the bias length needs the product with
        // groups.
        const int64_t cout = s.weight[1] * s.groups;
        const Tensor b = floats(ElementType::fp32, {cout}, kerneltest::valuesFor({cout}, seed++, -1, 1));
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("weight", w), constantInput("bias", b)};
        if (!s.strides.empty()) inputs.push_back(constantInput("strides", int32s(s.strides)));
        if (!s.dilations.empty()) inputs.push_back(constantInput("dilations", int32s(s.dilations)));
        // Passed in every case, so each row has to name a pad type; an empty one would reach the
        // op as an empty string.
        inputs.push_back(constantInput("pad_type", Value(s.padType)));
        if (!s.pads.empty()) inputs.push_back(constantInput("pad", int32s(s.pads)));
        // The value is fixed at 2, the one group count other than 1 in the table. A row with
        // another count has to change this line too.
        if (s.groups != 1) inputs.push_back(constantInput("groups", scalar(ElementType::int32, 2)));
        if (!s.outputShape.empty()) inputs.push_back(constantInput("output_shape", int32s(s.outputShape)));
        const std::vector<double> want = convTransposeReference(s, x, w, b, c.want);
        for (const kerneltest::ProductPath path : kerneltest::kProductPaths) {
            SCOPED_TRACE(kerneltest::productPathName(path));
            const kerneltest::OnProductPath on(path);
            const auto out = evaluateOp("conv_transpose", 15, inputs, {declared(ElementType::fp32, c.want)});
            const Tensor& y = out[0].tensor();
            ASSERT_EQ(y.shape(), c.want);
            // Same count as for conv, though the layout differs: {4, 1, 3} with 2 groups has 2
            // output channels, so 12 / 2 + 1 = 7, from 2 input channels times 3 taps and the bias.
            // It is an upper bound, as a stride spreads the taps over several outputs.
            const double terms = static_cast<double>(kerneltest::countOf(s.weight) / cout + 1);
            for (int64_t i = 0; i < y.count(); ++i)
                ASSERT_TRUE(within(y.number(i), want[static_cast<size_t>(i)], {1e-5 * terms, 1e-5})) << "element " << i;
            // Selects the case with output_shape {1, 3, 10}. Flat element 9 is the last position
            // of channel 0; with a crop of 1 it reads full position 10 = 4·2 + 2, the last input
            // through the last tap. A result equal to the bias would mean the added position had
            // been filled with zeros.
            if (!s.outputShape.empty() && s.outputShape[2] == 10) {
                // The position PyTorch's output padding adds still takes x's last element through the kernel.
                EXPECT_NE(y.number(9), b.number(0));
            }
        }
    }
}

// The weight is [Cin, Cout/groups, *K]: a conv-shaped weight [Cout, Cin, K] with Cout ≠ Cin does not fit.
// Before iOS 17 it must be constant and of x's type; from iOS 17 it may be computed and fp16.
TEST(CoremlConvolutionOps, ConvTransposeWeightLayoutAndTypes) {
    const Tensor x = floats(ElementType::fp32, {1, 2, 3}, {1, 2, 3, -1, 0.5f, 0});
    const auto run = [&](int opset, OpInput weight, Shape result) {
        return evaluateOp("conv_transpose", opset, {tensorInput("x", x), std::move(weight)},
                          {declared(ElementType::fp32, std::move(result))});
    };
    // Cin 2, Cout 1, K 1: y[0, 0, i] = 2·x[0, 0, i] − x[0, 1, i].
    const Tensor w = floats(ElementType::fp16, {2, 1, 1}, {2, -1});
    // By hand: 2·1 + 1 = 3, 2·2 - 0.5 = 3.5 and 2·3 - 0 = 6. The weight is both computed and fp16
    // here, so one call covers the two freedoms of iOS 17.
    EXPECT_EQ(elements(run(17, tensorInput("weight", w), {1, 1, 3})[0]), (std::vector<float>{3, 3.5f, 6}));
    // The next two calls break one earlier rule each: this weight is constant but fp16, the
    // following one is fp32 but computed.
    EXPECT_TRUE(failureOf([&] { run(16, constantInput("weight", w), {1, 1, 3}); }));
    EXPECT_TRUE(failureOf([&] {
        run(16, tensorInput("weight", floats(ElementType::fp32, {2, 1, 1}, {2, -1})), {1, 1, 3});
    }));
    // Read as [Cin, Cout/groups, K], this weight expects 1 input channel while x has 2.
    EXPECT_TRUE(failureOf([&] {
        run(17, constantInput("weight", floats(ElementType::fp32, {1, 2, 1}, {2, -1})), {1, 1, 3});
    }));
    // same_lower is no pad type of conv_transpose.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("conv_transpose", 17,
                   {tensorInput("x", x), constantInput("weight", w),
                    constantInput("pad_type", Value(std::string("same_lower")))},
                   {declared(ElementType::fp32, {1, 1, 3})});
    }));
}

// Hostile arguments fail with MLModelError naming the op: at load where the shapes are fixed, at the
// prediction where x's channels or length are only known then. Never a read outside a tensor.
TEST(CoremlConvolutionOps, HostileConvolutionsAreRefused) {
    // A legal setting from which most hostile rows differ in one argument. It is evaluated first
    // as a control, so that a refusal further down can be put down to that argument.
    const ConvSetting base{{1, 4, 6}, {2, 4, 3}, 1, {1}, {1}, "valid", {}, false};
    struct Hostile {
        const char* label;
        ConvSetting setting;
        // -1 leaves a size open until the prediction, which moves the check from load to run time:
        // {1, -1, -1} hides the channels and the length, {1, 4, -1} the length alone.
        Shape xDeclared;  // empty: x's own shape
    };
    // Rows are chosen so that the rest of the setting fits. Groups 3 divides the 3 output channels
    // but not the 4 inputs; the dilated kernel spans (3 - 1)·3 + 1 = 7 against 6. Pads of {-3, 0}
    // would still leave a length of 3 for a kernel of 3, so only a check of the sign can refuse
    // them.
    const Hostile cases[] = {
        {"groups that do not divide the channels", {{1, 4, 6}, {3, 1, 3}, 3, {1}, {1}, "valid", {}, false}, {}},
        {"groups that do not divide the output channels", {{1, 4, 6}, {3, 2, 3}, 2, {1}, {1}, "valid", {}, false}, {}},
        {"groups that do not divide channels known at the prediction",
         {{1, 4, 6}, {3, 1, 3}, 3, {1}, {1}, "valid", {}, false},
         {1, -1, -1}},
        {"groups 0", {{1, 4, 6}, {2, 4, 3}, 0, {1}, {1}, "valid", {}, false}, {}},
        {"a weight of the wrong rank", {{1, 4, 6}, {2, 4, 3, 1}, 1, {1}, {1}, "valid", {}, false}, {}},
        {"a weight of rank 2", {{1, 4, 6}, {2, 4}, 1, {1}, {1}, "valid", {}, false}, {}},
        {"a weight for other channels", {{1, 4, 6}, {2, 3, 3}, 1, {1}, {1}, "valid", {}, false}, {}},
        {"a kernel longer than the padded input", {{1, 4, 6}, {2, 4, 7}, 1, {1}, {1}, "valid", {}, false}, {}},
        {"a dilated kernel longer than the padded input",
         {{1, 4, 6}, {2, 4, 3}, 1, {1}, {3}, "custom", {0, 0}, false},
         {}},
        {"a kernel longer than an input known at the prediction",
         {{1, 4, 6}, {2, 4, 7}, 1, {1}, {1}, "valid", {}, false},
         {1, 4, -1}},
        {"stride 0", {{1, 4, 6}, {2, 4, 3}, 1, {0}, {1}, "valid", {}, false}, {}},
        {"dilation 0", {{1, 4, 6}, {2, 4, 3}, 1, {1}, {0}, "valid", {}, false}, {}},
        {"a negative stride", {{1, 4, 6}, {2, 4, 3}, 1, {-2}, {1}, "valid", {}, false}, {}},
        {"negative custom pads", {{1, 4, 6}, {2, 4, 3}, 1, {1}, {1}, "custom", {-3, 0}, false}, {}},
        {"pads of another count", {{1, 4, 6}, {2, 4, 3}, 1, {1}, {1}, "custom", {1, 1, 1, 1}, false}, {}},
        {"strides of another count", {{1, 4, 6}, {2, 4, 3}, 1, {1, 1}, {1}, "valid", {}, false}, {}},
        {"an unknown pad type", {{1, 4, 6}, {2, 4, 3}, 1, {1}, {1}, "reflect", {}, false}, {}},
    };
    // Length 6 - 3 + 1 = 4. No element values are given because this test looks at shapes and
    // errors, not at results.
    ASSERT_FALSE(failureOf([&] {
        evaluateOp("conv", 15,
                   convArguments(base, floats(ElementType::fp32, base.x, {}),
                                 constantInput("weight", floats(ElementType::fp32, base.weight, {})), std::nullopt),
                   {declared(ElementType::fp32, {1, 2, 4})});
    }));
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.label);
        OpInput x = tensorInput("x", floats(ElementType::fp32, h.setting.x, {}));
        // Replaces the type taken from the tensor with the looser declaration, while the value fed
        // in keeps its real shape.
        if (!h.xDeclared.empty()) x.types = {declared(ElementType::fp32, h.xDeclared)};
        std::vector<OpInput> inputs =
            convArguments(h.setting, floats(ElementType::fp32, h.setting.x, {}),
                          constantInput("weight", floats(ElementType::fp32, h.setting.weight, {})), std::nullopt);
        inputs[0] = x;
        const auto error = failureOf([&] {
            // The output shape is left open so that no declared size can cause the refusal.
            evaluateOp("conv", 15, inputs, {declared(ElementType::fp32, {-1, -1, -1})});
        });
        // Must be fatal, since error is dereferenced in the next checks.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MLModelError::Kind::generic);
        // The backticks are part of the match, so a message naming `conv_transpose` would not pass
        // for this op.
        EXPECT_NE(std::string(error->what()).find("`conv`"), std::string::npos) << error->what();
    }
    // conv_transpose: custom pads that leave nothing, an output_shape of other channels or of length 0,
    // a bias of another length, a stride of 0.
    const Tensor x = floats(ElementType::fp32, {1, 2, 3}, {});
    // Cin 2, Cout 1, kernel 2: with stride 1 and no pads the full length is 2 + 1 + 1 = 4, which
    // the rows below are measured against.
    const Tensor w = floats(ElementType::fp32, {2, 1, 2}, {});
    // Each row holds the arguments added to an otherwise legal call. Pads of {2, 2} crop the full
    // length of 4 to nothing, and the output_shape {1, 2, 4} has the right length but 2 channels
    // where the weight gives 1.
    const std::vector<std::pair<const char*, std::vector<OpInput>>> transposes = {
        {"pads that leave nothing",
         {constantInput("pad_type", Value(std::string("custom"))), constantInput("pad", int32s({2, 2}))}},
        {"output_shape of other channels", {constantInput("output_shape", int32s({1, 2, 4}))}},
        {"output_shape of length 0", {constantInput("output_shape", int32s({1, 1, 0}))}},
        {"output_shape of another rank", {constantInput("output_shape", int32s({1, 1}))}},
        {"a bias of another length", {constantInput("bias", floats(ElementType::fp32, {2}, {}))}},
        {"stride 0", {constantInput("strides", int32s({0}))}},
        {"groups that do not divide", {constantInput("groups", scalar(ElementType::int32, 3))}},
    };
    for (const auto& [label, extra] : transposes) {
        SCOPED_TRACE(label);
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("weight", w)};
        inputs.insert(inputs.end(), extra.begin(), extra.end());
        EXPECT_TRUE(failureOf([&] {
            evaluateOp("conv_transpose", 15, inputs, {declared(ElementType::fp32, {-1, -1, -1})});
        }));
    }
    // A computed output_shape fixes the length at the prediction, and is checked there like a constant one.
    const Tensor ones = floats(ElementType::fp32, {2, 1, 2}, {1, 1, 1, 1});
    // With all weights 1 the channels add up to 5, 7, 9, and the two taps scatter them to 5, 5 + 7
    // = 12, 7 + 9 = 16 and 9. The requested length of 6 exceeds the full 4, so two zeros follow.
    const auto longer = evaluateOp(
        "conv_transpose", 15,
        {tensorInput("x", floats(ElementType::fp32, {1, 2, 3}, {1, 2, 3, 4, 5, 6})), constantInput("weight", ones),
         tensorInput("output_shape", ints(ElementType::int32, {3}, {1, 1, 6}))},
        {declared(ElementType::fp32, {-1, -1, -1})});
    EXPECT_EQ(elements(longer[0]), (std::vector<float>{5, 12, 16, 9, 0, 0}));
    // tensorInput makes the shape a computed value, so the negative length is not a constant of
    // the program.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("conv_transpose", 15,
                   {tensorInput("x", x), constantInput("weight", w),
                    tensorInput("output_shape", ints(ElementType::int32, {3}, {1, 1, -5}))},
                   {declared(ElementType::fp32, {-1, -1, -1})});
    }));
}

}  // namespace
