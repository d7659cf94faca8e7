// The keyword search the spotter runs for a vocabulary over an hour-long recording's frames, and
// the BPE encoding every term goes through.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vocalith;

constexpr int classes = 1025;  // 1024 pieces and the blank
constexpr int blankId = 1024;

// Log-probabilities of random frames: mostly blank, now and then a random piece.
const CtcLogProbs& frames(int count) {
    static CtcLogProbs logProbs = [count] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> piece(0, classes - 2);
        std::uniform_real_distribution<float> noise(-12.0f, -6.0f);
        CtcLogProbs out(static_cast<size_t>(count), std::vector<float>(classes));
        for (auto& row : out) {
            for (float& x : row) x = noise(random);
            const int high = random() % 4 == 0 ? piece(random) : blankId;
            row[static_cast<size_t>(high)] = -0.05f;
        }
        return out;
    }();
    return logProbs;
}

void BM_WordSpotVocabulary(benchmark::State& state) {
    const int frameCount = static_cast<int>(state.range(0));
    const int terms = static_cast<int>(state.range(1));
    const auto& logProbs = frames(frameCount);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> piece(0, classes - 2);
    std::vector<std::vector<int>> keywords(static_cast<size_t>(terms));
    for (auto& keyword : keywords)
        for (int i = 0; i < 5; ++i) keyword.push_back(piece(random));
    for (auto _ : state) {
        size_t found = 0;
        for (const auto& keyword : keywords)
            found += CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, true, blankId).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["frames x terms"] = benchmark::Counter(double(frameCount) * terms, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WordSpotVocabulary)->Args({45000, 100})->Unit(benchmark::kMillisecond);

// A tokenizer of letters, every "▁letter" and letter pair, and the pairs followed by a vowel.
std::shared_ptr<const BpeTokenizer> letterTokenizer() {
    std::unordered_map<std::string, int> vocab;
    std::vector<std::pair<std::string, std::string>> merges;
    const auto add = [&](const std::string& piece) { vocab.emplace(piece, static_cast<int>(vocab.size())); };
    add("<unk>");
    add("\u2581");
    for (char a = 'a'; a <= 'z'; ++a) add(std::string(1, a));
    for (char a = 'a'; a <= 'z'; ++a) {
        merges.emplace_back("\u2581", std::string(1, a));
        add("\u2581" + std::string(1, a));
    }
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) {
            merges.emplace_back(std::string(1, a), std::string(1, b));
            add(std::string{a, b});
        }
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (const char v : std::string("aeiou")) {
                merges.emplace_back(std::string{a, b}, std::string(1, v));
                add(std::string{a, b, v});
            }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges),
                                                std::unordered_map<std::string, int>{});
}

void BM_BpeEncodeTerms(benchmark::State& state) {
    const auto tokenizer = letterTokenizer();
    const std::vector<std::string> terms = {"Kubernetes", "Vocalith", "PostgreSQL", "Quorvane",   "Parakeet",
                                            "Nemotron",   "Tevrin",   "Café Noir",  "rock'n'roll", "Señor Frog"};
    size_t encoded = 0;
    for (auto _ : state) {
        for (const auto& term : terms) benchmark::DoNotOptimize(tokenizer->encode(term, false, true));
        encoded += terms.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(encoded));
}
BENCHMARK(BM_BpeEncodeTerms);

}  // namespace

BENCHMARK_MAIN();
