// The gathers and scatters against references written here from their definitions (exact: elements are
// moved, and the scatter tables combine small halves exactly), their index types and negative indices by
// opset, and indices out of range, which fail the prediction naming the op.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <cmath>
#include <limits>

namespace {

using namespace optest;

// Row-major flat index of a coordinate, built from the outermost axis inward: [1, 2] in shape {3,
// 4} goes 0 * 3 + 1 = 1, then 1 * 4 + 2 = 6. For rank 0 the loop does not run and the answer is 0,
// the scalar's one element. c needs at least as many entries as the shape, and nothing checks that
// they are in range.
int64_t gatherTestOffset(const std::vector<int64_t>& c, const Shape& shape) {
    int64_t index = 0;
    for (size_t i = 0; i < shape.size(); ++i) index = index * shape[i] + c[i];
    return index;
}

// Turns an index counted from the end into one from the start: -1 of length 5 is 4. There is no
// range check, so callers must pass indices from -length to length - 1.
int64_t gatherTestFromEnd(int64_t index, int64_t length) { return index < 0 ? index + length : index; }

// Reads a tensor of whatever element type as doubles, so that one vector comparison serves float,
// integer and bool data. Fp32 and int32 values convert to double without loss, which keeps
// equality meaningful.
std::vector<double> gatherTestNumbers(const Tensor& t) {
    std::vector<double> v;
    for (int64_t i = 0; i < t.count(); ++i) v.push_back(t.number(i));
    return v;
}

// gather: out[D[:axis] + N[b:] + D[axis+1:]] = x[p[:axis], indices[p[:b], p[axis … axis+q−b]], rest].
std::vector<double> gatherReference(const Tensor& x, const Tensor& indices, int64_t axis, int64_t b, const Shape& out) {
    // axis must already be non-negative here, and b may not exceed it. The output's rank is that
    // of x, less the gathered axis, plus the q - b index axes that replace it.
    const Shape& d = x.shape();
    const Shape& n = indices.shape();
    const auto q = static_cast<int64_t>(n.size());
    std::vector<double> want;
    // Works backwards from each output position to the element of x it must hold, so no output
    // position is left unchecked.
    for (int64_t i = 0; i < countOf(out); ++i) {
        const auto p = coordinates(i, out);
        // The position within the indices: the batch coordinates, shared with x, followed by the q
        // - b output coordinates that begin at axis.
        std::vector<int64_t> at(p.begin(), p.begin() + b);
        at.insert(at.end(), p.begin() + axis, p.begin() + axis + q - b);
        // The output's first axis coordinates are x's own, batch axes included; the pick comes
        // next. For x {3, 4}, indices {2, 2} holding 2, 0, -4, 3 and axis 1, output [2, 1, 0]
        // looks up indices[1, 0] = -4, which counts from the end to 0, and so reads x[2, 0].
        std::vector<int64_t> from(p.begin(), p.begin() + axis);
        from.push_back(gatherTestFromEnd(indices.number(gatherTestOffset(at, n)), d[static_cast<size_t>(axis)]));
        // What remains after the index coordinates are x's axes behind the gathered one. With
        // scalar indices q is 0, nothing is skipped, and the axis simply vanishes from the output.
        from.insert(from.end(), p.begin() + axis + q - b, p.end());
        want.push_back(x.number(gatherTestOffset(from, d)));
    }
    return want;
}

TEST(CoremlGatherOps, GatherWithAxesBatchDimsAndIndexTypes) {
    // One gather: the opset, both element types, the shapes, the indices in row-major order, and
    // the output shape as the definition gives it.
    struct GatherCase {
        int opset;
        ElementType data, index;
        Shape x, indices;
        std::vector<int32_t> picks;
        // axis is passed to the op as written, negative values included; the test converts it for
        // the reference alone.
        int64_t axis, batchDims;
        Shape out;
    };
    // The opset of a row follows what it uses: 16-bit indices and batch_dims need 16, 8-bit
    // indices need 17. The rows at 17 avoid negative picks, which are out of range from there on.
    // Scalar indices drop the axis, so {4, 3} yields {3}, and the {2, 2, 1} row has two batch
    // axes.
    const GatherCase cases[] = {
        {15, ElementType::int32, ElementType::int32, {5}, {3}, {4, -1, 0}, 0, 0, {3}},
        {15, ElementType::fp32, ElementType::int32, {3, 4}, {2, 2}, {2, 0, -4, 3}, 1, 0, {3, 2, 2}},
        {15, ElementType::fp16, ElementType::int32, {4, 3}, {}, {-2}, 0, 0, {3}},
        {15, ElementType::fp32, ElementType::int32, {2, 3, 2}, {2}, {1, 1}, -2, 0, {2, 2, 2}},
        {16, ElementType::fp16, ElementType::int16, {2, 3, 4}, {2, 2}, {0, 2, 1, -3}, 1, 1, {2, 2, 4}},
        {16, ElementType::fp32, ElementType::uint16, {2, 3, 4}, {2, 3}, {3, 0, 1, 2, 2, 0}, 2, 1, {2, 3, 3}},
        {16, ElementType::int32, ElementType::int32, {2, 2, 3}, {2, 2, 1}, {2, 0, 1, 1}, 2, 2, {2, 2, 1}},
        {17, ElementType::boolean, ElementType::int8, {4, 2}, {2}, {3, 0}, -2, 0, {2, 2}},
        {17, ElementType::int8, ElementType::uint8, {3, 2}, {1, 2}, {1, 2}, 0, 0, {1, 2, 2}},
    };
    for (const GatherCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.x) + " by " + kerneltest::shapeName(c.indices) + " opset " +
                     std::to_string(c.opset));
        Tensor x = Tensor::make(c.data, c.x);
        const auto values = kerneltest::intsFor(c.x, 7, -50, 50);
        // Filled by storage and not by element type, because element types share storage: fp16
        // data sits in the same f32 view as fp32.
        for (int64_t i = 0; i < x.count(); ++i) {
            // Quarters up to 12.5 in size are exact in both fp32 and fp16, so the final comparison
            // can demand equality.
            if (x.storage() == Storage::float32) x.f32()[i] = static_cast<float>(values[static_cast<size_t>(i)]) / 4;
            if (x.storage() == Storage::int32) x.i32()[i] = values[static_cast<size_t>(i)];
            if (x.storage() == Storage::boolean) x.b8()[i] = values[static_cast<size_t>(i)] > 0;
        }
        const Tensor indices = ints(c.index, c.indices, c.picks);
        std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("indices", indices),
                                    constantInput("axis", scalar(ElementType::int32, static_cast<double>(c.axis)))};
        // Passed only when it is not 0, because opset 15 refuses the argument even with the value
        // 0.
        if (c.batchDims != 0)
            inputs.push_back(constantInput("batch_dims", scalar(ElementType::int32, static_cast<double>(c.batchDims))));
        // The argument exists from iOS 17 on, and giving it earlier is refused.
        if (c.opset >= 17) inputs.push_back(constantInput("validate_indices", flag(false)));
        const Tensor out = evaluateOp("gather", c.opset, inputs, {declared(c.data, c.out)})[0].tensor();
        // The reference slices coordinates at axis and needs it counted from the front: -2 on a
        // rank-3 x becomes 1.
        const int64_t axis = c.axis < 0 ? c.axis + static_cast<int64_t>(c.x.size()) : c.axis;
        EXPECT_EQ(gatherTestNumbers(out), gatherReference(x, indices, axis, c.batchDims, c.out));
    }
}

