// scaled_dot_product_attention: query [B, *, L, E], key [B, *, S, E] and value [B, *, S, EV] of one float
// type with the same leading dimensions, and a mask (bool, or the query's type) that broadcasts to the
// scores [B, *, L, S].
#include "platform/coreml/runtime/ops/AttentionKernels.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

namespace coreml::runtime {
namespace {

bool attentionDimensionsAgree(int64_t a, int64_t b) { return a == kUnknownDimension || b == kUnknownDimension || a == b; }

// The dimensions key and value must share with the query (leading ones, and E for the key) and with each
// other (S), from declared types at load or actual shapes at prediction; "" when they fit.
std::string attentionShapeFault(const Shape& query, const Shape& key, const Shape& value) {
    const size_t rank = query.size();
    if (rank < 3) return "the query must have rank 3 or more, not " + std::to_string(rank);
    if (key.size() != rank || value.size() != rank)
        return "the query, key and value must have one rank, not " + shapeText(query) + ", " + shapeText(key) +
               " and " + shapeText(value);
    bool fits = attentionDimensionsAgree(query[rank - 1], key[rank - 1]) &&
                attentionDimensionsAgree(key[rank - 2], value[rank - 2]);
    for (size_t d = 0; d + 2 < rank; ++d)
        fits = fits && attentionDimensionsAgree(query[d], key[d]) && attentionDimensionsAgree(query[d], value[d]);
    if (fits) return "";
    return "the key " + shapeText(key) + " and value " + shapeText(value) + " do not fit the query " + shapeText(query);
}

// The mask against the scores' shape: no higher rank, each dimension 1 or the scores' own.
std::string attentionMaskFault(const Shape& mask, const Shape& scores) {
    bool fits = mask.size() <= scores.size();
    for (size_t i = 0; fits && i < mask.size(); ++i) {
        const int64_t m = mask[i];
        const int64_t s = scores[scores.size() - mask.size() + i];
        fits = m == 1 || attentionDimensionsAgree(m, s);
    }
    if (fits) return "";
    return "the mask " + shapeText(mask) + " does not broadcast to the scores " + shapeText(scores);
}

Shape attentionScoreShape(const Shape& query, const Shape& key) {
    Shape scores = query;
    scores.back() = key[key.size() - 2];
    return scores;
}

Kernel prepareAttention(LoadContext& ctx) {
    ctx.allowOnly({"query", "key", "value", "attn_mask"});
    ctx.expectResults(1);
    const ValueType& query = ctx.tensorType("query", {ElementType::fp16, ElementType::fp32});
    const ValueType& key = ctx.tensorType("key");
    const ValueType& value = ctx.tensorType("value");
    if (key.element != query.element || value.element != query.element)
        ctx.fail("the query, key and value must have one type, not " + opsupport::typeName(query.element) + ", " +
                 opsupport::typeName(key.element) + " and " + opsupport::typeName(value.element));
    if (std::string fault = attentionShapeFault(query.dimensions, key.dimensions, value.dimensions); !fault.empty())
        ctx.fail(fault);
    auto mask = kernels::AttentionMask::Kind::none;
    if (ctx.has("attn_mask")) {
        const ValueType& declared = ctx.tensorType("attn_mask", {ElementType::boolean, query.element});
        mask = declared.element == ElementType::boolean ? kernels::AttentionMask::Kind::keep
                                                        : kernels::AttentionMask::Kind::add;
        const Shape scores = attentionScoreShape(query.dimensions, key.dimensions);
        if (std::string fault = attentionMaskFault(declared.dimensions, scores); !fault.empty()) ctx.fail(fault);
    }
    opsupport::expectResultElement(ctx, 0, query.element);
    opsupport::expectResultRank(ctx, 0, query.rank());
    const ElementType result = query.element;
    return [mask, result](RunContext& run) {
        const Tensor& q = run.tensor("query");
        const Tensor& k = run.tensor("key");
        const Tensor& v = run.tensor("value");
        if (std::string fault = attentionShapeFault(q.shape(), k.shape(), v.shape()); !fault.empty()) run.fail(fault);
        kernels::AttentionMask applied;
        applied.kind = mask;
        if (mask != kernels::AttentionMask::Kind::none) {
            const Tensor& m = run.tensor("attn_mask");
            if (std::string fault = attentionMaskFault(m.shape(), attentionScoreShape(q.shape(), k.shape()));
                !fault.empty())
                run.fail(fault);
            applied.shape = m.shape();
            if (mask == kernels::AttentionMask::Kind::keep)
                applied.keep = m.b8();
            else
                applied.add = m.f32();
        }
        Shape outShape = q.shape();
        outShape.back() = v.shape().back();
        // Each query row scores every key over E and sums every value over EV.
        const int64_t e = q.shape().back(), ev = v.shape().back();
        const int64_t rows = ev > 0 ? checkedElementCount(outShape) / ev : e > 0 ? q.count() / e : 0;
        run.chargeWork(rows * k.shape()[k.shape().size() - 2], e + ev);
        Tensor out = run.makeOutput(0, result, std::move(outShape));
        kernels::scaledDotProductAttention(q.f32(), k.f32(), v.f32(), q.shape(), k.shape()[k.shape().size() - 2],
                                           v.shape().back(), applied, out.f32());
        run.setOutput(0, std::move(out));
    };
}

}  // namespace

void registerAttentionOps(OpRegistry& registry) { registry.add("scaled_dot_product_attention", 18, prepareAttention); }

}  // namespace coreml::runtime
