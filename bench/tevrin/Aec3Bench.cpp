// Cost of the block echo canceller's render buffering, delay estimation, linear filtering,
// estimators and echo remover per 4 ms block.
#include "tevrin/aec3/BlockProcessor.hpp"
#include "tevrin/aec3/delay/MatchedFilter.hpp"
#include "tevrin/aec3/erle/ErlEstimator.hpp"
#include "tevrin/aec3/erle/ErleEstimator.hpp"
#include "tevrin/aec3/linear/FilterAnalyzer.hpp"
#include "tevrin/aec3/linear/Subtractor.hpp"
#include "tevrin/aec3/linear/SubtractorOutputAnalyzer.hpp"
#include "tevrin/aec3/render/RenderDelayBuffer.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"
#include "tools/harness/EchoScenario.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <optional>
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

// A fixed seed gives the same samples on each run, and different seeds give unrelated signals. The
// standard deviation of 3000 puts the samples in the thousands, not within -1 to 1.
std::vector<float> noise(std::size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.f, 3000.f);
    std::vector<float> x(length);
    for (float& v : x) v = dist(rng);
    return x;
}

// Feeds matching render and capture blocks of 64 samples through the whole processor, with the
// remover stubbed out. Filling the two blocks is part of the timed loop.
void BM_BlockProcessorPerBlock(benchmark::State& state) {
    constexpr std::size_t kBlocks = 2500;  // 10 s
    const std::vector<float> render = noise(kBlocks * 64, 1);
    std::vector<float> capture(render.size(), 0.f);
    // The echo is the render at half level 700 samples later, 43.75 ms at 16 kHz. The first 700
    // capture samples stay silent.
    for (std::size_t n = 700; n < capture.size(); ++n) capture[n] = 0.5f * render[n - 700];
    const auto backend = static_cast<tevrin::SimdBackend>(state.range(0));
    tevrin::BlockProcessor processor(backend, tevrin::EchoCanceller3Config{}, 16000, 1, 1,
                                     std::make_unique<NoEchoRemover>());
    tevrin::Block renderBlock(1, 1);
    tevrin::Block captureBlock(1, 1);
    std::size_t i = 0;
    for (auto _ : state) {
        // Wraps after 2500 blocks so the loop can run for as long as the library wants. At the
        // wrap the capture starts again with its 700 silent samples, so the echo briefly stops
        // matching the render before it.
        const std::size_t b = i++ % kBlocks;
        std::copy_n(render.begin() + static_cast<std::ptrdiff_t>(b * 64), 64, renderBlock.view(0, 0).begin());
        std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(b * 64), 64, captureBlock.view(0, 0).begin());
        // The render block goes in before the capture block of the same index, so that the far end
        // is already buffered when its echo is processed.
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
    // Drawn with another seed than the render, so the capture holds no echo of it and the figure
    // is the cost of an update, not of finding a delay.
    const std::vector<float> y = noise(16, 3);
    for (auto _ : state) {
        filter.update(render, y, false);
        // Moves the read position by one block of 16 samples, so successive updates see the render
        // at different offsets; 153 such moves cover the 16 * 153 buffer once.
        render.read = render.offsetIndex(render.read, -16);
    }
}
BENCHMARK(BM_MatchedFilterUpdate)->Arg(0)->Arg(1)->ArgName("neon");

// Stands in for the capture state that the subtractor asks about saturation, with a constant
// answer.
class NotSaturated : public tevrin::CaptureSaturationState {
public:
    bool saturatedCapture() const override { return false; }
};