// gather_along_axis: out[p] = x[p with p[axis] = indices[p]]; the indices may pick more or fewer
// elements along the axis than x has.
TEST(CoremlGatherOps, GatherAlongAxisPicksElementByElement) {
    // No output shape is kept, since the result has the shape of the indices.
    struct AlongCase {
        int opset;
        Shape x, indices;
        int64_t axis;
    };
    // Rows two and three take more elements along the axis than x has, 5 from 3 and 4 from 2; the
    // last row takes a single one from 3.
    const AlongCase cases[] = {
        {15, {3, 4}, {3, 2}, 1},
        {15, {3, 4}, {5, 4}, 0},
        {15, {2, 3, 2}, {2, 3, 4}, -1},
        {17, {2, 3, 2}, {2, 1, 2}, 1},
    };
    for (const AlongCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.indices) + " along " + std::to_string(c.axis));
        const Tensor x = floats(ElementType::fp32, c.x, kerneltest::valuesFor(c.x, 17));
        const int64_t axis = c.axis < 0 ? c.axis + static_cast<int64_t>(c.x.size()) : c.axis;
        const int32_t length = static_cast<int32_t>(c.x[static_cast<size_t>(axis)]);
        // Before opset 17 the picks may go down to -length; from 17 on a negative index would fail
        // the prediction, so the lower bound becomes 0.
        const Tensor indices = ints(ElementType::int32, c.indices,
                                    kerneltest::intsFor(c.indices, 19, c.opset < 17 ? -length : 0, length - 1));
        const Tensor out = evaluateOp("gather_along_axis", c.opset,
                                      {tensorInput("x", x), tensorInput("indices", indices),
                                       constantInput("axis", scalar(ElementType::int32, static_cast<double>(c.axis)))},
                                      {declared(ElementType::fp32, c.indices)})[0]
                               .tensor();
        for (int64_t i = 0; i < out.count(); ++i) {
            // Starts as the output position and has its axis coordinate replaced by the pick.
            // Along axis 1 of {3, 4}, position [2, 1] with index -1 becomes [2, 3], which is flat
            // element 11.
            auto p = coordinates(i, c.indices);
            p[static_cast<size_t>(axis)] = gatherTestFromEnd(indices.number(i), length);
            ASSERT_EQ(out.number(i), x.number(gatherTestOffset(p, c.x))) << i;
        }
    }
    // Off the axis the shapes must agree.
    EXPECT_TRUE(failureOf([] {
        // The indices have 2 rows and x has 3. The indices' shape decides the output only along
        // the axis; elsewhere a smaller size is refused, not read as a prefix.
        evaluateOp("gather_along_axis", 15,
                   {tensorInput("x", floats(ElementType::fp32, {3, 4}, {})),
                    tensorInput("indices", ints(ElementType::int32, {2, 2}, {})),
                    constantInput("axis", scalar(ElementType::int32, 1))},
                   {declared(ElementType::fp32, {2, 2})});
    }));
}

