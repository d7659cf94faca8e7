#include "platform/concurrency/WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace {

// How long a thread that ran out of work keeps looking for more before it sleeps (a worker), or keeps
// checking that the workers have left its job before it waits to be told (a caller). The ops of one
// prediction follow each other within microseconds: a worker still looking takes the next op's ranges
// without the cost of being woken, and the caller of a short op returns without a sleep of its own. On a
// machine busy with other work the spin is short enough to give the CPU back soon.
constexpr auto kSpin = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `ready()` or kSpin has passed; whether it became ready.
template <class Ready>
bool spinUntil(Ready ready) {
    const auto giveUp = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1;; ++i) {
        if (ready()) return true;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= giveUp) return ready();
    }
}

}  // namespace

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
    std::atomic<int> active{0};  // raised under Shared::mutex, lowered without it
    std::exception_ptr error;    // guarded by Shared::mutex
    bool queued = false;         // guarded by Shared::mutex
    Job* following = nullptr;    // guarded by Shared::mutex

    Job(RangeBody b, int64_t n, int64_t c) : body(b), count(n), chunk(c), pieces((n + c - 1) / c) {}
    bool exhausted() const { return next.load(std::memory_order_relaxed) >= pieces; }
    bool left() const {
        return active.load(std::memory_order_acquire) == 0 && finished.load(std::memory_order_acquire) == pieces;
    }
};

struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable work;  // a job was queued, or the pool stops
    std::condition_variable done;  // a job's last worker left it
    std::condition_variable ready;  // a worker started
    int started = 0;                // guarded by mutex
    Job* first = nullptr;
    Job* last = nullptr;
    bool stopping = false;
    int sleeping = 0;               // workers waiting on `work`; guarded by mutex
    std::atomic<int> queued{0};     // jobs in the queue, read by spinning workers without the mutex
    std::atomic<bool> stop{false};  // `stopping`, for spinning workers
    // Calls in progress from threads that are not the pool's own, each counted once however deeply it
    // nests, and the workers inside a job: callers and busy workers together should not outnumber the
    // pool's threads (its CPUs), or a thread holding a piece another waits for is descheduled for a slice.
    std::atomic<int> callers{0};
    int busy = 0;  // guarded by mutex
    int threads = 1;
    std::vector<std::thread> workers;
    // A forked child has none of the threads, and the mutex may have been held by one of them at the fork.
    pid_t owner = getpid();

    void enqueue(Job& job) {
        job.queued = true;
        if (last)
            last->following = &job;
        else
            first = &job;
        last = &job;
        queued.fetch_add(1, std::memory_order_release);
    }
    void unlink(Job& job) {
        if (!job.queued) return;
        job.queued = false;
        Job* previous = nullptr;
        for (Job* j = first; j != &job; j = j->following) previous = j;
        (previous ? previous->following : first) = job.following;
        if (last == &job) last = previous;
        job.following = nullptr;
        queued.fetch_sub(1, std::memory_order_relaxed);
    }

    // Whether all the pool's threads are taken by callers, so that a worker taking a piece or a thread
    // spinning would only take a CPU from one of them.
    bool crowded() const { return callers.load(std::memory_order_relaxed) >= threads; }
    // Whether one more worker may join a queued job; under mutex.
    bool mayHelp() const { return busy < threads - callers.load(std::memory_order_relaxed); }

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

namespace {
// The pool whose caller count includes this thread's call in progress, or whose worker this thread is.
thread_local const void* countedBy = nullptr;
}  // namespace

WorkerPool::WorkerPool(int threads) : threads_(std::max(threads, 1)), shared_(new Shared) {
    shared_->threads = threads_;
    for (int i = 1; i < threads_; ++i) shared_->workers.emplace_back([this] { work(); });
    // Made, the pool's threads have all started: a process that forks afterwards never forks while one
    // of them is still starting, inside the allocator (a child would wait for its lock for ever).
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [this] { return shared_->started == threads_ - 1; });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->stop.store(true);
    }
    shared_->work.notify_all();
    for (auto& thread : shared_->workers) thread.join();
    delete shared_;
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: a prediction on another thread may still be using it while the process exits.
    static WorkerPool* pool = new WorkerPool(processCpuCount());
    return *pool;
}