// The subtractor with both filters at their steady 13 partitions, against a 700-sample echo
// path; render and capture advance one block per iteration.
class LinearScene {
public:
    // Makes the signals, then runs 300 blocks, 1.2 s of audio, so that a benchmark starts timing
    // with filters that have already adapted. exitInitialState has to come before those steps for
    // the warm-up to run in the steady configuration.
    LinearScene(tevrin::SimdBackend backend, std::size_t captureChannels)
        : render_(noise(kBlocks * 64, 1)),
          capture_(captureChannels, std::vector<float>(render_.size(), 0.f)),
          buffer_(backend, tevrin::EchoCanceller3Config{}, 1, 1),
          subtractor_(backend, tevrin::EchoCanceller3Config{}, 1, captureChannels),
          outputs_(captureChannels),
          renderBlock_(1, 1),
          captureBlock_(1, captureChannels) {
        for (std::size_t ch = 0; ch < captureChannels; ++ch) {
            // The channels get different echo levels: 0.5 for the first and 0.25 for the second.
            const float gain = 0.5f / static_cast<float>(ch + 1);
            for (std::size_t n = 700; n < render_.size(); ++n) capture_[ch][n] = gain * render_[n - 700];
        }
        subtractor_.exitInitialState();
        for (int i = 0; i < 300; ++i) step();
    }

    // Advances the scene by one block: copy the signals in, buffer and align the render, analyse
    // it, then run the subtractor. The results stay in outputs_ until the next step.
    void step() {
        const std::size_t b = block_++ % kBlocks;
        const auto offset = static_cast<std::ptrdiff_t>(b * 64);
        std::copy_n(render_.begin() + offset, 64, renderBlock_.view(0, 0).begin());
        for (std::size_t ch = 0; ch < capture_.size(); ++ch) {
            std::copy_n(capture_[ch].begin() + offset, 64, captureBlock_.view(0, ch).begin());
        }
        buffer_.insert(renderBlock_);
        buffer_.prepareCaptureProcessing();
        // The delay is fixed, so no delay estimation is part of this measure. The echo path of 700
        // samples is 10 blocks of 64 and 60 samples more.
        buffer_.alignFromDelay(10);
        // Must run before the subtractor, which takes the analyzer as an input for the same block.
        analyzer_.update(buffer_.getRenderBuffer(), std::optional<std::size_t>(0));
        // The outputs are reused from step to step, so they are reset before the subtractor fills
        // them for the new block.
        for (auto& o : outputs_) o.reset();
        subtractor_.process(buffer_.getRenderBuffer(), captureBlock_, analyzer_, state_, outputs_);
    }

    // The accessors return references into the scene: they show the latest step and are valid only
    // while the scene lives.
    const tevrin::RenderBuffer& renderBuffer() const { return buffer_.getRenderBuffer(); }
    const tevrin::Subtractor& subtractor() const { return subtractor_; }
    const std::vector<tevrin::SubtractorOutput>& outputs() const { return outputs_; }

private:
    static constexpr std::size_t kBlocks = 2500;
    // Members are initialised in the order of declaration, and capture_ takes its length from
    // render_, so render_ has to stay above it.
    std::vector<float> render_;
    std::vector<std::vector<float>> capture_;
    tevrin::RenderDelayBuffer buffer_;
    tevrin::RenderSignalAnalyzer analyzer_;
    NotSaturated state_;
    tevrin::Subtractor subtractor_;
    std::vector<tevrin::SubtractorOutput> outputs_;
    tevrin::Block renderBlock_;
    tevrin::Block captureBlock_;
    // Counts on through the warm-up, so the first step after construction uses block 300.
    std::size_t block_ = 0;
};

// realtime_x: how many times the work fits into the 4 ms that one block lasts; its inverse is
// the work's share of a block.
void reportShare(benchmark::State& state) {
    // At 10 microseconds a block this reads 400, a share of 0.25 percent.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.004, benchmark::Counter::kIsRate);
}

// Render buffering, render analysis and the subtractor.
void BM_SubtractorPerBlock(benchmark::State& state) {
    // Building the scene includes its warm-up and happens outside the timed loop.
    LinearScene scene(static_cast<tevrin::SimdBackend>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        scene.step();
        benchmark::DoNotOptimize(scene.outputs().data());
    }
    reportShare(state);
}
BENCHMARK(BM_SubtractorPerBlock)->ArgsProduct({{0, 1}, {1, 2}})->ArgNames({"neon", "capture_channels"});

