#pragma once
// A persistent pool of worker threads and a parallel-for over independent index ranges, for work cut into
// many short pieces (the matrix products of one prediction): the threads are made once and wait between
// calls, looking for the next one for a few tens of microseconds before they sleep, and a call allocates
// nothing and wakes sleeping threads once, however many ranges it has. The calling thread takes pieces too, so a call
// made from inside a piece (or from a thread of the pool) still finishes when the other threads are busy.
#include <cstdint>
#include <type_traits>
#include <utility>

namespace platform {

// A borrowed callable `void(int64_t begin, int64_t end)`: it must outlive the call it is passed to.
class RangeBody {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RangeBody>)
        RangeBody(F& body)  // NOLINT(google-explicit-constructor): passed like a function reference
        : object_(static_cast<void*>(&body)),
          call_([](void* object, int64_t begin, int64_t end) { (*static_cast<F*>(object))(begin, end); }) {}

    void operator()(int64_t begin, int64_t end) const { call_(object_, begin, end); }

private:
    void* object_;
    void (*call_)(void*, int64_t, int64_t);
};

// The CPUs this process may run on (its affinity mask, so `taskset` bounds it), at least 1.
int processCpuCount();

class WorkerPool {
public:
    // `threads` counts the caller of a parallel-for as one: threads − 1 workers are started (none for 1).
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process's pool, started at first use: one thread per CPU of processCpuCount().
    static WorkerPool& shared();

    int threadCount() const { return threads_; }

    // Calls body(begin, end) for the ranges [i·chunk, min((i + 1)·chunk, count)) covering [0, count), each
    // once, spread over the pool's threads and the caller; returns when every range has run. Ranges must be
    // independent: they run in any order and at the same time. If a body throws, ranges not yet started are
    // skipped and the first exception is rethrown once the started ones have ended. Any number of threads
    // may call at the same time: the callers and the workers helping them are held to threadCount(), so a
    // caller that finds them all taken by callers (itself included) runs every range itself. Nothing is done
    // for count ≤ 0. In a forked child the caller runs every range.
    void parallelFor(int64_t count, int64_t chunk, RangeBody body);

private:
    struct Job;
    struct Shared;
    void work();
    static void runInOrder(int64_t count, int64_t chunk, RangeBody body);

    int threads_;
    Shared* shared_;
};

}  // namespace platform
