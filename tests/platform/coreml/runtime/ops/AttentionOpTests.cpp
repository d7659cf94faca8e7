// scaled_dot_product_attention against softmax(Q·Kᵀ/√E + M)·V computed here in double precision: bool
// masks keep where true, float masks are added, masks of lower rank broadcast to [B, *, L, S], and a
// row masked everywhere is NaN while its neighbours are not. Shapes and types that do not fit fail
// naming the op, at load when the declared types show it and at prediction otherwise.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/ProductPathTest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace optest;
using coreml::runtime::kernels::KernelThreads;
using coreml::runtime::kernels::kScratchBytesPerSlot;

// Attention's scores and weighted sums run as products: on the packed product and on the matrix library.
class CoremlAttentionProducts : public kerneltest::ProductPathTest {};
INSTANTIATE_PRODUCT_PATHS(CoremlAttentionProducts);

enum class AttentionTestMask { none, keep, add };

struct AttentionTestCase {
    std::string label;
    ElementType type;
    Shape query;  // [B, *, L, E]
    int64_t keyLength, valueWidth;
    AttentionTestMask maskKind;
    Shape mask;
    // Rows of the scores (flat over [B, *, L]) whose every position is masked out, with every other row the
    // mask's broadcast maps onto the same mask entries.
    std::vector<int64_t> blockedRows = {};
};

Shape attentionTestShape(const Shape& query, int64_t last, int64_t secondLast) {
    Shape s = query;
    s[s.size() - 2] = secondLast;
    s.back() = last;
    return s;
}

// The mask's values: bools with about a third false, or floats in [-2, 2) with some −∞; the
// blocked rows all false / −∞ (given in the scores' row numbering, so only where the mask has that row).
Tensor attentionTestMask(const AttentionTestCase& c, const Shape& scores) {
    const ElementType type = c.maskKind == AttentionTestMask::keep ? ElementType::boolean : c.type;
    Tensor mask = Tensor::make(type, c.mask);
    const auto picks = kerneltest::intsFor(c.mask, 11, 0, 5);
    const auto numbers = kerneltest::valuesFor(c.mask, 12, -2.0f, 2.0f);
    for (int64_t i = 0; i < mask.count(); ++i) {
        const auto pick = picks[static_cast<size_t>(i)];
        if (type == ElementType::boolean)
            mask.b8()[i] = pick >= 2 ? 1 : 0;
        else
            mask.f32()[i] = pick == 0 ? -std::numeric_limits<float>::infinity() : numbers[static_cast<size_t>(i)];
    }
    for (int64_t i = 0; i < countOf(scores); ++i) {
        const auto at = coordinates(i, scores);
        const int64_t row = i / scores.back();
        if (std::find(c.blockedRows.begin(), c.blockedRows.end(), row) == c.blockedRows.end()) continue;
        const int64_t m = broadcastIndex(at, c.mask);
        if (type == ElementType::boolean)
            mask.b8()[m] = 0;
        else
            mask.f32()[m] = -std::numeric_limits<float>::infinity();
    }
    return mask;
}

// The definition, in double: scores, their softmax over S (the maximum first), the weighted sum of V.
std::vector<double> attentionReference(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* mask,
                                       bool keep) {
    const Shape& qs = q.shape();
    const size_t rank = qs.size();
    const int64_t L = qs[rank - 2], E = qs[rank - 1], S = k.shape()[rank - 2], EV = v.shape().back();
    const int64_t rows = countOf(qs) / E;
    Shape scoreShape = qs;
    scoreShape.back() = S;
    std::vector<double> out;
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t b = row / L;
        std::vector<double> scores(static_cast<size_t>(S));
        for (int64_t s = 0; s < S; ++s) {
            double dot = 0;
            for (int64_t e = 0; e < E; ++e) dot += q.number(row * E + e) * k.number((b * S + s) * E + e);
            double score = dot / std::sqrt(static_cast<double>(E));
            if (mask) {
                const double m = mask->number(broadcastIndex(coordinates(row * S + s, scoreShape), mask->shape()));
                if (keep)
                    score = m != 0 ? score : -INFINITY;
                else
                    score += m;
            }
            scores[static_cast<size_t>(s)] = score;
        }
        double highest = -INFINITY;
        for (double s : scores) highest = std::max(highest, s);
        double sum = 0;
        for (double& s : scores) sum += (s = std::exp(s - highest));
        for (int64_t j = 0; j < EV; ++j) {
            double acc = 0;
            for (int64_t s = 0; s < S; ++s) acc += scores[static_cast<size_t>(s)] / sum * v.number((b * S + s) * EV + j);
            out.push_back(acc);
        }
    }
    return out;
}

