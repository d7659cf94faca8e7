// The unified offline recogniser's own work over trivial programs (TrivialStreaming.hpp: every frame
// a blank step, no network's cost): engine-side time per 15 s window (log-mel, normalisation,
// decoder loop, merge), and the peak memory of collecting one hour through the streaming interface
// and transcribing it at finish(). No fair peer exists here.
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "bench/Vocalith/ASR/Parakeet/Streaming/TrivialStreaming.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using namespace vocalith;

const harness::TempFolder& models() {
    static const harness::TempFolder folder("vocalith-unified-offline-bench");
    return folder;
}

std::unique_ptr<UnifiedAsrManager> engine() {
    const auto config = UnifiedConfig::parakeetEnglish(13, 13);
    const auto folder = models() / "offline";
    if (!std::filesystem::exists(folder)) benchstreaming::writeUnifiedFolder(folder, config, true);
    auto made = std::make_unique<UnifiedAsrManager>(std::nullopt, config);
    made->loadModels(folder);
    return made;
}

void BM_OfflineWindow(benchmark::State& state) {
    auto e = engine();
    const auto samples = benchstreaming::comingAndGoingSine(14.96);  // exactly one window
    for (auto _ : state) benchmark::DoNotOptimize(e->transcribe(samples));
    state.counters["realtime_factor"] = benchmark::Counter(static_cast<double>(state.iterations()) * 14.96,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OfflineWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// One hour appended in one-second buffers, then finish().
void BM_OneHourCollectedPeakMemory(benchmark::State& state) {
    auto e = engine();
    const auto second = benchstreaming::comingAndGoingSine(1.0);
    auto buffer = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), 16000);
    buffer->setFrameLength(16000);
    std::copy(second.begin(), second.end(), buffer->floatChannelData(0));
    double growth = 0;
    for (auto _ : state) {
        const double before = benchstatus::statusKilobytes("VmHWM");
        for (int s = 0; s < 3600; ++s) e->appendAudio(*buffer);
        const auto text = e->finish();
        benchmark::DoNotOptimize(text);
        growth = benchstatus::statusKilobytes("VmHWM") - before;
    }
    state.counters["peak_growth_mb"] = growth / 1024.0;
    state.counters["audio_mb"] = 3600.0 * 16000 * 4 / (1024.0 * 1024.0);
}
BENCHMARK(BM_OneHourCollectedPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
