/*
 * These tests pin the rules of the kernels that change a tensor's shape or move its elements
 * without arithmetic on them. Shape functions are checked on their own, for the shape they return
 * or for throwing a `RuntimeFailure`; the copying kernels are then run on small row-major inputs
 * and the output is compared element by element. The copying kernels take raw pointers, so each
 * test sizes its output buffer before the call, and their last argument is the element size in
 * bytes. Slicing runs in two stages: a `SliceBox` is worked out from the indices, then `copySlice`
 * reads through it.
 */
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <numeric>

namespace {

using namespace coreml::runtime::kernels;
using namespace kerneltest;

// Fills a tensor with its own flat row-major indices, so a value found in an output names the
// input position it came from. In `[3, 4]`, row 2, column 1 holds 2·4 + 1 = 9.
std::vector<float> iota(const Shape& shape) {
    std::vector<float> v(static_cast<size_t>(countOf(shape)));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Shapes are edited in place as vectors are; one past the rank cap fails as a tensor of that rank does.
TEST(CoremlLayoutKernels, ShapesEditInPlaceUpToTheRankCap) {
    using coreml::runtime::kMaxRank;
    struct EditCase {
        const char* what;
        void (*edit)(Shape&);
        Shape want;
    };
    // Each edit starts from {1, 2, 3, 4}. In "insert its own tail" the source range lies inside
    // the shape being shifted, so the 3 and 4 must be taken before the shift overwrites them;
    // `std::vector` does not allow such a call.
    const EditCase cases[] = {
        {"insert one", [](Shape& s) { s.insert(s.begin() + 1, 9); }, {1, 9, 2, 3, 4}},
        {"insert its own tail", [](Shape& s) { s.insert(s.begin(), s.begin() + 2, s.end()); }, {3, 4, 1, 2, 3, 4}},
        {"insert copies", [](Shape& s) { s.insert(s.end(), 2, 7); }, {1, 2, 3, 4, 7, 7}},
        {"erase one", [](Shape& s) { s.erase(s.begin() + 1); }, {1, 3, 4}},
        {"erase a range", [](Shape& s) { s.erase(s.begin() + 1, s.begin() + 3); }, {1, 4}},
        {"resize up", [](Shape& s) { s.resize(6, 5); }, {1, 2, 3, 4, 5, 5}},
        {"resize down", [](Shape& s) { s.resize(1); }, {1}},
        {"pop and push", [](Shape& s) { s.pop_back(); s.push_back(8); }, {1, 2, 3, 8}},
        {"assign a vector", [](Shape& s) { s = std::vector<int64_t>{6, 6}; }, {6, 6}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape{1, 2, 3, 4};
        c.edit(shape);
        EXPECT_EQ(shape, c.want);
        // Converting to a vector must give the same dimensions, so this checks the contents
        // without relying on the equality of `Shape` itself.
        EXPECT_EQ(std::vector<int64_t>(shape), std::vector<int64_t>(c.want));
    }
    Shape full(kMaxRank, 1);
    const Shape copy = full;
    EXPECT_EQ(copy, full);
    // All entries are 1 in both, so only the rank tells these shapes apart.
    EXPECT_NE(copy, Shape(kMaxRank - 1, 1));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { full.push_back(1); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { full.insert(full.begin(), 1); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { Shape(kMaxRank + 1, 1); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>(
        [] { Shape(std::vector<int64_t>(kMaxRank + 1, 1)); }));
    // The refused `push_back` and `insert` must leave the shape at the cap, not one past it.
    EXPECT_EQ(full.size(), static_cast<size_t>(kMaxRank));
}

TEST(CoremlLayoutKernels, ReshapeZeroDependsOnTheOpset) {
    struct ReshapeCase {
        Shape x;
        std::vector<int32_t> shape;
        int opset;
        Shape want;  // empty with `fails`
        // When set, the call must throw and `want` is not compared. The {2, 12} and {3, 0} rows
        // give the shape another reading of the 0 would produce: copying from the left, or taking
        // it literally.
        bool fails = false;
    };
    // From opset 17 a 0 copies the input dimension at the same distance from the right, with 1
    // beyond the input's rank: {2, 50} with {1, 0, -1, 0} becomes {1, 1, ?, 50}, and the -1 is 100
    // / 50 = 2. A negative entry other than -1 fails even where the product fits, as (-2)·(-3) = 6
    // does. Four factors of 65536 multiply to 2^64, which wraps to 0 in 64 bits, so the element
    // count must be guarded against overflow.
    const ReshapeCase cases[] = {
        {{2, 3, 4}, {6, -1}, 15, {6, 4}},
        {{2, 3, 4}, {-1}, 15, {24}},
        {{2, 3, 4}, {0, 12}, 15, {}, true},  // a 0 needs equal ranks before iOS 17
        {{2, 3, 4}, {0, -1, 2}, 15, {2, 6, 2}},
        {{2, 3, 4}, {0, 0, 4}, 16, {2, 3, 4}},
        {{2, 50}, {1, 0, -1, 0}, 17, {1, 1, 2, 50}},
        {{2, 3, 4}, {0, 12}, 17, {2, 12}, true},  // the 0 copies 3 (second from the right): 36 ≠ 24
        {{2, 3, 4}, {-1, 0}, 17, {6, 4}},
        {{2, 3, 4}, {0, 0, 0}, 18, {2, 3, 4}},
        {{7}, {}, 15, {}, true},
        {{1}, {}, 15, {}},
        {{2, 3}, {4, -1}, 15, {}, true},
        {{2, 3}, {-1, -1}, 15, {}, true},
        {{2, 3}, {-2, -3}, 15, {}, true},
        {{2, 3}, {7}, 15, {}, true},
        {{2, 3}, {65536, 65536, 65536, 65536}, 17, {}, true},
        {{0, 3}, {3, 0}, 15, {3, 0}, true},  // equal ranks: the 0 copies 3
        {{0, 3}, {0, -1}, 15, {}, true},     // nothing to infer -1 from
    };
    for (const ReshapeCase& c : cases) {
        SCOPED_TRACE(shapeName(c.x) + " opset " + std::to_string(c.opset));
        if (c.fails) {
            EXPECT_TRUE(
                testsupport::caught<coreml::runtime::RuntimeFailure>([&] { reshapeShape(c.x, c.shape, c.opset); }));
        } else {
            EXPECT_EQ(reshapeShape(c.x, c.shape, c.opset), c.want);
        }
    }
}

TEST(CoremlLayoutKernels, ExpandDimsAndSqueezeRules) {
    // Axes for `expandDimsShape` count in the result, not the input: for {2, 3} with {0, -1} the
    // result has rank 4, so -1 means axis 3. With one new axis the result has rank 3, which puts 4
    // out of range.
    const std::vector<int64_t> front{0}, back{-1}, both{0, -1}, tooFar{4};
    EXPECT_EQ(expandDimsShape({2, 3}, front), (Shape{1, 2, 3}));
    EXPECT_EQ(expandDimsShape({2, 3}, back), (Shape{2, 3, 1}));
    EXPECT_EQ(expandDimsShape({2, 3}, both), (Shape{1, 2, 3, 1}));
    EXPECT_EQ(expandDimsShape({}, front), (Shape{1}));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { expandDimsShape({2, 3}, tooFar); }));

    const std::vector<int64_t> none{}, listed{0, 2}, negative{-1};
    // With the flag false no axes are given and every dimension of size 1 goes; with it true only
    // the listed axes are considered.
    EXPECT_EQ(squeezeShape({1, 3, 1, 2}, none, false), (Shape{3, 2}));
    EXPECT_EQ(squeezeShape({1, 3, 1, 2}, listed, true), (Shape{3, 2}));
    EXPECT_EQ(squeezeShape({1, 3, 2, 1}, listed, true), (Shape{3, 2, 1}));  // a listed 2 stays
    // A negative axis counts from the end of the input, so -1 is axis 3 here and the leading 1
    // stays.
    EXPECT_EQ(squeezeShape({1, 3, 2, 1}, negative, true), (Shape{1, 3, 2}));
    EXPECT_EQ(squeezeShape({1, 1}, none, false), (Shape{}));
}

TEST(CoremlLayoutKernels, TransposeMovesDimensions) {
    for (const auto& [shape, perm] : std::vector<std::pair<Shape, std::vector<int64_t>>>{
             {{2, 3}, {1, 0}}, {{2, 3, 4}, {2, 0, 1}}, {{2, 1, 3, 2}, {3, 1, 0, 2}}, {{5}, {0}}}) {
        SCOPED_TRACE(shapeName(shape));
        const auto checked = checkPermutation(perm, static_cast<int64_t>(shape.size()));
        const Shape outShape = transposeShape(shape, checked);
        const auto x = iota(shape);
        std::vector<float> out(x.size());
        transpose(x.data(), shape, checked, out.data(), 4);
        for (int64_t i = 0; i < countOf(outShape); ++i) {
            const auto at = coordinates(i, outShape);
            std::vector<int64_t> src(shape.size());
            // Output dimension d comes from input dimension perm[d], so the output coordinate is
            // scattered back to find its source. For {2, 3} with {1, 0}, output element 1 is at
            // (0, 1), its source is (1, 0), and k = 1·3 + 0 = 3.
            for (size_t d = 0; d < perm.size(); ++d) src[static_cast<size_t>(perm[d])] = at[d];
            int64_t k = 0;
            for (size_t d = 0; d < shape.size(); ++d) k = k * shape[d] + src[d];
            ASSERT_EQ(out[static_cast<size_t>(i)], x[static_cast<size_t>(k)]);
        }
    }
    const std::vector<int64_t> repeated{0, 0}, short1{0};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { checkPermutation(repeated, 2); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { checkPermutation(short1, 2); }));
    const std::vector<uint8_t> b{1, 0, 0, 1, 1, 0};
    std::vector<uint8_t> bt(6);
    // One-byte elements check that the copy follows the element size passed in and not the width
    // of a float.
    transpose(b.data(), {2, 3}, {1, 0}, bt.data(), 1);
    EXPECT_EQ(bt, (std::vector<uint8_t>{1, 1, 0, 1, 0, 0}));
}

TEST(CoremlLayoutKernels, ConcatSplitAndStack) {
    const std::vector<float> a{0, 1, 2, 3};              // [2, 2]
    const std::vector<float> b{10, 11, 12, 13, 14, 15};  // [2, 3]
    EXPECT_EQ(concatShape({{2, 2}, {2, 3}}, -1, false), (Shape{2, 5}));
    std::vector<float> out(10);
    // Joining along the last axis alternates runs: two values of `a`, then three of `b`, for each
    // row.
    concat({a.data(), b.data()}, {{2, 2}, {2, 3}}, 1, false, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 10, 11, 12, 2, 3, 13, 14, 15}));

