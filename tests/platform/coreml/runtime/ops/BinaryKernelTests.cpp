/*
 * Checks the elementwise binary kernels and the three-operand select on small buffers, against a
 * reference or results worked out by hand. Broadcast float results are compared with a formula
 * evaluated in double, one output element at a time, through index helpers that map an output
 * position back to each operand. Writing over an operand is compared with a first run into a
 * separate buffer. NaN, integer, boolean and select cases use fixed tables, and refused operations
 * are expected to throw RuntimeFailure. The tests share no mutable state, so they can run in any
 * order.
 */
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <limits>

namespace {

using namespace coreml::runtime::kernels;
using namespace kerneltest;

// Evaluates one element in double, so its own rounding is far below the tolerance used on the
// float kernels. Comparisons convert their bool to 1.0 or 0.0, which lets them share the return
// type. floorDiv rounds toward negative infinity, and mod is built on the same floor, so a nonzero
// remainder takes the divisor's sign: -7 mod 2 is -7 - (-4)·2 = 1.
double binaryReference(BinaryOp op, double a, double b) {
    switch (op) {
        case BinaryOp::add: return a + b;
        case BinaryOp::sub: return a - b;
        case BinaryOp::mul: return a * b;
        case BinaryOp::realDiv: return a / b;
        case BinaryOp::floorDiv: return std::floor(a / b);
        case BinaryOp::mod: return a - std::floor(a / b) * b;
        case BinaryOp::pow: return std::pow(a, b);
        // The explicit NaN check is needed because a comparison with NaN is false: without it, a =
        // NaN and b = 1 would select b and lose the NaN.
        case BinaryOp::maximum: return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b);
        case BinaryOp::minimum: return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? a : b);
        case BinaryOp::equal: return a == b;
        case BinaryOp::notEqual: return a != b;
        case BinaryOp::greater: return a > b;
        case BinaryOp::greaterEqual: return a >= b;
        case BinaryOp::less: return a < b;
        case BinaryOp::lessEqual: return a <= b;
        default: return NAN;
    }
}

struct BinaryCase {
    BinaryOp op;
    Shape x, y, out;
    // The value range given to both operands. The pow case narrows it to 0.1 to 3, since a
    // negative base with a fractional exponent has no real result.
    float lo = -3.0f, hi = 3.0f;
};

