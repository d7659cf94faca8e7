// The synthesis text front end: English normalisation and speech markup per sentence, then long
// and hostile user text, whose cost must grow linearly with its size (see the big-O line of each
// family), and the text-normalisation library's English grammar on 16 KiB.
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/Regex.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using vocalith::EnglishTextNormalizer;

// The list is built once, on the first call, and handed out by reference, so the timed loops pay
// only for indexing. Each sentence is plain ASCII, which lets hostileText cut its text at any
// byte.
const std::vector<std::string>& sentences() {
    static const std::vector<std::string> list{
        "The meeting starts at 3:05 pm in room 12.",       "Sales grew 3.14 percent in the 1980s and again in 2005.",
        "(i) Open the lid. (ii) Pour 250 ml of water.",    "She finished 21st out of 1,200 runners on 12/25/2024.",
        "Call 007 before the 2nd of May, or at 12:00 AM.", "It cost 45 dollars, plus 3 for shipping.",
        "Chapter iv. explains the '80s and the 1900s.",    "No numbers in this one at all, only words.",
    };
    return list;
}

// Takes the place of the grammar callback and returns the text as it came, in a filled optional,
// so the pass-through benchmarks leave out the library's cost.
std::optional<std::string> benchUnchangedByGrammar(const std::string& text) { return text; }

void BM_NormalizeSentencePassThrough(benchmark::State& state) {
    // k runs on across iterations, so the time per item is a mean over the eight sentences and not
    // the cost of one number form.
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EnglishTextNormalizer::normalizeForFrontend(sentences()[k++ % sentences().size()],
                                                                             benchUnchangedByGrammar));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalizeSentencePassThrough);

