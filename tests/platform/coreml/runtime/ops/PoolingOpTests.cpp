// avg_pool, max_pool, l2_pool and the upsampling ops against references written here from their
// definitions: windows in the padded input, ceil mode's lengths, the source coordinates of each resize.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <algorithm>
#include <limits>

namespace {

using namespace optest;

// A PoolSetting describes one pooling run, and both sides of a comparison read it: poolArguments
// turns it into the op's inputs, poolReference into expected values by visiting every window
// position, with padding from poolReferencePads. The expected shape is given by hand in each case
// and checked before any element, because the reference is sized from it. For resizing,
// upsampleSource maps an output index to a source coordinate by rule, and upsampleReference clamps
// it and blends the four neighbours. The refusal tests pass bad arguments and expect failureOf to
// return an error.
struct PoolSetting {
    const char* op;
    Shape x;
    // One entry per spatial dimension; the length of kernel decides how many dimensions the
    // reference walks.
    std::vector<int32_t> kernel, strides;
    std::string padType;
    std::vector<int32_t> pads;  // custom only
    // When false the argument is not sent at all, which leaves the op on its default.
    bool ceil = false;
    // Read just for avg_pool, both when building the arguments and when choosing the divisor.
    bool exclude = false;
};

// Per spatial dimension: pads before and after as for a convolution with dilation 1.
std::vector<std::pair<int64_t, int64_t>> poolReferencePads(const PoolSetting& p) {
    std::vector<std::pair<int64_t, int64_t>> pads;
    for (size_t d = 0; d < p.kernel.size(); ++d) {
        // Spatial dimension d of the setting is dimension d + 2 of x, after batch and channel.
        const int64_t in = p.x[d + 2], s = p.strides[d], k = p.kernel[d];
        if (p.padType == "custom") {
            // The list is interleaved, before then after for each dimension: {1, 0, 1, 1} pads the
            // height by 1 and 0 and the width by 1 and 1.
            pads.emplace_back(p.pads[2 * d], p.pads[2 * d + 1]);
        } else if (p.padType == "same" || p.padType == "same_lower") {
            // Same padding aims at ⌈in / s⌉ windows and pads what the last one lacks. Length 5
            // with stride 2 and window 2 gives 3 windows and (3 - 1) · 2 + 2 - 5 = 1. The max
            // covers strides larger than the window, where the difference can go negative.
            const int64_t total = std::max<int64_t>(0, ((in + s - 1) / s - 1) * s + k - in);
            // An odd total cannot be split evenly: same puts the extra position after the input,
            // same_lower before it. A total of 1 becomes (0, 1) or (1, 0).
            pads.emplace_back(p.padType == "same" ? total / 2 : total - total / 2,
                              p.padType == "same" ? total - total / 2 : total / 2);
        } else {
            pads.emplace_back(0, 0);
        }
    }
    return pads;
}

// Each window of the padded input: max or √Σx² of its real positions, their sum divided by the
// positions inside the padded input or by the real ones. A window without one of them yields 0.
std::vector<double> poolReference(const PoolSetting& p, const Tensor& x, const Shape& outShape) {
    const auto pads = poolReferencePads(p);
    const size_t spatial = p.kernel.size();
    // Widened from int32 to the 64-bit Shape that coordinates and countOf take.
    const Shape kernel(p.kernel.begin(), p.kernel.end());
    std::vector<double> y(static_cast<size_t>(kerneltest::countOf(outShape)));
    for (size_t i = 0; i < y.size(); ++i) {
        const auto o = kerneltest::coordinates(static_cast<int64_t>(i), outShape);
        // top starts at minus infinity so that a window of negative values keeps its own maximum
        // rather than a zero from the start value.
        double sum = 0, top = -std::numeric_limits<double>::infinity();
        int64_t real = 0, padded = 0;
        // Visits the full product of the kernel sizes for each output element, which suits the
        // small windows of the table but not the huge ones tested separately.
        for (int64_t k = 0; k < kerneltest::countOf(kernel); ++k) {
            const auto kk = kerneltest::coordinates(k, kernel);
            bool isReal = true, isPadded = true;
            int64_t index = o[0] * p.x[1] + o[1];
            for (size_t d = 0; d < spatial; ++d) {
                // Position in unpadded coordinates, so the leading padding is negative. With
                // stride 2 and a pad of 1, window 0 starts at -1 and window 1 at 1.
                const int64_t at = o[d + 2] * p.strides[d] + kk[d] - pads[d].first;
                isReal = isReal && at >= 0 && at < p.x[d + 2];
                // False past the trailing padding, where ceil mode can reach. Length 6, pads 1 and
                // 1, window 3, stride 2: the last window covers 5, 6 and 7, of which 5 is real, 6
                // is padding and 7 lies outside, so the divisor is 2, or 1 with padding excluded.
                isPadded = isPadded && at >= -pads[d].first && at < p.x[d + 2] + pads[d].second;
                // The flat index is built up even from positions outside the input; it is
                // meaningless then, and the isReal check below keeps it from being read.
                index = index * p.x[d + 2] + at;
            }
            // Counted before the skip, since padding positions belong in this count although they
            // add nothing to the sum.
            padded += isPadded ? 1 : 0;
            if (!isReal) continue;
            ++real;
            const double v = x.number(index);
            // op is a const char*, so it is wrapped in a string to compare the text and not the
            // pointers.
            sum += std::string(p.op) == "l2_pool" ? v * v : v;
            // std::max keeps top when v is NaN, so NaN input is tested with literal expectations
            // instead of this reference.
            top = std::max(top, v);
        }
        const std::string op = p.op;
        // Has to come first: such a window would otherwise give minus infinity for max, and could
        // divide zero by zero for an average. Length 4 with window 1, stride 2 and ceil mode has
        // one, starting at 4.
        if (real == 0)
            y[i] = 0;
        else if (op == "max_pool")
            y[i] = top;
        else if (op == "l2_pool")
            y[i] = std::sqrt(sum);
        else
            y[i] = sum / static_cast<double>(p.exclude ? real : padded);
    }
    return y;
}

// Copies the setting without checking it, so the refusal test can send invalid ones through the
// same path.
std::vector<OpInput> poolArguments(const PoolSetting& p, const Tensor& x) {
    std::vector<OpInput> inputs{tensorInput("x", x), constantInput("kernel_sizes", int32s(p.kernel)),
                                constantInput("strides", int32s(p.strides)),
                                constantInput("pad_type", Value(p.padType))};
    // Present for custom padding; the other pad types in these tests leave the list empty and send
    // no pad input.
    if (!p.pads.empty()) inputs.push_back(constantInput("pad", int32s(p.pads)));
    // Sent just when set, which also lets l2_pool share this helper, as that op refuses ceil_mode.
    if (p.ceil) inputs.push_back(constantInput("ceil_mode", flag(true)));
    // Sent for either value, so the average tests do not depend on the default of this argument.
    if (std::string(p.op) == "avg_pool")
        inputs.push_back(constantInput("exclude_padding_from_average", flag(p.exclude)));
    return inputs;
}

// Tolerance: 1e-6 absolute plus 1e-6 relative (sums of at most 27 values in [-3, 3)).
TEST(CoremlPoolingOps, PoolsMatchTheirWindowsInThePaddedInput) {
    struct PoolCase {
        const char* label;
        PoolSetting setting;
        Shape want;  // the output shape, worked out by hand from the definition
    };
    // In ceil mode the length is ⌈(padded - kernel) / stride⌉ + 1, less a last window that starts
    // in the trailing padding. Length 6 with pads 1 and 1, window 3, stride 2: ⌈5 / 2⌉ + 1 = 4.
    // Length 5 with the same pads, window 2, stride 2 also gives 4, but the fourth starts at 6 in
    // the padded input, right after the last real element, so 3 remain.
    const PoolCase cases[] = {
        {"avg, padding counted", {"avg_pool", {1, 2, 5}, {3}, {1}, "custom", {1, 1}, false, false}, {1, 2, 5}},
        {"avg, padding excluded", {"avg_pool", {1, 2, 5}, {3}, {1}, "custom", {1, 1}, false, true}, {1, 2, 5}},
        {"avg, same, stride 2, padding counted",
         {"avg_pool", {2, 1, 6}, {3}, {2}, "same", {}, false, false},
         {2, 1, 3}},
        {"max, same, stride 2, odd length: the pad after",
         {"max_pool", {1, 2, 5}, {2}, {2}, "same", {}, false, false},
         {1, 2, 3}},
        {"max, same_lower: the pad before",
         {"max_pool", {1, 2, 5}, {2}, {2}, "same_lower", {}, false, false},
         {1, 2, 3}},
        {"ceil: the last window cut short by the end of the padding",
         {"avg_pool", {1, 1, 6}, {3}, {2}, "custom", {1, 1}, true, false},
         {1, 1, 4}},
        {"ceil: cut short, padding excluded",
         {"avg_pool", {1, 1, 6}, {3}, {2}, "custom", {1, 1}, true, true},
         {1, 1, 4}},
        {"ceil: a last window starting in the padding is dropped",
         {"avg_pool", {1, 1, 5}, {2}, {2}, "custom", {1, 1}, true, false},
         {1, 1, 3}},
        {"ceil: dropped for max too", {"max_pool", {1, 1, 5}, {2}, {2}, "custom", {1, 1}, true, false}, {1, 1, 3}},
        {"ceil without padding keeps a window cut short",
         {"avg_pool", {1, 1, 5}, {2}, {2}, "valid", {}, true, false},
         {1, 1, 3}},
        {"ceil without padding keeps a window past the input",
         {"max_pool", {1, 1, 4}, {1}, {2}, "valid", {}, true, false},
         {1, 1, 3}},
        {"max 2-D 3×3 stride 2, same",
         {"max_pool", {1, 2, 7, 6}, {3, 3}, {2, 2}, "same", {}, false, false},
         {1, 2, 4, 3}},
        {"avg 2-D custom, ceil",
         {"avg_pool", {1, 1, 5, 6}, {2, 3}, {2, 2}, "custom", {1, 1, 0, 0}, true, true},
         {1, 1, 3, 3}},
        {"avg 3-D valid",
         {"avg_pool", {1, 2, 3, 4, 5}, {2, 2, 3}, {1, 2, 1}, "valid", {}, false, false},
         {1, 2, 2, 2, 3}},
        {"max 3-D custom, ceil",
         {"max_pool", {1, 1, 3, 4, 5}, {2, 2, 2}, {2, 2, 2}, "custom", {0, 0, 1, 1, 0, 0}, true, false},
         {1, 1, 2, 3, 3}},
        {"l2 1-D same", {"l2_pool", {1, 3, 7}, {3}, {2}, "same", {}, false, false}, {1, 3, 4}},
        {"l2 2-D custom",
         {"l2_pool", {1, 1, 4, 5}, {2, 3}, {1, 2}, "custom", {1, 0, 1, 1}, false, false},
         {1, 1, 4, 3}},
    };
    uint32_t seed = 200;
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.label);
        const PoolSetting& p = c.setting;
        const Tensor x = floats(ElementType::fp32, p.x, kerneltest::valuesFor(p.x, seed++));
        const auto out = evaluateOp(p.op, 15, poolArguments(p, x), {declared(ElementType::fp32, c.want)});
        const Tensor& y = out[0].tensor();
        // Stops the test on a wrong shape, because the loop below indexes want by the count of y.
        ASSERT_EQ(y.shape(), c.want);
        const std::vector<double> want = poolReference(p, x, c.want);
        for (int64_t i = 0; i < y.count(); ++i)
            ASSERT_TRUE(within(y.number(i), want[static_cast<size_t>(i)], {1e-6, 1e-6})) << "element " << i;
    }
    // The two average rules differ exactly at the windows that overlap the padding.
    const Tensor x = floats(ElementType::fp16, {1, 1, 3}, {3, 6, 9});
    // Runs the same input and window under both rules, so any difference in the results comes from
    // the divisor.
    const auto average = [&](bool exclude) {
        return elements(evaluateOp(
            "avg_pool", 15, poolArguments({"avg_pool", {1, 1, 3}, {3}, {1}, "custom", {1, 1}, false, exclude}, x),
            {declared(ElementType::fp16, {1, 1, 3})})[0]);
    };
    // The end windows divide by 3 although one position is padding: (0 + 3 + 6) / 3 = 3 and (6 + 9
    // + 0) / 3 = 5.
    EXPECT_EQ(average(false), (std::vector<float>{3, 6, 5}));
    // The end windows divide by their two real values: 9 / 2 = 4.5 and 15 / 2 = 7.5. The middle
    // window has no padding and stays 6.
    EXPECT_EQ(average(true), (std::vector<float>{4.5f, 6, 7.5f}));
}

