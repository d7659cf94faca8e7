// The Japanese phonemiser over a small written dictionary: characters per second of tokenizing and
// of phonemising mixed text (kanji words, kana, katakana, digits, punctuation), and tokenizing one
// hiragana run of 10,000 and 100,000 characters whose category allows both a one-character word and
// the whole run from every character, once with the one-pass run ends and once with the plain
// forward scan, which grows with the square of the run; and 64 KB of text against the dictionaries a
// hostile hub may send, with the CPU time and the peak memory a call takes (the goal: 3 s and 256 MB).
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace {

struct JapaneseBenchKit {
    harness::TempFolder folder{"vocalith-bench-ja"};
    std::unique_ptr<vocalith::JapaneseG2P> g2p;
    vocalith::JapaneseTokenizer tokenizer;

    JapaneseBenchKit() {
        auto layout = programkit::standardJapaneseDictionary();
        for (char32_t c = 0x3041; c <= 0x309F; ++c)
            layout.charInfo[c] = programkit::mecabCharInfo(1u << 6, 6, 1, true, true);
        programkit::writeMecabDictionary(folder.path(), layout);
        g2p = std::make_unique<vocalith::JapaneseG2P>(folder.path());
        tokenizer =
            vocalith::JapaneseTokenizer{std::make_shared<const vocalith::JapaneseMecabDictionary>(folder.path())};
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
    state.counters["chars/s"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JapaneseTokenizeHiraganaRun)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_JapaneseTokenizeHiraganaRunPlainScan(benchmark::State& state) {
    auto& kit = japaneseBenchKit();
    std::string text;
    for (std::int64_t k = 0; k < state.range(0); ++k) text += k % 2 ? "か" : "な";
    for (auto _ : state) benchmark::DoNotOptimize(kit.tokenizer.tokenizeScanningRuns(text));
    state.counters["chars/s"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JapaneseTokenizeHiraganaRunPlainScan)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// 64 KB of the key's unit against a "sys.dic" of nested keys: 341 keys of "あ" (1,023 bytes, all that
// a walk reads) of 255 entries each, in one context or in 255 left and right contexts, or of one
// entry each; and 1,023 keys of "a" of 255 entries in 255 contexts, whose 65,536 starts each walk
// 1,023 bytes. peak_growth_MiB is the growth of the peak resident size over the call, rss and Pss
// the process's after it.
void BM_JapaneseHostileDictionary(benchmark::State& state) {
    struct Row {
        const char* label;
        programkit::MecabNestedKeys keys;
    };
    const Row rows[] = {
        {"341 keys of 255 entries, one context", {"あ", 341, 255, 1}},
        {"341 keys of 255 entries, 255 contexts", {"あ", 341, 255, 255}},
        {"341 keys of one entry", {"あ", 341, 1, 1}},
        {"1,023 ASCII keys of 255 entries, 255 contexts", {"a", 1023, 255, 255}},
    };
    const Row& row = rows[state.range(0)];
    harness::TempFolder folder{"vocalith-bench-ja-hostile"};
    programkit::writeNestedKeysDictionary(folder.path(), row.keys);
    vocalith::JapaneseG2P g2p(folder.path());
    std::string text;
    while (text.size() + row.keys.unit.size() <= vocalith::FrontendTextLimit::bytes) text += row.keys.unit;
    double peakGrowth = 0;
    for (auto _ : state) {
        benchstatus::resetPeak();
        const double before = benchstatus::statusMegabytes("VmRSS");
        benchmark::DoNotOptimize(g2p.phonemize(text));
        peakGrowth = std::max(peakGrowth, benchstatus::statusMegabytes("VmHWM") - before);
    }
    state.counters["peak_growth_MiB"] = peakGrowth;
    state.counters["rss_MiB"] = benchstatus::statusMegabytes("VmRSS");
    state.counters["pss_MiB"] = benchstatus::rollupKilobytes("Pss") / 1024.0;
    state.SetLabel(row.label);
}
BENCHMARK(BM_JapaneseHostileDictionary)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
