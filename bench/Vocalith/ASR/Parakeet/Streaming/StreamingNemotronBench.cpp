// The streaming Nemotron engine's own work per chunk, over the tone kit's stand-in models (whose
// executors do almost nothing), at the real cache sizes: time per chunk over the chunk's duration
// for each tier, one engine and two at once (as the sidecar runs one per audio source), the share
// of the log-mel front end, peak resident memory, and the cost of the interim text after an hour.
// No fair peer exists: no other implementation of this engine runs here.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using namespace vocalith;
using testsupport::NemotronToneKit;

const NemotronChunkSize kTiers[] = {NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

const testsupport::TempFolder& models() {
    static const testsupport::TempFolder folder("vocalith-streaming-bench");
    static const bool written = [] {
        for (NemotronChunkSize tier : kTiers)
            testsupport::writeNemotronToneFolder(folder / std::to_string(rawValue(tier)), tier,
                                                 {.metadata = testsupport::NemotronMetadata::none});
        return true;
    }();
    (void)written;
    return folder;
}

// Ten minutes of tones, a word about every 0.4 s, as one 16 kHz buffer per chunk.
std::vector<std::unique_ptr<platform::PcmBuffer>> chunks(NemotronChunkSize tier) {
    const NemotronToneKit kit;
    std::vector<testsupport::TonePiece> script;
    for (int i = 0; i * 0.4 < 600; ++i) script.push_back({i % kit.pieceCount(), 0.08 * (5 * i)});
    const auto samples = kit.samples(script, 600);
    const std::size_t chunk = static_cast<std::size_t>(rawValue(tier)) * 16;
    std::vector<std::unique_ptr<platform::PcmBuffer>> buffers;
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        auto buffer =
            platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), static_cast<uint32_t>(chunk));
        buffer->setFrameLength(static_cast<uint32_t>(chunk));
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), chunk, buffer->floatChannelData(0));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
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
    const NemotronToneKit kit;
    const auto path = models() / "vocab.json";
    std::ofstream(path) << kit.vocabulary().dump();
    const Tokenizer tokenizer(path);
    std::vector<int64_t> ids(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i % 13);
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.decode(ids));
    state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_PartialTextAfterAnHour)->Arg(14'400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
