#include "platform/coreml/runtime/ValuePool.hpp"

#include <algorithm>
#include <atomic>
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
// resident as the sanitizer's shadow, kept after the pool goes when the next pool lands elsewhere:
// there the steps stay near what the pass touches.
#ifdef VALUE_POOL_POISONS
constexpr int64_t kCommitStep = int64_t{1} << 20;
#else
constexpr int64_t kCommitStep = int64_t{64} << 20;
#endif

thread_local const std::shared_ptr<ValuePool>* openPool = nullptr;
std::atomic<int64_t> closedPeakInUse{0};
std::atomic<int64_t> closedPeakTouched{0};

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

}  // namespace

std::shared_ptr<ValuePool> ValuePool::reserve(int64_t bytes) {
    if (bytes <= 0) return nullptr;
    const int64_t reserved = roundUp(bytes, pageBytes());
    // No access and no memory: the pages become usable only as places reach them.
    void* base =
        ::mmap(nullptr, static_cast<size_t>(reserved), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    return std::shared_ptr<ValuePool>(new ValuePool(static_cast<char*>(base), reserved));
}

ValuePool::~ValuePool() {
    unpoison(base_, committed_);
    ::munmap(base_, static_cast<size_t>(reserved_));
}

void* ValuePool::take(int64_t bytes) {
    const int64_t size = std::max(roundUp(std::max<int64_t>(bytes, 0), kPlaceAlignment), kPlaceAlignment);
    const std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    // The smallest free place that fits, the lowest of equals.
    auto best = gaps_.end();
    for (auto gap = gaps_.begin(); gap != gaps_.end(); ++gap)
        if (gap->bytes >= size && (best == gaps_.end() || gap->bytes < best->bytes)) best = gap;
    int64_t offset = 0;
    if (best != gaps_.end()) {
        offset = best->offset;
        best->offset += size;
        best->bytes -= size;
        if (best->bytes == 0) gaps_.erase(best);
    } else {
        // Above the places in use; a free place just below the top is taken into the new one.
        offset = top_;
        if (!gaps_.empty() && gaps_.back().offset + gaps_.back().bytes == top_) {
            offset = gaps_.back().offset;
            gaps_.pop_back();
        }
        if (size > reserved_ - offset) {
            if (offset != top_) gaps_.push_back({offset, top_ - offset});
            return nullptr;
        }
        if (offset + size > committed_) {
            const int64_t wanted = std::min(reserved_, roundUp(offset + size, kCommitStep));
            if (::mprotect(base_ + committed_, static_cast<size_t>(wanted - committed_), PROT_READ | PROT_WRITE) != 0) {
                if (offset != top_) gaps_.push_back({offset, top_ - offset});
                return nullptr;
            }
            poison(base_ + committed_, wanted - committed_);
            committed_ = wanted;
        }
        top_ = offset + size;
        highWater_ = std::max(highWater_, top_);
    }
    inUse_ += size;
    peakInUse_ = std::max(peakInUse_, inUse_);
    unpoison(base_ + offset, size);
    return base_ + offset;
}

void ValuePool::give(void* place, int64_t bytes) {
    const int64_t size = std::max(roundUp(std::max<int64_t>(bytes, 0), kPlaceAlignment), kPlaceAlignment);
    const int64_t offset = static_cast<char*>(place) - base_;
    const std::lock_guard lock(mutex_);
    inUse_ -= size;
    poison(base_ + offset, size);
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
    // At once, also while recording: a value that grows (a loop that doubles or concatenates) would
    // otherwise leave the pages of each of its smaller forms resident, about twice what is live.
    // The pages of this place go, with those it shares with free neighbours; the rest of the free
    // place around it went when it was given.
    const int64_t page = pageBytes();
    int64_t first = offset / page * page;
    if (first < freed.offset) first += page;
    int64_t end = roundUp(offset + size, page);
    if (end > freed.offset + freed.bytes) end -= page;
    if (end > first) release(first, end - first);
}

void ValuePool::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    raise(closedPeakInUse, peakInUse_);
    raise(closedPeakTouched, highWater_);
    for (const Gap& gap : gaps_) release(gap.offset, gap.bytes);
    release(top_, committed_ - top_);
}

ValuePool::Peaks ValuePool::closedPeaks() {
    return {closedPeakInUse.load(std::memory_order_relaxed), closedPeakTouched.load(std::memory_order_relaxed)};
}

int64_t ValuePool::peakInUse() const {
    const std::lock_guard lock(mutex_);
    return peakInUse_;
}

int64_t ValuePool::highWater() const {
    const std::lock_guard lock(mutex_);
    return highWater_;
}

void ValuePool::release(int64_t offset, int64_t bytes) const {
    const int64_t page = pageBytes();
    const int64_t first = roundUp(offset, page);
    const int64_t end = (offset + bytes) / page * page;
    if (end > first) ::madvise(base_ + first, static_cast<size_t>(end - first), MADV_DONTNEED);
}

ValuePool::Open::Open(const std::shared_ptr<ValuePool>* pool) : previous_(openPool) { openPool = pool; }

ValuePool::Open::~Open() { openPool = previous_; }

const std::shared_ptr<ValuePool>* ValuePool::current() { return openPool; }

}  // namespace coreml::runtime
