// quantize and dequantize at prediction time: 8-bit integers from floats and back, with a scale and
// a zero point for the whole tensor or per channel along one axis.
#include "platform/coreml/runtime/Shapes.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace coreml::runtime {
// A namespace of its own keeps the file-local names apart in unity builds.
namespace quantization {
namespace {

// Scale and zero point, one each or one per channel along `axis`.
struct QuantisationParameters {
    std::vector<float> scale;
    std::vector<int32_t> zero;  // empty: 0
    int64_t axis = -1;          // -1: one scale and zero point for the whole tensor
};

// Each element i of a tensor walked as [outer, channels, inner]: channel (i / inner) % channels.
struct ChannelWalk {
    int64_t channels = 1;
    int64_t inner = 1;
};

ChannelWalk channelWalk(const Shape& shape, int64_t axis) {
    ChannelWalk walk;
    if (axis < 0) return walk;
    walk.channels = shape[static_cast<size_t>(axis)];
    for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) walk.inner *= shape[d];
    return walk;
}

QuantisationParameters quantisationParameters(const LoadContext& ctx, const ValueType& data, ElementType integerType) {
    QuantisationParameters q;
    const Value& scale = ctx.requireConstant("scale");
    if (!scale.isTensor() || !isFloat(scale.tensor().type()) || scale.tensor().rank() > 1)
        ctx.fail("the scale must be a float scalar or vector");
    for (int64_t i = 0; i < scale.tensor().count(); ++i)
        q.scale.push_back(static_cast<float>(scale.tensor().number(i)));
    if (ctx.has("zero_point")) {
        const Value& zero = ctx.requireConstant("zero_point");
        if (!zero.isTensor() || zero.tensor().type() != integerType || zero.tensor().rank() > 1)
            ctx.fail("the zero point must be an " + opsupport::typeName(integerType) + " scalar or vector");
        for (int64_t i = 0; i < zero.tensor().count(); ++i) q.zero.push_back(zero.tensor().i32()[i]);
    }
    const bool perChannel = scale.tensor().rank() == 1 || (ctx.has("zero_point") && ctx.type("zero_point").rank() == 1);
    if (ctx.has("axis")) q.axis = normalisedAxis(ctx.constInteger("axis"), data.rank());
    if (perChannel && q.axis < 0) ctx.fail("a scale or zero point per channel needs an axis");
    if (!perChannel) q.axis = -1;
    if (perChannel && !q.zero.empty() && q.zero.size() != q.scale.size() && q.zero.size() != 1 && q.scale.size() != 1)
        ctx.fail("the scale and the zero point have different lengths");
    return q;
}

// The channel count the parameters give, checked against the data's shape at each prediction.
void checkChannels(const RunContext& run, const QuantisationParameters& q, const Shape& shape) {
    if (q.axis < 0) return;
    if (q.axis >= static_cast<int64_t>(shape.size()))
        run.fail("the axis " + std::to_string(q.axis) + " is beyond the input's rank");
    const int64_t channels = shape[static_cast<size_t>(q.axis)];
    for (size_t n : {q.scale.size(), q.zero.size()})
        if (n > 1 && static_cast<int64_t>(n) != channels)
            run.fail("a scale or zero point of " + std::to_string(n) + " values for " + std::to_string(channels) +
                     " channels along axis " + std::to_string(q.axis));
}

// out = clamp(round(x / scale) + zero point), halves rounded to even; NaN becomes 0 as any
// float-to-integer conversion here.
void quantizeKernel(const float* x, int32_t* out, int64_t count, const ChannelWalk& walk,
                    const QuantisationParameters& q, ElementType type) {
    for (int64_t i = 0; i < count; ++i) {
        const auto c = static_cast<size_t>(i / walk.inner % walk.channels);
        const float scale = q.scale.size() == 1 ? q.scale[0] : q.scale[c];
        const int32_t zero = q.zero.empty() ? 0 : q.zero.size() == 1 ? q.zero[0] : q.zero[c];
        out[i] = static_cast<int32_t>(toIntegerClamped(static_cast<double>(std::nearbyint(x[i] / scale)) + zero, type));
    }
}

// out = scale · (x − zero point); the difference is an exact integer, so one rounding.
void dequantizeKernel(const int32_t* x, float* out, int64_t count, const ChannelWalk& walk,
                      const QuantisationParameters& q) {
    for (int64_t i = 0; i < count; ++i) {
        const auto c = static_cast<size_t>(i / walk.inner % walk.channels);
        const float scale = q.scale.size() == 1 ? q.scale[0] : q.scale[c];
        const int32_t zero = q.zero.empty() ? 0 : q.zero.size() == 1 ? q.zero[0] : q.zero[c];
        out[i] = static_cast<float>(x[i] - zero) * scale;
    }
}

Kernel prepareQuantize(LoadContext& ctx) {
    ctx.allowOnly({"input", "zero_point", "scale", "axis", "output_dtype"});
    ctx.expectResults(1);
    const ValueType& input = ctx.tensorType("input", {ElementType::fp16, ElementType::fp32});
    const std::string dtype = ctx.constText("output_dtype");
    if (dtype != "int8" && dtype != "uint8") ctx.fail("it quantises to int8 or uint8, not \"" + dtype + "\"");
    const ElementType type = dtype == "int8" ? ElementType::int8 : ElementType::uint8;
    opsupport::expectResultElement(ctx, 0, type);
    const QuantisationParameters q = quantisationParameters(ctx, input, type);
    // A zero or non-finite scale has no quotient to round.
    for (float s : q.scale)
        if (!std::isfinite(s) || s == 0) ctx.fail("a scale of " + std::to_string(s) + " cannot quantise");
    return [q, type](RunContext& run) {
        const Tensor& x = run.tensor("input");
        checkChannels(run, q, x.shape());
        Tensor out = run.makeOutputToOverwrite(0, type, x.shape());
        quantizeKernel(x.f32(), out.i32(), x.count(), channelWalk(x.shape(), q.axis), q, type);
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareDequantize(LoadContext& ctx) {
    ctx.allowOnly({"input", "zero_point", "scale", "axis"});
    ctx.expectResults(1);
    const ValueType& input = ctx.tensorType("input", {ElementType::int8, ElementType::uint8});
    const ElementType element = ctx.result(0).element;
    if (element != ElementType::fp16 && element != ElementType::fp32)
        ctx.fail("its result must be fp16 or fp32, not " + ctx.result(0).text());
    const QuantisationParameters q = quantisationParameters(ctx, input, input.element);
    return [q, element](RunContext& run) {
        const Tensor& x = run.tensor("input");
        checkChannels(run, q, x.shape());
        Tensor out = run.makeOutputToOverwrite(0, element, x.shape());
        dequantizeKernel(x.i32(), out.f32(), x.count(), channelWalk(x.shape(), q.axis), q);
        run.setOutput(0, std::move(out));
    };
}

}  // namespace
}  // namespace quantization

void registerQuantizationOps(OpRegistry& registry) {
    registry.add("quantize", 17, quantization::prepareQuantize);
    registry.add("dequantize", 17, quantization::prepareDequantize);
}

}  // namespace coreml::runtime
