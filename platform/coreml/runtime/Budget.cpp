#include "platform/coreml/runtime/Budget.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/MemoryLimit.hpp"

#include <algorithm>
#include <string>

namespace coreml::runtime {
namespace {

thread_local const std::shared_ptr<PredictionBudget>* openBudget = nullptr;

}  // namespace

int64_t predictionLiveBytes(int64_t reused) {
    // Both far below 2^62: the sum cannot overflow.
    return std::min(kMaxLiveBytes,
                    std::min(usableMemoryBytes(), kMaxLiveBytes) + std::clamp<int64_t>(reused, 0, kMaxLiveBytes));
}

PredictionBudget* PredictionBudget::current() { return openBudget ? openBudget->get() : nullptr; }

const std::shared_ptr<PredictionBudget>* PredictionBudget::currentOwner() { return openBudget; }

void PredictionBudget::start(int64_t liveBytes, int64_t elementOperations, std::stop_token stop) {
    liveLimit_ = liveBytes;
    workLimit_ = elementOperations;
    work_ = 0;
    stop_ = std::move(stop);
}

void PredictionBudget::chargeWork(int64_t elements, int64_t perElement) {
    Work work = workHere();
    if (perElement != 0 && elements > (work.limit - work.done) / perElement) failWork();
    work.done += elements * perElement;
}

void PredictionBudget::chargeReclaiming(int64_t bytes) {
    // What the run keeps beyond its values goes first; the charge fails only when its values alone
    // leave no room.
    if (ReclaimableMemory* memory = reclaimable_.load(std::memory_order_acquire))
        if (memory->reclaim() > 0 && tryChargeBytes(bytes)) return;
    failBytes(live_.load(std::memory_order_relaxed), bytes);
}

void PredictionBudget::holdScratch(int64_t bytes) {
    const std::lock_guard lock(scratchMutex_);
    chargeBytes(bytes);
    scratch_ += bytes;
}

void PredictionBudget::releaseScratch(int64_t bytes, uint64_t run) {
    const std::lock_guard lock(scratchMutex_);
    if (run != run_.load(std::memory_order_relaxed)) return;
    bytes = std::min(bytes, scratch_);
    scratch_ -= bytes;
    releaseBytes(bytes);
}

void PredictionBudget::endRun() {
    const std::lock_guard lock(scratchMutex_);
    releaseBytes(scratch_);
    scratch_ = 0;
    run_.fetch_add(1, std::memory_order_acq_rel);
}

void PredictionBudget::failBytes(int64_t held, int64_t bytes) const {
    failBeyondLimit("the values of one prediction would hold " + std::to_string(held) + " + " + std::to_string(bytes) +
                    " bytes at once, beyond the limit of " + std::to_string(liveLimit_) + " bytes");
}

void PredictionBudget::failWork() const {
    failBeyondLimit("the ops of one prediction would take more than " + std::to_string(workLimit_) +
                    " element operations");
}

void PredictionBudget::failStopped() {
    throw RuntimeFailure(MLModelError::Kind::predictionCancelled, "the prediction was cancelled");
}

PredictionBudget::Open::Open(const std::shared_ptr<PredictionBudget>& budget) : previous_(openBudget) {
    openBudget = &budget;
}

PredictionBudget::Open::~Open() { openBudget = previous_; }

PredictionBudget::Ranges::Ranges() : owner_(openBudget) {
    if (PredictionBudget* budget = owner_ ? owner_->get() : nullptr) {
        const Work work = budget->workHere();
        allowed_ = work.limit - work.done;
    }
}

PredictionBudget::Ranges::~Ranges() {
    if (ended_) return;
    if (PredictionBudget* budget = owner_ ? owner_->get() : nullptr)
        budget->workHere().done += done_.load(std::memory_order_relaxed);
}

void PredictionBudget::Ranges::end() {
    ended_ = true;
    if (PredictionBudget* budget = owner_ ? owner_->get() : nullptr)
        budget->chargeWork(done_.load(std::memory_order_relaxed));
}

PredictionBudget::Ranges::Range::Range(Ranges& ranges)
    : ranges_(ranges), previousBudget_(openBudget), previousWork_(runningRange), work_{0, ranges.allowed_} {
    PredictionBudget* budget = ranges.owner_ ? ranges.owner_->get() : nullptr;
    if (!budget) return;
    budget->checkStop();
    openBudget = ranges.owner_;
    runningRange = &work_;
}

PredictionBudget::Ranges::Range::~Range() {
    if (runningRange != &work_) return;  // no budget, or the stop ended the range before it began
    openBudget = previousBudget_;
    runningRange = previousWork_;
    // Once per range, whichever thread ran it: the sums meet in the caller's account when the ranges end.
    ranges_.done_.fetch_add(work_.done, std::memory_order_relaxed);
}

}  // namespace coreml::runtime