// max_pool ignores padded positions even when all real values are negative, and propagates NaN.
TEST(CoremlPoolingOps, MaxPoolIgnoresPaddingAndPropagatesNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor x = floats(ElementType::fp32, {1, 1, 4}, {-5, -2, nan, -1});
    // Pads of 1 with window 2 and stride 2 give three windows: padding and -5, then -2 and NaN,
    // then -1 and padding.
    const auto out = elements(
        evaluateOp("max_pool", 15, poolArguments({"max_pool", {1, 1, 4}, {2}, {2}, "custom", {1, 1}, false, false}, x),
                   {declared(ElementType::fp32, {1, 1, 3})})[0]);
    // Padding treated as zero would win here and give 0.
    EXPECT_EQ(out[0], -5);
    // The NaN comes second in its window, after a finite value, so an ordinary greater-than
    // comparison would drop it.
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], -1);
}

// Windows of 2³⁰ + 1 in three dimensions ending at one element: their padded count (about 2⁹⁰) is no
// 64-bit integer. Tolerance: 1e-6 relative.
TEST(CoremlPoolingOps, HugeWindowsAroundATinyInput) {
    const Tensor x = floats(ElementType::fp32, {1, 1, 1, 1, 1}, {1});
    // The window huge + 1 = 1073741825 still fits in int32, and a leading pad of huge with none
    // after makes the padded length equal to it. Each dimension therefore has exactly one window,
    // whose last position is the single element.
    const int32_t huge = 1 << 30;
    const auto average = [&](bool exclude) {
        return elements(evaluateOp("avg_pool", 15,
                                   poolArguments({"avg_pool",
                                                  {1, 1, 1, 1, 1},
                                                  {huge + 1, huge + 1, huge + 1},
                                                  {2147483647, 2147483647, 2147483647},
                                                  "custom",
                                                  {huge, 0, huge, 0, huge, 0},
                                                  false,
                                                  exclude},
                                                 x),
                                   {declared(ElementType::fp32, {1, 1, 1, 1, 1})})[0]);
    };
    // The absolute tolerance is 0 because the expected value is about 8e-28; any ordinary absolute
    // slack would accept a plain 0. poolReference is not used, as it would have to visit about 2⁹⁰
    // positions.
    EXPECT_TRUE(within(average(false).at(0), 1 / std::pow(huge + 1.0, 3), {0, 1e-6}));
    // One real position divides the sum, so the average is the element itself however large the
    // padding.
    EXPECT_EQ(average(true), (std::vector<float>{1}));
}

