// Shape and layout ops: reshape (a view), expand_dims, squeeze, transpose, concat, split, stack,
// slice_by_index, slice_by_size and shape. Data moves as raw elements of any type held in 1 or 4 bytes.
#include "platform/coreml/runtime/ops/Kernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <limits>

namespace coreml::runtime {
namespace {

using opsupport::expectIndexVector;
using opsupport::expectResultRank;
using opsupport::int32Entries;
using opsupport::layoutData;
using opsupport::layoutInput;
using opsupport::typeName;

// The length of the shape vector is the rank of the result, so a declared shape input of [3] asks
// for a rank 3 result. When that length is unknown the rank is not checked here. The entries are
// read at each prediction, so they need not be constants.
Kernel prepareReshape(LoadContext& ctx) {
    ctx.allowOnly({"x", "shape"});
    ctx.expectResults(1);
    const ValueType& x = layoutData(ctx);
    expectIndexVector(ctx, "shape");
    opsupport::expectResultElement(ctx, 0, x.element);
    const int64_t k = ctx.tensorType("shape").dimensions[0];
    if (k != kUnknownDimension) expectResultRank(ctx, 0, k);
    // The kernel captures the opset by value because it runs at predictions, after the load that
    // ctx serves.
    const int opset = ctx.opset();
    return [opset](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const opsupport::IndexEntries shape = int32Entries(run, run.tensor("shape"), "shape");
        run.setOutput(0, in.reshaped(kernels::reshapeShape(in.shape(), shape, opset)));
    };
}

// The axes must be constant, since they fix the rank of the result at load: a rank 2 x with two
// axes gives rank 4. The shape itself is worked out again at each prediction, because the declared
// dimensions may be unknown.
Kernel prepareExpandDims(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "axes"});
    const std::vector<int64_t> axes = ctx.constIntegers("axes");
    Shape declaredIn(x.dimensions.begin(), x.dimensions.end());
    kernels::expandDimsShape(declaredIn, axes);  // checks the axes
    expectResultRank(ctx, 0, x.rank() + static_cast<int64_t>(axes.size()));
    return [axes](RunContext& run) {
        const Tensor& in = run.tensor("x");
        run.setOutput(0, in.reshaped(kernels::expandDimsShape(in.shape(), axes)));
    };
}

// An absent axes argument and an empty list both leave the vector empty, so axesGiven travels with
// it to let squeezeShape tell the two apart.
Kernel prepareSqueeze(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "axes"});
    const bool axesGiven = ctx.has("axes");
    const std::vector<int64_t> axes = axesGiven ? ctx.constIntegers("axes") : std::vector<int64_t>{};
    // The returned list is dropped: the call serves to check the axes against x's rank at load.
    // The kernel captures the axes as the program wrote them.
    kernels::normaliseAxes(axes, x.rank());
    return [axes, axesGiven](RunContext& run) {
        const Tensor& in = run.tensor("x");
        run.setOutput(0, in.reshaped(kernels::squeezeShape(in.shape(), axes, axesGiven)));
    };
}

