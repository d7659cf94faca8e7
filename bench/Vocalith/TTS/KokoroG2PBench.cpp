// The Kokoro English phonemiser over a 100,000-word lexicon with a trivial fallback (words per
// second on running text of known words, possessives, compounds, initialisms and unknown words),
// and loading a 200,000-entry lexicon file: the English lexicon cache (filtered to a token set) and
// the French/Spanish pronunciation lexicon.
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vocalith::PhonemeLexicon;

// 16 onsets times 8 vowels make 128 syllables; the divisors in benchWord are these sizes and must
// change with them.
constexpr std::array<const char*, 16> kBenchOnsets{"b", "k", "d", "f", "g", "h", "l", "m",
                                                   "n", "p", "r", "s", "t", "v", "w", "z"};
constexpr std::array<const char*, 8> kBenchVowels{"a", "e", "i", "o", "u", "ai", "ou", "ee"};
// Parallel to kBenchVowels: the same index gives a vowel's spelling and its token.
constexpr std::array<const char*, 8> kBenchPhonemeVowels{"æ", "ɛ", "ɪ", "ɑ", "ʌ", "I", "W", "i"};

// The n-th made-up word (distinct for every n) and its tokens.
std::string benchWord(std::uint32_t n, std::vector<std::string>* tokens) {
    std::string word;
    // Writes n in base 128, lowest digit first, one syllable per digit: 17 gives "ke", and 128
    // gives "ba" then "ka", so "baka". The test comes last so that 0 still yields "ba". Tokens are
    // appended, so callers pass an empty vector.
    do {
        const std::uint32_t onset = n % 16, vowel = (n / 16) % 8;
        word += kBenchOnsets[onset];
        word += kBenchVowels[vowel];
        if (tokens) {
            tokens->push_back(kBenchOnsets[onset]);
            tokens->push_back("ˈ");
            tokens->push_back(kBenchPhonemeVowels[vowel]);
        }
        n /= 128;
    } while (n > 0);
    return word;
}

std::shared_ptr<const PhonemeLexicon> benchLexicon(std::uint32_t entries) {
    auto lexicon = std::make_shared<PhonemeLexicon>();
    lexicon->reserve(entries);
    for (std::uint32_t n = 0; n < entries; ++n) {
        std::vector<std::string> tokens;
        std::string word = benchWord(n, &tokens);
        lexicon->emplace(std::move(word), std::move(tokens));
    }
    return lexicon;
}

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
void BM_PhonemizeRunningText(benchmark::State& state) {
    auto letters = std::make_shared<PhonemeLexicon>();
    // Adding 32 turns an ASCII capital into its small letter, 'A' (65) into 'a' (97).
    for (char c = 'A'; c <= 'Z'; ++c) (*letters)[std::string(1, c)] = {"ɛ", std::string(1, char(c + 32))};
    const vocalith::KokoroAneEnglishPhonemizer phonemizer{benchLexicon(100000), letters, {}, {",", "."}, false};
    // Answers every word with the same single token, so the figure holds next to nothing of a real
    // fallback's cost.
    const vocalith::KokoroAneEnglishPhonemizer::Fallback fallback = [](const std::string&) {
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"x"});
    };
    // 1,000 words: mostly lexicon words, with capitals, possessives, compounds, initialisms,
    // unknown words and punctuation mixed in.
    std::string text;
    std::uint32_t seed = 7;
    for (int i = 0; i < 1000; ++i) {
        // The fixed seed and the defined wrap-around of unsigned arithmetic give the same text on
        // every run. The shifts below skip the lowest bits, which repeat soonest in such a
        // generator.
        seed = seed * 1664525u + 1013904223u;
        std::string word = benchWord((seed >> 8) % 100000, nullptr);
        // Values 6 to 9 leave the word as it is, a lexicon word since its number is below 100,000.
        // Case 0 relies on every onset being a small ASCII letter; case 4 is sure to miss the
        // lexicon because no syllable contains a "q".
        switch ((seed >> 4) % 10) {
            case 0: word[0] = char(word[0] - 32); break;
            case 1: word += "'s"; break;
            case 2: word += "-" + benchWord((seed >> 12) % 100000, nullptr); break;
            case 3: word = "NSA"; break;
            case 4: word += "qx"; break;
            case 5: word += ","; break;
            default: break;
        }
        text += word;
        text += ' ';
    }
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize(text, fallback));
    // Matches the 1,000 rounds that built the text; a compound counts as one word.
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("items/s = words/s");
}
#pragma GCC diagnostic pop
BENCHMARK(BM_PhonemizeRunningText)->Unit(benchmark::kMillisecond);

const std::filesystem::path& benchLexiconFile() {
    static harness::TempFolder folder("kokoro-g2p-bench");
    // Uses folder, so it must be declared after it. The stream closes when the lambda returns,
    // before a benchmark reads the file.
    static const std::filesystem::path file = [] {
        const std::filesystem::path path = folder / "us_lexicon_cache.json";
        std::ofstream out(path);
        out << R"({"caseSensitive": {"A": ["ˈ", "A"], "I": ["ˈ", "I"]}, "lower": {)";
        for (std::uint32_t n = 0; n < 200000; ++n) {
            std::vector<std::string> tokens;
            const std::string word = benchWord(n, &tokens);
            // Words and tokens hold no quotes or backslashes, so they need no escaping. The first
            // entry reads "ba": ["b", "ˈ", "æ"].
            out << (n ? ", \"" : "\"") << word << "\": [";
            for (std::size_t i = 0; i < tokens.size(); ++i) out << (i ? ", \"" : "\"") << tokens[i] << '"';
            out << ']';
        }
        out << "}}";
        return path;
    }();
    return file;
}

void BM_LoadEnglishLexiconCache(benchmark::State& state) {
    const std::filesystem::path& file = benchLexiconFile();
    // Holds every onset and vowel token but not "ˈ", which occurs in each entry, so the filter
    // meets a token outside the set every time.
    const std::unordered_set<std::string> tokens{"b", "k", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t",
                                                 "v", "w", "z", "æ", "ɛ", "ɪ", "ɑ", "ʌ", "I", "W", "i", "A"};
    for (auto _ : state) {
        // A new object per iteration, so none starts with what an earlier one loaded; its
        // destruction is timed too.
        vocalith::LexiconAssetCache cache;
        cache.ensureLoaded(file.parent_path(), tokens, file.filename().string());
        benchmark::DoNotOptimize(cache.lexicons().word->size());
    }
    state.counters["MB"] = double(std::filesystem::file_size(file)) / 1e6;
}
BENCHMARK(BM_LoadEnglishLexiconCache)->Unit(benchmark::kMillisecond);

void BM_LoadPronunciationLexicon(benchmark::State& state) {
    const std::filesystem::path& file = benchLexiconFile();
    // The parsed contents are a temporary, so freeing them is part of the time.
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::KokoroAneLexicon::contentsOf(file).lower.size());
}
BENCHMARK(BM_LoadPronunciationLexicon)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
