// The streaming Sortformer diarizer (the fast preset: 6-frame chunks with 1 frame of left and 7 of
// right context, a FIFO of 40 frames, a speaker cache of 188) over its model written as an ML program
// of random weights, at the tests' size and at the published one (about 117 M parameters, fp16),
// run through the runtime by the engine's own diarizer; beside it PyTorch runs the same network from
// the same weight file on the same inputs (bench/Vocalith/Diarizer/sortformer_torch_peer.py).
// Each row (a size, a configuration, a number of CPUs, a length of audio) runs both sides in
// processes of their own bound to that many CPUs, so that the runtime's pool, the matrix libraries
// and each peak resident size are theirs. The configuration is none (the bundle loaded as
// SortformerModels::load does without compute units) or the engine's own default
// (SortformerModels::defaultConfiguration: low-precision accumulation allowed).
// Ours: the model loaded twice (first cold, when root may drop the page cache, then warm); the
// speech-like signal fed to the diarizer in pieces of 160 ms and the stream finalised, each call
// timed (mel front end, every model call, state update, timeline); the peak resident size so far;
// then the model alone, called as the diarizer calls it (the whole-recording cutter's chunks, the
// speaker cache and FIFO carried by the engine's state updater), each call timed and its inputs and
// outputs recorded for the peer, which times the same calls and checks its outputs against ours.
// Before any row, the small size's first calls are compared with the peer's: a disagreement ends
// the run.
// Counters: rtf (the diarizer's time over the audio's), call_ms (the diarizer's time per model call),
// step_max_ms (the slowest 160 ms piece), model_ms (the model alone per call) beside torch_ms and
// their ratio x_torch, the loads, peak_MiB against bundle_MiB and PyTorch's peak, and the largest
// differences of the probabilities and embeddings from the peer's.
// The bundle is written once into the build tree and kept until the writer's sources change.
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "bench/Vocalith/Shared/ProgramBench.hpp"
#include "platform/concurrency/WorkerPool.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using namespace benchprogram;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kPieceSeconds = 0.16;
constexpr int kAloneCalls = 48;  // the model alone: enough for the FIFO and the speaker cache to fill
// The small size's outputs against the peer's (float32 on both sides, the same fp16 rounding points).
constexpr double kAgreement = 1e-3;

enum class Size { small, full };
const char* sizeName(Size size) { return size == Size::full ? "full" : "small"; }

// ---- The measuring process -------------------------------------------------------------------

// The engine's configuration for the bundle: the fast preset, its width the program's.
SortformerConfig configFor(const fs::path& manifest) {
    std::ifstream in(manifest);
    const json m = json::parse(in, nullptr, false);
    const json& width = m.is_object() && m.contains("figures") ? m["figures"]["width"] : json();
    if (!width.is_number_integer() || width.get<int64_t>() < 1 || width.get<int64_t>() > 65536)
        throw std::runtime_error("no width in " + manifest.string());
    SortformerConfig config = SortformerConfig::fastV2_1();
    config.preEncoderDims = width.get<int>();
    return config;
}

void writeFloats(std::ofstream& out, std::span<const float> values, std::size_t count) {
    std::vector<float> padded(count, 0.0f);
    std::copy_n(values.begin(), std::min(count, values.size()), padded.begin());
    out.write(reinterpret_cast<const char*>(padded.data()), static_cast<std::streamsize>(count * sizeof(float)));
}

