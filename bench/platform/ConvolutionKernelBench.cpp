// Cost of the convolution kernels at the sizes of a speech encoder: a conformer module's pointwise
// (512 → 1024 channels) and depthwise (512 channels, kernel 31, `same`) convolutions over 1500 frames, and
// the first 3×3 stride-2 convolution of a subsampling front over 3000 frames of 80 features into 256
// channels; and at those of a speech synthesiser's vocoder: a decoder's convolution of kernel 3 from 1090
// to 1024 channels over 820 frames, the generator's dilated convolutions of kernel 11 over its longest
// signals (256 channels over 8200 samples, 128 over 49,200) and its first transposed convolution (512 to
// 256 channels, kernel 20, stride 10, over 820 frames); on the calling thread alone and with the worker pool.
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

// A convolution, or with `transposed` a transposed one (weight [Cin, Cout, *K]: each input position
// scatters into the outputs).
void runConv(benchmark::State& state, const ConvGeometry& g, bool transposed = false) {
    const auto count = [](const auto& s) { return static_cast<size_t>(s[0] * s[1] * s[2]); };
    const auto x = benchValues(static_cast<size_t>(g.batch * g.inChannels) * count(g.in));
    const auto w = benchValues(static_cast<size_t>(g.outChannels * (g.inChannels / g.groups)) * count(g.kernel));
    const auto b = benchValues(static_cast<size_t>(g.outChannels));
    std::vector<float> y(static_cast<size_t>(g.batch * g.outChannels) * count(g.out));
    // Argument 1: the kernels may use the worker pool (as in a prediction, whatever the compute units).
    const coreml::runtime::kernels::KernelThreads threads(state.range(0) == 1);
    for (auto _ : state) {
        if (transposed)
            coreml::runtime::kernels::convTransposeFloat(x.data(), w.data(), b.data(), g, y.data());
        else
            coreml::runtime::kernels::convFloat(x.data(), w.data(), b.data(), g, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    const double macs = static_cast<double>(g.batch * g.outChannels * (g.inChannels / g.groups)) *
                        static_cast<double>(count(transposed ? g.in : g.out) * count(g.kernel));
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

void BM_DecoderConv3(benchmark::State& state) {
    ConvGeometry g;
    g.inChannels = 1090;
    g.outChannels = 1024;
    g.in = g.out = {1, 1, 820};
    g.kernel = {1, 1, 3};
    g.padBefore = {0, 0, 1};
    runConv(state, g);
}

void generatorConv(benchmark::State& state, int64_t channels, int64_t length) {
    ConvGeometry g;
    g.inChannels = g.outChannels = channels;
    g.in = g.out = {1, 1, length};
    g.kernel = {1, 1, 11};
    g.dilation = {1, 1, 3};
    g.padBefore = {0, 0, 15};
    runConv(state, g);
}
void BM_GeneratorConv11x256(benchmark::State& state) { generatorConv(state, 256, 8200); }
void BM_GeneratorConv11x128(benchmark::State& state) { generatorConv(state, 128, 49200); }

void BM_GeneratorUpsampling(benchmark::State& state) {
    ConvGeometry g;
    g.inChannels = 512;
    g.outChannels = 256;
    g.in = {1, 1, 820};
    g.out = {1, 1, 8200};
    g.kernel = {1, 1, 20};
    g.stride = {1, 1, 10};
    g.padBefore = {0, 0, 5};
    runConv(state, g, true);
}

BENCHMARK(BM_PointwiseConv)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthwiseConv31)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsamplingConv3x3Stride2)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderConv3)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratorConv11x256)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratorConv11x128)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratorUpsampling)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
