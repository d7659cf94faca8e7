// cast and identity run through the op harness, as the interpreter runs them. The pattern for
// op tests: a table of cases, each checked against a reference computed here in double precision
// from the op's definition.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/OpHarness.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace coreml::runtime {
namespace {

// Writes through f32() whatever the element type, because fp16 tensors are held as floats here
// too. Nothing rounds to a half on the way in, so fp16 values must already be exact halves. The
// shape needs room for at least as many elements as there are values.
Tensor floatTensor(ElementType type, Shape shape, const std::vector<double>& values) {
    Tensor t = Tensor::make(type, std::move(shape));
    for (size_t i = 0; i < values.size(); ++i) t.f32()[i] = static_cast<float>(values[i]);
    return t;
}

// Narrow integer types such as int8 are written through i32() as well, and no value is checked
// against the range of its type.
Tensor intTensor(ElementType type, Shape shape, const std::vector<int32_t>& values) {
    Tensor t = Tensor::make(type, std::move(shape));
    for (size_t i = 0; i < values.size(); ++i) t.i32()[i] = values[i];
    return t;
}

// The dtype text and the declared result type are separate arguments so that a test can make them
// contradict each other. The declared shape is that of x, since a cast keeps it.
std::vector<Value> runCast(const Tensor& x, const std::string& dtype, ElementType declared, int opset = 17) {
    return evaluateOp("cast", opset, {tensorInput("x", x), constantInput("dtype", Value(dtype))},
                      {ValueType::tensor(declared, x.shape())});
}

// The reference rules of casting, from the definition: to fp16 one rounding to nearest even; to
// an integer truncation toward zero, NaN to 0, clamped to the target's range; to bool non-zero.
double castReference(double x, ElementType to) {
    switch (to) {
        // Goes from double to half in one step; passing through float first could round twice.
        case ElementType::fp16: return platform::halfBitsToFloat(platform::doubleToHalfBits(x));
        case ElementType::fp32: return static_cast<float>(x);
        // NaN compares unequal to 0 and so becomes 1, while -0.0 equals 0 and becomes 0.
        case ElementType::boolean: return x != 0 ? 1 : 0;
        default: {
            // Must come before the clamp: comparisons with NaN are false, so std::clamp would hand
            // the NaN back.
            if (std::isnan(x)) return 0;
            const IntegerRange range = integerRange(to);
            // For int8, 127.9 truncates to 127, and -129.5 truncates to -129 and is then clamped
            // to -128. For int32, -0.5 gives -0.0, which still compares equal to the integer 0.
            return std::clamp(std::trunc(x), static_cast<double>(range.lowest), static_cast<double>(range.highest));
        }
    }
}

struct CastCase {
    ElementType from;
    ElementType to;
    std::vector<double> values;
};

TEST(CastOp, ConvertsEveryPairOfTypesAsTheRulesSay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // More values at the edges: 65520 lies halfway between 65504 and 65536 and becomes infinity in
    // fp16, while -65519 still rounds to -65504. -2^-25 is a tie that goes to zero, and 2^-24 is
    // the smallest subnormal half. From int32, 2049 ties to 2048 in fp16 and 16777217 ties to
    // 16777216 in fp32.
    const std::vector<CastCase> cases = {
        // 1 + 2^-11 is a tie: to even gives 1; 1 + 3·2^-11 rounds up to 1 + 2^-9.
        {ElementType::fp32, ElementType::fp16, {1.0 + 0x1p-11, 1.0 + 3 * 0x1p-11, 65520.0, -0x1p-25, 0x1p-24}},
        {ElementType::fp16, ElementType::fp32, {0.5, -2.0, 0x1p-24}},
        {ElementType::fp32, ElementType::int32, {2.9, -2.9, nan, 3e9, -3e9, inf, -0.5}},
        {ElementType::fp32, ElementType::int8, {127.9, 128.0, -129.5, nan}},
        {ElementType::fp32, ElementType::uint8, {-1.0, 255.5, 256.0}},
        {ElementType::fp32, ElementType::boolean, {0.0, -0.0, 0.25, nan}},
        {ElementType::int32, ElementType::fp16, {16777217, 2049, -65519, 65520}},
        {ElementType::int32, ElementType::fp32, {16777217, -7}},
        {ElementType::int32, ElementType::int16, {40000, -40000, 12}},
        {ElementType::int32, ElementType::uint16, {-1, 70000, 65535}},
        {ElementType::int32, ElementType::boolean, {0, -3}},
        {ElementType::boolean, ElementType::fp32, {0, 1}},
        {ElementType::boolean, ElementType::int32, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(elementTypeName(c.from)) + " to " + std::string(elementTypeName(c.to)));
        const Shape shape{static_cast<int64_t>(c.values.size())};
        Tensor x = Tensor::make(c.from, shape);
        // The storage, not the element type, picks the accessor. Values in int32 rows must fit an
        // int32_t, or the conversion from double is undefined.
        for (size_t i = 0; i < c.values.size(); ++i) {
            if (x.storage() == Storage::float32) x.f32()[i] = static_cast<float>(c.values[i]);
            if (x.storage() == Storage::int32) x.i32()[i] = static_cast<int32_t>(c.values[i]);
            if (x.storage() == Storage::boolean) x.b8()[i] = c.values[i] != 0;
        }
        const Tensor out = runCast(x, std::string(elementTypeName(c.to)), c.to)[0].tensor();
        ASSERT_EQ(out.type(), c.to);
        ASSERT_EQ(out.shape(), shape);
        for (size_t i = 0; i < c.values.size(); ++i) {
            // The reference starts from the value read back from x, not from the table, so
            // rounding 2.9 to a float while filling the tensor does not count against the cast.
            const double expected = castReference(x.number(static_cast<int64_t>(i)), c.to);
            // NaN is unequal even to itself, so EXPECT_EQ could not accept a correct NaN.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(out.number(static_cast<int64_t>(i)))) << i;
            } else {
                // Exact: every rule is one rounding of the input value.
                EXPECT_EQ(out.number(static_cast<int64_t>(i)), expected) << "element " << i;
            }
        }
    }
}

