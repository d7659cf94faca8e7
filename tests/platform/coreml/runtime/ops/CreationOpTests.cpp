// fill, fill_like, range_1d, one_hot, cumsum, band_part, topk, argsort and non_zero against references
// written here from their definitions, each parameter and opset variant; sizes that come from values
// and break the tensor caps are refused before anything is allocated.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

using namespace optest;

// Reads the tensor back by flat index, widening each element to double, so that one comparison
// serves bool, int32, fp16 and fp32 results alike. An empty tensor gives an empty vector.
std::vector<double> creationNumbers(const Value& v) {
    std::vector<double> out;
    for (int64_t i = 0; i < v.tensor().count(); ++i) out.push_back(v.tensor().number(i));
    return out;
}

// Row-major flat index, built one dimension at a time: in shape {2, 3}, coordinates {1, 2} go 0 →
// 1 → 1·3 + 2 = 5. `c` needs at least as many entries as `shape`; a rank 0 shape gives 0. The
// tests use it to turn edited coordinates back into an element of the input.
int64_t creationIndex(const std::vector<int64_t>& c, const Shape& shape) {
    int64_t index = 0;
    for (size_t i = 0; i < shape.size(); ++i) index = index * shape[i] + c[i];
    return index;
}

TEST(CoremlCreationOps, FillAndFillLikeTakeTheValuesType) {
    // One run of fill or fill_like. An empty `value` leaves that input out, and the result is then
    // expected to be fp32 zeros. `computedShape` only matters when `like` is false.
    struct FillCase {
        int opset;
        bool like, computedShape;
        std::optional<Value> value;
        ElementType result;
        double want;
    };
    const FillCase cases[] = {
        {15, false, false, std::nullopt, ElementType::fp32, 0},
        {15, false, true, scalar(ElementType::fp16, -2.5), ElementType::fp16, -2.5},
        {15, false, false, scalar(ElementType::int32, 7), ElementType::int32, 7},
        {15, false, true, scalar(ElementType::boolean, 1), ElementType::boolean, 1},
        {16, true, false, scalar(ElementType::fp32, 0.25), ElementType::fp32, 0.25},
        {16, true, false, std::nullopt, ElementType::fp32, 0},
    };
    // Has to agree with the {2, 3, 1} written out in the shape inputs below; its 2·3·1 = 6
    // elements are the 6 in the final comparison.
    const Shape shape{2, 3, 1};
    for (const FillCase& c : cases) {
        SCOPED_TRACE(std::string(elementTypeName(c.result)) + (c.like ? " fill_like" : " fill"));
        std::vector<OpInput> inputs;
        // The reference is int32 although both fill_like cases expect fp32, so a result that took
        // its type from the reference instead of from the value would fail.
        if (c.like)
            inputs.push_back(tensorInput("ref_tensor", ints(ElementType::int32, shape, {})));
        else if (c.computedShape)
            inputs.push_back(tensorInput("shape", ints(ElementType::int32, {3}, {2, 3, 1})));
        else
            inputs.push_back(constantInput("shape", int32s({2, 3, 1})));
        if (c.value) inputs.push_back(constantInput("value", *c.value));
        // The declared dimensions are all -1, so the {2, 3, 1} checked next has to come from the
        // op's inputs and not from the declaration.
        const auto out = evaluateOp(c.like ? "fill_like" : "fill", c.opset, inputs, {declared(c.result, {-1, -1, -1})});
        EXPECT_EQ(out[0].tensor().shape(), shape);
        EXPECT_EQ(creationNumbers(out[0]), std::vector<double>(6, c.want));
    }
    // fill_like arrives in iOS 16; the declared type must be the value's.
    EXPECT_TRUE(failureOf([] {
        evaluateOp("fill_like", 15, {tensorInput("ref_tensor", ints(ElementType::int32, {1}, {}))},
                   {declared(ElementType::fp32, {1})});
    }));
    EXPECT_TRUE(failureOf([] {
        evaluateOp("fill", 15,
                   {constantInput("shape", int32s({2})), constantInput("value", scalar(ElementType::int32, 1))},
                   {declared(ElementType::fp32, {2})});
    }));
    EXPECT_TRUE(failureOf([] {  // a negative dimension
        evaluateOp("fill", 15, {tensorInput("shape", ints(ElementType::int32, {2}, {2, -1}))},
                   {declared(ElementType::fp32, {-1, -1})});
    }));
}

