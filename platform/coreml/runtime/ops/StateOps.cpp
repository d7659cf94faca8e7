// States: a read yields the content as it is (tensors never change once made), a write replaces
// the whole content rounded to fp16. The model commits the cells only when the prediction succeeds.
#include "platform/coreml/runtime/ops/OpFamilies.hpp"

namespace coreml::runtime {
namespace {

const ValueType& stateArgument(LoadContext& ctx, std::string_view name) {
    const ValueType& type = ctx.type(name);
    if (type.kind != ValueType::Kind::state) ctx.fail("the argument \"" + std::string(name) + "\" must be a state");
    return type;
}

void checkWritten(const LoadContext& ctx, const ValueType& state, std::string_view dataName) {
    const ValueType& data = ctx.tensorType(dataName);
    if (data.element != state.element || data.rank() != state.rank())
        ctx.fail("it writes " + data.text() + " into " + state.text());
    for (int d = 0; d < data.rank(); ++d)
        if (data.dimensions[d] != kUnknownDimension && data.dimensions[d] != state.dimensions[d])
            ctx.fail("it writes " + data.text() + " into " + state.text());
}

void writeStateCell(RunContext& run, std::string_view stateName, std::string_view dataName) {
    StateCell& cell = run.value(stateName).stateCell();
    const Tensor& data = run.tensor(dataName);
    if (data.shape() != cell.content.shape())
        run.fail("it writes a tensor of shape " + shapeText(data.shape()) + " into the state \"" + cell.name +
                 "\" of shape " + shapeText(cell.content.shape()));
    cell.content = roundedToHalf(data);
}

Kernel prepareReadState(LoadContext& ctx) {
    ctx.allowOnly({"input"});
    ctx.expectResults(1);
    stateArgument(ctx, "input");
    return [](RunContext& run) { run.setOutput(0, run.value("input").stateCell().content); };
}

Kernel prepareWriteState(LoadContext& ctx) {
    ctx.allowOnly({"input", "data"});
    ctx.expectResults(0);
    checkWritten(ctx, stateArgument(ctx, "input"), "data");
    return [](RunContext& run) { writeStateCell(run, "input", "data"); };
}

Kernel prepareUpdateState(LoadContext& ctx) {
    ctx.allowOnly({"state", "value"});
    ctx.expectResults(1);
    checkWritten(ctx, stateArgument(ctx, "state"), "value");
    return [](RunContext& run) {
        writeStateCell(run, "state", "value");
        run.setOutput(0, run.value("state").stateCell().content);
    };
}

}  // namespace

void registerStateOps(OpRegistry& registry) {
    registry.add("read_state", 18, prepareReadState);
    registry.add("write_state", 18, prepareWriteState);
    registry.add("coreml_update_state", 18, prepareUpdateState);
}

}  // namespace coreml::runtime
