#pragma once
// What one prediction may take as a whole: the bytes of the values it holds at once and the element
// operations of the ops it runs. Within every per-tensor cap a program could still fill the machine
// (a loop whose variables double) or run for hours (a loop whose body does much work a million
// times); both are refused as the prediction runs, before the allocation or the work that would
// break the budget. Where work is charged, a stop the caller asked for ends the prediction as well.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace coreml::runtime {

// An op's element operations: the elements of the tensors it reads and of those it makes and,
// where each result sums over many inputs (products, convolutions, pools, attention, recurrent
// layers), the multiply-adds of those sums.
//
// Both limits stand far above the largest programs the hub's engines could give this runtime,
// counted as it holds values (fp16 as 4-byte floats):
// - a 600M-parameter transducer encoder (24 layers of width 1024, feed-forward 4096, 8 heads, 8x
//   subsampling) over a 30 min chunk, 22,500 frames, attending head by head: a few of a head's
//   22,500^2 score matrices (2 GB each) and the layer's other values (under 1 GB) at once, 6 GB;
//   0.6 G multiply-adds a frame in its layers' products (1.4e13), 2 x 22,500^2 x 1024 x 24 in
//   attention (2.5e13) and as much for the relative positions: 6e13 element operations;
// - a 1.5B-parameter decoder's prefill of 4,096 tokens (28 layers of width 1536, feed-forward 8960,
//   vocabulary 151,936): logits at every position (2.5 GB), a layer's scores and their softmax
//   (0.8 GB each) and the key-value caches, 5 GB; 1.5e9 x 4,096 multiply-adds and 1.4e12 in
//   attention, 8e12;
// - a diffusion pass (a UNet at 1024^2 pixels) or a vocoder over 30 s of audio: under 2 GB, 4e12.
// The engines themselves run 15 s windows and prompts of hundreds of tokens, a hundredth of these and
// less. 8 GiB holds the largest of them and a value at the single-tensor cap beside what it makes; a
// plan's arena is held to it as well. 1e15 element operations are 16 times the largest count, hours of
// work for this runtime: a model's configuration lowers it to what that model needs
// (MLModelConfiguration::maximumElementOperations), and the bytes are lowered to the room the process's
// predictions share (below) and by a model's configuration (MLModelConfiguration::maximumPredictionBytes).
constexpr int64_t kMaxLiveBytes = int64_t{8} << 30;
constexpr int64_t kMaxElementOperations = 1'000'000'000'000'000;

// The predictions of the process share one room: what they hold together stays within what the
// process may use (MemoryLimit.hpp), however many run at once. The room is read as each prediction
// starts and again whenever the bytes charged since the last reading add up to a quarter of what that
// reading left (at least kRoomStepBytes), and before a charge the last reading has no room for is
// refused: a prediction meets the memory the process took a moment before it started (another model's
// load, a decoded file), another prediction's values and a limit lowered while it runs, as a
// resourceLimit error rather than the kernel's kill. A reading counts the process's pages as used,
// among them the values the predictions hold: what their accounts hold and the process holds resident
// is added back, so that it counts once. What they have charged but not yet touched (what an op makes,
// until the next op starts; the untouched part of an arena) is room already given. Between two
// readings the predictions charge at most a quarter of the room the first left: a limit lowered to
// less than that above what the process holds can still end it.
constexpr int64_t kRoomStepBytes = int64_t{1} << 20;

// The place of a plan's arena that a run holds whole: its bytes from `data`.
struct ArenaCharge {
    const void* data = nullptr;
    int64_t bytes = 0;
};

class MemoryRoom;

// Memory a prediction keeps beyond its values and could give back at once (the free pages a pool of
// values keeps for the next value of their size): held in the prediction's account like its values,
// and given back when a charge would not fit beside it.
class ReclaimableMemory {
public:
    // Gives back to the system what it keeps and can give, releasing it from the account; the bytes.
    virtual int64_t reclaim() = 0;

protected:
    ~ReclaimableMemory() = default;
};

