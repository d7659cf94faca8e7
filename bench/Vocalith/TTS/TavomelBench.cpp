// The Tavomel synthesizer's own cost on one full chunk: 4000 frames (100 s of 24 kHz audio) from
// 512 ids, with programs that do next to nothing (a text model that answers fixed durations, an
// acoustic model that answers zeros), so that what is timed is the host side: frame counts, the 736 × 4000 expanded
// tracks (2.94 M floats), the 2.4 M noise values and the copies in and out. Also the pair
// generator alone, in noise values per second. Figures only.
#include "Vocalith/TTS/Tavomel/Pipeline/TavomelSynthesizer.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/TrivialProgram.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using programkit::writeTrivialProgram;

void TavomelFullChunk(benchmark::State& state) {
    const harness::TempFolder folder("tavomel-bench");
    // Id 5 lasts 8 frames, id 6 7 frames and the two 0 ids 2 each: 2 + 426·8 + 84·7 + 2 = 4000.
    std::vector<double> durations{2.0};
    durations.insert(durations.end(), 426, 8.0);
    durations.insert(durations.end(), 84, 7.0);
    durations.push_back(2.0);
    writeTrivialProgram(folder / "TavomelText.mlmodelc", {{"input_ids", {1, 512}, "int32"}},
                        {{{"duration", {1, 512}}, durations}, {{"d", {1, 224, 512}}}, {{"asr_tok", {1, 512, 512}}}});
    writeTrivialProgram(folder / "TavomelAcoustic.mlmodelc",
                        {{"en", {1, 224, 4000}}, {"asr", {1, 512, 4000}}, {"noise", {1, 1, 2'400'000}}},
                        {{{"audio", {1, 1, 2'400'000}}}});
    const auto text = coreml::MLModel::load(folder / "TavomelText.mlmodelc");
    const auto acoustic = coreml::MLModel::load(folder / "TavomelAcoustic.mlmodelc");
    std::vector<std::int32_t> ids{0};
    ids.insert(ids.end(), 426, 5);
    ids.insert(ids.end(), 84, 6);
    ids.push_back(0);
    std::size_t samples = 0;
    const double before = benchstatus::statusMegabytes("VmRSS");
    benchstatus::resetPeak();
    for (auto _ : state) {
        const auto out = vocalith::TavomelSynthesizer::synthesize(ids, std::nullopt, 1.0f, 11, *text, *acoustic);
        samples = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(samples) / 24000.0;
    state.counters["audio_s"] = audioSeconds;
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_growth_MiB"] = benchstatus::statusMegabytes("VmHWM") - before;
}
BENCHMARK(TavomelFullChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void TavomelNoiseValues(benchmark::State& state) {
    std::vector<float> noise(2'400'000);
    for (auto _ : state) {
        vocalith::TavomelSynthesizer::fillNoise(noise, 11);
        benchmark::DoNotOptimize(noise.data());
    }
    state.counters["values_per_s"] = benchmark::Counter(
        static_cast<double>(noise.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // 24,000 values are one second of audio.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(noise.size()) / 24000.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(TavomelNoiseValues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