// gather_nd: out[K[:-1] + D[b+k:]] = x[p[:b], the tuple at p[:-1…], p[rest]].
TEST(CoremlGatherOps, GatherNdTakesSlicesByTuple) {
    // The last axis of indices is the tuple length, called k below; the axes before it lay out the
    // tuples, the first batchDims of them shared with x.
    struct NdCase {
        int opset;
        Shape x, indices;
        int64_t batchDims;
        Shape out;
    };
    // The longer the tuple, the smaller the slice it takes from {2, 3, 4}: length 1 picks a {3, 4}
    // block, 2 a row of 4, 3 a single element. The {2, 0} row has two empty tuples, each of which
    // takes the whole tensor.
    const NdCase cases[] = {
        {15, {2, 3, 4}, {2, 2}, 0, {2, 4}},    {15, {2, 3, 4}, {3, 1}, 0, {3, 3, 4}},
        {15, {2, 3, 4}, {2, 3}, 0, {2}},       {16, {2, 3, 4}, {2, 2, 1}, 1, {2, 2, 4}},
        {16, {2, 3, 4}, {2, 1, 2}, 1, {2, 1}}, {17, {2, 3, 4}, {2, 3, 1}, 2, {2, 3}},
        {15, {3, 2}, {2, 2, 1}, 0, {2, 2, 2}}, {15, {2, 3}, {2, 0}, 0, {2, 2, 3}},
    };
    for (const NdCase& c : cases) {
        SCOPED_TRACE(kerneltest::shapeName(c.indices) + " batch " + std::to_string(c.batchDims));
        const Tensor x = floats(ElementType::fp32, c.x, kerneltest::valuesFor(c.x, 23));
        const auto k = static_cast<size_t>(c.indices.back());
        const auto b = static_cast<size_t>(c.batchDims);
        std::vector<int32_t> picks;
        const auto raw = kerneltest::intsFor(c.indices, 29, -4, 3);
        // The body divides by k, so the row whose tuples have length 0 relies on its indices
        // having no elements and this loop not running.
        for (size_t i = 0; i < raw.size(); ++i) {
            // Column i % k of a tuple indexes the axis that many places after the batch axes, so
            // each column has its own length to respect.
            const auto length = static_cast<int32_t>(c.x[b + i % k]);
            // Needed because % keeps the sign of the left operand in C++: for -4 and length 3, -4
            // % 3 is -1, and adding 3 brings it to 2.
            const int32_t v = ((raw[i] % length) + length) % length;  // 0 … length − 1
            // Below opset 17 every third pick is rewritten as its negative alias, 2 of 3 as -1,
            // which names the same element and so leaves the expected result alone.
            picks.push_back(c.opset < 17 && i % 3 == 0 ? v - length : v);
        }
        const Tensor indices = ints(ElementType::int32, c.indices, picks);
        std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("indices", indices)};
        if (c.batchDims != 0)
            inputs.push_back(constantInput("batch_dims", scalar(ElementType::int32, static_cast<double>(c.batchDims))));
        const Tensor out = evaluateOp("gather_nd", c.opset, inputs, {declared(ElementType::fp32, c.out)})[0].tensor();
        // Checked first and fatally, because the loop below takes its coordinates from c.out.
        ASSERT_EQ(out.shape(), c.out);
        const size_t tupleDims = c.indices.size() - 1;
        for (int64_t i = 0; i < out.count(); ++i) {
            const auto p = coordinates(i, c.out);
            // The output's leading coordinates say which tuple applies; the appended 0 points at
            // that tuple's first column, and the others follow it directly in row-major order.
            std::vector<int64_t> row(p.begin(), p.begin() + static_cast<int64_t>(tupleDims));
            row.push_back(0);
            const int64_t tuple = gatherTestOffset(row, c.indices);
            // x's coordinate is assembled in three parts: batch coordinates, the k picks, then the
            // position inside the slice. With batch 1 and indices {2, 2, 1}, output [1, 0, 3]
            // reads the tuple at flat position 2 and takes x[1, pick, 3].
            std::vector<int64_t> from(p.begin(), p.begin() + static_cast<int64_t>(b));
            for (size_t j = 0; j < k; ++j)
                from.push_back(gatherTestFromEnd(indices.number(tuple + static_cast<int64_t>(j)), c.x[b + j]));
            from.insert(from.end(), p.begin() + static_cast<int64_t>(tupleDims), p.end());
            ASSERT_EQ(out.number(i), x.number(gatherTestOffset(from, c.x))) << i;
        }
    }
}

