// The LuxTTS mel extractor in frames per second at 1024 points beside NumPy computing the same
// features (reflected signal, periodic Hann window, real FFT magnitudes, the HTK bank in double,
// the floor and ln), and one synthesis pass at the largest shape (1024 decoder frames, 555
// generated, 5.9 s of 48 kHz audio) over the kit's programs, which do next to nothing: the host's
// own work per pass, its real-time factor and the resident memory it peaks at.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/compact/LuxTtsProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr std::size_t kLuxBenchSamples = 24000 * 30;  // 30 s of prompt audio: 2813 frames

const std::vector<float>& luxBenchAudio() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(kLuxBenchSamples);
        for (std::size_t t = 0; t < a.size(); ++t) {
            const double s = t / 24000.0;
            a[t] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 * s + 40 * s * s)) + 0.05 * std::sin(0.37 * t));
        }
        return a;
    }();
    return audio;
}

// NumPy's best of five seconds for the features of the same 30 s, and their frame count.
const std::vector<double>& luxNumpyFigures() {
    static const std::vector<double> figures = benchpeer::runPythonPeer(
        "luxtts-mel",
        "import sys, time\n"
        "import numpy as np\n"
        "n = int(sys.argv[1])\n"
        "t = np.arange(n) / 24000.0\n"
        "x = (0.3 * np.sin(2 * np.pi * (150 * t + 40 * t * t)) + 0.05 * np.sin(0.37 * "
        "np.arange(n))).astype(np.float32)\n"
        "N, H, M, R = 1024, 256, 100, 24000\n"
        "w = ((1 - np.cos(np.arange(N, dtype=np.float32) * np.float32(6.283185) / np.float32(N))) * "
        "np.float32(0.5)).astype(np.float32)\n"
        "mel = lambda h: 2595 * np.log10(1 + h / 700); hz = lambda v: 700 * (10 ** (v / 2595) - 1)\n"
        "p = hz(mel(R / 2) * np.arange(M + 2) / (M + 1)); f = R / 2 * np.arange(N // 2 + 1) / (N // 2)\n"
        "lo, c, hi = p[:-2, None], p[1:-1, None], p[2:, None]\n"
        "bank = np.maximum(0, np.minimum((f - lo) / (c - lo), (hi - f) / (hi - c))).astype(np.float32)\n"
        "def run():\n"
        "    y = np.pad(x, N // 2, mode='reflect')\n"
        "    frames = np.lib.stride_tricks.sliding_window_view(y, N)[::H][:(n + 128) // 256] * w\n"
        "    s = np.abs(np.fft.rfft(frames, axis=1)).astype(np.float32)\n"
        "    return np.log(np.maximum(s @ bank.T, np.float32(1e-7)))\n"
        "def best(f):\n"
        "    r = []\n"
        "    for _ in range(5):\n"
        "        s = time.perf_counter(); f(); r.append(time.perf_counter() - s)\n"
        "    return min(r)\n"
        "print(best(run), run().shape[0])\n",
        std::to_string(kLuxBenchSamples), 2);
    return figures;
}

void BM_LuxTtsMelFrames(benchmark::State& state) {
    const vocalith::LuxTtsMelExtractor extractor;
    std::size_t frames = 0;
    for (auto _ : state) {
        const auto rows = extractor.extract(luxBenchAudio());
        frames = rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
    const auto& numpy = luxNumpyFigures();
    state.counters["numpy_ran"] = !numpy.empty();
    if (!numpy.empty()) state.counters["numpy_frames_per_s"] = numpy[1] / numpy[0];
}
BENCHMARK(BM_LuxTtsMelFrames)->Unit(benchmark::kMillisecond);

double luxPeakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_LuxTtsPassAtTheLargestShape(benchmark::State& state) {
    vocalith::ModelHub::setOfflineMode(true);
    const harness::TempFolder folder("luxtts-bench");
    programkit::writeLuxTtsPrograms(folder / "luxtts", "gpu");
    std::ofstream(folder / "luxtts" / "tokens.txt", std::ios::binary) << "_\t0\n";
    std::ofstream(folder / "luxtts" / "config.json", std::ios::binary) << "{}";
    auto store = std::make_shared<vocalith::LuxTtsModelStore>(folder.path(), "gpu", coreml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const vocalith::LuxTtsSynthesizer synthesizer(store);
    // 469 prompt frames (5 s); one prompt and one text id at speed 0.8451: ⌈469 ÷ 0.8451⌉ = 555 generated.
    std::vector<float> prompt(120000);
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    const std::vector<std::int64_t> promptIds{100}, textIds{200};
    const double before = luxPeakResidentMiB();
    std::size_t samples = 0;
    std::int64_t length = 0;
    for (auto _ : state) {
        const auto result = synthesizer.synthesize(promptIds, textIds, prompt, 0.8451f, 42);
        samples = result.samples.size();
        length = result.featuresLength;
        benchmark::DoNotOptimize(result.samples.data());
    }
    const double audioSeconds = static_cast<double>(samples) / 48000.0;
    state.counters["features_length"] = static_cast<double>(length);
    state.counters["audio_s"] = audioSeconds;
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = luxPeakResidentMiB();
    state.counters["rss_growth_MiB"] = luxPeakResidentMiB() - before;
}
BENCHMARK(BM_LuxTtsPassAtTheLargestShape)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