// range_1d: ⌈(end − start)/step⌉ elements (none when negative), start + i·step; within 1e-6 of the
// double reference for floats, exact for int32.
TEST(CoremlCreationOps, Range1dCountsAndSteps) {
    struct RangeCase {
        ElementType type;
        double start, end, step;
    };
    // By hand: 5 to 0 by -2 gives ⌈2.5⌉ = 3 elements, 5, 3, 1; -3 to 4 by 3 gives ⌈7/3⌉ = 3,
    // namely -3, 0, 3. A step that points away from the end, or an end equal to the start, gives
    // none. 0.1f is slightly more than 0.1 as a double, so 1/0.1f falls just under 10 and rounds
    // up to 10.
    const RangeCase cases[] = {
        {ElementType::int32, 0, 5, 1},       {ElementType::int32, 5, 0, -2},  {ElementType::int32, 0, 5, -1},
        {ElementType::int32, -3, 4, 3},      {ElementType::int32, 7, 7, 1},   {ElementType::fp32, 0, 1, 0.1f},
        {ElementType::fp32, 2.5, -1, -0.75}, {ElementType::fp16, -1, 1, 0.5}, {ElementType::fp32, 1, 2, -0.5},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end) + " by " + std::to_string(c.step));
        // Start and end go in as tensors and the declared length is -1, so the number of elements
        // can only follow from the values at evaluation.
        const auto out = evaluateOp(
            "range_1d", 15,
            {tensorInput("start", scalar(c.type, c.start).tensor()), tensorInput("end", scalar(c.type, c.end).tensor()),
             constantInput("step", scalar(c.type, c.step))},
            {declared(c.type, {-1})});
        const double steps = std::ceil((c.end - c.start) / c.step);
        // The clamp comes before the cast because converting a negative double to size_t is
        // undefined: 0 to 5 by -1 gives -5 here, which must become 0.
        const auto count = static_cast<size_t>(std::max(0.0, steps));
        const auto got = creationNumbers(out[0]);
        // Stops the test on a wrong length, since the loop below indexes `got` up to `count`.
        ASSERT_EQ(got.size(), count);
        for (size_t i = 0; i < count; ++i)
            EXPECT_TRUE(kerneltest::within(got[i], c.start + static_cast<double>(i) * c.step, {1e-6, 0})) << i;
    }
    // Unlike the cases above, the step is a tensor here too, so a step of 0 reaches the op as a
    // computed value.
    const auto range = [](ElementType type, double start, double end, double step) {
        return evaluateOp(
            "range_1d", 15,
            {tensorInput("start", scalar(type, start).tensor()), tensorInput("end", scalar(type, end).tensor()),
             tensorInput("step", scalar(type, step).tensor())},
            {declared(type, {-1})});
    };
    struct Refusal {
        const char* what;
        ElementType type;
        double start, end, step;
        const char* fragment;
    };
    // Each refusal is tied to its reason by a piece of the message. A NaN end gives no length at
    // all, while an infinite end counts as too long. The whole int32 range would need 2147483647 +
    // 2147483648 = 4294967295 elements, a difference that int32 itself cannot hold.
    const Refusal refusals[] = {
        {"an int32 step of 0", ElementType::int32, 0, 5, 0, "step of 0"},
        {"a float step of 0", ElementType::fp32, 0, 5, 0, "step of 0"},
        {"a NaN end", ElementType::fp32, 0, NAN, 1, "no length"},
        {"an infinite end", ElementType::fp32, 0, INFINITY, 1, "limit"},
        {"2^40 elements", ElementType::fp32, 0, 0x1p40, 1, "limit"},
        {"the whole int32 range", ElementType::int32, -2147483648.0, 2147483647.0, 1, "limit"},
    };
    for (const Refusal& r : refusals) {
        const auto error = failureOf([&] { range(r.type, r.start, r.end, r.step); });
        // An assertion and not an expectation, because the next lines dereference `error`.
        ASSERT_TRUE(error) << r.what;
        EXPECT_NE(std::string(error->what()).find(r.fragment), std::string::npos) << error->what();
        EXPECT_NE(std::string(error->what()).find("`range_1d`"), std::string::npos) << error->what();
    }
    EXPECT_TRUE(failureOf([] {  // mixed types
        // Only the start is int32; the end, the step and the declared result agree on fp32, so the
        // mix of input types is the one thing to refuse.
        evaluateOp(
            "range_1d", 15,
            {constantInput("start", scalar(ElementType::int32, 0)), constantInput("end", scalar(ElementType::fp32, 3)),
             constantInput("step", scalar(ElementType::fp32, 1))},
            {declared(ElementType::fp32, {-1})});
    }));
}

