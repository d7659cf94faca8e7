// The chunked diarizer's own cost per 10 s chunk over trivial stand-in models (constant class
// scores and a constant embedding, so that the figure is the engine's: buffers, decode, masks,
// matching, segments), and one speaker assignment against a database of 1,000 speakers.
#include "Vocalith/Diarizer/DiarizerManager.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

namespace {

using namespace vocalith;
using nlohmann::json;

json feature(const std::string& name, std::vector<int64_t> shape) {
    return {{"name", name}, {"dataType", "float32"}, {"shape", shape}};
}

json constantBundle(json inputs, json output, const std::string& name, json values) {
    return {{"functions",
             {{{"name", "main"},
               {"inputs", std::move(inputs)},
               {"outputs", json::array({std::move(output)})},
               {"executor", {{"kind", "constant"}, {"params", {{"values", {{name, std::move(values)}}}}}}}}}}};
}

void BM_ChunkEngine(benchmark::State& state) {
    const testsupport::TempFolder folder("chunked-bench");
    // Every frame speaker 0 alone; the embedding a fixed direction.
    json classes = json::array();
    for (int f = 0; f < 589; ++f)
        for (int c = 0; c < 7; ++c) classes.push_back(c == 1 ? 1.0 : 0.0);
    json embedding = json::array();
    for (int j = 0; j < 3 * 256; ++j) embedding.push_back(j < 256 ? 0.5 + 0.001 * j : 0.0);
    coreml::testing::writeBundle(
        folder / "seg.mlmodelc",
        constantBundle({feature("audio", {1, 1, 160000})}, feature("segments", {1, 589, 7}), "segments", classes));
    coreml::testing::writeBundle(folder / "emb.mlmodelc",
                                 constantBundle({feature("waveform", {3, 160000}), feature("mask", {3, 589})},
                                                feature("embedding", {3, 256}), "embedding", embedding));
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
BENCHMARK(BM_AssignSpeakerAgainst1000)->Unit(benchmark::kMicrosecond);

}  // namespace
