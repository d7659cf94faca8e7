// The rearranging layout ops through the op harness, each against a reference written here from its
// definition (the element each output position takes): reverse, reverse_sequence, tile, pad in its
// three modes, flatten2d, depth_to_space, space_to_depth, pixel_shuffle and sliding_windows. They move
// elements without arithmetic, so every table compares exactly. Each op keeps one definition from
// iOS 15 on; the tables run at both ends of the opsets.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <climits>
#include <functional>

namespace {

using namespace optest;

// Distinct values of any type the layout ops move (bool alternates with the seed's pattern).
Tensor rearrangeInput(ElementType type, const Shape& shape, uint32_t seed) {
    // The bounds of ±100 also fit int8, the narrowest integer type in these tables, so one range
    // serves every integer type.
    switch (storageOf(type)) {
        case Storage::float32: return floats(type, shape, kerneltest::valuesFor(shape, seed, -100, 100));
        case Storage::boolean: {
            std::vector<uint8_t> bits;
            for (int32_t v : kerneltest::intsFor(shape, seed, 0, 1)) bits.push_back(static_cast<uint8_t>(v));
            return bools(shape, bits);
        }
        default: return ints(type, shape, kerneltest::intsFor(shape, seed, -100, 100));
    }
}

// Row-major index of coordinates c, folding one dimension at a time: {1, 2} in shape {2, 3} gives
// 1, then 1 · 3 + 2 = 5. Rank 0 gives 0, the single element of a scalar. Nothing is range-checked
// here, so c must have the rank of `shape` and lie inside it.
int64_t rearrangeLinear(const std::vector<int64_t>& c, const Shape& shape) {
    int64_t index = 0;
    for (size_t d = 0; d < shape.size(); ++d) index = index * shape[d] + c[d];
    return index;
}

// The output of shape `outShape` whose element at coordinates c is x at source(c), or `fill` when the
// source gives no coordinates.
std::vector<float> rearrangeReference(
    const Tensor& x, const Shape& outShape,
    const std::function<std::optional<std::vector<int64_t>>(const std::vector<int64_t>&)>& source, float fill = 0) {
    std::vector<float> out;
    // Walks the output in row-major order, the order in which the tests list the op's elements. A
    // shape with a zero dimension has no positions, so `source` is not called and the result is
    // empty.
    for (int64_t i = 0; i < countOf(outShape); ++i) {
        const auto from = source(coordinates(i, outShape));
        // The index is taken in x's shape, not the output's: `source` returns coordinates of x,
        // which may differ in rank from the ones it was given, as in the sliding windows test. The
        // values are small integers or started as floats, so the cast to float does not blur them.
        out.push_back(from ? static_cast<float>(x.number(rearrangeLinear(*from, x.shape()))) : fill);
    }
    return out;
}

// The op's single result, checked to have `outShape` and x's type.
Tensor rearrangeRun(const std::string& op, int opset, const std::vector<OpInput>& inputs, ElementType type,
                    const Shape& outShape) {
    Tensor out = evaluateOp(op, opset, inputs, {declared(type, outShape)})[0].tensor();
    // The declared type given to evaluateOp is a request; these checks hold the tensor that came
    // back to it. They do not stop the test, so the caller still compares the elements and reports
    // both differences.
    EXPECT_EQ(out.shape(), outShape);
    EXPECT_EQ(out.type(), type);
    return out;
}

// x declared with every dimension unknown, so that only the prediction sees its shape.
OpInput rearrangeFlexibleInput(const std::string& name, const Tensor& x) {
    OpInput input = tensorInput(name, x);
    // The parentheses matter: Shape(rank, -1) is rank copies of −1, whereas braces would make a
    // list of two numbers. Only the declaration changes; the input still carries x with its real
    // shape.
    input.types = {declared(x.type(), Shape(static_cast<size_t>(x.rank()), -1))};
    return input;
}

// True only for a generic error. A body that succeeds gives false, and so does an error of another
// kind, such as an unavailable backend.
bool rearrangeRefusedByOp(const std::string& op, const std::function<void()>& body) {
    const auto error = failureOf(body);
    if (!error) return false;
    // The op's name must appear in backticks in the message. Without this, a refusal raised
    // elsewhere in the program would pass for the one under test. A missing name fails the test
    // here and does not alter the returned value.
    EXPECT_NE(std::string(error->what()).find("`" + op + "`"), std::string::npos) << error->what();
    return error->kind() == MLModelError::Kind::generic;
}

TEST(CoremlRearrangeOps, ReverseReadsTheListedAxesBackwards) {
    struct ReverseCase {
        ElementType type;
        Shape shape;
        // An absent list and an empty one mean opposite things, which is why this is an optional
        // vector: absent reverses every axis, empty reverses none.
        std::optional<std::vector<int32_t>> axes;  // none: every axis
        int opset;
    };
    const ReverseCase cases[] = {
        {ElementType::fp32, {2, 3, 4}, std::nullopt, 15},
        {ElementType::fp16, {2, 3, 4}, std::vector<int32_t>{-1}, 18},
        {ElementType::int32, {3, 1, 5}, std::vector<int32_t>{0, 2}, 15},
        {ElementType::boolean, {4, 3}, std::vector<int32_t>{1}, 17},
        {ElementType::int8, {5}, std::vector<int32_t>{}, 16},  // no axis: x as it is
        {ElementType::fp32, {2, 0, 3}, std::nullopt, 15},
    };
    for (const ReverseCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " opset " + std::to_string(c.opset));
        const Tensor x = rearrangeInput(c.type, c.shape, 11);
        std::vector<OpInput> inputs{tensorInput("x", x)};
        // Starts as all true when the axes are absent and as all false when they are given, in
        // which case the loop below switches on the listed ones.
        std::vector<bool> reversed(c.shape.size(), !c.axes);
        if (c.axes) {
            inputs.push_back(constantInput("axes", int32s(*c.axes)));
            // A negative axis counts from the end: −1 at rank 3 is axis 2.
            for (int32_t a : *c.axes) reversed[static_cast<size_t>(a < 0 ? a + x.rank() : a)] = true;
        }
        const Tensor out = rearrangeRun("reverse", c.opset, inputs, c.type, c.shape);
        // The coordinates are taken by value so that they can be rewritten in place. On an axis of
        // length 4, output positions 0, 1, 2, 3 read 3, 2, 1, 0. The rewrite is its own inverse,
        // so it does not matter whether it is read as output to source or the other way.
        EXPECT_EQ(elements(out), rearrangeReference(x, c.shape, [&](std::vector<int64_t> at) {
                      for (size_t d = 0; d < at.size(); ++d)
                          if (reversed[d]) at[d] = c.shape[d] - 1 - at[d];
                      return std::optional(at);
                  }));
    }
    const Tensor x = rearrangeInput(ElementType::fp32, {2, 3}, 12);
    // Axis 2 does not exist at rank 2, where the valid range is −2 to 1.
    EXPECT_TRUE(rearrangeRefusedByOp("reverse", [&] {
        evaluateOp("reverse", 15, {tensorInput("x", x), constantInput("axes", int32s({2}))},
                   {declared(ElementType::fp32, {2, 3})});
    }));
    EXPECT_TRUE(rearrangeRefusedByOp("reverse", [&] {  // axes computed at prediction
        evaluateOp("reverse", 15, {tensorInput("x", x), tensorInput("axes", ints(ElementType::int32, {1}, {0}))},
                   {declared(ElementType::fp32, {2, 3})});
    }));
}