// one_hot: out[p] = on when indices[p without the axis] = p[axis], else off; an index outside the size
// gives an all-off vector.
TEST(CoremlCreationOps, OneHotInsertsTheVectorAtTheAxis) {
    const Shape shape{2, 3};
    // With a size of 4 the valid indices are 0 to 3, so -1 and 4 both lie outside. The -1 shows
    // that a negative index does not count back from the end: its whole vector is expected to be
    // off.
    const Tensor indices = ints(ElementType::int32, shape, {0, 3, 1, -1, 2, 4});
    const int32_t size = 4;
    // An empty `on` or `off` leaves that input out and the check then expects 1 or 0. `type` is
    // the type of the values that are given and of the result; with neither given it is fp32.
    struct OneHotCase {
        int64_t axis;
        std::optional<double> on, off;
        ElementType type;
    };
    const OneHotCase cases[] = {
        {-1, std::nullopt, std::nullopt, ElementType::fp32},
        {0, 5, -2, ElementType::int32},
        {1, 0.5, 0.25, ElementType::fp16},
        {2, std::nullopt, 3, ElementType::int32},
        {-3, 1.5, std::nullopt, ElementType::fp32},
    };
    for (const OneHotCase& c : cases) {
        SCOPED_TRACE("axis " + std::to_string(c.axis));
        std::vector<OpInput> inputs{tensorInput("indices", indices),
                                    tensorInput("one_hot_vector_size", ints(ElementType::int32, {}, {size})),
                                    constantInput("axis", scalar(ElementType::int32, static_cast<double>(c.axis)))};
        if (c.on) inputs.push_back(constantInput("on_value", scalar(c.type, *c.on)));
        if (c.off) inputs.push_back(constantInput("off_value", scalar(c.type, *c.off)));
        // A negative axis counts over the three dimensions of the output, not the two of the
        // indices: -1 becomes 2 and -3 becomes 0.
        const int64_t axis = c.axis < 0 ? c.axis + 3 : c.axis;
        Shape outShape = shape;
        // Axis 0 gives {4, 2, 3}, axis 1 gives {2, 4, 3} and axis 2 gives {2, 3, 4}.
        outShape.insert(outShape.begin() + axis, size);
        const auto out = evaluateOp("one_hot", 15, inputs, {declared(c.type, outShape)});
        const auto got = creationNumbers(out[0]);
        ASSERT_EQ(out[0].tensor().shape(), outShape);
        for (int64_t i = 0; i < countOf(outShape); ++i) {
            // Splits an output coordinate into its place along the new axis and the place of the
            // index it belongs to; the position must be read before it is erased. For axis 1, {1,
            // 2, 1} has position 2 and leaves {1, 1}, which is element 1·3 + 1 = 4 of the indices.
            // That element holds 2, so the output is on.
            auto p = coordinates(i, outShape);
            const int64_t position = p[static_cast<size_t>(axis)];
            p.erase(p.begin() + axis);
            const bool hot = indices.number(creationIndex(p, shape)) == static_cast<double>(position);
            EXPECT_EQ(got[static_cast<size_t>(i)], hot ? c.on.value_or(1) : c.off.value_or(0)) << i;
        }
    }
    EXPECT_TRUE(failureOf([&] {  // a negative size
        evaluateOp(
            "one_hot", 15,
            {tensorInput("indices", indices), tensorInput("one_hot_vector_size", ints(ElementType::int32, {}, {-1}))},
            {declared(ElementType::fp32, {2, 3, -1})});
    }));
    EXPECT_TRUE(failureOf([&] {  // on and off of different types
        evaluateOp(
            "one_hot", 15,
            {tensorInput("indices", indices), constantInput("one_hot_vector_size", scalar(ElementType::int32, 4)),
             constantInput("on_value", scalar(ElementType::fp32, 1)),
             constantInput("off_value", scalar(ElementType::int32, 0))},
            {declared(ElementType::fp32, {2, 3, 4})});
    }));
}

