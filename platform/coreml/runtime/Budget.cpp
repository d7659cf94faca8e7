#include "platform/coreml/runtime/Budget.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/MemoryLimit.hpp"

#include <algorithm>
#include <string>

namespace coreml::runtime {
namespace {

thread_local const std::shared_ptr<PredictionBudget>* openBudget = nullptr;

}  // namespace

// The room the predictions of the process share (Budget.hpp): what their accounts hold together
// (`held_`), and what the last reading lets them hold (`allowance_`): the room it read plus what they
// held then that the process held resident, which that reading counted as used. Charges take from it
// without a lock; a reading takes the lock, and so do the budgets' list and their arenas.
class MemoryRoom {
public:
    // Never destroyed: a budget may outlive the statics destroyed at exit (a model a static holds).
    static MemoryRoom& shared() {
        static MemoryRoom& room = *new MemoryRoom;
        return room;
    }

    void add(PredictionBudget& budget) {
        const std::lock_guard lock(mutex_);
        budget.nextInRoom_ = first_;
        if (first_) first_->previousInRoom_ = &budget;
        first_ = &budget;
    }

    void remove(PredictionBudget& budget) {
        const std::lock_guard lock(mutex_);
        endRunLocked(budget);
        // Nothing made under it is left (a value holds its budget), but what was charged and never
        // given back leaves the room with it.
        held_.fetch_sub(budget.live_.load(std::memory_order_relaxed));
        if (budget.previousInRoom_)
            budget.previousInRoom_->nextInRoom_ = budget.nextInRoom_;
        else
            first_ = budget.nextInRoom_;
        if (budget.nextInRoom_) budget.nextInRoom_->previousInRoom_ = budget.previousInRoom_;
    }

    // Takes `bytes` (already in `budget`'s account and among its unsettled bytes) into what the
    // predictions hold: after a reading when the charges since the last one reach its step, or when
    // the last one leaves no room for them. False when they do not fit.
    bool take(int64_t bytes) {
        const int64_t since = chargedSince_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (since < step_.load(std::memory_order_relaxed) && fits(bytes)) return true;
        const std::lock_guard lock(mutex_);
        readLocked(bytes);
        return fits(bytes);
    }

    void give(int64_t bytes) { held_.fetch_sub(bytes); }

    // The run of `budget` starts with `arena`, charged whole to its account: the room read now. The
    // share of the room the other predictions' values leave it.
    int64_t startRun(PredictionBudget& budget, ArenaCharge arena) {
        const std::lock_guard lock(mutex_);
        endRunLocked(budget);
        budget.arena_ = arena;
        budget.live_.fetch_add(arena.bytes, std::memory_order_relaxed);
        held_.fetch_add(arena.bytes);
        readLocked(0);
        return allowance_.load(std::memory_order_relaxed) -
               (held_.load() - budget.live_.load(std::memory_order_relaxed));
    }

    void endRun(PredictionBudget& budget) {
        const std::lock_guard lock(mutex_);
        endRunLocked(budget);
    }

    // What `budget` has charged the ops before the running one wrote: from now on among what the
    // process holds resident. A reading under way counts it as unwritten still.
    void settle(PredictionBudget& budget) {
        const int64_t bytes = budget.unsettled_.load();
        if (bytes == 0) return;
        settled_.fetch_add(bytes);
        budget.unsettled_.fetch_sub(bytes);
    }

