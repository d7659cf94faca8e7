// Ops whose results each sum many products count those multiply-adds against the prediction's
// budget of element operations before they run: a program cannot hide hours of work in a few ops
// of modest inputs and results. The ranges a kernel spreads over the worker pool charge the
// prediction that asked for them, whichever thread runs them.
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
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
        EXPECT_EQ(refused->kind(), MLModelError::Kind::resourceLimit);
        const std::string message = refused->what();
        EXPECT_NE(message.find("`" + c.op + "`"), std::string::npos) << message;
        EXPECT_NE(message.find("element operations"), std::string::npos) << message;
        const auto ran = runWithin(2 * c.multiplyAdds);
        EXPECT_FALSE(ran) << ran->what();
    }
}

// A kernel's call of `ranges` ranges spread over the worker pool, as a prediction makes it: its budget
// open, the pool allowed. Each range runs `body(index)`; the values it returns are held until the call
// ends. With workers and `wait`, the calling thread's first range waits until a range has started on a
// worker, so that the pool's threads take part.
struct RangeCall {
    std::vector<Tensor> held;
    int64_t offCaller = 0;
    std::optional<RuntimeFailure> failure;
};
template <class Body>
RangeCall callOverWorkers(int64_t ranges, Body body, bool wait = true) {
    const bool workers = wait && platform::WorkerPool::shared().threadCount() > 1;
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    RangeCall call;
    auto range = [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const bool onCaller = std::this_thread::get_id() == caller;
            if (!onCaller) {
                const std::lock_guard lock(mutex);
                ++call.offCaller;
                changed.notify_all();
            }
            std::vector<Tensor> made = body(r);
            std::unique_lock lock(mutex);
            for (auto& value : made) call.held.push_back(std::move(value));
            if (onCaller && workers)
                changed.wait_for(lock, std::chrono::seconds(60), [&] { return call.offCaller > 0; });
        }
    };
    const kernels::KernelThreads threads(true);
    try {
        kernels::runParts(ranges, ranges, range);
    } catch (const RuntimeFailure& failure) {
        call.failure = failure;
    }
    return call;
}

std::shared_ptr<PredictionBudget> openedBudget(int64_t liveBytes, int64_t elementOperations,
                                               std::stop_token stop = {}) {
    auto budget = std::make_shared<PredictionBudget>();
    budget->start(liveBytes, elementOperations, std::move(stop));
    return budget;
}

// Values made on the pool's threads count against the prediction's bytes as those made on the calling
// thread: eight ranges holding 1 MiB each pass a limit of 8 MiB and are refused one byte below it (the
// calling thread made 7 MiB at most, a worker the rest). The work ranges charge on workers counts
// against the prediction's operations when the call ends, one short of it refused there. A stop asked
// from inside a range ends the call at the next range to start, on whatever thread, as a cancelled
// prediction. Outside a prediction the ranges charge nothing.
TEST(CoremlKernelRanges, RangesOnTheWorkerPoolChargeThePredictionThatAskedForThem) {
    constexpr int64_t kRanges = 8;
    constexpr int64_t kBytes = int64_t{1} << 20;
    constexpr int64_t kWork = 1000;
    const auto making = [](int64_t) {
        std::vector<Tensor> made;
        made.push_back(Tensor::make(ElementType::fp32, {kBytes / 4}, Tensor::Contents::unset));
        return made;
    };
    const auto working = [](int64_t) {
        if (PredictionBudget* budget = PredictionBudget::current()) budget->chargeWork(kWork);
        return std::vector<Tensor>{};
    };
    const bool workers = platform::WorkerPool::shared().threadCount() > 1;
    for (const int64_t limit : {kRanges * kBytes, kRanges * kBytes - 1}) {
        SCOPED_TRACE("bytes " + std::to_string(limit));
        const auto budget = openedBudget(limit, kMaxElementOperations);
        const PredictionBudget::Open open(budget);
        RangeCall call = callOverWorkers(kRanges, making);
        if (workers) {
            EXPECT_GT(call.offCaller, 0);
        }
        if (limit == kRanges * kBytes) {
            ASSERT_FALSE(call.failure) << call.failure->what();
            EXPECT_EQ(budget->liveBytes(), kRanges * kBytes);
            // Their elements, made on whatever thread.
            EXPECT_EQ(budget->elementOperations(), kRanges * kBytes / 4);
        } else {
            ASSERT_TRUE(call.failure);
            EXPECT_EQ(call.failure->kind(), MLModelError::Kind::resourceLimit);
            EXPECT_NE(std::string(call.failure->what()).find("bytes at once"), std::string::npos)
                << call.failure->what();
        }
        call.held.clear();
        EXPECT_EQ(budget->liveBytes(), 0);
    }
    for (const int64_t limit : {kRanges * kWork, kRanges * kWork - 1}) {
        SCOPED_TRACE("work " + std::to_string(limit));
        const auto budget = openedBudget(kMaxLiveBytes, limit);
        const PredictionBudget::Open open(budget);
        const RangeCall call = callOverWorkers(kRanges, working);
        if (workers) {
            EXPECT_GT(call.offCaller, 0);
        }
        if (limit == kRanges * kWork) {
            ASSERT_FALSE(call.failure) << call.failure->what();
            EXPECT_EQ(budget->elementOperations(), kRanges * kWork);
        } else {
            ASSERT_TRUE(call.failure);
            EXPECT_EQ(call.failure->kind(), MLModelError::Kind::resourceLimit);
            EXPECT_NE(std::string(call.failure->what()).find("element operations"), std::string::npos)
                << call.failure->what();
        }
    }
    {
        // Many more ranges than threads: those already under way when the stop comes end, no other starts.
        constexpr int64_t kMany = 256;
        std::stop_source stop;
        const auto budget = openedBudget(kMaxLiveBytes, kMaxElementOperations, stop.get_token());
        const PredictionBudget::Open open(budget);
        std::atomic<int64_t> ran{0};
        const RangeCall call = callOverWorkers(
            kMany,
            [&](int64_t) {
                if (ran.fetch_add(1) == 0) stop.request_stop();
                return std::vector<Tensor>{};
            },
            false);
        ASSERT_TRUE(call.failure);
        EXPECT_EQ(call.failure->kind(), MLModelError::Kind::predictionCancelled);
        EXPECT_LE(ran.load(), platform::WorkerPool::shared().threadCount());
    }
    const RangeCall unbudgeted = callOverWorkers(kRanges, making);
    EXPECT_FALSE(unbudgeted.failure);
    EXPECT_EQ(unbudgeted.held.size(), static_cast<size_t>(kRanges));
}

