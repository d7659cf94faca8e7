// The Mandarin front end: characters per second of the whole pipeline over a 3,000-character table
// with 100,000 phrases, parsing a 400,000-record phrase file, and the HMM segmenter's Viterbi search
// (characters per second over growing texts, to show it stays linear), and the number normaliser over
// growing runs of digits (the same).
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

namespace {

// The start of the CJK Unified Ideographs block; with 3000 consecutive characters the table ends
// at U+59B7.
constexpr char32_t kMandarinBenchFirst = 0x4E00;
constexpr std::uint32_t kMandarinBenchChars = 3000;
const std::vector<std::string> kMandarinBenchReadings{"zhōng", "guó", "rén", "hǎo", "xíng", "bù", "yī", "shì"};

// The modulo lets callers pass raw random numbers: 3000 gives the first character again. Every
// result is three bytes of UTF-8.
std::string benchHanzi(std::uint32_t n) {
    return platform::unicode::utf8(std::u32string(1, kMandarinBenchFirst + n % kMandarinBenchChars));
}

// Each record is a two-byte key length, low byte first, the key, a syllable count, then each
// reading behind a one-byte length. Record 0 has two characters: 6, 0, six key bytes, 2, then
// "zhōng" (6 bytes) and "guó" (4 bytes), 21 bytes in all. This layout must stay in step with what
// parsePhrases reads.
std::string phraseFileBytes(std::uint32_t records) {
    std::string out;
    std::mt19937 random(7);
    for (std::uint32_t r = 0; r < records; ++r) {
        // Key lengths cycle through 2, 3 and 4 characters, so keys take 6 to 12 bytes.
        const std::uint32_t length = 2 + r % 3;
        std::string key;
        for (std::uint32_t k = 0; k < length; ++k) key += benchHanzi(random());
        out += static_cast<char>(key.size() & 0xFF);
        out += static_cast<char>(key.size() >> 8);
        out += key;
        out += static_cast<char>(length);
        for (std::uint32_t k = 0; k < length; ++k) {
            const auto& reading = kMandarinBenchReadings[(r + k) % kMandarinBenchReadings.size()];
            out += static_cast<char>(reading.size());
            out += reading;
        }
    }
    return out;
}

// Every character benchHanzi can produce gets emission scores, so no Hanzi in the bench text is
// absent from the table. The start scores put the second and third states at -20 against -1, which
// makes them poor openings. The fixed seed keeps the tables equal between runs.
vocalith::MandarinJiebaHmmTables benchHmmTables() {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> logProb(-12.0, -0.1);
    std::unordered_map<std::string, vocalith::MandarinJiebaHmmTables::Scores> emit;
    for (std::uint32_t n = 0; n < kMandarinBenchChars; ++n)
        for (auto& v : emit[benchHanzi(n)]) v = logProb(random);
    std::vector<std::vector<double>> trans(4, std::vector<double>(4));
    for (auto& row : trans)
        for (auto& v : row) v = logProb(random);
    return vocalith::MandarinJiebaHmmTables({-1.0, -20.0, -20.0, -1.0}, trans, std::move(emit));
}

// A comma follows every 17th character and is not counted in `characters`: asking for 1000 gives
// 1000 Hanzi and 58 commas.
std::string benchSentence(std::size_t characters) {
    std::mt19937 random(3);
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) {
        text += benchHanzi(random());
        if (i % 17 == 16) text += "，";
    }
    return text;
}

void BM_MandarinPhraseFileParse(benchmark::State& state) {
    const std::string bytes = phraseFileBytes(400000);
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::MandarinPinyinDict::parsePhrases(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MandarinPhraseFileParse)->Unit(benchmark::kMillisecond);

void BM_MandarinViterbi(benchmark::State& state) {
    const vocalith::MandarinJiebaHmm hmm(benchHmmTables());
    const auto text = benchSentence(static_cast<std::size_t>(state.range(0)));
    // The text is split before the loop, so only the search is timed.
    const auto chars = platform::unicode::characters(text);
    for (auto _ : state) benchmark::DoNotOptimize(hmm.tags(chars));
    // This count includes the commas, 1058 for the argument 1000, whereas the pipeline benchmark
    // counts Hanzi alone.
    state.counters["chars/s"] = benchmark::Counter(static_cast<double>(chars.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MandarinViterbi)->Arg(100)->Arg(1000)->Arg(10000);

// The tables, the parsed phrases and the text are all prepared before the loop. Each of the 3000
// characters has one single reading, taken from the eight in turn, so a character outside any
// phrase still has an entry.
void BM_MandarinPipeline(benchmark::State& state) {
    vocalith::MandarinPinyinDict::Singles singles;
    for (std::uint32_t n = 0; n < kMandarinBenchChars; ++n)
        singles[kMandarinBenchFirst + n] = {kMandarinBenchReadings[n % kMandarinBenchReadings.size()]};
    const vocalith::MandarinG2P g2p(
        vocalith::MandarinPinyinDict(vocalith::MandarinPinyinDict::parsePhrases(phraseFileBytes(100000)), std::move(singles)),
        vocalith::MandarinJiebaHmm(benchHmmTables()), nullptr);
    const auto text = benchSentence(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.counters["chars/s"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MandarinPipeline)->Arg(200)->Arg(2000)->Arg(20000);

// The whole input is one unbroken number. Steady bytes per second from 4096 to 65,536 digits mean
// linear time; a quadratic step would show as a rate that falls about fourfold at each size.
void BM_MandarinNumberDigitRun(benchmark::State& state) {
    const std::string digits(static_cast<std::size_t>(state.range(0)), '7');
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::MandarinNumberNormalizer::normalize(digits));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * digits.size()));
}
BENCHMARK(BM_MandarinNumberDigitRun)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