// cumsum along each axis, inclusive and exclusive, forward and reversed: fp32 within 1e-5 of the double
// sum, int32 exact.
TEST(CoremlCreationOps, CumsumByAxisExclusiveAndReverse) {
    const Shape shape{2, 3, 4};
    // Covers 2 types × 3 axes × 2 × 2 flags, 24 runs in all. Axis -1 stands for the last of the
    // three dimensions.
    for (const ElementType type : {ElementType::fp32, ElementType::int32})
        for (int64_t axis : {0, 1, -1})
            for (bool exclusive : {false, true})
                for (bool reverse : {false, true}) {
                    SCOPED_TRACE(std::string(elementTypeName(type)) + " axis " + std::to_string(axis) +
                                 (exclusive ? " exclusive" : "") + (reverse ? " reverse" : ""));
                    const Tensor x = type == ElementType::int32
                                         ? ints(type, shape, kerneltest::intsFor(shape, 41, -9, 9))
                                         : floats(type, shape, kerneltest::valuesFor(shape, 43));
                    const auto out = evaluateOp(
                        "cumsum", 15,
                        {tensorInput("x", x),
                         constantInput("axis", scalar(ElementType::int32, static_cast<double>(axis))),
                         constantInput("exclusive", flag(exclusive)), constantInput("reverse", flag(reverse))},
                        {declared(type, shape)});
                    const auto got = creationNumbers(out[0]);
                    const auto a = static_cast<size_t>(axis < 0 ? axis + 3 : axis);
                    for (int64_t i = 0; i < x.count(); ++i) {
                        const auto p = coordinates(i, shape);
                        double want = 0;
                        for (int64_t l = 0; l < shape[a]; ++l) {
                            const bool counted =
                                reverse ? (exclusive ? l > p[a] : l >= p[a]) : (exclusive ? l < p[a] : l <= p[a]);
                            // A copy of the output's coordinates with only the summed axis
                            // replaced, so the other dimensions stay on the same line.
                            auto q = p;
                            q[a] = l;
                            if (counted) want += x.number(creationIndex(q, shape));
                        }
                        // The tolerance is absolute. Between whole numbers a difference below 1e-5
                        // can only be 0, which makes the same check exact for int32.
                        EXPECT_TRUE(kerneltest::within(got[static_cast<size_t>(i)], want, {1e-5, 0})) << i;
                    }
                }
}

// band_part keeps x where (lower < 0 or m − n ≤ lower) and (upper < 0 or n − m ≤ upper).
TEST(CoremlCreationOps, BandPartKeepsTheBand) {
    const Shape shape{2, 3, 4};
    // The values lie between 1 and 2, so none is 0 and a dropped element cannot pass for a kept
    // one.
    const Tensor x = floats(ElementType::fp32, shape, kerneltest::valuesFor(shape, 47, 1, 2));
    // On a 3×4 matrix {1, 0} keeps column 0 of row 0, columns 0 and 1 of row 1, and columns 1 and
    // 2 of row 2. {0, 0} keeps the diagonal alone and {-1, -1} keeps everything.
    const std::pair<int64_t, int64_t> bands[] = {{-1, -1}, {0, 0}, {1, 0}, {0, 2}, {-1, 1}, {2, -1}};
    for (const auto& [lower, upper] : bands) {
        SCOPED_TRACE(std::to_string(lower) + ", " + std::to_string(upper));
        std::vector<OpInput> inputs{tensorInput("x", x)};
        // A bound of -1 is mostly left out, so that the default is what gets tested: lower in {-1,
        // 1}, upper in {2, -1}. The pair {-1, -1} leaves out lower but passes upper as an explicit
        // -1, which has to mean the same as the default.
        if (lower != -1)
            inputs.push_back(constantInput("lower", scalar(ElementType::int32, static_cast<double>(lower))));
        if (upper != -1 || lower == -1)
            inputs.push_back(constantInput("upper", scalar(ElementType::int32, static_cast<double>(upper))));
        const auto got = creationNumbers(evaluateOp("band_part", 15, inputs, {declared(ElementType::fp32, shape)})[0]);
        for (int64_t i = 0; i < x.count(); ++i) {
            const auto p = coordinates(i, shape);
            // The band applies to the last two dimensions, row m and column n; p[0] only selects
            // one of the two matrices.
            const int64_t m = p[1], n = p[2];
            const bool kept = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
            EXPECT_EQ(got[static_cast<size_t>(i)], kept ? x.number(i) : 0.0) << i;
        }
    }
    // A tensor of rank 1 has no rows and columns to take a band from.
    EXPECT_TRUE(failureOf([] {
        evaluateOp("band_part", 15, {tensorInput("x", floats(ElementType::fp32, {3}, {}))},
                   {declared(ElementType::fp32, {3})});
    }));
}

// The reference order: NaN first (the extreme either way, as reduce_argmax counts it), then by value,
// ties by the lower index.
std::vector<int64_t> sortedPositions(const std::vector<double>& row, bool ascending) {
    // Starting from 0, 1, 2, … and sorting stably is what makes the lower index win a tie. For 3,
    // 1, 3, NaN, -2 the result is 3, 0, 2, 1, 4 descending and 3, 4, 1, 0, 2 ascending: NaN leads
    // both times and the two 3s keep their order.
    std::vector<int64_t> order(row.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t i, int64_t j) {
        const double a = row[static_cast<size_t>(i)], b = row[static_cast<size_t>(j)];
        // Decides the pairs where exactly one side is NaN. Two NaNs fall through to a comparison
        // that is false both ways, so they tie. Without this line NaN would tie with every number,
        // which breaks the strict weak ordering std::stable_sort requires.
        if (std::isnan(a) != std::isnan(b)) return std::isnan(a);
        return ascending ? a < b : a > b;
    });
    return order;
}

