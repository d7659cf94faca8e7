// The StyleTTS2 front end: reference mel frames per second beside NumPy computing the same mel
// (reflect padding, the centred periodic Hann window, a real FFT, power, the HTK bank, the log),
// noise values per second beside NumPy's standard_normal, and phonemised words per second beside
// espeak-ng reading the same text (a black-box peer in its own process). The phonemizer runs the
// real English normaliser over a small lexicon, with a G2P stand-in that answers at once.
#include "Vocalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// With a hop of 300 samples and centred frames, 720,000 / 300 + 1 gives the 2,401.
constexpr std::size_t kStyleBenchSamples = 24000 * 30;  // 30 s of reference audio: 2401 frames
constexpr long long kStyleBenchNoise = 1 << 20;

// A sweep plus a faint steady tone, made once and kept. The phase 150s + 40s² has a slope of 150 +
// 80s, so the sweep climbs from 150 Hz to 2,550 Hz at 30 s. The peer script builds its input from
// the same formula; change both together or the two rates no longer describe the same work.
const std::vector<float>& styleBenchAudio() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(kStyleBenchSamples);
        for (std::size_t t = 0; t < a.size(); ++t) {
            // Time is kept in double because the phase reaches 40,500 cycles by the end, where
            // float rounding would disturb the sine.
            const double s = t / 24000.0;
            a[t] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 * s + 40 * s * s)) + 0.05 * std::sin(0.37 * t));
        }
        return a;
    }();
    return audio;
}

// NumPy's best of five seconds for the mel of the same 30 s, and for 2^20 standard normals.
const std::vector<double>& styleNumpyFigures() {
    // Both the mel and the noise benchmark need these figures, and the library may call a
    // benchmark function several times, so the static makes the peer run only once. The script
    // prints three numbers: [0] best seconds for the mel, [1] its frame count, [2] best seconds
    // for the noise. Callers must check for an empty result before indexing.
    static const std::vector<double> figures = benchpeer::runPythonPeer(
        "styletts2-mel",
        "import sys, time\n"
        "import numpy as np\n"
        "n = int(sys.argv[1]); m = int(sys.argv[2])\n"
        "t = np.arange(n) / 24000.0\n"
        "x = (0.3 * np.sin(2 * np.pi * (150 * t + 40 * t * t)) + 0.05 * np.sin(0.37 * "
        "np.arange(n))).astype(np.float32)\n"
        "N, W, H, M, R = 2048, 1200, 300, 80, 16000\n"
        "w = np.zeros(N, np.float32); i = np.arange(W, dtype=np.float32)\n"
        "w[(N - W) // 2:(N - W) // 2 + W] = 0.5 * (1 - np.cos(np.float32(6.283185) * i / np.float32(W)))\n"
        "mel = lambda h: 2595 * np.log10(1 + h / 700); hz = lambda v: 700 * (10 ** (v / 2595) - 1)\n"
        "p = hz(np.linspace(mel(0), mel(R / 2), M + 2)); f = np.arange(N // 2 + 1) * R / N\n"
        "lo, c, hi = p[:-2, None], p[1:-1, None], p[2:, None]\n"
        "bank = np.maximum(0, np.minimum((f - lo) / (c - lo), (hi - f) / (hi - c))).astype(np.float32)\n"
        "def run():\n"
        "    y = np.pad(x, N // 2, mode='reflect')\n"
        "    frames = np.lib.stride_tricks.sliding_window_view(y, N)[::H] * w\n"
        "    s = np.fft.rfft(frames, axis=1)\n"
        "    e = bank @ (s.real ** 2 + s.imag ** 2).T.astype(np.float32)\n"
        "    return (np.log(1e-5 + e) + 4) / 4\n"
        "def best(f):\n"
        "    r = []\n"
        "    for _ in range(5):\n"
        "        s = time.perf_counter(); f(); r.append(time.perf_counter() - s)\n"
        "    return min(r)\n"
        "g = np.random.default_rng(1)\n"
        "print(best(run), run().shape[1], best(lambda: g.standard_normal(m, dtype=np.float32)))\n",
        std::to_string(kStyleBenchSamples) + " " + std::to_string(kStyleBenchNoise), 3);
    return figures;
}

void BM_StyleTTS2MelFrames(benchmark::State& state) {
    // Built outside the loop, so setting up the extractor is not part of the time per mel.
    const auto extractor = vocalith::StyleTTS2MelExtractor::makeDefault();
    int64_t frames = 0;
    for (auto _ : state) {
        auto mel = extractor->compute(styleBenchAudio());
        frames = mel.frames;
        benchmark::DoNotOptimize(mel.mel.data());
    }
    // Counting frames rather than calls makes the reported rate frames per second, the same unit
    // as the peer's counter.
    state.SetItemsProcessed(state.iterations() * frames);
    // Asked for after the timed loop, so that the first call, which starts the Python process,
    // does not fall inside the measurement.
    const auto& numpy = styleNumpyFigures();
    // A 0 here tells a run without the peer from one with it; the rate is then left out instead of
    // being computed from an empty vector.
    state.counters["numpy_ran"] = !numpy.empty();
    // Frames divided by the best time: 2,401 frames in 0.05 s, say, would show as 48,020 per
    // second.
    if (!numpy.empty()) state.counters["numpy_frames_per_s"] = numpy[1] / numpy[0];
}
BENCHMARK(BM_StyleTTS2MelFrames)->Unit(benchmark::kMillisecond);