// How an index finds its target. With axis, a list of indices places whole slices; with alongAxis,
// every update has an index of its own; with nd, a tuple addresses the leading axes of data.
enum class ScatterKind { axis, alongAxis, nd };

// Halves of small integers are exact in fp32, and so are their sums, differences and products; in
// the mode table only division can round.
std::vector<float> scatterTestHalves(const std::vector<int32_t>& v) {
    std::vector<float> f;
    for (int32_t i : v) f.push_back(static_cast<float>(i) / 2);
    return f;
}

// The reference: data combined with each update in the updates' row-major order.
double scatterCombine(const std::string& mode, double a, double b, bool integer) {
    // a is the value held so far and b the update, which matters for sub and div, where the order
    // counts.
    if (mode == "update") return b;
    if (mode == "add") return a + b;
    if (mode == "sub") return a - b;
    if (mode == "mul") return a * b;
    // Integer division drops the fraction toward zero, so -7 by 2 is -3. b must not be 0 here; the
    // tables see to that.
    if (mode == "div") return integer ? std::trunc(a / b) : a / b;
    if (mode == "max") return std::max(a, b);
    // Reached by "min" and by any name not listed above, so a new mode needs a line of its own. An
    // absent mode has to be turned into "add" by the caller.
    return std::min(a, b);
}

std::vector<double> scatterReference(ScatterKind kind, const std::string& mode, const Tensor& data,
                                     const Tensor& indices, const Tensor& updates, int64_t axis, bool integer) {
    // Begins as a copy of data, so positions that no update reaches keep their value.
    std::vector<double> out = gatherTestNumbers(data);
    const Shape& d = data.shape();
    // Order is part of the definition: when two updates hit the same element, the later one
    // combines with the result of the earlier, and under "update" the last one stays.
    for (int64_t i = 0; i < updates.count(); ++i) {
        auto p = coordinates(i, updates.shape());
        std::vector<int64_t> to;
        // The update's position is kept except along axis, where its coordinate selects an index.
        // With indices 2, -4, 2 over {4, 3}, update rows 0 and 2 both land in row 2 and update row
        // 1 in row 0.
        if (kind == ScatterKind::axis) {
            to = p;
            to[static_cast<size_t>(axis)] =
                gatherTestFromEnd(indices.number(p[static_cast<size_t>(axis)]), d[static_cast<size_t>(axis)]);
        } else if (kind == ScatterKind::alongAxis) {
            // As above, but the index is taken at the update's own flat position i, which works
            // because updates and indices have the same shape.
            to = p;
            to[static_cast<size_t>(axis)] = gatherTestFromEnd(indices.number(i), d[static_cast<size_t>(axis)]);
        } else {
            // The tuple is found as in the gather_nd test, by the update's leading coordinates
            // with a 0 appended. There are no batch axes, so column j indexes axis j of data.
            const int64_t k = indices.shape().back();
            const size_t tupleDims = indices.shape().size() - 1;
            std::vector<int64_t> row(p.begin(), p.begin() + static_cast<int64_t>(tupleDims));
            row.push_back(0);
            const int64_t tuple = gatherTestOffset(row, indices.shape());
            for (int64_t j = 0; j < k; ++j)
                to.push_back(gatherTestFromEnd(indices.number(tuple + j), d[static_cast<size_t>(j)]));
            // The remaining coordinates lie inside the slice. With tuples of length 0 they form
            // the whole coordinate, so each update block covers all of data.
            to.insert(to.end(), p.begin() + static_cast<int64_t>(tupleDims), p.end());
        }
        // A reference into out, not into data, so that repeated targets accumulate.
        double& target = out[static_cast<size_t>(gatherTestOffset(to, d))];
        target = scatterCombine(mode, target, updates.number(i), integer);
    }
    return out;
}