TEST(CoremlPoolingOps, PoolArgumentsAreCheckedAtLoad) {
    const Tensor x = floats(ElementType::fp32, {1, 1, 6}, {});
    // Each row breaks one rule. The window of 8 is compared with 6 + 1 + 0 = 7 padded positions,
    // and the window of 7 shows that ceil mode does not rescue a first window that fails to fit.
    const std::pair<const char*, PoolSetting> refusals[] = {
        {"ceil_mode with same padding", {"avg_pool", {1, 1, 6}, {2}, {2}, "same", {}, true, false}},
        {"ceil_mode with pads that differ", {"max_pool", {1, 1, 6}, {2}, {2}, "custom", {1, 0}, true, false}},
        {"ceil_mode on l2_pool", {"l2_pool", {1, 1, 6}, {2}, {2}, "valid", {}, true, false}},
        {"a window longer than the padded input", {"max_pool", {1, 1, 6}, {8}, {1}, "custom", {1, 0}, false, false}},
        {"a window longer than the input in ceil mode", {"avg_pool", {1, 1, 6}, {7}, {1}, "valid", {}, true, false}},
        {"a window of 0", {"avg_pool", {1, 1, 6}, {0}, {1}, "valid", {}, false, false}},
        {"stride 0", {"max_pool", {1, 1, 6}, {2}, {0}, "valid", {}, false, false}},
        {"kernel sizes of another count", {"max_pool", {1, 1, 6}, {2, 2}, {1}, "valid", {}, false, false}},
        {"an unknown pad type", {"max_pool", {1, 1, 6}, {2}, {1}, "causal", {}, false, false}},
    };
    for (const auto& [label, p] : refusals) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(failureOf([&] {
            // The result is declared with open dimensions, so the refusal cannot come from a
            // declared shape that disagrees with the computed one.
            evaluateOp(p.op, 15, poolArguments(p, x), {declared(ElementType::fp32, {-1, -1, -1})});
        }));
    }
    // l2_pool has at most two spatial dimensions; pad_type and kernel_sizes are required.
    const Tensor x3 = floats(ElementType::fp32, {1, 1, 2, 2, 2}, {});
    // Window and stride 1 with valid padding would suit any input, which leaves the three spatial
    // dimensions as the reason to refuse.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("l2_pool", 15,
                   poolArguments({"l2_pool", {1, 1, 2, 2, 2}, {1, 1, 1}, {1, 1, 1}, "valid", {}, false, false}, x3),
                   {declared(ElementType::fp32, {1, 1, 2, 2, 2})});
    }));
    // The inputs are written out here and in the next check because poolArguments sends both
    // kernel_sizes and pad_type. This one lacks pad_type.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("max_pool", 15, {tensorInput("x", x), constantInput("kernel_sizes", int32s({2}))},
                   {declared(ElementType::fp32, {1, 1, 5})});
    }));
    // The counterpart: pad_type is present and kernel_sizes is missing.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("max_pool", 15, {tensorInput("x", x), constantInput("pad_type", Value(std::string("valid")))},
                   {declared(ElementType::fp32, {1, 1, 6})});
    }));
    // An input too short for the window, known only at the prediction, fails there.
    OpInput open = tensorInput("x", floats(ElementType::fp32, {1, 1, 2}, {}));
    // The declared length is open while the tensor has 2 elements, fewer than the window of 3, so
    // loading has no length to compare.
    open.types = {declared(ElementType::fp32, {1, 1, -1})};
    EXPECT_TRUE(failureOf([&] {
        evaluateOp(
            "avg_pool", 15,
            {open, constantInput("kernel_sizes", int32s({3})), constantInput("pad_type", Value(std::string("valid")))},
            {declared(ElementType::fp32, {1, 1, -1})});
    }));
}

