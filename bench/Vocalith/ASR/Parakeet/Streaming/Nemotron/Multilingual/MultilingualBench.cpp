// The multilingual streaming recogniser's own work per chunk, over stand-in models: time per chunk
// over the chunk's duration (the tone kit's models, which do almost nothing); the overlap of the
// next chunk's preparation with the current decode (stand-ins that sleep: with the overlap a chunk
// should take about the longer of encoder and decode, without it their sum); and the arrays the
// recogniser allocates per decode step (stand-ins that hand out arrays they own, so that every
// array counted is the recogniser's). No fair peer exists: no other implementation runs here.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronVocabularyBias.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "tests/support/MultilingualToneKit.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace vocalith;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;
using Kit = testsupport::MultilingualToneKit;

constexpr std::size_t kCs = Kit::kChunkSamples;

const testsupport::TempFolder& models() {
    static const testsupport::TempFolder folder("vocalith-multilingual-bench");
    return folder;
}

// A minute of tones, a word about every 0.4 s.
std::vector<float> minuteOfTones() {
    const testsupport::NemotronToneKit kit;
    std::vector<testsupport::TonePiece> script;
    for (int i = 0; i * 0.4 < 60; ++i) script.push_back({i % 12, 0.08 * (5 * i)});
    return kit.samples(script, 60);
}

void BM_ChunkOverDuration(benchmark::State& state) {
    const bool pairs = state.range(0) == 1;
    static const auto path = [] {
        const auto p = models() / "tones";
        testsupport::writeMultilingualToneFolder(p, {.b3 = true});
        return p;
    }();
    const auto audio = minuteOfTones();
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

// Stand-ins that own their outputs: an encoder whose frames are all blank and a fused decoder-joint
// that answers blank, each sleeping `sleepMs` per call.
class OwnedEncoder : public coreml::standin::Executor {
public:
    OwnedEncoder(const json& params, const coreml::MLModelDescription& d)
        : sleep_(params.value("sleepMs", 0.0)),
          encoded_(MLMultiArray::make(d.outputDescriptionsByName.at("encoded").multiArrayConstraint->shape,
                                      MLMultiArrayDataType::float32)),
          length_(MLMultiArray::make({1}, MLMultiArrayDataType::int32)) {
        const int64_t frames = encoded_->shape()[2];
        for (int64_t t = 0; t < frames; ++t) encoded_->setValue(std::vector<int64_t>{0, Kit::kBlank, t}, 1.0);
    }
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(sleep_));
        return {{"encoded", MLFeatureValue::featureValueWithMultiArray(encoded_)},
                {"cache_channel_out", invocation.inputs.at("cache_channel")},
                {"cache_time_out", invocation.inputs.at("cache_time")},
                {"cache_len_out", MLFeatureValue::featureValueWithMultiArray(length_)}};
    }

private:
    double sleep_;
    std::shared_ptr<MLMultiArray> encoded_, length_;
};

class OwnedDecoderJoint : public coreml::standin::Executor {
public:
    OwnedDecoderJoint(const json& params, const coreml::MLModelDescription& d)
        : sleep_(params.value("sleepMs", 0.0)),
          logits_(MLMultiArray::make({1, 1, 1, Kit::kVocabulary}, MLMultiArrayDataType::float32)),
          h_(MLMultiArray::make(d.outputDescriptionsByName.at("h_out").multiArrayConstraint->shape,
                                MLMultiArrayDataType::float32)),
          c_(MLMultiArray::make(d.outputDescriptionsByName.at("c_out").multiArrayConstraint->shape,
                                MLMultiArrayDataType::float32)) {
        logits_->setValue(Kit::kBlank, 1.0);
    }
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(sleep_));
        // The state passes through arrays of its own, as a runtime with preallocated state would.
        const auto& h = *invocation.inputs.at("h_in").multiArrayValue();
        const auto& c = *invocation.inputs.at("c_in").multiArrayValue();
        if (&h != h_.get()) coreml::copyElements(h, *h_);
        if (&c != c_.get()) coreml::copyElements(c, *c_);
        return {{"logits", MLFeatureValue::featureValueWithMultiArray(logits_)},
                {"h_out", MLFeatureValue::featureValueWithMultiArray(h_)},
                {"c_out", MLFeatureValue::featureValueWithMultiArray(c_)}};
    }

private:
    double sleep_;
    std::shared_ptr<MLMultiArray> logits_, h_, c_;
};

json feature(const std::string& name, std::vector<int64_t> shape, const char* type = "float32") {
    return {{"name", name}, {"shape", shape}, {"dataType", type}};
}

