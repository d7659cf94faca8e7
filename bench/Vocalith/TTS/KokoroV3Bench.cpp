// The v3 native harmonic source over 4000 pitch values (1 200 000 samples, 50 s of audio): the
// merged waveform and its spectrum, in ms per second of audio, beside a NumPy script of the same
// formula (per-sample vectorised, float32 throughout, float64 phase sums); and a warm `ensure` of a
// complete English folder of full size (about 320 MB), offline, beside `sha256sum` and
// `git hash-object` over the same files.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"
#include "bench/Vocalith/Diarizer/PythonPeer.hpp"
#include "platform/crypto/Digest.hpp"
#include "tools/harness/TempFolder.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The peer script gets this count as its argument, so both sides work on 4000 × 300 = 1,200,000
// samples. Changing it here changes both.
constexpr int kV3BenchFrames = 4000;
// The integer product 1,200,000 is formed first and then divided as a double, giving 50.0. Every
// per-second figure, ours and NumPy's, is scaled by this value.
constexpr double kV3BenchSeconds = kV3BenchFrames * 300 / 24000.0;

// All parameters come from one generator with a fixed seed, so each run measures the same source.
// The draws follow a set order (nine weights, bias, real basis, imaginary basis), and reordering
// them changes every later value. The sizes match the peer's arrays: nine harmonics, and two bases
// of 11 × 20 = 220 values.
vocalith::KokoroAneV3NativeSource v3BenchSource() {
    vocalith::KokoroAneV3NativeSource::Parameters p;
    std::uint32_t seed = 5;
    // Unsigned arithmetic wraps modulo 2^32, which the recurrence relies on. Dropping the low 8
    // bits leaves 24, which a float holds exactly, so the result lies in [-0.5, 0.5). From seed 5
    // the first state is 1,022,226,848; shifted it is 3,993,073, which gives about -0.262.
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (int i = 0; i < 9; ++i) p.linearWeights.push_back(next());
    p.linearBias = next() * 0.1f;
    for (int i = 0; i < 220; ++i) p.realBasis.push_back(next());
    for (int i = 0; i < 220; ++i) p.imagBasis.push_back(next());
    return vocalith::KokoroAneV3NativeSource(p);
}

// The first ten of each fifty values are 0, which the peer's `f0 > 10` test treats as unvoiced,
// and the rest run from 120 to 216. For example, index 10 gives 130, index 96 gives 216 and index
// 97 starts again at 120. The script builds the same curve, so the two must change together.
std::vector<float> v3BenchCurve() {
    std::vector<float> f0(kV3BenchFrames);
    for (int j = 0; j < kV3BenchFrames; ++j) f0[std::size_t(j)] = (j % 50 < 10) ? 0.0f : 120.0f + float(j % 97);
    return f0;
}

// NumPy's seconds for the waveform and for the spectrum of 4000 values, best of three.
const std::vector<double>& v3NumpyFigures() {
    // The function-local static runs the script once per process, and both benchmarks then read
    // the same two figures.
    static const std::vector<double> figures = benchpeer::runPythonPeer(
        "kokoro-v3-native-source",
        "import sys, time\n"
        "import numpy as np\n"
        "M = int(sys.argv[1]); S = 300 * M\n"
        "rng = np.random.default_rng(5)\n"
        "w = rng.random(9, dtype=np.float32) - 0.5; b = np.float32(0.01)\n"
        "A = (rng.random((22, 20), dtype=np.float32) - 0.5)\n"
        "j = np.arange(M); f0 = np.where(j % 50 < 10, 0, 120 + j % 97).astype(np.float32)\n"
        "def wave():\n"
        "    acc = np.full(S, b, np.float32)\n"
        "    p = (np.arange(S, dtype=np.float32) + np.float32(0.5)) * np.float32(0.0033333334) - np.float32(0.5)\n"
        "    p = np.clip(p, 0, M - 1).astype(np.float32); i = p.astype(np.int64)\n"
        "    i2 = np.minimum(i + 1, M - 1); u = p - i.astype(np.float32)\n"
        "    v = np.repeat((f0 > 10).astype(np.float32), 300)\n"
        "    a = (v * np.float32(0.003) + (1 - v) * np.float32(0.033333335)) * np.float32(0.01)\n"
        "    for h in range(1, 10):\n"
        "        x = f0 * np.float32(h) / np.float32(24000)\n"
        "        r = np.zeros(M, np.float32)\n"
        "        for _ in range(300): r += x\n"
        "        r = r / np.float32(300)\n"
        "        P = (np.cumsum(r.astype(np.float64)).astype(np.float32) * np.float32(6.283185)) * np.float32(300)\n"
        "        s = np.sin((1 - u) * P[i] + u * P[i2])\n"
        "        acc += w[h - 1] * (a + (s * np.float32(0.1)) * v)\n"
        "    return np.tanh(acc)\n"
        "def spectrum(y):\n"
        "    e = np.concatenate([np.full(10, y[0]), y, np.full(10, y[-1])]).astype(np.float32)\n"
        "    F = len(y) // 5 + 1\n"
        "    X = np.lib.stride_tricks.as_strided(e, (20, F), (4, 20))\n"
        "    C = A @ X; re = C[:11]; im = C[11:].copy(); im[0] = 0; im[10] = 0\n"
        "    return np.sqrt(re * re + im * im + np.float32(1e-14)), np.arctan2(im, re)\n"
        "def best(f):\n"
        "    t = []\n"
        "    for _ in range(3):\n"
        "        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)\n"
        "    return min(t)\n"
        "y = wave()\n"
        "print(best(wave), best(lambda: spectrum(y)))\n",
        std::to_string(kV3BenchFrames), 2);
    return figures;
}