    int64_t held() const { return held_.load(); }
    int64_t allowance() const { return allowance_.load(std::memory_order_relaxed); }

private:
    bool fits(int64_t bytes) {
        int64_t held = held_.load();
        do {
            if (bytes > allowance_.load(std::memory_order_relaxed) - held) return false;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        return true;
    }

    void endRunLocked(PredictionBudget& budget) {
        if (budget.arena_.bytes > 0) {
            budget.live_.fetch_sub(budget.arena_.bytes, std::memory_order_relaxed);
            held_.fetch_sub(budget.arena_.bytes);
        }
        budget.arena_ = {};
        settle(budget);
    }

    // Reads the room. The values charged count as the process's resident pages, which the reading
    // took as used, unless they may not be resident yet: an arena's pages that are not (looked at
    // before the files are read, so that a page the kernel saw is one seen here too), the bytes
    // charged since their budget's op began (`pending`, the charge that asks, among them: not yet
    // held), and those settled while the files were read (written after the kernel's count, maybe).
    void readLocked(int64_t pending) {
        const int64_t settledBefore = settled_.load();
        int64_t unseenArenas = 0;
        for (const PredictionBudget* budget = first_; budget; budget = budget->nextInRoom_)
            if (budget->arena_.bytes > 0)
                unseenArenas += budget->arena_.bytes - residentBytesOf(budget->arena_.data, budget->arena_.bytes);
        const int64_t usable = std::max<int64_t>(usableMemoryBytes(), 0);
        // The account first: a charge it shows is among the unsettled bytes read after it.
        const int64_t held = held_.load();
        int64_t unsettled = -pending;
        for (const PredictionBudget* budget = first_; budget; budget = budget->nextInRoom_)
            unsettled += budget->unsettled_.load();
        const int64_t settledMeanwhile = settled_.load() - settledBefore;
        const int64_t resident =
            std::clamp<int64_t>(held - unsettled - settledMeanwhile - unseenArenas, 0, std::max<int64_t>(held, 0));
        // Both far below 2^62: the sum cannot overflow.
        allowance_.store(std::min(usable, kMaxLiveBytes) + resident, std::memory_order_relaxed);
        step_.store(std::max(usable / 4, kRoomStepBytes), std::memory_order_relaxed);
        // The charge that asked is the first of the next step's.
        chargedSince_.store(pending, std::memory_order_relaxed);
    }

    std::mutex mutex_;
    PredictionBudget* first_ = nullptr;
    std::atomic<int64_t> held_{0};
    std::atomic<int64_t> allowance_{0};
    std::atomic<int64_t> step_{0};  // none read yet: the first charge reads
    std::atomic<int64_t> chargedSince_{0};
    std::atomic<int64_t> settled_{0};  // every byte settled so far
};

PredictionBudget* PredictionBudget::current() { return openBudget ? openBudget->get() : nullptr; }

const std::shared_ptr<PredictionBudget>* PredictionBudget::currentOwner() { return openBudget; }

PredictionBudget::PredictionBudget() { MemoryRoom::shared().add(*this); }

PredictionBudget::~PredictionBudget() { MemoryRoom::shared().remove(*this); }

void PredictionBudget::start(int64_t liveBytes, int64_t elementOperations, std::stop_token stop, ArenaCharge arena) {
    workLimit_ = elementOperations;
    work_ = 0;
    stop_ = std::move(stop);
    arena.bytes = std::max<int64_t>(arena.bytes, 0);
    const int64_t share = MemoryRoom::shared().startRun(*this, arena);
    liveLimit_ = std::max<int64_t>(std::min({liveBytes, kMaxLiveBytes, share}), 0);
    const int64_t held = live_.load(std::memory_order_relaxed);
    if (held > liveLimit_) failBytes(held - arena.bytes, arena.bytes);
}

bool PredictionBudget::tryChargeBytes(int64_t bytes) {
    // The ranges of a kernel may charge at the same time as this thread: the bytes are taken only
    // while the room seen is still there. They are unsettled before the process's room takes them,
    // so that a reading never sees them held and written.
    int64_t held = live_.load(std::memory_order_relaxed);
    do {
        if (bytes > liveLimit_ - held) return false;
    } while (!live_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    unsettled_.fetch_add(bytes);
    if (MemoryRoom::shared().take(bytes)) return true;
    unsettled_.fetch_sub(bytes);
    live_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void PredictionBudget::releaseBytes(int64_t bytes) {
    live_.fetch_sub(bytes, std::memory_order_relaxed);
    MemoryRoom::shared().give(bytes);
}

void PredictionBudget::settle() { MemoryRoom::shared().settle(*this); }

int64_t PredictionBudget::heldInProcess() { return MemoryRoom::shared().held(); }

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
    {
        const std::lock_guard lock(scratchMutex_);
        releaseBytes(scratch_);
        scratch_ = 0;
        run_.fetch_add(1, std::memory_order_acq_rel);
    }
    MemoryRoom::shared().endRun(*this);
}

void PredictionBudget::failBytes(int64_t held, int64_t bytes) const {
    // The limit it met: its own, or what the process's room leaves it beside the other predictions.
    const int64_t others = std::max<int64_t>(MemoryRoom::shared().held() - live_.load(std::memory_order_relaxed), 0);
    const int64_t limit = std::max<int64_t>(std::min(liveLimit_, MemoryRoom::shared().allowance() - others), 0);
    std::string message = "the values of one prediction would hold ";
    message.append(std::to_string(held)).append(" + ").append(std::to_string(bytes));
    message.append(" bytes at once, beyond the limit of ").append(std::to_string(limit)).append(" bytes");
    if (others > 0 && limit < liveLimit_)
        message.append(" (the process's other predictions hold ").append(std::to_string(others)).append(" bytes)");
    failBeyondLimit(message);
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
