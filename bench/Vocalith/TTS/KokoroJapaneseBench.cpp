// The Japanese phonemiser over a small written dictionary: characters per second of tokenizing and
// of phonemising mixed text (kanji words, kana, katakana, digits, punctuation), and tokenizing one
// hiragana run of 10,000 and 100,000 characters whose category allows both a one-character word and
// the whole run from every character, once with the one-pass run ends and once with the plain
// forward scan, which grows with the square of the run; and the largest text the converter takes
// against the dictionaries a hostile hub may send, with the CPU time and the peak memory a call takes
// (the goal: 3 s and 256 MB).
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "sidecar/native/text_processing/textnorm.h"
#include "tools/harness/ProcessStatus.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <optional>
#include <string>
#include <time.h>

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

// The largest text the converter takes (stated as sent at 64 KiB, normalised to the lattice's limit)
// against the dictionaries a hostile hub may send, in one thread: the key's unit repeated against a
// "sys.dic" of nested keys, 341 keys of "あ" (1,023 bytes, all that a walk reads) of 255 entries
// each, in one context or in 255 left and right contexts, or of one entry each, and 1,023 keys of
// "a" of 255 entries in 255 contexts, whose starts each walk 1,023 bytes; and "9999 " repeated
// against the ordinary dictionary, which the converter's normalisation writes as kana some four
// times as long. The goal: 3 s of the thread's CPU and 256 MB. peak_growth_MiB is the growth of the
// peak resident size over the call, vm_peak_growth_MiB that of the address space (run one row a
// process for it), rss and Pss the process's after it; chars the scalars the lattice went past.
void BM_JapaneseHostileDictionary(benchmark::State& state) {
    struct Row {
        const char* label;
        std::string unit;
        std::optional<programkit::MecabNestedKeys> keys;
    };
    const Row rows[] = {
        {"341 keys of 255 entries, one context", "あ", programkit::MecabNestedKeys{"あ", 341, 255, 1}},
        {"341 keys of 255 entries, 255 contexts", "あ", programkit::MecabNestedKeys{"あ", 341, 255, 255}},
        {"341 keys of one entry", "あ", programkit::MecabNestedKeys{"あ", 341, 1, 1}},
        {"1,023 ASCII keys of 255 entries, 255 contexts", "a", programkit::MecabNestedKeys{"a", 1023, 255, 255}},
        {"the ordinary dictionary, \"9999 \" repeated", "9999 ", std::nullopt},
    };
    const Row& row = rows[state.range(0)];
    harness::TempFolder folder{"vocalith-bench-ja-hostile"};
    if (row.keys)
        programkit::writeNestedKeysDictionary(folder.path(), *row.keys);
    else
        programkit::writeMecabDictionary(folder.path(), programkit::standardJapaneseDictionary());
    vocalith::JapaneseG2P g2p(folder.path());
    const auto scalars = [](const std::string& text) {
        return std::int64_t(japaneseBenchCharacters(vocalith::JapaneseCutlet::normalize(text)));
    };
    const std::int64_t units =
        std::int64_t(vocalith::JapaneseTokenizer::mostScalars) / scalars(row.unit + row.unit) * 2;
    std::string text;
    for (std::int64_t k = 0; k < units; ++k) text += row.unit;
    while (scalars(text) > std::int64_t(vocalith::JapaneseTokenizer::mostScalars))
        text.resize(text.size() - row.unit.size());
    double peakGrowth = 0, addressGrowth = 0;
    std::uint64_t starts = 0;
    for (auto _ : state) {
        benchstatus::resetPeak();
        const double before = benchstatus::statusMegabytes("VmRSS");
        const double addressBefore = benchstatus::statusMegabytes("VmPeak");
        vocalith::JapaneseCutlet::Work work;
        benchmark::DoNotOptimize(g2p.phonemize(text, {}, vocalith::FrontendTextLimit::bytes, &work));
        peakGrowth = std::max(peakGrowth, benchstatus::statusMegabytes("VmHWM") - before);
        addressGrowth = std::max(addressGrowth, benchstatus::statusMegabytes("VmPeak") - addressBefore);
        starts = work.lattice.starts;
    }
    state.counters["peak_growth_MiB"] = peakGrowth;
    state.counters["vm_peak_growth_MiB"] = addressGrowth;
    state.counters["rss_MiB"] = benchstatus::statusMegabytes("VmRSS");
    state.counters["pss_MiB"] = benchstatus::rollupKilobytes("Pss") / 1024.0;
    state.counters["text_KiB"] = double(text.size()) / 1024.0;
    state.counters["chars"] = double(starts);
    state.SetLabel(row.label);
}
BENCHMARK(BM_JapaneseHostileDictionary)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the converter refuses costs little: 1 MiB of "9999 " (the most a caller stating 64 KiB may
// give), whose normalisation is some four times as long, past the lattice's limit.
void BM_JapaneseRefusedText(benchmark::State& state) {
    harness::TempFolder folder{"vocalith-bench-ja-refused"};
    programkit::writeMecabDictionary(folder.path(), programkit::standardJapaneseDictionary());
    vocalith::JapaneseG2P g2p(folder.path());
    std::string text;
    while (text.size() + 5 <= vocalith::FrontendTextLimit::derivedBytes) text += "9999 ";
    double peakGrowth = 0;
    bool refused = false;
    for (auto _ : state) {
        benchstatus::resetPeak();
        const double before = benchstatus::statusMegabytes("VmRSS");
        try {
            benchmark::DoNotOptimize(g2p.phonemize(text, {}, vocalith::FrontendTextLimit::bytes));
        } catch (const vocalith::KokoroAneError&) {
            refused = true;
        }
        peakGrowth = std::max(peakGrowth, benchstatus::statusMegabytes("VmHWM") - before);
    }
    state.counters["peak_growth_MiB"] = peakGrowth;
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_JapaneseRefusedText)->Iterations(1)->Unit(benchmark::kMillisecond);

// The CPU time this thread has used, in seconds.
double japaneseBenchThreadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The densest text the library's Japanese grammar writes from 64 KiB: "-1%" repeated, each read as
// マイナス一パーセント, through the grammar as the Kokoro voice runs it and then the converter over the
// ordinary dictionary. chars: the scalars the lattice went past, within its limit.
void BM_JapaneseDensestGrammarText(benchmark::State& state) {
    harness::TempFolder folder{"vocalith-bench-ja-densest"};
    programkit::writeMecabDictionary(folder.path(), programkit::standardJapaneseDictionary());
    vocalith::JapaneseG2P g2p(folder.path());
    std::string text;
    while (text.size() + 3 <= vocalith::FrontendTextLimit::bytes) text += "-1%";
    std::uint64_t starts = 0;
    double converterSeconds = 0;
    for (auto _ : state) {
        char* read = textnorm_tn_fst(vocalith::JapaneseCutlet::foldingHalfWidthForms(text).c_str(), "ja");
        const std::string normalised = read ? std::string(read) : text;
        textnorm_free_string(read);
        vocalith::JapaneseCutlet::Work work;
        const double before = japaneseBenchThreadSeconds();
        benchmark::DoNotOptimize(g2p.phonemize(normalised, {}, text.size(), &work));
        converterSeconds = japaneseBenchThreadSeconds() - before;
        starts = work.lattice.starts;
    }
    // The grammar's share of the CPU time is the rest.
    state.counters["converter_cpu_s"] = converterSeconds;
    state.counters["chars"] = double(starts);
    state.counters["limit"] = double(vocalith::JapaneseTokenizer::mostScalars);
}
BENCHMARK(BM_JapaneseDensestGrammarText)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
