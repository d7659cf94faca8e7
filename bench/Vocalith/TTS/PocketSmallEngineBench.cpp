// The small-pack engine's own host time around the model calls, over the small-pack kit's programs
// (which mark a few values of the states and copy the rest): one generation step per frame in both
// Mimi precisions (a real frame is 80 ms of audio), and a 6-layer voice's cache snapshot built from
// its floats, restored into the model state and captured again (512 slots of 8 heads × 64 per layer).
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/pocket/SmallPacks.hpp"

#include <benchmark/benchmark.h>
#include <memory>

namespace {

using vocalith::PocketTtsSmallMimiPrecision;

// Eight heads of 64 values make 512 per position, and a voice of 250 positions fills just under
// half of the 512 slots. The `ldim` of 32 has to match the length of the noise vector in
// BM_SmallEngineFrame.
programkit::pocket::SmallPackOptions smallEngineBenchPack() {
    return {.dModel = 1024,
            .numLayers = 6,
            .numKvHeads = 8,
            .headDim = 64,
            .ldim = 32,
            .textVocab = 4,
            .kvCacheLen = 512,
            .condPrefillTMax = 256,
            .kvVoiceLength = 250};
}

// The folder is declared first so that it is destroyed last: `engine` loads models from it on
// every call, so the files have to stay in place as long as the pack does.
struct SmallEngineBenchPack {
    harness::TempFolder folder;
    std::shared_ptr<const vocalith::PocketTtsSmallConstants> constants;

    // The programs must be on disk before the constants are loaded, since both use the same
    // folder.
    SmallEngineBenchPack() {
        programkit::pocket::writeSmallProgramPack(folder.path(), smallEngineBenchPack());
        constants = std::make_shared<const vocalith::PocketTtsSmallConstants>(
            vocalith::PocketTtsSmallConstants::load(folder.path()));
    }

    // Each call loads the models again, while the constants are shared between engines through the
    // pointer.
    std::unique_ptr<vocalith::PocketTtsSmallEngine> engine(PocketTtsSmallMimiPrecision precision) const {
        return std::make_unique<vocalith::PocketTtsSmallEngine>(
            vocalith::PocketTtsSmallModels::load(folder.path(), coreml::MLComputeUnits::all, precision), constants);
    }
};

// The static is built on the first call and kept until exit. The benchmarks call this ahead of
// their loops, so writing the pack is not timed.
const SmallEngineBenchPack& smallEngineBenchShared() {
    static const SmallEngineBenchPack pack;
    return pack;
}

void BM_SmallEngineFrame(benchmark::State& state) {
    const auto precision = static_cast<PocketTtsSmallMimiPrecision>(state.range(0));
    const auto& pack = smallEngineBenchShared();
    auto engine = pack.engine(precision);
    // Built once here, so that a refill inside the loop costs a `reset` and no conversion.
    const auto voice = engine->fp16Snapshot(pack.constants->loadVoice("alba"));
    const std::vector<float> noise(32, 0.0f);
    // The first step is fed the start embedding; after that each frame's latent is the next step's
    // input.
    std::vector<float> sequence = pack.constants->bosEmbedding;
    engine->reset(voice);
    for (auto _ : state) {
        // The cache has 512 slots, so the voice is put back before the position can run past the
        // end. The clock is stopped meanwhile, which keeps the figure to generation steps alone.
        // `sequence` is left as it is and carries the last latent over the refill.
        if (engine->position() >= 511.0f) {
            state.PauseTiming();
            engine->reset(voice);
            engine->beginUtterance();
            state.ResumeTiming();
        }
        auto frame = engine->generateDecodeFrame(sequence, noise);
        // Only the latent is moved out, so `frame.audio` can still be read below.
        sequence = std::move(frame.latent);
        benchmark::DoNotOptimize(frame.audio.data());
    }
    state.SetLabel(precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16-fused");
}
BENCHMARK(BM_SmallEngineFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SmallEngineVoiceSnapshotBuild(benchmark::State& state) {
    const auto& pack = smallEngineBenchShared();
    const auto engine = pack.engine(PocketTtsSmallMimiPrecision::fp16Fused);
    const auto voice = pack.constants->loadVoice("alba");
    // The temporary snapshot lives until the end of the statement, so the pointer is valid when
    // used, and freeing the buffers is part of the measured time.
    for (auto _ : state) benchmark::DoNotOptimize(engine->fp16Snapshot(voice).kBuffers.data());
}
BENCHMARK(BM_SmallEngineVoiceSnapshotBuild)->Unit(benchmark::kMicrosecond);

void BM_SmallEngineVoiceRestore(benchmark::State& state) {
    const auto& pack = smallEngineBenchShared();
    auto engine = pack.engine(PocketTtsSmallMimiPrecision::fp16Fused);
    const auto snapshot = engine->fp16Snapshot(pack.constants->loadVoice("alba"));
    for (auto _ : state) engine->reset(snapshot);
}
BENCHMARK(BM_SmallEngineVoiceRestore)->Unit(benchmark::kMicrosecond);

void BM_SmallEngineVoiceCapture(benchmark::State& state) {
    const auto& pack = smallEngineBenchShared();
    auto engine = pack.engine(PocketTtsSmallMimiPrecision::fp16Fused);
    // A voice is restored first so that the capture has a filled state to read.
    engine->reset(engine->fp16Snapshot(pack.constants->loadVoice("alba")));
    for (auto _ : state) benchmark::DoNotOptimize(engine->captureSnapshot().kBuffers.data());
}
BENCHMARK(BM_SmallEngineVoiceCapture)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
