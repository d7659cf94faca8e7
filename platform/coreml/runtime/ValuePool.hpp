#pragma once
// Where the values of a recording pass live. The first prediction of each input shape makes every
// value on its own (its plan does not exist yet) and frees it after its last reader: through the C
// library, gigabytes of such blocks, each freed soon after, leave the process holding far more than
// it ever held at once (blocks of sizes that later values do not fit stay resident, and the library
// keeps what it got back). A pool takes its places from one reservation of address space instead,
// the smallest free place that fits first, places given back joined with their free neighbours: the
// pages it touches stay near the peak of the values held at once. The whole pages of a place given
// back go back to the system at once, while the pass runs as after it: resident memory follows the
// values held, not the highest the pool reached. When the pass ends the pool is closed and every
// page no value holds goes back to the system.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace coreml::runtime {

class ValuePool {
public:
    // A pool over `bytes` of address space (rounded up to whole pages), none of it memory yet; null
    // when the system refuses the reservation (values are then made on the heap).
    static std::shared_ptr<ValuePool> reserve(int64_t bytes);
    ~ValuePool();
    ValuePool(const ValuePool&) = delete;
    ValuePool& operator=(const ValuePool&) = delete;

    // A place of `bytes`, 64-byte aligned, holding whatever the pool's last value there left; null
    // when the reservation has no room for it or the pool is closed (the caller then uses the heap).
    // Any thread may take, at the same time as others take and give.
    void* take(int64_t bytes);
    // Gives back a place `take` handed out for `bytes`, with the whole pages it frees; any thread may.
    void give(void* place, int64_t bytes);
    // Ends the pass: no more places; the pages of the free ones go back to the system now.
    void close();

    // The highest byte of the reservation ever handed out: what the pool touched at most.
    int64_t highWater() const;
    // The most bytes held in places at once so far.
    int64_t peakInUse() const;

    // For benchmarks, process-wide, over the pools closed so far: the most bytes one held in places at
    // once (the live peak of a recording's values), and the most one touched.
    struct Peaks {
        int64_t inUse = 0;
        int64_t touched = 0;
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
    ValuePool(char* base, int64_t reserved) : base_(base), reserved_(reserved) {}
    // Gives the whole pages inside [offset, offset + bytes) back to the system.
    void release(int64_t offset, int64_t bytes) const;

    char* const base_;
    const int64_t reserved_;
    mutable std::mutex mutex_;
    std::vector<Gap> gaps_;  // free places below top_, by offset, none touching another
    int64_t top_ = 0;        // the end of the highest place in use
    int64_t committed_ = 0;  // the reservation made readable and writable so far
    int64_t highWater_ = 0;
    int64_t inUse_ = 0;
    int64_t peakInUse_ = 0;
    bool closed_ = false;
};

}  // namespace coreml::runtime
