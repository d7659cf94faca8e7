// The keyword search the spotter runs for a vocabulary over an hour-long recording's frames and
// over one window, the BPE encoding every term goes through, the similarity of recognised words to
// terms, the search for terms near a word, and one term-centric rescoring run.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoders.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermTextIndex.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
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
    const std::vector<std::string> terms = {"Kubernetes", "Vocalith", "PostgreSQL", "Quorvane",    "Parakeet",
                                            "Nemotron",   "Tevrin",   "Café Noir",  "rock'n'roll", "Señor Frog"};
    size_t encoded = 0;
    for (auto _ : state) {
        for (const auto& term : terms) benchmark::DoNotOptimize(tokenizer->encode(term, false, true));
        encoded += terms.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(encoded));
}
BENCHMARK(BM_BpeEncodeTerms);

// Recognised words against vocabulary terms: a term, and the term with one to three letters changed,
// dropped or added; a few pairs carry accented letters (composed, one scalar each).
std::vector<std::pair<std::string, std::string>> wordPairs() {
    const std::vector<std::string> terms = {"Kubernetes", "Marseille",  "Nairobi",     "PostgreSQL", "Quorvane",
                                            "Parakeet",   "Nemotron",   "Ferrante",    "Vocalith",   "Tevrin",
                                            "Caf\u00E9",  "Se\u00F1or", "Z\u00FCrich", "Smith",      "Jones"};
    std::mt19937 random(23);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int round = 0; round < 14; ++round) {
        for (const auto& term : terms) {
            std::string word = term;
            const int edits = 1 + round % 3;
            for (int e = 0; e < edits && word.size() > 2; ++e) {
                // Edit ASCII bytes only, so accented letters stay whole.
                size_t at = random() % word.size();
                while (static_cast<unsigned char>(word[at]) >= 0x80) at = (at + 1) % word.size();
                switch (random() % 3) {
                    case 0: word[at] = static_cast<char>(letter(random)); break;
                    case 1: word.erase(at, 1); break;
                    default: word.insert(at, 1, static_cast<char>(letter(random))); break;
                }
            }
            pairs.emplace_back(word, term);
        }
    }
    return pairs;
}

struct PeerSimilarity {
    bool ran = false;
    double secondsPerPair = 0;
    double secondsPerDistance = 0;
    std::vector<double> similarities;
};

// python3-levenshtein (Debian python3-levenshtein) on the same pairs, in its own process: the same
// formula, 1 - distance / longer length after lower-casing, over code points.
PeerSimilarity levenshteinPeer(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto pairsPath = dir / "similarity-pairs.txt";
    {
        std::ofstream out(pairsPath);
        for (const auto& [a, b] : pairs) out << a << '\t' << b << '\n';
    }
    const auto scriptPath = dir / "similarity-peer.py";
    std::ofstream(scriptPath) << "import sys, time, Levenshtein\n"
                                 "pairs = [l.rstrip('\\n').split('\\t') for l in open(sys.argv[1], encoding='utf-8')]\n"
                                 "def sim(a, b):\n"
                                 "    a = a.lower(); b = b.lower(); m = max(len(a), len(b))\n"
                                 "    return 1.0 if m < 1 else 1.0 - Levenshtein.distance(a, b) / m\n"
                                 "reps = 300\n"
                                 "t = time.perf_counter()\n"
                                 "for _ in range(reps):\n"
                                 "    for a, b in pairs: sim(a, b)\n"
                                 "whole = (time.perf_counter() - t) / reps / len(pairs)\n"
                                 "t = time.perf_counter()\n"
                                 "for _ in range(reps):\n"
                                 "    for a, b in pairs: Levenshtein.distance(a, b)\n"
                                 "bare = (time.perf_counter() - t) / reps / len(pairs)\n"
                                 "print(whole, bare, *[sim(a, b) for a, b in pairs])\n";
    PeerSimilarity peer;
    const std::string command = "/usr/bin/python3 " + scriptPath.string() + " " + pairsPath.string() + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string output;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        pclose(pipe);
        std::istringstream in(output);
        peer.ran = static_cast<bool>(in >> peer.secondsPerPair >> peer.secondsPerDistance);
        for (double x; in >> x;) peer.similarities.push_back(x);
    }
    std::filesystem::remove(pairsPath);
    std::filesystem::remove(scriptPath);
    return peer;
}

