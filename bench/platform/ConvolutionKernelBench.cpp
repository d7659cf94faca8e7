// Cost of the convolution kernels at the sizes of a speech encoder: a conformer module's pointwise
// (512 → 1024 channels) and depthwise (512 channels, kernel 31, `same`) convolutions over 1500 frames, and
// the first 3×3 stride-2 convolution of a subsampling front over 3000 frames of 80 features into 256
// channels, on the calling thread alone and with the worker pool.
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"

#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using coreml::runtime::kernels::ConvGeometry;

std::vector<float> benchValues(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 37 % 64) - 32) / 32.0f;
    return v;
}

void runConv(benchmark::State& state, const ConvGeometry& g) {
    const auto count = [](const auto& s) { return static_cast<size_t>(s[0] * s[1] * s[2]); };
    const auto x = benchValues(static_cast<size_t>(g.batch * g.inChannels) * count(g.in));
    const auto w = benchValues(static_cast<size_t>(g.outChannels * (g.inChannels / g.groups)) * count(g.kernel));
    const auto b = benchValues(static_cast<size_t>(g.outChannels));
    std::vector<float> y(static_cast<size_t>(g.batch * g.outChannels) * count(g.out));
    // Argument 1: the kernels may use the worker pool (as in a prediction, whatever the compute units).
    const coreml::runtime::kernels::KernelThreads threads(state.range(0) == 1);
    for (auto _ : state) {
        coreml::runtime::kernels::convFloat(x.data(), w.data(), b.data(), g, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    const double macs = static_cast<double>(g.batch * g.outChannels * (g.inChannels / g.groups)) *
                        static_cast<double>(count(g.out) * count(g.kernel));
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PointwiseConv(benchmark::State& state) {
    ConvGeometry g;
    g.inChannels = 512;
    g.outChannels = 1024;
    g.in = {1, 1, 1500};
    g.out = {1, 1, 1500};
    runConv(state, g);
}

void BM_DepthwiseConv31(benchmark::State& state) {
    ConvGeometry g;
    g.inChannels = g.outChannels = g.groups = 512;
    g.in = g.out = {1, 1, 1500};
    g.kernel = {1, 1, 31};
    g.padBefore = {0, 0, 15};
    runConv(state, g);
}

void BM_SubsamplingConv3x3Stride2(benchmark::State& state) {
    ConvGeometry g;
    g.inChannels = 1;
    g.outChannels = 256;
    g.in = {1, 3000, 80};
    g.out = {1, 1500, 40};
    g.kernel = {1, 3, 3};
    g.stride = {1, 2, 2};
    g.padBefore = {0, 1, 1};
    runConv(state, g);
}

BENCHMARK(BM_PointwiseConv)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthwiseConv31)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsamplingConv3x3Stride2)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
