// The LocalVQE stream's own cost per 16 ms block around the kit's program of the model (a delay
// line), against the 16 ms a block lasts; and CUA-S1-FORMS scores per second (encoding, three
// input tensors, output checks and softmax) around the kit's program of that model.
#include "Vocalith/Decision/CuaS1FormsManager.hpp"
#include "Vocalith/Enhancement/LocalVqeStream.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/CuaProgramWriter.hpp"
#include "tools/programkit/LocalVqeProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

using namespace vocalith;

void BM_LocalVqeBlock(benchmark::State& state) {
    const int samplesPerCall = static_cast<int>(state.range(0));
    const harness::TempFolder folder("localvqe-bench");
    programkit::writeLocalVqeProgramBundle(folder / "Model.mlmodelc", samplesPerCall);
    LocalVqeStream stream(coreml::MLModel::load(folder / "Model.mlmodelc"), samplesPerCall);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> mic(static_cast<size_t>(samplesPerCall)), ref(mic.size());
    for (size_t i = 0; i < mic.size(); ++i) {
        mic[i] = value(random);
        ref[i] = value(random);
    }
    size_t produced = 0;
    for (auto _ : state) {
        const auto out = stream.enhance(mic, ref);
        produced += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double blockSeconds = samplesPerCall / 16000.0;
    state.counters["block_ms"] = blockSeconds * 1000.0;
    // Real-time factor: seconds of work per second of audio (as a rate over iterations).
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples_out"] = static_cast<double>(produced);
}
BENCHMARK(BM_LocalVqeBlock)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_CuaScore(benchmark::State& state) {
    const harness::TempFolder folder("cua-bench");
    programkit::writeCuaProgramBundle(folder / "Model.mlmodelc");
    CuaS1FormsManager manager(coreml::MLModel::load(folder / "Model.mlmodelc"));
    const std::string context = "Which of these fields should the date of birth go into on this form?";
    std::vector<std::string> options;
    for (int i = 0; i < state.range(0); ++i) options.push_back("Field " + std::to_string(i) + ": date of birth");
    for (auto _ : state) {
        const auto result = manager.score(context, options);
        benchmark::DoNotOptimize(result.selectedIndex);
    }
    state.counters["scores_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CuaScore)->Arg(2)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
