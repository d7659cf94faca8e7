// Cost of the reductions at the sizes the front ends and decoders use them: the last axis of 2048 rows
// of 512 (a softmax-sized row), the middle axis of [8, 512, 256] (a mean over frames of each feature),
// and the whole of 4M elements (a normalisation over an hour of frames); on the calling thread alone
// and with the worker pool.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using coreml::runtime::Shape;
using coreml::runtime::kernels::ReduceOp;

std::vector<float> reduceBenchValues(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 37 % 64) - 32) / 32.0f;
    return v;
}

void runReduce(benchmark::State& state, ReduceOp op, const Shape& shape, std::vector<int64_t> axes) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    const auto x = reduceBenchValues(static_cast<size_t>(count));
    std::vector<float> out(static_cast<size_t>(count));
    // Argument 0: the kernels may use the worker pool.
    const coreml::runtime::kernels::KernelThreads threads(state.range(0) == 1);
    for (auto _ : state) {
        coreml::runtime::kernels::reduceFloat(op, x.data(), shape, axes, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ReduceSumLastAxis(benchmark::State& state) { runReduce(state, ReduceOp::sum, {2048, 512}, {1}); }
void BM_ReduceLogSumExpLastAxis(benchmark::State& state) { runReduce(state, ReduceOp::logSumExp, {2048, 512}, {1}); }
void BM_ReduceMaxLastAxis(benchmark::State& state) { runReduce(state, ReduceOp::max, {2048, 512}, {1}); }
void BM_ReduceMeanMiddleAxis(benchmark::State& state) { runReduce(state, ReduceOp::mean, {8, 512, 256}, {1}); }
void BM_ReduceMeanWhole(benchmark::State& state) { runReduce(state, ReduceOp::mean, {4 << 20}, {}); }

void BM_ArgmaxLastAxis(benchmark::State& state) {
    const auto x = reduceBenchValues(2048 * 512);
    std::vector<int32_t> out(2048);
    const coreml::runtime::kernels::KernelThreads threads(state.range(0) == 1);
    for (auto _ : state) {
        coreml::runtime::kernels::argExtremeFloat(true, x.data(), {2048, 512}, 1, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 2048 * 512);
}

BENCHMARK(BM_ReduceSumLastAxis)->Arg(0)->Arg(1);
BENCHMARK(BM_ReduceLogSumExpLastAxis)->Arg(0)->Arg(1);
BENCHMARK(BM_ReduceMaxLastAxis)->Arg(0)->Arg(1);
BENCHMARK(BM_ReduceMeanMiddleAxis)->Arg(0)->Arg(1);
BENCHMARK(BM_ReduceMeanWhole)->Arg(0)->Arg(1);
BENCHMARK(BM_ArgmaxLastAxis)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
