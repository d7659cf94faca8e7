// Element-wise binary ops with NumPy broadcasting, and select.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace coreml::runtime::kernels {

// The test is by enumerator order: every op from equal on counts as yielding bool. The callers
// split that range again at logicalAnd, so a new arithmetic op has to be declared before equal,
// and a new comparison between equal and logicalAnd.
bool binaryYieldsBool(BinaryOp op) { return op >= BinaryOp::equal; }

namespace {

// Runs f over the broadcast of x and y. forEachBroadcastRange hands the lambda ranges of n
// consecutive results with an offset and a step per operand, so f itself never deals with shapes.
// For x [2, 3] and y [2, 1], x advances by 1 along the last axis while y advances by 0, holding
// one value for the row.
template <class In, class Out, class F>
void binaryWalk(const In* x, const Shape& xShape, const In* y, const Shape& yShape, Out* out, F f,
                int64_t cost = kCheapElement) {
    const Shape outShape = broadcastShapes(xShape, yShape);
    forEachBroadcastRange<2>(
        outShape, {&xShape, &yShape}, cost,
        [&](int64_t o, const std::array<int64_t, 2>& at, int64_t n, const std::array<int64_t, 2>& step) {
            const In* xp = x + at[0];
            const In* yp = y + at[1];
            Out* op = out + o;
            // The common steps apart, so that their loops vectorise; `out` may be an operand of its shape.
            if (step[0] == 1 && step[1] == 1) {
#pragma GCC ivdep
                for (int64_t i = 0; i < n; ++i) op[i] = f(xp[i], yp[i]);
            } else if (step[0] == 1 && step[1] == 0) {
                // Read once before the loop, so that writes through op do not force the value to
                // be loaded again for each element.
                const In b = *yp;
#pragma GCC ivdep
                for (int64_t i = 0; i < n; ++i) op[i] = f(xp[i], b);
            } else if (step[0] == 0 && step[1] == 1) {
                const In a = *xp;
#pragma GCC ivdep
                for (int64_t i = 0; i < n; ++i) op[i] = f(a, yp[i]);
            } else {
                // Any other pair of steps, a stride above 1 for instance, multiplies the index out
                // for each operand.
                for (int64_t i = 0; i < n; ++i) op[i] = f(xp[i * step[0]], yp[i * step[1]]);
            }
        });
}

// NaN in either operand wins, as the platform's maximum and minimum propagate it.
float nanMax(float a, float b) {
    // The NaN test has to come first: a comparison with NaN is false, so nanMax(1, NaN) would
    // otherwise return 1. The result is a fresh quiet NaN, not the operand's own. On a tie the
    // first operand is returned, so of -0 and +0 the one in a wins.
    return std::isnan(a) || std::isnan(b) ? std::numeric_limits<float>::quiet_NaN() : (a < b ? b : a);
}
float nanMin(float a, float b) {
    return std::isnan(a) || std::isnan(b) ? std::numeric_limits<float>::quiet_NaN() : (b < a ? b : a);
}

// The remainder with the divisor's sign (NumPy's mod).
float floatMod(float a, float b) {
    // fmod takes the dividend's sign, so a non-zero remainder of the wrong sign is moved by one
    // divisor: for -7 and 3, fmod gives -1 and the result is 2; for 7 and -3, 1 becomes -2. A zero
    // divisor gives NaN rather than a failure.
    float r = std::fmod(a, b);
    if (r != 0.0f && ((r < 0.0f) != (b < 0.0f))) r += b;
    return r;
}

// Integer arithmetic in uint32, converted back (modular since C++20): wrap-around without undefined behaviour.
int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// Also serves as the negation for a divisor of -1, where 0 - INT32_MIN wraps back to INT32_MIN.
int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Integer division by zero is undefined in C++, so each caller runs this before it divides. It is
// called per element, so a zero divisor matters only once an element pair reaches it; an empty
// result never does.
void checkDivisor(int32_t b, const char* what) {
    if (b == 0) failMalformed(std::string(what) + " by zero");
}
// Truncating quotient; the one overflowing case (INT32_MIN / -1) wraps to INT32_MIN.
int32_t truncDiv(int32_t a, int32_t b) {
    checkDivisor(b, "integer division");
    if (b == -1) return wrapSub(0, a);
    return a / b;
}
// C++ truncates toward zero, so an inexact quotient of operands with opposite signs is lowered by
// one: -7 / 2 gives -3 with remainder -1, and the result is -4. An exact -6 / 2 stays -3.
int32_t floorDiv(int32_t a, int32_t b) {
    checkDivisor(b, "integer division");
    if (b == -1) return wrapSub(0, a);
    int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
int32_t floorMod(int32_t a, int32_t b) {
    checkDivisor(b, "integer modulo");
    // Every integer is a multiple of -1, so 0 is exact. Leaving early also avoids INT32_MIN % -1,
    // which is undefined because its quotient overflows.
    if (b == -1) return 0;
    int32_t r = a % b;
    // Gives the remainder that matches floorDiv: -7 % 3 is -1 and becomes 2, and -7 = -3 * 3 + 2.
    // The addition cannot overflow, as r and b have opposite signs here.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}
// Raises by repeated squaring, wrapping modulo 2^32 like wrapMul. An exponent of 0 gives 1 for
// every base, 0 included.
int32_t intPow(int32_t base, int32_t exponent) {
    if (exponent < 0) {
        // 1 / base^n truncated toward zero.
        checkDivisor(base, "integer power of zero to a negative exponent: division");
        if (base == 1) return 1;
        // The lowest bit tells odd from even for negative exponents too, in two's complement: -3 &
        // 1 is 1, so (-1)^-3 is -1.
        if (base == -1) return (exponent & 1) ? -1 : 1;
        // With a base of magnitude 2 or more the reciprocal lies strictly between -1 and 1, which
        // truncates to 0.
        return 0;
    }
    uint32_t result = 1;
    uint32_t b = static_cast<uint32_t>(base);
    auto e = static_cast<uint32_t>(exponent);
    // Each round handles one bit of the exponent, lowest first. For 3^5 (binary 101) result
    // becomes 3, b goes through 9 to 81, and the last bit gives 3 * 81 = 243.
    while (e != 0) {
        if (e & 1u) result *= b;
        b *= b;
        e >>= 1;
    }
    return static_cast<int32_t>(result);
}

// Writes one byte, 0 or 1, per result. For floats the operators follow IEEE: with a NaN operand
// only notEqual yields 1.
template <class T>
void compareWalk(BinaryOp op, const T* x, const Shape& xs, const T* y, const Shape& ys, uint8_t* out) {
    switch (op) {
        case BinaryOp::equal: return binaryWalk(x, xs, y, ys, out, [](T a, T b) -> uint8_t { return a == b; });
        case BinaryOp::notEqual: return binaryWalk(x, xs, y, ys, out, [](T a, T b) -> uint8_t { return a != b; });
        case BinaryOp::greater: return binaryWalk(x, xs, y, ys, out, [](T a, T b) -> uint8_t { return a > b; });
        case BinaryOp::greaterEqual: return binaryWalk(x, xs, y, ys, out, [](T a, T b) -> uint8_t { return a >= b; });
        case BinaryOp::less: return binaryWalk(x, xs, y, ys, out, [](T a, T b) -> uint8_t { return a < b; });
        case BinaryOp::lessEqual: return binaryWalk(x, xs, y, ys, out, [](T a, T b) -> uint8_t { return a <= b; });
        default: failMalformed("not a comparison");
    }
}

}  // namespace

// The op decides what outBuffer holds: bytes for a comparison, floats for arithmetic. The caller
// must allocate it to match binaryYieldsBool.
void binaryFloat(BinaryOp op, const float* x, const Shape& xs, const float* y, const Shape& ys, void* outBuffer) {
    if (binaryYieldsBool(op)) {
        if (op >= BinaryOp::logicalAnd) failMalformed("logical operations take bool operands");
        return compareWalk(op, x, xs, y, ys, static_cast<uint8_t*>(outBuffer));
    }
    auto* out = static_cast<float*>(outBuffer);
    switch (op) {
        case BinaryOp::add: return binaryWalk(x, xs, y, ys, out, [](float a, float b) { return a + b; });
        case BinaryOp::sub: return binaryWalk(x, xs, y, ys, out, [](float a, float b) { return a - b; });
        case BinaryOp::mul: return binaryWalk(x, xs, y, ys, out, [](float a, float b) { return a * b; });
        case BinaryOp::realDiv: return binaryWalk(x, xs, y, ys, out, [](float a, float b) { return a / b; });
        case BinaryOp::floorDiv:
            // The quotient is rounded to a float before the floor is taken. Division by zero
            // follows IEEE and raises no failure, unlike the int32 version.
            return binaryWalk(x, xs, y, ys, out, [](float a, float b) { return std::floor(a / b); });
        case BinaryOp::mod: return binaryWalk(x, xs, y, ys, out, floatMod, kCostlyElement);
        case BinaryOp::pow:
            return binaryWalk(x, xs, y, ys, out, [](float a, float b) { return std::pow(a, b); }, kCostlyElement);
        case BinaryOp::maximum: return binaryWalk(x, xs, y, ys, out, nanMax);
        case BinaryOp::minimum: return binaryWalk(x, xs, y, ys, out, nanMin);
        default: failMalformed("not an arithmetic operation");
    }
}

// As in binaryFloat, outBuffer is bytes for comparisons and int32 otherwise. Arithmetic goes
// through the helpers above because signed overflow would be undefined.
void binaryInt32(BinaryOp op, const int32_t* x, const Shape& xs, const int32_t* y, const Shape& ys, void* outBuffer) {
    if (binaryYieldsBool(op)) {
        if (op >= BinaryOp::logicalAnd) failMalformed("logical operations take bool operands");
        return compareWalk(op, x, xs, y, ys, static_cast<uint8_t*>(outBuffer));
    }
    auto* out = static_cast<int32_t*>(outBuffer);
    switch (op) {
        case BinaryOp::add: return binaryWalk(x, xs, y, ys, out, wrapAdd);
        case BinaryOp::sub: return binaryWalk(x, xs, y, ys, out, wrapSub);
        case BinaryOp::mul: return binaryWalk(x, xs, y, ys, out, wrapMul);
        // Integer realDiv truncates while floorDiv rounds down: -7 by 2 gives -3 here and -4
        // there.
        case BinaryOp::realDiv: return binaryWalk(x, xs, y, ys, out, truncDiv);
        case BinaryOp::floorDiv: return binaryWalk(x, xs, y, ys, out, floorDiv);
        case BinaryOp::mod: return binaryWalk(x, xs, y, ys, out, floorMod);
        case BinaryOp::pow: return binaryWalk(x, xs, y, ys, out, intPow);
        case BinaryOp::maximum:
            return binaryWalk(x, xs, y, ys, out, [](int32_t a, int32_t b) { return a < b ? b : a; });
        case BinaryOp::minimum:
            return binaryWalk(x, xs, y, ys, out, [](int32_t a, int32_t b) { return b < a ? b : a; });
        default: failMalformed("not an arithmetic operation");
    }
}

// Operands are reduced to zero or non-zero before they are combined, so bytes 1 and 2 count as
// equal. On such values xor is the same as notEqual; ordering comparisons and arithmetic are
// refused.
void binaryBool(BinaryOp op, const uint8_t* x, const Shape& xs, const uint8_t* y, const Shape& ys, uint8_t* out) {
    switch (op) {
        case BinaryOp::equal:
            return binaryWalk(x, xs, y, ys, out, [](uint8_t a, uint8_t b) -> uint8_t { return (a != 0) == (b != 0); });
        case BinaryOp::notEqual:
        case BinaryOp::logicalXor:
            return binaryWalk(x, xs, y, ys, out, [](uint8_t a, uint8_t b) -> uint8_t { return (a != 0) != (b != 0); });
        case BinaryOp::logicalAnd:
            return binaryWalk(x, xs, y, ys, out, [](uint8_t a, uint8_t b) -> uint8_t { return a != 0 && b != 0; });
        case BinaryOp::logicalOr:
            return binaryWalk(x, xs, y, ys, out, [](uint8_t a, uint8_t b) -> uint8_t { return a != 0 || b != 0; });
        default: failMalformed("operation does not take bool operands");
    }
}

namespace {

template <class T>
void selectWalk(const uint8_t* cond, const Shape& cs, const T* a, const Shape& as, const T* b, const Shape& bs,
                T* out) {
    // Three shapes are joined pairwise, so cond may itself be broadcast: cond [2, 1] with a [3]
    // and a scalar b gives [2, 3], one choice per row.
    const Shape outShape = broadcastShapes(broadcastShapes(cs, as), bs);
    forEachBroadcastRange<3>(
        outShape, {&cs, &as, &bs}, kCheapElement,
        [&](int64_t o, const std::array<int64_t, 3>& at, int64_t n, const std::array<int64_t, 3>& step) {
            for (int64_t i = 0; i < n; ++i)
                out[o + i] = cond[at[0] + i * step[0]] != 0 ? a[at[1] + i * step[1]] : b[at[2] + i * step[2]];
        });
}

}  // namespace

// Elements are only moved, never computed on, so the width is enough to pick the type and floats
// travel as uint32 with their bits unchanged. Any elementBytes other than 1 is handled as 4.
void selectElements(const uint8_t* cond, const Shape& cs, const void* a, const Shape& as, const void* b,
                    const Shape& bs, void* out, int elementBytes) {
    if (elementBytes == 1)
        selectWalk(cond, cs, static_cast<const uint8_t*>(a), as, static_cast<const uint8_t*>(b), bs,
                   static_cast<uint8_t*>(out));
    else
        selectWalk(cond, cs, static_cast<const uint32_t*>(a), as, static_cast<const uint32_t*>(b), bs,
                   static_cast<uint32_t*>(out));
}

}  // namespace coreml::runtime::kernels
