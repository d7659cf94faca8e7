// The Pocket frame loop over the kit's program twins at 1, 6 and 24 layers: wall time per 80 ms frame
// of one chunk (37 frames of a one-word text, its prefill included). The twins' steps write their
// rows into each layer's cache by slice updates, which copy it, as a real model does not; 1 layer
// bounds the host's share. And one clone of a 24-layer cache (96 MiB) beside a plain memcpy of as
// many bytes, and restoring a 24-layer voice snapshot (48 MiB of halves) into the state buffers of
// the kit's state program beside a memcpy of as many bytes. The state path's frames and steps are
// timed at the published size by PocketProgram/PocketProgramBench.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/pocket/PocketKitPrograms.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

namespace P = vocalith::PocketTtsSynthesizer;
using programkit::pocket::KitModel;
using programkit::pocket::KitOptions;

struct KitSet {
    harness::TempFolder folder;
    std::shared_ptr<coreml::MLModel> conditioner, step, flow, mimi;
    vocalith::PocketTtsLayerKeys condKeys, flowKeys;
    vocalith::PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<const vocalith::PocketTtsConstantsBundle> constants;

    explicit KitSet(int layers) {
        const KitOptions options{.layers = layers, .eosAfter = 0};
        const auto load = [&](const char* name, KitModel model) {
            programkit::pocket::writeKitProgram(folder.path() / name, model, options);
            return coreml::MLModel::load(folder.path() / name);
        };
        conditioner = load("cond.mlmodelc", KitModel::condPrefill);
        step = load("step.mlmodelc", KitModel::flowLMStep);
        flow = load("flow.mlmodelc", KitModel::flowDecoder);
        mimi = load("mimi.mlmodelc", KitModel::mimiDecoder);
        using Kind = vocalith::PocketTtsLayerKeys::ModelKind;
        condKeys =
            vocalith::PocketTtsLayerKeys::discover(conditioner->modelDescription(), Kind::conditioner, layers, "c");
        flowKeys = vocalith::PocketTtsLayerKeys::discover(step->modelDescription(), Kind::flowLM, layers, "f");
        mimiKeys = vocalith::PocketTtsMimiKeys::discover(mimi->modelDescription());
        vocalith::PocketTtsConstantsBundle bundle{
            std::vector<float>(32, 0.25f), std::vector<float>(100 * 1024, 1.0f),
            vocalith::SentencePieceTokenizer(programkit::pocket::characterModel()), std::vector<float>(1024, 0.0f)};
        constants = std::make_shared<const vocalith::PocketTtsConstantsBundle>(std::move(bundle));
    }

    std::unique_ptr<P::StreamingGenerator> generator() const {
        auto g = std::make_unique<P::StreamingGenerator>();
        g->constants = constants;
        g->chunks = {{"a", false}};
        g->condModel = g->condPrefillModel = conditioner;
        g->useCondPrefill = true;
        g->stepModel = step;
        g->flowModel = flow;
        g->mimiModel = mimi;
        g->condLayerKeys = condKeys;
        g->condPrefillLayerKeys = condKeys;
        g->flowlmLayerKeys = flowKeys;
        g->mimiKeys = mimiKeys;
        g->mimiState = P::loadMimiInitialState(folder.path(), mimiKeys);
        g->bosEmb = P::createBosEmbedding(constants->bosEmbedding);
        g->rng = vocalith::SeededRNG(1);
        g->chunkCount = 1;
        g->temperature = 0.7f;
        return g;
    }
};

void BM_PocketFrame(benchmark::State& state) {
    const KitSet kit(static_cast<int>(state.range(0)));
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto stream = P::makeStream(kit.generator());
        while (auto frame = stream->next()) {
            benchmark::DoNotOptimize(frame->samples.data());
            ++frames;
        }
    }
    state.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(frames) / 1000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PocketFrame)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PocketCloneCache24(benchmark::State& state) {
    auto cache = P::emptyKVCacheState(24, false);
    for (auto _ : state) benchmark::DoNotOptimize(P::cloneKVCacheState(cache));
    state.SetBytesProcessed(state.iterations() * 24 * 4 * 1048576);
}
BENCHMARK(BM_PocketCloneCache24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes (MiB the first argument) into a buffer already mapped and touched (the
// clone also pays for fresh memory; the fresh variant, second argument 1, shows what that alone
// costs here).
void BM_PocketMemcpyMiB(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    std::vector<char> from(bytes, 1);
    std::vector<char> reused(bytes, 0);
    for (auto _ : state) {
        if (state.range(1) == 0) {
            std::memcpy(reused.data(), from.data(), bytes);
            benchmark::DoNotOptimize(reused.data());
        } else {
            std::unique_ptr<char[]> fresh(new char[bytes]);
            std::memcpy(fresh.get(), from.data(), bytes);
            benchmark::DoNotOptimize(fresh.get());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PocketMemcpyMiB)
    ->Args({96, 0})
    ->Args({96, 1})
    ->Args({48, 0})
    ->Args({48, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `reset` with a 24-layer snapshot: 48 buffers of 1 MiB, into the state program's buffers.
void BM_PocketStateRestore24(benchmark::State& state) {
    const harness::TempFolder folder;
    const auto bundle = folder.path() / "state.mlmodelc";
    programkit::pocket::writeKitProgram(bundle, KitModel::state, KitOptions{.layers = 24});
    coreml::MLModelConfiguration prefill, generate;
    prefill.functionName = "prefill";
    generate.functionName = "generate";
    vocalith::PocketTtsStateEngine engine(
        {coreml::MLModel::load(bundle, prefill), coreml::MLModel::load(bundle, generate)}, 24);
    auto snapshot = engine.captureSnapshot();
    for (auto& buffer : snapshot.kBuffers) std::fill(buffer.begin(), buffer.end(), std::uint16_t{0x3c00});
    for (auto& buffer : snapshot.vBuffers) std::fill(buffer.begin(), buffer.end(), std::uint16_t{0xbc00});
    snapshot.position = 126;
    for (auto _ : state) engine.reset(snapshot);
    state.SetBytesProcessed(state.iterations() * 48 * 1048576);
}
BENCHMARK(BM_PocketStateRestore24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Buffers of many MiB made anew at each step stay on the heap (not mapped and unmapped each time), so
// that they cost what their copies cost, not page faults.
int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