void WorkerPool::work() {
    Shared& s = *shared_;
    countedBy = shared_;
    {
        const std::lock_guard lock(s.mutex);
        ++s.started;
    }
    s.ready.notify_all();
    for (;;) {
        spinUntil([&s] {
            return s.queued.load(std::memory_order_acquire) > 0 || s.stop.load(std::memory_order_relaxed) ||
                   s.crowded();
        });
        std::unique_lock lock(s.mutex);
        // A worker held back while the callers fill the pool is woken by the next job queued after they
        // have thinned: the callers run their own pieces meanwhile.
        if (!s.stopping && (s.first == nullptr || !s.mayHelp())) {
            ++s.sleeping;
            s.work.wait(lock, [&s] { return s.stopping || (s.first != nullptr && s.mayHelp()); });
            --s.sleeping;
        }
        if (s.stopping) return;
        Job& job = *s.first;
        job.active.fetch_add(1, std::memory_order_relaxed);
        ++s.busy;
        lock.unlock();
        s.runPieces(job);
        lock.lock();
        s.unlink(job);  // every piece is claimed now
        --s.busy;
        lock.unlock();
        // The caller may return as soon as this is seen: the job is not touched after it. The lock taken
        // to notify orders it before a caller that found the job unfinished starts to wait.
        if (job.active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            lock.lock();
            lock.unlock();
            s.done.notify_all();
        }
    }
}

void WorkerPool::runInOrder(int64_t count, int64_t chunk, RangeBody body) {
    for (int64_t begin = 0; begin < count; begin += chunk) body(begin, std::min(count, begin + chunk));
}

void WorkerPool::parallelFor(int64_t count, int64_t chunk, RangeBody body) {
    if (count <= 0) return;
    chunk = std::max<int64_t>(chunk, 1);
    Shared& s = *shared_;
    if (threads_ == 1 || getpid() != s.owner) {
        runInOrder(count, chunk, body);
        return;
    }
    // Counted once per outermost call of a thread that is not the pool's own (even one that runs alone:
    // it holds a CPU all the same).
    struct Counted {
        Shared& s;
        const void* previous;
        bool counts;
        int callers;  // this one included
        explicit Counted(Shared& pool) : s(pool), previous(countedBy), counts(previous != &pool) {
            callers = counts ? s.callers.fetch_add(1, std::memory_order_relaxed) + 1
                             : s.callers.load(std::memory_order_relaxed);
            if (counts) countedBy = &pool;
        }
        ~Counted() {
            if (!counts) return;
            countedBy = previous;
            s.callers.fetch_sub(1, std::memory_order_relaxed);
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    } counted(s);
    // Callers already filling the pool's threads: a worker joining would take a CPU from one of them.
    const int64_t helpers = std::min<int64_t>((count - 1) / chunk, threads_ - counted.callers);
    if (helpers <= 0) {
        runInOrder(count, chunk, body);
        return;
    }
    Job job(body, count, chunk);
    int sleeping = 0;
    {
        std::lock_guard lock(s.mutex);
        s.enqueue(job);
        sleeping = s.sleeping;
    }
    // Workers still looking for work take the job unbidden; sleeping ones get one wake for the whole batch.
    if (sleeping > 0) {
        if (helpers == 1)
            s.work.notify_one();
        else
            s.work.notify_all();
    }
    s.runPieces(job);
    std::unique_lock lock(s.mutex);
    s.unlink(job);
    lock.unlock();
    // While callers fill the pool, the CPU a spin takes is the one the worker still in this job needs.
    if (s.crowded() || !spinUntil([&job] { return job.left(); })) {
        lock.lock();
        s.done.wait(lock, [&job] { return job.left(); });
        lock.unlock();
    }
    // Failures are recorded under the mutex before their piece counts as finished.
    if (job.failed.load(std::memory_order_acquire)) {
        lock.lock();
        const std::exception_ptr error = job.error;
        lock.unlock();
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace platform