// topk by opset: iOS 15 two results; iOS 16 sort and return_indices; iOS 17 k = -1 and uint16 indices.
TEST(CoremlCreationOps, TopkFollowsItsOpsetVersions) {
    const Shape shape{2, 5};
    // Row 0 is 3, 1, 3, NaN, -2 and row 1 is 4, 4, -1, 0, 4, so NaN and ties both occur among the
    // chosen elements.
    const std::vector<float> values{3, 1, 3, NAN, -2, 4, 4, -1, 0, 4};
    const Tensor x = floats(ElementType::fp32, shape, values);
    // `k` is the value handed to the op, where -1 asks for the whole axis. `sorted` and
    // `returnIndices` are only passed from opset 16 on, so the opset 15 cases must keep both true.
    // A null `indexType` leaves the input out and int32 is expected.
    struct TopkCase {
        int opset;
        int64_t k;
        bool kComputed;
        int64_t axis;
        bool ascending, sorted, returnIndices;
        const char* indexType;
    };
    const TopkCase cases[] = {
        {15, 2, false, -1, false, true, true, nullptr}, {15, 3, true, 1, true, true, true, nullptr},
        {15, 1, false, 0, false, true, true, nullptr},  {16, 3, false, -1, false, false, true, nullptr},
        {16, 2, false, -1, true, true, false, nullptr}, {17, -1, false, -1, false, true, true, "uint16"},
        {17, -1, true, 0, true, false, true, "int32"},  {17, 0, false, -1, false, true, true, nullptr},
    };
    for (const TopkCase& c : cases) {
        SCOPED_TRACE("opset " + std::to_string(c.opset) + " k " + std::to_string(c.k) + " axis " +
                     std::to_string(c.axis));
        const auto axis = static_cast<size_t>(c.axis < 0 ? c.axis + 2 : c.axis);
        // Resolves -1 to the length of the axis: 5 along the last, 2 along the first. A k of 0
        // stays 0 and gives an empty result of shape {2, 0}.
        const int64_t k = c.k == -1 ? shape[axis] : c.k;
        std::vector<OpInput> inputs{tensorInput("x", x),
                                    c.kComputed
                                        ? tensorInput("k", ints(ElementType::int32, {}, {static_cast<int32_t>(c.k)}))
                                        : constantInput("k", scalar(ElementType::int32, static_cast<double>(c.k))),
                                    constantInput("axis", scalar(ElementType::int32, static_cast<double>(c.axis))),
                                    constantInput("ascending", flag(c.ascending))};
        // Passing these inputs at opset 15 would itself be refused, as the refusals below check.
        if (c.opset >= 16) {
            inputs.push_back(constantInput("sort", flag(c.sorted)));
            inputs.push_back(constantInput("return_indices", flag(c.returnIndices)));
        }
        if (c.indexType) inputs.push_back(constantInput("output_indices_dtype", Value(std::string(c.indexType))));
        const ElementType indexType =
            c.indexType && std::string(c.indexType) == "uint16" ? ElementType::uint16 : ElementType::int32;
        Shape outShape = shape;
        outShape[axis] = k;
        std::vector<ValueType> results{declared(ElementType::fp32, outShape)};
        // Without indices the op has a single result, so out[1] may only be read under the same
        // condition further down.
        if (c.returnIndices) results.push_back(declared(indexType, outShape));
        const auto out = evaluateOp("topk", c.opset, inputs, results);
        ASSERT_EQ(out.size(), results.size());
        const auto gotValues = creationNumbers(out[0]);
        // The tensor has rank 2, so 1 - axis is the other dimension, and `columns` counts the
        // lines to be ranked.
        const auto columns = shape[1 - axis];
        for (int64_t col = 0; col < columns; ++col) {
            std::vector<double> row;
            // Gathers one line out of the row-major values: neighbours lie 1 apart along axis 1
            // and 5 apart along axis 0.
            for (int64_t l = 0; l < shape[axis]; ++l)
                row.push_back(values[static_cast<size_t>(axis == 1 ? col * 5 + l : l * 5 + col)]);
            auto chosen = sortedPositions(row, c.ascending);
            // k does not exceed the length of the line in these cases, so this only cuts the order
            // down to its first k places.
            chosen.resize(static_cast<size_t>(k));
            // Without sorting, the same k elements are expected in the order of their positions.
            // For row 0 with k = 3, descending, the choice 3, 0, 2 becomes 0, 2, 3, and the values
            // read 3, 3, NaN.
            if (!c.sorted) std::sort(chosen.begin(), chosen.end());
            for (int64_t j = 0; j < k; ++j) {
                // The output is k long on the ranked axis, so lines along axis 1 now start k apart
                // rather than 5.
                const auto at = static_cast<size_t>(axis == 1 ? col * k + j : j * columns + col);
                const double want = row[static_cast<size_t>(chosen[static_cast<size_t>(j)])];
                // A tolerance of zero asks for the very same value. A plain equality check would
                // not do, because NaN is among the expected values and is unequal to itself.
                EXPECT_TRUE(kerneltest::within(gotValues[at], want, {0, 0})) << col << ", " << j;
                if (c.returnIndices) {
                    EXPECT_EQ(creationNumbers(out[1])[at], chosen[static_cast<size_t>(j)]);
                }
            }
        }
    }
    // Runs the op on `x` with nothing but the extra inputs, so k, the axis and the flags take
    // their defaults unless a refusal sets them.
    const auto topk = [&](int opset, std::vector<OpInput> extra, std::vector<ValueType> results) {
        std::vector<OpInput> inputs{tensorInput("x", x)};
        inputs.insert(inputs.end(), extra.begin(), extra.end());
        return evaluateOp("topk", opset, inputs, results);
    };
    // One element from each of the two rows, the shape that the default k of 1 gives along the
    // last axis.
    const ValueType one = declared(ElementType::fp32, {2, 1});
    const ValueType oneIndex = declared(ElementType::int32, {2, 1});
    EXPECT_FALSE(failureOf([&] { topk(15, {}, {one, oneIndex}); }));  // k = 1 by default
    struct Refusal {
        const char* what;
        int opset;
        std::vector<OpInput> extra;
        std::vector<ValueType> results;
    };
    // Each entry departs from the accepted call above. The int8 entry also declares its result as
    // int8, so that the index type itself is at fault and not a mismatch; the uint16 entry is the
    // reverse, a permitted type that the declaration contradicts. A k of 6 is one more than the
    // axis holds.
    const Refusal refusals[] = {
        {"sort before iOS 16", 15, {constantInput("sort", flag(true))}, {one, oneIndex}},
        {"one result while indices are returned", 16, {}, {one}},
        {"k = -1 before iOS 17", 16, {constantInput("k", scalar(ElementType::int32, -1))}, {one, oneIndex}},
        {"k = -2", 17, {constantInput("k", scalar(ElementType::int32, -2))}, {one, oneIndex}},
        {"k beyond the axis", 15, {tensorInput("k", ints(ElementType::int32, {}, {6}))}, {one, oneIndex}},
        {"computed k = -1 before iOS 17", 16, {tensorInput("k", ints(ElementType::int32, {}, {-1}))}, {one, oneIndex}},
        {"output_indices_dtype before iOS 17",
         16,
         {constantInput("output_indices_dtype", Value(std::string("int32")))},
         {one, oneIndex}},
        {"int8 indices",
         17,
         {constantInput("output_indices_dtype", Value(std::string("int8")))},
         {one, declared(ElementType::int8, {2, 1})}},
        {"indices declared int32 for uint16",
         17,
         {constantInput("output_indices_dtype", Value(std::string("uint16")))},
         {one, oneIndex}},
    };
    for (const Refusal& r : refusals) EXPECT_TRUE(failureOf([&] { topk(r.opset, r.extra, r.results); })) << r.what;
}

