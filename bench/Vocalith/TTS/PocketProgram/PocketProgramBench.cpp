// The Pocket engine's state placement at the published size: its English pack with the state model
// written as an ML program of random weights (tools/programkit/pocket/PocketStateProgramWriter.hpp:
// 6 layers of width 1024, 16 heads, a 4096-wide feed-forward, a six-block flow head of width 512,
// int8 blockwise matrices; about 84 M weights), run through the runtime by the engine's own
// streaming path; beside it PyTorch runs the same network from the same weight file on the same
// calls (bench/Vocalith/TTS/pocket_torch_peer.py). The Mimi decoder is the kit's program, which
// draws no weights: the figures are the flow language model's and the flow head's.
//
// First, before any row, the agreement step: the small pack's calls (two prefills, a second of
// steps), ours against PyTorch; the run ends with status 1 when they differ.
//
// Each row (a number of CPUs) runs both sides in processes of their own bound to that many CPUs, so
// that the runtime's pool, the matrix libraries and each peak resident size are theirs. Ours: the
// pack loaded twice by PocketTtsManager (first cold, when root may drop the page cache, then warm);
// then streams of one sentence through synthesizeStreaming, each read for one second of audio (13
// frames of 1,920 samples at 24 kHz) and let go: the time from the call to the first frame handed
// out (the voice's cache restored, the text prefilled, one step and one Mimi decoding), and to the
// last; the peak resident size so far; then the state model alone through PocketTtsStateEngine
// (a voice's rows prefilled, the text's rows, a second of steps), each call timed and its inputs
// and outputs recorded for the peer, which times the same calls and checks its outputs against ours.
// Counters: rtf (a second of audio's time over the second; first and best of the streams),
// first_audio_ms (first and best of the streams), first_stream_x_warm (the first stream's time over the
// best's: the plans recorded), prefill_ms and step_ms (the state model alone,
// warm) beside torch's and x_torch (the calls together), prefill_first_ms and step_first_ms (the
// first calls of freshly loaded functions), the loads, peak_MiB against pack_MiB (the files the
// engine loads) and PyTorch's peak, and live_need_MiB with peak_x_need (what speaking needed at once:
// the files, the constants decoded, the larger of the arenas held and a recording's values at once, and beside them
// states_MiB, voice_prefix_MiB and state_contents_MiB: the session's key-value states, the voice's
// prefix they are restored from, and their float contents during a prediction).
// The pack is written once into the build tree and kept until the writer's sources change.
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "bench/Vocalith/Shared/ProgramBench.hpp"
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using namespace benchprogram;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int64_t kFrameSamples = 1920;
constexpr int64_t kFrames = 13;  // one second at 24 kHz: 12.5 frames
constexpr int64_t kRow = 1024;
constexpr int64_t kLatent = 32;
constexpr int kStreams = 3;
constexpr int64_t kTextRows = 40;  // the text's rows in the state model alone
// Ours against float32 PyTorch on the small pack: the largest difference of what the network adds
// to a latent (its noise taken away) or to a logit (its bias taken away) over the largest such
// value. Both round at the same points (inputs and caches to fp16); between them the two sum in
// other orders, which alone moves them by about 1e-5 at most.
constexpr double kAgreement = 4e-5;
const char* const kText = "Hello there, this is one second of speech from the benchmark, and a little more.";

enum class Size { small, full };
const char* sizeName(Size size) { return size == Size::full ? "full" : "small"; }

// ---- The measuring process -------------------------------------------------------------------

void writeFloats(std::ofstream& out, std::span<const float> values) {
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}
void writeCount(std::ofstream& out, int64_t n) {
    const auto value = static_cast<float>(n);
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// The pack's text-embedding table, as many rows as it holds (at most 4096).
std::vector<float> tableRows(const fs::path& languageRoot) {
    const fs::path file = languageRoot / "constants_bin" / "text_embed_table.bin";
    const auto bytes = fs::file_size(file);
    if (bytes < kRow * 4 || bytes % (kRow * 4) != 0 || bytes > 4096 * kRow * 4)
        throw std::runtime_error("no text table in " + languageRoot.string());
    std::vector<float> table(bytes / 4);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(bytes));
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return table;
}

