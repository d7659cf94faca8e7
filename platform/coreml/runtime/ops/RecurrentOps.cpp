// lstm, gru and rnn over x [S, B, I] (time first). Weights, biases, peepholes, directions and activation
// names are constants read and checked at load; the sequence length and the batch arrive with x. A
// bidirectional lstm keeps the forward half of its states and outputs in the first H columns and the
// backward half in the last H; every direction's outputs sit at the time step they belong to.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"
#include "platform/coreml/runtime/ops/RecurrentKernels.hpp"

#include <cstring>
#include <optional>
#include <string>

namespace coreml::runtime {
namespace {

using kernels::HeldWeight;
using kernels::RecurrentActivation;
using kernels::ScratchSlot;
using opsupport::typeName;

// What load fixes of a recurrent layer.
struct RecurrentLayout {
    ElementType data = ElementType::fp32;
    int64_t hidden = 0;      // H
    int64_t input = 0;       // I
    int64_t directions = 1;  // D
    bool backwards = false;  // a single direction run from the last step to the first
    bool outputSequence = false;
};

std::string recurrentQuoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A constant float parameter: of x's type before iOS 17, of any float type from iOS 17 on.
const Value& recurrentConstantValue(const LoadContext& ctx, std::string_view name, ElementType data) {
    const ValueType& type = ctx.tensorType(name);
    const bool fits = ctx.opset() >= 17 ? (type.element == ElementType::fp16 || type.element == ElementType::fp32)
                                        : type.element == data;
    if (!fits)
        ctx.fail("the argument " + recurrentQuoted(name) + " is " + typeName(type.element) + " for x of " +
                 typeName(data));
    return ctx.requireConstant(name);
}
Tensor recurrentConstant(const LoadContext& ctx, std::string_view name, ElementType data) {
    return recurrentConstantValue(ctx, name, data).tensor();
}

// A weight matrix, loaded or held as stored; a held one is expanded into the calling thread's scratch each
// time a direction runs, the input weight and the recurrent one into slots of their own.
HeldWeight recurrentWeight(const LoadContext& ctx, std::string_view name, ElementType data) {
    HeldWeight w = HeldWeight::of(recurrentConstantValue(ctx, name, data));
    if (w.stored && (w.shape().size() != 2 || !kernels::expandedWeightFits(w.stored->rows() * w.stored->columns())))
        ctx.fail("the argument " + recurrentQuoted(name) + " is held in a form a recurrent layer cannot read");
    return w;
}
const float* inputFloats(const HeldWeight& w) { return w.floats(ScratchSlot::expandedWeights); }
const float* recurrentFloats(const HeldWeight& w) { return w.floats(ScratchSlot::expandedSecondWeights); }

// A weight matrix [rows, cols]; cols < 0 takes whatever the matrix has.
HeldWeight recurrentMatrix(const LoadContext& ctx, std::string_view name, ElementType data, int64_t rows,
                           int64_t cols) {
    HeldWeight w = recurrentWeight(ctx, name, data);
    const Shape& shape = w.shape();
    if (shape.size() != 2 || shape[0] != rows || (cols >= 0 && shape[1] != cols))
        ctx.fail("the argument " + recurrentQuoted(name) + " is " + shapeText(shape) + " where [" +
                 std::to_string(rows) + ", " + (cols >= 0 ? std::to_string(cols) : std::string("I")) + "] fits");
    return w;
}

// An optional vector of `length` entries; empty when absent.
Tensor recurrentVector(const LoadContext& ctx, std::string_view name, ElementType data, int64_t length) {
    if (!ctx.has(name)) return {};
    Tensor v = recurrentConstant(ctx, name, data);
    if (v.rank() != 1 || v.shape()[0] != length)
        ctx.fail("the argument " + recurrentQuoted(name) + " is " + shapeText(v.shape()) + " where [" +
                 std::to_string(length) + "] fits");
    return v;
}

RecurrentActivation recurrentActivation(const LoadContext& ctx, std::string_view name, std::string_view fallback) {
    const std::string text = ctx.constText(name, fallback);
    const std::optional<RecurrentActivation> activation = kernels::recurrentActivationNamed(text);
    if (!activation)
        ctx.fail("the argument " + recurrentQuoted(name) + " names \"" + text +
                 "\", which is none of sigmoid, tanh, relu, linear, hard_sigmoid and scaled_tanh");
    return *activation;
}

// Fails unless a declared tensor of x's element type has `rank` and, where both are fixed, these dimensions.
void recurrentExpectShape(const LoadContext& ctx, const ValueType& type, const std::string& what, ElementType data,
                          const Shape& dims) {
    bool fits = type.isTensor() && type.element == data && type.rank() == static_cast<int>(dims.size());
    for (size_t d = 0; fits && d < dims.size(); ++d)
        fits = type.dimensions[d] == kUnknownDimension || dims[d] == kUnknownDimension || type.dimensions[d] == dims[d];
    if (fits) return;
    std::string wanted = "tensor<" + typeName(data) + ", [";
    for (size_t d = 0; d < dims.size(); ++d)
        wanted += (d > 0 ? ", " : "") + (dims[d] == kUnknownDimension ? std::string("?") : std::to_string(dims[d]));
    ctx.fail(what + " is " + type.text() + " where " + wanted + "]> fits");
}

// x, the weights' sizes, the direction, output_sequence, the initial states and the declared results.
// `gates` is the number of gate blocks in the weights' rows; `states` names the initial states.
RecurrentLayout recurrentLayout(LoadContext& ctx, int64_t gates, bool bidirectionalAllowed,
                                std::initializer_list<std::string_view> states, HeldWeight& inputWeight,
                                HeldWeight& recurrentWeightOut) {
    RecurrentLayout layout;
    const ValueType& x = ctx.opset() >= 17 ? ctx.tensorType("x", {ElementType::fp16, ElementType::fp32})
                                           : ctx.tensorType("x", {ElementType::fp32});
    layout.data = x.element;
    if (x.rank() != 3) ctx.fail("x must be [S, B, I], not " + x.text());
    HeldWeight hh = recurrentWeight(ctx, "weight_hh", layout.data);
    const Shape& hhShape = hh.shape();
    if (hhShape.size() != 2 || hhShape[1] < 1 || hhShape[0] != gates * hhShape[1])
        ctx.fail("the argument \"weight_hh\" is " + shapeText(hhShape) + " where [" + std::to_string(gates) +
                 "·H, H] fits");
    layout.hidden = hhShape[1];
    recurrentWeightOut = std::move(hh);
    inputWeight = recurrentMatrix(ctx, "weight_ih", layout.data, gates * layout.hidden, -1);
    layout.input = inputWeight.shape()[1];
    if (layout.input < 1) ctx.fail("the argument \"weight_ih\" " + shapeText(inputWeight.shape()) + " has no inputs");
    if (x.dimensions[2] != kUnknownDimension && x.dimensions[2] != layout.input)
        ctx.fail("x " + x.text() + " does not fit the weight_ih " + shapeText(inputWeight.shape()));

    const std::string direction = ctx.constText("direction", "forward");
    if (direction == "reverse")
        layout.backwards = true;
    else if (direction == "bidirectional" && bidirectionalAllowed)
        layout.directions = 2;
    else if (direction != "forward")
        ctx.fail("\"" + direction + "\" is no direction of this op");
    layout.outputSequence = ctx.constBool("output_sequence", false);

    const int64_t width = layout.directions * layout.hidden;
    const int64_t batch = x.dimensions[1];
    for (std::string_view state : states)
        recurrentExpectShape(ctx, ctx.tensorType(state), "the argument " + recurrentQuoted(state), layout.data,
                             {batch, width});
    recurrentExpectShape(ctx, ctx.result(0), "the first result", layout.data,
                         {layout.outputSequence ? x.dimensions[0] : 1, batch, width});
    for (size_t r = 1; r < ctx.resultCount(); ++r)
        recurrentExpectShape(ctx, ctx.result(r), "result " + std::to_string(r + 1), layout.data, {batch, width});
    return layout;
}

// The prediction's geometry, after checking x and the initial states against the weights.
kernels::RecurrentGeometry recurrentGeometry(const RunContext& run, const RecurrentLayout& layout,
                                             std::initializer_list<std::string_view> states) {
    const Tensor& x = run.tensor("x");
    kernels::RecurrentGeometry g{x.shape()[0], x.shape()[1], x.shape()[2], layout.hidden};
    if (g.input != layout.input)
        run.fail("x " + shapeText(x.shape()) + " has " + std::to_string(g.input) + " inputs where the weights take " +
                 std::to_string(layout.input));
    if (g.steps < 1) run.fail("x " + shapeText(x.shape()) + " has no time steps");
    const Shape stateShape{g.batch, layout.directions * layout.hidden};
    for (std::string_view state : states)
        if (run.tensor(state).shape() != stateShape)
            run.fail("the argument " + recurrentQuoted(state) + " is " + shapeText(run.tensor(state).shape()) +
                     " for x " + shapeText(x.shape()) + " where " + shapeText(stateShape) + " fits");
    return g;
}

// Each step of each direction multiplies x and h by every gate's weights.
void recurrentCharge(const RunContext& run, const RecurrentLayout& layout, const kernels::RecurrentGeometry& g,
                     int64_t gates) {
    run.chargeWork(g.steps * g.batch, layout.directions * gates * g.hidden * (g.input + g.hidden));
}

// Columns offset … offset + H of every row of a [B, width] state, to or from a dense [B, H] one.
void recurrentCopyHalf(const float* from, int64_t fromWidth, int64_t fromOffset, float* to, int64_t toWidth,
                       int64_t toOffset, int64_t batch, int64_t hidden) {
    for (int64_t b = 0; b < batch; ++b)
        std::memcpy(to + b * toWidth + toOffset, from + b * fromWidth + fromOffset,
                    static_cast<size_t>(hidden) * sizeof(float));
}

// Runs `direction(d, h, c, out, scratch)` for each direction over dense [B, H] states cut from the initial
// ones, and sets the results: the sequence (or the final h as one step), the final h, the final c.
template <class Direction>
void recurrentRun(RunContext& run, const RecurrentLayout& layout, const kernels::RecurrentGeometry& g, bool withCell,
                  int64_t scratchPerState, Direction direction) {
    const int64_t width = layout.directions * layout.hidden;
    Tensor sequence;
    if (layout.outputSequence) sequence = run.makeOutput(0, layout.data, {g.steps, g.batch, width});
    Tensor finalH = run.makeOutput(1, layout.data, {g.batch, width});
    Tensor finalC = withCell ? run.makeOutput(2, layout.data, {g.batch, width}) : Tensor{};
    // The running h and c and the steps' scratch: the calling thread's kept scratch when they fit in it
    // (a decoder's step makes nothing then), else tensors of their own.
    const int64_t stateFloats = g.batch * g.hidden;
    const int64_t floats = stateFloats * (2 + scratchPerState);
    Tensor ownH, ownC, ownScratch;
    float *h = nullptr, *c = nullptr, *scratch = nullptr;
    if (floats <= kernels::kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float))) {
        h = kernels::threadScratch(kernels::ScratchSlot::recurrentState, floats);
        c = h + stateFloats;
        scratch = c + stateFloats;
    } else {
        ownH = Tensor::make(ElementType::fp32, {g.batch, g.hidden});
        if (withCell) ownC = Tensor::make(ElementType::fp32, {g.batch, g.hidden});
        ownScratch = Tensor::make(ElementType::fp32, {g.batch, scratchPerState * g.hidden});
        h = ownH.f32();
        c = withCell ? ownC.f32() : nullptr;
        scratch = ownScratch.f32();
    }
    for (int64_t d = 0; d < layout.directions; ++d) {
        const int64_t offset = d * g.hidden;
        recurrentCopyHalf(run.tensor("initial_h").f32(), width, offset, h, g.hidden, 0, g.batch, g.hidden);
        if (withCell)
            recurrentCopyHalf(run.tensor("initial_c").f32(), width, offset, c, g.hidden, 0, g.batch, g.hidden);
        const kernels::RecurrentSequenceOut out{sequence.empty() ? nullptr : sequence.f32(), width, offset};
        direction(d, h, withCell ? c : nullptr, out, scratch);
        recurrentCopyHalf(h, g.hidden, 0, finalH.f32(), width, offset, g.batch, g.hidden);
        if (withCell) recurrentCopyHalf(c, g.hidden, 0, finalC.f32(), width, offset, g.batch, g.hidden);
    }
    // Without the sequence the one output step is each direction's last computed state: the final h.
    run.setOutput(0, layout.outputSequence ? sequence : finalH.reshaped({1, g.batch, width}));
    run.setOutput(1, finalH);
    if (withCell) run.setOutput(2, finalC);
}