// reverse_sequence reverses the first lengths[b] elements along seq_axis of batch b; lengths of 0 and
// of the whole axis, either axis order, negative axes, lengths constant or computed.
TEST(CoremlRearrangeOps, ReverseSequenceReversesEachBatchsPrefix) {
    // `computed` passes the lengths as an ordinary input, whose values appear only at prediction,
    // instead of as a constant known at load. TileCase and PadCase use their flag the same way.
    struct SequenceCase {
        ElementType type;
        Shape shape;
        int32_t seqAxis, batchAxis;
        std::vector<int32_t> lengths;
        bool computed;
        int opset;
    };
    const SequenceCase cases[] = {
        {ElementType::fp32, {3, 5}, 1, 0, {0, 3, 5}, false, 15},
        {ElementType::int32, {4, 2, 3}, 0, 1, {4, 1}, true, 18},
        {ElementType::fp16, {2, 3, 6}, -1, -3, {2, 6}, true, 16},
        {ElementType::boolean, {2, 4, 3}, 1, 2, {1, 4, 2}, false, 17},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " opset " + std::to_string(c.opset));
        const Tensor x = rearrangeInput(c.type, c.shape, 21);
        const Tensor lengths = ints(ElementType::int32, {static_cast<int64_t>(c.lengths.size())}, c.lengths);
        // The reference indexes coordinates directly, so both axes are made non-negative here; the
        // op is still given them as written in the table.
        const auto seq = static_cast<size_t>(c.seqAxis < 0 ? c.seqAxis + x.rank() : c.seqAxis);
        const auto batch = static_cast<size_t>(c.batchAxis < 0 ? c.batchAxis + x.rank() : c.batchAxis);
        const Tensor out = rearrangeRun(
            "reverse_sequence", c.opset,
            {tensorInput("x", x), c.computed ? tensorInput("lengths", lengths) : constantInput("lengths", lengths),
             constantInput("seq_axis", scalar(ElementType::int32, c.seqAxis)),
             constantInput("batch_axis", scalar(ElementType::int32, c.batchAxis))},
            c.type, c.shape);
        EXPECT_EQ(elements(out), rearrangeReference(x, c.shape, [&](std::vector<int64_t> at) {
                      // Each batch uses its own length. With a length of 3 on an axis of 5,
                      // positions 0, 1, 2 read 2, 1, 0 while 3 and 4 stay in place. A length of 0
                      // moves nothing, since no position is below it.
                      const int64_t length = c.lengths[static_cast<size_t>(at[batch])];
                      if (at[seq] < length) at[seq] = length - 1 - at[seq];
                      return std::optional(at);
                  }));
    }
    // Lengths beyond the axis, negative or of another count, and one axis for both: refused at load when
    // constant, at prediction when computed, never read outside x.
    const Tensor x = rearrangeInput(ElementType::fp32, {2, 3}, 22);
    // x is {2, 3} and the batch axis is fixed at 0, so a valid call has exactly two lengths, each
    // from 0 to 3, with sequence axis 1. Each call below breaks one of these conditions.
    const auto run = [&](std::vector<int32_t> lengths, bool computed, int32_t seqAxis) {
        const Tensor l = ints(ElementType::int32, {static_cast<int64_t>(lengths.size())}, lengths);
        evaluateOp("reverse_sequence", 15,
                   {tensorInput("x", x), computed ? tensorInput("lengths", l) : constantInput("lengths", l),
                    constantInput("seq_axis", scalar(ElementType::int32, seqAxis)),
                    constantInput("batch_axis", scalar(ElementType::int32, 0))},
                   {declared(ElementType::fp32, {2, 3})});
    };
    for (bool computed : {false, true}) {
        EXPECT_TRUE(rearrangeRefusedByOp("reverse_sequence", [&] { run({1, 4}, computed, 1); })) << computed;
        EXPECT_TRUE(rearrangeRefusedByOp("reverse_sequence", [&] { run({-1, 2}, computed, 1); })) << computed;
        EXPECT_TRUE(rearrangeRefusedByOp("reverse_sequence", [&] { run({1, 2, 3}, computed, 1); })) << computed;
    }
    // Axis 0 is the batch axis itself, and −2 is the same axis at rank 2. The second call shows
    // that the axes are compared after negative ones are resolved, not as written.
    EXPECT_TRUE(rearrangeRefusedByOp("reverse_sequence", [&] { run({1, 1}, false, 0); }));
    EXPECT_TRUE(rearrangeRefusedByOp("reverse_sequence", [&] { run({1, 1}, false, -2); }));
}

