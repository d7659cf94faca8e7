#include "platform/concurrency/WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

int processCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

// One parallel-for, living on its caller's stack. Pieces are claimed through `next`; `active` counts the
// workers that may still touch the job, so the caller returns only once none can.
struct WorkerPool::Job {
    RangeBody body;
    int64_t count = 0;
    int64_t chunk = 1;
    int64_t pieces = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> finished{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // guarded by Shared::mutex
    int active = 0;            // guarded by Shared::mutex
    bool queued = false;       // guarded by Shared::mutex
    Job* following = nullptr;  // guarded by Shared::mutex

    Job(RangeBody b, int64_t n, int64_t c) : body(b), count(n), chunk(c), pieces((n + c - 1) / c) {}
    bool exhausted() const { return next.load(std::memory_order_relaxed) >= pieces; }
};

struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable work;  // a job was queued, or the pool stops
    std::condition_variable done;  // a job's last worker left it
    Job* first = nullptr;
    Job* last = nullptr;
    bool stopping = false;
    std::vector<std::thread> threads;
    // A forked child has none of the threads, and the mutex may have been held by one of them at the fork.
    pid_t owner = getpid();

    void enqueue(Job& job) {
        job.queued = true;
        if (last)
            last->following = &job;
        else
            first = &job;
        last = &job;
    }
    void unlink(Job& job) {
        if (!job.queued) return;
        job.queued = false;
        Job* previous = nullptr;
        for (Job* j = first; j != &job; j = j->following) previous = j;
        (previous ? previous->following : first) = job.following;
        if (last == &job) last = previous;
        job.following = nullptr;
    }

    void runPieces(Job& job) {
        for (;;) {
            const int64_t piece = job.next.fetch_add(1, std::memory_order_relaxed);
            if (piece >= job.pieces) return;
            if (!job.failed.load(std::memory_order_relaxed)) {
                const int64_t begin = piece * job.chunk;
                try {
                    job.body(begin, std::min(job.count, begin + job.chunk));
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!job.error) job.error = std::current_exception();
                    job.failed.store(true, std::memory_order_relaxed);
                }
            }
            job.finished.fetch_add(1, std::memory_order_acq_rel);
        }
    }
};

WorkerPool::WorkerPool(int threads) : threads_(std::max(threads, 1)), shared_(new Shared) {
    for (int i = 1; i < threads_; ++i) shared_->threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->work.notify_all();
    for (auto& thread : shared_->threads) thread.join();
    delete shared_;
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: a prediction on another thread may still be using it while the process exits.
    static WorkerPool* pool = new WorkerPool(processCpuCount());
    return *pool;
}

void WorkerPool::work() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&s] { return s.stopping || s.first != nullptr; });
        if (s.stopping) return;
        Job& job = *s.first;
        ++job.active;
        lock.unlock();
        s.runPieces(job);
        lock.lock();
        s.unlink(job);  // every piece is claimed now
        if (--job.active == 0 && job.finished.load(std::memory_order_acquire) == job.pieces) s.done.notify_all();
    }
}

void WorkerPool::parallelFor(int64_t count, int64_t chunk, RangeBody body) {
    if (count <= 0) return;
    chunk = std::max<int64_t>(chunk, 1);
    if (threads_ == 1 || chunk >= count || getpid() != shared_->owner) {
        for (int64_t begin = 0; begin < count; begin += chunk) body(begin, std::min(count, begin + chunk));
        return;
    }
    Shared& s = *shared_;
    Job job(body, count, chunk);
    {
        std::lock_guard lock(s.mutex);
        s.enqueue(job);
    }
    const int64_t helpers = std::min<int64_t>(job.pieces - 1, threads_ - 1);
    for (int64_t i = 0; i < helpers; ++i) s.work.notify_one();
    s.runPieces(job);
    std::unique_lock lock(s.mutex);
    s.unlink(job);
    s.done.wait(lock, [&job] { return job.active == 0 && job.finished.load(std::memory_order_acquire) == job.pieces; });
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace platform
