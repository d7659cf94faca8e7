// Gathers and scatters. Every index is checked at each prediction: before iOS 17 a negative one counts
// from the end, from iOS 17 it is out of range, and an index out of range fails the prediction whatever
// `validate_indices` says (the platform leaves the result undefined; no read or write may leave x here).
#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/ops/IndexingKernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <cstring>

namespace coreml::runtime {
namespace {

using kernels::ScatterData;
using kernels::ScatterMode;

// Index element types by opset: int32 always, int16 and uint16 from iOS 16, int8 and uint8 from iOS 17.
bool indexElementAllowed(ElementType type, int opset) {
    // The thresholds are cumulative: opset 16 takes int16 but still refuses int8, and floats and
    // booleans fall to the default in each opset.
    switch (type) {
        case ElementType::int32: return true;
        case ElementType::int16:
        case ElementType::uint16: return opset >= 16;
        case ElementType::int8:
        case ElementType::uint8: return opset >= 17;
        default: return false;
    }
}

// Checks the declared type once, at load, so the kernels can read the indices through i32() at run
// time without looking at the type again.
const ValueType& indexArgument(const LoadContext& ctx) {
    const ValueType& indices = ctx.tensorType("indices");
    if (!indexElementAllowed(indices.element, ctx.opset()))
        ctx.fail("indices of " + opsupport::typeName(indices.element) + " are not allowed in this opset");
    return indices;
}

// Arguments newer than the function's opset are refused: batch_dims (where the op has it) before iOS 16,
// validate_indices before iOS 17; validate_indices is accepted, and indices are checked whatever it says.
void refuseNewerArguments(const LoadContext& ctx) {
    if (ctx.opset() < 16 && ctx.has("batch_dims")) ctx.fail("batch_dims needs iOS 16");
    if (ctx.opset() < 17 && ctx.has("validate_indices")) ctx.fail("validate_indices needs iOS 17");
    // The value is read and dropped: nothing later depends on the flag, so the index checks cannot
    // be switched off by it.
    if (ctx.has("validate_indices")) ctx.constBool("validate_indices");
}

// Shared start of the three gathers: one result, whose element type must be that of x, since a
// gather moves elements without converting them.
const ValueType& gatheredData(LoadContext& ctx) {
    ctx.expectResults(1);
    const ValueType& x =
        ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32, ElementType::int8,
                             ElementType::uint8, ElementType::int16, ElementType::uint16, ElementType::boolean});
    opsupport::expectResultElement(ctx, 0, x.element);
    return x;
}

// Compares ranks only. A declared dimension may be unknown at load, so the actual output shape is
// worked out from the tensors at each run.
void expectIndexingRank(const LoadContext& ctx, int64_t rank) {
    if (ctx.result(0).rank() != rank)
        ctx.fail("it yields rank " + std::to_string(rank) + " but declares " + ctx.result(0).text());
}

// The result may point straight into `indices` when no entry is negative, so that tensor must
// outlive it. The local array of lengths is needed only during construction, as CheckedIndices
// keeps no span.
kernels::CheckedIndices checkedAlongAxis(const Tensor& indices, int64_t length, bool negativeAllowed) {
    const int64_t lengths[] = {length};
    return {indices.i32(), indices.count(), lengths, negativeAllowed};
}