// Every mode of the three scatters over fp32 and int32 data, with repeated indices (applied in order)
// and, before iOS 17, negative ones; an absent mode adds.
TEST(CoremlScatterOps, EveryModeOfEveryScatterMatchesTheDefinition) {
    // kind picks the branch of the reference and op names the operation under test, so the two
    // must agree in each row. axis is unused for nd.
    struct ScatterCase {
        ScatterKind kind;
        const char* op;
        Shape data, indices, updates;
        std::vector<int32_t> picks;
        int64_t axis;
    };
    // Repeats are hidden behind negative aliases as well: in the first scatter_nd row the tuples
    // (1, 2) and (-2, -2) name the same element of {3, 4}, and in the second scatter row 3, 3 and
    // -1 all mean column 3.
    const ScatterCase cases[] = {
        {ScatterKind::axis, "scatter", {4, 3}, {3}, {3, 3}, {2, -4, 2}, 0},
        {ScatterKind::axis, "scatter", {2, 4}, {4}, {2, 4}, {3, 3, 0, -1}, 1},
        {ScatterKind::alongAxis, "scatter_along_axis", {3, 4}, {3, 2}, {3, 2}, {0, 0, 3, -1, 2, 2}, 1},
        {ScatterKind::alongAxis, "scatter_along_axis", {3, 2}, {4, 2}, {4, 2}, {1, 1, 1, 0, -2, 1, 2, 2}, 0},
        {ScatterKind::nd, "scatter_nd", {3, 4}, {3, 2}, {3}, {1, 2, -2, -2, 0, 3}, 0},
        {ScatterKind::nd, "scatter_nd", {3, 2, 2}, {2, 1}, {2, 2, 2}, {2, 2}, 0},
        {ScatterKind::nd, "scatter_nd", {2, 2}, {2, 0}, {2, 2, 2}, {}, 0},
    };
    // The null entry stands for leaving the mode out of the call.
    const char* const modes[] = {"update", "add", "sub", "mul", "div", "max", "min", nullptr};
    for (const ScatterCase& c : cases)
        for (const ElementType type : {ElementType::fp32, ElementType::int32})
            for (const char* const* mode = modes; mode != std::end(modes); ++mode) {
                const std::string name = *mode ? *mode : "absent";
                SCOPED_TRACE(std::string(c.op) + " " + kerneltest::shapeName(c.data) + " mode " + name);
                const bool integer = type == ElementType::int32;
                const auto dataValues = kerneltest::intsFor(c.data, 31, -6, 6);
                auto updateValues = kerneltest::intsFor(c.updates, 37, -4, 4);
                // Zeros are replaced for all modes, so the same updates serve each of them; an
                // int32 division by 0 would fail the prediction.
                for (int32_t& v : updateValues)
                    if (v == 0) v = 3;  // no division by zero
                const Tensor data =
                    integer ? ints(type, c.data, dataValues) : floats(type, c.data, scatterTestHalves(dataValues));
                const Tensor updates = integer ? ints(type, c.updates, updateValues)
                                               : floats(type, c.updates, scatterTestHalves(updateValues));
                const Tensor indices = ints(ElementType::int32, c.indices, c.picks);
                std::vector<OpInput> inputs{tensorInput("data", data), tensorInput("indices", indices),
                                            tensorInput("updates", updates)};
                // scatter_nd is called without an axis, since its tuples already say which axes
                // they address.
                if (c.kind != ScatterKind::nd)
                    inputs.push_back(constantInput("axis", scalar(ElementType::int32, static_cast<double>(c.axis))));
                if (*mode) inputs.push_back(constantInput("mode", Value(std::string(*mode))));
                // Opset 16 is late enough for these arguments and still counts negative indices
                // from the end, which the picks rely on.
                const Tensor out = evaluateOp(c.op, 16, inputs, {declared(type, c.data)})[0].tensor();
                // The reference has no notion of an absent mode, so the default is spelled out
                // here; this is where "absent means add" is actually tested.
                const auto want =
                    scatterReference(c.kind, *mode ? *mode : "add", data, indices, updates, c.axis, integer);
                const auto got = gatherTestNumbers(out);
                // Fatal, so that the loop below cannot read past the shorter vector.
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i)
                    EXPECT_TRUE(kerneltest::within(got[i], want[i], {0, 1e-6})) << i;
                // The input is left as it was.
                const auto given = scatterTestHalves(dataValues);
                // Compared after the run: the op has to combine into a copy, since a caller may
                // still hold the tensor it passed as data.
                EXPECT_EQ(gatherTestNumbers(data), integer ? std::vector<double>(dataValues.begin(), dataValues.end())
                                                           : std::vector<double>(given.begin(), given.end()));
            }
}

