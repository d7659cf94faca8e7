// The NeuTTS pipeline's own cost around its models: host time per decode step over a whole
// context (2047 − P steps) with the kit's programs, whose decode only picks a code and marks its
// position (never the end token), the seeding of the decode state from 2 × 28 × 1,048,576 prefill
// values, and the peak resident size of a whole request (224 MiB of prefill caches, a 112 MiB
// state). No peer.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/NeuTtsProgramWriter.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Speech ids start above the 256 byte tokens and the three markers at 256 to 258, so the ranges do
// not overlap. The 65,536 speech ids run from 300 to 65,835, the end token is 65,836 and the
// vocabulary holds 65,840 entries.
constexpr std::int64_t kBenchSpeech0 = 300;
constexpr std::int64_t kBenchEnd = kBenchSpeech0 + 65536;
constexpr std::int64_t kBenchVocab = kBenchEnd + 4;

// The parent folders are made first because an ofstream does not create them.
void writeBenchText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A repository of the kit's programs whose decode never gives the end token.
fs::path writeBenchRepository(const fs::path& base) {
    const fs::path repo = base / "neutts-2e";
    programkit::token_tts::writeNeuTtsPrograms(repo, {kBenchSpeech0, kBenchEnd, kBenchVocab, 1 << 30});
    json vocab = json::object();
    // Every byte is a token whose id is its own value, and the merge list is empty, so text
    // becomes one id per byte: "hello" gives 104, 101, 108, 108, 111.
    for (int b = 0; b < 256; ++b) vocab[vocalith::byteLevelCharacters()[static_cast<unsigned char>(b)]] = b;
    json added = json::array();
    const std::pair<const char*, std::int64_t> specials[] = {{"<|TEXT_PROMPT_START|>", 256},
                                                             {"<|TEXT_PROMPT_END|>", 257},
                                                             {"<|SPEECH_GENERATION_START|>", 258},
                                                             {"<|speech_0|>", kBenchSpeech0},
                                                             {"<|SPEECH_GENERATION_END|>", kBenchEnd}};
    for (const auto& [content, id] : specials) added.push_back({{"content", content}, {"id", id}});
    writeBenchText(repo / "tokenizer.json",
                   json{{"model", {{"vocab", vocab}, {"merges", json::array()}}}, {"added_tokens", added}}.dump());
    // Each known speaker gets the same tiny reference, so the prompt stays short and most of the
    // context is left for decode steps.
    for (const auto speaker : vocalith::NeuTtsConstants::speakers)
        writeBenchText(repo / "samples" / (std::string(speaker) + ".json"),
                       vocalith::NeuTtsPrompt::referenceJson({{1, 2, 3}, "a"}));
    return repo;
}

// The repository is written and offline mode set before the models load. The loop adds up the
// times the synthesizer itself reports, which keeps decoding apart from prefill.
void BM_NeuTtsDecodeSteps(benchmark::State& state) {
    const harness::TempFolder folder("neutts-bench");
    writeBenchRepository(folder.path());
    vocalith::ModelHub::setOfflineMode(true);
    const vocalith::NeuTtsSynthesizer synthesizer(vocalith::NeuTtsModels::load(folder.path()));
    double decodeSeconds = 0, prefillSeconds = 0;
    std::int64_t steps = 0;
    for (auto _ : state) {
        const auto result = synthesizer.synthesize("hello", "emily", "neutral", 1.0f, 50, 7);
        decodeSeconds += result.decodeSeconds;
        prefillSeconds += result.prefillSeconds;
        steps += result.generatedTokenCount;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["steps_per_call"] = double(steps) / double(state.iterations());
    // Total decode time over total steps, so each step weighs the same whichever call it came
    // from.
    state.counters["decode_us_per_step"] = decodeSeconds * 1e6 / double(steps);
    state.counters["prefill_ms"] = prefillSeconds * 1e3 / double(state.iterations());
    // Linux gives ru_maxrss in KiB, so this division yields MiB. It is the peak of the whole
    // process since it started, model loading included.
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// Three fixed iterations, because a single call already runs thousands of steps' worth of a full
// context.
BENCHMARK(BM_NeuTtsDecodeSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NeuTtsSeedState(benchmark::State& state) {
    const harness::TempFolder folder("neutts-bench-seed");
    const fs::path repo = writeBenchRepository(folder.path());
    const auto decode = coreml::MLModel::load(repo / "LM-Decode-M2048-fp16-stateful.mlmodelc");
    constexpr std::int64_t layerValues = vocalith::NeuTtsConstants::layerElements;
    // Each array holds 28 × 1,048,576 floats, 112 MiB, so the two together make up the 224 MiB of
    // prefill caches.
    const auto kvK = coreml::MLMultiArray::make({28, layerValues}, coreml::MLMultiArrayDataType::float32);
    const auto kvV = coreml::MLMultiArray::make({28, layerValues}, coreml::MLMultiArrayDataType::float32);
    // Keys run from 0 to 4.095 and values from 0 down to about -5.998, with different periods. All
    // of them fit well within half precision's range.
    for (std::int64_t i = 0; i < 28 * layerValues; ++i) {
        kvK->dataAs<float>()[i] = float(i % 4096) * 0.001f;
        kvV->dataAs<float>()[i] = -float(i % 3000) * 0.002f;
    }
    // One state is made before the loop and overwritten by each pass, so its allocation is not
    // timed.
    const auto target = decode->makeState();
    for (auto _ : state) vocalith::NeuTtsSynthesizer::seedState(*target, *kvK, *kvV);
    // One pass seeds 2 × 28 × 1,048,576 = 58,720,256 values, and the library multiplies that by
    // the iteration count.
    state.counters["values_per_second"] =
        benchmark::Counter(double(2 * 28 * layerValues), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NeuTtsSeedState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
