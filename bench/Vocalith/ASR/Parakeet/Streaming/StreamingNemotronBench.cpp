// The streaming Nemotron engine's own work per chunk at the published cache sizes, over trivial
// programs (TrivialStreaming.hpp: every frame a blank step, as in silence; the network's cost is
// vocalith_nemotron_program_bench's). Time per chunk over the chunk's duration for each
// tier, one engine and two at once (as the sidecar runs one per audio source), the share of the
// log-mel front end, peak resident memory, and the cost of the interim text after an hour.
// No fair peer exists: no other implementation of this engine runs here.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "bench/Vocalith/ASR/Parakeet/Streaming/TrivialStreaming.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using namespace vocalith;

const NemotronChunkSize kTiers[] = {NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

const harness::TempFolder& models() {
    static const harness::TempFolder folder("vocalith-streaming-bench");
    static const bool written = [] {
        for (NemotronChunkSize tier : kTiers)
            benchstreaming::writeNemotronFolder(folder / std::to_string(rawValue(tier)), tier);
        return true;
    }();
    (void)written;
    return folder;
}

// Ten minutes as one buffer per chunk.
std::vector<std::unique_ptr<platform::PcmBuffer>> chunks(NemotronChunkSize tier) {
    return benchstreaming::pcmBuffers(benchstreaming::comingAndGoingSine(600), rawValue(tier) * 16);
}

void setPeakMemory(benchmark::State& state) {
    if (const auto peak = SystemInfo::peakResidentMemoryBytes())
        state.counters["peak_rss_MiB"] = static_cast<double>(*peak) / (1 << 20);
}

// One chunk per iteration; "realtime_factor" is the time per chunk over the chunk's duration.
void BM_ChunkOverDuration(benchmark::State& state) {
    const NemotronChunkSize tier = kTiers[state.range(0)];
    const auto buffers = chunks(tier);
    StreamingNemotronAsrManager engine(std::nullopt, tier);
    engine.loadModels(models() / std::to_string(rawValue(tier)));
    std::size_t next = 0;
    for (auto _ : state) {
        engine.process(*buffers[next]);
        if (++next == buffers.size()) {
            state.PauseTiming();
            engine.reset();
            next = 0;
            state.ResumeTiming();
        }
    }
    state.counters["chunk_ms"] = rawValue(tier);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rawValue(tier) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    setPeakMemory(state);
}
BENCHMARK(BM_ChunkOverDuration)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkOverDuration)->DenseRange(0, 2)->Threads(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The front end alone: the share of a chunk's time that the log-mel features take.
void BM_MelFrontEnd(benchmark::State& state) {
    const NemotronChunkSize tier = kTiers[state.range(0)];
    const NemotronMelExtractor extractor(128);
    std::vector<float> samples(static_cast<std::size_t>(rawValue(tier)) * 16);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    for (auto _ : state) benchmark::DoNotOptimize(extractor.melSpectrogram(samples));
    state.counters["chunk_ms"] = rawValue(tier);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rawValue(tier) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MelFrontEnd)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The interim text decodes every token since the last finish: after an hour of speech at four
// tokens a second, one call decodes 14,400 ids.
void BM_PartialTextAfterAnHour(benchmark::State& state) {
    const auto path = models() / "vocab.json";
    benchstreaming::writeVocabulary(path);
    const Tokenizer tokenizer(path);
    std::vector<int64_t> ids(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i % 13);
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.decode(ids));
    state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_PartialTextAfterAnHour)->Arg(14'400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