TEST_P(CoremlAttentionProducts, MatchesTheDefinitionWithEveryMaskForm) {
    using M = AttentionTestMask;
    const AttentionTestCase cases[] = {
        {"no mask", ElementType::fp32, {2, 3, 4}, 5, 3, M::none, {}},
        {"bool [L, S] over heads", ElementType::fp32, {1, 2, 3, 4}, 5, 2, M::keep, {3, 5}, {1}},
        {"bool padding [B, 1, 1, S]", ElementType::fp16, {2, 2, 3, 4}, 6, 3, M::keep, {2, 1, 1, 6}},
        {"float causal-like [1, 1, L, S]", ElementType::fp16, {1, 2, 4, 8}, 4, 4, M::add, {1, 1, 4, 4}, {2}},
        {"float full [B, H, L, S]", ElementType::fp32, {2, 2, 2, 3}, 3, 5, M::add, {2, 2, 2, 3}, {5}},
        {"bool [S] over a rank-5 query", ElementType::fp32, {1, 2, 2, 3, 4}, 4, 2, M::keep, {4}},
        {"float scalar", ElementType::fp32, {1, 3, 2}, 2, 2, M::add, {}},
        {"float [L, 1] per query row", ElementType::fp32, {2, 3, 4}, 5, 2, M::add, {3, 1}},
        {"one key, one query", ElementType::fp32, {1, 1, 7}, 1, 1, M::none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Shape keyShape = attentionTestShape(c.query, c.query.back(), c.keyLength);
        const Shape valueShape = attentionTestShape(c.query, c.valueWidth, c.keyLength);
        const Tensor q = floats(c.type, c.query, kerneltest::valuesFor(c.query, 1));
        const Tensor k = floats(c.type, keyShape, kerneltest::valuesFor(keyShape, 2));
        const Tensor v = floats(c.type, valueShape, kerneltest::valuesFor(valueShape, 3));
        std::vector<OpInput> inputs{tensorInput("query", q), tensorInput("key", k), tensorInput("value", v)};
        Tensor mask;
        if (c.maskKind != M::none) {
            mask = attentionTestMask(c, attentionTestShape(c.query, c.keyLength, c.query[c.query.size() - 2]));
            inputs.push_back(tensorInput("attn_mask", mask));
        }
        const Shape outShape = attentionTestShape(c.query, c.valueWidth, c.query[c.query.size() - 2]);
        const Tensor out = evaluateOp("scaled_dot_product_attention", 18, inputs, {declared(c.type, outShape)})[0].tensor();
        ASSERT_EQ(out.shape(), outShape);
        const auto want = attentionReference(q, k, v, mask.empty() ? nullptr : &mask, c.maskKind == M::keep);
        int nans = 0;
        for (int64_t i = 0; i < out.count(); ++i) {
            nans += std::isnan(want[static_cast<size_t>(i)]) ? 1 : 0;
            EXPECT_TRUE(kerneltest::within(out.number(i), want[static_cast<size_t>(i)], {1e-5, 1e-5})) << "at " << i;
        }
        // NaN where a row was blocked (and the comparison above put it exactly where the reference has it).
        EXPECT_EQ(nans > 0, !c.blockedRows.empty());
    }
}

// A mask with a single position kept (bool true) or a single position not at −∞ (float) picks that
// position's value row exactly; the same 0/1 values as a float mask are added instead, which weighs
// every position.
TEST(CoremlAttentionOps, BoolMasksKeepWhereTrueAndFloatMasksAdd) {
    const Tensor q = floats(ElementType::fp32, {1, 1, 2}, {0.5f, -1.0f});
    const Tensor k = floats(ElementType::fp32, {1, 3, 2}, {1, 0, 0, 1, 1, 1});
    const Tensor v = floats(ElementType::fp32, {1, 3, 2}, {10, 11, 20, 21, 30, 31});
    const auto run = [&](const Tensor& mask) {
        return elements(evaluateOp("scaled_dot_product_attention", 18,
                                   {tensorInput("query", q), tensorInput("key", k), tensorInput("value", v),
                                    tensorInput("attn_mask", mask)},
                                   {declared(ElementType::fp32, {1, 1, 2})})[0]);
    };
    EXPECT_EQ(run(bools({1, 3}, {0, 1, 0})), (std::vector<float>{20, 21}));
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(run(floats(ElementType::fp32, {3}, {-inf, -inf, 0})), (std::vector<float>{30, 31}));
    // Added 0/1: scores (0.5, −1, −0.5)/√2 + (0, 1, 0).
    const std::vector<float> added = run(floats(ElementType::fp32, {1, 3}, {0, 1, 0}));
    double w[3] = {std::exp(0.5 / std::sqrt(2.0)), std::exp(-1 / std::sqrt(2.0) + 1), std::exp(-0.5 / std::sqrt(2.0))};
    const double sum = w[0] + w[1] + w[2];
    EXPECT_NEAR(added[0], (10 * w[0] + 20 * w[1] + 30 * w[2]) / sum, 1e-5);
    EXPECT_NEAR(added[1], (11 * w[0] + 21 * w[1] + 31 * w[2]) / sum, 1e-5);
}

TEST(CoremlAttentionOps, ShapesAndTypesThatDoNotFitFailNamingTheOp) {
    struct AttentionFaultCase {
        std::string label;
        Shape query, key, value, mask;
        ElementType keyType, maskType;
        bool declaredFlexible;  // the declared types leave every dimension open: the fault shows at prediction
    };
    const auto f32 = ElementType::fp32;
    const AttentionFaultCase cases[] = {
        {"a key of another width", {1, 2, 4}, {1, 3, 5}, {1, 3, 2}, {}, f32, f32, false},
        {"a key of another width, seen at prediction", {1, 2, 4}, {1, 3, 5}, {1, 3, 2}, {}, f32, f32, true},
        {"a value of another length", {1, 2, 4}, {1, 3, 4}, {1, 4, 2}, {}, f32, f32, true},
        {"other leading dimensions", {2, 2, 4}, {1, 3, 4}, {1, 3, 2}, {}, f32, f32, true},
        {"a rank-2 query", {2, 4}, {3, 4}, {3, 2}, {}, f32, f32, false},
        {"keys of another rank", {1, 2, 4}, {1, 1, 3, 4}, {1, 1, 3, 2}, {}, f32, f32, false},
        {"a key of another type", {1, 2, 4}, {1, 3, 4}, {1, 3, 2}, {}, ElementType::fp16, f32, false},
        {"a mask over more query rows", {1, 2, 4}, {1, 3, 4}, {1, 3, 2}, {3, 3}, f32, f32, false},
        {"a mask over more query rows, seen at prediction", {1, 2, 4}, {1, 3, 4}, {1, 3, 2}, {3, 3}, f32, f32, true},
        {"a mask of higher rank", {1, 2, 4}, {1, 3, 4}, {1, 3, 2}, {1, 1, 2, 3}, f32, f32, false},
        {"an int32 mask", {1, 2, 4}, {1, 3, 4}, {1, 3, 2}, {2, 3}, f32, ElementType::int32, false},
        {"an fp16 mask on fp32 scores", {1, 2, 4}, {1, 3, 4}, {1, 3, 2}, {2, 3}, f32, ElementType::fp16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto input = [&](const std::string& name, ElementType type, const Shape& shape) {
            OpInput in = tensorInput(name, Tensor::make(type, shape));
            if (c.declaredFlexible) in.types = {declared(type, Shape(shape.size(), -1))};
            return in;
        };
        std::vector<OpInput> inputs{input("query", f32, c.query), input("key", c.keyType, c.key),
                                    input("value", c.keyType, c.value)};
        if (!c.mask.empty()) inputs.push_back(input("attn_mask", c.maskType, c.mask));
        const auto failure = failureOf([&] {
            evaluateOp("scaled_dot_product_attention", 18, inputs, {declared(f32, Shape(c.query.size(), -1))});
        });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind(), MLModelError::Kind::generic);
        EXPECT_NE(std::string(failure->what()).find("`scaled_dot_product_attention`"), std::string::npos) << failure->what();
    }
    // Before iOS 18 the op does not exist.
    const auto early = failureOf([] {
        evaluateOp("scaled_dot_product_attention", 17,
                   {tensorInput("query", Tensor::make(ElementType::fp32, {1, 1, 1})),
                    tensorInput("key", Tensor::make(ElementType::fp32, {1, 1, 1})),
                    tensorInput("value", Tensor::make(ElementType::fp32, {1, 1, 1}))},
                   {declared(ElementType::fp32, {1, 1, 1})});
    });
    EXPECT_TRUE(early.has_value());
}

// No keys: an empty sum, zeros; a zero width: every score is 0·∞, NaN; neither sizes scratch by the
// length of a dimension no element backs.
TEST(CoremlAttentionOps, EmptyKeysGiveZerosAndAZeroWidthGivesNaN) {
    const auto run = [](Shape q, Shape k, Shape v) {
        Shape out = q;
        out.back() = v.back();
        return elements(evaluateOp("scaled_dot_product_attention", 18,
                                   {tensorInput("query", Tensor::make(ElementType::fp32, q)),
                                    tensorInput("key", Tensor::make(ElementType::fp32, k)),
                                    tensorInput("value", Tensor::make(ElementType::fp32, v))},
                                   {declared(ElementType::fp32, out)})[0]);
    };
    EXPECT_EQ(run({1, 2, 3}, {1, 0, 3}, {1, 0, 2}), (std::vector<float>(4, 0.0f)));
    const auto nan = run({1, 2, 0}, {1, 1 << 30, 0}, {1, 1 << 30, 0});
    EXPECT_TRUE(nan.empty());
    const auto widthless = run({1, 2, 0}, {1, 3, 0}, {1, 3, 2});
    ASSERT_EQ(widthless.size(), 4u);
    for (float x : widthless) EXPECT_TRUE(std::isnan(x));
}

// A row of scores longer than a scratch slot's cap (more than 4 Mi keys) grows the slot beyond it for
// the range that computes it: the products inside the range (the scores, then the weighted sum) leave
// it alone until the range ends, on the calling thread and on the pool's. Key counts drawn just past
// the cap; every key alike, so that each output is the mean of the values.
TEST(CoremlAttentionOps, ScoresLongerThanAScratchSlotOutliveTheProductsThatReadThem) {
    const auto seed = static_cast<uint32_t>(std::random_device{}());
    std::mt19937 random(seed);
    for (const bool pool : {false, true}) {
        SCOPED_TRACE(std::string(pool ? "on the pool" : "on the calling thread") + ", seed " + std::to_string(seed));
        const KernelThreads threads(pool);
        const int64_t keys = kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) +
                             std::uniform_int_distribution<int64_t>(1, 4096)(random);
        const Tensor q = floats(ElementType::fp32, {1, 2, 1}, {0.5f, -2.0f});
        const Tensor k = Tensor::make(ElementType::fp32, {1, keys, 1}, Tensor::Contents::zeros);
        std::vector<float> values(static_cast<size_t>(keys));
        double mean = 0;
        for (size_t i = 0; i < values.size(); ++i) mean += values[i] = static_cast<float>(i % 7) - 2.5f;
        mean /= static_cast<double>(keys);
        const Tensor out = evaluateOp("scaled_dot_product_attention", 18,
                                      {tensorInput("query", q), tensorInput("key", k),
                                       tensorInput("value", floats(ElementType::fp32, {1, keys, 1}, values))},
                                      {declared(ElementType::fp32, {1, 2, 1})})[0]
                               .tensor();
        for (int64_t i = 0; i < out.count(); ++i) EXPECT_NEAR(out.number(i), mean, 1e-3) << "at " << i;
    }
}

}  // namespace