// Float operands: every result within 1e-6 relative (1e-6 absolute near 0) of the double reference; the
// float result of one operation is within half an ulp, pow and the remainders a few ulps.
TEST(CoremlBinaryKernels, FloatOpsBroadcastAsNumPy) {
    // The shape with a 0 dimension has no output elements, so for it only the broadcast shape and
    // a kernel call that returns are checked.
    const BinaryCase cases[] = {
        {BinaryOp::add, {2, 3}, {2, 3}, {2, 3}},
        {BinaryOp::sub, {4, 1, 3}, {5, 1}, {4, 5, 3}},
        {BinaryOp::mul, {}, {2, 2}, {2, 2}},
        {BinaryOp::mul, {3}, {2, 1, 3}, {2, 1, 3}},
        {BinaryOp::realDiv, {2, 1, 4}, {1, 3, 1}, {2, 3, 4}},
        {BinaryOp::floorDiv, {6, 5}, {5}, {6, 5}},
        {BinaryOp::mod, {3, 4}, {3, 1}, {3, 4}},
        {BinaryOp::pow, {2, 3}, {1}, {2, 3}, 0.1f, 3.0f},
        {BinaryOp::maximum, {1, 2, 3, 2}, {3, 1}, {1, 2, 3, 2}},
        {BinaryOp::minimum, {0, 3}, {1, 3}, {0, 3}},
        {BinaryOp::greater, {4, 4}, {4}, {4, 4}},
        {BinaryOp::lessEqual, {2, 2}, {2, 1}, {2, 2}},
        // Rows long enough for the vector loops and their tails: both operands stepping, and each one
        // broadcast from a single element.
        {BinaryOp::add, {2, 45}, {2, 45}, {2, 45}},
        {BinaryOp::mul, {3, 37}, {}, {3, 37}},
        {BinaryOp::sub, {1}, {2, 53}, {2, 53}},
        {BinaryOp::realDiv, {2, 3, 41}, {2, 3, 1}, {2, 3, 41}},
    };
    const Tolerance tolerance{1e-6, 1e-6};
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + shapeName(c.x) + " " + shapeName(c.y));
        // Checked before any kernel call, because the output buffers and the index mapping below
        // are both sized from c.out.
        ASSERT_EQ(coreml::runtime::broadcastShapes(c.x, c.y), c.out);
        const auto x = valuesFor(c.x, 1, c.lo, c.hi);
        auto y = valuesFor(c.y, 2, c.lo, c.hi);
        // Moves divisors at least 0.5 away from zero, keeping their sign: 0.1 becomes 0.6 and -0.1
        // becomes -0.6. Quotients therefore stay small and no division by zero arises.
        if (c.op == BinaryOp::realDiv || c.op == BinaryOp::floorDiv || c.op == BinaryOp::mod)
            for (float& v : y) v = v < 0 ? v - 0.5f : v + 0.5f;
        const int64_t n = countOf(c.out);
        std::vector<float> outF(static_cast<size_t>(n));
        std::vector<uint8_t> outB(static_cast<size_t>(n));
        // Comparisons write one byte per element and the other operations one float, so the kernel
        // must be handed the buffer of the matching type.
        const bool yieldsBool = binaryYieldsBool(c.op);
        binaryFloat(c.op, x.data(), c.x, y.data(), c.y, yieldsBool ? static_cast<void*>(outB.data()) : outF.data());
        for (int64_t i = 0; i < n; ++i) {
            // For shapes [4, 1, 3] and [5, 1] the output is [4, 5, 3], and i = 22 lies at (1, 2,
            // 1). Dimensions of size 1 contribute nothing, so x is read at 1·3 + 1 = 4 and y at 2.
            const auto at = coordinates(i, c.out);
            const double want = binaryReference(c.op, x[static_cast<size_t>(broadcastIndex(at, c.x))],
                                                y[static_cast<size_t>(broadcastIndex(at, c.y))]);
            const double got = yieldsBool ? outB[static_cast<size_t>(i)] : outF[static_cast<size_t>(i)];
            ASSERT_TRUE(within(got, want, tolerance)) << "at " << i;
        }
    }
}

// An output written over an operand of its shape (as the interpreter reuses buffers) gives the bits of a
// separate output, on rows long enough for the vector loops.
TEST(CoremlBinaryKernels, OutputOverAnOperandGivesTheSameBits) {
    const Shape rows{3, 45};
    const auto x = valuesFor(rows, 5), y = valuesFor(rows, 6);
    const std::vector<float> scalar{1.75f};
    // An empty shape selects the one-element operand. overX must name the operand of the full
    // shape, as the output of 135 floats would overrun the scalar.
    struct InPlaceCase {
        const char* name;
        BinaryOp op;
        Shape xs, ys;
        bool overX;
    };
    const InPlaceCase cases[] = {{"add over x", BinaryOp::add, rows, rows, true},
                                 {"sub over y", BinaryOp::sub, rows, rows, false},
                                 {"mul by a scalar over x", BinaryOp::mul, rows, {}, true},
                                 {"div of a scalar over y", BinaryOp::realDiv, {}, rows, false}};
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, since the second run destroys the operand it writes over.
        std::vector<float> a = c.xs.empty() ? scalar : x, b = c.ys.empty() ? scalar : y;
        std::vector<float> separate(x.size());
        // Has to run before the in-place call, while both operands still hold their inputs.
        binaryFloat(c.op, a.data(), c.xs, b.data(), c.ys, separate.data());
        float* over = c.overX ? a.data() : b.data();
        binaryFloat(c.op, a.data(), c.xs, b.data(), c.ys, over);
        EXPECT_EQ(std::vector<float>(over, over + separate.size()), separate);
    }
}

