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

// Beyond this many blocks an arena is laid out in the order of the ops alone: laying the largest
// first compares every block with every other.
constexpr size_t kBlocksLaidBySize = size_t{1} << 13;

// Which block takes the place of which lender: one dying at the op that makes it, of its size, lent
// once. Per block its lender, or -1. Ends before starts become the starts.
std::vector<int32_t> lendPlaces(std::vector<PlanBlock>& blocks) {
    std::vector<int32_t> lender(blocks.size(), -1);
    std::vector<uint8_t> lent(blocks.size(), 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
        PlanBlock& block = blocks[b];
        block.end = std::max(block.end, block.start);
        block.inPlace = false;
        for (int32_t from : block.lenders) {
            const PlanBlock& other = blocks[static_cast<size_t>(from)];
            if (static_cast<size_t>(from) >= b || other.end != block.start || lent[static_cast<size_t>(from)] ||
                rounded(other.bytes) != rounded(block.bytes))
                continue;
            lent[static_cast<size_t>(from)] = 1;
            lender[b] = from;
            block.inPlace = true;
            break;
        }
    }
    return lender;
}

// In the order of the ops, each block in the first free place that holds it (or its lender's), a place
// free again after its last reader; the offsets into `offsets`, the arena's size returned.
int64_t layOutInOrder(const std::vector<PlanBlock>& blocks, const std::vector<int32_t>& lender,
                      std::vector<int64_t>& offsets) {
    struct Gap {
        int64_t offset, bytes;
    };
    std::vector<Gap> gaps;  // by offset
    int64_t top = 0;
    const auto release = [&](size_t b) {
        const int64_t bytes = rounded(blocks[b].bytes);
        if (bytes == 0) return;
        auto at = std::lower_bound(gaps.begin(), gaps.end(), offsets[b],
                                   [](const Gap& gap, int64_t offset) { return gap.offset < offset; });
        at = gaps.insert(at, Gap{offsets[b], bytes});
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
    for (int32_t from : lender)
        if (from >= 0) lent[static_cast<size_t>(from)] = 1;
    std::vector<std::pair<int32_t, int32_t>> ends;  // (end, block)
    for (size_t b = 0; b < blocks.size(); ++b) ends.emplace_back(blocks[b].end, static_cast<int32_t>(b));
    std::sort(ends.begin(), ends.end());
    size_t nextEnd = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        // Blocks whose last reader came before this op are free for its results; a lent one's place
        // goes on with its borrower.
        while (nextEnd < ends.size() && ends[nextEnd].first < blocks[b].start) {
            const auto freed = static_cast<size_t>(ends[nextEnd++].second);
            if (!lent[freed]) release(freed);
        }
        if (lender[b] >= 0) {
            offsets[b] = offsets[static_cast<size_t>(lender[b])];
            continue;
        }
        const int64_t bytes = rounded(blocks[b].bytes);
        auto gap = std::find_if(gaps.begin(), gaps.end(), [&](const Gap& g) { return g.bytes >= bytes; });
        if (bytes == 0) {
            offsets[b] = 0;
        } else if (gap != gaps.end()) {
            offsets[b] = gap->offset;
            gap->offset += bytes;
            gap->bytes -= bytes;
            if (gap->bytes == 0) gaps.erase(gap);
        } else {
            // The last gap, when it reaches the top, grows into the new place.
            if (!gaps.empty() && gaps.back().offset + gaps.back().bytes == top) {
                top = gaps.back().offset;
                gaps.pop_back();
            }
            offsets[b] = top;
            if (bytes > std::numeric_limits<int64_t>::max() - top)
                failMalformed("the values of one prediction overflow");
            top += bytes;
        }
    }
    return top;
}

// Each chain of blocks lent one to the next as one block living from the first's op to the last's last
// reader; the largest laid first, each at the lowest offset where no chain placed before it lives at the
// same time. The offsets into `offsets`, the arena's size returned.
int64_t layOutBySize(const std::vector<PlanBlock>& blocks, const std::vector<int32_t>& lender,
                     std::vector<int64_t>& offsets) {
    struct Chain {
        int64_t bytes = 0, offset = 0;
        int32_t start = 0, end = 0;
    };
    std::vector<int32_t> chainOf(blocks.size());
    std::vector<Chain> chains;
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (lender[b] >= 0) {
            chainOf[b] = chainOf[static_cast<size_t>(lender[b])];
            Chain& chain = chains[static_cast<size_t>(chainOf[b])];
            chain.end = std::max(chain.end, blocks[b].end);
            continue;
        }
        chainOf[b] = static_cast<int32_t>(chains.size());
        chains.push_back({rounded(blocks[b].bytes), 0, blocks[b].start, blocks[b].end});
    }
    std::vector<size_t> order(chains.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return chains[a].bytes > chains[b].bytes; });
    std::vector<size_t> placed;
    std::vector<std::pair<int64_t, int64_t>> taken;  // (offset, end) of the placed chains living at once
    int64_t top = 0;
    for (size_t c : order) {
        Chain& chain = chains[c];
        if (chain.bytes == 0) continue;
        taken.clear();
        for (size_t p : placed)
            if (chains[p].start <= chain.end && chain.start <= chains[p].end)
                taken.emplace_back(chains[p].offset, chains[p].offset + chains[p].bytes);
        std::sort(taken.begin(), taken.end());
        int64_t offset = 0;
        for (const auto& [from, to] : taken) {
            if (from - offset >= chain.bytes) break;
            offset = std::max(offset, to);
        }
        chain.offset = offset;
        if (chain.bytes > std::numeric_limits<int64_t>::max() - offset)
            failMalformed("the values of one prediction overflow");
        top = std::max(top, offset + chain.bytes);
        placed.push_back(c);
    }
    for (size_t b = 0; b < blocks.size(); ++b) offsets[b] = chains[static_cast<size_t>(chainOf[b])].offset;
    return top;
}

}  // namespace

int64_t layOutBlocks(std::vector<PlanBlock>& blocks) {
    const std::vector<int32_t> lender = lendPlaces(blocks);
    std::vector<int64_t> inOrder(blocks.size(), 0);
    int64_t top = layOutInOrder(blocks, lender, inOrder);
    if (blocks.size() <= kBlocksLaidBySize) {
        std::vector<int64_t> bySize(blocks.size(), 0);
        if (const int64_t sized = layOutBySize(blocks, lender, bySize); sized < top) {
            top = sized;
            inOrder.swap(bySize);
        }
    }
    for (size_t b = 0; b < blocks.size(); ++b) blocks[b].offset = inOrder[b];
    return top;
}

void checkArenaBytes(int64_t bytes, int64_t limit) {
    if (bytes > limit)
        failBeyondLimit("the values of one prediction would take " + std::to_string(bytes) +
                      " bytes at once, beyond the limit of " + std::to_string(limit) + " bytes");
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