TEST(CastOp, AnFp16ResultHoldsOnlyHalfValues) {
    // None of the three is a half: 0.1 has no finite binary form, 1000.3 lies where halves are 0.5
    // apart and becomes 1000.5, and 1e-7 falls among the subnormals and becomes 2^-23.
    const Tensor x = floatTensor(ElementType::fp32, {3}, {0.1, 1000.3, 1e-7});
    const Tensor out = runCast(x, "fp16", ElementType::fp16)[0].tensor();
    for (int64_t i = 0; i < 3; ++i)
        EXPECT_EQ(out.f32()[i], platform::Half(out.f32()[i]).toFloat()) << "element " << i << " is no half";
}

// Casts between fp32 and fp16 long enough to be cut into ranges, each range of an odd length: every
// element is its float rounded once to fp16 (ties to even, subnormals, overflow, NaN quieted with its
// payload's top bits), or copied as it is to fp32, bit for bit.
TEST(CastOp, ALongCastBetweenFloatsTreatsEveryElementAlike) {
    // Edge cases by hand: 65519 rounds down to 65504 but 65520 overflows, 3·2^-25 ties to 2^-23,
    // 1.5·2^-20 is an exact subnormal half, and the smallest float subnormal vanishes to zero.
    std::vector<float> values = {1.0f + 0x1p-11f,
                                 1.0f + 3 * 0x1p-11f,
                                 65519.0f,
                                 65520.0f,
                                 -65520.0f,
                                 0x1p-25f,
                                 3 * 0x1p-25f,
                                 0x1p-24f,
                                 -0.0f,
                                 0x1.8p-20f,
                                 std::numeric_limits<float>::infinity(),
                                 std::bit_cast<float>(uint32_t{0x7F800001}),  // signalling NaN
                                 std::bit_cast<float>(uint32_t{0xFFC12345}),
                                 std::numeric_limits<float>::denorm_min()};
    // Then floats of every sign and of exponents from below the smallest half to beyond the largest.
    uint32_t state = 12345;
    // Unsigned arithmetic wraps, so every run sees the same sequence. The biased exponent runs
    // from 101 to 144, that is 2^-26 to 2^17, so infinities and NaNs among the inputs come from
    // the list above alone.
    while (values.size() < 4099) {
        state = state * 1664525u + 1013904223u;
        const uint32_t exponent = 127 - 26 + (state >> 8) % 44;
        values.push_back(std::bit_cast<float>((state & 0x80000000u) | (exponent << 23) | ((state * 2654435761u) >> 9)));
    }
    const Shape shape{static_cast<int64_t>(values.size())};
    // Named so that it lives until the test ends and covers both casts; an unnamed temporary would
    // be gone after this statement.
    const kernels::ForceKernelSplitting split;
    // Comparing bits tells -0.0 from 0.0 and checks NaN payloads, neither of which float equality
    // can do.
    const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };

    Tensor x = Tensor::make(ElementType::fp32, shape);
    std::copy(values.begin(), values.end(), x.f32());
    const Tensor halves = runCast(x, "fp16", ElementType::fp16)[0].tensor();
    Tensor y = Tensor::make(ElementType::fp16, shape);
    for (size_t i = 0; i < values.size(); ++i) {
        const float expected = platform::halfBitsToFloat(platform::floatToHalfBits(values[i]));
        ASSERT_EQ(bits(halves.f32()[i]), bits(expected)) << "element " << i << " of " << values[i];
        // The second cast gets the reference halves, not the first cast's output, so its input
        // does not depend on the kernel under test.
        y.f32()[i] = expected;
    }
    const Tensor floats = runCast(y, "fp32", ElementType::fp32)[0].tensor();
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(bits(floats.f32()[i]), bits(y.f32()[i])) << "element " << i;
}