void writeCount(std::ofstream& out, int64_t n) {
    const auto value = static_cast<float>(n);
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// The model alone, called as the diarizer calls it, over the signal's first calls: the mean time
// per call after the first, each call's inputs and outputs appended to `record` (float32, per call:
// chunk [mel frames × mels], its length, spkcache [rows × width], its length, fifo likewise, the
// probabilities [all rows × speakers], the embeddings' length, the embeddings [chunk frames × width]).
// The models as a row loads them: with no configuration, or with the engine's own default.
SortformerModels modelsFor(const SortformerConfig& config, const fs::path& bundle, bool engineConfiguration) {
    if (!engineConfiguration) return SortformerModels::load(config, bundle);
    return SortformerModels(config, coreml::MLModel::load(bundle, SortformerModels::defaultConfiguration()), 0.0);
}

double modelAlone(const fs::path& bundle, const SortformerConfig& config, const std::vector<float>& samples,
                  const fs::path& record, bool engineConfiguration) {
    const auto models = modelsFor(config, bundle, engineConfiguration);
    SortformerStreamingState state(config);
    const SortformerStateUpdater updater(config);
    SortformerFeatureLoader loader(config, samples);
    const auto d = static_cast<std::size_t>(config.preEncoderDims);
    const auto k = static_cast<std::size_t>(config.numSpeakers);
    const auto melFrames = static_cast<std::size_t>(config.chunkMelFrames());
    const auto cacheRows = static_cast<std::size_t>(config.spkcacheLen);
    const auto fifoRows = static_cast<std::size_t>(config.fifoLen);
    const std::size_t chunkFrames = melFrames / 8, rows = cacheRows + fifoRows + chunkFrames;
    std::ofstream out(record, std::ios::binary);
    Clock::duration timed{};
    int calls = 0;
    for (; calls < kAloneCalls; ++calls) {
        const auto chunk = loader.next();
        if (!chunk) break;
        const auto began = Clock::now();
        const auto output = models.runMainModel(chunk->chunkFeatures, chunk->chunkLength, state.spkcache,
                                                state.spkcacheLength, state.fifo, state.fifoLength, config);
        if (calls > 0) timed += Clock::now() - began;
        writeFloats(out, chunk->chunkFeatures, melFrames * static_cast<std::size_t>(config.melFeatures));
        writeCount(out, chunk->chunkLength);
        writeFloats(out, state.spkcache, cacheRows * d);
        writeCount(out, state.spkcacheLength);
        writeFloats(out, state.fifo, fifoRows * d);
        writeCount(out, state.fifoLength);
        writeFloats(out, output.predictions, rows * k);
        writeCount(out, output.chunkLength);
        writeFloats(out, output.chunkEmbeddings, chunkFrames * d);
        const auto embeddings =
            std::span<const float>(output.chunkEmbeddings)
                .first(std::min(output.chunkEmbeddings.size(),
                                static_cast<std::size_t>(std::max<int64_t>(0, output.chunkLength)) * d));
        updater.streamingUpdate(state, embeddings, output.predictions, static_cast<int>((chunk->leftOffset + 4) / 8),
                                static_cast<int>((chunk->rightOffset + 7) / 8));
    }
    if (!out) throw std::runtime_error("cannot write " + record.string());
    return calls > 1 ? milliseconds(timed) / (calls - 1) : NAN;
}

// Loads the bundle as a caller does (timed twice: first, then again warm), streams the signal through
// the diarizer, then times the model alone; prints the figures as one JSON line.
int measure(const fs::path& bundle, const fs::path& manifest, double seconds, const fs::path& record,
            bool engineConfiguration) {
    const auto samples = speechLikeSignal(seconds, kSampleRate);
    const SortformerConfig config = configFor(manifest);
    const auto load = [&] {
        auto diarizer = std::make_unique<SortformerDiarizer>(config);
        const auto start = Clock::now();
        if (engineConfiguration)
            diarizer->initialize(modelsFor(config, bundle, true));
        else
            diarizer->initialize(bundle);
        return std::pair{std::move(diarizer), secondsSince(start)};
    };
    json out;
    auto diarizer = loadedTwice(out, load);

    const auto piece = static_cast<std::size_t>(kPieceSeconds * kSampleRate);
    std::vector<double> steps;
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        const auto span = std::span(samples).subspan(at, std::min(piece, samples.size() - at));
        const auto start = Clock::now();
        diarizer->process(span);
        steps.push_back(milliseconds(Clock::now() - start));
    }
    const auto finalStart = Clock::now();
    diarizer->finalizeSession();
    const double finalMs = milliseconds(Clock::now() - finalStart);
    const int64_t frames = diarizer->numFramesProcessed();
    const double calls = std::ceil(static_cast<double>(frames) / config.chunkLen);
    const double total = std::accumulate(steps.begin(), steps.end(), 0.0) + finalMs;
    out["audio_s"] = static_cast<double>(samples.size()) / kSampleRate;
    out["process_s"] = total / 1000;
    out["frames"] = frames;
    out["calls"] = calls;
    out["call_ms"] = total / calls;
    out["step_max_ms"] = *std::max_element(steps.begin(), steps.end());
    out["final_ms"] = finalMs;
    out["finalized_frames"] = diarizer->timeline()->numFinalizedFrames();
    recordPeak(out);
    diarizer.reset();
    out["model_ms_per_call"] = modelAlone(bundle, config, samples, record, engineConfiguration);
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- The benchmark ----------------------------------------------------------------------------

struct Prepared {
    fs::path bundle, manifest;
    double bundleMiB = 0;
    bool ready = false;
};

const Prepared& prepared(Size size) {
    static std::map<Size, Prepared> made;
    Prepared& p = made[size];
    if (p.ready) return p;
    const fs::path root = fs::path(SORTFORMER_PROGRAM_CACHE);
    const std::string key = writerKey(
        sizeName(size), VOCALITH_SOURCE_DIR,
        {"tools/programkit/SortformerProgramWriter.hpp", "tools/programkit/SortformerProgramWriter.cpp",
         "tools/programkit/ProgramBuilder.hpp", "tools/programkit/ProgramBundleWriter.hpp",
         "tools/programkit/ProgramBundleWriter.cpp", "tools/programkit/tools/SortformerProgramWriterMain.cpp"},
        "");
    const std::string bundleName = "Sortformer_v2.1.mlmodelc";
    const fs::path home = cachedProgramFolder(root, key, sizeName(size), SORTFORMER_PROGRAM_WRITER, bundleName, {});
    p.bundle = home / bundleName;
    p.manifest = home / "manifest.json";
    p.bundleMiB = mebibytesUnder(p.bundle);
    p.ready = true;
    return p;
}

struct Sides {
    json ours, torch;
};

// Both sides on `cpus` CPUs over `seconds` of the signal; the peer replays the calls ours recorded.
Sides run(const Prepared& p, int cpus, double seconds, bool engineConfiguration = false) {
    const std::string n = std::to_string(cpus);
    const std::vector<std::string> threads = threadEnvironment(cpus);
    const fs::path record = p.bundle.parent_path() / ("calls-" + n + ".f32");
    Sides sides;
    sides.ours = lastLine(
        benchpeer::peerOutput({self(), "--measure", p.bundle.string(), p.manifest.string(), std::to_string(seconds),
                               record.string(), engineConfiguration ? "engine" : "none"},
                              threads, cpus));
    if (sides.ours.is_null()) return sides;
    sides.torch = torchPeerLine({SORTFORMER_TORCH_PEER, p.bundle.string(), p.manifest.string(), n, record.string()},
                                threads, cpus);
    return sides;
}

void BM_SortformerProgram(benchmark::State& state, Size size, bool engineConfiguration, int cpus, double seconds) {
    const Prepared* prepare = preparedOrSkip(state, [size]() -> const Prepared& { return prepared(size); });
    if (prepare == nullptr) return;
    const bool cold = dropPageCache();
    const Sides sides = run(*prepare, cpus, seconds, engineConfiguration);
    const json& ours = sides.ours;
    const json& torch = sides.torch;
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    for (auto _ : state) state.SetIterationTime(figure(ours, "process_s"));
    auto& c = state.counters;
    c["audio_s"] = figure(ours, "audio_s");
    c["rtf"] = figure(ours, "process_s") / figure(ours, "audio_s");
    c["calls"] = figure(ours, "calls");
    c["call_ms"] = figure(ours, "call_ms");
    c["step_max_ms"] = figure(ours, "step_max_ms");
    c["model_ms"] = figure(ours, "model_ms_per_call");
    if (!torch.is_null()) {
        c["torch_ms"] = figure(torch, "ms_per_call");
        c["x_torch"] = figure(ours, "model_ms_per_call") / figure(torch, "ms_per_call");
        c["diff_preds"] = figure(torch, "max_abs_preds");
        c["diff_embs"] = figure(torch, "max_abs_embs");
    }
    loadCounters(state, ours, torch, cold, prepare->bundleMiB);
}

// The small size's calls against the peer's, before anything is timed.
bool agreesWithPeer() {
    const Sides sides = run(prepared(Size::small), 1, 8);
    if (sides.ours.is_null() || sides.torch.is_null()) {
        std::cerr << "agreement: a side did not run" << std::endl;
        return false;
    }
    const double preds = figure(sides.torch, "max_abs_preds"), embs = figure(sides.torch, "max_abs_embs");
    std::cerr << "agreement of the small program with PyTorch over " << figure(sides.torch, "calls")
              << " calls: probabilities within " << preds << ", embeddings within " << embs << std::endl;
    return preds <= kAgreement && embs <= kAgreement;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--measure")
        return measuring(argv[2], [&] {
            const double seconds = std::stod(argv[4]);
            if (!(seconds > 0 && seconds <= 3600)) throw std::invalid_argument("seconds outside 0 … 3600");
            return measure(argv[2], argv[3], seconds, argv[5], std::string(argv[6]) == "engine");
        });
    if (!agreementHeld(agreesWithPeer, "the small Sortformer program disagrees with its PyTorch peer",
                       "the small program"))
        return 1;
    const int all = platform::processCpuCount();
    // Ten minutes at every CPU; at one CPU a minute, since a call costs the same wherever it falls
    // (the model always sees every row, the empty ones masked).
    struct Row {
        Size size;
        int cpus;
        double seconds;
    };
    std::vector<Row> rows{{Size::small, 1, 600}, {Size::full, 1, 60}};
    if (all > 1) rows.push_back({Size::full, all, 600});
    for (const auto& row : rows)
        for (const bool engineConfiguration : {false, true}) {
            if (engineConfiguration && row.size == Size::small) continue;
            registerRow("BM_SortformerProgram/" + std::string(sizeName(row.size)) + "/config:" +
                            (engineConfiguration ? "engine" : "none") + "/cpus:" + std::to_string(row.cpus) +
                            "/audio:" + std::to_string(static_cast<int>(row.seconds)) + "s",
                        BM_SortformerProgram, row.size, engineConfiguration, row.cpus, row.seconds);
        }
    return runRows(argc, argv);
}