    const std::vector<float> c{20, 21, 22, 23};  // [2, 2]
    EXPECT_EQ(concatShape({{2, 2}, {2, 2}}, 0, true), (Shape{4, 2}));
    std::vector<float> interleaved(8);
    // Interleaving takes one slice of each input in turn along the axis, here row 0 of `a`, row 0
    // of `c`, row 1 of `a`, row 1 of `c`.
    concat({a.data(), c.data()}, {{2, 2}, {2, 2}}, 0, true, interleaved.data(), 4);
    EXPECT_EQ(interleaved, (std::vector<float>{0, 1, 20, 21, 2, 3, 22, 23}));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { concatShape({{2, 2}, {2, 3}}, 0, false); }));
    // Plain concatenation along axis 1 accepts these shapes, but interleaving needs inputs of
    // equal size along the axis too.
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { concatShape({{2, 2}, {2, 3}}, 1, true); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { concatShape({{2, 2}, {2}}, 0, false); }));

    const std::vector<int64_t> noSizes{}, sizes{1, 3, 1}, badSizes{2, 2};
    // The final flag selects between explicit sizes, which must add up to the dimension (1 + 3 + 1
    // = 5), and a number of equal parts, which must divide it (6 / 3 = 2). The two refusals below
    // break one rule each: 5 is not divisible by 2, and 2 + 2 is not 5.
    EXPECT_EQ(splitSizes({2, 5}, 1, 0, sizes, true), (std::vector<int64_t>{1, 3, 1}));
    EXPECT_EQ(splitSizes({2, 6}, -1, 3, noSizes, false), (std::vector<int64_t>{2, 2, 2}));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        splitSizes({2, 5}, 1, 2, noSizes, false);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        splitSizes({2, 5}, 1, 0, badSizes, true);
    }));
    const auto x = iota({2, 5});
    std::vector<float> p0(2), p1(6), p2(2);
    split(x.data(), {2, 5}, 1, {1, 3, 1}, {p0.data(), p1.data(), p2.data()}, 4);
    EXPECT_EQ(p0, (std::vector<float>{0, 5}));
    EXPECT_EQ(p1, (std::vector<float>{1, 2, 3, 6, 7, 8}));
    EXPECT_EQ(p2, (std::vector<float>{4, 9}));

    EXPECT_EQ(stackShape({{2, 2}, {2, 2}}, -1), (Shape{2, 2, 2}));
    EXPECT_EQ(stackShape({{2, 2}, {2, 2}, {2, 2}}, 1), (Shape{2, 3, 2}));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { stackShape({{2, 2}, {2, 3}}, 0); }));
    // Stacking adds a dimension, so the axis counts in a result of rank 3 and 2 is the largest
    // allowed.
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { stackShape({{2, 2}}, 3); }));
    std::vector<float> stacked(8);
    // A new last axis puts matching elements side by side; the call with axis 0 below lays the
    // whole inputs one after the other.
    stack({a.data(), c.data()}, {2, 2}, 2, stacked.data(), 4);
    EXPECT_EQ(stacked, (std::vector<float>{0, 20, 1, 21, 2, 22, 3, 23}));
    stack({a.data(), c.data()}, {2, 2}, 0, stacked.data(), 4);
    EXPECT_EQ(stacked, (std::vector<float>{0, 1, 2, 3, 20, 21, 22, 23}));
}

