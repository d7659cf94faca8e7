// The French and Spanish Kokoro phonemisers on running text (words per second, beside espeak-ng
// reading the same text as a black-box peer when it is installed), on a 1 MB text and on hostile
// runs (100,000 letters, apostrophes, hyphens), and, over a fixed sample of the Debian French and
// Spanish word lists, the share of words whose reading agrees with espeak-ng's (reported, not
// judged).
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const std::vector<std::string> kFrenchWords{
    "bonjour", "le", "monde", "les", "amis", "sont", "arrivés", "petit", "enfant", "maison", "très", "grande",
    "avec", "un", "jardin", "nous", "avons", "mangé", "des", "pommes", "rouges", "elle", "parle", "français",
    "chaque", "matin", "il", "fait", "beau", "aujourd'hui", "peut-être", "demain", "la", "pluie", "tombera",
    "sur", "ville", "quand", "vous", "êtes", "ici", "tout", "semble", "calme", "l'homme", "regarde", "fenêtre",
    "et", "pense", "à", "son", "histoire", "qu'il", "écrit", "depuis", "longtemps", "samedi", "soir", "on",
    "ira", "voir", "film", "cinéma", "gâteau", "chocolat", "apôtre", "flûte", "belle", "terre", "femme"};

const std::vector<std::string> kSpanishWords{
    "hola", "el", "mundo", "los", "amigos", "llegaron", "temprano", "casa", "muy", "grande", "con", "un",
    "jardín", "nosotros", "comimos", "manzanas", "rojas", "ella", "habla", "español", "cada", "mañana", "hace",
    "buen", "tiempo", "hoy", "quizás", "lluvia", "caerá", "sobre", "ciudad", "cuando", "ustedes", "están",
    "aquí", "todo", "parece", "tranquilo", "hombre", "mira", "ventana", "piensa", "historia", "escribe",
    "desde", "hace", "universidad", "rápidamente", "bien", "aire", "causa", "entre", "tren", "cliente", "ahora",
    "perro", "guerra", "pingüino", "zapato", "examen", "queso", "chico", "calle", "verdad", "gato", "beso"};

std::string benchText(const std::vector<std::string>& words, std::size_t wordCount) {
    std::string text;
    for (std::size_t i = 0; i < wordCount; ++i) {
        text += words[(i * 7) % words.size()];
        text += i % 12 == 11 ? ". " : " ";
    }
    return text;
}

// A French instance whose fallback answers instantly: the rule pipeline is what is measured.
vocalith::FrenchG2P benchFrench() {
    vocalith::KokoroAneLexicon lexicon;
    for (std::size_t i = 0; i < kFrenchWords.size(); i += 2) lexicon.lower[kFrenchWords[i]] = "bɔ̃ʒˈuʁ";
    return vocalith::FrenchG2P(std::move(lexicon), [](const std::string& word) { return std::optional(word); });
}