// Edge cases of the arithmetic that the table above avoids: overflow, zero divisors, NaN and an
// unknown mode.
TEST(CoremlScatterOps, ScatterArithmeticFollowsTheDataType) {
    // Scatters two updates onto two elements. The indices are 0 and 1, so each update meets its
    // own element and a result can be read as a pair of independent sums.
    const auto run = [](ElementType type, const std::string& mode, std::vector<double> data,
                        std::vector<double> updates) {
        Tensor d = Tensor::make(type, {2});
        Tensor u = Tensor::make(type, {2});
        for (int i = 0; i < 2; ++i) {
            // Values arrive as doubles and are written through the view that fits the type; int32
            // limits pass through double exactly.
            if (type == ElementType::int32) {
                d.i32()[i] = static_cast<int32_t>(data[static_cast<size_t>(i)]);
                u.i32()[i] = static_cast<int32_t>(updates[static_cast<size_t>(i)]);
            } else {
                d.f32()[i] = static_cast<float>(data[static_cast<size_t>(i)]);
                u.f32()[i] = static_cast<float>(updates[static_cast<size_t>(i)]);
            }
        }
        return gatherTestNumbers(evaluateOp("scatter", 15,
                                            {tensorInput("data", d), constantInput("indices", int32s({0, 1})),
                                             tensorInput("updates", u), constantInput("mode", Value(mode))},
                                            {declared(type, {2})})[0]
                                     .tensor());
    };
    const double intMax = std::numeric_limits<int32_t>::max(), intMin = std::numeric_limits<int32_t>::min();
    EXPECT_EQ(run(ElementType::int32, "add", {intMax, 7}, {1, -9}), (std::vector<double>{intMin, -2}));  // wraps
    // -7 / 2 truncates to -3. The smallest int32 divided by -1 would be 2^31, one more than int32
    // holds, and must wrap back to the smallest; the plain C++ division is undefined there.
    EXPECT_EQ(run(ElementType::int32, "div", {-7, intMin}, {2, -1}), (std::vector<double>{-3, intMin}));
    // The first division is valid; the zero in the second still fails the whole call.
    EXPECT_TRUE(failureOf([&] { run(ElementType::int32, "div", {1, 1}, {1, 0}); }));
    // NaN must win from either side. std::max does not do that: std::max(1, NAN) returns its first
    // argument, 1, so scatterCombine could not serve as the reference here.
    const auto nan = run(ElementType::fp32, "max", {NAN, 1}, {1, NAN});
    // NaN is unequal to itself, so an equality check would fail even on the right answer.
    EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
    // Unlike int32, float data follows IEEE division: 1 / 0 and -1 / 0 are the two infinities, not
    // an error.
    EXPECT_EQ(run(ElementType::fp32, "div", {1, -1}, {0, 0}),
              (std::vector<double>{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}));
    EXPECT_TRUE(failureOf([&] { run(ElementType::fp32, "replace", {1, 1}, {1, 1}); }));
}

// Index types arrive by opset; from iOS 17 a negative index is out of range whatever its type, and
// validate_indices is accepted (indices are checked either way).
TEST(CoremlGatherOps, IndexTypesAndNegativeIndicesFollowTheOpset) {
    // Each value is its index plus 10, so a result shows at once which element was taken.
    const Tensor x = floats(ElementType::fp32, {4}, {10, 11, 12, 13});
    // Gathers a single element. An empty validate leaves the argument out altogether, which is
    // different from passing false: before iOS 17 its mere presence is refused.
    const auto gather = [&](int opset, ElementType indexType, int32_t index, std::optional<bool> validate = {}) {
        // Float index types need the other builder; that way the tensor itself is well formed and
        // the op is what refuses it.
        const Tensor indices =
            isFloat(indexType) ? floats(indexType, {1}, {static_cast<float>(index)}) : ints(indexType, {1}, {index});
        std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("indices", indices)};
        if (validate) inputs.push_back(constantInput("validate_indices", flag(*validate)));
        return elements(evaluateOp("gather", opset, inputs, {declared(ElementType::fp32, {1})})[0]);
    };
    // An index type with the first opset that accepts it.
    struct TypeRow {
        ElementType type;
        int since;
    };
    for (const TypeRow row :
         {TypeRow{ElementType::int32, 15}, TypeRow{ElementType::int16, 16}, TypeRow{ElementType::uint16, 16},
          TypeRow{ElementType::int8, 17}, TypeRow{ElementType::uint8, 17}}) {
        SCOPED_TRACE(std::string(elementTypeName(row.type)));
        EXPECT_EQ(gather(row.since, row.type, 2), (std::vector<float>{12}));
        // int32 is accepted from 15, the lowest opset tried here, so it has no earlier one to be
        // refused by.
        if (row.since > 15) {
            EXPECT_TRUE(failureOf([&] { gather(row.since - 1, row.type, 2); }));
        }
    }
    EXPECT_TRUE(failureOf([&] { gather(15, ElementType::fp32, 0); }));
    EXPECT_EQ(gather(16, ElementType::int16, -1), (std::vector<float>{13}));
    // -4 is the lowest index that length 4 allows and names the first element.
    EXPECT_EQ(gather(15, ElementType::int32, -4), (std::vector<float>{10}));
    // The same -1 that gave 13 under opset 16 fails under 17. The message has to say that the
    // index is negative, as the number alone might look like a valid count from the end.
    for (const ElementType type : {ElementType::int32, ElementType::int8, ElementType::int16}) {
        const auto error = failureOf([&] { gather(17, type, -1); });
        ASSERT_TRUE(error);
        EXPECT_NE(std::string(error->what()).find("negative"), std::string::npos) << error->what();
    }
    EXPECT_EQ(gather(17, ElementType::int32, 3, true), (std::vector<float>{13}));
    EXPECT_TRUE(failureOf([&] { gather(17, ElementType::int32, 4, false); }));  // still checked
    EXPECT_TRUE(failureOf([&] { gather(16, ElementType::int32, 0, true); }));   // not yet an argument
    // batch_dims is not an argument of opset 15, and giving it is refused even with 0, which would
    // not change the result.
    EXPECT_TRUE(failureOf([&] {
        evaluateOp("gather", 15,
                   {tensorInput("x", x), constantInput("indices", int32s({0})),
                    constantInput("batch_dims", scalar(ElementType::int32, 0))},
                   {declared(ElementType::fp32, {1})});
    }));
}