// ---- upsampling ----

enum class UpsampleRule { nearest, alignCorners, halfPixel, asymmetric };

// Source coordinate of destination index `dst` along an axis of n resized to outN, per the rule.
double upsampleSource(UpsampleRule rule, int64_t dst, int64_t n, int64_t outN) {
    switch (rule) {
        case UpsampleRule::nearest:
            // Floored here, so the result is a whole index. Length 3 resized to 4 reads 0, 0.75,
            // 1.5 and 2.25, that is elements 0, 0, 1 and 2.
            return std::floor(static_cast<double>(dst) * static_cast<double>(n) / static_cast<double>(outN));
        case UpsampleRule::alignCorners:
            // The first and last elements of both axes coincide: 3 resized to 6 maps index 5 to 5
            // · 2 / 5 = 2. A single output element would divide by zero, so it reads the source's
            // first element.
            return outN == 1 ? 0.0
                             : static_cast<double>(dst) * static_cast<double>(n - 1) / static_cast<double>(outN - 1);
        case UpsampleRule::halfPixel:
            // Maps centre to centre and can leave the input: 3 resized to 6 gives -0.25 for index
            // 0 and 2.25 for index 5, which the caller clamps. Shrinking 4 to 2 gives 0.5 and 2.5.
            return (static_cast<double>(dst) + 0.5) * static_cast<double>(n) / static_cast<double>(outN) - 0.5;
        case UpsampleRule::asymmetric:
            // The ratio is taken from the actual lengths, not from the scale factor, and these
            // differ when the output length was rounded down.
            return static_cast<double>(dst) * static_cast<double>(n) / static_cast<double>(outN);
    }
    return 0;
}