// `which` follows the order of the script's final print: 0 is the waveform, 1 the spectrum. It is
// called after the timed loop, so the time the script takes stays out of the measurement.
void v3PeerCounters(benchmark::State& state, std::size_t which) {
    const auto& numpy = v3NumpyFigures();
    state.counters["numpy_ran"] = !numpy.empty();
    // An empty result means there are no figures to index, so the counter is left out and
    // `numpy_ran` shows 0. A best time of 0.1 s becomes 0.1 × 1000 ÷ 50 = 2 ms per second of
    // audio.
    if (!numpy.empty()) state.counters["numpy_ms_per_audio_s"] = numpy[which] * 1e3 / kV3BenchSeconds;
}

void BM_KokoroV3NativeWaveform(benchmark::State& state) {
    const auto source = v3BenchSource();
    const auto f0 = v3BenchCurve();
    for (auto _ : state) benchmark::DoNotOptimize(source.waveform(f0));
    // The inverted rate is time ÷ (iterations × value). With a value of 50 ÷ 1000 = 0.05, a pass
    // of 0.1 s reports 0.1 ÷ 0.05 = 2, which is 100 ms spread over 50 s of audio.
    state.counters["ms_per_audio_s"] =
        benchmark::Counter(kV3BenchSeconds / 1e3, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
    v3PeerCounters(state, 0);
}
BENCHMARK(BM_KokoroV3NativeWaveform)->Unit(benchmark::kMillisecond);

void BM_KokoroV3NativeSpectrum(benchmark::State& state) {
    const auto source = v3BenchSource();
    // The waveform is made once before the loop, so only the spectrum is timed.
    const auto wave = source.waveform(v3BenchCurve());
    for (auto _ : state) benchmark::DoNotOptimize(source.spectrum(wave));
    state.counters["ms_per_audio_s"] =
        benchmark::Counter(kV3BenchSeconds / 1e3, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
    v3PeerCounters(state, 1);
}
BENCHMARK(BM_KokoroV3NativeSpectrum)->Unit(benchmark::kMillisecond);

namespace A = vocalith::KokoroAneV3Assets;

// 26 MiB for each of the five v3 packages, 130 MiB together; the base models' weight files take
// half of this each.
constexpr std::size_t kV3BenchWeightBytes = 26u << 20;

// The bytes depend only on the path's length and the size, so the folder is the same on every run.
// One byte in four is filled, from the top bits of the state, and the others stay zero: 700 bytes
// take 175 draws.
std::string v3BenchContent(const std::string& path, std::size_t size) {
    std::string content(size, '\0');
    std::uint32_t seed = std::uint32_t(path.size()) * 2654435761u;
    for (std::size_t i = 0; i < size; i += 4) {
        seed = seed * 1664525u + 1013904223u;
        content[i] = char(seed >> 24);
    }
    return content;
}

// A complete English folder written in place, the pins that accept it, and its file list.
struct V3BenchFolder {
    harness::TempFolder models{"kokoro-v3-bench"};
    std::string lfsFiles;    // local paths hashed with SHA-256, space-separated
    std::string blobFiles;   // local paths hashed as git blobs
    A::Config config;        // pins that accept the folder
};

// The benchmark library may call a benchmark function several times while it settles the iteration
// count, so the folder is built once and kept in a static. The order of the steps matters: the
// manifest holds the digests of files written before it, and the pins hold the digest of the
// finished manifest.
V3BenchFolder& v3BenchFolder() {
    static const std::unique_ptr<V3BenchFolder> folder = [] {
        auto made = std::make_unique<V3BenchFolder>();
        // The published pins are the starting point; only the vocabulary and manifest digests are
        // replaced below, so the generated files must fit the other values, such as the
        // vocabulary's size and the base revision.
        A::Pins pins = A::publishedPins();
        const auto root = A::cacheDirectory(vocalith::KokoroAneVariant::english, made->models.path());
        // Writes one file and adds its quoted path, with a leading space, to one of the two lists,
        // so that a list can be appended straight to a command name. `lfs` picks the SHA-256 list;
        // otherwise the file goes to the git blob list.
        auto put = [&](const std::string& local, const std::string& content, bool lfs) {
            made->models.write(std::filesystem::relative(root / local, made->models.path()), content);
            (lfs ? made->lfsFiles : made->blobFiles) += " '" + (root / local).string() + "'";
        };
        nlohmann::json files = nlohmann::json::array();
        for (const char* package : {"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                                    "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"})
            for (const char* file : {"/Manifest.json", "/Data/com.apple.CoreML/weights/weight.bin"}) {
                const std::string path = std::string(package) + ".mlpackage" + file;
                // Only the weight.bin path contains "weight", so it gets 26 MiB and Manifest.json
                // gets 700 bytes.
                const std::string content = v3BenchContent(path, path.find("weight") != std::string::npos ? kV3BenchWeightBytes : 700);
                put(path, content, true);
                // Size and digest are taken from the same string that was written, so the manifest
                // entry agrees with the file.
                files.push_back({{"path", path}, {"bytes", content.size()},
                                 {"sha256", platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256,
                                                                          content)}});
            }
        // The arrays have the lengths v3BenchSource uses: 9 weights and 220 values for each basis.
        const std::string native = nlohmann::json{{"linear_weights", std::vector<float>(9, 0.1f)},
                                                  {"linear_bias", 0.0f},
                                                  {"real_basis", std::vector<float>(220, 0.0f)},
                                                  {"imag_basis", std::vector<float>(220, 0.0f)}}
                                       .dump();
        put("fast/native-source.json", native, true);
        files.push_back({{"path", "fast/native-source.json"}, {"bytes", native.size()},
                         {"sha256", platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256, native)}});
        nlohmann::json index = nlohmann::json::array();
        for (const std::string& name : A::originalBaseModels()) {
            const std::string folderPath = A::basePackagePrefix(name, "ANE");
            for (const std::string& file : A::requiredPackageFiles(folderPath)) {
                const std::string path = folderPath + file;
                // Weight files get 13 MiB and go to the SHA-256 list, the others 4000 bytes and go
                // to the git blob list.
                const bool lfs = file.find("weight") != std::string::npos;
                const std::string content = v3BenchContent(path, lfs ? kV3BenchWeightBytes / 2 : 4000);
                // The index keeps the full path, while the local copy drops the first four
                // characters, the length of "ANE/", and goes under base/.
                put("base/" + path.substr(4), content, lfs);
                nlohmann::json entry{{"type", "file"}, {"path", path}, {"size", content.size()},
                                     {"oid", A::gitBlobId(content)}};
                // Weight files alone carry a nested SHA-256 beside the git blob id that every
                // entry has.
                if (lfs)
                    entry["lfs"] = {{"oid", platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256,
                                                                          content)}};
                index.push_back(entry);
            }
        }
        put("base-index-v3.json", index.dump(), true);
        std::string vocab = R"({"a": 1})";
        // Trailing spaces bring the 8-byte object up to the pinned size and leave it valid JSON.
        // The digest has to be taken after this padding.
        vocab.resize(std::size_t(pins.englishVocabBytes), ' ');
        put("vocab.json", vocab, true);
        pins.englishVocabSHA256 = platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256, vocab);
        put("voices/af_heart.bin", std::string(A::voiceFileBytes, '\0'), true);
        // Built only once `files` is complete, and from the same pins' base revision. Its digest
        // is taken over the exact text written, so a later change to any listed file would need a
        // new manifest and a new pin.
        const std::string manifest =
            nlohmann::json{{"schema_version", 1},
                           {"language", "en"},
                           {"base", {{"repo_id", A::repository}, {"revision", pins.baseRevision}, {"directory", "ANE"},
                                     {"models", A::originalBaseModels()}}},
                           {"files", files}}
                .dump();
        put("manifest.json", manifest, true);
        pins.englishManifestSHA256 = platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256, manifest);
        made->config.pins = pins;
        return made;
    }();
    return *folder;
}

// The time includes starting the shell. A command that fails or is not installed gives -1, which
// the callers' scaling turns into -1000 ms.
double v3BenchCommandSeconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KokoroV3WarmEnsure(benchmark::State& state) {
    // Writing and hashing the folder happens here, before the loop, and so is not timed.
    V3BenchFolder& folder = v3BenchFolder();
    vocalith::ModelHub::setOfflineMode(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(A::ensure(vocalith::KokoroAneVariant::english, folder.models.path(), folder.config));
    // Each tool runs once, after the timed loop, over the paths gathered while the folder was
    // written.
    state.counters["sha256sum_ms"] = v3BenchCommandSeconds("sha256sum" + folder.lfsFiles) * 1e3;
    state.counters["git_hash_object_ms"] = v3BenchCommandSeconds("git hash-object" + folder.blobFiles) * 1e3;
}
BENCHMARK(BM_KokoroV3WarmEnsure)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