// The index types and validate_indices by opset hold for all six ops alike.
TEST(CoremlGatherOps, EveryIndexingOpTakesNarrowIndicesByOpset) {
    // Index 2 is used throughout, so a gather returns 3 and a scatter overwrites the last element.
    const Tensor data = floats(ElementType::fp32, {3}, {1, 2, 3});
    const char* const ops[] = {"gather",  "gather_along_axis",  "gather_nd",
                               "scatter", "scatter_along_axis", "scatter_nd"};
    // The loop variable is a std::string built from each pointer, which is what gives the lambda
    // starts_with and ends_with.
    for (const std::string op : ops) {
        SCOPED_TRACE(op);
        const auto run = [&](int opset, ElementType indexType, bool validate) {
            // The nd ops read the last axis of indices as a tuple, so a single index has to be
            // shaped {1, 1}; the others take {1}.
            const bool nd = op.ends_with("_nd");
            std::vector<OpInput> inputs{tensorInput("indices", ints(indexType, nd ? Shape{1, 1} : Shape{1}, {2}))};
            if (op.starts_with("gather")) {
                inputs.push_back(tensorInput("x", data));
            } else {
                // Scatters name their operand data, not x, and need updates. The mode is given
                // because the default would add, leaving 12 instead of 9.
                inputs.push_back(tensorInput("data", data));
                inputs.push_back(tensorInput("updates", floats(ElementType::fp32, {1}, {9})));
                inputs.push_back(constantInput("mode", Value(std::string("update"))));
            }
            if (validate) inputs.push_back(constantInput("validate_indices", flag(true)));
            // A gather's result has one element, following the indices; a scatter's keeps the
            // three of data.
            const ValueType result = declared(ElementType::fp32, {op.starts_with("gather") ? 1 : 3});
            return elements(evaluateOp(op, opset, inputs, {result})[0]);
        };
        const std::vector<float> want = op.starts_with("gather") ? std::vector<float>{3} : std::vector<float>{1, 2, 9};
        EXPECT_EQ(run(17, ElementType::int8, true), want);
        EXPECT_EQ(run(17, ElementType::uint8, false), want);
        EXPECT_EQ(run(16, ElementType::uint16, false), want);
        // One opset too early for each of the three: 8-bit indices and validate_indices need 17,
        // 16-bit indices need 16. The last call uses int32 indices, so the argument is its only
        // offence.
        EXPECT_TRUE(failureOf([&] { run(16, ElementType::int8, false); }));
        EXPECT_TRUE(failureOf([&] { run(15, ElementType::int16, false); }));
        EXPECT_TRUE(failureOf([&] { run(16, ElementType::int32, true); }));
    }
}

// An index out of range fails the prediction, naming the op and the index: too large in any opset,
// below −length before iOS 17, negative from iOS 17; nothing is read or written outside the tensor.
TEST(CoremlGatherOps, IndicesOutOfRangeFailThePrediction) {
    struct RangeCase {
        const char* op;
        int opset;
        int32_t index;
    };
    // All indices address an axis of length 3, so 3 and -4 are the nearest misses on either side.
    // The extremes of int32 catch a check that overflows while adding the length or scaling the
    // index. The smallest is written as -2147483647 - 1 because 2147483648 is no int literal.
    const RangeCase cases[] = {
        {"gather", 15, 3},
        {"gather", 16, -4},
        {"gather", 17, -1},
        {"gather_along_axis", 15, 3},
        {"gather_along_axis", 17, -1},
        {"gather_nd", 16, 2147483647},
        {"gather_nd", 17, -3},
        {"scatter", 15, 3},
        {"scatter", 17, -1},
        {"scatter_along_axis", 16, -4},
        {"scatter_along_axis", 18, 5},
        {"scatter_nd", 15, -2147483647 - 1},
        {"scatter_nd", 17, -1},
    };
    const Tensor data = floats(ElementType::fp32, {3}, {1, 2, 3});
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.index) + " opset " + std::to_string(c.opset));
        const std::string op = c.op;
        const bool nd = op.ends_with("_nd");
        const Tensor indices = ints(ElementType::int32, nd ? Shape{1, 1} : Shape{1}, {c.index});
        // The indices go in first, and the check at the end of the loop relies on it when it
        // replaces element 0.
        std::vector<OpInput> inputs{tensorInput("indices", indices)};
        if (op.starts_with("gather")) {
            inputs.push_back(tensorInput("x", data));
        } else {
            inputs.push_back(tensorInput("data", data));
            inputs.push_back(tensorInput("updates", floats(ElementType::fp32, {1}, {9})));
            inputs.push_back(constantInput("mode", Value(std::string("update"))));
        }
        const ValueType result =
            op.starts_with("gather") ? declared(ElementType::fp32, {1}) : declared(ElementType::fp32, {3});
        const auto error = failureOf([&] { evaluateOp(c.op, c.opset, inputs, {result}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MLModelError::Kind::generic);
        const std::string message = error->what();
        // The closing backtick matters: without it a message about `scatter_nd` would also satisfy
        // the search for scatter.
        EXPECT_NE(message.find("`" + op + "`"), std::string::npos) << message;
        // The index must appear as the program gave it, -4 and not the -1 that adding the length
        // would make of it.
        EXPECT_NE(message.find(std::to_string(c.index)), std::string::npos) << message;
        // One below the bound passes.
        const int32_t inside = c.index >= 0 ? 2 : (c.opset < 17 ? -3 : 0);
        // The same call with a valid index: 2 for the upper bound, -3 for the lower one before iOS
        // 17 and 0 from then on. Its success shows that the failure above came from the index and
        // not from the rest of the set-up.
        std::vector<OpInput> fine = inputs;
        fine[0] = tensorInput("indices", ints(ElementType::int32, indices.shape(), {inside}));
        EXPECT_FALSE(failureOf([&] { evaluateOp(c.op, c.opset, fine, {result}); }));
    }
}

