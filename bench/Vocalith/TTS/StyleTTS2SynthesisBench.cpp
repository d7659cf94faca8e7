// The StyleTTS2 chain over the kit's programs, which do next to nothing: one 256-id chunk of 4
// frames a token (1,024 frames, 12.8 s of 24 kHz audio) through the eight stages, its real-time
// factor beside it; and the expansion of 512 channels × 256 tokens to 8 frames a token, as the
// product with the alignment matrix (one GEMM) and by gathering columns.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/style/StyleTTS2ProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

// Eight frames for each of 256 tokens expand to 2,048 columns, or 1,048,576 values over 512
// channels. Only the two expansion benchmarks use this; the chunk's durations come from the
// programs.
constexpr int kStyleSynthFrames = 8;
constexpr int kStyleSynthTokens = 256;
constexpr int kStyleSynthChannels = 512;

void StyleTTS2ChunkThroughPrograms(benchmark::State& state) {
    // Set before the store loads, so that the run depends on the programs written here and not on
    // a download.
    vocalith::ModelHub::setOfflineMode(true);
    const harness::TempFolder folder("style-synthesis-bench");
    programkit::writeStyleTTS2Programs(folder / "styletts2");
    auto store = std::make_shared<vocalith::StyleTTS2ModelStore>(folder.path(), coreml::MLComputeUnits::cpuOnly);
    // Loading is done ahead of the loop, so the iterations time synthesis alone.
    store->loadIfNeeded();
    const vocalith::StyleTTS2Synthesizer synthesizer(store);
    // The ids 3 + 4 × (i mod 44) run from 3 to 175 and all leave 3 when divided by 4, so each
    // token gets 1 + 3 = 4 frames. The chunk is then 1,024 frames, and 12.8 s at 24 kHz is 307,200
    // samples, or 300 a frame.
    std::vector<std::int32_t> ids(kStyleSynthTokens);
    // The programs give id 1 + id mod 4 frames: 4 frames each.
    for (int i = 0; i < kStyleSynthTokens; ++i) ids[static_cast<std::size_t>(i)] = 3 + 4 * (i % 44);
    // 80 mel values for each of 100 frames; the 100 passed to `synthesize` has to match this size.
    const std::vector<float> mel(80 * 100, 0.25f);
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto out = synthesizer.synthesize(ids, mel, 100, 0.3f, 0.7f, 7);
        // The inputs are the same in each iteration, so the last length serves for the whole run.
        samples = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(samples) / 24000.0;
    state.counters["audio_s"] = audioSeconds;
    // A rate counter is divided by the elapsed time, so the total audio made becomes seconds of
    // audio per second. Ten iterations of 12.8 s in 2 s would show as 64.
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time makes the rate above a wall-clock one, which also takes in work done on threads other
// than the calling one.
BENCHMARK(StyleTTS2ChunkThroughPrograms)->Unit(benchmark::kMillisecond)->UseRealTime();

struct StyleExpansionInput {
    std::vector<float> features;
    std::vector<int> durations;
};

// Built once and shared, so both ways of expanding work on identical features and durations.
const StyleExpansionInput& styleExpansionInput() {
    static const StyleExpansionInput input = [] {
        StyleExpansionInput in;
        in.features.resize(static_cast<std::size_t>(kStyleSynthChannels) * kStyleSynthTokens);
        // The values cycle through 0 to 0.96. Since 97 does not divide 256 or 512, the pattern
        // shifts from one row to the next and the rows are not copies of each other.
        for (std::size_t i = 0; i < in.features.size(); ++i) in.features[i] = static_cast<float>(i % 97) * 0.01f;
        in.durations.assign(kStyleSynthTokens, kStyleSynthFrames);
        return in;
    }();
    return input;
}

void StyleTTS2ExpandByGemm(benchmark::State& state) {
    const auto& in = styleExpansionInput();
    for (auto _ : state) {
        // Building the matrix is timed along with the product, because the gathering version works
        // straight from the durations and needs no matrix. For this input it spans 256 tokens by
        // 2,048 frames.
        const auto alignment = vocalith::StyleTTS2GlueOps::buildAlignmentMatrix(in.durations);
        const auto out = vocalith::StyleTTS2GlueOps::matmulAligned(in.features, kStyleSynthChannels, kStyleSynthTokens,
                                                                   alignment.matrix, alignment.totalFrames);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(StyleTTS2ExpandByGemm)->Unit(benchmark::kMicrosecond);

// Takes the same features and sizes as the product version, with the durations in place of a
// matrix and frame count, so the two times can be set side by side.
void StyleTTS2ExpandByGather(benchmark::State& state) {
    const auto& in = styleExpansionInput();
    for (auto _ : state) {
        const auto out = vocalith::StyleTTS2GlueOps::expandAligned(in.features, kStyleSynthChannels, kStyleSynthTokens,
                                                                   in.durations);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(StyleTTS2ExpandByGather)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