// argsort is stable: equal values keep their order; NaN counts as the extreme.
TEST(CoremlCreationOps, ArgsortIsStable) {
    const Shape shape{3, 4};
    // By rows: 2, -1, 2, 0 sorts to 1, 3, 0, 2 ascending and 0, 2, 3, 1 descending; NaN, 5, 5, NaN
    // gives 0, 3, 1, 2 both ways; the equal row must come back as 0, 1, 2, 3. All these values are
    // exact in fp16, so the reference can rank the float originals.
    const std::vector<float> values{2, -1, 2, 0, NAN, 5, 5, NAN, 1, 1, 1, 1};
    for (bool ascending : {false, true})
        for (int64_t axis : {-1, 0}) {
            SCOPED_TRACE(std::string(ascending ? "ascending" : "descending") + " axis " + std::to_string(axis));
            std::vector<OpInput> inputs{tensorInput("x", floats(ElementType::fp16, shape, values)),
                                        constantInput("axis", scalar(ElementType::int32, static_cast<double>(axis)))};
            // Left out when false, so the descending runs test the default.
            if (ascending) inputs.push_back(constantInput("ascending", flag(true)));
            const auto got =
                creationNumbers(evaluateOp("argsort", 15, inputs, {declared(ElementType::int32, shape)})[0]);
            const auto a = static_cast<size_t>(axis < 0 ? 1 : 0);
            const int64_t columns = shape[1 - a];
            for (int64_t col = 0; col < columns; ++col) {
                std::vector<double> row;
                for (int64_t l = 0; l < shape[a]; ++l)
                    row.push_back(values[static_cast<size_t>(a == 1 ? col * 4 + l : l * 4 + col)]);
                const auto order = sortedPositions(row, ascending);
                for (int64_t j = 0; j < shape[a]; ++j)
                    EXPECT_EQ(got[static_cast<size_t>(a == 1 ? col * 4 + j : j * 4 + col)],
                              order[static_cast<size_t>(j)]);
            }
        }
    // No axis and no direction are given: the largest value, 9 at index 3, comes first, then the
    // two 7s at 0 and 2 in their original order, then -3.
    const auto ints32 =
        creationNumbers(evaluateOp("argsort", 15, {tensorInput("x", ints(ElementType::int32, {4}, {7, -3, 7, 9}))},
                                   {declared(ElementType::int32, {4})})[0]);
    EXPECT_EQ(ints32, (std::vector<double>{3, 0, 2, 1}));
}