void BM_FrenchRunningText(benchmark::State& state) {
    vocalith::FrenchG2P g2p = benchFrench();
    const std::string text = benchText(kFrenchWords, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("items/s = words/s");
}
BENCHMARK(BM_FrenchRunningText)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpanishRunningText(benchmark::State& state) {
    const std::string text = benchText(kSpanishWords, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(vocalith::SpanishG2P::phonemize(text, vocalith::KokoroAneLexicon::empty()));
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("items/s = words/s");
}
BENCHMARK(BM_SpanishRunningText)->UseRealTime()->Unit(benchmark::kMillisecond);

bool benchHasEspeak() { return access("/usr/bin/espeak-ng", X_OK) == 0; }

// espeak-ng's IPA for a text file, one output line per input sentence; at most `maxLines` lines,
// each cut at 1,024 bytes, whatever the peer writes.
std::vector<std::string> benchEspeak(const std::string& voice, const std::string& text, std::size_t maxLines = 100000) {
    const std::string path = "/tmp/vocalith-g2p-bench-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << text;
    std::vector<std::string> lines;
    if (FILE* pipe = popen(("/usr/bin/espeak-ng -q --ipa -v " + voice + " -f " + path).c_str(), "r")) {
        std::string line;
        for (int c; lines.size() < maxLines && (c = std::fgetc(pipe)) != EOF;) {
            if (c != '\n') {
                if (line.size() < 1024) line += static_cast<char>(c);
                continue;
            }
            lines.push_back(std::move(line));
            line.clear();
        }
        pclose(pipe);
    }
    std::remove(path.c_str());
    return lines;
}

void BM_EspeakRunningText(benchmark::State& state, const std::string& voice, const std::vector<std::string>* words) {
    if (!benchHasEspeak()) {
        state.SkipWithError("espeak-ng is not installed");
        return;
    }
    const std::string text = benchText(*words, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(benchEspeak(voice, text));
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("items/s = words/s, one process per text");
}
BENCHMARK_CAPTURE(BM_EspeakRunningText, fr, std::string("fr"), &kFrenchWords)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EspeakRunningText, es, std::string("es"), &kSpanishWords)->UseRealTime()->Unit(benchmark::kMillisecond);

// Running text as long as the front end takes.
void BM_AtTheTextLimit(benchmark::State& state) {
    const bool french = state.range(0) == 0;
    std::string text;
    while (text.size() < vocalith::FrontendTextLimit::bytes)
        text += benchText(french ? kFrenchWords : kSpanishWords, 1000);
    text.resize(vocalith::FrontendTextLimit::bytes);
    vocalith::FrenchG2P g2p = benchFrench();
    for (auto _ : state)
        benchmark::DoNotOptimize(french ? g2p.phonemize(text)
                                        : vocalith::SpanishG2P::phonemize(text, vocalith::KokoroAneLexicon::empty()));
    state.counters["MB"] = double(text.size()) / 1e6;
    state.SetLabel(french ? "French" : "Spanish");
}
BENCHMARK(BM_AtTheTextLimit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Hostile(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0) % 3);
    const bool french = state.range(0) < 3;
    std::string text;
    for (int i = 0; i < 30000; ++i) text += kind == 0 ? "ee" : kind == 1 ? "l'" : "a-";
    vocalith::FrenchG2P g2p = benchFrench();
    for (auto _ : state)
        benchmark::DoNotOptimize(french ? g2p.phonemize(text)
                                        : vocalith::SpanishG2P::phonemize(text, vocalith::KokoroAneLexicon::empty()));
    static const char* const names[] = {"letters", "apostrophes", "hyphens"};
    state.SetLabel(std::string(french ? "French " : "Spanish ") + names[kind]);
}
BENCHMARK(BM_Hostile)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kSampleWords = 3000;
constexpr std::size_t kLongestListWord = 64;  // bytes; longer lines are passed over
constexpr std::size_t kMostListWords = 4000000;

// A word both phonemisers read as one plain word: letters only, all lower case (no proper nouns,
// apostrophes, hyphens or digits), valid UTF-8.
bool benchPlainWord(const std::string& word) {
    if (word.empty() || platform::unicode::repairedUtf8(word) != word) return false;
    if (platform::unicode::lowercased(word) != word) return false;
    const std::vector<std::string> chars = platform::unicode::characters(word);
    return std::all_of(chars.begin(), chars.end(), platform::unicode::isLetterCharacter);
}

// Every k-th plain word of a word list (of those `keep` takes), one word a line, with k set by their
// number so that about `words` are taken: one list gives the same sample on every run.
std::vector<std::string> benchWordSample(const std::string& path, bool (*keep)(const std::string&) = nullptr,
                                         std::size_t words = kSampleWords) {
    std::ifstream list(path, std::ios::binary);
    std::vector<std::string> plain;
    std::string line;
    bool tooLong = false;
    const auto endLine = [&] {
        if (!tooLong && benchPlainWord(line) && (keep == nullptr || keep(line))) plain.push_back(line);
        line.clear();
        tooLong = false;
    };
    for (int c; plain.size() < kMostListWords && (c = list.get()) != std::char_traits<char>::eof();) {
        if (c == '\n')
            endLine();
        else if (line.size() < kLongestListWord)
            line += static_cast<char>(c);
        else
            tooLong = true;
    }
    if (plain.size() < kMostListWords) endLine();
    const std::size_t step = std::max<std::size_t>(1, (plain.size() + words - 1) / words);
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < plain.size(); i += step) sample.push_back(std::move(plain[i]));
    return sample;
}

