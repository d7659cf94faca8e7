// The end-of-utterance and unified streaming engines' own work over trivial programs
// (TrivialStreaming.hpp: every frame a blank step, no network's cost): time per
// end-of-utterance chunk for each size, and per unified window with its share of the 769-frame
// log-mel and normalisation, each over the hop it advances the stream by. No fair peer exists: no
// other implementation of these engines runs here.
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "bench/Vocalith/ASR/Parakeet/Streaming/TrivialStreaming.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

using namespace vocalith;

const harness::TempFolder& models() {
    static const harness::TempFolder folder("vocalith-eou-unified-bench");
    return folder;
}

// Ten minutes cut into buffers of `hop` samples.
std::vector<std::unique_ptr<platform::PcmBuffer>> buffers(int64_t hop) {
    return benchstreaming::pcmBuffers(benchstreaming::comingAndGoingSine(600), hop);
}

void setRealtimeFactor(benchmark::State& state, int64_t hopSamples) {
    state.counters["hop_ms"] = static_cast<double>(hopSamples) / 16.0;
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(hopSamples) / 16000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One end-of-utterance chunk per iteration (a buffer of one shift).
void BM_EouChunkOverShift(benchmark::State& state) {
    const StreamingChunkSize size = kStreamingChunkSizes[static_cast<std::size_t>(state.range(0))];
    const auto g = geometry(size);
    const auto folder = models() / ("eou" + std::to_string(g.durationMs));
    benchstreaming::writeEouFolder(folder, size);
    const auto input = buffers(g.shiftSamples);
    StreamingEouAsrManager engine({}, size, 1280, false, [](const std::string&) { return std::nullopt; });
    engine.loadModels(folder);
    std::size_t next = 0;
    for (auto _ : state) {
        engine.process(*input[next]);
        if (++next == input.size()) {
            state.PauseTiming();
            engine.reset();
            next = 0;
            state.ResumeTiming();
        }
    }
    state.counters["chunk_ms"] = static_cast<double>(g.durationMs);
    setRealtimeFactor(state, g.shiftSamples);
}
BENCHMARK(BM_EouChunkOverShift)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

UnifiedConfig unifiedConfig(int64_t index) {
    return index == 0 ? UnifiedConfig::parakeetEnglish(13, 13) : UnifiedConfig::parakeetEnglish(2, 2);
}

// One unified window per iteration (a buffer of one chunk, once the first window is planned).
void BM_UnifiedWindowOverHop(benchmark::State& state) {
    const UnifiedConfig config = unifiedConfig(state.range(0));
    const auto folder = models() / ("unified" + config.contextSuffix());
    benchstreaming::writeUnifiedFolder(folder, config);
    const auto input = buffers(config.chunkSamples());
    StreamingUnifiedAsrManager engine(std::nullopt, config);
    engine.loadModels(folder);
    std::size_t next = 0;
    for (auto _ : state) {
        engine.appendAudio(*input[next]);
        engine.processBufferedAudio();
        if (++next == input.size()) {
            state.PauseTiming();
            engine.reset();
            next = 0;
            state.ResumeTiming();
        }
    }
    setRealtimeFactor(state, config.chunkSamples());
}
BENCHMARK(BM_UnifiedWindowOverHop)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window's log-mel and per-bin normalisation alone (769 or 593 frames).
void BM_UnifiedWindowFeatures(benchmark::State& state) {
    const UnifiedConfig config = unifiedConfig(state.range(0));
    UnifiedMelExtractor extractor(128, config.windowSamples());
    std::vector<float> window(static_cast<std::size_t>(config.windowSamples()));
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    for (auto _ : state) benchmark::DoNotOptimize(extractor.features(window, config.windowSamples()));
    state.counters["mel_frames"] = static_cast<double>(extractor.totalFrames());
    setRealtimeFactor(state, config.chunkSamples());
}
BENCHMARK(BM_UnifiedWindowFeatures)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
