// The chunked diarizer's own cost per 10 s chunk over trivial programs (constant class scores
// and a constant embedding, so that the figure is the engine's: buffers, decode, masks,
// matching, segments), and one speaker assignment against a database of 1,000 speakers.
#include "Vocalith/Diarizer/DiarizerManager.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/TrivialProgram.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

namespace {

using namespace vocalith;
using programkit::writeTrivialProgram;

void BM_ChunkEngine(benchmark::State& state) {
    const harness::TempFolder folder("chunked-bench");
    // Every frame speaker 0 alone; the embedding a fixed direction.
    std::vector<double> classes;
    for (int f = 0; f < 589; ++f)
        for (int c = 0; c < 7; ++c) classes.push_back(c == 1 ? 1.0 : 0.0);
    std::vector<double> embedding;
    for (int j = 0; j < 256; ++j) embedding.push_back(0.5 + 0.001 * j);
    writeTrivialProgram(folder / "seg.mlmodelc", {{"audio", {1, 1, 160000}}}, {{{"segments", {1, 589, 7}}, classes}});
    writeTrivialProgram(folder / "emb.mlmodelc", {{"waveform", {3, 160000}}, {"mask", {3, 589}}},
                        {{{"embedding", {3, 256}}, embedding}});
    DiarizerManager diarizer;
    diarizer.initialize(DiarizerModels::load(folder / "seg.mlmodelc", folder / "emb.mlmodelc"));
    const std::vector<float> samples(160000, 0.25f);
    for (auto _ : state) benchmark::DoNotOptimize(diarizer.performCompleteDiarization(samples));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkEngine)->Unit(benchmark::kMillisecond);

std::vector<float> randomUnit(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> v(256);
    float sum = 0;
    for (float& x : v) {
        x = normal(random);
        sum += x * x;
    }
    for (float& x : v) x /= std::sqrt(sum);
    return v;
}

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
void BM_AssignSpeakerAgainst1000(benchmark::State& state) {
    std::mt19937 random(7);
    SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 1000; ++i) {
        embeddings.push_back(randomUnit(random));
        database.upsertSpeaker(Speaker("s" + std::to_string(i), std::nullopt, embeddings.back(), 5.0f));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        // A known voice: the closest speaker is found and updated.
        benchmark::DoNotOptimize(database.assignSpeaker(embeddings[next], 2.0f, 1.0f));
        next = (next + 1) % embeddings.size();
    }
}
#pragma GCC diagnostic pop
BENCHMARK(BM_AssignSpeakerAgainst1000)->Unit(benchmark::kMicrosecond);

}  // namespace
