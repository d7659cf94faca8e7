// The Verdane synthesizer over the kit's programs, which do next to nothing: one chunk of 512 tokens at 4
// frames each, a full 192 × 2048 latent (21.8 s of 24 kHz audio) with its 393,216 noise values,
// and its real-time factor.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSynthesizer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/compact/VerdaneProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

void VerdaneFullLatentChunk(benchmark::State& state) {
    vocalith::ModelHub::setOfflineMode(true);
    const harness::TempFolder folder("verdane-bench");
    programkit::writeVerdanePrograms(folder / "verdane-v2-coreml" / "micro", vocalith::VerdaneVariant::micro);
    auto store = std::make_shared<vocalith::VerdaneModelStore>(vocalith::VerdaneVariant::micro, folder.path(),
                                                               coreml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const vocalith::VerdaneSynthesizer synthesizer(store, vocalith::VerdaneVariant::micro);
    // Id 2 lasts ceil(2.5 / 0.75) = 4 frames: 2048 in all.
    const std::vector<std::int32_t> tokens(512, 2);
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto out = synthesizer.synthesize(tokens, 0.667f, 0.75f, 11);
        samples = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(samples) / 24000.0;
    state.counters["audio_s"] = audioSeconds;
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(VerdaneFullLatentChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
