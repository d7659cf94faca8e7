#pragma once
// What the full-size program benchmarks share: the speech-like signal both sides hear (and a
// recogniser's buffer of it), the cached program folder written once into the build tree (kept
// until the writer's sources change), the page-cache drop of a cold load, sizes on disk, the
// measuring process's two loads and its JSON line, the PyTorch peer's line, the counters every row
// reports, and the rows' registration.
#include "Vocalith/Shared/SystemInfo.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"
#include "tools/harness/ProcessStatus.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchprogram {

inline constexpr int kSampleRate = 16000;

// Voiced syllables, about four a second, in phrases of 1.6 s with 0.4 s pauses: a harmonic source
// whose pitch wanders between about 110 and 190 Hz, shaped by two formants that move from syllable
// to syllable, over faint breath noise, at `rate` Hz. Content barely changes the work of random weights; it keeps
// the front end's input, and so the features both sides get, like speech.
inline std::vector<float> speechLikeSignal(double seconds, int rate = kSampleRate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    std::mt19937 rng(118);
    std::normal_distribution<double> breath(0.0, 0.002);
    for (float& v : out) v = static_cast<float>(breath(rng));
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double inPhrase = std::fmod(t, 2.0);
        if (inPhrase >= 1.6) continue;
        const double syllable = std::floor(t * 4);
        const double envelope = std::pow(std::sin(std::numbers::pi * std::fmod(t * 4, 1.0)), 2);
        const double f0 =
            150 + 30 * std::sin(2 * std::numbers::pi * 0.3 * t) + 10 * std::sin(2 * std::numbers::pi * 1.7 * t);
        phase = std::fmod(phase + 2 * std::numbers::pi * f0 / rate, 2 * std::numbers::pi);
        const double f1 = 500 + 250 * std::sin(1.3 * syllable), f2 = 1500 + 600 * std::sin(0.7 * syllable + 1);
        double voiced = 0;
        for (int k = 1; k * f0 < 4000; ++k) {
            const double f = k * f0;
            const double shape = 1 / (1 + std::pow((f - f1) / 120, 2)) + 0.5 / (1 + std::pow((f - f2) / 180, 2));
            voiced += shape * std::sin(k * phase) / std::sqrt(k);
        }
        out[i] += static_cast<float>(0.12 * envelope * voiced);
    }
    return out;
}

// The samples as a mono buffer at kSampleRate, as a capture hands them to a recogniser.
inline std::unique_ptr<platform::PcmBuffer> bufferOf(std::span<const float> samples) {
    auto buffer = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(kSampleRate),
                                            static_cast<uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    return buffer;
}