TEST(CastOp, RefusesTargetsAndDeclarationsTheOpsetDoesNotAllow) {
    const Tensor x = floatTensor(ElementType::fp32, {2}, {1, 2});
    struct Refusal {
        std::string dtype;
        ElementType declared;
        int opset;
        MLModelError::Kind kind;
    };
    // The input is a plain fp32 tensor in each row, so a refusal can come from the dtype, the
    // declared type or the opset.
    const std::vector<Refusal> refusals = {
        {"int8", ElementType::int8, 16, MLModelError::Kind::generic},  // int8 arrives in [17]
        {"fp31", ElementType::fp32, 17, MLModelError::Kind::generic},
        {"fp16", ElementType::fp32, 17, MLModelError::Kind::generic},  // declared type contradicts dtype
        {"int64", ElementType::int64, 17, MLModelError::Kind::backendUnavailable},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.dtype);
        try {
            runCast(x, r.dtype, r.declared, r.opset);
            // FAIL returns from the test, so rows after an accepted one are not tried.
            FAIL() << "accepted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), r.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find("`cast`"), std::string::npos) << e.what();
        }
    }
    // A dtype computed at prediction time is no constant.
    EXPECT_THROW(
        evaluateOp("cast", 17, {tensorInput("x", x), OpInput{"dtype", {Value(std::string("fp16"))}, false, false, {}}},
                   {ValueType::tensor(ElementType::fp16, {2})}),
        MLModelError);
}

TEST(CastOp, DeclaredShapesAreCheckedAfterTheKernel) {
    const Tensor x = intTensor(ElementType::int32, {2, 3}, {1, 2, 3, 4, 5, 6});
    // The open dimension accepts the 2, while the fixed 3 has to match.
    EXPECT_NO_THROW(evaluateOp("cast", 15, {tensorInput("x", x), constantInput("dtype", Value(std::string("fp32")))},
                               {ValueType::tensor(ElementType::fp32, {kUnknownDimension, 3})}));
    // [3, 2] holds the same six elements as [2, 3], so a check of the element count alone would
    // let it pass.
    EXPECT_THROW(evaluateOp("cast", 15, {tensorInput("x", x), constantInput("dtype", Value(std::string("fp32")))},
                            {ValueType::tensor(ElementType::fp32, {3, 2})}),
                 MLModelError);
}

TEST(IdentityOp, PassesEveryKindOfValueThrough) {
    const Tensor x = intTensor(ElementType::int8, {2}, {-3, 4});
    const Value out = evaluateOp("identity", 15, {tensorInput("x", x)}, {ValueType::tensor(ElementType::int8, {2})})[0];
    // The result must be the same storage, not an equal copy.
    EXPECT_TRUE(out.tensor().sharesStorageWith(x));
    EXPECT_EQ(out.tensor().type(), ElementType::int8);
    // The second input is one too many for identity, even though it is the same valid tensor.
    EXPECT_THROW(evaluateOp("identity", 15, {tensorInput("x", x), tensorInput("y", x)},
                            {ValueType::tensor(ElementType::int8, {2})}),
                 MLModelError);
}

}  // namespace
}  // namespace coreml::runtime
