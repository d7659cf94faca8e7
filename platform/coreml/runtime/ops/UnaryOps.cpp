// Element-wise unary ops and the element-wise activations, each a row of one table: the kernel and
// its constant parameters (their names, whether required, their defaults).
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <utility>

namespace coreml::runtime {
namespace {

using kernels::UnaryOp;

// One row ties an op type to its kernel and to at most two constant parameters. A null name means
// the op has no such parameter, and unaryParameter then hands the kernel 0.
struct UnaryDefinition {
    const char* type;
    UnaryOp op;
    const char* alphaName = nullptr;  // "alpha" or "epsilon"
    bool alphaRequired = false;
    double alphaDefault = 0.0;
    const char* betaName = nullptr;
    bool betaRequired = false;
    double betaDefault = 0.0;
};

// Rows leave trailing fields to the defaults above. In the clip row the 0.0 only holds the place
// before "beta": both parameters are required, so neither default is read. A row that names a beta
// must name an alpha too, because prepareUnaryAs lists both names once it sees a beta.
constexpr UnaryDefinition unaryDefinitions[] = {
    {"abs", UnaryOp::abs},
    {"acos", UnaryOp::acos},
    {"asin", UnaryOp::asin},
    {"atan", UnaryOp::atan},
    {"atanh", UnaryOp::atanh},
    {"ceil", UnaryOp::ceil},
    {"cos", UnaryOp::cos},
    {"cosh", UnaryOp::cosh},
    {"erf", UnaryOp::erf},
    {"exp", UnaryOp::exp},
    {"exp2", UnaryOp::exp2},
    {"floor", UnaryOp::floor},
    {"round", UnaryOp::round},
    {"sign", UnaryOp::sign},
    {"sin", UnaryOp::sin},
    {"sinh", UnaryOp::sinh},
    {"sqrt", UnaryOp::sqrt},
    {"square", UnaryOp::square},
    {"tan", UnaryOp::tan},
    {"tanh", UnaryOp::tanh},
    {"inverse", UnaryOp::inverse, "epsilon", false, 1e-4},
    {"log", UnaryOp::log, "epsilon", false, 1e-45},
    {"rsqrt", UnaryOp::rsqrt, "epsilon", false, 1e-12},
    {"clip", UnaryOp::clip, "alpha", true, 0.0, "beta", true},
    {"threshold", UnaryOp::threshold, "alpha", true},
    {"relu", UnaryOp::relu},
    {"relu6", UnaryOp::relu6},
    {"leaky_relu", UnaryOp::leakyRelu, "alpha", false, 0.01},
    {"elu", UnaryOp::elu, "alpha", false, 1.0},
    {"sigmoid", UnaryOp::sigmoid},
    {"sigmoid_hard", UnaryOp::sigmoidHard, "alpha", false, 0.2, "beta", false, 0.5},
    {"silu", UnaryOp::silu},
    {"softplus", UnaryOp::softplus},
    {"softsign", UnaryOp::softsign},
    {"scaled_tanh", UnaryOp::scaledTanh, "alpha", false, 1.0, "beta", false, 1.0},
    {"linear_activation", UnaryOp::linearActivation, "alpha", true, 0.0, "beta", false, 0.0},
    {"clamped_relu", UnaryOp::clampedRelu, "alpha", true, 0.0, "beta", true},
    {"thresholded_relu", UnaryOp::thresholdedRelu, "alpha", false, 1.0},
};

// The fallback is passed on only for an optional parameter; a required one goes to floatParameter
// with nullopt in its place.
float unaryParameter(const LoadContext& ctx, const char* name, bool required, double fallback, ElementType data) {
    if (name == nullptr) return 0.0f;
    return opsupport::floatParameter(ctx, name, data, required ? std::nullopt : std::optional<double>(fallback));
}

// Checks the op once at load time and reads its parameters, then returns a kernel that carries
// them, so a run does no parameter lookup.
Kernel prepareUnaryAs(LoadContext& ctx, const UnaryDefinition& row) {
    // Beta is tested first because each row with a beta also has an alpha; testing alpha first
    // would leave "beta" off the allowed list for clip or sigmoid_hard.
    if (row.betaName != nullptr)
        ctx.allowOnly({"x", row.alphaName, row.betaName});
    else if (row.alphaName != nullptr)
        ctx.allowOnly({"x", row.alphaName});
    else
        ctx.allowOnly({"x"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32});
    opsupport::expectResultElement(ctx, 0, x.element);
    // The default epsilon of log is the least fp32 subnormal, which is 0 in fp16.
    const double alphaDefault = row.op == UnaryOp::log && x.element == ElementType::fp16 ? 0.0 : row.alphaDefault;
    const float alpha = unaryParameter(ctx, row.alphaName, row.alphaRequired, alphaDefault, x.element);
    const float beta = unaryParameter(ctx, row.betaName, row.betaRequired, row.betaDefault, x.element);
    // The negated comparison also rejects equal bounds and NaN, which a test for alpha >= beta
    // would let through in the NaN case. Alpha 1 and beta 1 fail from opset 17 on, while a lower
    // opset accepts them.
    if (row.op == UnaryOp::clip && ctx.opset() >= 17 && !(alpha < beta))
        ctx.fail("clip needs alpha below beta, not " + std::to_string(alpha) + " and " + std::to_string(beta));
    // The lambda captures these by value, so it keeps no reference to ctx or to the type that x
    // refers to.
    const UnaryOp op = row.op;
    const ElementType result = x.element;
    return [op, alpha, beta, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // The element type may be fp16 or fp32, but the values must be stored as float32 either
        // way, since the kernel reads them through f32().
        if (in.storage() != Storage::float32) run.fail("x must be a float tensor");
        Tensor out = run.makeOutputToOverwrite(0, result, in.shape());
        kernels::unaryFloat(op, in.f32(), out.f32(), in.count(), alpha, beta);
        run.setOutput(0, std::move(out));
    };
}

// Bakes the row number into a function that takes nothing but the LoadContext, so each table row
// gets its own prepare function: prepareUnary<0> prepares "abs".
template <size_t index>
Kernel prepareUnary(LoadContext& ctx) {
    return prepareUnaryAs(ctx, unaryDefinitions[index]);
}

// Both folds run over the table from left to right, and the first finishes before the second
// starts, so a type is added before it is marked as allowed in place.
template <size_t... index>
void registerUnaryTable(OpRegistry& registry, std::index_sequence<index...>) {
    (registry.add(unaryDefinitions[index].type, 15, prepareUnary<index>), ...);
    (registry.allowInPlace(unaryDefinitions[index].type), ...);
}

// Kept out of the table because it takes and gives booleans, whereas prepareUnaryAs accepts only
// fp16 and fp32 and passes its data to unaryFloat.
Kernel prepareLogicalNot(LoadContext& ctx) {
    ctx.allowOnly({"x"});
    ctx.expectResults(1);
    ctx.tensorType("x", {ElementType::boolean});
    opsupport::expectResultElement(ctx, 0, ElementType::boolean);
    return [](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutput(0, ElementType::boolean, in.shape());
        kernels::logicalNot(in.b8(), out.b8(), in.count());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerUnaryOps(OpRegistry& registry) {
    // The sequence length comes from the table itself, so a new row is registered without any
    // change here.
    registerUnaryTable(registry, std::make_index_sequence<std::size(unaryDefinitions)>());
    registry.add("logical_not", 15, prepareLogicalNot);
    registry.allowInPlace("logical_not");
}

}  // namespace coreml::runtime
