// Cost of the worker pool's parallel-for when one or two threads call it at once, as the sidecar's two
// streaming recognisers do during a capture: each caller runs many short calls of a few microseconds a
// range, like the ops of one prediction. Each row runs in a child bound to the first CPUs of the mask, with
// a pool of one thread per CPU, and reports the wall time of one caller's call and the CPU time of a call.
#include "bench/platform/BenchRun.hpp"
#include "platform/concurrency/WorkerPool.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kPieces = 8;
constexpr int64_t kPieceFloats = 4096;
constexpr int kCalls = 4000;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One caller's stream of calls, each summing the squares of kPieces slices of its own buffer.
void callStream(platform::WorkerPool& pool) {
    std::vector<float> values(kPieces * kPieceFloats);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) / 97.0f;
    std::vector<float> sums(kPieces);
    auto body = [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            float sum = 0;
            const float* slice = values.data() + p * kPieceFloats;
            for (int64_t i = 0; i < kPieceFloats; ++i) sum += slice[i] * slice[i];
            sums[static_cast<size_t>(p)] = sum;
        }
    };
    for (int call = 0; call < kCalls; ++call) {
        pool.parallelFor(kPieces, 1, body);
        benchmark::DoNotOptimize(sums.data());
    }
}

// Arguments: the CPUs the child is bound to, the callers at once.
void BM_ConcurrentCallers(benchmark::State& state) {
    const int cpus = static_cast<int>(state.range(0));
    const int callers = static_cast<int>(state.range(1));
    double wallPerCall = 0, cpuPerCall = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const bool ran = benchrun::inChildOnCpus(cpus, [&] {
            platform::WorkerPool pool(platform::processCpuCount());
            const double cpuStart = processCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            {
                std::vector<std::jthread> threads;
                for (int c = 0; c < callers; ++c) threads.emplace_back([&pool] { callStream(pool); });
            }
            const double figures[2] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                       processCpuSeconds() - cpuStart};
            if (write(fds[1], figures, sizeof figures) != sizeof figures) throw std::runtime_error("write");
        });
        close(fds[1]);
        double figures[2] = {0, 0};
        const bool read_ = read(fds[0], figures, sizeof figures) == sizeof figures;
        close(fds[0]);
        if (!ran || !read_) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(figures[0]);
        wallPerCall += figures[0] / kCalls;
        cpuPerCall += figures[1] / (kCalls * callers);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["wall_us_per_call"] = wallPerCall / runs * 1e6;
    state.counters["cpu_us_per_call"] = cpuPerCall / runs * 1e6;
    state.SetLabel("load " + benchrun::loadAverage());
}

BENCHMARK(BM_ConcurrentCallers)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({8, 1})
    ->Args({8, 2})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