void BM_StringSimilarityPairs(benchmark::State& state) {
    const auto pairs = wordPairs();
    std::vector<float> similarities(pairs.size());
    for (auto _ : state) {
        for (size_t i = 0; i < pairs.size(); ++i)
            similarities[i] = VocabularyRescorer::stringSimilarity(pairs[i].first, pairs[i].second);
        benchmark::DoNotOptimize(similarities.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
    state.counters["pairs"] = static_cast<double>(pairs.size());
    const auto peer = levenshteinPeer(pairs);
    state.counters["peer_ran"] = peer.ran;
    if (peer.ran && peer.similarities.size() == pairs.size()) {
        int same = 0;
        for (size_t i = 0; i < pairs.size(); ++i)
            same += std::abs(peer.similarities[i] - static_cast<double>(similarities[i])) < 1e-6;
        state.counters["peer_same_results"] = same;
        state.counters["peer_ns_per_pair"] = peer.secondsPerPair * 1e9;
        state.counters["peer_distance_only_ns_per_pair"] = peer.secondsPerDistance * 1e9;
    }
}
BENCHMARK(BM_StringSimilarityPairs)->Unit(benchmark::kMicrosecond);

// A random lower-case word of 3 to 9 letters.
std::string randomWord(std::mt19937& random) {
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 9);
    std::string word(static_cast<size_t>(length(random)), 'a');
    for (char& c : word) c = static_cast<char>(letter(random));
    return word;
}

// Random terms, capitalised, a fifth of them two words long, with the tokenizer's ids.
CustomVocabularyContext randomVocabulary(std::mt19937& random, size_t terms, const CtcTokenizer& tokenizer) {
    CustomVocabularyContext vocabulary;
    for (size_t i = 0; i < terms; ++i) {
        std::string text = randomWord(random);
        if (i % 5 == 0) text.append(1, ' ').append(randomWord(random));
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(text));
    }
    return vocabulary;
}

// The first word of a random term, lower-cased, one letter changed.
std::string misspeltTerm(std::mt19937& random, const CustomVocabularyContext& vocabulary) {
    std::string word = asciiLowercased(vocabulary.terms[random() % vocabulary.terms.size()].text);
    word = word.substr(0, word.find(' '));
    word[random() % word.size()] = static_cast<char>('a' + random() % 26);
    return word;
}

// One term-centric run, as every boosting session makes it: 500 recognised words over a 40 s
// matrix (500 frames of 0.08 s), against 10, 100 or 1000 terms (a fifth of them two words long).
// One word in twenty is a term with one letter changed, so candidates reach the CTC comparison;
// with 10 terms the spotter rescue runs as well.
void BM_TermCentricRescoring(benchmark::State& state) {
    const auto terms = static_cast<size_t>(state.range(0));
    constexpr size_t wordCount = 500;
    constexpr double frameDuration = 0.08;
    const auto tokenizer = std::make_shared<const CtcTokenizer>(letterTokenizer());
    const int pieces = static_cast<int>(tokenizer->bpeTokenizer().vocab().size());
    const int blank = pieces;

    std::mt19937 random(31);
    const CustomVocabularyContext vocabulary = randomVocabulary(random, terms, *tokenizer);
    std::vector<VocabularyRescorer::WordTiming> words;
    std::vector<std::string> texts;
    for (size_t i = 0; i < wordCount; ++i) {
        std::string word = randomWord(random);
        if (i % 20 == 0) word = misspeltTerm(random, vocabulary);
        const double start = static_cast<double>(i) * frameDuration;
        words.push_back({word, start, start + frameDuration,
                         IndexRange{static_cast<int64_t>(i), static_cast<int64_t>(i) + 1}, 0.6f});
        texts.push_back(word);
    }
    const std::string transcript = joined(texts, " ");
    CtcLogProbs logProbs(wordCount, std::vector<float>(static_cast<size_t>(pieces) + 1));
    {
        std::uniform_real_distribution<float> noise(-14.0f, -8.0f);
        for (size_t t = 0; t < wordCount; ++t) {
            for (float& x : logProbs[t]) x = noise(random);
            const auto spelled = tokenizer->encode(texts[t]);
            logProbs[t][static_cast<size_t>(spelled.empty() ? blank : spelled.front())] = -0.1f;
        }
    }
    const VocabularyRescorer rescorer(CtcKeywordSpotter(CtcModels{}, blank), vocabulary,
                                      VocabularyRescorer::Config::defaultConfig(), tokenizer);
    size_t replaced = 0;
    for (auto _ : state) {
        const auto output =
            rescorer.rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, 3.0f, 0.1, 0.52f);
        replaced = output.replacements.size();
        benchmark::DoNotOptimize(output.text.data());
    }
    state.counters["terms"] = static_cast<double>(terms);
    state.counters["replacements"] = static_cast<double>(replaced);
    state.counters["term_words_per_s"] =
        benchmark::Counter(static_cast<double>(terms * wordCount), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TermCentricRescoring)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// One 23-word sentence, as a session rescores it, against 10 to 100,000 terms (a fifth of them two