// tile repeats dimension i reps[i] times: out[c] = x[c mod shape]; reps of 0, constant or computed.
TEST(CoremlRearrangeOps, TileRepeatsEachDimension) {
    struct TileCase {
        ElementType type;
        Shape shape;
        std::vector<int32_t> reps;
        bool computed;
        int opset;
    };
    // The row with a repetition of 0 yields an empty {0, 4} result, and the last row tiles a
    // scalar with an empty list of repetitions.
    const TileCase cases[] = {
        {ElementType::fp32, {2, 3}, {2, 1}, false, 15},       {ElementType::fp16, {2, 3}, {1, 3}, true, 18},
        {ElementType::int8, {1, 2, 2}, {3, 2, 2}, false, 17}, {ElementType::boolean, {3}, {4}, true, 15},
        {ElementType::int32, {2, 2}, {0, 2}, false, 16},      {ElementType::fp32, {}, {}, false, 15},
    };
    for (const TileCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " opset " + std::to_string(c.opset));
        const Tensor x = rearrangeInput(c.type, c.shape, 31);
        const Tensor reps = ints(ElementType::int32, {static_cast<int64_t>(c.reps.size())}, c.reps);
        Shape outShape;
        // Needs one repetition per dimension: {1, 2, 2} with {3, 2, 2} gives {3, 4, 4}.
        for (size_t d = 0; d < c.shape.size(); ++d) outShape.push_back(c.shape[d] * c.reps[d]);
        const Tensor out =
            rearrangeRun("tile", c.opset,
                         {tensorInput("x", x), c.computed ? tensorInput("reps", reps) : constantInput("reps", reps)},
                         c.type, outShape);
        EXPECT_EQ(elements(out), rearrangeReference(x, outShape, [&](std::vector<int64_t> at) {
                      // On a dimension of 3, output position 7 reads 7 % 3 = 1. The modulus is
                      // never 0, because no shape in the table has an empty dimension; a
                      // repetition of 0 empties the output instead, and then there is no position
                      // to map.
                      for (size_t d = 0; d < at.size(); ++d) at[d] %= c.shape[d];
                      return std::optional(at);
                  }));
    }
    // Reps of another count or negative, and results beyond the caps (one dimension past 2³¹ − 1
    // elements, or all of them together): refused at load when x's shape and the reps are known there,
    // else at prediction before the result is made.
    const Tensor x = rearrangeInput(ElementType::fp32, {2, 3}, 32);
    // With x of {2, 3}: 2 · 2³⁰ = 2³¹ is one more than a dimension may hold. Two repetitions of
    // 2²⁰ give 2²¹ and 3 · 2²⁰, which fit one by one but multiply to 3 · 2⁴¹. The last row's
    // total, about 2.8 · 10¹⁹, does not even fit in 64 bits, so a count that is multiplied first
    // and checked afterwards would already have overflowed.
    const std::vector<int32_t> refusals[] = {{2}, {1, -1}, {1 << 30, 1}, {1 << 20, 1 << 20}, {INT32_MAX, INT32_MAX}};
    for (const auto& reps : refusals)
        for (int placement = 0; placement < 3; ++placement)
            EXPECT_TRUE(rearrangeRefusedByOp(
                "tile",
                [&] {
                    const Tensor r = ints(ElementType::int32, {static_cast<int64_t>(reps.size())}, reps);
                    evaluateOp("tile", 15,
                               {placement == 2 ? rearrangeFlexibleInput("x", x) : tensorInput("x", x),
                                placement == 1 ? tensorInput("reps", r) : constantInput("reps", r)},
                               {declared(ElementType::fp32, {-1, -1})});
                }))
                << reps[0] << " placement " << placement;
}

