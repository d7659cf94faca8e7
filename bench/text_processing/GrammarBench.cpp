// Grammar-driven normalisation: per language the cost of loading its grammars (time and the
// resident memory they add), the time per sentence once loaded, the transducer engine against
// the library's own shortest path on the same composition, the peak memory of a long text, and
// seconds and peak memory per megabyte of ordinary text and of texts built to be dear.
// The first-call figures are one-shot by nature: run with the default single repetition.
#include "tools/harness/ProcessStatus.hpp"
#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "sidecar/native/text_processing/src/fst/grammar_impl.hpp"
#include "sidecar/native/text_processing/src/fst/languages.hpp"
#include "sidecar/native/text_processing/src/fst/store.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/rmepsilon.h>
#include <fst/shortest-path.h>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using textnorm::fst::Language;
using textnorm::fst::Member;

struct LanguageCase {
    Language language;
    const char* code;
    std::vector<Member> members;
    std::vector<std::string> sentences;
};

const std::vector<LanguageCase>& languages() {
    static const std::vector<LanguageCase> cases = {
        {Language::de,
         "de",
         {Member::de_classify, Member::de_verbalize},
         {"Am 3. Mai 2024 kostete das Ticket 12,50 \u20AC.", "Wir treffen uns um 14:30 Uhr in Raum 204."}},
        {Language::en,
         "en",
         {Member::en_classify, Member::en_verbalize, Member::en_postprocess},
         {"On May 3, 2024 the ticket cost $12.50.", "Dr. Smith lives at 221B Baker St. and owns 3 cats."}},
        {Language::es,
         "es",
         {Member::es_classify, Member::es_verbalize},
         {"El 3 de mayo de 2024 el billete costaba 12,50 \u20AC.", "Nos vemos a las 14:30 en la sala 204."}},
        {Language::fr,
         "fr",
         {Member::fr_classify, Member::fr_verbalize},
         {"Le 3 mai 2024, le billet co\u00FBtait 12,50 \u20AC.", "Rendez-vous \u00E0 14 h 30 en salle 204."}},
        {Language::hi,
         "hi",
         {Member::hi_classify, Member::hi_verbalize, Member::hi_postprocess},
         {"\u0969 \u092E\u0908 \u0968\u0966\u0968\u096A \u0915\u094B \u091F\u093F\u0915\u091F \u20B9\u0967\u0968 "
          "\u0915\u093E \u0925\u093E\u0964",
          // Hindi text writes numbers in both scripts; the grammars read the ASCII digits.
          "\u0939\u092E 14:30 \u092A\u0930 \u0915\u092E\u0930\u093E 204 \u092E\u0947\u0902 "
          "\u092E\u093F\u0932\u0947\u0902\u0917\u0947\u0964"}},
        {Language::ja,
         "ja",
         {Member::ja_classify, Member::ja_verbalize},
         {"2024\u5E745\u67083\u65E5\u306B\u30C1\u30B1\u30C3\u30C8\u306F1250\u5186\u3067\u3057\u305F\u3002",
          "14\u664230\u5206\u306B204\u53F7\u5BA4\u3067\u4F1A\u3044\u307E\u3057\u3087\u3046\u3002"}},
        {Language::zh,
         "zh",
         {Member::zh_classify, Member::zh_verbalize},
         {"2024\u5E745\u67083\u65E5\u7968\u4EF7\u662F12.5\u5143\u3002",
          "\u6211\u4EEC14:30\u5728204\u5BA4\u89C1\u9762\u3002"}},
    };
    return cases;
}