// Serves all four rules with one bilinear blend: nearest yields whole coordinates, so both
// fractions are 0 and the blend returns a single element.
std::vector<double> upsampleReference(UpsampleRule rule, const Tensor& x, const Shape& outShape) {
    const Shape& in = x.shape();
    const size_t r = in.size();
    const int64_t h = in[r - 2], w = in[r - 1];
    std::vector<double> y(static_cast<size_t>(kerneltest::countOf(outShape)));
    for (size_t i = 0; i < y.size(); ++i) {
        const auto o = kerneltest::coordinates(static_cast<int64_t>(i), outShape);
        // The leading dimensions are not resized, so the plane number computed from the output
        // shape also addresses x, whatever its rank.
        const int64_t plane = static_cast<int64_t>(i) / (outShape[r - 2] * outShape[r - 1]);
        const auto at = [&](int64_t row, int64_t column) { return x.number((plane * h + row) * w + column); };
        // Clamping repeats the border elements for coordinates outside the input, such as the
        // -0.25 of half-pixel, and guarantees that the floor below gives a valid row.
        const double sy =
            std::clamp(upsampleSource(rule, o[r - 2], h, outShape[r - 2]), 0.0, static_cast<double>(h - 1));
        const double sx =
            std::clamp(upsampleSource(rule, o[r - 1], w, outShape[r - 1]), 0.0, static_cast<double>(w - 1));
        const auto y0 = static_cast<int64_t>(std::floor(sy)), x0 = static_cast<int64_t>(std::floor(sx));
        // The second neighbour is capped at the border. There the clamped coordinate is whole, its
        // fraction is 0, and the repeated element adds nothing.
        const int64_t y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
        const double fy = sy - static_cast<double>(y0), fx = sx - static_cast<double>(x0);
        y[i] = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) + fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
    }
    return y;
}