// pad's source positions along one dimension of length n, built as the modes describe them: -1 for the
// constant, the mirror without the edge, or copies of the edge.
std::vector<int64_t> rearrangePadIndexRow(int64_t n, int64_t before, int64_t after, const std::string& mode) {
    // The row has before + n + after entries, so its length is also the padded size of the
    // dimension. For n = 4 with 3 on both sides, reflect gives 3 2 1, 0 1 2 3, 2 1 0. The entries
    // are valid positions only while reflect pads stay at or below n − 1; PadInItsThreeModes keeps
    // to that.
    std::vector<int64_t> row;
    // Counts down because the entry furthest from the edge comes first: a reflect pad of 2 reads
    // positions 2, 1 and then meets 0, which is not repeated.
    for (int64_t k = before; k >= 1; --k) row.push_back(mode == "constant" ? -1 : mode == "reflect" ? k : 0);
    for (int64_t i = 0; i < n; ++i) row.push_back(i);
    // After the end the mirror starts at n − 2, one short of the last element, whereas replicate
    // repeats n − 1.
    for (int64_t k = 1; k <= after; ++k) row.push_back(mode == "constant" ? -1 : mode == "reflect" ? n - 1 - k : n - 1);
    return row;
}

// pad over its three modes with pads up to the limits (reflect size − 1, replicate size), pads on the
// last N dimensions as constants or on all of them computed, and constant_val.
TEST(CoremlRearrangeOps, PadInItsThreeModes) {
    struct PadCase {
        ElementType type;
        Shape shape;
        std::vector<int32_t> pads;
        std::string mode;  // empty: absent (constant)
        std::optional<float> constant;
        bool computed;
        int opset;
    };
    // Some rows sit on the edge of what is allowed: reflect pads of 3 on a dimension of 4,
    // replicate pads of 3 on a dimension of 3, and reflect on dimensions of 1 with no padding at
    // all. The reflect row with a constant of 9 expects the constant to have no effect, since
    // reflect rows hold no −1.
    const PadCase cases[] = {
        {ElementType::fp32, {2, 4}, {1, 2}, "", std::nullopt, false, 15},
        {ElementType::fp16, {2, 3, 4}, {0, 1, 2, 0}, "constant", 7.5f, false, 18},
        {ElementType::fp32, {2, 3}, {1, 0, 2, 3}, "constant", -1.0f, true, 16},
        {ElementType::fp32, {2, 4}, {3, 3}, "reflect", std::nullopt, false, 15},
        {ElementType::fp16, {3, 3, 2}, {2, 1, 1, 0}, "reflect", std::nullopt, false, 17},
        {ElementType::fp32, {3, 5}, {1, 2, 4, 0}, "reflect", 9.0f, true, 15},
        {ElementType::fp32, {2, 3}, {3, 3}, "replicate", std::nullopt, false, 16},
        {ElementType::fp16, {1, 2, 3}, {1, 1, 0, 2, 3, 0}, "replicate", std::nullopt, true, 18},
        {ElementType::fp32, {1, 1}, {0, 0}, "reflect", std::nullopt, false, 15},
    };
    for (const PadCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " " + c.mode + " opset " + std::to_string(c.opset));
        const Tensor x = rearrangeInput(c.type, c.shape, 41);
        const Tensor pads = ints(ElementType::int32, {static_cast<int64_t>(c.pads.size())}, c.pads);
        std::vector<OpInput> inputs{tensorInput("x", x),
                                    c.computed ? tensorInput("pad", pads) : constantInput("pad", pads)};
        // Leaving the mode out, rather than passing "constant", is what tests the op's default.
        if (!c.mode.empty()) inputs.push_back(constantInput("mode", Value(c.mode)));
        if (c.constant) inputs.push_back(constantInput("constant_val", scalar(c.type, *c.constant)));
        // The pads are (before, after) pairs for the last dimensions. For {2, 3, 4} and pads {0,
        // 1, 2, 0}, first is 1: dimension 0 is untouched, dimension 1 gets one element after and
        // dimension 2 two before, giving {2, 4, 6}.
        const size_t first = c.shape.size() - c.pads.size() / 2;
        std::vector<std::vector<int64_t>> rows;
        Shape outShape;
        for (size_t d = 0; d < c.shape.size(); ++d) {
            const int64_t before = d < first ? 0 : c.pads[2 * (d - first)];
            const int64_t after = d < first ? 0 : c.pads[2 * (d - first) + 1];
            // The rows serve twice: their lengths give the expected shape here, and their entries
            // give the source of each element below.
            rows.push_back(rearrangePadIndexRow(c.shape[d], before, after, c.mode.empty() ? "constant" : c.mode));
            outShape.push_back(static_cast<int64_t>(rows.back().size()));
        }
        const Tensor out = rearrangeRun("pad", c.opset, inputs, c.type, outShape);
        EXPECT_EQ(elements(out), rearrangeReference(
                                     x, outShape,
                                     [&](std::vector<int64_t> at) -> std::optional<std::vector<int64_t>> {
                                         for (size_t d = 0; d < at.size(); ++d) {
                                             // Each dimension is looked up separately, so a corner
                                             // in the reflect or replicate modes combines two
                                             // lookups. In constant mode a single −1 is enough to
                                             // make the whole element the fill value, whatever the
                                             // other dimensions say.
                                             at[d] = rows[d][static_cast<size_t>(at[d])];
                                             if (at[d] < 0) return std::nullopt;
                                         }
                                         return at;
                                     },
                                     c.constant.value_or(0)));
    }
}