// A folder of the two owned stand-ins: `frames` encoder frames per chunk.
std::filesystem::path ownedFolder(int64_t frames, double encoderMs, double stepMs) {
    static const bool registered = [] {
        coreml::standin::registerExecutor(
            "bench-owned-encoder",
            [](const json& p, const coreml::MLModelDescription& d) { return std::make_unique<OwnedEncoder>(p, d); });
        coreml::standin::registerExecutor("bench-owned-b1", [](const json& p, const coreml::MLModelDescription& d) {
            return std::make_unique<OwnedDecoderJoint>(p, d);
        });
        return true;
    }();
    (void)registered;
    const auto path =
        models() / ("owned-" + std::to_string(frames) + "-" + std::to_string(encoderMs) + "-" + std::to_string(stepMs));
    if (std::filesystem::exists(path)) return path;
    testsupport::writeMultilingualToneFolder(path, {.decoder = false, .joint = false});
    const json metadata = Kit::metadata();
    const auto cacheChannel = metadata.at("cache_channel_shape").get<std::vector<int64_t>>();
    const auto cacheTime = metadata.at("cache_time_shape").get<std::vector<int64_t>>();
    std::filesystem::remove_all(path / "encoder.mlmodelc");
    coreml::testing::writeBundle(
        path / "encoder.mlmodelc",
        {{"functions",
          {{{"name", "main"},
            {"inputs",
             {feature("mel", {1, 128, 65}), feature("mel_length", {1}, "int32"), feature("cache_len", {1}, "int32"),
              feature("prompt_id", {1}, "int32"), feature("cache_channel", cacheChannel),
              feature("cache_time", cacheTime)}},
            {"outputs",
             {feature("encoded", {1, Kit::kVocabulary, frames}), feature("cache_channel_out", cacheChannel),
              feature("cache_time_out", cacheTime), feature("cache_len_out", {1}, "int32")}},
            {"executor", {{"kind", "bench-owned-encoder"}, {"params", {{"sleepMs", encoderMs}}}}}}}}});
    const std::vector<int64_t> lstm{1, 1, 8};
    coreml::testing::writeBundle(
        path / "decoder_joint.mlmodelc",
        {{"functions",
          {{{"name", "main"},
            {"inputs",
             {feature("token", {1, 1}, "int32"), feature("token_length", {1}, "int32"), feature("h_in", lstm),
              feature("c_in", lstm), feature("encoder", {1, Kit::kVocabulary, 1})}},
            {"outputs",
             {feature("logits", {1, 1, 1, Kit::kVocabulary}), feature("h_out", lstm), feature("c_out", lstm)}},
            {"executor", {{"kind", "bench-owned-b1"}, {"params", {{"sleepMs", stepMs}}}}}}}}});
    return path;
}

// Four chunks per call, so that the last three can be prepared ahead: 20 ms of encoder against 7
// decode steps of 3 ms. With the overlap "ms_per_chunk" nears (41 + 3 x 21) / 4 = 26, without 41.
void BM_PrefetchOverlap(benchmark::State& state) {
    const bool disabled = state.range(0) == 1;
    if (disabled)
        setenv("VOCALITH_DISABLE_TRIPLE_STAGE", "", 1);
    else
        unsetenv("VOCALITH_DISABLE_TRIPLE_STAGE");
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(ownedFolder(7, 20, 3));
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
// 7 is what one decode step allocates.
void BM_ArraysPerDecodeStep(benchmark::State& state) {
    const bool disabled = state.range(0) == 1;
    if (disabled) setenv("VOCALITH_DISABLE_TOKEN_PREALLOC", "", 1);
    const auto arraysPerChunk = [](int64_t frames) {
        StreamingNemotronMultilingualAsrManager m;
        m.loadModels(ownedFolder(frames, 0, 0));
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

// A minute of mostly silent audio (a word every 4 s): model calls and time per second of audio,
// frame loop (one fused B3 step per frame) against the speculative road (K = 8: one decoder step
// and one batched joint call per all-blank window).
void BM_MostlySilentMinute(benchmark::State& state) {
    const bool speculative = state.range(0) == 1;
    static const auto path = [] {
        const auto p = models() / "speculative";
        testsupport::MultilingualFolderOptions options{.b3 = true, .batched = true};
        options.batchedEncoderProjShape = {1, 8, 640};
        testsupport::writeMultilingualToneFolder(p, options);
        return p;
    }();
    if (!speculative)
        setenv("VOCALITH_ENABLE_SMART_SPECULATIVE", "0", 1);
    else
        unsetenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
    const testsupport::NemotronToneKit kit;
    std::vector<testsupport::TonePiece> script;
    for (int i = 0; i < 15; ++i) script.push_back({i % 12, 0.08 * (50 * i + 3)});
    const auto audio = kit.samples(script, 60);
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
