// The assignment solver against SciPy's linear_sum_assignment (same matrices, same run: total cost
// and time per solve), the error rate of an hour of ten speakers at 10 ms frames, clean
// per-speaker embeddings from 2,000 chunks, and one speaker's medoid search over 2,000 to 18,000
// chunks (time and peak memory).
#include "Vocalith/Diarizer/DiarizationDER.hpp"
#include "Vocalith/Diarizer/Offline/Utils/HungarianAssignment.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace vocalith;

std::vector<std::int64_t> randomCosts(std::size_t n, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> cost(0, 1'000'000);
    std::vector<std::int64_t> costs(n * n);
    for (auto& c : costs) c = cost(random);
    return costs;
}

struct PeerFigures {
    bool ran = false;
    double totalCost = 0;
    double secondsPerSolve = 0;
};

// SciPy's solver on the same matrix, timed in its own process.
PeerFigures scipySolve(const std::vector<std::int64_t>& costs, std::size_t n) {
    const auto path = std::filesystem::temp_directory_path() / ("hungarian-" + std::to_string(n) + ".txt");
    {
        std::ofstream out(path);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) out << costs[i * n + j] << (j + 1 < n ? ' ' : '\n');
        }
    }
    const std::string script =
        "import sys, time, numpy as np\n"
        "from scipy.optimize import linear_sum_assignment\n"
        "c = np.loadtxt(sys.argv[1], dtype=np.int64, ndmin=2)\n"
        "r, k = linear_sum_assignment(c)\n"
        "reps = max(3, int(2000 / len(c)))\n"
        "t = time.perf_counter()\n"
        "for _ in range(reps): linear_sum_assignment(c)\n"
        "print(int(c[r, k].sum()), (time.perf_counter() - t) / reps)\n";
    const auto numbers = benchpeer::runPythonPeer("hungarian", script, path.string(), 2);
    std::filesystem::remove(path);
    PeerFigures figures;
    if (numbers.empty()) return figures;
    figures.ran = true;
    figures.totalCost = numbers[0];
    figures.secondsPerSolve = numbers[1];
    return figures;
}

void BM_HungarianSolve(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto costs = randomCosts(n, 47 + n);
    std::vector<std::int64_t> assignment;
    for (auto _ : state) {
        assignment = HungarianAssignment::solve(costs, n);
        benchmark::DoNotOptimize(assignment.data());
    }
    double total = 0;
    for (std::size_t i = 0; i < n; ++i)
        total += static_cast<double>(costs[i * n + static_cast<std::size_t>(assignment[i])]);
    state.counters["total_cost"] = total;
    const auto peer = scipySolve(costs, n);
    state.counters["scipy_ran"] = peer.ran;
    if (peer.ran) {
        state.counters["scipy_same_cost"] = peer.totalCost == total;
        state.counters["scipy_us_per_solve"] = peer.secondsPerSolve * 1e6;
    }
}
BENCHMARK(BM_HungarianSolve)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Alternating turns of 1 to 5 s among ten speakers for an hour; the hypothesis shifts each
// boundary by up to 0.3 s and relabels the speakers.
void BM_DiarizationErrorRateHour(benchmark::State& state) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> turn(1, 5), shift(-0.3, 0.3);
    std::uniform_int_distribution<int> speaker(0, 9);
    std::vector<DERSpeakerSegment> ref, hyp;
    for (double t = 0; t < 3600;) {
        const double end = t + turn(random);
        const int who = speaker(random);
        ref.push_back({"R" + std::to_string(who), t, end});
        hyp.push_back({"H" + std::to_string((who * 7) % 10), std::max(0.0, t + shift(random)), end + shift(random)});
        t = end;
    }
    for (auto _ : state) {
        auto result = DiarizationDER::compute(ref, hyp, 0.01, 0.25);
        benchmark::DoNotOptimize(result.der);
    }
    state.counters["segments"] = static_cast<double>(ref.size());
}
#pragma GCC diagnostic pop
BENCHMARK(BM_DiarizationErrorRateHour)->Unit(benchmark::kMillisecond);

void BM_CleanEmbeddingsBySpeaker(benchmark::State& state) {
    std::mt19937 random(9);
    std::normal_distribution<float> noise(0, 0.05f);
    std::uniform_int_distribution<int> speaker(0, 9);
    std::vector<std::vector<float>> centres(10, std::vector<float>(256, 0.0f));
    for (std::size_t s = 0; s < 10; ++s) centres[s][s] = 1;
    DiarizationResult result;
    result.chunkEmbeddings.emplace();
    for (int c = 0; c < 2000; ++c) {
        const double start = c * 5.0;
        for (int local = 0; local < 2; ++local) {
            const int who = speaker(random);
            const std::string id = std::to_string(who);
            const float from = static_cast<float>(start + local * 4), to = from + 4;
            result.segments.emplace_back(id, std::vector<float>{}, from, to, 1.0f);
            auto embedding = centres[static_cast<std::size_t>(who)];
            for (auto& x : embedding) x += noise(random);
            result.chunkEmbeddings->push_back({id, c, local, start, start + 10, std::move(embedding), {}});
        }
    }
    for (auto _ : state) {
        auto cleaned = SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 5.0, 0.4f, 0.5, 2);
        benchmark::DoNotOptimize(cleaned.size());
    }
}
BENCHMARK(BM_CleanEmbeddingsBySpeaker)->Unit(benchmark::kMillisecond);

// One speaker's chunks, all clean: the medoid search over every chunk, once, and the memory it takes
// above the result it starts from (VmHWM reset through clear_refs).
void BM_CleanEmbeddingsOneSpeaker(benchmark::State& state) {
    const auto chunks = static_cast<int>(state.range(0));
    std::mt19937 random(13);
    std::normal_distribution<float> noise(0, 0.05f);
    DiarizationResult result;
    result.chunkEmbeddings.emplace();
    for (int c = 0; c < chunks; ++c) {
        const double start = c * 10.0;
        result.segments.emplace_back("A", std::vector<float>{}, static_cast<float>(start),
                                     static_cast<float>(start + 10), 1.0f);
        std::vector<float> embedding(256, 0.0f);
        embedding[0] = 1;
        for (auto& x : embedding) x += noise(random);
        result.chunkEmbeddings->push_back({"A", c, 0, start, start + 10, std::move(embedding), {}});
    }
    double peak = 0;
    for (auto _ : state) {
        benchstatus::resetPeak();
        const double before = benchstatus::statusBytes("VmRSS");
        auto cleaned = SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 5.0, 0.4f, 0.5, 2);
        peak = benchstatus::statusBytes("VmHWM") - before;
        benchmark::DoNotOptimize(cleaned.size());
    }
    state.counters["peak_MB"] = peak / 1e6;
}
BENCHMARK(BM_CleanEmbeddingsOneSpeaker)->Arg(2000)->Arg(8000)->Arg(18000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