void BM_StyleTTS2Noise(benchmark::State& state) {
    vocalith::StyleTTS2NoiseSource source(1);
    for (auto _ : state) benchmark::DoNotOptimize(source.nextGaussianArray(kStyleBenchNoise).data());
    state.SetItemsProcessed(state.iterations() * kStyleBenchNoise);
    const auto& numpy = styleNumpyFigures();
    state.counters["numpy_ran"] = !numpy.empty();
    // Index 2 is the time for the same 1,048,576 values that one iteration draws here.
    if (!numpy.empty()) state.counters["numpy_values_per_s"] = kStyleBenchNoise / numpy[2];
}
BENCHMARK(BM_StyleTTS2Noise)->Unit(benchmark::kMillisecond);

// About 2,000 words of running text: sentences of known words, some unknown ones, numbers.
const std::string& styleBenchText() {
    // The four sentences are taken in turn, 40 times each. They hold 13, 13, 13 and 8
    // space-separated words, so the text has 47 × 40 = 1,880. The space added after each one keeps
    // its last word apart from the next sentence.
    static const std::string text = [] {
        const std::vector<std::string> sentences{
            "The quick brown fox jumps over the lazy dog near the river bank.",
            "She sold 42 sea shells by the sea shore on March 3rd, 2021.",
            "NASA and the US team met at 10:30 to discuss the new plan.",
            "Hello, world. Zorblax quintessential flummoxed wayfarers wander onward!"};
        std::string all;
        for (int i = 0; i < 160; ++i) all += sentences[static_cast<std::size_t>(i) % sentences.size()] + " ";
        return all;
    }();
    return text;
}

// Counts the steps from a space to a non-space, so repeated or trailing spaces add nothing.
// Punctuation stays with its word, and "10:30" counts as one however many words it is read as.
// Both word benchmarks use this count, which keeps their rates comparable.
std::size_t styleBenchWordCount() {
    std::size_t words = 0;
    bool inWord = false;
    for (const char c : styleBenchText()) {
        const bool space = c == ' ';
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

void BM_StyleTTS2PhonemizerWords(benchmark::State& state) {
    // `lower` is keyed by lower-case words, `exact` by case-sensitive entries. Every word gets the
    // same three phonemes, since only the speed of the lookup matters here. "forty", "two" and
    // "third" are listed for the spoken forms of "42" and "3rd".
    vocalith::PhonemeLexicon lower, exact;
    for (const auto* word :
         {"the", "quick", "brown",   "fox",    "jumps", "over",  "lazy",  "dog",   "near", "river", "bank",
          "she", "sold",  "sea",     "shells", "by",    "shore", "on",    "march", "and",  "team",  "met",
          "at",  "to",    "discuss", "new",    "plan",  "hello", "world", "forty", "two",  "third"})
        lower[word] = {"w", "\u025C", "d"};
    // The four letters are those that spell "NASA" and "US" in the sample text.
    for (const char letter : std::string("ANSU")) exact[std::string(1, letter)] = {"\u025B", "n"};
    const vocalith::StyleTTS2Phonemizer phonemizer(
        vocalith::LexiconAssetCache::Lexicons{std::make_shared<const vocalith::PhonemeLexicon>(lower),
                                              std::make_shared<const vocalith::PhonemeLexicon>(exact)},
        [](const std::string&) {
            return std::optional<std::vector<std::string>>({"z", "\u0254", "b"});
        });
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize(styleBenchText()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(styleBenchWordCount()));
}
BENCHMARK(BM_StyleTTS2PhonemizerWords)->Unit(benchmark::kMillisecond);

// espeak-ng over the same text, whole process per iteration (start-up included), output discarded.
void BM_StyleTTS2PeerEspeakWords(benchmark::State& state) {
    // Skipping with an error and returning here reports the benchmark as not run, and the text
    // file is never written.
    if (access("/usr/bin/espeak-ng", X_OK) != 0) {
        state.SkipWithError("espeak-ng is not installed (scripts/bench installs it)");
        return;
    }
    const auto path = std::filesystem::temp_directory_path() / "styletts2-bench-text.txt";
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before the command opens it.
    std::ofstream(path) << styleBenchText() << "\n";
    const std::string command = "/usr/bin/espeak-ng -q --ipa -v en-us -f " + path.string();
    for (auto _ : state) {
        // The clock starts before `popen`, so that creating the process is included.
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("espeak-ng did not start");
            // `SkipWithError` does not leave the loop by itself, so the break is needed to avoid
            // reading from a null pipe.
            break;
        }
        char buffer[4096];
        // The output has to be drained even though it is unused: a full pipe would block the
        // child, and `pclose` would then wait on it.
        while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {}
        // Waits for the child to exit, so the time taken below covers the whole process.
        pclose(pipe);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(styleBenchWordCount()));
}
// Manual time makes the report use the wall-clock spans set in the loop. The child's work would
// not show in this process's own CPU time.
BENCHMARK(BM_StyleTTS2PeerEspeakWords)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
