// The StyleTTS2 chain over stand-ins that do next to nothing: one 256-id chunk of 8 frames a token
// (2,048 frames, 25.6 s of 24 kHz audio) through the eight stages, its real-time factor beside it;
// and the expansion of 512 channels × 256 tokens to those frames, as the product with the
// alignment matrix (one GEMM) and by gathering columns.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "tests/support/style/StyleTTS2StandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

constexpr int kStyleSynthFrames = 8;
constexpr int kStyleSynthTokens = 256;
constexpr int kStyleSynthChannels = 512;

void StyleTTS2ChunkThroughStandIns(benchmark::State& state) {
    vocalith::ModelHub::setOfflineMode(true);
    const testsupport::TempFolder folder("style-synthesis-bench");
    testsupport::StyleKitScript script;
    script.framesPerToken = kStyleSynthFrames;
    testsupport::writeStyleTTS2Models(folder / "styletts2", script);
    auto store = std::make_shared<vocalith::StyleTTS2ModelStore>(folder.path(), coreml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const vocalith::StyleTTS2Synthesizer synthesizer(store);
    std::vector<std::int32_t> ids(kStyleSynthTokens);
    for (int i = 0; i < kStyleSynthTokens; ++i) ids[static_cast<std::size_t>(i)] = i % 177;
    const std::vector<float> mel(80 * 100, 0.25f);
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto out = synthesizer.synthesize(ids, mel, 100, 0.3f, 0.7f, 7);
        samples = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(samples) / 24000.0;
    state.counters["audio_s"] = audioSeconds;
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(StyleTTS2ChunkThroughStandIns)->Unit(benchmark::kMillisecond)->UseRealTime();

struct StyleExpansionInput {
    std::vector<float> features;
    std::vector<int> durations;
};

const StyleExpansionInput& styleExpansionInput() {
    static const StyleExpansionInput input = [] {
        StyleExpansionInput in;
        in.features.resize(static_cast<std::size_t>(kStyleSynthChannels) * kStyleSynthTokens);
        for (std::size_t i = 0; i < in.features.size(); ++i) in.features[i] = static_cast<float>(i % 97) * 0.01f;
        in.durations.assign(kStyleSynthTokens, kStyleSynthFrames);
        return in;
    }();
    return input;
}

void StyleTTS2ExpandByGemm(benchmark::State& state) {
    const auto& in = styleExpansionInput();
    for (auto _ : state) {
        const auto alignment = vocalith::StyleTTS2GlueOps::buildAlignmentMatrix(in.durations);
        const auto out = vocalith::StyleTTS2GlueOps::matmulAligned(in.features, kStyleSynthChannels, kStyleSynthTokens,
                                                                   alignment.matrix, alignment.totalFrames);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(StyleTTS2ExpandByGemm)->Unit(benchmark::kMicrosecond);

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