// Shapes that contradict the definitions are refused: at load where the types tell, else at prediction.
TEST(CoremlScatterOps, ShapesThatDoNotFitAreRefused) {
    // The {2, 3} operand shared by all rows. Its values play no part, since each row is wrong in
    // its shapes, types or arguments.
    const Tensor data = floats(ElementType::fp32, {2, 3}, {});
    const struct {
        // Labels a failure and also decides the opset in the loop below, so its wording is not
        // free.
        const char* what;
        const char* op;
        std::vector<OpInput> inputs;
        // Declared as a correct call would have it in most rows, so that the inputs are at fault.
        // The row on the wrong rank is the reverse: two rows gathered from {2, 3} give {2, 3}, and
        // {2} is declared.
        ValueType result;
    } refusals[] = {
        {"scatter updates of another shape",
         "scatter",
         {tensorInput("data", data), tensorInput("indices", ints(ElementType::int32, {2}, {0, 1})),
          tensorInput("updates", floats(ElementType::fp32, {2, 2}, {}))},
         declared(ElementType::fp32, {2, 3})},
        {"scatter indices of rank 2",
         "scatter",
         {tensorInput("data", data), tensorInput("indices", ints(ElementType::int32, {1, 1}, {0})),
          tensorInput("updates", floats(ElementType::fp32, {1, 3}, {}))},
         declared(ElementType::fp32, {2, 3})},
        {"scatter_nd tuples longer than the rank",
         "scatter_nd",
         {tensorInput("data", data), tensorInput("indices", ints(ElementType::int32, {1, 3}, {0, 0, 0})),
          tensorInput("updates", floats(ElementType::fp32, {1}, {}))},
         declared(ElementType::fp32, {2, 3})},
        {"scatter_along_axis updates unlike the indices",
         "scatter_along_axis",
         {tensorInput("data", data), tensorInput("indices", ints(ElementType::int32, {2, 1}, {0, 1})),
          tensorInput("updates", floats(ElementType::fp32, {2, 2}, {}))},
         declared(ElementType::fp32, {2, 3})},
        {"updates of another type",
         "scatter",
         {tensorInput("data", data), tensorInput("indices", ints(ElementType::int32, {2}, {0, 1})),
          tensorInput("updates", ints(ElementType::int32, {2, 3}, {}))},
         declared(ElementType::fp32, {2, 3})},
        {"gather batch dimensions that differ",
         "gather",
         {tensorInput("x", data), tensorInput("indices", ints(ElementType::int32, {3, 1}, {0, 0, 0})),
          constantInput("axis", scalar(ElementType::int32, 1)),
          constantInput("batch_dims", scalar(ElementType::int32, 1))},
         declared(ElementType::fp32, {2, 1})},
        {"gather batch_dims beyond the axis",
         "gather",
         {tensorInput("x", data), tensorInput("indices", ints(ElementType::int32, {2, 1}, {0, 0})),
          constantInput("axis", scalar(ElementType::int32, 0)),
          constantInput("batch_dims", scalar(ElementType::int32, 1))},
         declared(ElementType::fp32, {2, 3})},
        {"gather declared of the wrong rank",
         "gather",
         {tensorInput("x", data), tensorInput("indices", ints(ElementType::int32, {2}, {0, 0}))},
         declared(ElementType::fp32, {2})},
        {"gather_nd of rank-0 indices",
         "gather_nd",
         {tensorInput("x", data), tensorInput("indices", ints(ElementType::int32, {}, {0}))},
         declared(ElementType::fp32, {2, 3})},
    };
    for (const auto& r : refusals) {
        // Rows whose label contains "batch" run at opset 16, where batch_dims exists. At 15 the
        // argument itself would be refused and the row would pass without its shapes being looked
        // at, so a new row that uses batch_dims needs the word in its label.
        const int opset = std::string(r.what).find("batch") != std::string::npos ? 16 : 15;
        EXPECT_TRUE(failureOf([&] { evaluateOp(r.op, opset, r.inputs, {r.result}); })) << r.what;
    }
}

}  // namespace