TEST(CoremlBinaryKernels, NaNPropagatesThroughMaximumAndMinimumAndComparesFalse) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The positions pair NaN on the left, on the right, on both sides and on neither; the last
    // shows that ordinary elements beside a NaN are still computed normally.
    const std::vector<float> x{nan, 1.0f, nan, -2.0f};
    const std::vector<float> y{1.0f, nan, nan, 3.0f};
    for (BinaryOp op : {BinaryOp::maximum, BinaryOp::minimum}) {
        std::vector<float> out(4);
        binaryFloat(op, x.data(), {4}, y.data(), {4}, out.data());
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
        EXPECT_EQ(out[3], op == BinaryOp::maximum ? 3.0f : -2.0f);
    }
    // notEqual is left out because it is the one comparison that is true for NaN; it is checked
    // separately below.
    for (BinaryOp op :
         {BinaryOp::equal, BinaryOp::greater, BinaryOp::greaterEqual, BinaryOp::less, BinaryOp::lessEqual}) {
        std::vector<uint8_t> out(4);
        binaryFloat(op, x.data(), {4}, y.data(), {4}, out.data());
        EXPECT_EQ(out[0] + out[1] + out[2], 0) << static_cast<int>(op);
    }
    std::vector<uint8_t> ne(4);
    binaryFloat(BinaryOp::notEqual, x.data(), {4}, y.data(), {4}, ne.data());
    EXPECT_EQ(ne, (std::vector<uint8_t>{1, 1, 1, 1}));
}

// Integer results are exact; wrap-around is two's complement (UBSan would stop on signed overflow).
TEST(CoremlBinaryKernels, IntegerOpsWrapAndRoundAsDefined) {
    constexpr int32_t big = std::numeric_limits<int32_t>::max();
    constexpr int32_t small = std::numeric_limits<int32_t>::min();
    struct IntCase {
        BinaryOp op;
        int32_t x, y, want;
    };
    // 46341² is 2147488281, just above the int32 maximum, and less 2^32 gives -2147479015. realDiv
    // truncates toward zero (7 / -2 is -3) while floorDiv rounds down (-4), and mod agrees with
    // the latter: 7 - (-4)·(-2) = -1. A negative exponent gives the truncated reciprocal, so 2^-1
    // is 0 and (-1)^-3 is -1.
    const IntCase cases[] = {
        {BinaryOp::add, big, 1, small},
        {BinaryOp::sub, small, 1, big},
        {BinaryOp::mul, 65536, 65536, 0},
        {BinaryOp::mul, small, -1, small},
        {BinaryOp::mul, 46341, 46341, -2147479015},
        {BinaryOp::realDiv, 7, -2, -3},
        {BinaryOp::realDiv, -7, 2, -3},
        {BinaryOp::realDiv, small, -1, small},
        {BinaryOp::floorDiv, 7, -2, -4},
        {BinaryOp::floorDiv, -7, -2, 3},
        {BinaryOp::floorDiv, -6, 3, -2},
        {BinaryOp::floorDiv, small, -1, small},
        {BinaryOp::mod, 7, -2, -1},
        {BinaryOp::mod, -7, 2, 1},
        {BinaryOp::mod, -6, 3, 0},
        {BinaryOp::mod, small, -1, 0},
        {BinaryOp::pow, 3, 4, 81},
        {BinaryOp::pow, 2, 31, small},
        {BinaryOp::pow, 2, 32, 0},
        {BinaryOp::pow, -3, 3, -27},
        {BinaryOp::pow, 5, 0, 1},
        {BinaryOp::pow, 2, -1, 0},
        {BinaryOp::pow, -1, -3, -1},
        {BinaryOp::maximum, -5, 3, 3},
        {BinaryOp::minimum, small, big, small},
        {BinaryOp::greaterEqual, 4, 4, 1},
        {BinaryOp::notEqual, 4, 4, 0},
    };
    for (const IntCase& c : cases) {
        int32_t out32 = 0;
        uint8_t outB = 0;
        const bool yieldsBool = binaryYieldsBool(c.op);
        // Empty shapes denote scalars, so the address of a single integer serves as each operand's
        // data.
        binaryInt32(c.op, &c.x, {}, &c.y, {}, yieldsBool ? static_cast<void*>(&outB) : &out32);
        EXPECT_EQ(yieldsBool ? outB : out32, c.want) << static_cast<int>(c.op) << " " << c.x << ", " << c.y;
    }
}

