// einsum in the two forms programs use, up to the names of the letters: "nchw,nwhu->nchu" on rank 4
// and "chw,whr->chr" on rank 3, the second run as the first with one batch.
#include "platform/coreml/runtime/ops/EinsumKernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace coreml::runtime {
namespace {

// The rank (4 or 3) of the form `equation` spells, or none. Spaces are ignored.
std::optional<int64_t> einsumFormRank(std::string_view equation) {
    std::string text;
    for (char ch : equation)
        if (ch != ' ') text.push_back(ch);
    const size_t arrow = text.find("->");
    const size_t comma = text.find(',');
    // A comma after the arrow would make the length of the second term below wrap around. A second
    // comma before the arrow lands in that term and fails the letter test.
    if (arrow == std::string::npos || comma == std::string::npos || comma > arrow) return std::nullopt;
    const std::string a = text.substr(0, comma);
    const std::string y = text.substr(comma + 1, arrow - comma - 1);
    const std::string out = text.substr(arrow + 2);
    for (const std::string* term : {&a, &y, &out})
        if (!std::all_of(term->begin(), term->end(),
                         [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); }))
            return std::nullopt;
    // The letters must be distinct, because a repeated one would ask for a diagonal or a different
    // sum, which the kernel does not compute. The other two terms are then rebuilt from the first
    // term and the last letter of the second.
    if (a.size() == 4 && y.size() == 4 && out.size() == 4) {
        // a = b c h w, y = b w h u, out = b c h u
        const std::string letters{a[0], a[1], a[2], a[3], y[3]};
        if (std::set<char>(letters.begin(), letters.end()).size() == 5 && y == std::string{a[0], a[3], a[2], y[3]} &&
            out == std::string{a[0], a[1], a[2], y[3]})
            return 4;
    }
    // For "chw,whr->chr" the letters are c, h, w, r; the second term must spell w, h, r and the
    // output c, h, r.
    if (a.size() == 3 && y.size() == 3 && out.size() == 3) {
        // a = c h w, y = w h u, out = c h u
        const std::string letters{a[0], a[1], a[2], y[2]};
        if (std::set<char>(letters.begin(), letters.end()).size() == 4 && y == std::string{a[2], a[1], y[2]} &&
            out == std::string{a[0], a[1], y[2]})
            return 3;
    }
    return std::nullopt;
}

// Turns [C, H, W] into [1, C, H, W] and leaves other ranks as they are.
Shape einsumAsRank4(Shape shape) {
    if (shape.size() == 3) shape.insert(shape.begin(), 1);
    return shape;
}

// Checks what is known at load time and returns the kernel that repeats the shape check on the
// actual tensors at run time.
Kernel prepareEinsum(LoadContext& ctx) {
    ctx.allowOnly({"values", "equation"});
    ctx.expectResults(1);
    if (ctx.count("values") != 2) ctx.fail("it takes two values, not " + std::to_string(ctx.count("values")));
    const std::string equation = ctx.constText("equation");
    const std::optional<int64_t> rank = einsumFormRank(equation);
    if (!rank)
        ctx.unsupported("the equation \"" + equation + "\" is none of the forms nchw,nwhu->nchu and chw,whr->chr");
    const ValueType& a = ctx.type("values", 0);
    const ValueType& y = ctx.type("values", 1);
    for (const ValueType* v : {&a, &y}) {
        if (!v->isTensor() || (v->element != ElementType::fp16 && v->element != ElementType::fp32))
            ctx.fail("the values must be fp16 or fp32 tensors, not " + v->text());
        if (v->rank() != *rank)
            ctx.fail("the equation \"" + equation + "\" needs values of rank " + std::to_string(*rank) + ", not " +
                     v->text());
    }
    if (a.element != y.element) ctx.fail("the values " + a.text() + " and " + y.text() + " differ in element type");
    opsupport::expectResultElement(ctx, 0, a.element);
    opsupport::expectResultRank(ctx, 0, *rank);
    const int64_t aWidth = a.dimensions.back();
    // The summed dimension of the second value is third from the end in both forms: index 1 of [B,
    // W, H, U] and index 0 of [W, H, U]. The rank check above keeps this subtraction in range.
    const int64_t yWidth = y.dimensions[y.dimensions.size() - 3];
    // A dimension still unknown here is compared by einsumShape once the run has real shapes.
    if (aWidth != kUnknownDimension && yWidth != kUnknownDimension && aWidth != yWidth)
        ctx.fail("the values " + a.text() + " and " + y.text() + " differ in the summed dimension");
    const ElementType result = a.element;
    const bool batched = *rank == 4;
    // The captures are copies, so the kernel holds no reference to the load context.
    return [result, batched](RunContext& run) {
        const Tensor& left = run.tensor("values", 0);
        const Tensor& right = run.tensor("values", 1);
        const Shape leftShape = einsumAsRank4(left.shape());
        const Shape rightShape = einsumAsRank4(right.shape());
        Shape shape = kernels::einsumShape(leftShape, rightShape);
        // Rank-3 values ran with a batch of 1, which the declared result does not have.
        if (!batched) shape.erase(shape.begin());
        // Each output element sums one product per step of the width: an output of [2, 3, 4] with
        // width 5 is charged for 24 elements of 5 products. The charge comes before the output is
        // made.
        run.chargeWork(checkedElementCount(shape), leftShape.back());
        Tensor out = run.makeOutput(0, result, shape);
        // Both element types are read and written through f32(), and the kernel gets the rank-4
        // shapes even when the output has rank 3.
        kernels::einsumFloat(left.f32(), leftShape, right.f32(), rightShape, out.f32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerEinsumOps(OpRegistry& registry) { registry.add("einsum", 15, prepareEinsum); }

}  // namespace coreml::runtime
