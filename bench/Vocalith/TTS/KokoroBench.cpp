// The Kokoro engine's float-width conversions of 10 M values (32 → 16 bits into a new model array,
// and 16 → 32 bits of a half tensor) beside NumPy's astype of the same values. The seven-stage
// chain is timed by KokoroProgram/ at the published size.
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"
#include "platform/accel/VImage.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t kKokoroBenchValues = 10'000'000;

const std::vector<float>& kokoroBenchValues() {
    static const std::vector<float> values = [] {
        std::vector<float> v(static_cast<std::size_t>(kKokoroBenchValues));
        std::uint32_t seed = 11;
        for (float& x : v) {
            seed = seed * 1664525u + 1013904223u;
            x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 200.0f;
        }
        return v;
    }();
    return values;
}

// NumPy's seconds per conversion of 10 M values, each way, into a new array (astype) and into one
// made before (copyto), best of five; none without NumPy.
const std::vector<double>& kokoroNumpyFigures() {
    static const std::vector<double> figures = benchpeer::runPythonPeer(
        "kokoro-astype",
        "import sys, time\n"
        "import numpy as np\n"
        "n = int(sys.argv[1])\n"
        "a = ((np.random.default_rng(11).random(n, dtype=np.float32) - 0.5) * 200).astype(np.float32)\n"
        "h = a.astype(np.float16)\n"
        "def best(f):\n"
        "    t = []\n"
        "    for _ in range(5):\n"
        "        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)\n"
        "    return min(t)\n"
        "ho = np.empty(n, np.float16); fo = np.empty(n, np.float32)\n"
        "print(best(lambda: a.astype(np.float16)), best(lambda: h.astype(np.float32)),\n"
        "      best(lambda: np.copyto(ho, a, casting='unsafe')), best(lambda: np.copyto(fo, h)))\n",
        std::to_string(kKokoroBenchValues), 4);
    return figures;
}

void kokoroPeerCounters(benchmark::State& state, std::size_t which) {
    const auto& numpy = kokoroNumpyFigures();
    state.counters["numpy_ran"] = !numpy.empty();
    if (!numpy.empty()) state.counters["numpy_ms"] = numpy[which] * 1e3;
}

void BM_KokoroFloat32ToFloat16(benchmark::State& state) {
    const auto& values = kokoroBenchValues();
    for (auto _ : state)
        benchmark::DoNotOptimize(vocalith::KokoroAneArrays::float16Array({1, kKokoroBenchValues}, values));
    state.SetItemsProcessed(state.iterations() * kKokoroBenchValues);
    kokoroPeerCounters(state, 0);
}
BENCHMARK(BM_KokoroFloat32ToFloat16)->Unit(benchmark::kMillisecond);

void BM_KokoroFloat16ToFloat32(benchmark::State& state) {
    const auto half = vocalith::KokoroAneArrays::float16Array({1, kKokoroBenchValues}, kokoroBenchValues());
    for (auto _ : state)
        benchmark::DoNotOptimize(vocalith::KokoroAneArrays::float32Array({1, kKokoroBenchValues}, *half));
    state.SetItemsProcessed(state.iterations() * kKokoroBenchValues);
    kokoroPeerCounters(state, 1);
}
BENCHMARK(BM_KokoroFloat16ToFloat32)->Unit(benchmark::kMillisecond);

// The plane conversions alone, into buffers made before: the arrays above add a new buffer each
// time, whose first touch (page faults) costs more than the conversion on a busy machine.
void BM_KokoroPlaneFloat32ToFloat16(benchmark::State& state) {
    const auto& values = kokoroBenchValues();
    std::vector<std::uint16_t> halves(values.size(), 1);
    for (auto _ : state) {
        platform::vimage::convertPlanarFtoPlanar16F(values.data(), halves.data(), values.size());
        benchmark::DoNotOptimize(halves.data());
    }
    state.SetItemsProcessed(state.iterations() * kKokoroBenchValues);
    kokoroPeerCounters(state, 2);
}
BENCHMARK(BM_KokoroPlaneFloat32ToFloat16)->Unit(benchmark::kMillisecond);

void BM_KokoroPlaneFloat16ToFloat32(benchmark::State& state) {
    const auto& values = kokoroBenchValues();
    std::vector<std::uint16_t> halves(values.size());
    platform::vimage::convertPlanarFtoPlanar16F(values.data(), halves.data(), values.size());
    std::vector<float> widened(values.size(), 1.0f);
    for (auto _ : state) {
        platform::vimage::convertPlanar16FtoPlanarF(halves.data(), widened.data(), halves.size());
        benchmark::DoNotOptimize(widened.data());
    }
    state.SetItemsProcessed(state.iterations() * kKokoroBenchValues);
    kokoroPeerCounters(state, 3);
}
BENCHMARK(BM_KokoroPlaneFloat16ToFloat32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