Kernel prepareGather(LoadContext& ctx) {
    ctx.allowOnly({"x", "indices", "axis", "batch_dims", "validate_indices"});
    refuseNewerArguments(ctx);
    const ValueType& x = gatheredData(ctx);
    const ValueType& indices = indexArgument(ctx);
    // The axis is normalised before batch_dims is compared with it: with x of rank 3, axis −1
    // becomes 2 and allows up to two batch dimensions, where the raw −1 would refuse even 0.
    const int64_t axis = normalisedAxis(ctx.constInteger("axis", 0), x.rank());
    const int64_t batchDims = ctx.constInteger("batch_dims", 0);
    if (batchDims < 0 || batchDims > axis || batchDims > indices.rank())
        ctx.fail("batch_dims " + std::to_string(batchDims) + " must lie in 0 … min(axis, the rank of indices)");
    // x loses the gathered axis and gains the dimensions of indices that are not batch dimensions.
    // With x of rank 3, indices of rank 2 and one batch dimension, the result has rank 3 − 1 + 2 −
    // 1 = 3.
    expectIndexingRank(ctx, x.rank() - 1 + indices.rank() - batchDims);
    const bool negativeAllowed = ctx.opset() < 17;
    const ElementType result = x.element;
    // A table held as its file stores it (fp16): rows along the first axis are expanded as they are
    // picked (an embedding's lookup); another gather expands the whole table for the prediction.
    std::shared_ptr<const CompressedMatrix> stored;
    // `constant` gives null when x is not a constant, hence the test before `kind`. The kernel
    // captures the shared pointer by value, so the matrix stays alive as long as the kernel does.
    if (const Value* table = ctx.constant("x"); table && table->kind() == Value::Kind::compressed)
        stored = table->compressedMatrix();
    // Everything known at load is captured by value; the kernel must not refer to `ctx` or to the
    // types it handed out.
    return [axis, batchDims, negativeAllowed, result, stored](RunContext& run) {
        Tensor expanded;
        // Only picks along axis 0 are whole rows of the stored matrix. The load check holds
        // batch_dims to at most the axis, so axis 0 already implies batch_dims 0.
        if (stored && (axis != 0 || batchDims != 0)) {
            // The contents can start unset because the expansion that follows covers rows 0 to
            // rows(), the whole table.
            expanded = Tensor::make(ElementType::fp32, stored->shape(), Tensor::Contents::unset);
            stored->expandRows(0, stored->rows(), expanded.f32());
        }
        // For a stored table picked by rows, `in` is the empty `expanded`, so shapes must come
        // from `inShape` and never from `in`.
        const Tensor& in = stored ? expanded : run.tensor("x");
        const Shape& inShape = stored ? stored->shape() : in.shape();
        const Tensor& picks = run.tensor("indices");
        const Shape shape = kernels::gatherShape(inShape, picks.shape(), axis, batchDims);
        // Checked before any output is made, and against the length of this run's axis. From here
        // on `checked` holds indices counted from the start.
        const kernels::CheckedIndices checked =
            checkedAlongAxis(picks, inShape[static_cast<size_t>(axis)], negativeAllowed);
        Tensor out = run.makeOutput(0, result, shape);
        if (stored && expanded.empty()) {
            const int64_t columns = stored->columns();
            // Pick i fills its own run of `columns` floats: with 4 columns, the pick at i = 2
            // writes floats 8 to 11. Repeated indices simply expand the same row again.
            for (int64_t i = 0; i < picks.count(); ++i)
                stored->expandRows(checked.data()[i], checked.data()[i] + 1, out.f32() + i * columns);
        } else {
            kernels::gather(opsupport::rawElements(in), inShape, checked.data(), picks.shape(), axis, batchDims,
                            opsupport::rawElements(out), opsupport::elementBytes(in));
        }
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareGatherAlongAxis(LoadContext& ctx) {
    ctx.allowOnly({"x", "indices", "axis", "validate_indices"});
    refuseNewerArguments(ctx);
    const ValueType& x = gatheredData(ctx);
    const ValueType& indices = indexArgument(ctx);
    // Only ranks can be compared here; whether the sizes fit is left to gatherAlongAxisShape at
    // each run.
    if (indices.rank() != x.rank()) ctx.fail("indices " + indices.text() + " must have the rank of x " + x.text());
    const int64_t axis = normalisedAxis(ctx.constInteger("axis", 0), x.rank());
    expectIndexingRank(ctx, x.rank());
    const bool negativeAllowed = ctx.opset() < 17;
    const ElementType result = x.element;
    return [axis, negativeAllowed, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const Tensor& picks = run.tensor("indices");
        // The shape comes first because it fails when the operands do not fit, before the indices
        // are checked and the output is made.
        const Shape shape = kernels::gatherAlongAxisShape(in.shape(), picks.shape(), axis);
        const kernels::CheckedIndices checked =
            checkedAlongAxis(picks, in.shape()[static_cast<size_t>(axis)], negativeAllowed);
        Tensor out = run.makeOutput(0, result, shape);
        kernels::gatherAlongAxis(opsupport::rawElements(in), in.shape(), checked.data(), picks.shape(), axis,
                                 opsupport::rawElements(out), opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

// Each entry of an index tuple against the dimension it selects along.
std::vector<int32_t> checkedTuples(const Tensor& indices, const Shape& xShape, int64_t first, bool negativeAllowed) {
    // The last dimension of indices is the tuple length k. With x of shape {5, 6, 7}, first = 1
    // and k = 2, the lengths are {6, 7}, and checkIndices holds entry 3 (3 % 2 = 1) against 7. The
    // caller must have established that first + k does not exceed the rank of x, or the iterators
    // would run past its end.
    const int64_t k = indices.shape().back();
    const std::vector<int64_t> lengths(xShape.begin() + first, xShape.begin() + first + k);
    return kernels::checkIndices(indices.i32(), indices.count(), lengths, negativeAllowed);
}

Kernel prepareGatherNd(LoadContext& ctx) {
    ctx.allowOnly({"x", "indices", "batch_dims", "validate_indices"});
    refuseNewerArguments(ctx);
    const ValueType& x = gatheredData(ctx);
    const ValueType& indices = indexArgument(ctx);
    // Rank 0 has to be refused before `dimensions.back()` is read below, which needs at least one
    // dimension.
    if (indices.rank() < 1) ctx.fail("the indices of gather_nd need rank 1 or more");
    const int64_t batchDims = ctx.constInteger("batch_dims", 0);
    // The last dimension of indices holds the tuples, so it can never be a batch dimension.
    if (batchDims < 0 || batchDims > indices.rank() - 1)
        ctx.fail("batch_dims " + std::to_string(batchDims) + " must lie in 0 … " + std::to_string(indices.rank() - 1));
    const int64_t k = indices.dimensions.back();
    // An unknown tuple length leaves the result's rank unknown too, so both checks wait for
    // gatherNdShape at run time.
    if (k != kUnknownDimension) {
        if (batchDims + k > x.rank()) ctx.fail("index tuples of " + std::to_string(k) + " entries exceed " + x.text());
        // Each tuple is replaced by what it selects. Indices of rank 2 with tuples of 2 entries
        // into x of rank 3, without batch dimensions, give rank 2 − 1 + 3 − 0 − 2 = 2.
        expectIndexingRank(ctx, indices.rank() - 1 + x.rank() - batchDims - k);
    }
    const bool negativeAllowed = ctx.opset() < 17;
    const ElementType result = x.element;
    return [batchDims, negativeAllowed, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const Tensor& picks = run.tensor("indices");
        // Must run before checkedTuples, which slices the shape of x by the tuple length and
        // relies on the operands fitting.
        const Shape shape = kernels::gatherNdShape(in.shape(), picks.shape(), batchDims);
        const std::vector<int32_t> checked = checkedTuples(picks, in.shape(), batchDims, negativeAllowed);
        Tensor out = run.makeOutput(0, result, shape);
        kernels::gatherNd(opsupport::rawElements(in), in.shape(), checked.data(), picks.shape(), batchDims,
                          opsupport::rawElements(out), opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

ScatterMode scatterModeNamed(const LoadContext& ctx) {
    // Programs spell the mode out; an absent one means add.
    const std::string mode = ctx.constText("mode", "add");
    const std::pair<const char*, ScatterMode> modes[] = {
        {"update", ScatterMode::update}, {"add", ScatterMode::add}, {"sub", ScatterMode::sub},
        {"mul", ScatterMode::mul},       {"div", ScatterMode::div}, {"max", ScatterMode::max},
        {"min", ScatterMode::min},
    };
    // The match is exact, case included; an unknown name fails the load rather than a prediction.
    for (const auto& [name, value] : modes)
        if (mode == name) return value;
    ctx.fail("\"" + mode + "\" is no scatter mode");
}

// What the scatter preparers have in common, small enough for their kernels to capture by value.
struct ScatterHead {
    ElementType element;
    int rank;
    ScatterMode mode;
};

ScatterHead scatterHead(LoadContext& ctx) {
    ctx.expectResults(1);
    // These three types are the ones scatterDataOf can map; admitting another here would have it
    // treated as float there.
    const ValueType& data = ctx.tensorType("data", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    opsupport::expectSameElement(ctx, "updates", data);
    opsupport::expectResultElement(ctx, 0, data.element);
    expectIndexingRank(ctx, data.rank());
    return {data.element, data.rank(), scatterModeNamed(ctx)};
}

// A fresh copy of data for the updates to combine into.
Tensor scatterTarget(RunContext& run, const Tensor& data, ElementType element) {
    Tensor out = run.makeOutput(0, element, data.shape());
    // An empty tensor may have no buffer, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (data.count() > 0)
        std::memcpy(opsupport::rawElements(out), opsupport::rawElements(data),
                    static_cast<size_t>(data.count()) * static_cast<size_t>(opsupport::elementBytes(data)));
    return out;
}

// fp16 and fp32 share the float path. Treating everything but int32 as float holds because
// scatterHead admits no other type.
ScatterData scatterDataOf(ElementType element) {
    return element == ElementType::int32 ? ScatterData::int32 : ScatterData::float32;
}

// scatter takes a vector of positions along the axis; scatter_along_axis an index per element of
// updates. Both write data's copy along one axis and check their indices alike.
Kernel prepareAxisScatter(LoadContext& ctx, bool alongAxis) {
    ctx.allowOnly({"data", "indices", "updates", "axis", "mode", "validate_indices"});
    refuseNewerArguments(ctx);
    const ScatterHead head = scatterHead(ctx);
    // Exactly one of these two lines calls indexArgument, so the index element type is checked for
    // either op.
    if (!alongAxis && indexArgument(ctx).rank() != 1) ctx.fail("the indices of scatter must have rank 1");
    if (alongAxis && indexArgument(ctx).rank() != head.rank) ctx.fail("indices must have the rank of data");
    const int64_t axis = normalisedAxis(ctx.constInteger("axis", 0), head.rank);
    const bool negativeAllowed = ctx.opset() < 17;
    return [head, axis, negativeAllowed, alongAxis](RunContext& run) {
        const Tensor& data = run.tensor("data");
        const Tensor& picks = run.tensor("indices");
        const Tensor& updates = run.tensor("updates");
        // Shapes are checked on every run, before the indices and before data is copied, so an
        // operand that does not fit costs no copy.
        if (alongAxis)
            kernels::checkScatterAlongAxisShapes(data.shape(), picks.shape(), updates.shape(), axis);
        else
            kernels::checkScatterShapes(data.shape(), picks.shape(), updates.shape(), axis);
        const kernels::CheckedIndices checked =
            checkedAlongAxis(picks, data.shape()[static_cast<size_t>(axis)], negativeAllowed);
        Tensor out = scatterTarget(run, data, head.element);
        // Both kernels have the same signature, so one pointer serves; a parameter added to one
        // must be added to the other.
        const auto scatterFn = alongAxis ? kernels::scatterAlongAxis : kernels::scatter;
        // `out` must already hold the copy of data, as the modes other than update combine with
        // what is there.
        scatterFn(head.mode, scatterDataOf(head.element), opsupport::rawElements(out), data.shape(), checked.data(),
                  picks.shape(), opsupport::rawElements(updates), axis);
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareScatter(LoadContext& ctx) { return prepareAxisScatter(ctx, false); }
Kernel prepareScatterAlongAxis(LoadContext& ctx) { return prepareAxisScatter(ctx, true); }

Kernel prepareScatterNd(LoadContext& ctx) {
    ctx.allowOnly({"data", "indices", "updates", "mode", "validate_indices"});
    refuseNewerArguments(ctx);
    const ScatterHead head = scatterHead(ctx);
    // checkedTuples reads the last dimension of indices, so a scalar must be stopped here.
    if (indexArgument(ctx).rank() < 1) ctx.fail("the indices of scatter_nd need rank 1 or more");
    const bool negativeAllowed = ctx.opset() < 17;
    return [head, negativeAllowed](RunContext& run) {
        const Tensor& data = run.tensor("data");
        const Tensor& picks = run.tensor("indices");
        const Tensor& updates = run.tensor("updates");
        kernels::checkScatterNdShapes(data.shape(), picks.shape(), updates.shape());
        // Tuples start at dimension 0, as this op has no batch dimensions. For data of shape {4,
        // 5}, the tuple (3, −1) becomes (3, 4) before opset 17 and fails from 17 on.
        const std::vector<int32_t> checked = checkedTuples(picks, data.shape(), 0, negativeAllowed);
        Tensor out = scatterTarget(run, data, head.element);
        kernels::scatterNd(head.mode, scatterDataOf(head.element), opsupport::rawElements(out), data.shape(),
                           checked.data(), picks.shape(), opsupport::rawElements(updates));
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

// Each op has a single entry, at 15; what changes at 16 and 17 is decided inside the preparers
// through `ctx.opset()`, so a later difference belongs there or in an entry of its own.
void registerIndexingOps(OpRegistry& registry) {
    registry.add("gather", 15, prepareGather);
    registry.add("gather_along_axis", 15, prepareGatherAlongAxis);
    registry.add("gather_nd", 15, prepareGatherNd);
    registry.add("scatter", 15, prepareScatter);
    registry.add("scatter_along_axis", 15, prepareScatterAlongAxis);
    registry.add("scatter_nd", 15, prepareScatterNd);
}

}  // namespace coreml::runtime