// Tolerance: 1e-6 absolute (one interpolation of values in [-3, 3) in fp32).
TEST(CoremlResizeOps, UpsamplingFollowsTheSourceCoordinateOfEachRule) {
    struct UpsampleCase {
        const char* label;
        const char* op;
        int opset;
        Shape x;
        // Held as a Value so that a row can choose int32 or fp32 for each factor separately, as
        // the iOS 17 row does.
        Value height, width;
        // Three states: true, false, or empty for an argument that is not sent, which the rows on
        // opset defaults rely on.
        std::optional<bool> alignCorners, halfPixel;
        UpsampleRule rule;
        Shape want;
    };
    // Output lengths are rounded down: 3 · 1.5 = 4.5 gives 4 and 5 · 0.5 = 2.5 gives 2. Four
    // bilinear rows share shape and factors and differ in opset and flags, so they isolate the
    // choice of coordinate rule.
    const UpsampleCase cases[] = {
        {"nearest, integer factors repeat",
         "upsample_nearest_neighbor",
         15,
         {1, 1, 2, 3},
         scalar(ElementType::int32, 2),
         scalar(ElementType::int32, 3),
         {},
         {},
         UpsampleRule::nearest,
         {1, 1, 4, 9}},
        {"nearest, fractional factors",
         "upsample_nearest_neighbor",
         15,
         {2, 3, 4},
         scalar(ElementType::fp32, 1.5),
         scalar(ElementType::fp32, 0.5),
         {},
         {},
         UpsampleRule::nearest,
         {2, 4, 2}},
        {"bilinear, iOS 15: align_corners by default",
         "upsample_bilinear",
         15,
         {1, 2, 3, 4},
         scalar(ElementType::fp32, 2),
         scalar(ElementType::fp32, 1.5),
         {},
         {},
         UpsampleRule::alignCorners,
         {1, 2, 6, 6}},
        {"bilinear, iOS 15, without align_corners: dst·n/outN",
         "upsample_bilinear",
         15,
         {1, 2, 3, 4},
         scalar(ElementType::fp32, 2),
         scalar(ElementType::fp32, 1.5),
         false,
         {},
         UpsampleRule::asymmetric,
         {1, 2, 6, 6}},
        {"bilinear, iOS 16, without align_corners: half-pixel centres by default",
         "upsample_bilinear",
         16,
         {1, 2, 3, 4},
         scalar(ElementType::fp32, 2),
         scalar(ElementType::fp32, 1.5),
         false,
         {},
         UpsampleRule::halfPixel,
         {1, 2, 6, 6}},
        {"bilinear, iOS 16, with neither",
         "upsample_bilinear",
         16,
         {1, 2, 3, 4},
         scalar(ElementType::fp32, 2),
         scalar(ElementType::fp32, 1.5),
         false,
         false,
         UpsampleRule::asymmetric,
         {1, 2, 6, 6}},
        {"bilinear, iOS 17, align_corners",
         "upsample_bilinear",
         17,
         {1, 3, 5},
         scalar(ElementType::int32, 3),
         scalar(ElementType::fp32, 0.5),
         true,
         {},
         UpsampleRule::alignCorners,
         {1, 9, 2}},
        {"bilinear, iOS 16, half-pixel shrinking",
         "upsample_bilinear",
         16,
         {1, 1, 4, 6},
         scalar(ElementType::fp32, 0.5),
         scalar(ElementType::fp32, 1.0),
         false,
         true,
         UpsampleRule::halfPixel,
         {1, 1, 2, 6}},
    };
    uint32_t seed = 300;
    for (const UpsampleCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Tensor x = floats(ElementType::fp32, c.x, kerneltest::valuesFor(c.x, seed++));
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("scale_factor_height", c.height),
                                    constantInput("scale_factor_width", c.width)};
        // Tests whether the optional holds something, not its value: an explicit false is sent
        // too, as it selects another rule than an absent argument at opset 15.
        if (c.alignCorners) inputs.push_back(constantInput("align_corners", flag(*c.alignCorners)));
        if (c.halfPixel) inputs.push_back(constantInput("half_pixel_centers", flag(*c.halfPixel)));
        const auto out = evaluateOp(c.op, c.opset, inputs, {declared(ElementType::fp32, c.want)});
        const Tensor& y = out[0].tensor();
        // The reference is sized from want, so a different output shape must end the test before
        // elements are compared.
        ASSERT_EQ(y.shape(), c.want);
        const std::vector<double> want = upsampleReference(c.rule, x, c.want);
        for (int64_t i = 0; i < y.count(); ++i)
            ASSERT_TRUE(within(y.number(i), want[static_cast<size_t>(i)], {1e-6, 0})) << "element " << i;
    }
}

