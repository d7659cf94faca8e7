// The Pocket frame loop on the stand-in kit at 6 and 24 layers: wall time per 80 ms frame of one
// chunk (37 frames of a one-word text, its prefill included), and beside it the stand-in's own copies
// per frame (every layer's 4 MiB cache copied by the flow-LM step, the Mimi states by the decoder),
// which a real model does not make; the rest is the host's share (1 layer bounds it: the kit then
// copies 4 MiB a step). And one clone of a 24-layer cache (96 MiB) beside a plain memcpy of as many
// bytes.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tests/support/pocket/SentencePieceModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

namespace P = vocalith::PocketTtsSynthesizer;
using testsupport::pocket::KitModel;
using testsupport::pocket::KitOptions;

struct KitSet {
    testsupport::TempFolder folder;
    std::shared_ptr<coreml::MLModel> conditioner, step, flow, mimi;
    vocalith::PocketTtsLayerKeys condKeys, flowKeys;
    vocalith::PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<const vocalith::PocketTtsConstantsBundle> constants;

    explicit KitSet(int layers) {
        const KitOptions options{.layers = layers, .eosAfter = 0};
        const auto load = [&](const char* name, KitModel model) {
            testsupport::pocket::writeKitBundle(folder.path() / name, model, options);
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
            vocalith::SentencePieceTokenizer(testsupport::pocket::characterModel()), std::vector<float>(1024, 0.0f)};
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

// What the kit copies for one frame: each layer's cache (allocated zeroed, then filled), each Mimi state.
void BM_PocketKitCopiesPerFrame(benchmark::State& state) {
    const auto layers = state.range(0);
    std::vector<std::shared_ptr<coreml::MLMultiArray>> caches;
    for (std::int64_t i = 0; i < layers; ++i)
        caches.push_back(coreml::MLMultiArray::make({2, 1, 512, 16, 64}, coreml::MLMultiArrayDataType::float32));
    std::vector<std::shared_ptr<coreml::MLMultiArray>> states;
    for (const auto& [name, shape] : testsupport::pocket::kitMimiStates())
        states.push_back(coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32));
    for (auto _ : state) {
        for (const auto& cache : caches) benchmark::DoNotOptimize(coreml::denseCopy(*cache, cache->dataType()));
        for (const auto& tensor : states) benchmark::DoNotOptimize(coreml::denseCopy(*tensor, tensor->dataType()));
    }
}
BENCHMARK(BM_PocketKitCopiesPerFrame)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PocketCloneCache24(benchmark::State& state) {
    auto cache = P::emptyKVCacheState(24, false);
    for (auto _ : state) benchmark::DoNotOptimize(P::cloneKVCacheState(cache));
    state.SetBytesProcessed(state.iterations() * 24 * 4 * 1048576);
}
BENCHMARK(BM_PocketCloneCache24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes into a buffer already mapped and touched (the clone also pays for fresh
// memory; the fresh variant shows what that alone costs here).
void BM_PocketMemcpy96MiB(benchmark::State& state) {
    const std::size_t bytes = std::size_t{96} << 20;
    std::vector<char> from(bytes, 1);
    std::vector<char> reused(bytes, 0);
    for (auto _ : state) {
        if (state.range(0) == 0) {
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
BENCHMARK(BM_PocketMemcpy96MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The stand-in allocates every layer's 4 MiB cache anew each step; kept on the heap (not mapped and
// unmapped each time) that costs what the copies cost, not page faults that a real model never takes.
int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
