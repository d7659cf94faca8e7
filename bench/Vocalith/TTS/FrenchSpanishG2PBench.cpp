// The French and Spanish Kokoro phonemisers on running text (words per second, beside espeak-ng
// reading the same text as a black-box peer when it is installed), on a 1 MB text and on hostile
// runs (100,000 letters, apostrophes, hyphens), and the share of single words whose phonemes agree
// with espeak-ng once stress and length marks are set aside (reported, not judged).
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

// espeak-ng's IPA for a text file, one output line per input line.
std::vector<std::string> benchEspeak(const std::string& voice, const std::string& text) {
    const std::string path = "/tmp/vocalith-g2p-bench-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << text;
    std::vector<std::string> lines;
    if (FILE* pipe = popen(("/usr/bin/espeak-ng -q --ipa -v " + voice + " -f " + path).c_str(), "r")) {
        std::string line;
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe)) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                lines.push_back(line);
                line.clear();
            }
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

void BM_OneMegabyte(benchmark::State& state) {
    const bool french = state.range(0) == 0;
    std::string text;
    while (text.size() < (1u << 20)) text += benchText(french ? kFrenchWords : kSpanishWords, 1000);
    vocalith::FrenchG2P g2p = benchFrench();
    for (auto _ : state)
        benchmark::DoNotOptimize(french ? g2p.phonemize(text)
                                        : vocalith::SpanishG2P::phonemize(text, vocalith::KokoroAneLexicon::empty()));
    state.counters["MB"] = double(text.size()) / 1e6;
    state.SetLabel(french ? "French" : "Spanish");
}
BENCHMARK(BM_OneMegabyte)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Hostile(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0) % 3);
    const bool french = state.range(0) < 3;
    std::string text;
    for (int i = 0; i < 50000; ++i) text += kind == 0 ? "ee" : kind == 1 ? "l'" : "a-";
    vocalith::FrenchG2P g2p = benchFrench();
    for (auto _ : state)
        benchmark::DoNotOptimize(french ? g2p.phonemize(text)
                                        : vocalith::SpanishG2P::phonemize(text, vocalith::KokoroAneLexicon::empty()));
    static const char* const names[] = {"letters", "apostrophes", "hyphens"};
    state.SetLabel(std::string(french ? "French " : "Spanish ") + names[kind]);
}
BENCHMARK(BM_Hostile)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string benchPlain(const std::string& phonemes) {
    std::string out;
    for (std::size_t i = 0; i < phonemes.size();) {
        const std::string_view rest = std::string_view(phonemes).substr(i);
        bool skipped = false;
        for (const std::string_view mark : {"ˈ", "ˌ", "ː", " ", "-"})
            if (rest.starts_with(mark)) {
                i += mark.size();
                skipped = true;
                break;
            }
        if (!skipped) out += phonemes[i++];
    }
    return out;
}

// French words go through the pipeline with espeak-ng's own answer as the fallback, so the figure
// shows what the stress, alphabet and schwa rules change; Spanish words are the rules alone.
void BM_EspeakAgreement(benchmark::State& state) {
    const bool french = state.range(0) == 0;
    if (!benchHasEspeak()) {
        state.SkipWithError("espeak-ng is not installed");
        return;
    }
    const std::vector<std::string>& words = french ? kFrenchWords : kSpanishWords;
    // One process per word: espeak-ng reads consecutive lines as one sentence.
    std::vector<std::string> peer;
    for (const std::string& word : words) {
        const std::vector<std::string> lines = benchEspeak(french ? "fr" : "es", word);
        peer.push_back(lines.empty() ? "" : lines.front());
    }
    std::size_t agreed = 0;
    for (auto _ : state) {
        agreed = 0;
        for (std::size_t i = 0; i < words.size() && i < peer.size(); ++i) {
            std::string ours;
            if (french) {
                vocalith::FrenchG2P g2p(vocalith::KokoroAneLexicon{}, [&](const std::string&) {
                    return std::optional(benchPlain(peer[i]));
                });
                ours = g2p.phonemize(words[i]);
            } else {
                ours = vocalith::SpanishG2P::phonemize(words[i], vocalith::KokoroAneLexicon::empty());
            }
            if (benchPlain(ours) == benchPlain(peer[i])) ++agreed;
            else if (std::getenv("VOCALITH_BENCH_SHOW")) std::fprintf(stderr, "%s: %s | %s\n", words[i].c_str(), ours.c_str(), peer[i].c_str());
        }
    }
    state.counters["agree%"] = 100.0 * double(agreed) / double(words.size());
    state.counters["words"] = double(words.size());
    state.SetLabel(french ? "French (espeak-ng answers as the fallback)" : "Spanish");
}
BENCHMARK(BM_EspeakAgreement)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
