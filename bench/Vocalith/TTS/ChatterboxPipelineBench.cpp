// One multilingual Chatterbox request on the host with stand-ins that cost nothing (the stand-in
// kit), by stage: the prefill's embedding sums, seeding the decode state with 2 × 30 × 2,097,152
// halves, the decode loop, the flow's noise and the vocoder's 4.32 M normals; and the request's
// peak resident memory. No peer: the stages are the host's own work around the models.
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <mutex>
#include <sys/resource.h>

namespace {

namespace tt = testsupport::token_tts;
namespace Steps = vocalith::ChatterboxPipelineSteps;

// The full-size kit, made once: bundles in a temporary folder, 1024-wide tables in memory.
struct ChatterboxBenchSet {
    testsupport::TempFolder folder{"chatterbox-bench"};
    vocalith::ChatterboxModels models = tt::chatterboxKitModels(folder.path(), tt::ChatterboxKitSizes{});
};

ChatterboxBenchSet& chatterboxBenchSet() {
    static ChatterboxBenchSet set;
    return set;
}

double chatterboxPeakResidentMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ChatterboxPrefillEmbeds(benchmark::State& state) {
    const auto& models = chatterboxBenchSet().models;
    std::vector<std::int64_t> ids(220);
    for (std::size_t j = 0; j < ids.size(); ++j) ids[j] = static_cast<std::int64_t>(30 + j % 26);
    for (auto _ : state) benchmark::DoNotOptimize(Steps::buildPrefillEmbeds(models, ids));
}
BENCHMARK(BM_ChatterboxPrefillEmbeds)->Unit(benchmark::kMillisecond);

void BM_ChatterboxSeedState126MHalves(benchmark::State& state) {
    const auto& models = chatterboxBenchSet().models;
    const std::vector<std::int64_t> shape{vocalith::ChatterboxConstants::layerCount,
                                          vocalith::ChatterboxConstants::kvLayerElements};
    const auto kvK = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float16);
    const auto kvV = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float16);
    const auto decodeState = models.decode->makeState();
    for (auto _ : state) vocalith::ChatterboxMLSupport::seedState(*decodeState, *kvK, *kvV, shape[0], shape[1]);
    state.counters["halves"] = static_cast<double>(2 * shape[0] * shape[1]);
}
BENCHMARK(BM_ChatterboxSeedState126MHalves)->Unit(benchmark::kMillisecond);

// A 30-token text (32 framed ids): 32 speech tokens, 64 mel frames.
void BM_ChatterboxRequest(benchmark::State& state) {
    const auto& models = chatterboxBenchSet().models;
    std::mutex isolation;
    vocalith::ChatterboxSynthesizer::Result last;
    for (auto _ : state) {
        std::unique_lock lock(isolation);
        last = vocalith::ChatterboxSynthesizer(models).synthesize("bcdefghijklmnopqrstuvwxbcdefgh", "en", 0.5f, 0.8f,
                                                                  2.0f, 0.05f, 1.0f, 7, lock);
    }
    state.counters["prefill_ms"] = last.prefillSeconds * 1000;
    state.counters["decode_ms_per_token"] = last.decodeSeconds * 1000 / static_cast<double>(last.decodeSteps);
    state.counters["flow_ms"] = last.flowSeconds * 1000;
    state.counters["vocoder_ms"] = last.vocoderSeconds * 1000;
    state.counters["speech_tokens"] = static_cast<double>(last.speechTokenCount);
    state.counters["peak_resident_MB"] = chatterboxPeakResidentMB();
}
BENCHMARK(BM_ChatterboxRequest)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
