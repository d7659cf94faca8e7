// The LuxTTS text front end: loading the shipped lexicon (time and resident memory), phonemising
// running English text (words per second, beside espeak-ng -q --ipa -v en-us on the same text as a
// black-box peer when it is installed), the whole phonemiser over pathological texts of 64 KB to
// 1 MB, and the normaliser on 1 MB of numeric text and on a run of 20,000 digits with no "%".
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "tools/harness/ProcessStatus.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const std::vector<std::string> kLuxWords{
    "the",     "meeting",   "starts",  "at",        "nine",   "and",           "everyone",  "should",
    "read",    "the",       "notes",   "before",    "we",     "begin",         "please",    "bring",
    "your",    "laptop",    "because", "we",        "will",   "review",        "last",      "week's",
    "numbers", "together",  "Sarah",   "presented", "a",      "new",           "proposal",  "for",
    "the",     "product",   "launch",  "it",        "was",    "well-received", "by",        "the",
    "team",    "although",  "some",    "questions", "remain", "about",         "the",       "budget",
    "NASA",    "engineers", "have",    "already",   "tested", "the",           "prototype", "twice",
    "don't",   "forget",    "to",      "record",    "the",    "decision",      "in",        "writing",
    "after",   "lunch",     "we'll",   "discuss",   "it"};

std::string luxBenchText(std::size_t wordCount) {
    std::string text;
    for (std::size_t i = 0; i < wordCount; ++i) {
        text += kLuxWords[(i * 7) % kLuxWords.size()];
        text += i % 12 == 11 ? ". " : i % 5 == 4 ? ", " : " ";
    }
    return text;
}

void BM_LuxLexiconLoad(benchmark::State& state) {
    // The growth of the first load, kept while the timed loads run: freed memory is reused later.
    const double before = benchstatus::statusKilobytes("VmRSS");
    const vocalith::LuxTtsG2p first;
    const double growth = benchstatus::statusKilobytes("VmRSS") - before;
    for (auto _ : state) {
        vocalith::LuxTtsG2p g2p;
        benchmark::DoNotOptimize(g2p.entries().size());
    }
    state.counters["resident MiB"] = double(growth) / 1024.0;
    state.SetLabel("shipped lexicon and tables");
}
BENCHMARK(BM_LuxLexiconLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LuxG2pRunningText(benchmark::State& state) {
    const vocalith::LuxTtsG2p g2p;
    const std::string text = luxBenchText(1000);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("items/s = words/s");
}
BENCHMARK(BM_LuxG2pRunningText)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole phonemiser (normaliser included) over texts made of one piece repeated, at 64 KB,
// 256 KB and 1 MB: the time per byte (us_per_byte) stays level as the text grows. Release build,
// shared 8-core 2.1 GHz machine, medians of 3, us per byte at 64 KB / 256 KB / 1 MB (1 MB in s):
//   running prose        0.31 / 0.27 / 0.25 (0.27 s)    before: 0.66 / 1.80 / 1.32 (1.39 s)
//   "ï" words            1.11 / 1.50 / 1.42 (1.49 s)    before: 8.6 / 12.7 / 9.4 (9.85 s)
//   glued commas         0.38 / 0.78 / 0.71 (0.75 s)    before: 1.67 / 4.38 / 4.35 (4.57 s)
//   one compound         0.11 / 0.10 / 0.26 (0.27 s)    before: 0.28 / 0.16 / 1.18 (1.24 s)
//   hyphens alone        0.14 / 0.13 / 0.13 (0.14 s)    before: 0.35 / 2.58 / 2.17 (2.28 s)
// Before, the text's tokens and entries were all built first (some 180 bytes a token, fresh pages
// once beyond the allocator's reuse, so the time per byte grew with the text), each token went
// through the Unicode library twice, and every segmentation into characters built a new ICU
// break iterator. The words-per-second figure of running text went from 254,000 to 459,000.
const std::vector<std::pair<const char*, std::string>> kLuxPathologicalPieces{
    {"running prose", "The meeting starts at nine, and everyone should read the notes. NASA's plan didn't fail. "},
    {"letters beyond ASCII, one word each", "\xC3\xAF"},
    {"one clause of glued commas", "a,"},
    {"one hyphenated compound", "a-"},
    {"hyphens alone", "-"},
};

void BM_LuxG2pPathological(benchmark::State& state) {
    static const vocalith::LuxTtsG2p g2p;
    const auto& [name, piece] = kLuxPathologicalPieces[static_cast<std::size_t>(state.range(0))];
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(1))) text += piece;
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(g2p.phonemize(text));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["us_per_byte"] = seconds * 1e6 / double(state.iterations()) / double(text.size());
    state.SetLabel(name);
}
BENCHMARK(BM_LuxG2pPathological)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 4, 1), {1 << 16, 1 << 18, 1 << 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LuxEspeakRunningText(benchmark::State& state) {
    if (access("/usr/bin/espeak-ng", X_OK) != 0) {
        state.SkipWithError("espeak-ng is not installed");
        return;
    }
    const harness::TempFolder folder("lux-bench");
    const auto file = folder.write("text.txt", luxBenchText(1000));
    const std::string command = "/usr/bin/espeak-ng -q --ipa -v en-us -f '" + file.string() + "'";
    for (auto _ : state) {
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
            pclose(pipe);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("items/s = words/s, one espeak-ng process per text");
}
BENCHMARK(BM_LuxEspeakRunningText)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LuxNormalizerNumericMegabyte(benchmark::State& state) {
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
        text += "On the " + std::to_string(i % 31 + 1) + "th we paid $" + std::to_string(i) + "." +
                std::to_string(i % 100) + " for " + std::to_string(i % 9 + 1) + "/" + std::to_string(i % 7 + 2) +
                " of 1,234,567 units, " + std::to_string(i % 100) + "% up since " + std::to_string(1900 + i % 200) +
                ". ";
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::LuxTtsEnglishNormalizer::normalize(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LuxNormalizerNumericMegabyte)->Unit(benchmark::kMillisecond);

void BM_LuxNormalizerDigitRun(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += static_cast<char>('0' + i % 10);
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::LuxTtsEnglishNormalizer::normalize(text));
    state.SetLabel("20,000 digits, no %");
}
BENCHMARK(BM_LuxNormalizerDigitRun)->Unit(benchmark::kMillisecond);

}  // namespace
