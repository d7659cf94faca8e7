#include "platform/coreml/runtime/Plan.hpp"

#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Failure.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace coreml::runtime {
namespace {

int64_t rounded(int64_t bytes) { return (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; }

}  // namespace

int64_t layOutBlocks(std::vector<PlanBlock>& blocks) {
    struct Gap {
        int64_t offset, bytes;
    };
    std::vector<Gap> gaps;  // by offset
    int64_t top = 0;
    const auto release = [&](const PlanBlock& block) {
        const int64_t bytes = rounded(block.bytes);
        if (bytes == 0) return;
        auto at = std::lower_bound(gaps.begin(), gaps.end(), block.offset,
                                   [](const Gap& gap, int64_t offset) { return gap.offset < offset; });
        at = gaps.insert(at, Gap{block.offset, bytes});
        if (at + 1 != gaps.end() && at->offset + at->bytes == (at + 1)->offset) {
            at->bytes += (at + 1)->bytes;
            gaps.erase(at + 1);
        }
        if (at != gaps.begin() && (at - 1)->offset + (at - 1)->bytes == at->offset) {
            (at - 1)->bytes += at->bytes;
            gaps.erase(at);
        }
    };
    std::vector<uint8_t> lent(blocks.size(), 0);
    std::vector<std::pair<int32_t, int32_t>> ends;  // (end, block)
    for (size_t b = 0; b < blocks.size(); ++b) {
        PlanBlock& block = blocks[b];
        block.end = std::max(block.end, block.start);
        ends.emplace_back(block.end, static_cast<int32_t>(b));
    }
    std::sort(ends.begin(), ends.end());
    size_t nextEnd = 0;
    size_t b = 0;
    while (b < blocks.size()) {
        const int32_t op = blocks[b].start;
        // Blocks whose last reader came before this op are free for its results.
        while (nextEnd < ends.size() && ends[nextEnd].first < op) {
            const auto freed = static_cast<size_t>(ends[nextEnd++].second);
            if (!lent[freed]) release(blocks[freed]);
        }
        for (; b < blocks.size() && blocks[b].start == op; ++b) {
            PlanBlock& block = blocks[b];
            block.inPlace = false;
            for (int32_t lender : block.lenders) {
                PlanBlock& from = blocks[static_cast<size_t>(lender)];
                if (from.end != op || lent[static_cast<size_t>(lender)] || rounded(from.bytes) != rounded(block.bytes))
                    continue;
                lent[static_cast<size_t>(lender)] = 1;
                block.offset = from.offset;
                block.inPlace = true;
                break;
            }
            if (block.inPlace) continue;
            const int64_t bytes = rounded(block.bytes);
            auto gap = std::find_if(gaps.begin(), gaps.end(), [&](const Gap& g) { return g.bytes >= bytes; });
            if (bytes == 0) {
                block.offset = 0;
            } else if (gap != gaps.end()) {
                block.offset = gap->offset;
                gap->offset += bytes;
                gap->bytes -= bytes;
                if (gap->bytes == 0) gaps.erase(gap);
            } else {
                // The last gap, when it reaches the top, grows into the new place.
                if (!gaps.empty() && gaps.back().offset + gaps.back().bytes == top) {
                    top = gaps.back().offset;
                    gaps.pop_back();
                }
                block.offset = top;
                if (bytes > std::numeric_limits<int64_t>::max() - top) failMalformed("the values of one prediction overflow");
                top += bytes;
            }
        }
    }
    return top;
}

void checkArenaBytes(int64_t bytes, int64_t memory) {
    const int64_t limit = std::min(predictionLimits().liveBytes, memory);
    if (bytes > limit)
        failMalformed("the values of one prediction would take " + std::to_string(bytes) + " bytes at once, beyond the limit of " +
                      std::to_string(limit) + " bytes");
}

int32_t opAtArenaTop(const std::vector<PlanBlock>& blocks) {
    int32_t op = -1;
    int64_t top = -1;
    for (const PlanBlock& block : blocks) {
        if (block.offset + block.bytes > top) {
            top = block.offset + block.bytes;
            op = block.start;
        }
    }
    return op;
}

ArenaCache::ArenaCache(size_t idleBound) : bound_(idleBound), held_(std::make_shared<std::atomic<int64_t>>(0)) {
    idle_.reserve(bound_);
}

ArenaCache::~ArenaCache() { releaseIdle(); }

ArenaCache::Lease::Lease(Lease&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      memory_(std::move(other.memory_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ArenaCache::Lease& ArenaCache::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        Lease ended(std::move(*this));
        cache_ = std::exchange(other.cache_, nullptr);
        memory_ = std::move(other.memory_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

ArenaCache::Lease::~Lease() {
    if (cache_ && memory_) cache_->giveBack(std::move(memory_), bytes_);
}

ArenaCache::Lease ArenaCache::borrow(int64_t bytes) {
    const int64_t wanted = rounded(std::max<int64_t>(bytes, 1));
    Lease lease;
    lease.cache_ = this;
    Idle replaced;
    {
        const std::lock_guard lock(mutex_);
        auto best = idle_.end();
        auto largest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->bytes >= wanted && (best == idle_.end() || it->bytes < best->bytes)) best = it;
            if (largest == idle_.end() || it->bytes > largest->bytes) largest = it;
        }
        if (best != idle_.end()) {
            lease.memory_ = std::move(best->memory);
            lease.bytes_ = best->bytes;
            idle_.erase(best);
            return lease;
        }
        if (largest != idle_.end()) {
            replaced = std::move(*largest);
            idle_.erase(largest);
        }
    }
    try {
        void* memory = ::operator new (static_cast<size_t>(wanted), std::align_val_t{kArenaAlignment});
        held_->fetch_add(wanted, std::memory_order_relaxed);
        // Should the count fail to be made, the deleter runs at once.
        lease.memory_ = std::shared_ptr<void>(memory, [held = held_, wanted](void* p) {
            ::operator delete (p, std::align_val_t{kArenaAlignment});
            held->fetch_sub(wanted, std::memory_order_relaxed);
        });
    } catch (const std::bad_alloc&) {
        // The arena it would have replaced waits again: what fitted in it still does.
        if (replaced.memory) giveBack(std::move(replaced.memory), replaced.bytes);
        throw;
    }
    lease.bytes_ = wanted;
    // Freed only now, outside the lock; the new arena's pages are not touched yet.
    replaced.memory.reset();
    return lease;
}

void ArenaCache::reserve(int64_t bytes) noexcept {
    try {
        const Lease lease = borrow(bytes);
    } catch (const std::bad_alloc&) {}
}

void ArenaCache::giveBack(std::shared_ptr<void> memory, int64_t bytes) {
    // A value placed in it still holds it: it goes with the last such value.
    if (memory.use_count() != 1) return;
    std::shared_ptr<void> dropped;  // freed once the lock is let go
    const std::lock_guard lock(mutex_);
    if (idle_.size() < bound_) {
        idle_.push_back({std::move(memory), bytes});
        return;
    }
    auto smallest =
        std::min_element(idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) { return a.bytes < b.bytes; });
    if (smallest == idle_.end() || smallest->bytes >= bytes) {
        dropped = std::move(memory);
        return;
    }
    dropped = std::exchange(smallest->memory, std::move(memory));
    smallest->bytes = bytes;
}

void ArenaCache::releaseIdle() {
    std::vector<Idle> idle;
    {
        const std::lock_guard lock(mutex_);
        idle.swap(idle_);
        idle_.reserve(bound_);
    }
}

ArenaCache::Figures ArenaCache::figures() const {
    const std::lock_guard lock(mutex_);
    Figures figures;
    figures.heldBytes = held_->load(std::memory_order_relaxed);
    figures.idle = idle_.size();
    for (const Idle& idle : idle_) figures.idleBytes += idle.bytes;
    return figures;
}

ArenaCache& ArenaCache::shared() {
    // Never destroyed: interpreters in static storage may give arenas back while the process exits.
    static ArenaCache* const cache = new ArenaCache();
    return *cache;
}

}  // namespace coreml::runtime
