// Speech segmentation and the FSMN decision over an hour of probabilities (pure). The streaming
// detector is timed on the real Silero network by VadRealBench.
#include "Vocalith/VAD/FsmnVadManager.hpp"
#include "Vocalith/VAD/VadManager.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

using namespace vocalith;

// Alternating runs of speech-like and silence-like values with some jitter.
std::vector<float> alternatingRuns(size_t count, int maxRun, float high, float low, unsigned seed) {
    // The fixed seed gives the same runs on each launch, so figures can be compared. maxRun must
    // be at least 1, the lower bound of the distribution.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(1, maxRun);
    std::uniform_real_distribution<float> jitter(-0.08f, 0.08f);
    std::vector<float> out;
    out.reserve(count);
    bool on = true;
    while (out.size() < count) {
        const int run = length(random);
        // The second condition cuts the last run short, so the result has exactly count values.
        // With 0.9 and 0.2 the jitter gives 0.82 to 0.98 and 0.12 to 0.28, so the two kinds never
        // overlap.
        for (int i = 0; i < run && out.size() < count; ++i) out.push_back((on ? high : low) + jitter(random));
        on = !on;
    }
    return out;
}

constexpr double kHour = 3600.0;

void BM_SegmentationHour(benchmark::State& state) {
    // 57,600,000 samples over chunks of 4096 give 14,062.5, cut to 14,062 chunks. The total passed
    // to segmentSpeech is the full hour, half a chunk more than the results cover.
    const auto chunks = static_cast<size_t>(kHour * VadManager::sampleRate / VadManager::chunkSize);
    std::vector<VadResult> results;
    // Only the probability differs between results; the other fields hold the same filler.
    for (float p : alternatingRuns(chunks, 30, 0.9f, 0.2f, 11)) results.push_back({p, false, 0, VadState::initial()});
    const VadManager manager(true, VadConfig{});
    const auto total = static_cast<int64_t>(kHour * VadManager::sampleRate);
    size_t segments = 0;
    for (auto _ : state) {
        const auto out = manager.segmentSpeech(results, total, VadSegmentationConfig{});
        segments = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["segments"] = static_cast<double>(segments);
    // One iteration handles one hour, so iterations per second are audio hours per second.
    state.counters["audio_hours_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentationHour)->Unit(benchmark::kMillisecond);

void BM_FsmnDecisionHour(benchmark::State& state) {
    // These are probabilities of silence, so the levels are swapped: the first run, at 0.1, is
    // speech. At 100 frames a second the hour has 360,000 values, and a run lasts up to 3 s.
    const auto silence = alternatingRuns(static_cast<size_t>(kHour * 100), 300, 0.1f, 0.9f, 13);
    size_t segments = 0;
    for (auto _ : state) {
        const auto out = FsmnVadManager::decide(silence);
        segments = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["audio_hours_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FsmnDecisionHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