// The account of the prediction running on a thread. While it is open there, Tensor::make charges
// the bytes it allocates (given back when the storage is freed, on whatever thread; a run's pool of
// values charges the pages it keeps instead, ValuePool.hpp) and the elements it makes; the run charges
// the arena of the prediction's plan whole as it starts, the interpreter the copies of its outputs for
// the caller, each op's inputs and each place of the arena it hands out; a kernel charges the
// multiply-adds it is about to do and holds the scratch it grows. A charge beyond the prediction's
// limit or beyond the process's room fails (RuntimeFailure, resourceLimit) and counts nothing. The
// charges every op makes are a few adds and compares each. Each op and each loop iteration also looks
// at the stop: once it is requested the prediction fails (RuntimeFailure, predictionCancelled) before
// its next op.
//
// The ranges a kernel spreads over the worker pool charge the prediction that asked for them
// (Ranges below): their bytes through the same account, their work each on its own.
class PredictionBudget {
public:
    // The budget open on the calling thread, or null (at load); and who owns it, for the storage that
    // gives bytes back to it later.
    static PredictionBudget* current();
    static const std::shared_ptr<PredictionBudget>* currentOwner();

    PredictionBudget();
    ~PredictionBudget();
    PredictionBudget(const PredictionBudget&) = delete;
    PredictionBudget& operator=(const PredictionBudget&) = delete;

    // A run of a function's body starts (a prediction, or a run again when the values did not come
    // where its plan put them): no element operations yet (bytes still held stay held), the caller's
    // stop, and the bytes it may hold: `liveBytes` (a model's caps), kMaxLiveBytes and the share of
    // the process's room the other predictions leave it, read now. `arena`, the plan's arena the run
    // takes, is charged whole now, its pages the process holds already counted once. Fails
    // (resourceLimit) when the arena does not fit; the run must still end (endRun).
    void start(int64_t liveBytes, int64_t elementOperations, std::stop_token stop = {}, ArenaCharge arena = {});

    void chargeBytes(int64_t bytes) {
        if (!tryChargeBytes(bytes)) chargeReclaiming(bytes);
    }
    // As chargeBytes without failing, and without asking the reclaimable memory: false when the bytes
    // do not fit (nothing is charged then).
    bool tryChargeBytes(int64_t bytes);
    void releaseBytes(int64_t bytes);
    // What a charge that does not fit asks to give back before it fails (a run's pool of values), or
    // null; it must stay alive while it is set.
    void setReclaimable(ReclaimableMemory* memory) { reclaimable_.store(memory, std::memory_order_release); }

    // Kernel scratch grown for this run (ops/KernelSupport.hpp): charged like a value and held in the
    // account until the scratch shrinks or the run ends (endRun), whichever comes first; the scratch
    // itself outlives the run, and the next run's reading of the limit counts it. `run` names the run
    // the bytes were held for: a release for an ended run releases nothing.
    void holdScratch(int64_t bytes);
    void releaseScratch(int64_t bytes, uint64_t run);
    uint64_t run() const { return run_.load(std::memory_order_acquire); }
    // The run ends: its arena and the scratch it held leave the account.
    void endRun();
    // `elements` operations (0 or more).
    void chargeWork(int64_t elements) {
        Work work = workHere();
        if (elements > work.limit - work.done) failWork();
        work.done += elements;
    }
    // `elements` times `perElement` operations (both 0 or more).
    void chargeWork(int64_t elements, int64_t perElement);
    // Before an op runs: the stop, then what it reads. What the ops before it charged they have
    // written by now: the room takes it as resident from here on.
    void chargeOp(int64_t read) {
        checkStop();
        if (unsettled_.load(std::memory_order_relaxed) != 0) settle();
        chargeWork(read);
    }
    // Fails the prediction when its stop was requested (an iteration of a loop looks here).
    void checkStop() const {
        if (stop_.stop_requested()) failStopped();
    }
    // What the prediction has charged so far: element operations (those of a kernel's ranges once they
    // have ended), and the bytes it holds.
    int64_t elementOperations() const { return work_; }
    int64_t liveBytes() const { return live_.load(std::memory_order_relaxed); }
    // The bytes the prediction may hold, fixed when it started (the process's room, read again as it
    // runs, may leave it less).
    int64_t liveLimit() const { return liveLimit_; }
    // What the accounts of the process's predictions hold together now.
    static int64_t heldInProcess();

