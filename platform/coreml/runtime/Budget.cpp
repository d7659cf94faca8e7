#include "platform/coreml/runtime/Budget.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <string>

namespace coreml::runtime {
namespace {

std::atomic<int64_t> limitedLiveBytes{kMaxLiveBytes};
std::atomic<int64_t> limitedElementOperations{kMaxElementOperations};

thread_local PredictionBudget* openBudget = nullptr;

}  // namespace

PredictionLimits predictionLimits() {
    return {limitedLiveBytes.load(std::memory_order_relaxed), limitedElementOperations.load(std::memory_order_relaxed)};
}

void limitPredictionsForTests(PredictionLimits limits) {
    limitedLiveBytes.store(limits.liveBytes, std::memory_order_relaxed);
    limitedElementOperations.store(limits.elementOperations, std::memory_order_relaxed);
}

PredictionBudget* PredictionBudget::current() { return openBudget; }

void PredictionBudget::start(int64_t liveBytes, int64_t elementOperations) {
    liveLimit_ = liveBytes;
    workLimit_ = elementOperations;
    work_ = 0;
}

void PredictionBudget::chargeBytes(int64_t bytes) {
    // Only this thread adds; others may give back meanwhile, which leaves more room, not less.
    const int64_t held = live_.load(std::memory_order_relaxed);
    if (bytes > liveLimit_ - held)
        failMalformed("the values of one prediction would hold " + std::to_string(held) + " + " +
                      std::to_string(bytes) + " bytes at once, beyond the limit of " + std::to_string(liveLimit_) +
                      " bytes");
    live_.fetch_add(bytes, std::memory_order_relaxed);
}

void PredictionBudget::chargeWork(int64_t elements, int64_t perElement) {
    const int64_t left = workLimit_ - work_;
    if (perElement != 0 && elements > left / perElement)
        failMalformed("the ops of one prediction would take more than " + std::to_string(workLimit_) +
                      " element operations");
    work_ += elements * perElement;
}

PredictionBudget::Open::Open(PredictionBudget& budget) : previous_(openBudget) { openBudget = &budget; }

PredictionBudget::Open::~Open() { openBudget = previous_; }

}  // namespace coreml::runtime