// A reflection beyond size − 1, a replication beyond size, negative or odd pads, pads for more
// dimensions than x has, a computed pad short of every dimension, an unknown mode and a constant of
// another type: refused naming the op, at load when the pads and x's shape are known there, else at
// prediction, before anything is read.
TEST(CoremlRearrangeOps, PadBeyondItsModesLimitIsRefused) {
    const Tensor x = rearrangeInput(ElementType::fp32, {2, 3}, 42);
    // `flexible` hides x's shape until prediction and `computed` hides the pads, so the rows reach
    // the same limits both at load and at prediction.
    struct Refusal {
        const char* what;
        std::vector<int32_t> pads;
        std::string mode;
        bool computed;
        bool flexible;
    };
    // x is {2, 3}, so on the last dimension reflect allows at most 2 and replicate at most 3, and
    // on the first dimension reflect allows 1. The pads of the oversized rows are mostly one past
    // those limits; the first number of a two-element list belongs to the last dimension.
    const Refusal refusals[] = {
        {"reflect of size", {0, 3}, "reflect", false, false},
        {"reflect of size, x flexible", {3, 0}, "reflect", false, true},
        {"reflect of size, computed", {0, 0, 0, 3}, "reflect", true, false},
        {"reflect of size on the first dimension", {2, 0, 0, 0}, "reflect", true, true},
        {"replicate of size + 1", {4, 0}, "replicate", false, true},
        {"replicate, computed", {3, 0, 0, 0}, "replicate", true, false},
        {"a negative pad", {-1, 2}, "constant", false, false},
        {"a negative computed pad", {0, 0, 0, -1}, "constant", true, true},
        {"an odd count", {1, 2, 3}, "constant", false, false},
        {"three dimensions of rank 2", {1, 1, 1, 1, 1, 1}, "constant", false, false},
        {"a computed pad short of rank", {1, 1}, "constant", true, false},
        {"an unknown mode", {1, 1}, "symmetric", false, false},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const Tensor pads = ints(ElementType::int32, {static_cast<int64_t>(r.pads.size())}, r.pads);
        EXPECT_TRUE(rearrangeRefusedByOp("pad", [&] {
            // A computed pad is declared with an unknown length as well as unknown values, so even
            // a wrong count can be found only at prediction. The result is declared with unknown
            // dimensions so that the declaration does not itself contradict the padded shape.
            evaluateOp("pad", 15,
                       {r.flexible ? rearrangeFlexibleInput("x", x) : tensorInput("x", x),
                        r.computed ? rearrangeFlexibleInput("pad", pads) : constantInput("pad", pads),
                        constantInput("mode", Value(r.mode))},
                       {declared(ElementType::fp32, {-1, -1})});
        }));
    }
    EXPECT_TRUE(rearrangeRefusedByOp("pad", [&] {  // a dimension of 1 has nothing to mirror
        evaluateOp("pad", 15,
                   {rearrangeFlexibleInput("x", rearrangeInput(ElementType::fp32, {1, 3}, 43)),
                    constantInput("pad", int32s({1, 0, 0, 0})), constantInput("mode", Value(std::string("reflect")))},
                   {declared(ElementType::fp32, {-1, -1})});
    }));
    // All but the constant's type is valid here: padding the dimension of 3 by one on each side
    // gives the declared {2, 5}. An fp16 constant for an fp32 x is thus the one reason to refuse.
    EXPECT_TRUE(rearrangeRefusedByOp("pad", [&] {
        evaluateOp("pad", 15,
                   {tensorInput("x", x), constantInput("pad", int32s({1, 1})),
                    constantInput("constant_val", scalar(ElementType::fp16, 1))},
                   {declared(ElementType::fp32, {2, 5})});
    }));
}