const float* recurrentData(const Tensor& t) { return t.empty() ? nullptr : t.f32(); }

Kernel prepareLstm(LoadContext& ctx) {
    ctx.allowOnly({"x", "initial_h", "initial_c", "weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back",
                   "weight_hh_back", "bias_back", "peephole_back", "direction", "output_sequence",
                   "recurrent_activation", "cell_activation", "activation", "clip"});
    ctx.expectResults(3);
    HeldWeight forwardInput, forwardRecurrent;
    const RecurrentLayout layout =
        recurrentLayout(ctx, 4, true, {"initial_h", "initial_c"}, forwardInput, forwardRecurrent);
    const int64_t H = layout.hidden;
    struct Direction {
        HeldWeight input, recurrent;
        Tensor bias, peephole;
    };
    std::vector<Direction> weights{{forwardInput, forwardRecurrent, recurrentVector(ctx, "bias", layout.data, 4 * H),
                                    recurrentVector(ctx, "peephole", layout.data, 3 * H)}};
    const bool backNamed =
        ctx.has("weight_ih_back") || ctx.has("weight_hh_back") || ctx.has("bias_back") || ctx.has("peephole_back");
    if (layout.directions == 2) {
        if (!ctx.has("weight_ih_back") || !ctx.has("weight_hh_back"))
            ctx.fail("a bidirectional lstm needs \"weight_ih_back\" and \"weight_hh_back\"");
        weights.push_back({recurrentMatrix(ctx, "weight_ih_back", layout.data, 4 * H, layout.input),
                           recurrentMatrix(ctx, "weight_hh_back", layout.data, 4 * H, H),
                           recurrentVector(ctx, "bias_back", layout.data, 4 * H),
                           recurrentVector(ctx, "peephole_back", layout.data, 3 * H)});
    } else if (backNamed) {
        ctx.fail("the _back weights belong to a bidirectional lstm only");
    }
    kernels::LstmSettings settings;
    settings.recurrent = recurrentActivation(ctx, "recurrent_activation", "sigmoid");
    settings.cell = recurrentActivation(ctx, "cell_activation", "tanh");
    settings.output = recurrentActivation(ctx, "activation", "tanh");
    if (ctx.has("clip")) {
        const float clip = opsupport::floatParameter(ctx, "clip", layout.data);
        if (!(clip >= 0.0f)) ctx.fail("clip must be a number of 0 or more");
        settings.clip = clip;
    }
    return [layout, weights = std::move(weights), settings](RunContext& run) {
        const kernels::RecurrentGeometry g = recurrentGeometry(run, layout, {"initial_h", "initial_c"});
        recurrentCharge(run, layout, g, 4);
        const float* x = run.tensor("x").f32();
        recurrentRun(run, layout, g, true, 8,
                     [&](int64_t d, float* h, float* c, kernels::RecurrentSequenceOut out, float* scratch) {
                         const Direction& w = weights[static_cast<size_t>(d)];
                         const kernels::LstmWeights lw{inputFloats(w.input), recurrentFloats(w.recurrent),
                                                       recurrentData(w.bias), recurrentData(w.peephole)};
                         kernels::lstmDirection(x, g, lw, settings, layout.backwards || d == 1, h, c, out, scratch);
                     });
    };
}

