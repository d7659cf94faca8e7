// Log-mel frames of 30 s of 16 kHz audio, offline in one go and live in 100 ms pieces, beside
// NumPy computing the same frames with its real FFT (the same periodic Hann window and the filter
// bank written out by this front end), timed in its own process. The real-time factor is audio
// seconds per second of work. Release build, one core of a shared 8-core 2.1 GHz machine (medians
// of 3): offline 79 ms per 30 s (381× real time; NumPy 97 ms, 310×, largest difference 1.9e-4);
// live in 100 ms pieces 120 ms (251×).
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

using namespace vocalith;

constexpr std::size_t benchSamples = 30 * 16000;

std::vector<float> benchAudio() {
    std::vector<float> out(benchSamples);
    std::uint32_t state = 3;
    for (std::size_t i = 0; i < out.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = double(i) / 16000.0;
        out[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t * (1 + 0.1 * std::sin(t))) +
                       0.02 * (double(state >> 8) / double(1u << 24) - 0.5));
    }
    return out;
}

// Seconds per 30 s block for NumPy, and its largest difference from our frames.
std::vector<double> benchNumpyPeer(const LFM3AudioLogMel& mel, const std::vector<float>& audio,
                                   const LFM3AudioMelBuffer& ours) {
    const auto folder = std::filesystem::temp_directory_path();
    const auto audioPath = folder / "lfm3-mel-audio.f32", filterPath = folder / "lfm3-mel-filters.f32",
               oursPath = folder / "lfm3-mel-ours.f32";
    std::ofstream(audioPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size() * 4));
    std::ofstream(filterPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(mel.filters().data()), std::streamsize(mel.filters().size() * 4));
    std::ofstream(oursPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(ours.data.data()), std::streamsize(ours.data.size() * 4));
    const std::string script =
        "import sys, time, numpy as np\n"
        "x = np.fromfile(sys.argv[1], dtype=np.float32)\n"
        "fb = np.fromfile(sys.argv[2], dtype=np.float32).reshape(128, 201)\n"
        "ours = np.fromfile(sys.argv[3], dtype=np.float32).reshape(128, -1)\n"
        "w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)).astype(np.float32)\n"
        "def logmel(x):\n"
        "    n = 400 + -(-(len(x) - 400) // 160) * 160\n"
        "    p = np.zeros(n, np.float32); p[:len(x)] = x\n"
        "    fr = np.lib.stride_tricks.sliding_window_view(p, 400)[::160] * w\n"
        "    s = np.fft.rfft(fr, axis=1)\n"
        "    pw = (s.real ** 2 + s.imag ** 2).astype(np.float32)\n"
        "    m = fb @ pw.T\n"
        "    return np.maximum(np.log10(np.maximum(m, 1e-38)), -12.0) * 0.25 + 1.0\n"
        "r = logmel(x)\n"
        "reps = 10\n"
        "t = time.perf_counter()\n"
        "for _ in range(reps): logmel(x)\n"
        "print((time.perf_counter() - t) / reps, float(np.abs(r - ours).max()))\n";
    const auto numbers = benchpeer::runPythonPeer(
        "lfm3-logmel", script, audioPath.string() + " " + filterPath.string() + " " + oursPath.string(), 2);
    for (const auto& p : {audioPath, filterPath, oursPath}) std::filesystem::remove(p);
    return numbers;
}

void BM_LogMelOffline30s(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    const auto audio = benchAudio();
    LFM3AudioMelBuffer out;
    for (auto _ : state) {
        out = mel(audio);
        benchmark::DoNotOptimize(out.data.data());
    }
    state.counters["frames"] = double(out.frames);
    state.counters["rtf_x"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    const auto peer = benchNumpyPeer(mel, audio, out);
    state.counters["numpy_ran"] = !peer.empty();
    if (!peer.empty()) {
        state.counters["numpy_rtf_x"] = 30.0 / peer[0];
        state.counters["numpy_max_diff"] = peer[1];
    }
}
BENCHMARK(BM_LogMelOffline30s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogMelLive30sIn100msPieces(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    const auto audio = benchAudio();
    std::int64_t frames = 0;
    for (auto _ : state) {
        LFM3AudioMelStream stream(mel);
        frames = 0;
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            frames += stream.push(std::span<const float>(audio.data() + at, 1600), false).frames;
        frames += stream.push({}, true).frames;
        benchmark::DoNotOptimize(frames);
    }
    state.counters["frames"] = double(frames);
    state.counters["rtf_x"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelLive30sIn100msPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