// words long), by the term-centric run (arg 1 = 0) or the word-centric one over the term tree
// (arg 1 = 1). Three words are terms with one letter changed.
void BM_SentenceRescoring(benchmark::State& state) {
    const auto terms = static_cast<size_t>(state.range(0));
    const bool wordCentric = state.range(1) != 0;
    constexpr size_t wordCount = 23;
    constexpr double frameDuration = 0.08;
    const auto tokenizer = std::make_shared<const CtcTokenizer>(letterTokenizer());
    const int pieces = static_cast<int>(tokenizer->bpeTokenizer().vocab().size());
    std::mt19937 random(43);
    const CustomVocabularyContext vocabulary = randomVocabulary(random, terms, *tokenizer);
    std::vector<VocabularyRescorer::WordTiming> words;
    std::vector<std::string> texts;
    for (size_t i = 0; i < wordCount; ++i) {
        std::string word = randomWord(random);
        if (i % 8 == 3) word = misspeltTerm(random, vocabulary);
        const double start = static_cast<double>(i) * 4 * frameDuration;
        words.push_back({word, start, start + 4 * frameDuration,
                         IndexRange{static_cast<int64_t>(i), static_cast<int64_t>(i) + 1}, 0.6f});
        texts.push_back(word);
    }
    const std::string transcript = joined(texts, " ");
    CtcLogProbs logProbs(wordCount * 4, std::vector<float>(static_cast<size_t>(pieces) + 1));
    std::uniform_real_distribution<float> noise(-14.0f, -8.0f);
    for (size_t t = 0; t < logProbs.size(); ++t) {
        for (float& x : logProbs[t]) x = noise(random);
        const auto spelled = tokenizer->encode(texts[t / 4]);
        const size_t k = t % 4;
        logProbs[t][static_cast<size_t>(k < spelled.size() ? spelled[k] : pieces)] = -0.1f;
    }
    const VocabularyRescorer plain(CtcKeywordSpotter(CtcModels{}, pieces), vocabulary,
                                   VocabularyRescorer::Config::defaultConfig(), tokenizer);
    const VocabularyRescorer rescorer = wordCentric ? plain.withBKTree() : plain;
    size_t replaced = 0;
    for (auto _ : state) {
        const auto output = wordCentric ? rescorer.rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs,
                                                                                        frameDuration, 4.5f, 0.5, 0.52f)
                                        : rescorer.rescoreWithConstrainedCTCTermCentric(
                                              transcript, words, logProbs, frameDuration, 4.5f, 0.5, 0.52f);
        replaced = output.replacements.size();
        benchmark::DoNotOptimize(output.text.data());
    }
    state.counters["replacements"] = static_cast<double>(replaced);
}
BENCHMARK(BM_SentenceRescoring)->ArgsProduct({{10, 100, 1000, 10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

// Reading a generated ARPA file of about 50 MB (1- and 2-grams).
void BM_ARPALoad(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / ("vocalith-bench-" + std::to_string(getpid()) + ".arpa");
    {
        std::ofstream out(path, std::ios::binary);
        out << "\\data\\\nngram 1=100000\nngram 2=1000000\n\n\\1-grams:\n";
        for (int i = 0; i < 100000; ++i) out << "-" << (i % 7) << ".25\tword" << i << "\t-0.5\n";
        out << "\n\\2-grams:\n";
        for (int i = 0; out.tellp() < 50'000'000; ++i)
            out << "-1.5\tword" << (i % 100000) << "\tword" << ((i * 7919) % 100000) << "\t-0.25\n";
        out << "\\end\\\n";
    }
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) benchmark::DoNotOptimize(ARPALanguageModel::load(path));
    state.SetBytesProcessed(state.iterations() * bytes);
    std::filesystem::remove(path);
}
BENCHMARK(BM_ARPALoad)->Unit(benchmark::kMillisecond)->Iterations(2);

// Prefix beam search over 1025 classes, beam 8, 8 candidates per frame; items are frames.
void BM_CtcBeamSearch(benchmark::State& state) {
    const auto& all = frames(2000);  // shared rows: the first 2000
    const CtcLogProbs logProbs(all.begin(),
                               all.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(all.size(), 2000)));
    CtcVocabulary vocabulary;
    for (int i = 0; i < classes - 1; ++i) vocabulary[i] = (i % 5 == 0 ? "\u2581p" : "p") + std::to_string(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(ctcBeamSearch(logProbs, vocabulary, std::nullopt, 8, 0.5f, 0.0f, blankId, 8));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logProbs.size()));
}
BENCHMARK(BM_CtcBeamSearch)->Unit(benchmark::kMillisecond);