// The rank stays the same and perm is checked once, at load; the kernel captures the checked list
// that checkPermutation returns, not the raw argument.
Kernel prepareTranspose(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "perm"});
    expectResultRank(ctx, 0, x.rank());
    const std::vector<int64_t> perm = kernels::checkPermutation(ctx.constIntegers("perm"), x.rank());
    const ElementType result = x.element;
    return [perm, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // A permutation puts one input element in each output position, so the output needs no
        // clearing before the kernel fills it.
        Tensor out = run.makeOutputToOverwrite(0, result, kernels::transposeShape(in.shape(), perm));
        kernels::transpose(opsupport::rawElements(in), in.shape(), perm, opsupport::rawElements(out),
                           opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

// The items of a tuple argument: at least one, all of one element type and rank.
const ValueType& tupleItems(LoadContext& ctx) {
    const size_t n = ctx.count("values");
    // This comes first because the next line reads item 0, which an empty tuple does not have.
    if (n == 0) ctx.fail("the argument \"values\" is missing or empty");
    const ValueType& first = ctx.type("values", 0);
    if (!first.isTensor() || first.element == ElementType::string) ctx.fail("the values must be tensors");
    // Each later item is compared with the first, which is enough to make them all agree. Sizes
    // are not compared here; concatShape and stackShape receive the actual shapes at each
    // prediction.
    for (size_t i = 1; i < n; ++i) {
        const ValueType& item = ctx.type("values", i);
        if (!item.isTensor() || item.element != first.element || item.rank() != first.rank())
            ctx.fail("the values " + first.text() + " and " + item.text() + " differ in element type or rank");
    }
    return first;
}

// Entry i of both lists describes the same item. The pointers are borrowed from the run's tensors,
// so they may be used only while those tensors live.
struct TupleInputs {
    std::vector<const void*> data;
    std::vector<Shape> shapes;
};

// The tuple's items, in vectors this thread keeps (cleared, their room kept): a step that concatenates
// its cache positions allocates nothing for them after the first.
const TupleInputs& tupleInputs(const RunContext& run) {
    // The caller gets a reference to this one object per thread, and the next call on the same
    // thread overwrites it. A kernel must therefore be done with the lists before anything it
    // calls asks for them again.
    thread_local TupleInputs items;
    items.data.clear();
    items.shapes.clear();
    for (size_t i = 0; i < run.count("values"); ++i) {
        const Tensor& item = run.tensor("values", i);
        items.data.push_back(opsupport::rawElements(item));
        items.shapes.push_back(item.shape());
    }
    return items;
}

// All items share one element type, so a single element size, taken from the output, serves the
// whole copy.
Kernel prepareConcat(LoadContext& ctx) {
    ctx.allowOnly({"values", "axis", "interleave"});
    ctx.expectResults(1);
    const ValueType& first = tupleItems(ctx);
    opsupport::expectResultElement(ctx, 0, first.element);
    expectResultRank(ctx, 0, first.rank());
    const int64_t axis = ctx.constInteger("axis");
    // Called for its range check alone. The kernel captures the axis as written, possibly
    // negative, and hands that same value to both concatShape and concat.
    normalisedAxis(axis, first.rank());
    const bool interleave = ctx.constBool("interleave", false);
    const ElementType result = first.element;
    return [axis, interleave, result](RunContext& run) {
        const TupleInputs& items = tupleInputs(run);
        Tensor out = run.makeOutputToOverwrite(0, result, kernels::concatShape(items.shapes, axis, interleave));
        kernels::concat(items.data, items.shapes, axis, interleave, opsupport::rawElements(out),
                        opsupport::elementBytes(out));
        run.setOutput(0, std::move(out));
    };
}

// The number of outputs is fixed at load, from split_sizes when given and otherwise from
// num_splits. With both present, split_sizes decides and num_splits is not read, so numSplits
// stays 0.
Kernel prepareSplit(LoadContext& ctx) {
    ctx.allowOnly({"x", "axis", "num_splits", "split_sizes"});
    const ValueType& x = layoutData(ctx);
    // Unlike concat, the normalised axis is kept, because the kernel indexes the shape with it
    // directly: -1 on a rank 3 x becomes 2.
    const int64_t axis = normalisedAxis(ctx.constInteger("axis"), x.rank());
    const bool sizesGiven = ctx.has("split_sizes");
    const std::vector<int64_t> sizes = sizesGiven ? ctx.constIntegers("split_sizes") : std::vector<int64_t>{};
    int64_t numSplits = 0;
    if (!sizesGiven) {
        if (!ctx.has("num_splits")) ctx.fail("it needs num_splits or split_sizes");
        numSplits = ctx.constInteger("num_splits");
        // Must precede the cast to size_t below, which would turn a negative number into a huge
        // count of pieces.
        if (numSplits <= 0) ctx.fail("num_splits must be positive, not " + std::to_string(numSplits));
    }
    const size_t pieces = sizesGiven ? sizes.size() : static_cast<size_t>(numSplits);
    ctx.expectResults(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        opsupport::expectResultElement(ctx, i, x.element);
        expectResultRank(ctx, i, x.rank());
    }
    const ElementType result = x.element;
    return [axis, sizesGiven, sizes, numSplits, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // Lists of the thread that grow once: a planned prediction allocates nothing for them. The
        // tensors go when the op ends, whichever way.
        thread_local std::vector<int64_t> lengths;
        thread_local std::vector<Tensor> outs;
        thread_local std::vector<void*> data;
        // The destructor also runs when a call below throws. Without it the thread's lists would
        // go on holding the output tensors after the op has ended.
        struct Clear {
            ~Clear() {
                outs.clear();
                data.clear();
            }
        } clear;
        outs.clear();
        data.clear();
        kernels::splitSizesInto(in.shape(), axis, numSplits, sizes, sizesGiven, lengths);
        // For x [6, 4], axis 0 and lengths 2 and 4, the outputs get the shapes [2, 4] and [4, 4].
        for (int64_t length : lengths) {
            Shape shape = in.shape();
            shape[static_cast<size_t>(axis)] = length;
            // The size of outs before the push is the index of the output being made, which is why
            // the list has to start empty.
            outs.push_back(run.makeOutputToOverwrite(outs.size(), result, shape));
        }
        // Pointers are gathered after the loop, once outs has stopped growing and moving its
        // tensors.
        for (Tensor& out : outs) data.push_back(opsupport::rawElements(out));
        kernels::split(opsupport::rawElements(in), in.shape(), axis, lengths, data, opsupport::elementBytes(in));
        for (size_t i = 0; i < outs.size(); ++i) run.setOutput(i, std::move(outs[i]));
    };
}

// The result has one dimension more than the items: two items of [3, 4] stacked on axis 0 give [2,
// 3, 4].
Kernel prepareStack(LoadContext& ctx) {
    ctx.allowOnly({"values", "axis"});
    ctx.expectResults(1);
    const ValueType& first = tupleItems(ctx);
    opsupport::expectResultElement(ctx, 0, first.element);
    expectResultRank(ctx, 0, first.rank() + 1);
    const int64_t axis = ctx.constInteger("axis");
    // Checked as an insert position, as the new axis may also go after the last dimension of the
    // items. The value is used for the check alone; the kernel gets the axis as written.
    normalisedInsertAxis(axis, first.rank());
    const ElementType result = first.element;
    return [axis, result](RunContext& run) {
        const TupleInputs& items = tupleInputs(run);
        Tensor out = run.makeOutput(0, result, kernels::stackShape(items.shapes, axis));
        kernels::stack(items.data, items.shapes.front(), axis, opsupport::rawElements(out),
                       opsupport::elementBytes(out));
        run.setOutput(0, std::move(out));
    };
}

// Shared end of both slice ops: the caller turns its arguments into a box, which then gives both
// the output shape and the elements to copy.
void setSliceOutput(RunContext& run, const Tensor& in, const kernels::SliceBox& box, ElementType result) {
    Tensor out = run.makeOutput(0, result, box.resultShape());
    kernels::copySlice(opsupport::rawElements(in), in.shape(), box, opsupport::rawElements(out),
                       opsupport::elementBytes(in));
    run.setOutput(0, std::move(out));
}

Kernel prepareSliceByIndex(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"});
    expectIndexVector(ctx, "begin");
    expectIndexVector(ctx, "end");
    // Stride and masks are settled at load, while begin and end are read at each prediction and
    // may depend on the input.
    const opsupport::SliceSettings slice = opsupport::sliceSettings(ctx, x.rank());
    // Each squeezed dimension leaves the result: a rank 3 x with one of them gives rank 2.
    expectResultRank(ctx, 0, x.rank() - slice.squeezed());
    const ElementType result = x.element;
    return [slice, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const opsupport::IndexEntries begin = int32Entries(run, run.tensor("begin"), "begin");
        const opsupport::IndexEntries end = int32Entries(run, run.tensor("end"), "end");
        const kernels::SliceBox box =
            kernels::sliceByIndex(in.shape(), begin, end, slice.stride, slice.beginMask, slice.endMask, slice.squeezeMask);
        // Has to come before the copy, which reads the elements of this box from the input. A null
        // pointer means there is nothing to do here.
        if (PartialContents* partial = run.partialContents()) partial->makeBox(in, box);
        setSliceOutput(run, in, box, result);
    };
}

// No dimension is squeezed, so the result keeps x's rank. The sizes are turned into the same kind
// of box that slice_by_index uses.
Kernel prepareSliceBySize(LoadContext& ctx) {
    const ValueType& x = layoutInput(ctx, {"x", "begin", "size"});
    expectResultRank(ctx, 0, x.rank());
    expectIndexVector(ctx, "begin");
    expectIndexVector(ctx, "size");
    const ElementType result = x.element;
    return [result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        const opsupport::IndexEntries begin = int32Entries(run, run.tensor("begin"), "begin");
        const opsupport::IndexEntries size = int32Entries(run, run.tensor("size"), "size");
        const kernels::SliceBox box = kernels::sliceBySize(in.shape(), begin, size);
        setSliceOutput(run, in, box, result);
    };
}

// The output lists the actual dimensions at prediction, not the declared ones, so unknown
// dimensions come out as real numbers. An x of [2, 5, 7] gives the three entries 2, 5 and 7; a
// scalar gives an empty vector.
Kernel prepareShape(LoadContext& ctx) {
    ctx.allowOnly({"x"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x");
    opsupport::expectResultElement(ctx, 0, ElementType::int32);
    expectResultRank(ctx, 0, 1);
    (void)x;
    return [](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutput(0, ElementType::int32, {in.rank()});
        for (int d = 0; d < in.rank(); ++d) out.i32()[d] = static_cast<int32_t>(in.shape()[static_cast<size_t>(d)]);
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

// Pairs each op name with its prepare function, which checks the arguments at load and returns the
// kernel to run at each prediction.
void registerLayoutOps(OpRegistry& registry) {
    registry.add("reshape", 15, prepareReshape);
    registry.add("expand_dims", 15, prepareExpandDims);
    registry.add("squeeze", 15, prepareSqueeze);
    registry.add("transpose", 15, prepareTranspose);
    registry.add("concat", 15, prepareConcat);
    registry.add("split", 15, prepareSplit);
    registry.add("stack", 15, prepareStack);
    registry.add("slice_by_index", 15, prepareSliceByIndex);
    registry.add("slice_by_size", 15, prepareSliceBySize);
    registry.add("shape", 15, prepareShape);
}

}  // namespace coreml::runtime
