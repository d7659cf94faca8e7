// The Japanese phonemiser over a small written dictionary: characters per second of tokenizing and
// of phonemising mixed text (kanji words, kana, katakana, digits, punctuation), and tokenizing one
// hiragana run of 10,000 and 100,000 characters whose category allows both a one-character word and
// the whole run from every character, once with the one-pass run ends and once with the plain
// forward scan, which grows with the square of the run.
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct JapaneseBenchKit {
    testsupport::TempFolder folder{"vocalith-bench-ja"};
    std::unique_ptr<vocalith::JapaneseG2P> g2p;
    vocalith::JapaneseTokenizer tokenizer;

    JapaneseBenchKit() {
        auto layout = programkit::standardJapaneseDictionary();
        for (char32_t c = 0x3041; c <= 0x309F; ++c)
            layout.charInfo[c] = programkit::mecabCharInfo(1u << 6, 6, 1, true, true);
        programkit::writeMecabDictionary(folder.path(), layout);
        g2p = std::make_unique<vocalith::JapaneseG2P>(folder.path());
        tokenizer = vocalith::JapaneseTokenizer{std::make_shared<const vocalith::JapaneseMecabDictionary>(folder.path())};
    }
};

JapaneseBenchKit& japaneseBenchKit() {
    static JapaneseBenchKit kit;
    return kit;
}

const std::string& japaneseBenchText() {
    // 50 characters, repeated 20 times: 1,000 characters.
    static const std::string text = [] {
        std::string one = "日本語学校で、きってを２枚かいました。「東京」のカーは1234円です！ さんぽ・かゝみ";
        std::string all;
        for (int k = 0; k < 20; ++k) all += one;
        return all;
    }();
    return text;
}

std::int64_t japaneseBenchCharacters(const std::string& text) {
    std::int64_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void BM_JapaneseTokenize(benchmark::State& state) {
    auto& kit = japaneseBenchKit();
    const auto& text = japaneseBenchText();
    for (auto _ : state) benchmark::DoNotOptimize(kit.tokenizer.tokenize(text));
    state.counters["chars/s"] =
        benchmark::Counter(double(japaneseBenchCharacters(text)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JapaneseTokenize);

void BM_JapanesePhonemize(benchmark::State& state) {
    auto& kit = japaneseBenchKit();
    const auto& text = japaneseBenchText();
    for (auto _ : state) benchmark::DoNotOptimize(kit.g2p->phonemize(text));
    state.counters["chars/s"] =
        benchmark::Counter(double(japaneseBenchCharacters(text)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JapanesePhonemize);

void BM_JapaneseTokenizeHiraganaRun(benchmark::State& state) {
    auto& kit = japaneseBenchKit();
    std::string text;
    for (std::int64_t k = 0; k < state.range(0); ++k) text += k % 2 ? "か" : "な";
    for (auto _ : state) benchmark::DoNotOptimize(kit.tokenizer.tokenize(text));
    state.counters["chars/s"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JapaneseTokenizeHiraganaRun)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_JapaneseTokenizeHiraganaRunPlainScan(benchmark::State& state) {
    auto& kit = japaneseBenchKit();
    std::string text;
    for (std::int64_t k = 0; k < state.range(0); ++k) text += k % 2 ? "か" : "な";
    for (auto _ : state) benchmark::DoNotOptimize(kit.tokenizer.tokenizeScanningRuns(text));
    state.counters["chars/s"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JapaneseTokenizeHiraganaRunPlainScan)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