inline double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// FNV-1a over the named files under `folder` (a writer's sources, which hold every figure and
// seed), in hexadecimal: a cached folder is written again when they change.
inline std::string sourcesKey(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const auto& file : files) {
        std::ifstream in(folder / file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the writer's source " + file);
        for (char c; in.get(c);) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// The size's name, the precision the writer is asked for (none for a writer without that choice)
// and the key of the writer's sources (relative to `sourceDir`, the repository's root).
inline std::string writerKey(const std::string& sizeName, const std::filesystem::path& sourceDir,
                             const std::vector<std::string>& files, const std::string& precision = "int8") {
    return sizeName + "-" + (precision.empty() ? "" : precision + "-") + sourcesKey(sourceDir, files);
}

// The folder `output` and "manifest.json" of root/key, written by `writer` (OUTPUT SIZE --manifest
// PATH, then `options`) unless already there; older folders of the size go first (a full one holds
// over half a gigabyte). Returns root/key.
inline std::filesystem::path cachedProgramFolder(const std::filesystem::path& root, const std::string& key,
                                                 const std::string& sizeName, const std::string& writer,
                                                 const std::string& output = "program",
                                                 const std::vector<std::string>& options = {"--precision", "int8"}) {
    namespace fs = std::filesystem;
    const fs::path home = root / key;
    if (fs::exists(home)) return home;
    if (fs::exists(root))
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().starts_with(sizeName + "-")) fs::remove_all(entry.path());
    const fs::path partial = root / (key + ".partial");
    fs::create_directories(partial);
    std::cerr << "writing the " << sizeName << " program folder into " << home << " ..." << std::endl;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args{writer, (partial / output).string(), sizeName, "--manifest",
                                  (partial / "manifest.json").string()};
    args.insert(args.end(), options.begin(), options.end());
    if (!benchpeer::peerOutput(args, {})) throw std::runtime_error("writing the program folder failed");
    std::cerr << "written in " << milliseconds(std::chrono::steady_clock::now() - start) / 1000 << " s" << std::endl;
    fs::rename(partial, home);
    return home;
}

inline void writeFloatFile(const std::filesystem::path& path, std::span<const float> values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline uint64_t bytesUnder(const std::filesystem::path& path) {
    if (!std::filesystem::is_directory(path)) return std::filesystem::file_size(path);
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}
inline double mebibytesUnder(const std::filesystem::path& path) {
    return static_cast<double>(bytesUnder(path)) / (1 << 20);
}

// The measuring process's peak resident memory so far, as `key` of its JSON line (left out when the
// system does not say), and beside it its proportional set now, as "pss_mib" (left out likewise):
// the peak counts a read-only weight file once per mapping, so two managers of one folder seem to
// need twice its pages where they share them.
inline void recordPeak(nlohmann::json& out, const char* key = "peak_rss_mib") {
    if (const auto peak = vocalith::SystemInfo::peakResidentMemoryBytes())
        out[key] = static_cast<double>(*peak) / (1 << 20);
    if (const double pss = benchstatus::rollupKilobytes("Pss"); pss > 0) out["pss_mib"] = pss / 1024;
}

// What the runtime needed at once so far, as "live_need_mib" of the JSON line: the files it loaded
// (`loadedMiB`, mapped and read whole), the constants it decoded beside them, and the larger of the
// arenas its predictions hold now (lent, or waiting in the process's cache) and the most that a
// recording pass held in values at once: a recording makes its values in its pass's pool, not in an
// arena, so the two are not needed together. Beside it what the pools of those passes touched
// ("pool_touched_mib"). Called after warm predictions, so that their arenas are counted.
inline void recordLiveNeed(nlohmann::json& out, double loadedMiB) {
    const double mib = 1 << 20;
    const auto held = coreml::runtime::heldFigures();
    const auto peaks = coreml::runtime::ValuePool::closedPeaks();
    out["constants_mib"] = static_cast<double>(held.constantBytes) / mib;
    out["arenas_mib"] = static_cast<double>(held.arenaBytes) / mib;
    out["recorded_values_mib"] = static_cast<double>(peaks.inUse) / mib;
    out["pool_touched_mib"] = static_cast<double>(peaks.touched) / mib;
    out["live_need_mib"] =
        loadedMiB + static_cast<double>(held.constantBytes + std::max(held.arenaBytes, peaks.inUse)) / mib;
}

// Cold loads need the page cache emptied, which only root may do, and which empties it for the
// whole machine: only when VOCALITH_BENCH_DROP_CACHES=1 asks for it.
inline bool dropPageCache() {
    const char* asked = std::getenv("VOCALITH_BENCH_DROP_CACHES");
    if (!asked || std::string(asked) != "1") return false;
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "1" << std::endl;
    return static_cast<bool>(out);
}

// The last line of a process's output as a JSON object (null when there is none).
inline nlohmann::json lastLine(const std::optional<std::string>& text) {
    if (!text) return nlohmann::json();
    std::istringstream lines(*text);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    const nlohmann::json parsed = nlohmann::json::parse(last, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json();
}

inline double figure(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : NAN;
}

// The environment of a row at `cpus` threads. Idle OpenMP workers sleep rather than spin: spinning
// ones on a shared machine wait for preempted ones.
inline std::vector<std::string> threadEnvironment(int cpus) {
    const std::string n = std::to_string(cpus);
    return {"OPENBLAS_NUM_THREADS=" + n, "OMP_NUM_THREADS=" + n, "MKL_NUM_THREADS=" + n, "OMP_WAIT_POLICY=PASSIVE"};
}

// ---- The measuring process ---------------------------------------------------------------------

// Loads twice through `load` (which returns the engine and the seconds its load took): first, then
// again warm once the first engine is gone. Records the pool's threads and both loads in `out`;
// returns the warm engine.
template <class Load>
auto loadedTwice(nlohmann::json& out, const Load& load) {
    out["pool_threads"] = platform::WorkerPool::shared().threadCount();
    auto first = load();
    out["load_first_s"] = first.second;
    first.first.reset();
    auto warm = load();
    out["load_warm_s"] = warm.second;
    return std::move(warm.first);
}

// The measuring process's exit status: body()'s, or 1 after saying what measuring `what` failed of.
template <class Body>
int measuring(const std::string& what, const Body& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::cerr << "measuring " << what << ": " << e.what() << std::endl;
        return 1;
    }
}

// ---- The rows ----------------------------------------------------------------------------------

// Whether the agreement step `agrees` held; when not, `disagreement` is said, or what preparing
// `what` failed of.
template <class Agrees>
bool agreementHeld(const Agrees& agrees, const std::string& disagreement, const std::string& what) {
    try {
        if (agrees()) return true;
        std::cerr << disagreement << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "preparing " << what << ": " << e.what() << std::endl;
    }
    return false;
}

// What `prepare` returns the address of, or null once the row is stopped with why it failed.
template <class Prepare>
auto preparedOrSkip(benchmark::State& state, const Prepare& prepare) -> decltype(&prepare()) {
    try {
        return &prepare();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// The last line of the PyTorch peer `args` (its script, then its arguments) run by Debian's
// interpreter, which sees python3-torch; null, once said, when the peer did not run.
inline nlohmann::json torchPeerLine(std::vector<std::string> args, const std::vector<std::string>& settings,
                                    int cpus = 0) {
    args.insert(args.begin(), "/usr/bin/python3");
    nlohmann::json line = lastLine(benchpeer::peerOutput(args, settings, cpus));
    if (line.is_null()) std::cerr << "the PyTorch peer did not run (scripts/bench installs python3-torch)" << std::endl;
    return line;
}

// The counters of the loads and the memory of both sides (PyTorch's when it ran), and the row's
// label: whether the first load was cold, and the size of the runtime's pool. `loaded` names what
// was loaded, whose size on disk the peak is set against.
inline void loadCounters(benchmark::State& state, const nlohmann::json& ours, const nlohmann::json& torch, bool cold,
                         double loadedMiB, const std::string& loaded = "bundle") {
    auto& c = state.counters;
    if (ours.contains("live_need_mib")) {
        c["live_need_MiB"] = figure(ours, "live_need_mib");
        c["recorded_values_MiB"] = figure(ours, "recorded_values_mib");
        c["pool_touched_MiB"] = figure(ours, "pool_touched_mib");
        c["arenas_MiB"] = figure(ours, "arenas_mib");
        c["constants_MiB"] = figure(ours, "constants_mib");
        c["peak_x_need"] = figure(ours, "peak_rss_mib") / figure(ours, "live_need_mib");
    }
    c[cold ? "load_cold_s" : "load_first_s"] = figure(ours, "load_first_s");
    c["load_warm_s"] = figure(ours, "load_warm_s");
    c["peak_MiB"] = figure(ours, "peak_rss_mib");
    c["pss_MiB"] = figure(ours, "pss_mib");
    c[loaded + "_MiB"] = loadedMiB;
    c["peak_x_" + loaded] = figure(ours, "peak_rss_mib") / loadedMiB;
    c["pss_x_" + loaded] = figure(ours, "pss_mib") / loadedMiB;
    if (!torch.is_null()) {
        c["torch_load_s"] = figure(torch, "load_s");
        c["torch_peak_MiB"] = figure(torch, "peak_rss_mb");
    }
    state.SetLabel(std::string(cold ? "cold first load" : "warm loads only") +
                   ", pool=" + std::to_string(static_cast<int>(figure(ours, "pool_threads"))));
}

// The rows' CPU counts: `counts` in order, without those no larger than the one kept before (on a
// machine of fewer CPUs than a count names).
inline std::vector<int> risingCounts(std::vector<int> counts) {
    counts.erase(std::unique(counts.begin(), counts.end(), [](int a, int b) { return b <= a; }), counts.end());
    return counts;
}

// A row run once, its time the manual time it sets, shown in seconds unless the caller sets another
// unit on the row returned.
template <class... Args>
benchmark::internal::Benchmark* registerRow(const std::string& name, Args&&... args) {
    return benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

inline int runRows(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchprogram
