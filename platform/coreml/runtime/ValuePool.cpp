#include "platform/coreml/runtime/ValuePool.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VALUE_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VALUE_POOL_POISONS 1
#endif
#endif
#ifdef VALUE_POOL_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace coreml::runtime {
namespace {

constexpr int64_t kPlaceAlignment = 64;
// The reservation is made usable in steps of this much, so that a pass does not change the
// mapping for every value. A sanitized build poisons each step whole, which makes an eighth of it
// resident as the sanitizer's shadow: there the steps stay near what the pass touches, the shadow is
// charged with them, and it is given back when the pool goes (else it would stay, the next pool
// landing elsewhere).
#ifdef VALUE_POOL_POISONS
constexpr int64_t kCommitStep = int64_t{1} << 20;
#else
constexpr int64_t kCommitStep = int64_t{64} << 20;
#endif

thread_local const std::shared_ptr<ValuePool>* openPool = nullptr;
std::atomic<int64_t> closedPeakInUse{0};
std::atomic<int64_t> closedPeakTouched{0};
std::atomic<int64_t> gPoolRefusals{0};

void raise(std::atomic<int64_t>& peak, int64_t value) {
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

int64_t pageBytes() {
    static const int64_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<int64_t>(size) : int64_t{4096};
    }();
    return page;
}

int64_t roundUp(int64_t bytes, int64_t unit) { return (bytes + unit - 1) / unit * unit; }

// A free place is poisoned in sanitized builds, so that a read of a freed value is caught as a read
// of freed heap memory would be.
void poison(char* place, int64_t bytes) {
#ifdef VALUE_POOL_POISONS
    ASAN_POISON_MEMORY_REGION(place, static_cast<size_t>(bytes));
#else
    (void)place, (void)bytes;
#endif
}
void unpoison(char* place, int64_t bytes) {
#ifdef VALUE_POOL_POISONS
    ASAN_UNPOISON_MEMORY_REGION(place, static_cast<size_t>(bytes));
#else
    (void)place, (void)bytes;
#endif
}

// The bytes of shadow a sanitized build keeps resident for `bytes` of poisoned reservation; none in
// other builds.
int64_t shadowBytes(int64_t bytes) {
#ifdef VALUE_POOL_POISONS
    size_t scale = 3, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    return bytes >> scale;
#else
    (void)bytes;
    return 0;
#endif
}

// Gives the shadow of [place, place + bytes), unpoisoned (all zeros), back to the system: as it was
// before the pool poisoned it.
void releaseShadow(char* place, int64_t bytes) {
#ifdef VALUE_POOL_POISONS
    size_t scale = 3, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    const auto page = static_cast<uintptr_t>(pageBytes());
    const uintptr_t first = ((reinterpret_cast<uintptr_t>(place) >> scale) + offset + page - 1) / page * page;
    const uintptr_t end = ((reinterpret_cast<uintptr_t>(place + bytes) >> scale) + offset) / page * page;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#else
    (void)place, (void)bytes;
#endif
}

}  // namespace

std::shared_ptr<ValuePool> ValuePool::reserve(int64_t bytes, std::shared_ptr<PredictionBudget> budget) {
    if (bytes <= 0) return nullptr;
    const int64_t reserved = roundUp(bytes, pageBytes());
    // No access and no memory: the pages become usable only as places reach them.
    void* base =
        ::mmap(nullptr, static_cast<size_t>(reserved), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    return std::shared_ptr<ValuePool>(new ValuePool(static_cast<char*>(base), reserved, std::move(budget)));
}

ValuePool::~ValuePool() {
    // Pages a place shared with a neighbour given back later may still be counted.
    if (budget_ && kept_ + shadow_ > 0) budget_->releaseBytes(kept_ + shadow_);
    unpoison(base_, committed_);
    releaseShadow(base_, committed_);
    ::munmap(base_, static_cast<size_t>(reserved_));
}

void* ValuePool::take(int64_t bytes) {
    const int64_t size = std::max(roundUp(std::max<int64_t>(bytes, 0), kPlaceAlignment), kPlaceAlignment);
    const std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    const int64_t offset = placeLocked(size);
    if (offset < 0) {
        gPoolRefusals.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    const int64_t fresh = pagesLocked(offset, size, false, false);
    if (fresh > 0) {
        // A value that finds no kept pages ready for it (one that grows, a body's first iteration): the
        // free pages kept so far did not serve and go back first (not this place's: it is no longer
        // free), so that resident memory follows what is live. Without room in the budget even then,
        // the place is refused and the caller charges its bytes alone, which fails when they do not fit
        // either.
        unchargeLocked(releaseFreeLocked());
        if (budget_ && !budget_->tryChargeBytes(fresh)) {
            freeLocked(offset, size);
            gPoolRefusals.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
    pagesLocked(offset, size, false, true);
    kept_ += fresh;
    inUse_ += size;
    peakInUse_ = std::max(peakInUse_, inUse_);
    unpoison(base_ + offset, size);
    return base_ + offset;
}

int64_t ValuePool::placeLocked(int64_t size) {
    // The smallest free place that fits, the lowest of equals.
    auto best = gaps_.end();
    for (auto gap = gaps_.begin(); gap != gaps_.end(); ++gap)
        if (gap->bytes >= size && (best == gaps_.end() || gap->bytes < best->bytes)) best = gap;
    if (best != gaps_.end()) {
        const int64_t offset = best->offset;
        best->offset += size;
        best->bytes -= size;
        if (best->bytes == 0) gaps_.erase(best);
        return offset;
    }
    // Above the places in use; a free place just below the top is taken into the new one.
    const bool joined = !gaps_.empty() && gaps_.back().offset + gaps_.back().bytes == top_;
    const int64_t offset = joined ? gaps_.back().offset : top_;
    if (size > reserved_ - offset) return -1;
    if (offset + size > committed_) {
        const int64_t wanted = std::min(reserved_, roundUp(offset + size, kCommitStep));
        // The marks first: should they fail to grow, nothing has changed.
        keptPages_.resize(static_cast<size_t>((wanted / pageBytes() + 63) / 64), 0);
        const int64_t shadow = shadowBytes(wanted) - shadowBytes(committed_);
        // The free pages kept go first, as for a place's own pages (take).
        if (budget_ && shadow > 0 && !budget_->tryChargeBytes(shadow) &&
            (unchargeLocked(releaseFreeLocked()) == 0 || !budget_->tryChargeBytes(shadow)))
            return -1;
        if (::mprotect(base_ + committed_, static_cast<size_t>(wanted - committed_), PROT_READ | PROT_WRITE) != 0) {
            if (budget_ && shadow > 0) budget_->releaseBytes(shadow);
            return -1;
        }
        shadow_ += shadow;
        poison(base_ + committed_, wanted - committed_);
        committed_ = wanted;
    }
    if (joined) gaps_.pop_back();
    top_ = offset + size;
    highWater_ = std::max(highWater_, top_);
    return offset;
}

ValuePool::Gap ValuePool::freeLocked(int64_t offset, int64_t size) {
    auto at =
        std::lower_bound(gaps_.begin(), gaps_.end(), offset, [](const Gap& gap, int64_t o) { return gap.offset < o; });
    at = gaps_.insert(at, Gap{offset, size});
    if (at + 1 != gaps_.end() && at->offset + at->bytes == (at + 1)->offset) {
        at->bytes += (at + 1)->bytes;
        gaps_.erase(at + 1);
    }
    if (at != gaps_.begin() && (at - 1)->offset + (at - 1)->bytes == at->offset) {
        (at - 1)->bytes += at->bytes;
        at = gaps_.erase(at) - 1;
    }
    Gap freed = *at;
    if (freed.offset + freed.bytes == top_) {
        // The highest place in use went: the top comes down to the one below it.
        top_ = freed.offset;
        gaps_.erase(at);
        freed.bytes = committed_ - freed.offset;
    }
    return freed;
}

void ValuePool::give(void* place, int64_t bytes) {
    const int64_t size = std::max(roundUp(std::max<int64_t>(bytes, 0), kPlaceAlignment), kPlaceAlignment);
    const int64_t offset = static_cast<char*>(place) - base_;
    const std::lock_guard lock(mutex_);
    inUse_ -= size;
    poison(base_ + offset, size);
    const Gap freed = freeLocked(offset, size);
    // Kept for the next value while the pool keeps no more than its values' peak and an eighth: a loop
    // body's places stay ready from one iteration to the next, and a value that grows gives back each
    // of its smaller forms as it lets it go.
    if (!closed_ && kept_ <= peakInUse_ + peakInUse_ / 8) return;
    // The pages of this place go, with those it shares with free neighbours; the rest of the free
    // place around it went when it was given or stays within the mark.
    const int64_t page = pageBytes();
    int64_t first = offset / page * page;
    if (first < freed.offset) first += page;
    int64_t end = roundUp(offset + size, page);
    if (end > freed.offset + freed.bytes) end -= page;
    if (end > first) unchargeLocked(releaseLocked(first, end - first));
}

void ValuePool::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    raise(closedPeakInUse, peakInUse_);
    raise(closedPeakTouched, highWater_);
    unchargeLocked(releaseFreeLocked());
}

int64_t ValuePool::reclaim() {
    const std::lock_guard lock(mutex_);
    return unchargeLocked(releaseFreeLocked());
}

int64_t ValuePool::releaseFreeLocked() {
    int64_t released = 0;
    for (const Gap& gap : gaps_) released += releaseLocked(gap.offset, gap.bytes);
    return released + releaseLocked(top_, committed_ - top_);
}

int64_t ValuePool::unchargeLocked(int64_t bytes) {
    kept_ -= bytes;
    if (budget_ && bytes > 0) budget_->releaseBytes(bytes);
    return bytes;
}

ValuePool::Peaks ValuePool::closedPeaks() {
    return {closedPeakInUse.load(std::memory_order_relaxed), closedPeakTouched.load(std::memory_order_relaxed),
            gPoolRefusals.load(std::memory_order_relaxed)};
}

int64_t ValuePool::peakInUse() const {
    const std::lock_guard lock(mutex_);
    return peakInUse_;
}

int64_t ValuePool::highWater() const {
    const std::lock_guard lock(mutex_);
    return highWater_;
}

int64_t ValuePool::keptBytes() const {
    const std::lock_guard lock(mutex_);
    return kept_;
}

int64_t ValuePool::pagesLocked(int64_t offset, int64_t bytes, bool wholeOnly, bool flip) {
    const int64_t page = pageBytes();
    const int64_t first = wholeOnly ? roundUp(offset, page) / page : offset / page;
    const int64_t end = wholeOnly ? (offset + bytes) / page : roundUp(offset + bytes, page) / page;
    // Taking counts (and marks) the pages not kept yet; releasing, whole pages only, those kept.
    int64_t counted = 0;
    for (int64_t p = first; p < end;) {
        uint64_t& word = keptPages_[static_cast<size_t>(p / 64)];
        const int64_t bit = p % 64;
        const int64_t count = std::min<int64_t>(64 - bit, end - p);
        const uint64_t mask = (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << bit;
        const int64_t kept = std::popcount(word & mask);
        counted += wholeOnly ? kept : count - kept;
        if (flip) word = wholeOnly ? word & ~mask : word | mask;
        p += count;
    }
    return counted * page;
}

int64_t ValuePool::releaseLocked(int64_t offset, int64_t bytes) {
    const int64_t kept = pagesLocked(offset, bytes, true, true);
    // Pages never kept or already given back cost nothing to leave alone.
    if (kept > 0) {
        const int64_t page = pageBytes();
        const int64_t first = roundUp(offset, page);
        ::madvise(base_ + first, static_cast<size_t>((offset + bytes) / page * page - first), MADV_DONTNEED);
    }
    return kept;
}

ValuePool::Open::Open(const std::shared_ptr<ValuePool>* pool) : previous_(openPool) { openPool = pool; }

ValuePool::Open::~Open() { openPool = previous_; }

const std::shared_ptr<ValuePool>* ValuePool::current() { return openPool; }

}  // namespace coreml::runtime
