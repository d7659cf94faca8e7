// One Chatterbox Nano request on the host over the kit's programs of the four models at the shipped
// shapes (768-wide tables, 12 layers of 1,179,648 cache values) in each output capacity, by stage: the
// prefill with its input rows, the decode loop with the state seeding, the flow's noise and the
// vocoder's 4.32 M (standard) or 8.64 M (extended) normals; and the peak resident memory after it. No
// peer: the stages are the host's own work around the models, whose programs only copy and mark
// values.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/ChatterboxProgramWriter.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <benchmark/benchmark.h>
#include <mutex>
#include <sys/resource.h>

namespace {

namespace tt = programkit::token_tts;
using vocalith::ChatterboxNanoOutputCapacity;

// The engine's models of `capacity` as the kit's programs under the engine's bundle names; its byte
// vocabulary and voice beside them; the tables in memory.
vocalith::ChatterboxNanoModels nanoProgramModels(const std::filesystem::path& folder,
                                                 ChatterboxNanoOutputCapacity capacity) {
    namespace names = vocalith::ModelNames::ChatterboxNano;
    const tt::ChatterboxProgramShape shape = tt::nanoProgramShape();
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    const std::int64_t slots = extended ? 1000 : 500;
    const auto flowName = std::string(extended ? names::flowFileExtended : names::flowFile);
    const auto vocoderName = std::string(extended ? names::vocoderFileExtended : names::vocoderFile);
    tt::writeChatterboxPrefillProgram(folder / std::string(names::prefillFile), shape);
    tt::writeChatterboxDecodeProgram(folder / std::string(names::decodeFile), shape);
    tt::writeChatterboxFlowProgram(folder / flowName, slots, 2 * slots);
    tt::writeChatterboxVocoderProgram(folder / vocoderName, 2 * slots);
    const auto load = [&](const std::string& name) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
        return coreml::MLModel::load(folder / name, configuration);
    };
    vocalith::ChatterboxNanoModels models;
    models.prefill = load(std::string(names::prefillFile));
    models.decode = load(std::string(names::decodeFile));
    models.flow = load(flowName);
    models.vocoder = load(vocoderName);
    models.capacity = capacity;
    tt::writeNanoKitTokenizer(folder);
    models.tokenizer = std::make_shared<const vocalith::ChatterboxNanoTokenizer>(
        folder / std::string(names::vocabFile), folder / std::string(names::mergesFile),
        folder / std::string(names::addedTokensFile));
    models.tables.textEmb = {tt::nanoKitTextRows, shape.hidden,
                             tt::chatterboxKitTableValues(tt::nanoKitTextRows, shape.hidden, true)};
    models.tables.speechEmb = {tt::nanoKitSpeechRows, shape.hidden,
                               tt::tableValues(tt::nanoKitSpeechRows, shape.hidden)};
    const auto voicePath = folder / std::string(names::defaultVoiceFile);
    tt::writeSafetensors(voicePath, tt::voiceEntries({.condRows = shape.condRows, .columns = shape.hidden}));
    models.voice = vocalith::ChatterboxTables::loadVoice(voicePath);
    models.repoDir = folder;
    models.layout = {shape.hidden, shape.layers, shape.layerElements};
    return models;
}

double nanoBenchPeakResidentMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A 30-letter text: 30 speech tokens and 3 silences, 66 mel frames.
void BM_ChatterboxNanoRequest(benchmark::State& state) {
    const auto capacity = static_cast<ChatterboxNanoOutputCapacity>(state.range(0));
    harness::TempFolder folder("chatterbox-nano-bench");
    const auto models = nanoProgramModels(folder.path(), capacity);
    std::mutex isolation;
    vocalith::ChatterboxNanoSynthesizer::Result last;
    for (auto _ : state) {
        std::unique_lock lock(isolation);
        last = vocalith::ChatterboxNanoSynthesizer(models).synthesize("bbcdefghijklmnopqrstuvwxbcdefgh", 0.8f, 1000,
                                                                      0.95f, 1.2f, 7, lock);
    }
    state.SetLabel(std::string(rawValue(capacity)));
    state.counters["prefill_ms"] = last.prefillSeconds * 1000;
    state.counters["decode_ms_per_token"] = last.decodeSeconds * 1000 / static_cast<double>(last.generatedTokenCount);
    state.counters["flow_ms"] = last.flowSeconds * 1000;
    state.counters["vocoder_ms"] = last.vocoderSeconds * 1000;
    state.counters["speech_tokens"] = static_cast<double>(last.speechTokenCount);
    state.counters["peak_resident_MB"] = nanoBenchPeakResidentMB();
}
BENCHMARK(BM_ChatterboxNanoRequest)
    ->Arg(static_cast<int>(ChatterboxNanoOutputCapacity::standard))
    ->Arg(static_cast<int>(ChatterboxNanoOutputCapacity::extended))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