// What the canceller state adds per block: filter analysis, convergence flags, ERL and ERLE.
void BM_EstimatorsPerBlock(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    // Only the Neon backend is used here; the argument varies the capture channels alone.
    LinearScene scene(tevrin::SimdBackend::Neon, channels);
    const tevrin::EchoCanceller3Config config;
    tevrin::FilterAnalyzer filterAnalyzer(config, channels);
    tevrin::SubtractorOutputAnalyzer outputAnalyzer(channels);
    tevrin::ErlEstimator erl(500);
    tevrin::ErleEstimator erle(500, config, channels);
    std::vector<tevrin::ErleSpectrum> Y2(channels);
    std::vector<tevrin::ErleSpectrum> E2(channels);
    tevrin::ErleSpectrum X2;
    bool consistent = false;
    float gain = 0.f;
    // The estimators run on the same block again and again; the subtractor is left out.
    for (std::size_t ch = 0; ch < channels; ++ch) {
        // The error spectrum comes from the last warm-up step, while Y2 is flat, one value derived
        // from the block's capture energy in each bin.
        E2[ch] = scene.outputs()[ch].refined_error_power;
        Y2[ch].fill(4.f * scene.outputs()[ch].capture_energy);
    }
    scene.renderBuffer().spectralSum(1, X2);
    for (auto _ : state) {
        filterAnalyzer.update(scene.subtractor().filterImpulseResponses(), scene.renderBuffer(), consistent, gain);
        // Has to come before the ERL and ERLE updates, since both take the converged flags it
        // works out.
        outputAnalyzer.update(scene.outputs());
        erl.update(outputAnalyzer.convergedFilters(), scene.renderBuffer().spectrum(0), Y2);
        erle.update(scene.renderBuffer(), scene.subtractor().filterFrequencyResponses(), X2, Y2, E2,
                    outputAnalyzer.convergedFilters());
        benchmark::DoNotOptimize(erle.erle(true).data());
    }
    reportShare(state);
}
BENCHMARK(BM_EstimatorsPerBlock)->Arg(1)->Arg(2)->ArgName("capture_channels");

// The whole block canceller with its echo remover, per capture block, on a speech-like echo scenario.
// Upper bands (48 kHz) carry the band-0 signal scaled down; every capture channel holds the same capture.
void BM_BlockProcessorWithEchoRemover(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    // One band per 16 kHz of rate: 16000 gives 1 band and 48000 gives 3.
    const std::size_t bands = rate / 16000;
    tevrin::testing::EchoScenarioConfig config;
    config.seconds = 10.0;
    const tevrin::testing::EchoScenario scenario = tevrin::testing::makeEchoScenario(config);
    // Whole blocks only. The count comes from the capture but also indexes far_end, which must be
    // at least as long.
    const std::size_t blocks = scenario.capture.size() / 64;
    // No remover is passed, unlike in BM_BlockProcessorPerBlock, so the processor runs with its
    // own.
    tevrin::BlockProcessor processor(tevrin::SimdBackend::Neon, tevrin::EchoCanceller3Config{}, rate, 1, channels);
    tevrin::Block renderBlock(bands, 1);
    tevrin::Block captureBlock(bands, channels);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t b = i++ % blocks;
        for (std::size_t band = 0; band < bands; ++band) {
            const float scale = band == 0 ? 1.f : 0.1f;
            auto r = renderBlock.view(band, 0);
            for (std::size_t n = 0; n < 64; ++n) r[n] = scale * scenario.far_end[b * 64 + n];
            // The capture block is filled afresh in each iteration because processCapture works on
            // it in place. This copying is timed too: 48 kHz with two channels fills 3 * 2 = 6
            // stretches of 64 samples.
            for (std::size_t ch = 0; ch < channels; ++ch) {
                auto c = captureBlock.view(band, ch);
                for (std::size_t n = 0; n < 64; ++n) c[n] = scale * scenario.capture[b * 64 + n];
            }
        }
        processor.bufferRender(renderBlock);
        processor.processCapture(false, false, nullptr, captureBlock);
        benchmark::DoNotOptimize(captureBlock.data().data());
    }
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.004, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockProcessorWithEchoRemover)
    ->ArgsProduct({{16000, 48000}, {1, 2}})
    ->ArgNames({"rate_hz", "capture_channels"});

}  // namespace

BENCHMARK_MAIN();