// The real first call: loads the language's grammars, then normalises one sentence.
void BM_FirstCall(benchmark::State& state) {
    const auto& c = languages()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.code);
    double added = 0.0;
    for (auto _ : state) {
        const double before = benchstatus::statusMegabytes("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(textnorm::fst::normalize(c.language, c.sentences.front()));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        added = benchstatus::statusMegabytes("VmRSS") - before;
    }
    state.counters["rss_added_MiB"] = added;
}
BENCHMARK(BM_FirstCall)->DenseRange(0, 6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Loading again from the embedded bytes, repeatable: what a first call pays for its grammars.
void BM_LoadGrammars(benchmark::State& state) {
    const auto& c = languages()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.code);
    std::size_t compressed = 0;
    for (const auto member : c.members) compressed += textnorm::fst::store::memberBytes(member).size();
    for (auto _ : state) {
        std::vector<textnorm::fst::Grammar> loaded;
        for (const auto member : c.members)
            loaded.push_back(textnorm::fst::load_gz(textnorm::fst::store::memberBytes(member)));
        benchmark::DoNotOptimize(loaded.data());
    }
    state.counters["compressed_KiB"] = static_cast<double>(compressed) / 1024.0;
}
BENCHMARK(BM_LoadGrammars)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_Sentence(benchmark::State& state) {
    const auto& c = languages()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.code);
    textnorm::fst::normalize(c.language, "");  // loaded before timing
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(textnorm::fst::normalize(c.language, c.sentences[i++ % c.sentences.size()]));
    }
}
BENCHMARK(BM_Sentence)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// The engine against the library's shortest path, both from the same trimmed, epsilon-free composition.
const std::string& longSentence() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < 8; ++i) t += "On May 3, 2024 the ticket cost $12.50 and the train left at 9:45. ";
        return t;
    }();
    return text;
}

::fst::StdVectorFst composition(const ::fst::StdVectorFst& grammar, const std::string& text) {
    ::fst::StdVectorFst input;
    auto state = input.AddState();
    input.SetStart(state);
    for (const char c : text) {
        const auto label = static_cast<int>(static_cast<unsigned char>(c));
        const auto next = input.AddState();
        input.AddArc(state, ::fst::StdArc(label, label, 0.0F, next));
        state = next;
    }
    input.SetFinal(state, 0.0F);
    ::fst::StdVectorFst result;
    ::fst::Compose(input, grammar, &result, ::fst::ComposeOptions(false));
    ::fst::Connect(&result);
    ::fst::RmEpsilon(&result);
    return result;
}

void BM_EngineApply(benchmark::State& state) {
    const auto& grammar = textnorm::fst::en::CLASSIFY();
    for (auto _ : state) benchmark::DoNotOptimize(textnorm::fst::engine::apply(grammar, longSentence()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * longSentence().size()));
}
BENCHMARK(BM_EngineApply)->Unit(benchmark::kMicrosecond);

void BM_LibraryComposeAndShortestPath(benchmark::State& state) {
    const auto& grammar = textnorm::fst::en::CLASSIFY().impl().fst;
    for (auto _ : state) {
        const auto composed = composition(grammar, longSentence());
        ::fst::StdVectorFst path;
        ::fst::ShortestPath(composed, &path);
        benchmark::DoNotOptimize(path.NumStates());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * longSentence().size()));
}
BENCHMARK(BM_LibraryComposeAndShortestPath)->Unit(benchmark::kMicrosecond);

// The search alone: the same composition, the library's ShortestPath against the engine's whole call
// minus the composition (measured as the difference of the two benchmarks above).
void BM_LibraryShortestPathOnly(benchmark::State& state) {
    const auto composed = composition(textnorm::fst::en::CLASSIFY().impl().fst, longSentence());
    for (auto _ : state) {
        ::fst::StdVectorFst path;
        ::fst::ShortestPath(composed, &path);
        benchmark::DoNotOptimize(path.NumStates());
    }
    state.counters["states"] = static_cast<double>(composed.NumStates());
}
BENCHMARK(BM_LibraryShortestPathOnly)->Unit(benchmark::kMicrosecond);

// One long text (the argument in KiB) through the English grammars: time and the process's peak
// resident memory. The search's memory grows with a piece's length times the grammar states alive
// at each byte, so the driver normalises long texts piece by piece and memory stays flat.
void BM_LongText(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024U;
    std::string text;
    while (text.size() < size) text += longSentence();
    text.resize(size);
    textnorm::fst::normalize(Language::en, "");
    const double before = benchstatus::statusMegabytes("VmHWM");
    for (auto _ : state) benchmark::DoNotOptimize(textnorm::fst::normalize(Language::en, text));
    state.counters["peak_before_MiB"] = before;
    state.counters["peak_after_MiB"] = benchstatus::statusMegabytes("VmHWM");
}
BENCHMARK(BM_LongText)->Arg(4)->Arg(16)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds and peak memory per megabyte of ordinary text and of texts built to be dear: digits, "!"
// runs, unspaced CJK characters, nested parentheses. Ordinary text is also read sentence by
// sentence, for the cost per byte of the same text in calls of one sentence.
enum TextKind { kOrdinary, kDigits, kBangs, kUnspacedCjk, kParentheses };
constexpr const char* kTextKindNames[] = {"ordinary", "digits", "bangs", "unspaced_cjk", "parentheses"};

