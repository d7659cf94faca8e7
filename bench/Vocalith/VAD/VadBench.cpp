// Speech segmentation and the FSMN decision over an hour of probabilities (pure), and the
// streaming detector's own cost per 256 ms chunk around a trivial stand-in model.
#include "Vocalith/VAD/FsmnVadManager.hpp"
#include "Vocalith/VAD/VadManager.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <random>

namespace {

using namespace vocalith;

// Alternating runs of speech-like and silence-like values with some jitter.
std::vector<float> alternatingRuns(size_t count, int maxRun, float high, float low, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(1, maxRun);
    std::uniform_real_distribution<float> jitter(-0.08f, 0.08f);
    std::vector<float> out;
    out.reserve(count);
    bool on = true;
    while (out.size() < count) {
        const int run = length(random);
        for (int i = 0; i < run && out.size() < count; ++i) out.push_back((on ? high : low) + jitter(random));
        on = !on;
    }
    return out;
}

constexpr double kHour = 3600.0;

void BM_SegmentationHour(benchmark::State& state) {
    const auto chunks = static_cast<size_t>(kHour * VadManager::sampleRate / VadManager::chunkSize);
    std::vector<VadResult> results;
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
    state.counters["audio_hours_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentationHour)->Unit(benchmark::kMillisecond);

void BM_FsmnDecisionHour(benchmark::State& state) {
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

// Each iteration is one 4,096-sample chunk (256 ms of audio) of a stream.
void BM_StreamingChunkOverhead(benchmark::State& state) {
    const testsupport::TempFolder folder("vad-bench");
    coreml::testing::writeBundle(folder / "Silero.mlmodelc", testsupport::sileroEnergyBundle());
    VadManager manager(VadConfig{}, coreml::MLModel::load(folder / "Silero.mlmodelc"));
    const auto samples = testsupport::stretches({{0.9f, 4096 * 8}, {0.1f, 4096 * 8}});
    VadStreamState stream = VadManager::makeStreamState();
    size_t chunk = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::span<const float> audio(samples.data() + (chunk % 16) * 4096, 4096);
        auto result = manager.processStreamingChunk(audio, stream, VadSegmentationConfig{}, true, 2);
        stream = std::move(result.state);
        ++chunk;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["percent_of_256ms_budget"] = 100.0 * seconds / (static_cast<double>(state.iterations()) * 0.256);
}
BENCHMARK(BM_StreamingChunkOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