// non_zero lists the coordinates of every non-zero element row-major: NaN counts, -0 does not.
TEST(CoremlCreationOps, NonZeroListsCoordinates) {
    // The number of rows depends on the values and is declared -1; the number of columns is the
    // rank of `x`. The lambda returns the tensor by value, so it outlives the temporary vector of
    // results.
    const auto run = [](const Tensor& x) {
        return evaluateOp("non_zero", 15, {tensorInput("x", x)}, {declared(ElementType::int32, {-1, x.rank()})})[0]
            .tensor();
    };
    const Tensor floatsIn = floats(ElementType::fp32, {2, 3}, {0, NAN, -0.0f, 2, 0, -1});
    const Tensor out = run(floatsIn);
    EXPECT_EQ(out.shape(), (Shape{3, 2}));
    // Three pairs laid end to end: NaN at (0, 1), 2 at (1, 0) and -1 at (1, 2).
    EXPECT_EQ(creationNumbers(out), (std::vector<double>{0, 1, 1, 0, 1, 2}));
    EXPECT_EQ(creationNumbers(run(bools({4}, {1, 0, 0, 1}))), (std::vector<double>{0, 3}));
    // With nothing to list there are 0 rows, but the 2 columns for the rank remain.
    EXPECT_EQ(run(ints(ElementType::int32, {2, 2}, {0, 0, 0, 0})).shape(), (Shape{0, 2}));
    EXPECT_EQ(run(ints(ElementType::int8, {2, 1, 2}, {0, 5, -5, 0})).shape(), (Shape{2, 3}));
}

// Sizes computed from values that break the caps are refused before any allocation: each run, in a
// child held to 64 MiB of growth, fails with an MLModelError naming the op.
TEST(CoremlCreationOps, SizesBeyondTheCapsAreRefusedBeforeAllocating) {
    using namespace std::chrono_literals;
    struct CapCase {
        const char* op;
        int opset;
        std::vector<OpInput> inputs;
        ValueType result;
        // Past the element cap, or a shape no program may have: malformed; past the runtime's 4 GiB of
        // one tensor: a limit of this runtime.
        MLModelError::Kind kind = MLModelError::Kind::generic;
    };
    const Tensor wide = ints(ElementType::int32, {1 << 16}, {});
    // 65536 × 65536 is 2^32 elements, reached by fill through its shape and by one_hot through
    // 65536 indices of size 65536. The single dimension 2147483647 passes the element cap but
    // takes 2147483647 · 4 bytes, nearly 8 GiB as fp32, hence the other error kind.
    const CapCase cases[] = {
        {"fill",
         15,
         {tensorInput("shape", ints(ElementType::int32, {2}, {65536, 65536}))},
         declared(ElementType::fp32, {-1, -1})},
        {"fill",
         15,
         {tensorInput("shape", ints(ElementType::int32, {1}, {2147483647}))},
         declared(ElementType::fp32, {-1}),
         MLModelError::Kind::resourceLimit},
        {"fill",
         15,
         // No declared type reaches rank 17: the shape's value alone is past the cap.
         {tensorInput("shape", ints(ElementType::int32, {17}, std::vector<int32_t>(17, 1)))},
         declared(ElementType::fp32, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1})},
        {"fill_like",
         16,
         {tensorInput("ref_tensor", ints(ElementType::int32, {0}, {}))},
         declared(ElementType::fp32, {0})},
        {"one_hot",
         15,
         {tensorInput("indices", wide), tensorInput("one_hot_vector_size", ints(ElementType::int32, {}, {1 << 16}))},
         declared(ElementType::fp32, {-1, -1})},
        {"range_1d",
         15,
         {tensorInput("start", scalar(ElementType::fp32, 0).tensor()),
          tensorInput("end", scalar(ElementType::fp32, 0x1p40).tensor()),
          tensorInput("step", scalar(ElementType::fp32, 1).tensor())},
         declared(ElementType::fp32, {-1})},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.op);
        const bool fits = std::string(c.op) == "fill_like";  // an empty reference: the control case
        const auto outcome = testsupport::runInChild(
            [&] {
                // The child reports by its exit value: 0 for the expected outcome, 2 for an
                // MLModelError of another kind or without the op's name, and 1 if an op that
                // should refuse ran to the end.
                try {
                    evaluateOp(c.op, c.opset, c.inputs, {c.result});
                } catch (const MLModelError& e) {
                    const std::string message = e.what();
                    // The backquotes are part of the search, so a message about `fill_like` cannot
                    // stand in for one about `fill`.
                    const std::string quoted = std::string("`").append(c.op).append("`");
                    return message.find(quoted) != std::string::npos && e.kind() == c.kind ? 0 : 2;
                }
                return fits ? 0 : 1;
            },
            {.residentGrowthBytes = int64_t{64} << 20, .timeout = 60s});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

