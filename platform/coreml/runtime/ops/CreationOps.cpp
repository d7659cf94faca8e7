// Creation and indexing ops: fill, fill_like, range_1d, one_hot, cumsum, band_part, topk, argsort and
// non_zero. Shapes that come from values (fill, range_1d, one_hot's size, non_zero) are checked against
// the tensor caps before anything is made.
#include "platform/coreml/runtime/ops/IndexingKernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace coreml::runtime {
namespace {

// Compares ranks only, because the lengths of several of these results depend on values known at
// the prediction.
void expectCreationRank(const LoadContext& ctx, size_t index, int64_t rank) {
    if (ctx.result(index).rank() != rank)
        ctx.fail("it yields rank " + std::to_string(rank) + " but declares " + ctx.result(index).text());
}

// A scalar argument: one element, whatever its rank (checked at load where the shape is fixed).
void expectCreationScalar(const LoadContext& ctx, std::string_view name) {
    const ValueType& type = ctx.tensorType(name);
    // A shape of [1, 1] passes and [2] fails. An unknown dimension passes for now and is caught by
    // oneElementArgument.
    for (int64_t d : type.dimensions)
        if (d != 1 && d != kUnknownDimension)
            ctx.fail("the argument \"" + std::string(name) + "\" must be a scalar, not " + type.text());
}

// The prediction's half of the scalar check: whatever the declared shape left open, the actual
// tensor must hold exactly one element before callers read index 0.
const Tensor& oneElementArgument(const RunContext& run, std::string_view name) {
    const Tensor& value = run.tensor(name);
    if (value.count() != 1)
        run.fail("the argument \"" + std::string(name) + "\" holds " + std::to_string(value.count()) +
                 " elements, not one");
    return value;
}

// The bytes of one element of `type` holding v (float for fp16 and fp32, int32, one byte for bool).
struct CreationScalar {
    // Four bytes cover the widest case, a float or an int32; a bool uses the first one only.
    uint8_t bytes[4] = {};
};

CreationScalar creationScalar(double v, ElementType type) {
    CreationScalar s;
    // Chosen by storage and not by element type, so fp16 takes the float branch like fp32.
    switch (storageOf(type)) {
        case Storage::float32: {
            const auto f = static_cast<float>(v);
            std::memcpy(s.bytes, &f, sizeof f);
            break;
        }
        case Storage::int32: {
            // A double represents every int32 exactly, so v can carry an int32 here without
            // rounding.
            const auto i = static_cast<int32_t>(v);
            std::memcpy(s.bytes, &i, sizeof i);
            break;
        }
        // Any non-zero value becomes 1, so 0.5 is true. The callers admit only float, int32 and
        // boolean types, so this branch serves bool.
        default: s.bytes[0] = v != 0 ? 1 : 0;
    }
    return s;
}

// The scalar must have been built for out's own element type: the element width is taken from out,
// while the bytes come from value.
void fillCreated(Tensor& out, const CreationScalar& value) {
    const int bytes = opsupport::elementBytes(out);
    auto* at = static_cast<uint8_t*>(opsupport::rawElements(out));
    // Copies element by element at offset i · bytes, for example 12 for the fourth int32. An empty
    // tensor is left untouched.
    for (int64_t i = 0; i < out.count(); ++i) std::memcpy(at + i * bytes, value.bytes, static_cast<size_t>(bytes));
}

// fill's and fill_like's value: its type is the result's (fp32 when absent, the value 0).
ElementType fillValueType(LoadContext& ctx) {
    // Without a value the result has to be declared fp32; there is no other source for its type.
    if (!ctx.has("value")) {
        opsupport::expectResultElement(ctx, 0, ElementType::fp32);
        return ElementType::fp32;
    }
    const ValueType& value =
        ctx.tensorType("value", {ElementType::fp16, ElementType::fp32, ElementType::int32, ElementType::boolean});
    expectCreationScalar(ctx, "value");
    opsupport::expectResultElement(ctx, 0, value.element);
    return value.element;
}

// Takes the type found at load, so the bytes match the output that fillCreated writes into.
CreationScalar fillValue(const RunContext& run, ElementType type) {
    return creationScalar(run.has("value") ? oneElementArgument(run, "value").number(0) : 0.0, type);
}

Kernel prepareFill(LoadContext& ctx) {
    ctx.allowOnly({"shape", "value"});
    ctx.expectResults(1);
    const ValueType& shape = ctx.tensorType("shape");
    if (!isInteger(shape.element) || shape.rank() != 1)
        ctx.fail("shape must be an integer vector, not " + shape.text());
    // The length of the shape vector is the rank of the result: a shape of 4 entries must be
    // declared as rank 4.
    if (shape.dimensions[0] != kUnknownDimension) expectCreationRank(ctx, 0, shape.dimensions[0]);
    const ElementType result = fillValueType(ctx);
    return [result](RunContext& run) {
        // Tensor::make checks the caps (rank, negative entries, count, bytes) before it allocates.
        Tensor out = run.makeOutput(0, result, run.tensor("shape").integers());
        fillCreated(out, fillValue(run, result));
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareFillLike(LoadContext& ctx) {
    ctx.allowOnly({"ref_tensor", "value"});
    ctx.expectResults(1);
    // ref_tensor may have any element type, since only its shape is used; the result's type comes
    // from value.
    expectCreationRank(ctx, 0, ctx.tensorType("ref_tensor").rank());
    const ElementType result = fillValueType(ctx);
    return [result](RunContext& run) {
        Tensor out = run.makeOutput(0, result, run.tensor("ref_tensor").shape());
        fillCreated(out, fillValue(run, result));
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareRange1d(LoadContext& ctx) {
    ctx.allowOnly({"end", "start", "step"});
    ctx.expectResults(1);
    const ValueType& end = ctx.tensorType("end", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    // The list includes end itself: its type comparison is trivial, but it needs the scalar check
    // like the others.
    for (const char* name : {"end", "start", "step"}) {
        expectCreationScalar(ctx, name);
        opsupport::expectSameElement(ctx, name, end);
    }
    opsupport::expectResultElement(ctx, 0, end.element);
    expectCreationRank(ctx, 0, 1);
    const ElementType result = end.element;
    return [result](RunContext& run) {
        const Tensor& start = oneElementArgument(run, "start");
        const Tensor& stop = oneElementArgument(run, "end");
        const Tensor& step = oneElementArgument(run, "step");
        // Integers have their own path, so their count and values do not go through floats.
        if (result == ElementType::int32) {
            // The count comes first because it sizes the output. The fill after it takes no end,
            // so it depends on count being exact.
            const int64_t count = kernels::rangeCountInt32(start.i32()[0], stop.i32()[0], step.i32()[0]);
            Tensor out = run.makeOutput(0, result, {count});
            kernels::rangeInt32(start.i32()[0], step.i32()[0], count, out.i32());
            run.setOutput(0, std::move(out));
        } else {
            // Both fp16 and fp32 arguments arrive here and are read as floats.
            const int64_t count = kernels::rangeCount(start.f32()[0], stop.f32()[0], step.f32()[0]);
            Tensor out = run.makeOutput(0, result, {count});
            kernels::rangeFloat(start.f32()[0], step.f32()[0], count, out.f32());
            run.setOutput(0, std::move(out));
        }
    };
}

Kernel prepareOneHot(LoadContext& ctx) {
    ctx.allowOnly({"indices", "one_hot_vector_size", "axis", "on_value", "off_value"});
    ctx.expectResults(1);
    const ValueType& indices = ctx.tensorType("indices", {ElementType::int32});
    ctx.tensorType("one_hot_vector_size", {ElementType::int32});
    expectCreationScalar(ctx, "one_hot_vector_size");
    const int64_t axis = ctx.constInteger("axis", -1);
    // Called for its check; the result is not kept. The kernel helpers receive the axis as it was
    // written, together with the shape of the indices.
    normalisedInsertAxis(axis, indices.rank());
    // The new axis adds one dimension: indices of [2, 3] with size 4 on the last axis yield [2, 3,
    // 4].
    expectCreationRank(ctx, 0, indices.rank() + 1);
    // The values' type is the result's; with neither value given, the declared one.
    const std::initializer_list<ElementType> valueTypes{ElementType::fp16, ElementType::fp32, ElementType::int32};
    // Overwritten below if a value is given, so the declared type decides only when both are
    // absent.
    ElementType result = ctx.result(0).element;
    for (const char* name : {"on_value", "off_value"})
        if (ctx.has(name)) {
            result = ctx.tensorType(name, valueTypes).element;
            expectCreationScalar(ctx, name);
        }
    // The loop above keeps the type of the last value given. With an fp32 on_value and an int32
    // off_value it ends on int32, and this pass then finds that on_value differs.
    for (const char* name : {"on_value", "off_value"})
        if (ctx.has(name) && ctx.tensorType(name).element != result) ctx.fail("on_value and off_value differ in type");
    // Matters when neither value is given, as the declared type has not been compared with the
    // allowed list until now.
    if (std::find(valueTypes.begin(), valueTypes.end(), result) == valueTypes.end())
        ctx.fail("one_hot yields no " + opsupport::typeName(result));
    opsupport::expectResultElement(ctx, 0, result);
    return [axis, result](RunContext& run) {
        const Tensor& indices = run.tensor("indices");
        const int64_t size = oneElementArgument(run, "one_hot_vector_size").i32()[0];
        // Absent values default to 1 and 0, converted to the result's type just like given ones.
        const CreationScalar on =
            creationScalar(run.has("on_value") ? oneElementArgument(run, "on_value").number(0) : 1.0, result);
        const CreationScalar off =
            creationScalar(run.has("off_value") ? oneElementArgument(run, "off_value").number(0) : 0.0, result);
        // The size is a runtime value, so the output's shape can be built only now.
        Tensor out = run.makeOutput(0, result, kernels::oneHotShape(indices.shape(), size, axis));
        // on and off are passed as raw bytes with the element width, so one kernel serves float
        // and int32 results.
        kernels::oneHot(indices.i32(), indices.shape(), size, axis, on.bytes, off.bytes, opsupport::rawElements(out),
                        opsupport::elementBytes(out));
        run.setOutput(0, std::move(out));
    };
}

// The checks shared by cumsum and band_part: one result with x's element type and rank. Callers
// need not repeat expectResults.
const ValueType& creationNumericData(LoadContext& ctx) {
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    opsupport::expectResultElement(ctx, 0, x.element);
    expectCreationRank(ctx, 0, x.rank());
    return x;
}

Kernel prepareCumsum(LoadContext& ctx) {
    ctx.allowOnly({"x", "axis", "exclusive", "reverse"});
    const ValueType& x = creationNumericData(ctx);
    // Normalised once at load, so the kernel gets an axis counted from the front: −1 on a rank of
    // 3 becomes 2.
    const int64_t axis = normalisedAxis(ctx.constInteger("axis", 0), x.rank());
    const bool exclusive = ctx.constBool("exclusive", false);
    const bool reverse = ctx.constBool("reverse", false);
    const ElementType result = x.element;
    return [axis, exclusive, reverse, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutput(0, result, in.shape());
        // Load admitted only fp16, fp32 and int32, so whatever is not stored as float is int32.
        if (in.storage() == Storage::float32)
            kernels::cumsumFloat(in.f32(), in.shape(), axis, exclusive, reverse, out.f32());
        else
            kernels::cumsumInt32(in.i32(), in.shape(), axis, exclusive, reverse, out.i32());
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareBandPart(LoadContext& ctx) {
    ctx.allowOnly({"x", "lower", "upper"});
    const ValueType& x = creationNumericData(ctx);
    if (x.rank() < 2) ctx.fail("band_part needs rank 2 or more, not " + x.text());
    // The default of −1 on either side keeps that whole triangle, so with both absent x comes back
    // unchanged.
    const int64_t lower = ctx.constInteger("lower", -1);
    const int64_t upper = ctx.constInteger("upper", -1);
    const ElementType result = x.element;
    return [lower, upper, result](RunContext& run) {
        const Tensor& in = run.tensor("x");
        Tensor out = run.makeOutput(0, result, in.shape());
        // Elements are only copied or zeroed, so the kernel works on raw bytes and needs the width
        // but not the type.
        kernels::bandPart(opsupport::rawElements(in), in.shape(), lower, upper, opsupport::rawElements(out),
                          opsupport::elementBytes(in));
        run.setOutput(0, std::move(out));
    };
}

// topk by opset: iOS 15 yields values and int32 indices; iOS 16 adds sort and return_indices (one result
// when false); iOS 17 adds output_indices_dtype (int32 or uint16) and k = -1 for the whole axis.
struct TopkSetup {
    // Replaced by the normalised axis before the setup is used; runTopk casts it to an index and
    // needs it non-negative.
    int64_t axis = -1;
    bool ascending = false, sorted = true, returnIndices = true, wholeAxisAllowed = false;
    // Empty both for a computed k and for an absent one; runTopk tells them apart by asking the
    // run.
    std::optional<int64_t> k;  // when constant
    ElementType values = ElementType::fp32, indices = ElementType::int32;
};

// Takes the failure as a callable because it serves both load, for a constant k, and prediction,
// for a computed one. A k of 0 passes; −1 passes only where the whole axis may be asked for.
void checkTopkK(const TopkSetup& setup, int64_t k, const std::function<void(const std::string&)>& fail) {
    if (k < 0 && !(k == -1 && setup.wholeAxisAllowed))
        fail("k is " + std::to_string(k) + (setup.wholeAxisAllowed ? ", neither -1 nor a count" : ", no count"));
}

void runTopk(RunContext& run, const TopkSetup& setup) {
    const Tensor& in = run.tensor("x");
    const int64_t length = in.shape()[static_cast<size_t>(setup.axis)];
    // The value for an absent k; both branches below replace it.
    int64_t k = 1;
    if (setup.k) {
        k = *setup.k;
    } else if (run.has("k")) {
        k = oneElementArgument(run, "k").integers()[0];
        // A constant k went through this check at load; a computed one is seen here for the first
        // time.
        checkTopkK(setup, k, [&](const std::string& m) { run.fail(m); });
    }
    // Has to precede the comparison and the shape below, which need a real count. Where −1 is not
    // allowed, checkTopkK has already refused it.
    if (k == -1) k = length;
    // The upper limit depends on the actual length, so even a constant k is compared here and not
    // at load.
    if (k > length) run.fail("k is " + std::to_string(k) + " for an axis of length " + std::to_string(length));
    // A length of 65536 still fits because its last index is 65535; one more would not.
    if (setup.indices == ElementType::uint16 && length > 65536)
        run.fail("an axis of " + std::to_string(length) + " has indices beyond uint16");
    Shape shape = in.shape();
    shape[static_cast<size_t>(setup.axis)] = k;
    Tensor values = run.makeOutput(0, setup.values, shape);
    std::vector<int32_t> scratch;
    Tensor indices;
    int32_t* picked = nullptr;
    if (setup.returnIndices) {
        indices = run.makeOutput(1, setup.indices, shape);
        // The kernels write int32 positions for either index type, so the pointer is the same for
        // uint16.
        picked = indices.i32();
    } else {
        // The kernel call always passes a place for the positions, so without an index output they
        // go to scratch, one per value.
        scratch.resize(static_cast<size_t>(values.count()));
        picked = scratch.data();
    }
    if (in.storage() == Storage::float32)
        kernels::topkFloat(in.f32(), in.shape(), setup.axis, k, setup.ascending, setup.sorted, values.f32(), picked);
    else
        kernels::topkInt32(in.i32(), in.shape(), setup.axis, k, setup.ascending, setup.sorted, values.i32(), picked);
    run.setOutput(0, std::move(values));
    if (setup.returnIndices) run.setOutput(1, std::move(indices));
}

Kernel prepareTopk(LoadContext& ctx) {
    const int opset = ctx.opset();
    if (opset >= 17)
        ctx.allowOnly({"x", "k", "axis", "ascending", "sort", "return_indices", "output_indices_dtype"});
    else if (opset >= 16)
        ctx.allowOnly({"x", "k", "axis", "ascending", "sort", "return_indices"});
    else
        ctx.allowOnly({"x", "k", "axis", "ascending"});
    TopkSetup setup;
    // Before opset 16 the argument is refused above, so the default of true applies and both
    // results are expected. It has to be read before expectResults, whose count depends on it.
    setup.returnIndices = ctx.constBool("return_indices", true);
    setup.sorted = ctx.constBool("sort", true);
    setup.wholeAxisAllowed = opset >= 17;
    ctx.expectResults(setup.returnIndices ? 2 : 1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    setup.values = x.element;
    setup.axis = normalisedAxis(ctx.constInteger("axis", -1), x.rank());
    setup.ascending = ctx.constBool("ascending", false);
    if (ctx.has("k")) {
        ctx.tensorType("k", {ElementType::int32});
        expectCreationScalar(ctx, "k");
        // Only a constant k can be checked at load. For a computed one setup.k stays empty, which
        // sends runTopk to the argument.
        if (ctx.constant("k")) {
            setup.k = ctx.constInteger("k");
            checkTopkK(setup, *setup.k, [&](const std::string& m) { ctx.fail(m); });
        }
    }
    // The argument is accepted only from opset 17 on; earlier programs always end up with int32
    // here.
    const std::string dtype = ctx.constText("output_indices_dtype", "int32");
    if (dtype != "int32" && dtype != "uint16")
        ctx.fail("output_indices_dtype \"" + dtype + "\" is neither int32 nor uint16");
    setup.indices = dtype == "int32" ? ElementType::int32 : ElementType::uint16;
    opsupport::expectResultElement(ctx, 0, setup.values);
    expectCreationRank(ctx, 0, x.rank());
    if (setup.returnIndices) {
        opsupport::expectResultElement(ctx, 1, setup.indices);
        expectCreationRank(ctx, 1, x.rank());
    }
    return [setup](RunContext& run) { runTopk(run, setup); };
}

Kernel prepareArgsort(LoadContext& ctx) {
    ctx.allowOnly({"x", "axis", "ascending"});
    ctx.expectResults(1);
    const ValueType& x = ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32});
    opsupport::expectResultElement(ctx, 0, ElementType::int32);
    expectCreationRank(ctx, 0, x.rank());
    const int64_t axis = normalisedAxis(ctx.constInteger("axis", -1), x.rank());
    const bool ascending = ctx.constBool("ascending", false);
    return [axis, ascending](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // Sorting is topk with k equal to the whole axis. The values are not wanted, so the calls
        // below pass a null pointer for them and receive only positions: [3, 1, 2] gives [1, 2, 0]
        // ascending and [0, 2, 1] descending.
        const int64_t length = in.shape()[static_cast<size_t>(axis)];
        Tensor out = run.makeOutput(0, ElementType::int32, in.shape());
        if (in.storage() == Storage::float32)
            kernels::topkFloat(in.f32(), in.shape(), axis, length, ascending, true, nullptr, out.i32());
        else
            kernels::topkInt32(in.i32(), in.shape(), axis, length, ascending, true, nullptr, out.i32());
        run.setOutput(0, std::move(out));
    };
}

Kernel prepareNonZero(LoadContext& ctx) {
    ctx.allowOnly({"x"});
    ctx.expectResults(1);
    ctx.tensorType("x", {ElementType::fp16, ElementType::fp32, ElementType::int32, ElementType::int8,
                         ElementType::uint8, ElementType::int16, ElementType::uint16, ElementType::boolean});
    opsupport::expectResultElement(ctx, 0, ElementType::int32);
    // One row per non-zero element and one column per dimension of x.
    expectCreationRank(ctx, 0, 2);
    return [](RunContext& run) {
        const Tensor& in = run.tensor("x");
        // The kernels need to know about floats because the bytes alone do not decide: −0.0 has
        // its sign bit set but equals zero.
        const bool isFloat = in.storage() == Storage::float32;
        const int bytes = opsupport::elementBytes(in);
        // The elements are visited twice, first to size the output and then to fill it. Both calls
        // must get the same isFloat and bytes, or the rows written would not match the count.
        const int64_t count = kernels::nonZeroCount(opsupport::rawElements(in), in.count(), isFloat, bytes);
        // An x of [2, 3] with 4 non-zero elements yields [4, 2]; with none the result is an empty
        // [0, 2].
        Tensor out = run.makeOutput(0, ElementType::int32, {count, in.rank()});
        kernels::nonZeroCoordinates(opsupport::rawElements(in), in.shape(), isFloat, bytes, out.i32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

// fill_like is entered with 16 where the other ops have 15. topk has a single entry, as
// prepareTopk itself distinguishes the opsets.
void registerCreationOps(OpRegistry& registry) {
    registry.add("fill", 15, prepareFill);
    registry.add("fill_like", 16, prepareFillLike);
    registry.add("range_1d", 15, prepareRange1d);
    registry.add("one_hot", 15, prepareOneHot);
    registry.add("cumsum", 15, prepareCumsum);
    registry.add("band_part", 15, prepareBandPart);
    registry.add("topk", 15, prepareTopk);
    registry.add("argsort", 15, prepareArgsort);
    registry.add("non_zero", 15, prepareNonZero);
}

}  // namespace coreml::runtime
