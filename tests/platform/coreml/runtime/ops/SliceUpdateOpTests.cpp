// slice_update against a reference that walks Python's slice of each dimension: strides of both signs,
// masks, squeezed dimensions, clamped bounds and each storage; x itself unchanged. A slice the update
// does not fill (a cache position past the end among them) fails naming the op, at load when the
// bounds and shapes are fixed, else at prediction.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <algorithm>

namespace {

using namespace optest;

// The indices x[b:e:s] takes in a dimension of `length` (Python's rule), or {b} when squeezed.
std::vector<int64_t> sliceUpdateTestIndices(int64_t length, int64_t b, int64_t e, int64_t s, bool fromStart, bool toEnd,
                                            bool squeeze) {
    // A squeezed dimension reads neither the end, the stride nor the masks, and its index is not
    // clamped: -2 in a length of 4 gives the single index 2.
    if (squeeze) return {b < 0 ? b + length : b};
    // Negative bounds count from the end and are shifted once, before any clamping: -9 in a length
    // of 4 becomes -5, which the clamp below turns into 0.
    if (b < 0) b += length;
    if (e < 0) e += length;
    std::vector<int64_t> picked;
    if (s > 0) {
        // A mask bit overrides whatever bound was given: in the masked stride 2 case, begin 9 and
        // end 0 of a length of 3 still pick rows 0, 1 and 2.
        b = fromStart ? 0 : std::clamp<int64_t>(b, 0, length);
        e = toEnd ? length : std::clamp<int64_t>(e, 0, length);
        for (int64_t i = b; i < e; i += s) picked.push_back(i);
    } else {
        // Walking down, the exclusive end must be able to lie before index 0, so the range is -1
        // to length - 1 and not 0 to length. With length 7, begin 6, end 0 and stride -2 the picks
        // are 6, 4, 2.
        b = fromStart ? length - 1 : std::clamp<int64_t>(b, -1, length - 1);
        e = toEnd ? -1 : std::clamp<int64_t>(e, -1, length - 1);
        // Strides must be nonzero: a stride of 0 would land in this branch and not advance.
        for (int64_t i = b; i > e; i += s) picked.push_back(i);
    }
    return picked;
}

// `begin` and `end` hold one entry for each dimension of `x`. An empty `stride` or mask means that
// input is left out of the call, and the reference then assumes stride 1 and no bit set; a filled
// one also needs an entry per dimension.
struct SliceUpdateTestCase {
    std::string label;
    ElementType type;
    Shape x;
    std::vector<int32_t> begin, end, stride;
    std::vector<uint8_t> beginMask, endMask, squeezeMask;
};

// Fills a tensor according to its storage, not its element type, so one integer sequence serves
// every case; different seeds are passed for x and the update so that a written element can be
// told from an old one.
Tensor sliceUpdateTestValues(ElementType type, const Shape& shape, uint32_t seed) {
    Tensor t = Tensor::make(type, shape);
    const auto picks = kerneltest::intsFor(shape, seed, -40, 40);
    for (int64_t i = 0; i < t.count(); ++i) {
        const int32_t v = picks[static_cast<size_t>(i)];
        // Eighths of small integers are exact in binary floating point, which lets the test
        // compare results for equality without a tolerance.
        if (t.storage() == Storage::float32) t.f32()[i] = static_cast<float>(v) / 8;
        if (t.storage() == Storage::int32) t.i32()[i] = v;
        if (t.storage() == Storage::boolean) t.b8()[i] = v > 0 ? 1 : 0;
    }
    return t;
}

Value sliceUpdateTestMask(const std::vector<uint8_t>& bits) { return bools({static_cast<int64_t>(bits.size())}, bits); }

// Each case derives the picked indices first, takes the update's shape from them, then runs the op
// and replays the write element by element on a copy of x.
TEST(CoremlSliceUpdateOps, WritesTheSliceSlicingByIndexSelects) {
    const SliceUpdateTestCase cases[] = {
        {"one cache position", ElementType::fp16, {1, 2, 5, 3}, {0, 0, 3, 0}, {1, 2, 4, 3}, {}, {}, {}, {}},
        {"positions from a start to the end mask", ElementType::fp32, {2, 6, 2}, {0, 2, 0}, {2, 0, 2}, {}, {}, {0, 1, 0}, {}},
        {"a squeezed row", ElementType::fp32, {4, 3}, {-2, 0}, {0, 3}, {}, {}, {}, {1, 0}},
        {"every second from the end", ElementType::int32, {7}, {6}, {0}, {-2}, {}, {}, {}},
        {"stride 2 with begin and end masks", ElementType::fp32, {3, 5}, {9, 1}, {0, 99}, {1, 2}, {1, 0}, {1, 0}, {}},
        {"bounds beyond the ends clamp", ElementType::boolean, {4, 2}, {-9, 1}, {99, 2}, {}, {}, {}, {}},
        {"every dimension squeezed", ElementType::int32, {2, 3}, {1, 2}, {2, 3}, {}, {}, {}, {1, 1}},
        {"an empty slice", ElementType::fp32, {3}, {2}, {1}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t rank = c.x.size();
        std::vector<std::vector<int64_t>> picked(rank);
        Shape updateShape;
        for (size_t d = 0; d < rank; ++d) {
            // An empty mask reads as all false, matching the input being omitted further down.
            const auto bit = [&](const std::vector<uint8_t>& mask) { return !mask.empty() && mask[d] != 0; };
            picked[d] = sliceUpdateTestIndices(c.x[d], c.begin[d], c.end[d], c.stride.empty() ? 1 : c.stride[d],
                                               bit(c.beginMask), bit(c.endMask), bit(c.squeezeMask));
            // Squeezed dimensions are absent from the update: the squeezed row of a [4, 3] x takes
            // an update of shape [3], and squeezing every dimension leaves rank 0.
            if (!bit(c.squeezeMask)) updateShape.push_back(static_cast<int64_t>(picked[d].size()));
        }
        const Tensor x = sliceUpdateTestValues(c.type, c.x, 1);
        const Tensor update = sliceUpdateTestValues(c.type, updateShape, 2);
        // `begin` goes in as a computed tensor while the other bounds inputs are constants, so the
        // slice's position is only known at prediction.
        std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("update", update), tensorInput("begin", ints(ElementType::int32, {static_cast<int64_t>(rank)}, c.begin)),
                                    constantInput("end", int32s(c.end))};
        if (!c.stride.empty()) inputs.push_back(constantInput("stride", int32s(c.stride)));
        if (!c.beginMask.empty()) inputs.push_back(constantInput("begin_mask", sliceUpdateTestMask(c.beginMask)));
        if (!c.endMask.empty()) inputs.push_back(constantInput("end_mask", sliceUpdateTestMask(c.endMask)));
        if (!c.squeezeMask.empty()) inputs.push_back(constantInput("squeeze_mask", sliceUpdateTestMask(c.squeezeMask)));
        const Tensor out = evaluateOp("slice_update", 18, inputs, {declared(c.type, Shape(rank, -1))})[0].tensor();
        ASSERT_EQ(out.shape(), c.x);
        // The reference: x, then the update's elements in row-major order over the picked indices.
        std::vector<double> want;
        for (int64_t i = 0; i < x.count(); ++i) want.push_back(x.number(i));
        // For the empty slice the update has shape [0], the loop does not run and the expected
        // result stays equal to x.
        for (int64_t u = 0; u < countOf(updateShape); ++u) {
            std::vector<int64_t> at = coordinates(u, updateShape);
            int64_t flat = 0;
            size_t k = 0;
            for (size_t d = 0; d < rank; ++d) {
                const bool squeezed = !c.squeezeMask.empty() && c.squeezeMask[d] != 0;
                // `k` advances only over kept dimensions, since `at` has no coordinate for a
                // squeezed one. In the squeezed row case, begin -2 is row 2, so update element 1
                // lands at 2 * 3 + 1 = 7.
                flat = flat * c.x[d] + picked[d][squeezed ? 0 : static_cast<size_t>(at[k++])];
            }
            want[static_cast<size_t>(flat)] = update.number(u);
        }
        std::vector<double> got;
        for (int64_t i = 0; i < out.count(); ++i) got.push_back(out.number(i));
        EXPECT_EQ(got, want);
        // Must hold even for the empty slice, where the values equal x's and handing x back would
        // pass the comparison above.
        EXPECT_FALSE(out.sharesStorageWith(x));
    }
}

// Every case must fail, and with the same kind of error, whether the op can detect the mismatch at
// load or only at prediction.
TEST(CoremlSliceUpdateOps, AnUpdateThatDoesNotFillTheSliceFailsNamingTheOp) {
    struct SliceUpdateFaultCase {
        std::string label;
        Shape x, update;
        std::vector<int32_t> begin, end;
        std::vector<uint8_t> squeezeMask;
        ElementType updateType;
        bool boundsConstant;  // with x and the bounds fixed, the fault shows at load
    };
    const auto f16 = ElementType::fp16;
    // Clamping causes the first faults: begin 4 and end 5 in a length of 4 both become 4, leaving
    // no position for an update of one, and 3 to 5 leaves one position for an update of two. The
    // squeezed index 4 is out of range in itself, as squeezed indices are not clamped.
    const SliceUpdateFaultCase cases[] = {
        {"a cache position past the end", {1, 4, 2}, {1, 1, 2}, {0, 4, 0}, {1, 5, 2}, {}, f16, false},
        {"a cache position past the end, at load", {1, 4, 2}, {1, 1, 2}, {0, 4, 0}, {1, 5, 2}, {}, f16, true},
        {"a slice running past the end", {1, 4, 2}, {1, 2, 2}, {0, 3, 0}, {1, 5, 2}, {}, f16, false},
        {"an update wider than the slice", {1, 4, 2}, {1, 1, 3}, {0, 1, 0}, {1, 2, 2}, {}, f16, true},
        {"a squeezed index past the end", {4, 2}, {2}, {4, 0}, {5, 2}, {1, 0}, f16, false},
        {"an update of another rank", {4, 2}, {1, 1, 2}, {0, 0}, {1, 2}, {}, f16, false},
        {"an update of another type", {4, 2}, {1, 2}, {0, 0}, {1, 2}, {}, ElementType::fp32, false},
        {"bounds of another length", {4, 2}, {1, 2}, {0, 0, 0}, {1, 2, 1}, {}, f16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OpInput x = tensorInput("x", Tensor::make(f16, c.x));
        // Declaring every dimension of x as -1 hides its shape at load, so the mismatch can't be
        // found before the prediction.
        if (!c.boundsConstant) x.types = {declared(f16, Shape(c.x.size(), -1))};
        const auto bound = [&](const char* name, const std::vector<int32_t>& v) {
            return c.boundsConstant ? constantInput(name, int32s(v)) : tensorInput(name, int32s(v).tensor());
        };
        std::vector<OpInput> inputs{x, tensorInput("update", Tensor::make(c.updateType, c.update)), bound("begin", c.begin),
                                    bound("end", c.end)};
        if (!c.squeezeMask.empty()) inputs.push_back(constantInput("squeeze_mask", sliceUpdateTestMask(c.squeezeMask)));
        // The lambda covers the whole evaluation, so the same checks serve failures at load and at
        // prediction.
        const auto failure = failureOf([&] { evaluateOp("slice_update", 18, inputs, {declared(f16, Shape(c.x.size(), -1))}); });
        // Must be an ASSERT, because the lines below dereference `failure`.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind(), MLModelError::Kind::generic);
        // The backticks are part of the text searched for, so the message has to quote the op's
        // name in that form.
        EXPECT_NE(std::string(failure->what()).find("`slice_update`"), std::string::npos) << failure->what();
    }
}

}  // namespace
