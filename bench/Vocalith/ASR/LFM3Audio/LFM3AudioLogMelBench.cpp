// Log-mel frames of 30 s of 16 kHz audio, offline in one go and live in 100 ms pieces, beside
// NumPy computing the same frames two ways in its own process, in the same run: with its real FFT
// (the same periodic Hann window and the filter bank written out by this front end), and with one
// matrix product of the frames with this front end's 402 × 400 basis. NumPy's BLAS (the same
// OpenBLAS) is held to one thread, as ours is. The real-time factor is audio seconds per second of
// work; x_numpy_product is our time over NumPy's matrix-product road.
// Release build, one core of a shared 8-core 2.1 GHz machine, medians of 3 runs:
//   offline  9.6 ms per 30 s (3,120x real time), 0.59x NumPy's product (17.3 ms), FFT road 41 ms
//   live in 100 ms pieces 51 ms (589x)
// With the plain triple-loop product before it: offline 186 ms (9.0x NumPy's product, 18.9 ms in
// that run), live 91 ms. The largest differences from NumPy's float32 roads are 2.7e-4 (FFT) and
// 6.0e-4 (product), in the quietest bands.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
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

// NumPy's seconds per 30 s block by two roads, each with its largest difference from our frames:
// its real FFT, and one matrix product of the frames with our 402 × 400 basis (then the power and
// a second product with the filter bank). NumPy's BLAS is held to one thread, as ours is.
std::vector<double> benchNumpyPeer(const LFM3AudioLogMel& mel, const std::vector<float>& audio,
                                   const LFM3AudioMelBuffer& ours) {
    const auto folder = std::filesystem::temp_directory_path();
    const auto audioPath = folder / "lfm3-mel-audio.f32", filterPath = folder / "lfm3-mel-filters.f32",
               basisPath = folder / "lfm3-mel-basis.f32", oursPath = folder / "lfm3-mel-ours.f32";
    const auto write = [](const std::filesystem::path& path, const std::vector<float>& values) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
    };
    write(audioPath, audio);
    write(filterPath, mel.filters());
    write(basisPath, mel.basis());
    write(oursPath, ours.data);
    const std::string script =
        "import os, sys, time\n"
        "os.environ['OPENBLAS_NUM_THREADS'] = '1'\n"
        "import numpy as np\n"
        "x = np.fromfile(sys.argv[1], dtype=np.float32)\n"
        "fb = np.fromfile(sys.argv[2], dtype=np.float32).reshape(128, 201)\n"
        "basis = np.fromfile(sys.argv[3], dtype=np.float32).reshape(402, 400)\n"
        "ours = np.fromfile(sys.argv[4], dtype=np.float32).reshape(128, -1)\n"
        "w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)).astype(np.float32)\n"
        "def frames(x):\n"
        "    n = 400 + -(-(len(x) - 400) // 160) * 160\n"
        "    p = np.zeros(n, np.float32); p[:len(x)] = x\n"
        "    return np.lib.stride_tricks.sliding_window_view(p, 400)[::160]\n"
        "def finish(pw):\n"
        "    m = fb @ pw.T\n"
        "    return np.maximum(np.log10(np.maximum(m, 1e-38)), -12.0) * 0.25 + 1.0\n"
        "def by_fft(x):\n"
        "    s = np.fft.rfft(frames(x) * w, axis=1)\n"
        "    return finish((s.real ** 2 + s.imag ** 2).astype(np.float32))\n"
        "def by_product(x):\n"
        "    s = np.ascontiguousarray(frames(x)) @ basis.T\n"
        "    return finish(s[:, :201] ** 2 + s[:, 201:] ** 2)\n"
        "def timed(f):\n"
        "    r = f(x)\n"
        "    t = time.perf_counter()\n"
        "    for _ in range(10): f(x)\n"
        "    return (time.perf_counter() - t) / 10, float(np.abs(r - ours).max())\n"
        "print(*timed(by_fft), *timed(by_product))\n";
    const auto numbers = benchpeer::runPythonPeer(
        "lfm3-logmel", script,
        audioPath.string() + " " + filterPath.string() + " " + basisPath.string() + " " + oursPath.string(), 4);
    for (const auto& p : {audioPath, filterPath, basisPath, oursPath}) std::filesystem::remove(p);
    return numbers;
}

void BM_LogMelOffline30s(benchmark::State& state) {
    const LFM3AudioLogMel mel;
    const auto audio = benchAudio();
    LFM3AudioMelBuffer out;
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        out = mel(audio);
        benchmark::DoNotOptimize(out.data.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    const double ours = seconds / double(state.iterations());
    state.counters["frames"] = double(out.frames);
    state.counters["rtf_x"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    const auto peer = benchNumpyPeer(mel, audio, out);
    state.counters["numpy_ran"] = !peer.empty();
    if (!peer.empty()) {
        state.counters["numpy_fft_ms"] = peer[0] * 1e3;
        state.counters["numpy_fft_max_diff"] = peer[1];
        state.counters["numpy_product_ms"] = peer[2] * 1e3;
        state.counters["numpy_product_max_diff"] = peer[3];
        // Our time over NumPy's matrix-product road, measured in the same run.
        state.counters["x_numpy_product"] = ours / peer[2];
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