    // Opens `budget` on this thread until the end of the scope; the one open before comes back.
    class Open {
    public:
        explicit Open(const std::shared_ptr<PredictionBudget>& budget);
        ~Open();
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        const std::shared_ptr<PredictionBudget>* previous_;
    };

private:
    // The work one range has done, and what it may do.
    struct RangeWork {
        int64_t done = 0;
        int64_t limit = 0;
    };
    static inline thread_local RangeWork* runningRange = nullptr;

public:
    // The ranges of one kernel call, which may run on the worker pool at once, charging the budget
    // open on the calling thread (none: they charge nothing). Each range opens that budget on the
    // thread that runs it, so that the values it makes are the prediction's; a stop asked for ends
    // the call at the next range to start, as it ends the prediction at its next op. The work of a
    // range is summed on its own, no thread writing what another reads, and held to what the
    // prediction had left when the call began; the caller adds the sums when the ranges end, and the
    // prediction fails there if together they passed its limit. A call's ranges thus do no more than
    // their number times the work that was left, and the prediction ends with the call.
    class Ranges {
    public:
        Ranges();
        ~Ranges();
        Ranges(const Ranges&) = delete;
        Ranges& operator=(const Ranges&) = delete;

        // Around the body of one range, on the thread that runs it. Fails as a cancelled prediction,
        // before the body runs, once the stop is requested.
        class Range {
        public:
            explicit Range(Ranges& ranges);
            ~Range();
            Range(const Range&) = delete;
            Range& operator=(const Range&) = delete;

        private:
            Ranges& ranges_;
            const std::shared_ptr<PredictionBudget>* previousBudget_;
            RangeWork* previousWork_;
            RangeWork work_;
        };

        // After every range has ended: adds their work to the prediction's (fails beyond its limit).
        // Not called (a range failed), the destructor adds it without a check.
        void end();

    private:
        const std::shared_ptr<PredictionBudget>* owner_;
        int64_t allowed_ = 0;
        std::atomic<int64_t> done_{0};
        bool ended_ = false;
    };

private:
    // The work account charges go to on this thread: the prediction's, or that of the range it runs.
    struct Work {
        int64_t& done;
        int64_t limit;
    };
    Work workHere() {
        if (RangeWork* range = runningRange) return {range->done, range->limit};
        return {work_, workLimit_};
    }

    friend class MemoryRoom;

    void chargeReclaiming(int64_t bytes);
    void settle();
    [[noreturn]] void failBytes(int64_t held, int64_t bytes) const;
    [[noreturn]] void failWork() const;
    [[noreturn]] static void failStopped();

    std::atomic<int64_t> live_{0};
    // Charged since the op running began: not written yet, so not yet among what a reading of the
    // room sees held (MemoryRoom).
    std::atomic<int64_t> unsettled_{0};
    // The run's arena, charged whole while the run lasts; and the budgets of the process, each in the
    // room's list (both under the room's lock).
    ArenaCharge arena_;
    PredictionBudget* previousInRoom_ = nullptr;
    PredictionBudget* nextInRoom_ = nullptr;
    std::atomic<ReclaimableMemory*> reclaimable_{nullptr};
    std::mutex scratchMutex_;
    int64_t scratch_ = 0;  // held for the run by its scratch
    std::atomic<uint64_t> run_{0};
    int64_t liveLimit_ = kMaxLiveBytes;
    int64_t work_ = 0;
    int64_t workLimit_ = kMaxElementOperations;
    std::stop_token stop_;
};

}  // namespace coreml::runtime