// `rows` of the table, cycling through its rows from `first`.
std::vector<float> conditioning(const std::vector<float>& table, int64_t rows, int64_t first) {
    const auto available = static_cast<int64_t>(table.size()) / kRow;
    std::vector<float> out;
    for (int64_t r = 0; r < rows; ++r) {
        const auto row = table.begin() + ((first + r) % available) * kRow;
        out.insert(out.end(), row, row + kRow);
    }
    return out;
}

struct Alone {
    double prefillMs = 0, stepMs = 0;
    double firstPrefillMs = 0, firstStepMs = 0;  // the first calls of the loaded functions
};

// The state model alone, called as the engine calls it: the voice's rows prefilled, then the
// text's, then a second of steps, each step fed the last latent and seeded noise; the mean time of
// a prefill and of a step, the inputs and outputs appended to `record` (float32: per prefill its
// row count then the rows; then the step count and per step the sequence, the noise, the latent
// and the logit).
Alone modelAlone(const fs::path& languageRoot, int64_t voiceRows, const fs::path& record) {
    PocketTtsStateModels models;
    for (const auto* function : {"prefill", "generate"}) {
        coreml::MLModelConfiguration configuration;
        configuration.functionName = function;
        (std::string(function) == "prefill" ? models.prefill : models.generate) =
            coreml::MLModel::load(languageRoot / "pocket_state.mlmodelc", configuration);
    }
    PocketTtsStateEngine engine(models, transformerLayers(PocketTtsLanguage::english));
    const auto table = tableRows(languageRoot);
    std::ofstream out(record, std::ios::binary);
    Alone alone;
    // Once to warm up, then timed and recorded; each pass from empty caches.
    for (const bool timed : {false, true}) {
        engine.resetToZero();
        for (const auto& [rows, first] : {std::pair{voiceRows, int64_t{3}}, std::pair{kTextRows, int64_t{11}}}) {
            const auto rowsIn = conditioning(table, rows, first);
            const auto start = Clock::now();
            engine.prefill(rowsIn, rows);
            if (!timed && alone.firstPrefillMs == 0) alone.firstPrefillMs = milliseconds(Clock::now() - start);
            if (!timed) continue;
            alone.prefillMs += milliseconds(Clock::now() - start) / 2;
            writeCount(out, rows);
            writeFloats(out, rowsIn);
        }
        std::mt19937 random(7);
        std::normal_distribution<float> gaussian(0.0f, std::sqrt(0.3f));
        std::vector<float> sequence(kLatent);
        for (int64_t i = 0; i < kLatent; ++i) sequence[static_cast<std::size_t>(i)] = static_cast<float>(i) / 10.0f;
        if (timed) writeCount(out, kFrames);
        for (int64_t step = 0; step < kFrames; ++step) {
            std::vector<float> noise(kLatent);
            for (auto& v : noise) v = gaussian(random);
            const auto start = Clock::now();
            const auto frame = engine.generateFrame(sequence, noise);
            if (!timed && step == 0) alone.firstStepMs = milliseconds(Clock::now() - start);
            if (timed) {
                alone.stepMs += milliseconds(Clock::now() - start) / kFrames;
                writeFloats(out, sequence);
                writeFloats(out, noise);
                writeFloats(out, frame.latent);
                writeFloats(out, std::span(&frame.eosLogit, 1));
            }
            sequence = frame.latent;
        }
    }
    if (!out) throw std::runtime_error("cannot write " + record.string());
    return alone;
}

