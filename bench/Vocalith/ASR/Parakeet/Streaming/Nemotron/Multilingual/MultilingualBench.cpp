// The multilingual streaming recogniser's own work per chunk, over trivial programs in the geometry
// of the tests' small folders (560 ms chunks, 7 encoder frames, a 41-wide vocabulary; encoders that
// answer blank frames and hand their caches back, steps and joints that always answer the blank;
// TrivialStreaming.hpp), so that no network's cost is in the figures: time per chunk over the chunk's
// duration; the next chunks' encoding prepared beside the current decode, on and off (over calls this
// cheap, what the staging itself costs or saves); the arrays made per decode step, with the
// recogniser's preallocation on and off; and a minute the programs hear as silence on the frame loop
// against the speculative road. No fair peer exists: no other implementation runs here.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronVocabularyBias.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "bench/Vocalith/ASR/Parakeet/Streaming/TrivialStreaming.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

namespace {

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;
using programkit::TrivialFeature;
using programkit::writeTrivialProgram;

constexpr int64_t kBlank = 40, kVocabulary = 41;  // logits and encoder channels: ids 0 … 40
constexpr std::size_t kCs = 8960;                 // samples of a 560 ms chunk
constexpr int64_t kMels = 128, kPreEncodeCache = 9, kTotalMelFrames = 65, kProjection = 640;
const std::vector<int64_t> kCacheChannel{1, 2, 4, 8}, kCacheTime{1, 1, 2 + kMels*(kPreEncodeCache - 1), 1};
const std::vector<int64_t> kLstm{1, 1, 8};

const harness::TempFolder& models() {
    static const harness::TempFolder folder("vocalith-multilingual-bench");
    return folder;
}

// The blank on each of `rows` rows of logits [1, rows, 1, 41].
std::vector<double> blankLogits(int64_t rows) {
    std::vector<double> values(static_cast<std::size_t>(rows * kVocabulary), 0.0);
    for (int64_t r = 0; r < rows; ++r) values[static_cast<std::size_t>(r * kVocabulary + kBlank)] = 1.0;
    return values;
}

// "metadata.json" of the geometry, its prompts and language tags, and "tokenizer.json".
void writeFolderFiles(const std::filesystem::path& folder) {
    json vocab = json::object();
    for (int64_t id = 0; id < kBlank; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    vocab[std::to_string(kBlank)] = "<blank>";
    std::ofstream(folder / "tokenizer.json") << vocab.dump();
    const json metadata = {{"sample_rate", 16000},
                           {"mel_features", kMels},
                           {"chunk_mel_frames", 56},
                           {"chunk_ms", 560},
                           {"pre_encode_cache", kPreEncodeCache},
                           {"total_mel_frames", kTotalMelFrames},
                           {"vocab_size", kBlank},
                           {"blank_idx", kBlank},
                           {"encoder_dim", kVocabulary},
                           {"decoder_hidden", kLstm[2]},
                           {"decoder_layers", kLstm[0]},
                           {"cache_channel_shape", kCacheChannel},
                           {"cache_time_shape", kCacheTime},
                           {"num_prompts", 128},
                           {"default_prompt_id", 101},
                           {"prompt_dictionary", {{"auto", 101}, {"en", 4}, {"de", 5}}},
                           {"lang_tag_token_ids", {1, 2, 3}}};
    std::ofstream(folder / "metadata.json") << metadata.dump(2);
}

enum class Step { b1, b3 };

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// A folder of `frames` encoder frames per chunk whose inner loop is the fused decoder-joint (b1) or
// the one over the encoder's projection (b3, beside the decoder and joint the speculative road
// runs); `window` > 0 adds the batched joint over that many frames.
std::filesystem::path trivialFolder(int64_t frames, Step step, int64_t window = 0) {
    const auto path =
        models() / ("f" + std::to_string(frames) + (step == Step::b1 ? "-b1" : "-b3") + "-w" + std::to_string(window));
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(path);
    writeTrivialProgram(
        path / "encoder.mlmodelc",
        {{"mel", {1, kMels, kTotalMelFrames}},
         {"mel_length", {1}, "int32"},
         {"cache_len", {1}, "int32"},
         {"prompt_id", {1}, "int32"},
         {"cache_channel", kCacheChannel},
         {"cache_time", kCacheTime}},
        {{{"encoded", {1, kVocabulary, frames}}, benchstreaming::blankFrames(kVocabulary, frames, kBlank)},
         {{"cache_len_out", {1}, "int32"}, {}, "cache_len"},
         {{"encoder_proj", {1, frames, kProjection}}},
         {{"cache_channel_out", kCacheChannel}, {}, "cache_channel"},
         {{"cache_time_out", kCacheTime}, {}, "cache_time"}});
    const std::vector<TrivialFeature> state{
        {"token", {1, 1}, "int32"}, {"token_length", {1}, "int32"}, {"h_in", kLstm}, {"c_in", kLstm}};
    const auto withInput = [&](TrivialFeature extra) {
        auto inputs = state;
        inputs.push_back(std::move(extra));
        return inputs;
    };
    const std::vector<programkit::TrivialOutput> stepOutputs{{{"h_out", kLstm}, {}, "h_in"},
                                                             {{"c_out", kLstm}, {}, "c_in"},
                                                             {{"logits", {1, 1, 1, kVocabulary}}, blankLogits(1)}};
    if (step == Step::b1) {
        writeTrivialProgram(path / "decoder_joint.mlmodelc", withInput({"encoder", {1, kVocabulary, 1}}), stepOutputs);
    } else {
        writeTrivialProgram(path / "decoder_joint_noencproj.mlmodelc", withInput({"encoder_proj", {1, 1, kProjection}}),
                            stepOutputs);
        writeTrivialProgram(
            path / "decoder.mlmodelc", state,
            {{{"h_out", kLstm}, {}, "h_in"}, {{"c_out", kLstm}, {}, "c_in"}, {{"decoder_out", {1, kProjection, 2}}}});
        writeTrivialProgram(path / "joint.mlmodelc",
                            {{"encoder", {1, kVocabulary, 1}}, {"decoder", {1, kProjection, 1}}},
                            {{{"logits", {1, 1, 1, kVocabulary}}, blankLogits(1)}});
    }
    if (window > 0)
        writeTrivialProgram(path / "joint_noencproj_batched.mlmodelc",
                            {{"encoder_proj", {1, window, kProjection}}, {"decoder", {1, kProjection, 1}}},
                            {{{"logits", {1, window, 1, kVocabulary}}, blankLogits(window)}});
    writeFolderFiles(path);
    return path;
}
#pragma GCC diagnostic pop

void BM_ChunkOverDuration(benchmark::State& state) {
    const bool pairs = state.range(0) == 1;
    const auto path = trivialFolder(7, Step::b3);
    const auto audio = benchstreaming::comingAndGoingSine(60);
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(path);
    const std::size_t step = pairs ? 2 * kCs : kCs;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + step > audio.size()) {
            state.PauseTiming();
            m.reset();
            at = 0;
            state.ResumeTiming();
        }
        m.process(std::span<const float>(audio).subspan(at, step));
        at += step;
    }
    const double seconds = static_cast<double>(step) / 16000.0;
    state.counters["realtime_factor"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkOverDuration)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"two_chunks_per_call"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Four chunks per call, so that the last three can be prepared ahead.
void BM_PrefetchOverlap(benchmark::State& state) {
    const bool disabled = state.range(0) == 1;
    if (disabled)
        setenv("VOCALITH_DISABLE_TRIPLE_STAGE", "", 1);
    else
        unsetenv("VOCALITH_DISABLE_TRIPLE_STAGE");
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(trivialFolder(7, Step::b1));
    const std::vector<float> audio(4 * kCs, 0.1f);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        m.process(audio);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    unsetenv("VOCALITH_DISABLE_TRIPLE_STAGE");
    // Four chunks a call: the first encodes itself, the other three can be prepared ahead.
    state.counters["ms_per_chunk"] = total / static_cast<double>(state.iterations() * 4);
}
BENCHMARK(BM_PrefetchOverlap)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"prefetch_disabled"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arrays made per chunk of 7 and of 14 frames (every frame one blank step); their difference over
// 7 is what one decode step makes, the recogniser's and the runtime's for its prediction of the fused
// step together (the runtime's share is the same with and without the preallocation).
void BM_ArraysPerDecodeStep(benchmark::State& state) {
    const bool disabled = state.range(0) == 1;
    if (disabled) setenv("VOCALITH_DISABLE_TOKEN_PREALLOC", "", 1);
    const auto arraysPerChunk = [](int64_t frames) {
        StreamingNemotronMultilingualAsrManager m;
        m.loadModels(trivialFolder(frames, Step::b1));
        const std::vector<float> chunk(kCs, 0.1f);
        m.process(chunk);
        const uint64_t before = MLMultiArray::instancesMade();
        for (int i = 0; i < 10; ++i) m.process(chunk);
        return static_cast<double>(MLMultiArray::instancesMade() - before) / 10;
    };
    double perStep = 0;
    for (auto _ : state) perStep = (arraysPerChunk(14) - arraysPerChunk(7)) / 7;
    unsetenv("VOCALITH_DISABLE_TOKEN_PREALLOC");
    state.counters["arrays_per_step"] = perStep;
}
BENCHMARK(BM_ArraysPerDecodeStep)->Arg(0)->Arg(1)->ArgNames({"prealloc_disabled"})->Iterations(1);

// A minute of audio that the programs hear as silence: model calls and time per second of audio,
// frame loop (one fused B3 step per frame) against the speculative road (K = 8: one decoder step
// and one batched joint call per all-blank window).
void BM_MostlySilentMinute(benchmark::State& state) {
    const bool speculative = state.range(0) == 1;
    const auto path = trivialFolder(7, Step::b3, 8);
    if (!speculative)
        setenv("VOCALITH_ENABLE_SMART_SPECULATIVE", "0", 1);
    else
        unsetenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
    const auto audio = benchstreaming::comingAndGoingSine(60);
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(path);
    const auto before = m.statistics();
    for (auto _ : state) {
        m.reset();
        m.process(audio);
        benchmark::DoNotOptimize(m.finish());
    }
    const auto after = m.statistics();
    const double runs = static_cast<double>(state.iterations());
    const double windows = static_cast<double>(after.specWindowsTotal - before.specWindowsTotal) / runs;
    state.counters["windows_per_s_audio"] = windows / 60.0;
    // Model calls without the drains: a decoder step and a batched joint per window, or one fused
    // step per frame (plus one per emitted token) on the frame loop.
    state.counters["calls_per_s_audio"] = speculative ? 2 * windows / 60.0 : 12.5;
    state.counters["rtf"] = benchmark::Counter(runs * 60.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    unsetenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
}
BENCHMARK(BM_MostlySilentMinute)->Arg(0)->Arg(1)->ArgNames({"speculative"})->Unit(benchmark::kMillisecond);

// The biased token choice over a 13,088-piece vocabulary with 50 terms: the plain arg-max plus one
// pass over the candidate list (cached between emissions), and the candidate list rebuilt after an
// emission changed the match state.
void BM_BiasedChoice(benchmark::State& state) {
    const bool afterEmission = state.range(0) == 1;
    constexpr int64_t kVocabulary = 13088;
    // Every letter and letter pair, with and without the word-start mark, then letter triples.
    std::map<int64_t, std::string> pieces;
    std::vector<std::string> strings;
    for (char a = 'a'; a <= 'z'; ++a) strings.push_back(std::string(1, a));
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) strings.push_back(std::string{a, b});
    for (const auto& text : std::vector<std::string>(strings)) strings.push_back("\u2581" + text);
    for (char a = 'a'; a <= 'z' && strings.size() < kVocabulary; ++a)
        for (char b = 'a'; b <= 'z' && strings.size() < kVocabulary; ++b)
            for (char c = 'a'; c <= 'z' && strings.size() < kVocabulary; ++c) strings.push_back(std::string{a, b, c});
    for (int64_t id = 0; id < kVocabulary; ++id) pieces[id] = strings[static_cast<std::size_t>(id)];
    std::vector<CustomVocabularyTerm> terms;
    uint32_t seed = 12345;
    for (int t = 0; t < 50; ++t) {
        std::string word;
        for (int i = 0; i < 6 + t % 5; ++i) {
            seed = seed * 1664525u + 1013904223u;
            word += static_cast<char>('a' + (seed >> 16) % 26);
        }
        terms.emplace_back(word);
    }
    auto bias = NemotronVocabularyBias::make(terms, pieces, 4.5f);
    auto logits = MLMultiArray::make({1, 1, 1, kVocabulary}, MLMultiArrayDataType::float32);
    float* data = logits->dataAs<float>();
    for (int64_t v = 0; v < kVocabulary; ++v) data[v] = static_cast<float>((v * 7919) % 1000) / 100.0f;
    int64_t emitted = 0;
    for (auto _ : state) {
        // An ordinary piece changes the match state: the candidate list is computed afresh.
        if (afterEmission) bias->observe(++emitted % 1404);
        int64_t best = StreamingNemotronMultilingualAsrManager::findMaxIndex(*logits);
        float bestScore = data[best];
        for (const auto& c : bias->candidates())
            if (c.tokenId < kVocabulary && data[c.tokenId] + c.boost > bestScore) {
                best = c.tokenId;
                bestScore = data[c.tokenId] + c.boost;
            }
        benchmark::DoNotOptimize(best);
    }
    state.counters["candidates"] = static_cast<double>(bias->candidates().size());
}
BENCHMARK(BM_BiasedChoice)->Arg(0)->Arg(1)->ArgNames({"after_emission"});

}  // namespace

BENCHMARK_MAIN();
