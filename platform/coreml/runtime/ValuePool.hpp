#pragma once
// Where the values of a run of a body live when its plan has no place for them: every value of the
// first prediction of each input shape (its plan does not exist yet), and a loop's or a branch's
// values along a plan. Made on their own through the C library, gigabytes of such blocks, each freed
// soon after, leave the process holding far more than it ever held at once (blocks of sizes that
// later values do not fit stay resident, and the library keeps what it got back). A pool takes its
// places from one reservation of address space instead, the smallest free place that fits first,
// places given back joined with their free neighbours: the pages it touches stay near the peak of
// the values held at once.
//
// The pages of a place given back stay the pool's while the pages it keeps are no more than the most
// its values ever held at once (and an eighth more): the next value of that size (a loop body's, at
// the next iteration) finds them ready, where pages given back would be faulted in and cleared again.
// They go back to the system beyond that mark, when a value needs pages the pool does not keep (a
// value that grows, a loop that doubles, would otherwise keep each of its smaller forms), when the
// pass ends (close) and when a charge of the prediction would not fit beside them (reclaim). The pages
// the pool keeps, used or free, are what it charges to its prediction's budget, not its values' bytes:
// the account then holds what is resident.
#include "platform/coreml/runtime/Budget.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace coreml::runtime {

class ValuePool final : public ReclaimableMemory {
public:
    // A pool over `bytes` of address space (rounded up to whole pages), none of it memory yet, its
    // pages charged to `budget` (none: to no account); null when the system refuses the reservation
    // (values are then made on the heap).
    static std::shared_ptr<ValuePool> reserve(int64_t bytes, std::shared_ptr<PredictionBudget> budget = nullptr);
    ~ValuePool();
    ValuePool(const ValuePool&) = delete;
    ValuePool& operator=(const ValuePool&) = delete;

    // A place of `bytes`, 64-byte aligned, holding whatever the pool's last value there left, its new
    // pages charged; null when the reservation has no room for it, the budget none for its new pages
    // (after the free ones went back), or the pool is closed (the caller then uses the heap). Any
    // thread may take, at the same time as others take and give.
    void* take(int64_t bytes);
    // Gives back a place `take` handed out for `bytes`; any thread may.
    void give(void* place, int64_t bytes);
    // Ends the pass: no more places; the pages of the free ones go back to the system now.
    void close();
    // Gives every whole free page back to the system now; the bytes released from the budget.
    int64_t reclaim() override;

    // The highest byte of the reservation ever handed out: what the pool touched at most.
    int64_t highWater() const;
    // The most bytes held in places at once so far.
    int64_t peakInUse() const;
    // The bytes of the pages it keeps now (used or free): what it charges.
    int64_t keptBytes() const;

    // For benchmarks and for a row's report, process-wide, over the pools closed so far: the most bytes
    // one held in places at once (the live peak of a recording's values), the most one touched; and
    // the places any pool refused so far (its values then went to the heap).
    struct Peaks {
        int64_t inUse = 0;
        int64_t touched = 0;
        int64_t refusals = 0;
    };
    static Peaks closedPeaks();

    // Tensor::make on this thread takes its places from `pool` (null: from the heap) until the end
    // of the scope; the one open before comes back. The ranges a kernel spreads over the worker pool
    // open their caller's on the thread that runs them.
    class Open {
    public:
        explicit Open(const std::shared_ptr<ValuePool>* pool);
        ~Open();
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        const std::shared_ptr<ValuePool>* previous_;
    };
    // The pool open on this thread, or null.
    static const std::shared_ptr<ValuePool>* current();

private:
    struct Gap {
        int64_t offset, bytes;
    };
    ValuePool(char* base, int64_t reserved, std::shared_ptr<PredictionBudget> budget)
        : base_(base), reserved_(reserved), budget_(std::move(budget)) {}
    // The place of `size` bytes at `offset` of the free ones (or above them), or -1.
    int64_t placeLocked(int64_t size);
    // Puts the place at `offset` back among the free ones, joined with its neighbours; the free place
    // it is now part of.
    Gap freeLocked(int64_t offset, int64_t size);
    // Over the pages [offset, offset + bytes) touches (its whole pages only when `wholeOnly`): the bytes
    // of those not kept (or, `wholeOnly`, of those kept); `flip` then marks them kept (or not).
    int64_t pagesLocked(int64_t offset, int64_t bytes, bool wholeOnly, bool flip);
    // Gives the whole pages inside [offset, offset + bytes) back to the system; the bytes of those kept.
    int64_t releaseLocked(int64_t offset, int64_t bytes);
    // Every whole free page back; the bytes of those kept.
    int64_t releaseFreeLocked();
    // Takes `bytes` of given-back pages out of the kept ones and of the budget; returns them.
    int64_t unchargeLocked(int64_t bytes);

    char* const base_;
    const int64_t reserved_;
    const std::shared_ptr<PredictionBudget> budget_;
    mutable std::mutex mutex_;
    std::vector<Gap> gaps_;  // free places below top_, by offset, none touching another
    // Per page of the committed reservation: whether the pool keeps it (touched since it was last given
    // back), 64 pages a word.
    std::vector<uint64_t> keptPages_;
    int64_t top_ = 0;        // the end of the highest place in use
    int64_t committed_ = 0;  // the reservation made readable and writable so far
    int64_t kept_ = 0;       // the bytes of the kept pages, charged to the budget
    int64_t shadow_ = 0;     // a sanitized build's shadow of the committed reservation, charged as well
    int64_t highWater_ = 0;
    int64_t inUse_ = 0;
    int64_t peakInUse_ = 0;
    bool closed_ = false;
};

}  // namespace coreml::runtime