// Loads the pack as a caller does (timed twice: first, then again warm), speaks the streams, then
// times the state model alone; prints the figures as one JSON line.
int measure(const fs::path& models, const fs::path& manifestPath, const fs::path& record) {
    std::ifstream in(manifestPath);
    const json manifest = json::parse(in, nullptr, false);
    const json& voiceRows =
        manifest.is_object() && manifest.contains("figures") ? manifest["figures"]["voice_rows"] : json();
    if (!voiceRows.is_number_integer() || voiceRows.get<int64_t>() < 1 || voiceRows.get<int64_t>() > 256)
        throw std::runtime_error("no voice rows in " + manifestPath.string());
    ModelHub::setOfflineMode(true);
    const auto load = [&] {
        auto manager =
            std::make_unique<PocketTtsManager>("alba", PocketTtsLanguage::english, models, PocketTtsPrecision::int8,
                                               PocketTtsModelPlacement::aneState, PocketTtsComputeUnits{});
        const auto start = Clock::now();
        manager->initialize();
        return std::pair{std::move(manager), secondsSince(start)};
    };
    json out;
    auto manager = loadedTwice(out, load);

    std::vector<double> firsts, seconds;
    for (int s = 0; s < kStreams; ++s) {
        const auto start = Clock::now();
        auto stream = manager->synthesizeStreaming(kText);
        int64_t frames = 0;
        while (frames < kFrames) {
            const auto frame = stream->next();
            if (!frame) throw std::runtime_error("the stream ended after " + std::to_string(frames) + " frames");
            if (static_cast<int64_t>(frame->samples.size()) != kFrameSamples)
                throw std::runtime_error("a frame of " + std::to_string(frame->samples.size()) + " samples");
            if (frames++ == 0) firsts.push_back(milliseconds(Clock::now() - start));
        }
        seconds.push_back(milliseconds(Clock::now() - start));
        stream.reset();
    }
    const double audio = static_cast<double>(kFrames * kFrameSamples) / 24000.0;
    out["audio_s"] = audio;
    out["first_audio_ms"] = firsts.front();
    out["first_audio_best_ms"] = *std::min_element(firsts.begin(), firsts.end());
    out["second_ms"] = seconds.front();
    out["second_best_ms"] = *std::min_element(seconds.begin(), seconds.end());
    recordPeak(out);
    recordLiveNeed(out, mebibytesUnder(models));
    // Beside what the runtime counts, what speaking needs at once: a session's key-value states (half
    // precision), the voice's prefix they are restored from before each chunk (as large), and the
    // states' float contents a prediction works on (attention reads every cached position).
    const double statesMiB =
        static_cast<double>(transformerLayers(PocketTtsLanguage::english) * 2 * PocketTtsStateEngine::bufferWords * 2) /
        (1 << 20);
    out["states_mib"] = statesMiB;
    out["voice_prefix_mib"] = statesMiB;
    out["state_contents_mib"] = 2 * statesMiB;
    out["live_need_mib"] = figure(out, "live_need_mib") + 4 * statesMiB;
    manager.reset();
    const auto languageRoot = PocketTtsResourceDownloader::languageRoot(models, PocketTtsLanguage::english);
    const Alone alone = modelAlone(languageRoot, voiceRows.get<int64_t>(), record);
    out["prefill_ms"] = alone.prefillMs;
    out["step_ms"] = alone.stepMs;
    out["prefill_first_ms"] = alone.firstPrefillMs;
    out["step_first_ms"] = alone.firstStepMs;
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- The benchmark ----------------------------------------------------------------------------

struct Prepared {
    fs::path models, languageRoot, manifest;
    double packMiB = 0;
    bool ready = false;
};

const Prepared& prepared(Size size) {
    static std::map<Size, Prepared> made;
    Prepared& p = made[size];
    if (p.ready) return p;
    const std::string key = writerKey(
        sizeName(size), VOCALITH_SOURCE_DIR,
        {"tools/programkit/pocket/PocketStateProgramWriter.hpp", "tools/programkit/pocket/PocketStateProgramWriter.cpp",
         "tools/programkit/pocket/PocketKitPrograms.cpp", "tools/programkit/pocket/PocketPackFiles.cpp",
         "tools/programkit/ProgramBuilder.hpp", "tools/programkit/ProgramBundleWriter.cpp",
         "tools/programkit/tools/PocketStateProgramWriterMain.cpp"});
    const fs::path home = cachedProgramFolder(POCKET_PROGRAM_CACHE, key, sizeName(size), POCKET_STATE_PROGRAM_WRITER);
    p.models = home / "program";
    p.manifest = home / "manifest.json";
    p.languageRoot = PocketTtsResourceDownloader::languageRoot(p.models, PocketTtsLanguage::english);
    // What the state placement loads.
    for (const auto* part : {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"})
        p.packMiB += mebibytesUnder(p.languageRoot / part);
    p.ready = true;
    return p;
}

struct Sides {
    json ours, torch;
};

Sides run(const Prepared& p, int cpus) {
    const std::string n = std::to_string(cpus);
    const fs::path record = p.models.parent_path() / ("calls-" + n + ".f32");
    Sides sides;
    sides.ours = lastLine(benchpeer::peerOutput(
        {self(), "--measure", p.models.string(), p.manifest.string(), record.string()}, threadEnvironment(cpus), cpus));
    if (sides.ours.is_null()) return sides;
    sides.torch = torchPeerLine({POCKET_TORCH_PEER, p.languageRoot.string(), p.manifest.string(), n, record.string()},
                                threadEnvironment(cpus), cpus);
    return sides;
}

void BM_PocketProgram(benchmark::State& state, Size size, int cpus) {
    const Prepared* prepare = preparedOrSkip(state, [size]() -> const Prepared& { return prepared(size); });
    if (prepare == nullptr) return;
    const bool cold = dropPageCache();
    const Sides sides = run(*prepare, cpus);
    const json& ours = sides.ours;
    const json& torch = sides.torch;
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    for (auto _ : state) state.SetIterationTime(figure(ours, "second_best_ms") / 1000);
    auto& c = state.counters;
    c["rtf"] = figure(ours, "second_ms") / 1000 / figure(ours, "audio_s");
    c["rtf_best"] = figure(ours, "second_best_ms") / 1000 / figure(ours, "audio_s");
    c["first_audio_ms"] = figure(ours, "first_audio_ms");
    c["first_audio_best_ms"] = figure(ours, "first_audio_best_ms");
    c["first_stream_x_warm"] = figure(ours, "second_ms") / figure(ours, "second_best_ms");
    c["prefill_ms"] = figure(ours, "prefill_ms");
    c["step_ms"] = figure(ours, "step_ms");
    c["prefill_first_ms"] = figure(ours, "prefill_first_ms");
    c["step_first_ms"] = figure(ours, "step_first_ms");
    c["states_MiB"] = figure(ours, "states_mib");
    c["voice_prefix_MiB"] = figure(ours, "voice_prefix_mib");
    c["state_contents_MiB"] = figure(ours, "state_contents_mib");
    if (!torch.is_null()) {
        const double oursCalls = 2 * figure(ours, "prefill_ms") + kFrames * figure(ours, "step_ms");
        const double torchCalls = 2 * figure(torch, "prefill_ms") + kFrames * figure(torch, "step_ms");
        c["torch_prefill_ms"] = figure(torch, "prefill_ms");
        c["torch_step_ms"] = figure(torch, "step_ms");
        c["x_torch"] = oursCalls / torchCalls;
        c["diff_latent"] = figure(torch, "max_rel_latent");
        c["diff_eos"] = figure(torch, "max_rel_eos");
    }
    loadCounters(state, ours, torch, cold, prepare->packMiB, "pack");
}

// The small pack's calls against the peer's, before anything is timed.
bool agreesWithPeer() {
    const Sides sides = run(prepared(Size::small), 1);
    if (sides.ours.is_null() || sides.torch.is_null()) {
        std::cerr << "agreement: a side did not run" << std::endl;
        return false;
    }
    const double latent = figure(sides.torch, "max_rel_latent"), eos = figure(sides.torch, "max_rel_eos");
    std::cerr << "agreement of the small state model with PyTorch over " << figure(sides.torch, "steps")
              << " steps: latents within " << latent << ", logits within " << eos << " of the largest" << std::endl;
    return latent <= kAgreement && eos <= kAgreement;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--measure")
        return measuring(argv[2], [&] { return measure(argv[2], argv[3], argv[4]); });
    if (!agreementHeld(agreesWithPeer, "the small Pocket state model disagrees with its PyTorch peer",
                       "the small pack"))
        return 1;
    const int all = platform::processCpuCount();
    for (const int cpus : risingCounts({1, std::min(2, all), all}))
        registerRow("BM_PocketProgram/full/cpus:" + std::to_string(cpus), BM_PocketProgram, Size::full, cpus)
            ->Unit(benchmark::kMillisecond);
    return runRows(argc, argv);
}