// flatten2d: [∏ dimensions before axis, ∏ from axis], a view of x, axis −rank … rank.
TEST(CoremlRearrangeOps, Flatten2dSplitsTheDimensionsAtTheAxis) {
    const Tensor x = rearrangeInput(ElementType::int16, {2, 3, 4}, 51);
    // An absent axis behaves as 1. Axis 3 equals the rank and leaves no dimensions on the right,
    // whose empty product is 1, hence {24, 1}; axis 0 does the same on the left. Axis −1 is 2 and
    // gives {2 · 3, 4}.
    const std::pair<std::optional<int32_t>, Shape> cases[] = {
        {std::nullopt, {2, 12}}, {0, {1, 24}}, {2, {6, 4}}, {3, {24, 1}}, {-1, {6, 4}}, {-3, {1, 24}},
    };
    for (const auto& [axis, want] : cases) {
        // 99 only labels the trace of the row without an axis; it is not passed to the op.
        SCOPED_TRACE(axis.value_or(99));
        std::vector<OpInput> inputs{tensorInput("x", x)};
        if (axis) inputs.push_back(constantInput("axis", scalar(ElementType::int32, *axis)));
        const Tensor out = rearrangeRun("flatten2d", axis ? 18 : 15, inputs, ElementType::int16, want);
        EXPECT_EQ(elements(out), elements(x));
        // Equal elements would also hold for a copy; this checks that the output refers to x's own
        // storage.
        EXPECT_TRUE(out.sharesStorageWith(x));
    }
    // Each is one step outside the accepted range for rank 3, which runs from −3 to 3 because the
    // rank itself is a valid split point.
    for (int32_t axis : {4, -4})
        EXPECT_TRUE(rearrangeRefusedByOp("flatten2d", [&] {
            evaluateOp("flatten2d", 15, {tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, axis))},
                       {declared(ElementType::int16, {-1, -1})});
        })) << axis;
}

// Shapes are [n, c, h, w]. The shape is that of the op's input, so in the space_to_depth table it
// is the large spatial form and in the other the form with many channels.
struct RearrangeBlockCase {
    ElementType type;
    Shape shape;
    int32_t block;
    int opset;
};

// depth_to_space takes channel (i·b + j)·C/b² + c to position (i, j) of block c, TensorFlow's order;
// pixel_shuffle takes channel c·b² + i·b + j there, PyTorch's. With C/b² > 1 the two differ.
TEST(CoremlRearrangeOps, DepthToSpaceAndPixelShuffleOrderChannelsDifferently) {
    const RearrangeBlockCase cases[] = {
        {ElementType::fp32, {1, 8, 2, 3}, 2, 15},
        {ElementType::fp16, {2, 18, 1, 2}, 3, 18},
        {ElementType::int32, {1, 4, 3, 1}, 2, 16},
        {ElementType::boolean, {1, 5, 2, 2}, 1, 17},
    };
    for (const RearrangeBlockCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " block " + std::to_string(c.block));
        const Tensor x = rearrangeInput(c.type, c.shape, 61);
        // The division is exact in every row: 18 channels with block 3 leave 18 / 9 = 2, so {2,
        // 18, 1, 2} becomes {2, 2, 3, 6}.
        const int64_t b = c.block, channels = c.shape[1] / (b * b);
        const Shape outShape{c.shape[0], channels, c.shape[2] * b, c.shape[3] * b};
        const Tensor depth = rearrangeRun(
            "depth_to_space", c.opset,
            {tensorInput("x", x), constantInput("block_size", scalar(ElementType::int32, b))}, c.type, outShape);
        EXPECT_EQ(
            elements(depth), rearrangeReference(x, outShape, [&](const std::vector<int64_t>& at) {
                // (i, j) is the place inside the block and the quotients by b are the block's
                // place in x. For {1, 8, 2, 3} and b = 2, output (0, 1, 1, 2) has i = 1 and j = 0,
                // so it reads channel (1 · 2 + 0) · 2 + 1 = 5 at row 0, column 1.
                const int64_t i = at[2] % b, j = at[3] % b;
                return std::optional(std::vector<int64_t>{at[0], (i * b + j) * channels + at[1], at[2] / b, at[3] / b});
            }));
        const Tensor shuffled = rearrangeRun(
            "pixel_shuffle", c.opset,
            {tensorInput("x", x), constantInput("upscale_factor", scalar(ElementType::int32, b))}, c.type, outShape);
        EXPECT_EQ(
            elements(shuffled), rearrangeReference(x, outShape, [&](const std::vector<int64_t>& at) {
                // The same output element (0, 1, 1, 2) reads channel 1 · 4 + 1 · 2 + 0 = 6 here,
                // against 5 above: the output channel is the slow index instead of the fast one.
                const int64_t i = at[2] % b, j = at[3] % b;
                return std::optional(std::vector<int64_t>{at[0], at[1] * b * b + i * b + j, at[2] / b, at[3] / b});
            }));
        // With a single output channel or a block of 1 both formulas reduce to the same index, so
        // those rows cannot tell the ops apart. In the others the results must differ; otherwise
        // the input would be too uniform to catch two swapped orders.
        if (channels > 1 && b > 1) {
            EXPECT_NE(elements(depth), elements(shuffled));
        }
    }
}

