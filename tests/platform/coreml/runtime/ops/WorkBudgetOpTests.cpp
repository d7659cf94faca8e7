// Ops whose results each sum many products count those multiply-adds against the prediction's
// budget of element operations before they run: a program cannot hide hours of work in a few ops
// of modest inputs and results.
#include "platform/coreml/runtime/Budget.hpp"
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace coreml::runtime {
namespace {

using optest::declared;
using optest::failureOf;
using optest::flag;
using optest::int32s;
using optest::scalar;

Tensor workFilled(Shape shape) {
    Tensor t = Tensor::make(ElementType::fp32, std::move(shape));
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = static_cast<float>(i % 7) / 8.0f;
    return t;
}

struct WorkCase {
    const char* label;
    std::string op;
    int opset;
    std::vector<OpInput> inputs;
    std::vector<ValueType> results;
    int64_t multiplyAdds;  // by the op's definition
};

// A recurrent layer of 4 steps, batch 2, 8 inputs and 8 hidden units, forward.
WorkCase workRecurrent(const std::string& op, int64_t gates) {
    const int64_t H = 8;
    std::vector<OpInput> inputs{tensorInput("x", workFilled({4, 2, 8})), tensorInput("initial_h", workFilled({2, H})),
                                constantInput("weight_ih", workFilled({gates * H, 8})),
                                constantInput("weight_hh", workFilled({gates * H, H}))};
    std::vector<ValueType> results{declared(ElementType::fp32, {1, 2, H}), declared(ElementType::fp32, {2, H})};
    if (op == "lstm") {
        inputs.push_back(tensorInput("initial_c", workFilled({2, H})));
        results.push_back(declared(ElementType::fp32, {2, H}));
    }
    // Every step multiplies x and h by every gate's weights.
    return {"", op, 15, std::move(inputs), std::move(results), 4 * 2 * gates * H * (8 + H)};
}

std::vector<WorkCase> workCases() {
    const auto f32 = [](Shape shape) { return declared(ElementType::fp32, std::move(shape)); };
    const auto text = [](const char* name, const char* value) {
        return constantInput(name, Value(std::string(value)));
    };
    std::vector<WorkCase> cases = {
        {"matmul: 8 x 16 results of 64 products",
         "matmul",
         15,
         {tensorInput("x", workFilled({8, 64})), tensorInput("y", workFilled({64, 16}))},
         {f32({8, 16})},
         8 * 16 * 64},
        {"matmul of a transposed x: its rows sum",
         "matmul",
         15,
         {tensorInput("x", workFilled({64, 8})), tensorInput("y", workFilled({64, 16})),
          constantInput("transpose_x", flag(true))},
         {f32({8, 16})},
         8 * 16 * 64},
        {"linear",
         "linear",
         15,
         {tensorInput("x", workFilled({8, 64})), constantInput("weight", workFilled({16, 64}))},
         {f32({8, 16})},
         8 * 16 * 64},
        {"einsum",
         "einsum",
         15,
         {tupleInput("values", {workFilled({2, 8, 64}), workFilled({64, 8, 16})}),
          constantInput("equation", Value(std::string("chw,whr->chr")))},
         {f32({2, 8, 16})},
         2 * 8 * 16 * 64},
        {"conv: 8 x 14 x 14 results of 4 channels x 3 x 3",
         "conv",
         15,
         {tensorInput("x", workFilled({1, 4, 16, 16})), constantInput("weight", workFilled({8, 4, 3, 3}))},
         {f32({1, 8, 14, 14})},
         8 * 14 * 14 * 4 * 9},
        {"conv in two groups: 2 channels each",
         "conv",
         15,
         {tensorInput("x", workFilled({1, 4, 16, 16})), constantInput("weight", workFilled({8, 2, 3, 3})),
          constantInput("groups", scalar(ElementType::int32, 2))},
         {f32({1, 8, 14, 14})},
         8 * 14 * 14 * 2 * 9},
        {"conv_transpose: each of 4 x 8 x 8 inputs into 8 channels x 3 x 3",
         "conv_transpose",
         15,
         {tensorInput("x", workFilled({1, 4, 8, 8})), constantInput("weight", workFilled({4, 8, 3, 3}))},
         {f32({1, 8, 10, 10})},
         4 * 8 * 8 * 8 * 9},
        {"max_pool: 2 x 13 x 13 windows of 4 x 4",
         "max_pool",
         15,
         {tensorInput("x", workFilled({1, 2, 16, 16})), constantInput("kernel_sizes", int32s({4, 4})),
          constantInput("strides", int32s({1, 1})), text("pad_type", "valid")},
         {f32({1, 2, 13, 13})},
         2 * 13 * 13 * 16},
        {"local_response_norm: 5 channels a square",
         "local_response_norm",
         15,
         {tensorInput("x", workFilled({1, 16, 4, 4})), constantInput("size", scalar(ElementType::int32, 5))},
         {f32({1, 16, 4, 4})},
         16 * 4 * 4 * 5},
        {"scaled_dot_product_attention: 8 queries, 32 keys, widths 16",
         "scaled_dot_product_attention",
         18,
         {tensorInput("query", workFilled({1, 8, 16})), tensorInput("key", workFilled({1, 32, 16})),
          tensorInput("value", workFilled({1, 32, 16}))},
         {f32({1, 8, 16})},
         8 * 32 * (16 + 16)},
    };
    for (const auto& [op, gates] : {std::pair<const char*, int64_t>{"lstm", 4}, {"gru", 3}, {"rnn", 1}}) {
        cases.push_back(workRecurrent(op, gates));
        cases.back().label = op;
    }
    return cases;
}

// Within a budget of twice the multiply-adds the op runs (its inputs and results are a small part
// of it); one element operation short of them it is refused before it runs.
TEST(CoremlOpWork, ProductsCountTheirMultiplyAddsAgainstThePredictionBudget) {
    for (const WorkCase& c : workCases()) {
        SCOPED_TRACE(c.label);
        const auto runWithin = [&](int64_t elementOperations) {
            const auto budget = std::make_shared<PredictionBudget>();
            budget->start(kMaxLiveBytes, elementOperations);
            const PredictionBudget::Open open(budget);
            return failureOf([&] { evaluateOp(c.op, c.opset, c.inputs, c.results); });
        };
        const auto refused = runWithin(c.multiplyAdds - 1);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind(), MLModelError::Kind::generic);
        const std::string message = refused->what();
        EXPECT_NE(message.find("`" + c.op + "`"), std::string::npos) << message;
        EXPECT_NE(message.find("element operations"), std::string::npos) << message;
        const auto ran = runWithin(2 * c.multiplyAdds);
        EXPECT_FALSE(ran) << ran->what();
    }
}

}  // namespace
}  // namespace coreml::runtime
