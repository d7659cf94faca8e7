// The Canary recogniser's host work: one 15 s window through programs that do nothing (the decoder
// hands back [1, 128, 1024] zeros at each of the 118 steps, the projection never says stop), and
// the keyword booster's rewrite per term over a 200-word transcript.
#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"
#include "Vocalith/ASR/Canary/CanaryManager.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/TrivialProgram.hpp"

#include <benchmark/benchmark.h>
#include <fstream>

namespace {

using namespace vocalith;

// Writes the four programs and the vocabulary into the temporary folder, then loads them. The
// shapes have to fit together: the preprocessor's 128 × 1501 output is the encoder's input, and
// the decoder's 1024-wide rows are what the projection takes.
CanaryModels trivialModels(const harness::TempFolder& temp) {
    using programkit::writeTrivialProgram;
    const auto folder = temp.path();
    writeTrivialProgram(folder / "Preprocessor.mlmodelc",
                        {{"audio_signal", {1, 240000}}, {"audio_length", {1}, "int32"}},
                        {{{"processed", {1, 128, 1501}}}, {{"processed_length", {1}, "int32"}}});
    // The encoder answers 1024 × 188 in float16, while the decoder below takes 188 × 1024, with
    // the last two axes the other way round.
    writeTrivialProgram(folder / "Encoder.mlmodelc", {{"features", {1, 128, 1501}}, {"features_length", {1}, "int32"}},
                        {{{"encoder", {1, 1024, 188}, "float16"}}});
    writeTrivialProgram(folder / "Decoder.mlmodelc",
                        {{"input_ids", {1, 128}, "int32"},
                         {"decoder_mask", {1, 128}},
                         {"encoder_embeddings", {1, 188, 1024}},
                         {"encoder_mask", {1, 188}}},
                        {{{"decoder", {1, 128, 1024}, "float16"}}});
    // The projection answers the same scores at each step: 1 at index 21 and 0 elsewhere, so the
    // highest score is at 21, the one id that vocab.json spells out.
    std::vector<double> logits(16384, 0.0);
    logits[21] = 1.0;
    writeTrivialProgram(folder / "Projection.mlmodelc", {{"hidden", {1, 1024}}},
                        {{{"logits", {1, 1, 16384}, "float16"}, logits}});
    std::ofstream(folder / "vocab.json") << R"({"21": "\u2581word"})";
    return CanaryModels::load(folder, CanaryPrecision::fp16);
}

void BM_WindowHostTime(benchmark::State& state) {
    harness::TempFolder temp("canary-bench");
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    CanaryManager manager(trivialModels(temp), std::vector<int32_t>(prompt.begin(), prompt.end()));
    // 15 s × 16,000 = 240,000 samples, exactly the length of the preprocessor's input.
    const std::vector<float> window(240000, 0.01f);
    for (auto _ : state) benchmark::DoNotOptimize(manager.transcribe(window));
    // A fixed figure, not a measured one; it has to be changed by hand if the number of steps
    // changes.
    state.counters["decoder steps"] = 118;
}
BENCHMARK(BM_WindowHostTime)->Unit(benchmark::kMillisecond);

// `words` words of a transcript, and `terms` detections of one- and two-word terms none of which it
// holds.
std::string boostTranscript(int64_t words) {
    std::string transcript;
    // The numbers repeat after 37 words, so a 200-word transcript holds 37 different words, word0
    // to word36, and ends in a space.
    for (int64_t i = 0; i < words; ++i) transcript += "word" + std::to_string(i % 37) + " ";
    return transcript;
}

// Scores fall and start times rise with i. For 50 terms with steps of 0.01 and 0.1 the last
// detection has score -1.49 and starts at 4.9 s.
std::vector<CtcKeywordSpotter::KeywordDetection> boostDetections(int terms, float scoreStep, double timeStep) {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections;
    for (int i = 0; i < terms; ++i) {
        CtcKeywordSpotter::KeywordDetection d;
        // Even i gives a two-word term such as "Two Words0", odd i a single word such as "Term1".
        d.term = CustomVocabularyTerm(i % 2 ? "Term" + std::to_string(i) : "Two Words" + std::to_string(i));
        d.score = -1.0f - scoreStep * float(i);
        d.startTime = timeStep * i;
        detections.push_back(d);
    }
    return detections;
}

void BM_BoostPerTerm(benchmark::State& state) {
    const auto terms = static_cast<int>(state.range(0));
    const std::string transcript = boostTranscript(200);
    const auto detections = boostDetections(terms, 0.01f, 0.1);
    // The models are empty and the detections are handed straight to rewrite, so no keyword search
    // is timed.
    const CanaryKeywordBooster booster{CtcKeywordSpotter(CtcModels{}, 1024), nullptr, -5.0f, 0.8f, 0.97f, true, -3.0f};
    for (auto _ : state) benchmark::DoNotOptimize(booster.rewrite(transcript, detections, 60.0));
    // The inverted rate is seconds per term: 10 terms in an iteration of 1 ms give 0.0001.
    state.counters["per term"] =
        benchmark::Counter(double(terms), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BoostPerTerm)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// Many terms over a long transcript, as a large custom vocabulary meets an hour-long recording:
// arguments terms, words.
void BM_BoostManyTerms(benchmark::State& state) {
    const std::string transcript = boostTranscript(state.range(1));
    // Smaller steps than in the run above keep 4000 terms in a similar range: the last score is
    // about -1.4 and the last start 39.99 s, still below the 60.0 passed to rewrite.
    const auto detections = boostDetections(static_cast<int>(state.range(0)), 0.0001f, 0.01);
    const CanaryKeywordBooster booster{CtcKeywordSpotter(CtcModels{}, 1024), nullptr, -5.0f, 0.8f, 0.97f, true, -3.0f};
    for (auto _ : state) benchmark::DoNotOptimize(booster.rewrite(transcript, detections, 60.0));
}
// The pairs grow the terms fourfold and the words tenfold separately, which shows how the time
// follows each. One iteration is enough for runs timed in seconds.
BENCHMARK(BM_BoostManyTerms)
    ->Args({1000, 200})
    ->Args({4000, 200})
    ->Args({1000, 2000})
    ->Args({4000, 2000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