// Every thread of the pool charging at once, call after call: the bytes held and the work done stay
// exact, a limit of exactly what the ranges hold together always passes and one byte less is always
// refused, and everything is given back.
TEST(CoremlKernelRanges, TheCountersStayExactWhileEveryThreadCharges) {
    constexpr int64_t kRanges = 64;
    constexpr int64_t kCalls = 200;
    // Range r keeps a value of r % 5 + 1 KiB and charges r operations; with `passing`, it also makes
    // one of 3 KiB that it gives back at once.
    const auto kept = [](int64_t r) { return (r % 5 + 1) * 1024; };
    constexpr int64_t kPassing = 3 * 1024;
    int64_t keptBytes = 0, work = 0, elements = 0;
    for (int64_t r = 0; r < kRanges; ++r) {
        keptBytes += kept(r);
        work += r;
        elements += (kept(r) + kPassing) / 4;
    }
    const auto body = [&](bool passing) {
        return [&, passing](int64_t r) {
            std::vector<Tensor> made;
            made.push_back(Tensor::make(ElementType::fp32, {kept(r) / 4}, Tensor::Contents::unset));
            if (passing) {
                const Tensor gone = Tensor::make(ElementType::fp32, {kPassing / 4}, Tensor::Contents::unset);
            }
            if (PredictionBudget* budget = PredictionBudget::current()) budget->chargeWork(r);
            return made;
        };
    };
    // Room for every passing value held beside the kept ones.
    const int64_t roomy = keptBytes + platform::WorkerPool::shared().threadCount() * kPassing;
    struct Case {
        int64_t limit;
        bool passing;
    };
    for (int64_t call = 0; call < kCalls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        for (const Case c : {Case{roomy, true}, Case{keptBytes, false}, Case{keptBytes - 1, false}}) {
            SCOPED_TRACE("limit " + std::to_string(c.limit));
            const auto budget = openedBudget(c.limit, kMaxElementOperations);
            const PredictionBudget::Open open(budget);
            RangeCall made = callOverWorkers(kRanges, body(c.passing));
            if (c.limit < keptBytes) {
                ASSERT_TRUE(made.failure);
            } else {
                ASSERT_FALSE(made.failure) << made.failure->what();
                ASSERT_EQ(budget->liveBytes(), keptBytes);
                ASSERT_EQ(budget->elementOperations(), work + (c.passing ? elements : keptBytes / 4));
            }
            made.held.clear();
            ASSERT_EQ(budget->liveBytes(), 0);
        }
    }
    // Every thread taking and giving back room for two values where three fit: the bytes held never
    // pass the limit, however the charges meet.
    constexpr int64_t kValue = 1000;
    const auto budget = openedBudget(3 * kValue, kMaxElementOperations);
    const PredictionBudget::Open open(budget);
    std::atomic<int64_t> highest{0};
    const RangeCall crowded = callOverWorkers(
        kRanges,
        [&](int64_t) {
            for (int i = 0; i < 2000; ++i) {
                try {
                    budget->chargeBytes(2 * kValue);
                } catch (const RuntimeFailure&) {
                    continue;  // two others hold theirs
                }
                int64_t seen = highest.load();
                const int64_t now = budget->liveBytes();
                while (now > seen && !highest.compare_exchange_weak(seen, now)) {}
                budget->releaseBytes(2 * kValue);
            }
            return std::vector<Tensor>{};
        },
        false);
    ASSERT_FALSE(crowded.failure) << crowded.failure->what();
    EXPECT_LE(highest.load(), 3 * kValue);
    EXPECT_EQ(budget->liveBytes(), 0);
}

}  // namespace
}  // namespace coreml::runtime
