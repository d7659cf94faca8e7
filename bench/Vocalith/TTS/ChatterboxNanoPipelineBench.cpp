// One Chatterbox Nano request on the host with stand-ins that cost nothing (the stand-in kit at the
// shipped sizes: 768-wide tables, 12 layers of 1,179,648 cache values) in each output capacity, by
// stage: the prefill with its input rows, the decode loop with the state seeding, the flow's noise
// and the vocoder's 4.32 M (standard) or 8.64 M (extended) normals; and the peak resident memory
// after it. No peer: the stages are the host's own work around the models.
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <mutex>
#include <sys/resource.h>

namespace {

namespace tt = testsupport::token_tts;
using vocalith::ChatterboxNanoOutputCapacity;

double nanoBenchPeakResidentMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A 30-letter text: 30 speech tokens and 3 silences, 66 mel frames.
void BM_ChatterboxNanoRequest(benchmark::State& state) {
    const auto capacity = static_cast<ChatterboxNanoOutputCapacity>(state.range(0));
    testsupport::TempFolder folder("chatterbox-nano-bench");
    const auto models = tt::nanoKitModels(folder.path(), tt::nanoKitSizes(), capacity);
    std::mutex isolation;
    vocalith::ChatterboxNanoSynthesizer::Result last;
    for (auto _ : state) {
        std::unique_lock lock(isolation);
        last = vocalith::ChatterboxNanoSynthesizer(models).synthesize("bbcdefghijklmnopqrstuvwxbcdefgh", 0.8f, 1000,
                                                                      0.95f, 1.2f, 7, lock);
    }
    state.SetLabel(std::string(rawValue(capacity)));
    state.counters["prefill_ms"] = last.prefillSeconds * 1000;
    state.counters["decode_ms_per_token"] = last.decodeSeconds * 1000 / static_cast<double>(last.generatedTokenCount);
    state.counters["flow_ms"] = last.flowSeconds * 1000;
    state.counters["vocoder_ms"] = last.vocoderSeconds * 1000;
    state.counters["speech_tokens"] = static_cast<double>(last.speechTokenCount);
    state.counters["peak_resident_MB"] = nanoBenchPeakResidentMB();
}
BENCHMARK(BM_ChatterboxNanoRequest)
    ->Arg(static_cast<int>(ChatterboxNanoOutputCapacity::standard))
    ->Arg(static_cast<int>(ChatterboxNanoOutputCapacity::extended))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