// One dimension of 10 elements (values 0…9), Python's x[b:e:s] with the masks.
TEST(CoremlLayoutKernels, SliceByIndexIsPythonSlicing) {
    struct SliceCase {
        int32_t begin, end, stride;
        bool beginMask, endMask;
        std::vector<float> want;
    };
    // Out-of-range bounds are clamped, not refused. With a negative stride the end may lie one
    // before element 0: -11 + 10 = -1, so {-1, -11, -3} walks 9, 6, 3, 0. A set mask replaces its
    // bound by the extreme in the direction of travel, which is why {7, 0, 1} with the begin
    // masked runs from 0 to 0 and is empty.
    const SliceCase cases[] = {
        {2, 8, 3, false, false, {2, 5}},
        {-3, 10, 1, false, false, {7, 8, 9}},
        {0, -1, 1, false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {-100, 100, 4, false, false, {0, 4, 8}},
        {8, 2, 1, false, false, {}},
        {8, 2, -2, false, false, {8, 6, 4}},
        {0, 0, -1, true, true, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},  // masks flip with a negative stride
        {5, 0, -1, false, true, {5, 4, 3, 2, 1, 0}},
        {0, 5, -1, true, false, {9, 8, 7, 6}},
        {-1, -11, -3, false, false, {9, 6, 3, 0}},
        {100, -100, -1, false, false, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {3, 0, 2, false, true, {3, 5, 7, 9}},
        {7, 0, 1, true, false, {}},
    };
    const auto x = iota({10});
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + ":" + std::to_string(c.end) + ":" + std::to_string(c.stride));
        const uint8_t bm = c.beginMask, em = c.endMask;
        const SliceBox box = sliceByIndex({10}, {&c.begin, 1}, {&c.end, 1}, {&c.stride, 1}, {&bm, 1}, {&em, 1}, {});
        // This must stop the test on a mismatch, because `out` is sized from `want` while
        // `copySlice` writes as many elements as the box holds.
        ASSERT_EQ(box.resultShape(), (Shape{static_cast<int64_t>(c.want.size())}));
        std::vector<float> out(c.want.size());
        copySlice(x.data(), {10}, box, out.data(), 4);
        EXPECT_EQ(out, c.want);
    }
}