// espeak-ng's reading of each word. One process reads them all, a blank line after each word so
// that each is a sentence of its own (consecutive lines would be read as one sentence); when its
// lines do not pair up with the words, one process per word.
std::vector<std::string> benchEspeakWords(const std::string& voice, const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += word + "\n\n";
    std::vector<std::string> lines = benchEspeak(voice, text, words.size() + 1);
    if (lines.size() == words.size()) return lines;
    lines.clear();
    for (const std::string& word : words) {
        std::vector<std::string> one = benchEspeak(voice, word, 1);
        lines.push_back(one.empty() ? "" : std::move(one.front()));
    }
    return lines;
}

// What both readings go through before they are compared, so that only the sounds (and, with
// `keepMarks`, the stress and length marks) can differ: the one-letter diphthongs and the
// affricate ligatures of the Kokoro alphabet written as espeak-ng writes them, and language
// switches such as "(en)", blanks, hyphens and ties dropped.
std::string benchNormalised(std::string_view phonemes, bool keepMarks) {
    std::u32string out;
    bool inSwitch = false;
    for (const char32_t c : platform::unicode::scalars(phonemes)) {
        if (inSwitch || c == U'(') {
            inSwitch = c != U')';
            continue;
        }
        if (c == U' ' || c == U'-' || c == U'‿') continue;
        if (!keepMarks && (c == U'ˈ' || c == U'ˌ' || c == U'ː')) continue;
        switch (c) {
            case U'A': out += U"eɪ"; break;
            case U'I': out += U"aɪ"; break;
            case U'O': out += U"oʊ"; break;
            case U'W': out += U"aʊ"; break;
            case U'ʧ': out += U"tʃ"; break;
            case U'ʤ': out += U"dʒ"; break;
            default: out += c;
        }
    }
    return platform::unicode::utf8(out);
}

// A word sample of a Debian word list and espeak-ng's reading of each word, read once per run.
struct BenchPeerSample {
    std::vector<std::string> words;
    std::vector<std::string> peer;
    std::string missing;  // why there is nothing to compare, when there is not
};

BenchPeerSample benchReadPeerSample(const char* voice, const char* list, const char* package,
                                    bool (*keep)(const std::string&) = nullptr, std::size_t words = kSampleWords) {
    BenchPeerSample sample;
    if (!benchHasEspeak()) {
        sample.missing = "espeak-ng is not installed (scripts/bench installs it)";
        return sample;
    }
    sample.words = benchWordSample(list, keep, words);
    if (sample.words.empty()) {
        sample.missing = std::string(list) + " holds no words: install " + package + " (scripts/bench does)";
        return sample;
    }
    sample.peer = benchEspeakWords(voice, sample.words);
    return sample;
}

const BenchPeerSample& benchPeerSample(bool french) {
    if (french) {
        static const BenchPeerSample sample = benchReadPeerSample("fr", "/usr/share/dict/french", "wfrench");
        return sample;
    }
    static const BenchPeerSample sample = benchReadPeerSample("es", "/usr/share/dict/spanish", "wspanish");
    return sample;
}

// Counts agreement over one sample: `read` gives our phonemes for word i.
template <class Read>
void benchAgreement(benchmark::State& state, const BenchPeerSample& sample, Read read) {
    if (!sample.missing.empty()) {
        state.SkipWithError(sample.missing.c_str());
        return;
    }
    std::size_t covered = 0, agreed = 0, agreedWithMarks = 0;
    const bool show = std::getenv("VOCALITH_BENCH_SHOW") != nullptr;
    for (auto _ : state) {
        covered = agreed = agreedWithMarks = 0;
        for (std::size_t i = 0; i < sample.words.size(); ++i) {
            const std::string ours = read(i);
            const std::string& peer = sample.peer[i];
            covered += ours.empty() ? 0 : 1;
            const bool same = !ours.empty() && benchNormalised(ours, false) == benchNormalised(peer, false);
            agreed += same ? 1 : 0;
            agreedWithMarks += same && benchNormalised(ours, true) == benchNormalised(peer, true) ? 1 : 0;
            if (!same && show)
                std::fprintf(stderr, "%s: %s | %s\n", sample.words[i].c_str(), ours.c_str(), peer.c_str());
        }
    }
    const double words = double(sample.words.size());
    state.counters["words"] = words;
    state.counters["covered%"] = 100.0 * double(covered) / words;
    state.counters["agree%"] = 100.0 * double(agreed) / words;
    state.counters["agreeWithStress%"] = 100.0 * double(agreedWithMarks) / words;
}