Kernel prepareGru(LoadContext& ctx) {
    if (ctx.opset() >= 18)
        ctx.allowOnly({"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence",
                       "recurrent_activation", "activation", "reset_after", "input_bias"});
    else
        ctx.allowOnly({"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence",
                       "recurrent_activation", "activation"});
    ctx.expectResults(2);
    HeldWeight input, recurrent;
    const RecurrentLayout layout = recurrentLayout(ctx, 3, false, {"initial_h"}, input, recurrent);
    const Tensor bias = recurrentVector(ctx, "bias", layout.data, 3 * layout.hidden);
    const Tensor inputBias = recurrentVector(ctx, "input_bias", layout.data, 3 * layout.hidden);
    kernels::GruSettings settings;
    settings.recurrent = recurrentActivation(ctx, "recurrent_activation", "sigmoid");
    settings.output = recurrentActivation(ctx, "activation", "tanh");
    settings.resetAfter = ctx.constBool("reset_after", false);
    return [layout, input, recurrent, bias, inputBias, settings](RunContext& run) {
        const kernels::RecurrentGeometry g = recurrentGeometry(run, layout, {"initial_h"});
        recurrentCharge(run, layout, g, 3);
        const float* x = run.tensor("x").f32();
        const kernels::GruWeights w{inputFloats(input), recurrentFloats(recurrent), recurrentData(bias),
                                    recurrentData(inputBias)};
        recurrentRun(run, layout, g, false, 8,
                     [&](int64_t, float* h, float*, kernels::RecurrentSequenceOut out, float* scratch) {
                         kernels::gruDirection(x, g, w, settings, layout.backwards, h, out, scratch);
                     });
    };
}

