// States: a read yields the content as it is (a copy that later writes leave alone), a write replaces
// the whole content rounded to fp16, and the model commits the cells only when the prediction succeeds;
// the interpreter keeps the contents (PartialContents). slice_update makes the copy of a tensor in which
// a key-value cache's new positions are written before it goes back into its state. A content still
// partly in its buffer stays so through a slice_update and a write.
#include "platform/coreml/runtime/ops/AttentionKernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace coreml::runtime {
namespace {

const ValueType& stateArgument(LoadContext& ctx, std::string_view name) {
    const ValueType& type = ctx.type(name);
    if (type.kind != ValueType::Kind::state) ctx.fail("the argument \"" + std::string(name) + "\" must be a state");
    return type;
}

// A tensor type that can hold the state's content: its element type, rank and every dimension it fixes.
bool holdsStateContent(const ValueType& type, const ValueType& state) {
    if (!type.isTensor() || type.element != state.element || type.rank() != state.rank()) return false;
    for (int d = 0; d < type.rank(); ++d)
        if (type.dimensions[d] != kUnknownDimension && type.dimensions[d] != state.dimensions[d]) return false;
    return true;
}

void checkWritten(const LoadContext& ctx, const ValueType& state, std::string_view dataName) {
    const ValueType& data = ctx.tensorType(dataName);
    if (!holdsStateContent(data, state)) ctx.fail("it writes " + data.text() + " into " + state.text());
}

void checkYielded(const LoadContext& ctx, const ValueType& state) {
    if (!holdsStateContent(ctx.result(0), state))
        ctx.fail("it yields the content of " + state.text() + " but declares " + ctx.result(0).text());
}

// The interpreter keeps the states' contents: a function with states always runs with them.
PartialContents& stateContents(const RunContext& run) {
    PartialContents* contents = run.partialContents();
    if (!contents) run.fail("it runs outside a prediction with states");
    return *contents;
}

void writeStateCell(RunContext& run, std::string_view stateName, std::string_view dataName) {
    stateContents(run).writeState(run.value(stateName).stateCell(), run.tensor(dataName));
}

Kernel prepareReadState(LoadContext& ctx) {
    ctx.allowOnly({"input"});
    ctx.expectResults(1);
    checkYielded(ctx, stateArgument(ctx, "input"));
    return [](RunContext& run) { run.setOutput(0, stateContents(run).readState(run.value("input").stateCell())); };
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
    const ValueType& state = stateArgument(ctx, "state");
    checkWritten(ctx, state, "value");
    checkYielded(ctx, state);
    return [](RunContext& run) {
        writeStateCell(run, "state", "value");
        // What was stored, rounded: later ops see the state's own value, not the fp32 one written.
        run.setOutput(0, stateContents(run).readState(run.value("state").stateCell()));
    };
}

kernels::SliceBox sliceUpdateBox(const opsupport::SliceSettings& settings, const Shape& x,
                                 std::span<const int32_t> begin, std::span<const int32_t> end) {
    return kernels::sliceByIndex(x, begin, end, settings.stride, settings.beginMask, settings.endMask,
                                 settings.squeezeMask);
}

// "" when the update has the slice's shape; else the first dimension in which they differ, with the
// slice's bounds there (a cache position past the end selects nothing).
std::string sliceUpdateFault(const Shape& x, const kernels::SliceBox& box, std::span<const int64_t> update,
                             std::span<const int32_t> begin, std::span<const int32_t> end) {
    const Shape slice = box.resultShape();
    if (slice.size() != update.size())
        return "the update " + shapeText(update) + " does not have the rank of the slice " + shapeText(slice);
    size_t k = 0;
    for (size_t d = 0; d < box.length.size(); ++d) {
        if (box.squeezed[d]) continue;
        if (update[k] != kUnknownDimension && update[k] != box.length[d])
            return "the slice " + std::to_string(begin[d]) + ":" + std::to_string(end[d]) + " of dimension " +
                   std::to_string(d) + " of x " + shapeText(x) + " has length " + std::to_string(box.length[d]) +
                   " where the update " + shapeText(update) + " has " + std::to_string(update[k]);
        ++k;
    }
    return "";
}

Kernel prepareSliceUpdate(LoadContext& ctx) {
    ctx.allowOnly({"x", "update", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"});
    ctx.expectResults(1);
    const ValueType& x = opsupport::layoutData(ctx);
    opsupport::expectSameElement(ctx, "update", x);
    opsupport::expectResultElement(ctx, 0, x.element);
    opsupport::expectResultRank(ctx, 0, x.rank());
    opsupport::expectIndexVector(ctx, "begin");
    opsupport::expectIndexVector(ctx, "end");
    const opsupport::SliceSettings settings = opsupport::sliceSettings(ctx, x.rank());
    const int64_t squeezed = settings.squeezed();
    const ValueType& update = ctx.tensorType("update");
    if (update.rank() != x.rank() - squeezed)
        ctx.fail("the update " + update.text() + " must have rank " + std::to_string(x.rank() - squeezed));
    // Fixed bounds into a fixed x: a slice the update does not fill fails at load.
    const Value* begin = ctx.constant("begin");
    const Value* end = ctx.constant("end");
    if (x.isFixed() && begin && end && begin->isTensor() && end->isTensor()) {
        const auto entries = [](const Value& bound) {
            std::vector<int32_t> out;
            for (int64_t v : bound.tensor().integers())
                out.push_back(static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                                      std::numeric_limits<int32_t>::max())));
            return out;
        };
        const std::vector<int32_t> b = entries(*begin);
        const std::vector<int32_t> e = entries(*end);
        const kernels::SliceBox box = sliceUpdateBox(settings, x.dimensions, b, e);
        if (std::string fault = sliceUpdateFault(x.dimensions, box, update.dimensions, b, e); !fault.empty())
            ctx.fail(fault);
    }
    const ElementType result = x.element;
    return [settings, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const Tensor& patch = run.tensor("update");
        const opsupport::IndexEntries begin = opsupport::int32Entries(run, run.tensor("begin"), "begin");
        const opsupport::IndexEntries end = opsupport::int32Entries(run, run.tensor("end"), "end");
        const kernels::SliceBox box = sliceUpdateBox(settings, in.shape(), begin, end);
        if (std::string fault = sliceUpdateFault(in.shape(), box, patch.shape(), begin, end); !fault.empty())
            run.fail(fault);
        // A state's content as it was read: only the slice is written, the rest stays in the state's buffer.
        if (PartialContents* partial = run.partialContents(); partial && partial->partial(in)) {
            run.setOutput(0, partial->updated(in, box, patch));
            return;
        }
        Tensor out = run.makeOutput(0, result, in.shape());
        const int bytes = opsupport::elementBytes(in);
        if (in.count() > 0)
            std::memcpy(opsupport::rawElements(out), opsupport::rawElements(in),
                        static_cast<size_t>(in.count()) * static_cast<size_t>(bytes));
        kernels::writeSlice(opsupport::rawElements(out), in.shape(), box, opsupport::rawElements(patch), bytes);
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerStateOps(OpRegistry& registry) {
    registry.add("read_state", 18, prepareReadState);
    registry.add("write_state", 18, prepareWriteState);
    registry.add("coreml_update_state", 18, prepareUpdateState);
    registry.add("slice_update", 18, prepareSliceUpdate);
}

}  // namespace coreml::runtime