TEST(CoremlLayoutKernels, SliceSqueezesAndSlicesBySize) {
    const auto x = iota({3, 4});
    const std::vector<int32_t> begin{-1, 1}, end{0, 4}, stride{1, 2};
    const std::vector<uint8_t> squeeze{1, 0};
    // A squeezed dimension takes the single index in `begin` and drops out of the result; its end
    // of 0 plays no part. Row -1 is row 2, and columns 1 and 3 give 2·4 + 1 = 9 and 2·4 + 3 = 11.
    const SliceBox box = sliceByIndex({3, 4}, begin, end, stride, {}, {}, squeeze);
    ASSERT_EQ(box.resultShape(), (Shape{2}));
    std::vector<float> out(2);
    copySlice(x.data(), {3, 4}, box, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{9, 11}));
    // An index to be squeezed is not clamped as a slice bound is: row 3 of 3 has no element to
    // return, so it fails.
    const std::vector<int32_t> outside{3, 0};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        sliceByIndex({3, 4}, outside, end, stride, {}, {}, squeeze);
    }));
    const std::vector<int32_t> zeroStride{1, 0};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        sliceByIndex({3, 4}, begin, end, zeroStride, {}, {}, {});
    }));
    // Index lists need one entry per dimension, and this one is short for rank 2.
    const std::vector<int32_t> oneEntry{0};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        sliceByIndex({3, 4}, oneEntry, end, {}, {}, {}, {});
    }));

    // A size of -1 means everything from `begin` to the end, so rows 1 and 2 are taken with
    // columns 1 and 2.
    const std::vector<int32_t> sBegin{1, 1}, sSize{-1, 2};
    const SliceBox sized = sliceBySize({3, 4}, sBegin, sSize);
    ASSERT_EQ(sized.resultShape(), (Shape{2, 2}));
    std::vector<float> sOut(4);
    copySlice(x.data(), {3, 4}, sized, sOut.data(), 4);
    EXPECT_EQ(sOut, (std::vector<float>{5, 6, 9, 10}));
    // A size that runs past the dimension is refused rather than shortened: 1 + 4 = 5 exceeds the
    // 4 columns.
    const std::vector<int32_t> tooLong{1, 4};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { sliceBySize({3, 4}, sBegin, tooLong); }));
}

}  // namespace