Kernel prepareRnn(LoadContext& ctx) {
    ctx.allowOnly({"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence", "activation"});
    ctx.expectResults(2);
    HeldWeight input, recurrent;
    const RecurrentLayout layout = recurrentLayout(ctx, 1, false, {"initial_h"}, input, recurrent);
    const Tensor bias = recurrentVector(ctx, "bias", layout.data, layout.hidden);
    const RecurrentActivation activation = recurrentActivation(ctx, "activation", "tanh");
    return [layout, input, recurrent, bias, activation](RunContext& run) {
        const kernels::RecurrentGeometry g = recurrentGeometry(run, layout, {"initial_h"});
        recurrentCharge(run, layout, g, 1);
        const float* x = run.tensor("x").f32();
        recurrentRun(run, layout, g, false, 2,
                     [&](int64_t, float* h, float*, kernels::RecurrentSequenceOut out, float* scratch) {
                         kernels::rnnDirection(x, g, inputFloats(input), recurrentFloats(recurrent),
                                               recurrentData(bias), activation, layout.backwards, h, out, scratch);
                     });
    };
}

}  // namespace

void registerRecurrentOps(OpRegistry& registry) {
    registry.add("lstm", 15, prepareLstm);
    registry.add("gru", 15, prepareGru);
    registry.add("rnn", 15, prepareRnn);
}

}  // namespace coreml::runtime
