// Host time of one streaming Sortformer chunk (mel front end, the tone kit's program, state update,
// timeline) against the 0.48 s of audio it covers, and the LS-EEND front end's mel frames per second.
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vocalith;

void BM_SortformerStreamingChunk(benchmark::State& state) {
    harness::TempFolder folder("sortformer-bench");
    const programkit::DiarizerTones kit;
    programkit::writeStreamingSortformerProgram(kit, folder / "Tones.mlmodelc");
    SortformerDiarizer diarizer;
    diarizer.initialize(folder / "Tones.mlmodelc", coreml::MLComputeUnits::cpuOnly);
    // Speakers taking turns, long enough that the cache fills and compresses along the way.
    std::vector<programkit::ToneTurn> script;
    for (int i = 0; i < 60; ++i) script.push_back({i % 3, i * 2.0 + 0.4, i * 2.0 + 1.6});
    const auto samples = kit.samples(script, 120.0);
    const std::size_t core = 7680;  // 48 mel frames: one chunk's core
    std::size_t at = 0;
    diarizer.addAudio(std::span<const float>(samples).first(9000));  // the first chunk's right context
    at = 9000;
    int64_t chunks = 0;
    for (auto _ : state) {
        if (at + core > samples.size()) {
            state.PauseTiming();
            diarizer.reset();
            diarizer.addAudio(std::span<const float>(samples).first(9000));
            at = 9000;
            state.ResumeTiming();
        }
        const auto update = diarizer.process(std::span<const float>(samples).subspan(at, core));
        at += core;
        chunks += update ? 1 : 0;
        benchmark::DoNotOptimize(update);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["share_of_0.48s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.48,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SortformerStreamingChunk)->Unit(benchmark::kMillisecond);

void BM_LSEENDFrontEnd(benchmark::State& state) {
    const auto metadata = LSEENDMetadata::decode(R"({"chunk_size": 10, "frame_duration_seconds": 0.1,
        "max_speakers": 4, "sample_rate": 8000, "max_nspks": 4, "hop_length": 80, "win_length": 200,
        "n_mels": 23, "context_size": 9, "subsampling": 10, "conv_delay": 9, "n_units": 256, "n_heads": 4,
        "enc_n_layers": 4, "dec_n_layers": 2, "conv_kernel_size": 15})");
    LSEENDFeatureProvider provider(metadata);
    const programkit::DiarizerTones kit;
    std::vector<float> second = kit.samples({{0, 0.1, 0.6}, {1, 0.6, 0.9}}, 1.0);
    second.resize(8000);  // taken as 8 kHz audio
    int64_t frames = 0;
    for (auto _ : state) {
        provider.enqueueAudio(second, std::nullopt, true);
        while (LSEENDInput* input = provider.emitNextChunk()) benchmark::DoNotOptimize(input);
        frames += 100;  // 8000 samples / hop 80
    }
    state.counters["mel_frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LSEENDFrontEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