TEST(CoremlResizeOps, HostileFactorsAndContradictoryModesAreRefused) {
    const Tensor x = floats(ElementType::fp32, {1, 1, 4, 4}, {});
    // extra follows x in the inputs, and the result is left open in all four dimensions because a
    // refused factor has no output length to declare.
    const auto run = [&](const char* op, int opset, std::vector<OpInput> extra) {
        std::vector<OpInput> inputs{tensorInput("x", x)};
        inputs.insert(inputs.end(), extra.begin(), extra.end());
        return evaluateOp(op, opset, inputs, {declared(ElementType::fp32, {-1, -1, -1, -1})});
    };
    // NaN needs its own row because every ordered comparison with it is false, so a check for too
    // small or too large can let it through. 0.2 on a length of 4 gives 0.8, which rounds down to
    // 0, and 2³⁰ times 4 is 2³², more than int32 holds.
    const std::pair<const char*, OpInput> factors[] = {
        {"0", constantInput("scale_factor_height", scalar(ElementType::fp32, 0))},
        {"negative", constantInput("scale_factor_width", scalar(ElementType::int32, -2))},
        {"NaN",
         constantInput("scale_factor_width", scalar(ElementType::fp32, std::numeric_limits<double>::quiet_NaN()))},
        {"infinite",
         constantInput("scale_factor_width", scalar(ElementType::fp32, std::numeric_limits<double>::infinity()))},
        {"a length beyond the caps", constantInput("scale_factor_height", scalar(ElementType::fp32, 1e30))},
        {"an int32 length beyond the caps", constantInput("scale_factor_height", scalar(ElementType::int32, 1 << 30))},
        {"a length below 1", constantInput("scale_factor_height", scalar(ElementType::fp32, 0.2))},
        {"a list", constantInput("scale_factor_height", int32s({2, 2}))},
    };
    for (const auto& [label, factor] : factors) {
        SCOPED_TRACE(label);
        // Both ops have to refuse each factor, so a check made in just one of them is not enough.
        EXPECT_TRUE(failureOf([&] { run("upsample_nearest_neighbor", 15, {factor}); }));
        EXPECT_TRUE(failureOf([&] { run("upsample_bilinear", 16, {factor}); }));
    }
    // The two flags name different coordinate rules, so setting both leaves no single one to
    // follow.
    EXPECT_TRUE(failureOf([&] {
        run("upsample_bilinear", 16,
            {constantInput("align_corners", flag(true)), constantInput("half_pixel_centers", flag(true))});
    }));
    // At opset 15 the argument is refused even as false: its presence counts, not its value.
    EXPECT_TRUE(failureOf([&] { run("upsample_bilinear", 15, {constantInput("half_pixel_centers", flag(false))}); }));
    // The same call one opset later succeeds, which ties the refusal above to the opset and not to
    // the omitted scale factors.
    EXPECT_FALSE(failureOf([&] { run("upsample_bilinear", 16, {constantInput("half_pixel_centers", flag(false))}); }));
}

}  // namespace