// space_to_depth: out[n, (i·b + j)·C + c, h, w] = x[n, c, h·b + i, w·b + j], undone by depth_to_space.
TEST(CoremlRearrangeOps, SpaceToDepthIsTheInverseOfDepthToSpace) {
    const RearrangeBlockCase cases[] = {
        {ElementType::fp32, {1, 2, 4, 6}, 2, 15},
        {ElementType::int8, {2, 1, 3, 3}, 3, 18},
        {ElementType::fp16, {1, 3, 2, 4}, 2, 16},
    };
    for (const RearrangeBlockCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " block " + std::to_string(c.block));
        const Tensor x = rearrangeInput(c.type, c.shape, 71);
        const int64_t b = c.block, channels = c.shape[1];
        // Elements are moved, not dropped: {1, 2, 4, 6} with block 2 becomes {1, 8, 2, 3}, 48
        // elements both times.
        const Shape outShape{c.shape[0], channels * b * b, c.shape[2] / b, c.shape[3] / b};
        const Tensor out = rearrangeRun(
            "space_to_depth", c.opset,
            {tensorInput("x", x), constantInput("block_size", scalar(ElementType::int32, b))}, c.type, outShape);
        EXPECT_EQ(elements(out), rearrangeReference(x, outShape, [&](const std::vector<int64_t>& at) {
                      // Undoes the channel number (i · b + j) · C + c. With C = 2 and b = 2,
                      // channel 5 is block 2 and c = 1; block 2 splits into i = 1 and j = 0, so
                      // the element comes from an odd row and an even column.
                      const int64_t block = at[1] / channels, i = block / b, j = block % b;
                      return std::optional(std::vector<int64_t>{at[0], at[1] % channels, at[2] * b + i, at[3] * b + j});
                  }));
        // The round trip feeds the op's own output back in and expects the original shape. It
        // complements the reference above, since two ops with the same wrong order could still
        // undo each other.
        const Tensor back = rearrangeRun(
            "depth_to_space", c.opset,
            {tensorInput("x", out), constantInput("block_size", scalar(ElementType::int32, b))}, c.type, c.shape);
        EXPECT_EQ(elements(back), elements(x));
    }
}

// Channels that do not divide by b², space that does not divide by b, a block below 1 or absurd, and x
// of another rank: refused at load when x's shape is known, else at prediction.
TEST(CoremlRearrangeOps, BlocksThatDoNotFitAreRefused) {
    struct Refusal {
        const char* op;
        Shape shape;
        // 64 bits wide because the last row uses 2⁴⁰, which does not fit the int32 parameter of
        // the other tables.
        int64_t block;
        bool flexible;
    };
    // Six channels do not divide by 2² = 4, and a height or width of 3 does not divide by 2. A
    // block of 0 would divide by zero. The square of 2⁴⁰ is 2⁸⁰, beyond 64 bits, so the block has
    // to be bounded before it is squared.
    const Refusal refusals[] = {
        {"depth_to_space", {1, 6, 2, 2}, 2, false},
        {"depth_to_space", {1, 6, 2, 2}, 2, true},
        {"pixel_shuffle", {1, 6, 2, 2}, 2, true},
        {"pixel_shuffle", {1, 4, 2, 2}, 0, false},
        {"space_to_depth", {1, 1, 3, 4}, 2, false},
        {"space_to_depth", {1, 1, 4, 3}, 2, true},
        {"space_to_depth", {1, 1, 2, 2}, -2, false},
        {"depth_to_space", {1, 4, 2}, 2, false},
        {"depth_to_space", {1, 4, 2, 2}, int64_t{1} << 40, true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.op) + " " + kerneltest::shapeName(r.shape));
        const Tensor x = rearrangeInput(ElementType::fp32, r.shape, 72);
        // The two families name the same quantity differently; passing the wrong name would cause
        // a refusal unrelated to the block.
        const char* parameter = std::string(r.op) == "pixel_shuffle" ? "upscale_factor" : "block_size";
        Tensor block = Tensor::make(ElementType::int64, {});
        block.i64()[0] = r.block;
        // The result is declared with unknown dimensions and x's own rank, so the declared sizes
        // cannot be what clashes.
        EXPECT_TRUE(rearrangeRefusedByOp(r.op, [&] {
            evaluateOp(
                r.op, 15,
                {r.flexible ? rearrangeFlexibleInput("x", x) : tensorInput("x", x), constantInput(parameter, block)},
                {declared(ElementType::fp32, Shape(r.shape.size(), -1))});
        }));
    }
}

