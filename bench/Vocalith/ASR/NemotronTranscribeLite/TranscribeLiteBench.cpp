// Nemotron Transcribe Lite on one hour of audio (turns of three tone speakers) through the tone kit's
// programs: wall time of the engine's own work, and the growth of resident memory during the call
// against the expected ~166 KB per second of audio (features and encoder states).
#include "Vocalith/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/TranscribeLiteProgramWriter.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

namespace {

using namespace vocalith;

void BM_TranscribeLiteHour(benchmark::State& state) {
    const harness::TempFolder folder("transcribe-lite-bench");
    const programkit::DiarizerTones kit({20, 30, 40});
    programkit::writeTranscribeLiteProgramFolder(kit, folder.path());
    NemotronTranscribeLiteManager manager(
        NemotronTranscribeLiteModels::load(folder.path(), coreml::MLComputeUnits::cpuOnly));
    std::vector<programkit::ToneTurn> script;
    for (int i = 0; i < 600; ++i) script.push_back({i % 3, i * 6.0 + 0.4, i * 6.0 + 4.4});
    const auto samples = kit.samples(script, 3600.0);
    size_t words = 0;
    uint64_t peakGrowth = 0;
    for (auto _ : state) {
        const auto before = SystemInfo::currentPhysicalFootprintBytes().value_or(0);
        std::atomic<bool> done = false;
        std::atomic<uint64_t> peak = before;
        std::jthread sampler([&] {
            while (!done) {
                peak = std::max<uint64_t>(peak, SystemInfo::currentPhysicalFootprintBytes().value_or(0));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto result = manager.transcribe(samples);
        done = true;
        sampler.join();
        words = result.words.size();
        peakGrowth = std::max<uint64_t>(peakGrowth, peak - before);
    }
    state.counters["words"] = static_cast<double>(words);
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowth) / 1e6;
    state.counters["bytes_per_audio_second"] = static_cast<double>(peakGrowth) / 3600.0;
}
BENCHMARK(BM_TranscribeLiteHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
