// Cost of the recurrent kernels at the sizes of the recognisers' prediction networks: one step of an
// LSTM layer of 640 (a transducer's decoder, batch 1, the latency that counts per emitted token), and one
// direction of an encoder layer: 100 steps of 256 over 80 features; on the calling thread alone and with
// the worker pool.
#include "platform/coreml/runtime/ops/RecurrentKernels.hpp"

#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using coreml::runtime::kernels::LstmSettings;
using coreml::runtime::kernels::LstmWeights;
using coreml::runtime::kernels::RecurrentGeometry;
using coreml::runtime::kernels::RecurrentSequenceOut;

std::vector<float> recurrentBenchValues(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(static_cast<int>(i * 37 % 64) - 32) / 32.0f;
    return v;
}

void runLstm(benchmark::State& state, const RecurrentGeometry& g, bool sequence) {
    const auto n = [](int64_t v) { return static_cast<size_t>(v); };
    const auto x = recurrentBenchValues(n(g.steps * g.batch * g.input), 1.0f);
    const auto wi = recurrentBenchValues(n(4 * g.hidden * g.input), 0.05f);
    const auto wh = recurrentBenchValues(n(4 * g.hidden * g.hidden), 0.05f);
    const auto b = recurrentBenchValues(n(4 * g.hidden), 0.1f);
    std::vector<float> h(n(g.batch * g.hidden)), c(h.size()), scratch(8 * h.size());
    std::vector<float> out(sequence ? n(g.steps * g.batch * g.hidden) : 0);
    const LstmWeights w{wi.data(), wh.data(), b.data(), nullptr};
    // Argument 1: the kernels may use the worker pool (as in a prediction, whatever the compute units).
    const coreml::runtime::kernels::KernelThreads threads(state.range(0) == 1);
    for (auto _ : state) {
        coreml::runtime::kernels::lstmDirection(x.data(), g, w, LstmSettings{}, false, h.data(), c.data(),
                                                RecurrentSequenceOut{sequence ? out.data() : nullptr, g.hidden, 0},
                                                scratch.data());
        benchmark::DoNotOptimize(h.data());
    }
    const double macs =
        static_cast<double>(g.steps * g.batch) * static_cast<double>(4 * g.hidden * (g.input + g.hidden));
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LstmPredictionStep640(benchmark::State& state) { runLstm(state, {1, 1, 640, 640}, false); }
void BM_LstmSequence100x256(benchmark::State& state) { runLstm(state, {100, 1, 80, 256}, true); }

}  // namespace

BENCHMARK(BM_LstmPredictionStep640)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LstmSequence100x256)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
