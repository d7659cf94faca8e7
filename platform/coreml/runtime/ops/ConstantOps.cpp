// cast and identity. `const` itself is folded by the interpreter: its value is the literal.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"

#include <cmath>
#include <cstring>
#include <string>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace coreml::runtime {
namespace {

// The target types `cast` accepts in an opset.
bool castTargetAllowed(ElementType type, int opset) {
    switch (type) {
        case ElementType::int32:
        case ElementType::fp16:
        case ElementType::fp32:
        case ElementType::boolean: return true;
        case ElementType::int8:
        case ElementType::uint8:
        case ElementType::int16:
        case ElementType::uint16: return opset >= 17;
        default: return false;
    }
}

#if defined(__x86_64__)
bool hasHalfConversion() {
    static const bool supported = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return supported;
}

// Eight floats at a time through the processor's conversion, which rounds to nearest even, overflows
// to infinity and keeps a NaN's sign and top payload bits (quieted), as floatToHalfBits does. Returns
// how many it rounded.
__attribute__((target("avx,f16c"))) int64_t roundToHalfVector(const float* from, float* to, int64_t count) {
    int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(to + i,
                         _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT)));
    return i;
}
#endif

// `count` floats rounded to fp16 (`to` may be `from`).
void roundToHalf(const float* from, float* to, int64_t count) {
    int64_t done = 0;
#if defined(__x86_64__)
    if (hasHalfConversion()) done = roundToHalfVector(from, to, count);
#endif
    for (int64_t i = done; i < count; ++i) to[i] = platform::halfBitsToFloat(platform::floatToHalfBits(from[i]));
}

// One element of any storage as a double (exact for every value a tensor can hold but int64
// beyond 2^53, which only constants hold).
double elementAsDouble(const Tensor& x, int64_t i) {
    switch (x.storage()) {
        case Storage::float32: return x.f32()[i];
        case Storage::int32: return x.i32()[i];
        case Storage::int64: return static_cast<double>(x.i64()[i]);
        case Storage::boolean: return x.b8()[i];
        case Storage::none: break;
    }
    return 0;
}

// x converted into `out`, of x's shape, every element written.
void castInto(const Tensor& x, Tensor& out) {
    const ElementType to = out.type();
    const int64_t n = x.count();
    if (x.storage() == Storage::float32 && storageOf(to) == Storage::float32) {
        // fp16 values are held as floats: to fp16 each float is rounded once, to fp32 it is copied.
        // A streaming encoder casts its whole caches in and out on every call, so the work is split.
        const float* in = x.f32();
        float* o = out.f32();
        const bool half = to == ElementType::fp16;
        auto range = [&](int64_t begin, int64_t end) {
            if (half)
                roundToHalf(in + begin, o + begin, end - begin);
            else if (o != in)
                std::memcpy(o + begin, in + begin, static_cast<size_t>(end - begin) * sizeof(float));
        };
        kernels::runParts(n, kernels::kernelParts(n, n), range);
        return;
    }
    switch (storageOf(to)) {
        case Storage::float32: {
            float* o = out.f32();
            if (to == ElementType::fp16) {
                // Rounded once, from the exact value (an int32 beyond 2^24 must not round twice).
                for (int64_t i = 0; i < n; ++i)
                    o[i] = platform::halfBitsToFloat(platform::doubleToHalfBits(elementAsDouble(x, i)));
            } else {
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(elementAsDouble(x, i));
            }
            break;
        }
        case Storage::int32: {
            int32_t* o = out.i32();
            if (x.storage() == Storage::int32 || x.storage() == Storage::boolean) {
                // Integers clamp to the narrower type (the platform's out-of-range result is unknown).
                const IntegerRange range = integerRange(to);
                for (int64_t i = 0; i < n; ++i) {
                    const int64_t v = static_cast<int64_t>(elementAsDouble(x, i));
                    o[i] = static_cast<int32_t>(v < range.lowest    ? range.lowest
                                                : v > range.highest ? range.highest
                                                                    : v);
                }
            } else if (x.storage() == Storage::int64) {
                const IntegerRange range = integerRange(to);
                const int64_t* xs = x.i64();
                for (int64_t i = 0; i < n; ++i)
                    o[i] = static_cast<int32_t>(xs[i] < range.lowest    ? range.lowest
                                                : xs[i] > range.highest ? range.highest
                                                                        : xs[i]);
            } else {
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<int32_t>(toIntegerClamped(x.f32()[i], to));
            }
            break;
        }
        case Storage::boolean: {
            uint8_t* o = out.b8();
            for (int64_t i = 0; i < n; ++i) o[i] = elementAsDouble(x, i) != 0 ? 1 : 0;
            break;
        }
        default: failUnsupported("cannot cast to " + std::string(elementTypeName(to)));
    }
}

Kernel prepareCast(LoadContext& ctx) {
    ctx.allowOnly({"x", "dtype"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x");
    if (x.element == ElementType::string) ctx.fail("a string cannot be cast");
    const std::string dtype = ctx.constText("dtype");
    const std::optional<ElementType> target =
        dtype == "int64" || dtype == "fp64" ? std::nullopt : elementTypeNamed(dtype);
    if (dtype == "int64" || dtype == "fp64") ctx.unsupported("casting to " + dtype + " is not implemented");
    if (!target || !castTargetAllowed(*target, ctx.opset()))
        ctx.fail("\"" + dtype + "\" is no target type of cast in this opset");
    if (ctx.result(0).element != *target) ctx.fail("it casts to " + dtype + " but declares " + ctx.result(0).text());
    const ElementType to = *target;
    return [to](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // A cast to the held type (fp32 to fp32, int32 to int32) shares the input's storage.
        if (in.type() == to && to != ElementType::fp16) {
            run.setOutput(0, in);
            return;
        }
        Tensor out = run.makeOutputToOverwrite(0, to, in.shape());
        castInto(in, out);
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareIdentity(LoadContext& ctx) {
    ctx.allowOnly({"x"});
    ctx.expectResults(1);
    ctx.type("x");
    return [](RunContext& run) { run.setOutput(0, run.value("x")); };
}

}  // namespace

void registerConstantOps(OpRegistry& registry) {
    registry.add("cast", 15, prepareCast);
    registry.add("identity", 15, prepareIdentity);
}

}  // namespace coreml::runtime