// sliding_windows: dimension axis becomes [⌊(L − size)/stride⌋ + 1, size], window w holding elements
// w·stride … w·stride + size − 1.
TEST(CoremlRearrangeOps, SlidingWindowsInsertAWindowDimension) {
    struct WindowCase {
        ElementType type;
        Shape shape;
        int32_t axis, size;
        std::optional<int32_t> stride;
        int opset;
    };
    const WindowCase cases[] = {
        {ElementType::fp32, {7}, 0, 3, 2, 15},        {ElementType::fp16, {2, 5, 3}, 1, 2, std::nullopt, 18},
        {ElementType::int32, {2, 8}, -1, 3, 5, 16},   {ElementType::boolean, {4, 2}, 0, 4, 1, 17},
        {ElementType::fp32, {2, 9, 2}, -2, 1, 3, 15},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.shape) + " axis " + std::to_string(c.axis));
        const Tensor x = rearrangeInput(c.type, c.shape, 81);
        const auto a = static_cast<size_t>(c.axis < 0 ? c.axis + x.rank() : c.axis);
        // An absent stride counts as 1, the default expected of the op; the parameter itself is
        // then left out below.
        const int64_t stride = c.stride.value_or(1);
        Shape outShape = c.shape;
        // The division drops a last window that would not fit. Length 7 with size 3 and stride 2
        // gives (7 − 3) / 2 + 1 = 3 windows, starting at 0, 2 and 4. Length 8 with size 3 and
        // stride 5 gives 2, starting at 0 and 5.
        outShape[a] = (c.shape[a] - c.size) / stride + 1;
        // The new dimension goes directly after the window count, so {2, 5, 3} with axis 1 and
        // size 2 becomes {2, 4, 2, 3} and the dimensions behind it shift by one.
        outShape.insert(outShape.begin() + static_cast<std::ptrdiff_t>(a) + 1, c.size);
        std::vector<OpInput> inputs{tensorInput("x", x), constantInput("axis", scalar(ElementType::int32, c.axis)),
                                    constantInput("size", scalar(ElementType::int32, c.size))};
        if (c.stride) inputs.push_back(constantInput("stride", scalar(ElementType::int32, *c.stride)));
        const Tensor out = rearrangeRun("sliding_windows", c.opset, inputs, c.type, outShape);
        EXPECT_EQ(elements(out), rearrangeReference(x, outShape, [&](std::vector<int64_t> at) {
                      // Output coordinates have one dimension more than x. The window number and
                      // the offset within it merge into one position, and only then is the offset
                      // erased, since the sum still needs it. With stride 5, window 1 and offset 2
                      // read position 1 · 5 + 2 = 7, the last element of a length of 8.
                      at[a] = at[a] * stride + at[a + 1];
                      at.erase(at.begin() + static_cast<std::ptrdiff_t>(a) + 1);
                      return std::optional(at);
                  }));
    }
    const Tensor x = rearrangeInput(ElementType::fp32, {2, 3}, 82);
    // x is {2, 3}. The rows are a window of 4 on a length of 3, with the shape known at load and
    // then only at prediction, a stride of 0, which the window count would divide by, a size of 0,
    // and axis 2, which rank 2 does not have.
    const std::tuple<int32_t, int32_t, int32_t, bool> refusals[] = {
        {1, 4, 1, false}, {1, 4, 1, true}, {1, 2, 0, false}, {1, 0, 1, false}, {2, 1, 1, false},
    };
    for (const auto& [axis, size, stride, flexible] : refusals)
        EXPECT_TRUE(rearrangeRefusedByOp("sliding_windows",
                                         [&] {
                                             // The declared result has rank 3 with unknown sizes,
                                             // the rank any window over x would give, so a refusal
                                             // has to come from the parameters.
                                             evaluateOp(
                                                 "sliding_windows", 15,
                                                 {flexible ? rearrangeFlexibleInput("x", x) : tensorInput("x", x),
                                                  constantInput("axis", scalar(ElementType::int32, axis)),
                                                  constantInput("size", scalar(ElementType::int32, size)),
                                                  constantInput("stride", scalar(ElementType::int32, stride))},
                                                 {declared(ElementType::fp32, {-1, -1, -1})});
                                         }))
            << axis << " " << size << " " << stride << " " << flexible;
}

}  // namespace
