// The v3 native harmonic source over 4000 pitch values (1 200 000 samples, 50 s of audio): the
// merged waveform and its spectrum, in ms per second of audio, beside a NumPy script of the same
// formula (per-sample vectorised, float32 throughout, float64 phase sums).
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr int kV3BenchFrames = 4000;
constexpr double kV3BenchSeconds = kV3BenchFrames * 300 / 24000.0;

vocalith::KokoroAneV3NativeSource v3BenchSource() {
    vocalith::KokoroAneV3NativeSource::Parameters p;
    std::uint32_t seed = 5;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (int i = 0; i < 9; ++i) p.linearWeights.push_back(next());
    p.linearBias = next() * 0.1f;
    for (int i = 0; i < 220; ++i) p.realBasis.push_back(next());
    for (int i = 0; i < 220; ++i) p.imagBasis.push_back(next());
    return vocalith::KokoroAneV3NativeSource(p);
}

std::vector<float> v3BenchCurve() {
    std::vector<float> f0(kV3BenchFrames);
    for (int j = 0; j < kV3BenchFrames; ++j) f0[std::size_t(j)] = (j % 50 < 10) ? 0.0f : 120.0f + float(j % 97);
    return f0;
}

// NumPy's seconds for the waveform and for the spectrum of 4000 values, best of three.
const std::vector<double>& v3NumpyFigures() {
    static const std::vector<double> figures = benchpeer::runPythonPeer(
        "kokoro-v3-native-source",
        "import sys, time\n"
        "import numpy as np\n"
        "M = int(sys.argv[1]); S = 300 * M\n"
        "rng = np.random.default_rng(5)\n"
        "w = rng.random(9, dtype=np.float32) - 0.5; b = np.float32(0.01)\n"
        "A = (rng.random((22, 20), dtype=np.float32) - 0.5)\n"
        "j = np.arange(M); f0 = np.where(j % 50 < 10, 0, 120 + j % 97).astype(np.float32)\n"
        "def wave():\n"
        "    acc = np.full(S, b, np.float32)\n"
        "    p = (np.arange(S, dtype=np.float32) + np.float32(0.5)) * np.float32(0.0033333334) - np.float32(0.5)\n"
        "    p = np.clip(p, 0, M - 1).astype(np.float32); i = p.astype(np.int64)\n"
        "    i2 = np.minimum(i + 1, M - 1); u = p - i.astype(np.float32)\n"
        "    v = np.repeat((f0 > 10).astype(np.float32), 300)\n"
        "    a = (v * np.float32(0.003) + (1 - v) * np.float32(0.033333335)) * np.float32(0.01)\n"
        "    for h in range(1, 10):\n"
        "        x = f0 * np.float32(h) / np.float32(24000)\n"
        "        r = np.zeros(M, np.float32)\n"
        "        for _ in range(300): r += x\n"
        "        r = r / np.float32(300)\n"
        "        P = (np.cumsum(r.astype(np.float64)).astype(np.float32) * np.float32(6.283185)) * np.float32(300)\n"
        "        s = np.sin((1 - u) * P[i] + u * P[i2])\n"
        "        acc += w[h - 1] * (a + (s * np.float32(0.1)) * v)\n"
        "    return np.tanh(acc)\n"
        "def spec(y):\n"
        "    e = np.concatenate([np.full(10, y[0]), y, np.full(10, y[-1])]).astype(np.float32)\n"
        "    F = len(y) // 5 + 1\n"
        "    X = np.lib.stride_tricks.as_strided(e, (20, F), (4, 20))\n"
        "    C = A @ X; re = C[:11]; im = C[11:].copy(); im[0] = 0; im[10] = 0\n"
        "    return np.sqrt(re * re + im * im + np.float32(1e-14)), np.arctan2(im, re)\n"
        "def best(f):\n"
        "    t = []\n"
        "    for _ in range(3):\n"
        "        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)\n"
        "    return min(t)\n"
        "y = wave()\n"
        "print(best(wave), best(lambda: spec(y)))\n",
        std::to_string(kV3BenchFrames), 2);
    return figures;
}

void v3PeerCounters(benchmark::State& state, std::size_t which) {
    const auto& numpy = v3NumpyFigures();
    state.counters["numpy_ran"] = !numpy.empty();
    if (!numpy.empty()) state.counters["numpy_ms_per_audio_s"] = numpy[which] * 1e3 / kV3BenchSeconds;
}

void BM_KokoroV3NativeWaveform(benchmark::State& state) {
    const auto source = v3BenchSource();
    const auto f0 = v3BenchCurve();
    for (auto _ : state) benchmark::DoNotOptimize(source.waveform(f0));
    state.counters["ms_per_audio_s"] =
        benchmark::Counter(kV3BenchSeconds / 1e3, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
    v3PeerCounters(state, 0);
}
BENCHMARK(BM_KokoroV3NativeWaveform)->Unit(benchmark::kMillisecond);

void BM_KokoroV3NativeSpectrum(benchmark::State& state) {
    const auto source = v3BenchSource();
    const auto wave = source.waveform(v3BenchCurve());
    for (auto _ : state) benchmark::DoNotOptimize(source.spectrum(wave));
    state.counters["ms_per_audio_s"] =
        benchmark::Counter(kV3BenchSeconds / 1e3, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
    v3PeerCounters(state, 1);
}
BENCHMARK(BM_KokoroV3NativeSpectrum)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