void BM_NormalizeSentenceLibrary(benchmark::State& state) {
    std::size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(EnglishTextNormalizer::normalizeForFrontend(sentences()[k++ % sentences().size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalizeSentenceLibrary);

void BM_ProcessMarkupSentence(benchmark::State& state) {
    // One phoneme, one sub and one say-as element, so a single pass meets each kind; an item is
    // this whole sentence.
    const std::string sentence =
        "Say <phoneme alphabet='ipa' ph='t ə m ɑ t oʊ'>tomato</phoneme> <sub alias='twice'>2x</sub> on "
        "<say-as interpret-as='date' format='mdy'>12/25/2024</say-as>.";
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::SSMLProcessor::process(sentence));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessMarkupSentence);

// Ordinary prose with number forms, interrupted by a run of 10,000 digits and a run of 10,000
// letters "i" in every 100 KiB.
std::string hostileText(std::size_t bytes) {
    std::string text;
    std::size_t k = 0;
    // Eight sentences with their separators take 374 bytes, so 600 take 28,050 and the first digit
    // run starts there. Texts of 8 and 16 KiB end before it and hold prose alone; a cut at 32 KiB
    // falls inside the digits.
    while (text.size() < bytes) {
        text += sentences()[k % sentences().size()];
        text += k % 2 ? "\n" : " ";
        if (++k % 600 == 0) {
            text += std::string(10000, '7') + " " + std::string(10000, 'i') + ". ";
        }
    }
    // The loop stops at or past the target, so this only shortens. The size must be exact because
    // the benchmarks report state.range(0) as their N.
    text.resize(bytes);
    return text;
}

void BM_NormalizeHostilePassThrough(benchmark::State& state) {
    const std::string text = hostileText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(EnglishTextNormalizer::normalizeForFrontend(text, benchUnchangedByGrammar));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
// Complexity fits a line to the times and prints its coefficient and RMS error. It does not fail
// the run: growth faster than linear has to be read from a large RMS.
BENCHMARK(BM_NormalizeHostilePassThrough)
    ->RangeMultiplier(2)
    ->Range(8 << 10, vocalith::FrontendTextLimit::bytes)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Seconds per 16 KiB, and whether the library's cost grows faster than the text.
void BM_NormalizeLibrary(benchmark::State& state) {
    const std::string text = hostileText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(EnglishTextNormalizer::normalizeForFrontend(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NormalizeLibrary)
    ->RangeMultiplier(4)
    ->Range(4 << 10, vocalith::FrontendTextLimit::bytes)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Complexity(benchmark::oN);

// Ordinary prose with numbers, prices and times and nothing hostile: the time a byte costs.
std::string proseText(std::size_t bytes) {
    static const std::vector<std::string> list{
        "In 1987 we sold 123,456 units for $7,654,321.",
        "The train leaves at 7:45 am and arrives at 10:30 pm, a ticket costs $49.99.",
        "About 125-200 guests came on 12/25/2024, each paid £35 for dinner at 8 pm.",
        "Call 555-123-4567 before 2:15 pm; rooms start at $129 a night, or $3.5M for the floor.",
        "She ran 10 km in 42 minutes, came 21st of 1,200 and won a $500 prize.",
        "Sales grew 3.14 percent in the 1980s and 12% in 2005, to $2 billion.",
    };
    std::string text;
    std::size_t k = 0;
    while (text.size() < bytes) {
        text += list[k % list.size()];
        // The separator is chosen after the increment, so a newline follows every fifth sentence.
        // With six sentences in the list, the pattern of breaks repeats after 30.
        text += ++k % 5 ? " " : "\n";
    }
    text.resize(bytes);
    return text;
}

void BM_NormalizeProse(benchmark::State& state) {
    const std::string text = proseText(static_cast<std::size_t>(state.range(0)));
    // The grammar loads on the first call: not part of a byte's cost.
    benchmark::DoNotOptimize(EnglishTextNormalizer::normalizeForFrontend("1"));
    for (auto _ : state) benchmark::DoNotOptimize(EnglishTextNormalizer::normalizeForFrontend(text));
    // The rate is size times iterations over time, and kInvert turns bytes per second into seconds
    // per byte: 4,096 bytes in 0.4096 s give 0.0001.
    state.counters["per_byte"] = benchmark::Counter(
        static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}
// With one pass per size nothing averages out a one-off cost. Without the call before the loop,
// loading the grammar could fall wholly on the 4 KiB size and bend the fit.
BENCHMARK(BM_NormalizeProse)
    ->RangeMultiplier(4)
    ->Range(4 << 10, vocalith::FrontendTextLimit::bytes)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Complexity(benchmark::oN);

// Start tags that never close: the element pattern reads to the end of the text from each.
std::u16string unclosedTags(std::size_t units) {
    // Each piece is 10 units without a '>'. For 8,192 units the loop appends 820 pieces, and the
    // resize cuts the last to "<p", leaving 819 whole openers.
    std::u16string text;
    while (text.size() < units) text += u"<phoneme x";
    text.resize(units);
    return text;
}

void BM_ElementScannerUnclosedTags(benchmark::State& state) {
    const std::u16string text = unclosedTags(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::SSMLTagParser::elementMatches(text, u"phoneme"));
    state.SetComplexityN(state.range(0));
}
// N counts UTF-16 units, not bytes. As 8 Ki is not a power of four, the sizes run 8, 16, 64, 256
// and 1,024 Ki.
BENCHMARK(BM_ElementScannerUnclosedTags)->RangeMultiplier(4)->Range(8 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_ElementPatternUnclosedTags(benchmark::State& state) {
    // Compiled once, outside the timing. From each opener [^>]+ runs to the end and finds no '>':
    // at 8 Ki units, 819 openers times about 4,096 units is some 3.4 million steps, and twice the
    // text takes four times as many.
    const platform::unicode::Regex pattern(u"<phoneme\\s+([^>]+)>([^<]*)</phoneme>", {.caseInsensitive = true});
    const std::u16string text = unclosedTags(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(pattern.matches(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ElementPatternUnclosedTags)
    ->RangeMultiplier(2)
    ->Range(8 << 10, 64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

// As much as the front end takes.
void BM_MarkupHostileAtTheLimit(benchmark::State& state) {
    const std::string duration = "<say-as interpret-as='time'>" + std::string(16 << 10, '1') + " '</say-as>";
    std::string text;
    // 28 is the length of the filler appended below, so the two must change together. Testing it
    // before each append, with room kept for the closing element, stops the text from passing the
    // limit.
    while (text.size() + duration.size() + 28 <= vocalith::FrontendTextLimit::bytes)
        text += "<phoneme x <sub y <say-as z ";
    text += duration;
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::SSMLProcessor::process(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MarkupHostileAtTheLimit)->Unit(benchmark::kMillisecond);

// A digit run followed by something other than the mark: the pattern "(\d+)'" starts again at
// every digit.
void BM_DigitRunScanner(benchmark::State& state) {
    // N is the number of digits. The space matters: with the quote right after the run, the
    // pattern in BM_DigitRunPattern would match from the first digit and never start again.
    const std::u16string text = std::u16string(static_cast<std::size_t>(state.range(0)), u'1') + u" '";
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::SayAsInterpreter::firstDigitRunBefore(text, u'\''));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DigitRunScanner)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_DigitRunPattern(benchmark::State& state) {
    // From each digit \d+ takes the rest of the run, then meets the space. For 4,096 digits that
    // is 4,096 * 4,097 / 2, about 8.4 million reads, and doubling the run makes it four times as
    // many.
    const platform::unicode::Regex pattern(u"(\\d+)'");
    const std::u16string text = std::u16string(static_cast<std::size_t>(state.range(0)), u'1') + u" '";
    for (auto _ : state) benchmark::DoNotOptimize(pattern.firstMatch(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DigitRunPattern)
    ->RangeMultiplier(2)
    ->Range(4 << 10, 32 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
