// The Pocket frame loop on the stand-in kit at 6 and 24 layers: wall time per 80 ms frame of one
// chunk (37 frames of a one-word text, its prefill included), and beside it the stand-in's own copies
// per frame (every layer's 4 MiB cache copied by the flow-LM step, the Mimi states by the decoder),
// which a real model does not make; the rest is the host's share (1 layer bounds it: the kit then
// copies 4 MiB a step). And one clone of a 24-layer cache (96 MiB) beside a plain memcpy of as many
// bytes.
//
// The state path ("ane-state") on the kit's state model at 6 and 24 layers: wall time per frame of a
// running session (each one-word utterance a chunk: the voice restored, the text prefilled, then its
// frames decoded), and one state step alone; there the kit copies no cache, only the Mimi states, so
// nearly all of it is the host's. And restoring a 24-layer voice snapshot (48 MiB of halves) into
// dense and transposed state buffers beside a memcpy of as many bytes.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tests/support/pocket/SentencePieceModelWriter.hpp"
#include "tools/harness/TempFolder.hpp"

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
// 0 layers: the state path, whose model keeps its cache in place.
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
BENCHMARK(BM_PocketKitCopiesPerFrame)->Arg(0)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// ---- The state path ----

// Storage ordered (head, value, position): every restore then walks the buffer element by element.
const std::vector<std::int64_t> kBenchTransposedStrides{524288, 1, 32768, 512};

vocalith::PocketTtsLanguage languageOf(std::int64_t layers) {
    return layers == 24 ? vocalith::PocketTtsLanguage::french24L : vocalith::PocketTtsLanguage::english;
}

struct StateKit {
    testsupport::TempFolder folder;
    vocalith::PocketTtsStateModels models;
    std::shared_ptr<coreml::MLModel> mimi;
    vocalith::PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<const vocalith::PocketTtsConstantsBundle> constants;
    int layers;

    StateKit(int layerCount, bool transposed) : layers(layerCount) {
        KitOptions options;
        options.layers = layers;
        options.eosAfter = 0;  // never ends: every chunk runs to its estimate
        if (transposed) options.stateStrides = kBenchTransposedStrides;
        const auto bundle = folder.path() / "state.mlmodelc";
        testsupport::pocket::writeKitBundle(bundle, KitModel::state, options);
        coreml::MLModelConfiguration prefill, generate;
        prefill.functionName = "prefill";
        generate.functionName = "generate";
        models = {coreml::MLModel::load(bundle, prefill), coreml::MLModel::load(bundle, generate)};
        testsupport::pocket::writeKitBundle(folder.path() / "mimi.mlmodelc", KitModel::mimiDecoder);
        mimi = coreml::MLModel::load(folder.path() / "mimi.mlmodelc");
        mimiKeys = vocalith::PocketTtsMimiKeys::discover(mimi->modelDescription());
        vocalith::PocketTtsConstantsBundle bundleOfConstants{
            std::vector<float>(32, 0.25f), std::vector<float>(100 * 1024, 1.0f),
            vocalith::SentencePieceTokenizer(testsupport::pocket::characterModel()), std::vector<float>(1024, 0.0f)};
        constants = std::make_shared<const vocalith::PocketTtsConstantsBundle>(std::move(bundleOfConstants));
    }

    // A started session with a cloned voice of 125 frames (the longest), prefilled at its first chunk.
    std::shared_ptr<vocalith::PocketTtsSession> session() const {
        vocalith::PocketTtsSession::Common common;
        common.mimiState = P::loadMimiInitialState(folder.path(), mimiKeys);
        common.constants = constants;
        common.mimiModel = mimi;
        common.mimiKeys = mimiKeys;
        common.bosEmb = P::createBosEmbedding(constants->bosEmbedding);
        common.temperature = 0.7f;
        common.seed = 1;
        common.language = languageOf(layers);
        vocalith::PocketTtsSession::StatePath path;
        path.stateModels = models;
        vocalith::PocketTtsVoiceData voice;
        voice.promptLength = 125;
        voice.audioPrompt.assign(125 * 1024, 0.5f);
        path.voiceData = std::move(voice);
        auto made = vocalith::PocketTtsSession::make(std::move(path), std::move(common));
        made->start();
        return made;
    }
};

void BM_PocketStateFrame(benchmark::State& state) {
    const StateKit kit(static_cast<int>(state.range(0)), false);
    // The frames of one utterance, counted on a session of its own.
    std::int64_t perUtterance = 0;
    {
        const auto counting = kit.session();
        counting->enqueue("a");
        counting->finish();
        while (counting->frames()->next()) ++perUtterance;
    }
    const auto session = kit.session();
    const auto stream = session->frames();
    // The first utterance also prefills the voice, once per session: kept out of the figures.
    const auto utterance = [&] {
        session->enqueue("a");
        for (std::int64_t i = 0; i < perUtterance; ++i) benchmark::DoNotOptimize(stream->next());
    };
    utterance();
    std::int64_t frames = 0;
    for (auto _ : state) {
        utterance();
        frames += perUtterance;
    }
    session->cancel();
    state.counters["frames_per_chunk"] = static_cast<double>(perUtterance);
    state.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(frames) / 1000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PocketStateFrame)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// One `generateFrame`: inputs built, the state model called, its outputs read. The cache is rewound
// (untimed) when full.
void BM_PocketStateStep(benchmark::State& state) {
    const StateKit kit(static_cast<int>(state.range(0)), false);
    vocalith::PocketTtsStateEngine engine(kit.models, kit.layers);
    const auto empty = engine.captureSnapshot();
    const std::vector<float> sequence(32, 0.5f), noise(32, 0.25f);
    for (auto _ : state) {
        if (engine.position() >= 512.0f) {
            state.PauseTiming();
            engine.reset(empty);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(engine.generateFrame(sequence, noise));
    }
    state.counters["us_per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PocketStateStep)->Arg(6)->Arg(24)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `reset` with a 24-layer snapshot: 48 buffers of 1 MiB, dense (argument 0) or transposed (1).
void BM_PocketStateRestore24(benchmark::State& state) {
    const StateKit kit(24, state.range(0) != 0);
    vocalith::PocketTtsStateEngine engine(kit.models, 24);
    auto snapshot = engine.captureSnapshot();
    for (auto& buffer : snapshot.kBuffers) std::fill(buffer.begin(), buffer.end(), std::uint16_t{0x3c00});
    for (auto& buffer : snapshot.vBuffers) std::fill(buffer.begin(), buffer.end(), std::uint16_t{0xbc00});
    snapshot.position = 126;
    for (auto _ : state) engine.reset(snapshot);
    state.SetBytesProcessed(state.iterations() * 48 * 1048576);
}
BENCHMARK(BM_PocketStateRestore24)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
