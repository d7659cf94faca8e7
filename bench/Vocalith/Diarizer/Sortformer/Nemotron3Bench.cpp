// One Nemotron-3 speaker-cache compression at T = 564 frames (8 slots, 264 rows), against the
// 0.24 s chunk of the ultraLow preset that may trigger it, and one streaming ultraLow chunk end to
// end (front end, the tone kit's program, state update).
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/Nemotron3ProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

using namespace vocalith;

void BM_Nemotron3Compression(benchmark::State& state) {
    const auto& config = Nemotron3Config::ultraLow;
    const Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    // Sizes both inputs, which must describe the same frames: 564 × 512 embedding values and 564 ×
    // 8 probabilities.
    const int T = 564;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> probability(0.0f, 1.0f);
    std::vector<float> embs(static_cast<size_t>(T) * 512), preds(static_cast<size_t>(T) * 8);
    // Embeddings are drawn before probabilities from one generator, so swapping these loops would
    // change both inputs.
    for (auto& v : embs) v = probability(random);
    for (auto& v : preds) v = probability(random);
    for (auto _ : state) {
        // The result comes back as a new value, so the same inputs serve each pass without the
        // copy that the Sortformer compression benchmark makes.
        auto compressed = updater.compressSpkcache(embs, preds, T);
        benchmark::DoNotOptimize(compressed.cache.data());
    }
    // A constant to read beside the reported time, not a ratio.
    state.counters["chunk_ms"] = config.chunkSeconds() * 1000.0;
}
BENCHMARK(BM_Nemotron3Compression)->Unit(benchmark::kMicrosecond);

void BM_Nemotron3StreamingChunk(benchmark::State& state) {
    harness::TempFolder folder("nemotron3-bench");
    const programkit::DiarizerTones kit;
    const auto& config = Nemotron3Config::ultraLow;
    // The program's shapes come from the same config the diarizer is built with; the two must stay
    // in step.
    programkit::writeNemotron3ProgramFolder(folder.path(), config.modelFileName, kit,
                                            {config.chunkLen, config.chunkLeftContext, config.chunkRightContext,
                                             config.fifoLen, config.spkcacheLen, false, true});
    Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder.path(), coreml::MLComputeUnits::cpuOnly));
    std::vector<programkit::ToneTurn> script;
    // Sixty turns of 1.2 s in 2 s slots fill the 120 s exactly, with three speakers in rotation.
    for (int i = 0; i < 60; ++i) script.push_back({i % 3, i * 2.0 + 0.4, i * 2.0 + 1.6});
    const auto samples = kit.samples(script, 120.0);
    const size_t core = 3840;  // 24 mel frames: one chunk's core
    size_t at = 0;
    int64_t chunks = 0;
    for (auto _ : state) {
        // Keeps `subspan` within the samples. At 16 kHz the 120 s hold 1,920,000 samples, so the
        // signal lasts 500 passes. The diarizer is then reset together with the position, off the
        // clock, so that the replay starts as a new stream.
        if (at + core > samples.size()) {
            state.PauseTiming();
            diarizer.reset();
            at = 0;
            state.ResumeTiming();
        }
        diarizer.appendAudio(std::span(samples).subspan(at, core));
        at += core;
        // Counts what was really returned, since a pass need not yield exactly one chunk. The
        // total covers the whole run, rewinds included.
        chunks += static_cast<int64_t>(diarizer.processBufferedAudio().size());
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["chunk_ms"] = config.chunkSeconds() * 1000.0;
}
BENCHMARK(BM_Nemotron3StreamingChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