TEST(CoremlBinaryKernels, IntegerDivisionByZeroFails) {
    const std::vector<int32_t> x{6, 4};
    // The zero comes second, after a valid divisor, so a check of the first element alone would
    // not be enough to pass.
    const std::vector<int32_t> y{3, 0};
    for (BinaryOp op : {BinaryOp::realDiv, BinaryOp::floorDiv, BinaryOp::mod}) {
        std::vector<int32_t> out(2);
        const auto error = testsupport::caught<coreml::runtime::RuntimeFailure>(
            [&] { binaryInt32(op, x.data(), {2}, y.data(), {2}, out.data()); });
        // Must stop the test on failure, because the next line dereferences the caught error.
        ASSERT_TRUE(error) << static_cast<int>(op);
        EXPECT_NE(std::string(error->what()).find("by zero"), std::string::npos);
    }
    // Zero to the power -1 is 1 / 0, so pow has to refuse it like the divisions.
    const int32_t zero = 0, minusOne = -1;
    int32_t out = 0;
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>(
        [&] { binaryInt32(BinaryOp::pow, &zero, {}, &minusOne, {}, &out); }));
}

TEST(CoremlBinaryKernels, LogicalOpsTakeBool) {
    const std::vector<uint8_t> x{0, 0, 1, 1};
    const std::vector<uint8_t> y{0, 1};
    struct LogicalCase {
        BinaryOp op;
        std::vector<uint8_t> want;  // x as [2, 2] against y as [2] broadcast over rows
    };
    // With y repeated on both rows, the pairs are (0,0), (0,1), (1,0), (1,1), so each expected
    // list is the operation's full truth table.
    const LogicalCase cases[] = {
        {BinaryOp::logicalAnd, {0, 0, 0, 1}}, {BinaryOp::logicalOr, {0, 1, 1, 1}}, {BinaryOp::logicalXor, {0, 1, 1, 0}},
        {BinaryOp::equal, {1, 0, 0, 1}},      {BinaryOp::notEqual, {0, 1, 1, 0}},
    };
    for (const LogicalCase& c : cases) {
        std::vector<uint8_t> out(4);
        binaryBool(c.op, x.data(), {2, 2}, y.data(), {2}, out.data());
        EXPECT_EQ(out, c.want) << static_cast<int>(c.op);
    }
    // Arithmetic has no boolean form here: add must throw, even with matching shapes.
    std::vector<uint8_t> out(4);
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>(
        [&] { binaryBool(BinaryOp::add, x.data(), {4}, x.data(), {4}, out.data()); }));
}

TEST(CoremlBinaryKernels, SelectBroadcastsItsThreeOperands) {
    const std::vector<uint8_t> cond{1, 0, 1};  // [3]
    const std::vector<float> a{10, 20};        // [2, 1]
    const std::vector<float> b{-1};            // []
    std::vector<float> out(6);
    // The output is [2, 3]: cond repeats down the rows and a along the columns, so row 0 is 10,
    // -1, 10 and row 1 is 20, -1, 20. The last argument matches the element size in bytes, 4 for
    // float and 1 for the bytes below.
    selectElements(cond.data(), {3}, a.data(), {2, 1}, b.data(), {}, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{10, -1, 10, 20, -1, 20}));
    const std::vector<uint8_t> ab{1, 1}, bb{0};
    std::vector<uint8_t> outB(3);
    // Shape [1] means only the first element of ab is used. Choosing between 1 and 0 makes the
    // output equal to cond.
    selectElements(cond.data(), {3}, ab.data(), {1}, bb.data(), {1}, outB.data(), 1);
    EXPECT_EQ(outB, (std::vector<uint8_t>{1, 0, 1}));
}

}  // namespace
