// cond and while_loop. The interpreter prepares their blocks (each a scope of its own over the
// function's frame) and runs them through the RunContext; these ops only check at load that the
// blocks fit the op, and decide at a prediction which block runs and how often.
#include "platform/coreml/runtime/ops/OpFamilies.hpp"

#include <string>

namespace coreml::runtime {
namespace {

bool isBoolScalar(const ValueType& type) {
    return type.isTensor() && type.element == ElementType::boolean && type.rank() == 0;
}

// A value of type `given` may stand where `wanted` is declared: both tensors of one element type
// and rank, equal where both fix a dimension (a `?` on either side is checked at a prediction).
bool typeFits(const ValueType& given, const ValueType& wanted) {
    if (!given.isTensor() || !wanted.isTensor() || given.element != wanted.element || given.rank() != wanted.rank())
        return false;
    for (int d = 0; d < given.rank(); ++d)
        if (given.dimensions[d] != kUnknownDimension && wanted.dimensions[d] != kUnknownDimension &&
            given.dimensions[d] != wanted.dimensions[d])
            return false;
    return true;
}

void expectFits(const LoadContext& ctx, const ValueType& given, const ValueType& wanted, const std::string& what) {
    if (!typeFits(given, wanted)) ctx.fail(what + " is " + given.text() + " where " + wanted.text() + " is declared");
}

Kernel prepareCond(LoadContext& ctx) {
    ctx.allowOnly({"pred"});
    const ValueType& predicate = ctx.type("pred");
    if (!isBoolScalar(predicate)) ctx.fail("its predicate must be a bool scalar, not " + predicate.text());
    const auto blocks = ctx.blocks(2);
    const char* const branchNames[] = {"true", "false"};
    for (size_t b = 0; b < 2; ++b) {
        const std::string branch = std::string("its ") + branchNames[b] + " branch";
        if (!blocks[b].parameters.empty()) ctx.fail(branch + " takes parameters");
        if (blocks[b].outputs.size() != ctx.resultCount())
            ctx.fail(branch + " returns " + std::to_string(blocks[b].outputs.size()) + " values for " +
                     std::to_string(ctx.resultCount()) + " results");
        for (size_t i = 0; i < blocks[b].outputs.size(); ++i)
            expectFits(ctx, blocks[b].outputs[i], ctx.result(i), branch + "'s value " + std::to_string(i + 1));
    }
    return [](RunContext& run) {
        const Tensor& predicate = run.tensor("pred");
        if (predicate.type() != ElementType::boolean || predicate.count() != 1)
            run.fail("its predicate is no bool scalar");
        std::vector<Value> taken;
        run.runBlock(predicate.b8()[0] != 0 ? 0 : 1, taken);
        for (size_t i = 0; i < taken.size(); ++i) run.setOutput(i, std::move(taken[i]));
    };
}

// The condition block takes the loop variables and returns one bool; the body takes them and
// returns their next values. Every type a variable passes through must fit the others: shapes may
// change between iterations only where all of them leave the dimension open, which the check of
// each value against the block parameter it enters enforces at a prediction.
Kernel prepareWhileLoop(LoadContext& ctx) {
    ctx.allowOnly({"loop_vars"});
    const size_t count = ctx.count("loop_vars");
    if (count == 0) ctx.fail("it has no loop variables");
    ctx.expectResults(count);
    const auto blocks = ctx.blocks(2);
    const BlockSignature& condition = blocks[0];
    const BlockSignature& body = blocks[1];
    const std::string variables = std::to_string(count) + " loop variables";
    if (condition.parameters.size() != count)
        ctx.fail("its condition takes " + std::to_string(condition.parameters.size()) + " parameters for " + variables);
    if (body.parameters.size() != count)
        ctx.fail("its body takes " + std::to_string(body.parameters.size()) + " parameters for " + variables);
    if (condition.outputs.size() != 1 || !isBoolScalar(condition.outputs[0]))
        ctx.fail("its condition must return one bool scalar");
    if (body.outputs.size() != count)
        ctx.fail("its body returns " + std::to_string(body.outputs.size()) + " values for " + variables);
    for (size_t i = 0; i < count; ++i) {
        const std::string variable = "loop variable " + std::to_string(i + 1);
        const ValueType& initial = ctx.type("loop_vars", i);
        expectFits(ctx, initial, condition.parameters[i], variable);
        expectFits(ctx, initial, body.parameters[i], variable);
        expectFits(ctx, initial, ctx.result(i), variable);
        expectFits(ctx, body.outputs[i], body.parameters[i], "the body's next " + variable);
        expectFits(ctx, body.outputs[i], condition.parameters[i], "the body's next " + variable);
        expectFits(ctx, body.outputs[i], ctx.result(i), "the body's next " + variable);
    }
    return [count](RunContext& run) {
        std::vector<Value> variables;
        variables.reserve(count);
        for (size_t i = 0; i < count; ++i) variables.push_back(run.value("loop_vars", i));
        std::vector<Value> verdict;
        while (true) {
            verdict = variables;
            run.runBlock(0, verdict);
            if (verdict.size() != 1 || !verdict[0].isTensor() || verdict[0].tensor().type() != ElementType::boolean ||
                verdict[0].tensor().count() != 1)
                run.fail("its condition returned no bool scalar");
            if (verdict[0].tensor().b8()[0] == 0) break;
            run.countIteration();
            run.runBlock(1, variables);
        }
        for (size_t i = 0; i < count; ++i) run.setOutput(i, std::move(variables[i]));
    };
}

}  // namespace

void registerControlFlowOps(OpRegistry& registry) {
    registry.add("cond", 15, prepareCond);
    registry.add("while_loop", 15, prepareWhileLoop);
}

}  // namespace coreml::runtime
