#pragma once
// A plan belongs to one input-shape signature of a function: where each value an op of the body
// makes lives in one arena, the places of values no longer read taken again by later ones. A plan
// keeps no arena of its own: what an arena holds is dead once its prediction has handed its outputs
// and states on, so a prediction borrows one for as long as it runs (ArenaCache).
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/runtime/Tensor.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace coreml::runtime {

// Plans one function keeps; a new signature beyond them replaces the least recently used.
constexpr size_t kMaxPlans = 4;
constexpr int64_t kArenaAlignment = 64;
// The end of a value read after the last op: a function output or a state's new content.
constexpr int32_t kLivesToEnd = std::numeric_limits<int32_t>::max();

// A region of the arena: the storage of one value the body makes, and of the views of it.
struct PlanBlock {
    int64_t bytes = 0;
    int32_t start = 0;  // the op making it
    int32_t end = 0;    // the last op reading it or a view of it
    // Blocks of inputs of the element-wise op making it that have its shape and storage, read
    // whole from their start: the one dying at that op may lend its place.
    std::vector<int32_t> lenders;
    int64_t offset = 0;
    bool inPlace = false;  // holds its lender's value when its op starts: not cleared
    ElementType type = ElementType::fp32;
    Shape shape;
};

// How a result of an op of the body came to be, as its plan recorded it.
struct PlannedResult {
    enum class Origin : uint8_t { other, made, view };
    Origin origin = Origin::other;
    int32_t block = -1;  // made: its block; view: the block it sees
    ElementType type = ElementType::fp32;
    Shape shape;  // made: as the op asked
};

struct Plan {
    std::vector<Shape> signature;  // the inputs' shapes, parameter order; absent: {-1}
    std::vector<PlanBlock> blocks;
    std::vector<int32_t> firstResult;  // per op of the body: its results in `results`
    std::vector<PlannedResult> results;
    std::vector<int32_t> outputBlock;  // per function output: the block made for it, or -1
    std::vector<int32_t> parameterBlock;  // per parameter: the block its fp16 input is converted into, or -1
    int64_t arenaBytes = 0;
    uint64_t lastUsed = 0;
    // During a run: per block, the output backing it is written into instead of the arena.
    std::vector<std::shared_ptr<MLMultiArray>> backings;
};

// Places every block, a block's place free again after its end (a block may take the place of a
// lender dying at its op): in the order of the ops, each in the first free place that holds it, or the
// largest first, each at the lowest offset free while it lives, whichever arena is smaller (the
// second only for programs of up to a few thousand blocks); returns the arena's size.
int64_t layOutBlocks(std::vector<PlanBlock>& blocks);

// Fails (resourceLimit) when an arena of `bytes` is beyond `limit`, the bytes a prediction may hold
// (an arena is part of them).
void checkArenaBytes(int64_t bytes, int64_t limit);
// The op (its index in the body) whose block reaches highest in the laid-out arena: where an arena
// beyond the limit is refused. -1 without blocks.
int32_t opAtArenaTop(const std::vector<PlanBlock>& blocks);

// Arenas waiting between predictions, at most this many: one per prediction that ran at the same
// time as others, up to a few threads.
constexpr size_t kIdleArenas = 4;

// The arenas predictions borrow. A prediction takes the smallest waiting arena that holds its plan's,
// or a new one, which replaces the largest waiting one (too small for it). Models run one after another
// so hold about the largest arena any of them needs, not one per plan, and predictions running at the
// same time hold one each. Waiting arenas keep their pages, so that a prediction along a plan touches no
// new memory; beyond the bound the smallest go. Any thread may borrow and give back.
// Whenever no prediction runs, the largest arena waiting holds every plan reserved since the cache was
// last emptied: beyond the bound only the smallest go, and a waiting arena makes way only for a larger
// one, which waits in its place once its prediction ends. So a prediction that runs alone along a plan
// reserved when it was recorded never allocates, whatever other models did before or since.
class ArenaCache {
public:
    explicit ArenaCache(size_t idleBound = kIdleArenas);
    ~ArenaCache();
    ArenaCache(const ArenaCache&) = delete;
    ArenaCache& operator=(const ArenaCache&) = delete;

    // An arena borrowed until the lease ends. A value placed in it keeps it alive through owner():
    // an arena some value still holds when the lease ends is not lent again, and goes with that value.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        char* data() const { return static_cast<char*>(memory_.get()); }
        int64_t bytes() const { return bytes_; }
        const std::shared_ptr<void>& owner() const { return memory_; }

    private:
        friend class ArenaCache;
        ArenaCache* cache_ = nullptr;
        std::shared_ptr<void> memory_;
        int64_t bytes_ = 0;
    };

    // An arena of at least `bytes` (at least one byte), aligned to kArenaAlignment; its contents are
    // whatever its last borrower left. Throws std::bad_alloc when no memory is left for a new one.
    Lease borrow(int64_t bytes);
    // Leaves an arena of at least `bytes` waiting: the one that fits, or a new one in place of the
    // largest waiting. A full recording reserves its plan's, so that the next prediction along the plan
    // finds it. No memory left for it: nothing waits, and that prediction allocates it or fails.
    void reserve(int64_t bytes) noexcept;
    // Frees the waiting arenas.
    void releaseIdle();

    struct Figures {
        int64_t heldBytes = 0;  // arenas lent, waiting, or kept alive by values
        int64_t idleBytes = 0;
        size_t idle = 0;
    };
    Figures figures() const;

    // The process's, which predictions borrow from.
    static ArenaCache& shared();

private:
    struct Idle {
        std::shared_ptr<void> memory;
        int64_t bytes = 0;
    };
    void giveBack(std::shared_ptr<void> memory, int64_t bytes);

    const size_t bound_;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;  // its capacity made once: giving back allocates nothing
    // Shared with the arenas, which may outlive the cache when a value keeps one.
    std::shared_ptr<std::atomic<int64_t>> held_;
};

}  // namespace coreml::runtime