// The same search where every frame emits: each frame's likeliest class is a piece (a different
// one from the frame before), so every surviving prefix grows by one token a frame. Its cost per
// frame stays flat only when a prefix is not copied and hashed whole for every candidate.
void BM_CtcBeamSearchEmitting(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::mt19937 random(11);
    std::uniform_int_distribution<int> piece(0, classes - 2);
    std::uniform_real_distribution<float> noise(-12.0f, -6.0f);
    CtcLogProbs logProbs(count, std::vector<float>(classes));
    int previous = -1;
    for (auto& row : logProbs) {
        for (float& x : row) x = noise(random);
        int high = piece(random);
        if (high == previous) high = (high + 1) % (classes - 1);
        row[static_cast<size_t>(high)] = -0.05f;
        row[static_cast<size_t>(blankId)] = -4.0f;
        previous = high;
    }
    CtcVocabulary vocabulary;
    for (int i = 0; i < classes - 1; ++i) vocabulary[i] = (i % 5 == 0 ? "\u2581p" : "p") + std::to_string(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(ctcBeamSearch(logProbs, vocabulary, std::nullopt, 8, 0.5f, 0.0f, blankId, 8));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_CtcBeamSearchEmitting)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

namespace {

// Terms within 1, 2 or 3 edits of a word among 100,000 terms (a fifth of them two words long):
// half the words are terms with one letter changed, half random. Arg 1: 0 walks the tree, 1
// measures the word against every term, 2 asks the term-text index which terms reach the
// similarity 1 - radius / the word's length, 3 is the search the rescorer uses. Time per word.
void BM_TermSearch(benchmark::State& state) {
    const int radius = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const auto tokenizer = std::make_shared<const CtcTokenizer>(letterTokenizer());
    static const CustomVocabularyContext vocabulary = [&] {
        std::mt19937 random(59);
        return randomVocabulary(random, 100000, *tokenizer);
    }();
    static const BKTree tree(vocabulary.terms);
    static const TermTextIndex index = [] {
        std::vector<std::vector<std::string>> forms;
        for (const auto& term : vocabulary.terms) forms.push_back({term.textLowercased});
        return TermTextIndex(forms);
    }();
    std::mt19937 random(61);
    std::vector<std::string> queries;
    for (int i = 0; i < 64; ++i) queries.push_back(i % 2 ? randomWord(random) : misspeltTerm(random, vocabulary));
    size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto& query : queries) {
            if (mode == 0) {
                found += tree.searchTree(query, radius).size();
            } else if (mode == 1) {
                for (const auto& term : vocabulary.terms)
                    found += StringUtils::levenshteinDistance(query, term.textLowercased) <= radius;
            } else if (mode == 2) {
                const float threshold = 1.0f - float(radius) / float(query.size());
                const std::string text[] = {query};
                const auto reached = index.reachable(text, [&](size_t) { return threshold; });
                found += size_t(std::count(reached.begin(), reached.end(), 1));
            } else {
                found += tree.search(query, radius).size();
            }
        }
    }
    state.counters["found"] = double(found);
    state.counters["per_word_ms"] = benchmark::Counter(
        double(queries.size()) / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TermSearch)->ArgsProduct({{1, 2, 3}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

// The boosting session's spotter over one 15 s window (188 frames of 0.08 s): every term of a
// vocabulary of 1,000 to 100,000 terms is searched in the window's frames.
void BM_SpotterWindow(benchmark::State& state) {
    const auto terms = static_cast<size_t>(state.range(0));
    const auto tokenizer = std::make_shared<const CtcTokenizer>(letterTokenizer());
    const int pieces = static_cast<int>(tokenizer->bpeTokenizer().vocab().size());
    std::mt19937 random(67);
    const CustomVocabularyContext vocabulary = randomVocabulary(random, terms, *tokenizer);
    CtcLogProbs logProbs(188, std::vector<float>(static_cast<size_t>(pieces) + 1));
    // Mostly blank, now and then a piece, the rest far below: few terms are detected.
    std::uniform_real_distribution<float> noise(-30.0f, -22.0f);
    for (auto& row : logProbs) {
        for (float& x : row) x = noise(random);
        row[random() % 4 == 0 ? random() % static_cast<unsigned>(pieces) : static_cast<size_t>(pieces)] = -0.1f;
    }
    const CtcKeywordSpotter spotter(CtcModels{}, pieces);
    size_t detections = 0;
    for (auto _ : state) {
        detections = spotter.spotKeywordsFromLogProbs(logProbs, 0.08, vocabulary).detections.size();
        benchmark::DoNotOptimize(detections);
    }
    state.counters["detections"] = double(detections);
}
BENCHMARK(BM_SpotterWindow)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
