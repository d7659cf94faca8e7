// Host-side work of the batch recognisers: the arg-max over 25,000-wide score rows (32- and
// 16-bit), and a whole 30 s recording through the Paraformer and SenseVoice recognisers over the
// batch kit's programs, which do next to nothing, so that the figures are the recognisers' own.
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/BatchRecogniserPrograms.hpp"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// One array holds 128 × 25,000 = 3.2 million scores.
constexpr int64_t kRows = 128;
constexpr int64_t kWidth = 25000;

std::shared_ptr<MLMultiArray> scores(MLMultiArrayDataType type) {
    auto array = MLMultiArray::make({1, kRows, kWidth}, type);
    // The same formula fills both element types, so the 32- and 16-bit runs search the same
    // pattern. Its values stay within ±10, well inside the float16 range.
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, std::sin(double(i) * 0.37) * 10.0);
    return array;
}

// Builds the scores before the timed loop, so filling 3.2 million values does not count; making
// the returned ids does.
void argmaxRows(benchmark::State& state, MLMultiArrayDataType type) {
    const auto logits = scores(type);
    int64_t rows = 0;
    for (auto _ : state) {
        const auto ids = LogitsArgmax::argmaxPerFrame(*logits, kRows);
        benchmark::DoNotOptimize(ids.data());
        rows += static_cast<int64_t>(ids.size());
    }
    // kIsRate divides the total by the measured time, so the rows of all iterations are summed
    // first.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_ArgmaxFloat32(benchmark::State& state) { argmaxRows(state, MLMultiArrayDataType::float32); }
void BM_ArgmaxFloat16(benchmark::State& state) { argmaxRows(state, MLMultiArrayDataType::float16); }

// 30 s: 500 blocks of 60 ms, runs of four codes with short pauses.
std::vector<float> thirtySeconds(int codes) {
    std::vector<std::pair<int, int>> runs;
    // Even i gives a run of four blocks, odd i a single block of -1 as the pause. The code is (i /
    // 2) % codes: with 7 codes, i = 0, 2 and 4 give 0, 1 and 2, and i = 14 starts again at 0.
    for (int i = 0; i < 100; ++i) runs.push_back({i % 2 == 0 ? i / 2 % codes : -1, i % 2 == 0 ? 4 : 1});
    return programkit::batch_kit::render(runs);
}

void BM_ParaformerThirtySeconds(benchmark::State& state) {
    // Declared before the manager, so the folder is removed only after the manager is destroyed.
    harness::TempFolder folder("paraformer-bench");
    programkit::batch_kit::writeParaformerProgramFolder(folder.path());
    ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    const auto audio = thirtySeconds(7);
    // The benchmark's argument picks the call: 0 is the plain transcription, 1 the one with
    // timestamps. It is read once, outside the timed loop.
    const bool timed = state.range(0) != 0;
    for (auto _ : state) {
        if (timed)
            benchmark::DoNotOptimize(manager.transcribeWithTimestamps(audio).size());
        else
            benchmark::DoNotOptimize(manager.transcribe(audio).size());
    }
    state.counters["x realtime"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SenseVoiceThirtySeconds(benchmark::State& state) {
    harness::TempFolder folder("sensevoice-bench");
    programkit::batch_kit::writeSenseVoiceProgramFolder(folder.path());
    SenseVoiceManager manager(SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16));
    // Cycles through codes 0 to 3, where the Paraformer run uses 0 to 6.
    const auto audio = thirtySeconds(4);
    // Passing on the text's size uses the result, so the compiler cannot drop the call as dead
    // code.
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribeDetailed(audio).text.size());
    state.counters["x realtime"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ArgmaxFloat32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArgmaxFloat16)->Unit(benchmark::kMicrosecond);
// Two runs are registered, Arg(0) without and Arg(1) with timestamps, so their difference shows
// what the timestamps cost.
BENCHMARK(BM_ParaformerThirtySeconds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenseVoiceThirtySeconds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