// The share of sampled words whose sounds (agree%; with the stress and length marks too,
// agreeWithStress%) equal espeak-ng's reading of the same word. Spanish: the rules alone, with no
// lexicon. French: the pipeline's own reading, which has no letter-to-sound rules: citation forms,
// and the lexicon named by VOCALITH_BENCH_FR_LEXICON when set; the neural model that reads the
// other words in the engine is not run here, so covered% is the share read at all.
void BM_EspeakAgreement(benchmark::State& state) {
    const bool french = state.range(0) == 0;
    const BenchPeerSample& sample = benchPeerSample(french);
    if (!french) {
        benchAgreement(state, sample, [&](std::size_t i) {
            return vocalith::SpanishG2P::phonemize(sample.words[i], vocalith::KokoroAneLexicon::empty());
        });
        state.SetLabel("Spanish rules, no lexicon");
        return;
    }
    const char* lexiconFile = std::getenv("VOCALITH_BENCH_FR_LEXICON");
    vocalith::KokoroAneLexicon lexicon;
    try {
        if (lexiconFile) lexicon = vocalith::KokoroAneLexicon::contentsOf(lexiconFile);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    vocalith::FrenchG2P g2p(std::move(lexicon), [](const std::string&) { return std::optional<std::string>(); });
    benchAgreement(state, sample, [&](std::size_t i) { return g2p.phonemize(sample.words[i]); });
    state.SetLabel(lexiconFile ? "French, lexicon, no neural model" : "French, no lexicon, no neural model");
}
BENCHMARK(BM_EspeakAgreement)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// French words with espeak-ng's own reading (marks removed) as the neural model's answer: this
// measures only what the alphabet, schwa and stress rewrite changes in a reading, not how words
// are read.
void BM_FrenchRewriteOnly(benchmark::State& state) {
    const BenchPeerSample& sample = benchPeerSample(true);
    benchAgreement(state, sample, [&](std::size_t i) {
        vocalith::FrenchG2P g2p(vocalith::KokoroAneLexicon{}, [&](const std::string&) {
            return std::optional(benchNormalised(sample.peer[i], false));
        });
        return g2p.phonemize(sample.words[i]);
    });
    state.SetLabel("espeak-ng's reading through the French rewrite");
}
BENCHMARK(BM_FrenchRewriteOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every word of the Spanish list ending in "-mente" (2,234 in wspanish 1.0.30): the share whose
// reading carries as many primary stresses as espeak-ng's, two for an adverb (rápidamente) and one
// for the adjectives and verb forms that only end so (clemente, lamente). VOCALITH_BENCH_SHOW prints
// the words that differ.
void BM_SpanishMenteStresses(benchmark::State& state) {
    static const BenchPeerSample sample = benchReadPeerSample(
        "es", "/usr/share/dict/spanish", "wspanish", [](const std::string& word) { return word.ends_with("mente"); },
        kMostListWords);
    if (!sample.missing.empty()) {
        state.SkipWithError(sample.missing.c_str());
        return;
    }
    const auto stresses = [](const std::string& phonemes) {
        std::size_t count = 0;
        for (std::size_t at = phonemes.find("ˈ"); at != std::string::npos; at = phonemes.find("ˈ", at + 1)) ++count;
        return count;
    };
    std::size_t agreed = 0;
    const bool show = std::getenv("VOCALITH_BENCH_SHOW") != nullptr;
    for (auto _ : state) {
        agreed = 0;
        for (std::size_t i = 0; i < sample.words.size(); ++i) {
            const std::string ours =
                vocalith::SpanishG2P::phonemize(sample.words[i], vocalith::KokoroAneLexicon::empty());
            const bool same = stresses(ours) == stresses(sample.peer[i]);
            agreed += same ? 1 : 0;
            if (!same && show)
                std::fprintf(stderr, "%s: %s | %s\n", sample.words[i].c_str(), ours.c_str(), sample.peer[i].c_str());
        }
    }
    state.counters["words"] = double(sample.words.size());
    state.counters["agreed"] = double(agreed);
}
BENCHMARK(BM_SpanishMenteStresses)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