std::string benchText(const LanguageCase& c, TextKind kind, std::size_t size) {
    const bool unspaced = std::string_view(c.code) == "ja" || std::string_view(c.code) == "zh";
    std::string text;
    switch (kind) {
        case kOrdinary:
            for (std::size_t i = 0; text.size() < size; ++i) {
                if (!text.empty() && !unspaced) text += ' ';
                text += c.sentences[i % c.sentences.size()];
            }
            return text;
        case kDigits: return std::string(size, '9');
        case kBangs: return std::string(size, '!');
        case kUnspacedCjk:
            while (text.size() < size) text += "\u6211\u4EEC\u4ECA\u5929\u53BB\u770B\u7535\u5F71";
            return text;
        case kParentheses: return std::string(size / 2, '(') + "5" + std::string(size / 2, ')');
    }
    return text;
}

// Resets the process's peak resident memory to its current resident memory (Linux 4.0 and later).
void BM_TextPerMegabyte(benchmark::State& state) {
    const auto& c = languages()[static_cast<std::size_t>(state.range(0))];
    const auto kind = static_cast<TextKind>(state.range(1));
    state.SetLabel(std::string(c.code) + "/" + kTextKindNames[kind]);
    const std::string text = benchText(c, kind, static_cast<std::size_t>(state.range(2)) * 1024U);
    textnorm::fst::normalize(c.language, "");  // loaded before measuring
    benchstatus::resetPeak();
    const double before = benchstatus::statusMegabytes("VmRSS");
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(textnorm::fst::normalize(c.language, text));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    const double megabytes = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["s_per_MB"] = seconds / megabytes;
    state.counters["peak_added_MiB"] = benchstatus::statusMegabytes("VmHWM") - before;
    if (kind == kOrdinary) {
        double sentenceBytes = 0.0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {
            const auto& sentence = c.sentences[static_cast<std::size_t>(i) % c.sentences.size()];
            benchmark::DoNotOptimize(textnorm::fst::normalize(c.language, sentence));
            sentenceBytes += static_cast<double>(sentence.size());
        }
        const double sentenceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["one_by_one_s_per_MB"] = sentenceSeconds / (sentenceBytes / (1024.0 * 1024.0));
    }
}
BENCHMARK(BM_TextPerMegabyte)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 4, 1), {128}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The hostile texts of the long-text tests at full size, one call each: 8 KB of digits (ja, zh),
// 10 KB of "!" (zh), 10,000 "(" around a 5 (zh), 2,700 zh characters ending in a full-width "!",
// 1 MB of digits (en).
void BM_HostileText(benchmark::State& state) {
    struct Hostile {
        Language language;
        const char* label;
        std::string text;
    };
    static const std::vector<Hostile> cases = [] {
        std::string zh;
        for (int i = 0; i < 225; ++i) zh += "\u6211\u4EEC\u4ECA\u5929\u53BB\u770B\u7535\u5F71\u7136\u540E\u5403\u996D";
        zh += "\uFF01";
        return std::vector<Hostile>{
            {Language::ja, "ja/8KB_digits", std::string(8192, '9')},
            {Language::zh, "zh/8KB_digits", std::string(8192, '9')},
            {Language::zh, "zh/10KB_bangs", std::string(10240, '!')},
            {Language::zh, "zh/10000_parentheses", std::string(10000, '(') + "5" + std::string(10000, ')')},
            {Language::zh, "zh/2700_chars", zh},
            {Language::en, "en/1MB_digits", std::string(1 << 20, '9')},
        };
    }();
    const auto& h = cases[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(h.label);
    textnorm::fst::normalize(h.language, "");
    benchstatus::resetPeak();
    const double before = benchstatus::statusMegabytes("VmRSS");
    for (auto _ : state) benchmark::DoNotOptimize(textnorm::fst::normalize(h.language, h.text));
    state.counters["peak_added_MiB"] = benchstatus::statusMegabytes("VmHWM") - before;
}
BENCHMARK(BM_HostileText)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
