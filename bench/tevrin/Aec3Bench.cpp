// Cost of the block echo canceller's render buffering and delay estimation per 4 ms block.
#include "tevrin/aec3/BlockProcessor.hpp"
#include "tevrin/aec3/MatchedFilter.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <random>
#include <vector>

namespace {

// The echo remover's own cost is measured with it; here it does nothing.
class NoEchoRemover : public tevrin::EchoRemover {
public:
    void processCapture(const tevrin::EchoPathChange&, bool, const std::optional<tevrin::DelayEstimate>&,
                        const tevrin::RenderBuffer&, tevrin::Block*, tevrin::Block&) override {}
    Metrics getMetrics() const override { return {}; }
};

std::vector<float> noise(std::size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.f, 3000.f);
    std::vector<float> x(length);
    for (float& v : x) v = dist(rng);
    return x;
}

void BM_BlockProcessorPerBlock(benchmark::State& state) {
    constexpr std::size_t kBlocks = 2500;  // 10 s
    const std::vector<float> render = noise(kBlocks * 64, 1);
    std::vector<float> capture(render.size(), 0.f);
    for (std::size_t n = 700; n < capture.size(); ++n) capture[n] = 0.5f * render[n - 700];
    const auto backend = static_cast<tevrin::SimdBackend>(state.range(0));
    tevrin::BlockProcessor processor(backend, tevrin::EchoCanceller3Config{}, 16000, 1, 1,
                                     std::make_unique<NoEchoRemover>());
    tevrin::Block renderBlock(1, 1);
    tevrin::Block captureBlock(1, 1);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t b = i++ % kBlocks;
        std::copy_n(render.begin() + static_cast<std::ptrdiff_t>(b * 64), 64, renderBlock.view(0, 0).begin());
        std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(b * 64), 64, captureBlock.view(0, 0).begin());
        processor.bufferRender(renderBlock);
        processor.processCapture(false, false, nullptr, captureBlock);
        benchmark::DoNotOptimize(captureBlock.data().data());
    }
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.004, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockProcessorPerBlock)->Arg(0)->Arg(1)->ArgName("neon");

void BM_MatchedFilterUpdate(benchmark::State& state) {
    const auto backend = static_cast<tevrin::SimdBackend>(state.range(0));
    tevrin::MatchedFilter filter(backend, 16, 32, 5, 24, true, 150.f, 0.7f, 0.7f, 0.2f);
    tevrin::DownsampledRenderBuffer render(16 * 153);
    const std::vector<float> x = noise(render.size, 2);
    std::copy(x.begin(), x.end(), render.buffer.begin());
    const std::vector<float> y = noise(16, 3);
    for (auto _ : state) {
        filter.update(render, y, false);
        render.read = render.offsetIndex(render.read, -16);
    }
}
BENCHMARK(BM_MatchedFilterUpdate)->Arg(0)->Arg(1)->ArgName("neon");

}  // namespace

BENCHMARK_MAIN();