// Empty tensors whose other dimensions are absurd (each within the caps): every op returns at once
// instead of looping over the product of the non-empty dimensions (2^60 and more); the child is
// given a minute for all of them.
TEST(CoremlCreationOps, EmptyTensorsOfAbsurdShapesAreDoneAtOnce) {
    using namespace std::chrono_literals;
    // 2^30 fits an int32, which one_hot needs for its size input, and huge · huge · 4 = 2^62 still
    // fits an int64.
    const int64_t huge = int64_t{1} << 30;
    const auto empty = [](ElementType type, Shape shape) { return Tensor::make(type, std::move(shape)); };
    const auto axis = [](int64_t a) {
        return constantInput("axis", scalar(ElementType::int32, static_cast<double>(a)));
    };
    struct EmptyCase {
        const char* op;
        std::vector<OpInput> inputs;
        Shape out;
    };
    // The zero sits in different places: behind the axis for gather, scatter and one_hot, on the
    // axis itself for cumsum and argsort, and in the matrix columns for band_part. Checking only
    // the length of the axis would thus miss some of them.
    const EmptyCase cases[] = {
        {"gather",
         {tensorInput("x", empty(ElementType::fp32, {huge, huge, 4, 0})),
          tensorInput("indices", ints(ElementType::int32, {4}, {0, 1, 2, 3})), axis(2)},
         {huge, huge, 4, 0}},
        {"gather_along_axis",
         {tensorInput("x", empty(ElementType::fp32, {huge, 4, 0})),
          tensorInput("indices", empty(ElementType::int32, {huge, 4, 0})), axis(1)},
         {huge, 4, 0}},
        {"scatter",
         {tensorInput("data", empty(ElementType::fp32, {huge, 4, 0})),
          tensorInput("indices", ints(ElementType::int32, {4}, {0, 1, 2, 3})),
          tensorInput("updates", empty(ElementType::fp32, {huge, 4, 0})), axis(1)},
         {huge, 4, 0}},
        {"cumsum", {tensorInput("x", empty(ElementType::fp32, {huge, 0, huge})), axis(1)}, {huge, 0, huge}},
        {"band_part", {tensorInput("x", empty(ElementType::fp32, {huge, huge, 0}))}, {huge, huge, 0}},
        {"argsort", {tensorInput("x", empty(ElementType::fp32, {huge, 0, huge})), axis(1)}, {huge, 0, huge}},
        {"one_hot",
         {tensorInput("indices", empty(ElementType::int32, {huge, 0})),
          constantInput("one_hot_vector_size", scalar(ElementType::int32, static_cast<double>(huge))), axis(1)},
         {huge, huge, 0}},
    };
    const auto outcome = testsupport::runInChild(
        [&] {
            for (const EmptyCase& c : cases) {
                // argsort returns positions, so its result is int32 even though its input is fp32;
                // the other ops here give fp32.
                const ElementType type = std::string(c.op) == "argsort" ? ElementType::int32 : ElementType::fp32;
                const auto out = evaluateOp(c.op, 15, c.inputs, {declared(type, c.out)});
                // Having no elements does not excuse a wrong shape: the huge dimensions must come
                // through unchanged.
                if (out[0].tensor().shape() != c.out) return 1;
            }
            return 0;
        },
        {.residentGrowthBytes = int64_t{64} << 20, .timeout = 60s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
