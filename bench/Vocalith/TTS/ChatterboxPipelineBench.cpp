// One multilingual Chatterbox request on the host over the kit's programs of the four models, by
// stage: the prefill's embedding sums, seeding the decode state with 2 × 30 × 2,097,152 halves, the
// decode loop, the flow's noise and the vocoder's 4.32 M normals; and the request's peak resident
// memory. No peer: the stages are the host's own work around the models, whose programs only copy
// and mark values.
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/ChatterboxProgramWriter.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <benchmark/benchmark.h>
#include <mutex>
#include <sys/resource.h>

namespace {

namespace tt = programkit::token_tts;
namespace Steps = vocalith::ChatterboxPipelineSteps;

// The engine's models at their shipped shapes as the kit's programs, under the engine's bundle names;
// its letter tokenizer and voice beside them; 1024-wide tables in memory.
vocalith::ChatterboxModels chatterboxProgramModels(const std::filesystem::path& folder) {
    const tt::ChatterboxProgramShape shape;
    tt::writeChatterboxPrefillProgram(folder / "T3-Prefill-T256-M1024-fp16.mlmodelc", shape);
    tt::writeChatterboxDecodeProgram(folder / "T3-Decode-M1024-fp16-stateful.mlmodelc", shape);
    tt::writeChatterboxFlowProgram(folder / "Flow-N500-fp16.mlmodelc", 500, 1000);
    tt::writeChatterboxVocoderProgram(folder / "HiFT-T1000-fp16.mlmodelc", 1000);
    vocalith::ChatterboxModels models;
    const auto load = [&](const char* stem) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
        return coreml::MLModel::load(folder / (std::string(stem) + ".mlmodelc"), configuration);
    };
    models.prefill = load("T3-Prefill-T256-M1024-fp16");
    models.decode = load("T3-Decode-M1024-fp16-stateful");
    models.flow = load("Flow-N500-fp16");
    models.vocoder = load("HiFT-T1000-fp16");
    const auto tokenizerPath = folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json";
    tt::writeJson(tokenizerPath, tt::chatterboxKitTokenizer());
    models.tokenizer = std::make_shared<const vocalith::ChatterboxTokenizer>(tokenizerPath);
    const auto table = [&](std::int64_t rows, bool idColumn) {
        return vocalith::ChatterboxTables::Table{rows, shape.hidden,
                                                 tt::chatterboxKitTableValues(rows, shape.hidden, idColumn)};
    };
    models.tables = {table(2454, true), table(8194, false), table(256, false), table(1024, false)};
    const auto voicePath = folder / "tables" / "voice-default.safetensors";
    tt::writeSafetensors(voicePath, tt::voiceEntries({.condRows = shape.condRows, .columns = shape.hidden}));
    models.voice = vocalith::ChatterboxTables::loadVoice(voicePath);
    models.repoDir = folder;
    models.layout = {shape.hidden, shape.layers, shape.layerElements};
    return models;
}

// Made once: the bundles in a temporary folder.
struct ChatterboxBenchSet {
    harness::TempFolder folder{"chatterbox-bench"};
    vocalith::ChatterboxModels models = chatterboxProgramModels(folder.path());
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
