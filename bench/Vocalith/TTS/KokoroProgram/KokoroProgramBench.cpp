// The legacy Kokoro chain (seven models run one after another) over its stages written as ML
// programs of a real network with random weights, at the tests' size and at the published one
// (about 82 M parameters, fp16), speaking one sentence of about ten seconds through the engine's own
// chain; beside it PyTorch runs the same network from the same weight files on the same stage
// inputs (bench/Vocalith/TTS/kokoro_torch_peer.py).
// Each row (a size, a number of CPUs) runs both sides in processes of their own bound to that many
// CPUs, so that the runtime's pool, the matrix libraries and each peak resident size are theirs.
// Ours: the seven models loaded twice (first cold, when root may drop the page cache, then warm);
// the sentence synthesised once straight after the load (the time to first audio: the chain gives
// its samples at the end) and then timed over further calls, with the chain's own time per stage;
// the peak resident size so far; then each stage run alone as the chain runs it, its inputs and
// outputs recorded for the peer, which times the same stages and checks its outputs against ours.
// Before any row, the small size's stages are compared with the peer's: a disagreement ends the run.
// Counters: rtf (synthesis time over the audio's), first_audio_s and first_x_warm (against a warm call),
// first_peak_MiB (the peak once the first call is done), ms per stage beside torch's and
// the whole chain's ratio x_torch, the loads, peak_MiB against bundle_MiB and PyTorch's peak, and
// the largest difference from the peer of each stage's outputs relative to their largest value, and
// live_need_MiB with peak_x_need (what the runtime needed at once: the bundles, the constants decoded,
// the larger of the arenas held and a recording's values at once).
// The bundles are written once into the build tree and kept until the writer's sources change.
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "bench/Vocalith/Shared/ProgramBench.hpp"
#include "platform/concurrency/WorkerPool.hpp"
#include "tools/programkit/kokoro/KokoroKitModels.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using namespace benchprogram;
using Clock = std::chrono::steady_clock;
using coreml::MLMultiArray;
using nlohmann::json;

constexpr int kKokoroRate = 24000;
constexpr int kTimedCalls = 2;
// Tokens of the sentence: about ten seconds at the duration head's aim (boundary ids included).
constexpr int64_t kSentenceTokens = 128;
constexpr int64_t kSmallTokens = 24;
// Each stage's outputs against the peer's, relative to their largest magnitude (float32 on both
// sides, the same fp16 rounding points at the stage boundaries): the largest difference, except for
// the noise stage, whose phase rows jump by 2π wherever the spectrum's phase crosses π: there a change
// of F0 by one part in 10^7 moves 8 % of the outputs by more than 2 % (measured on the small size),
// so its median difference is held instead.
constexpr double kAgreement = 2e-2;
constexpr double kNoiseMedianAgreement = 1e-2;

enum class Size { small, full };
const char* sizeName(Size size) { return size == Size::full ? "full" : "small"; }

// ---- The measuring process -------------------------------------------------------------------

// A sentence's ids: 0 at both ends, between them ids spread over the vocabulary as phonemes are.
std::vector<int32_t> sentenceIds(int64_t tokens) {
    std::vector<int32_t> ids(static_cast<size_t>(tokens), 0);
    for (int64_t i = 1; i + 1 < tokens; ++i)
        ids[static_cast<size_t>(i)] = static_cast<int32_t>(1 + (i * 37 + 11) % 177);
    return ids;
}

// A style half of the size voice packs hold, values of a voice's scale.
std::vector<float> styleHalf(int seed) {
    std::vector<float> values(128);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(0.3 * std::sin(0.7 * static_cast<double>(i) + seed));
    return values;
}

// One recorded array: a name, the type the stage takes it in, a shape and its values.
struct Recorded {
    std::string name, dtype;
    std::vector<int64_t> shape;
    std::vector<float> values;
};

std::shared_ptr<MLMultiArray> arrayOf(const Recorded& r) {
    if (r.dtype == "int32") {
        std::vector<int32_t> ints(r.values.begin(), r.values.end());
        return KokoroAneArrays::int32Array(r.shape, ints);
    }
    return r.dtype == "fp16" ? KokoroAneArrays::float16Array(r.shape, r.values)
                             : KokoroAneArrays::float32Array(r.shape, r.values);
}

// Runs one stage on `inputs`, appends its description to `record` (the arrays as float32 files
// beside it) and returns the outputs by name.
std::map<std::string, Recorded> runStage(const coreml::MLModel& model, const std::string& stage,
                                         const std::vector<Recorded>& inputs, const std::vector<std::string>& outputs,
                                         const fs::path& folder, json& record, double& ms) {
    std::map<std::string, coreml::MLFeatureValue> features;
    for (const auto& r : inputs)
        features.emplace(r.name, coreml::MLFeatureValue::featureValueWithMultiArray(arrayOf(r)));
    const coreml::MLDictionaryFeatureProvider provider(std::move(features));
    const auto start = Clock::now();
    const auto out = model.prediction(provider, coreml::MLPredictionOptions{});
    ms = milliseconds(Clock::now() - start);
    std::map<std::string, Recorded> got;
    for (const auto& name : outputs) {
        const auto value = out->featureValue(name);
        if (!value || !value->multiArrayValue()) throw std::runtime_error(stage + " gave no " + name);
        const MLMultiArray& a = *value->multiArrayValue();
        got[name] = Recorded{name, "fp32", a.shape(), KokoroAneArrays::readFloats(a)};
    }
    const auto save = [&](const Recorded& r, const std::string& side) {
        const std::string file = stage + "." + side + "." + r.name + ".f32";
        writeFloatFile(folder / file, r.values);
        return json{{"name", r.name}, {"dtype", r.dtype}, {"shape", r.shape}, {"file", file}};
    };
    json entry{{"inputs", json::array()}, {"outputs", json::array()}, {"ours_ms", ms}};
    for (const auto& r : inputs) entry["inputs"].push_back(save(r, "in"));
    for (const auto& name : outputs) entry["outputs"].push_back(save(got[name], "out"));
    record[stage] = std::move(entry);
    return got;
}

Recorded as(const Recorded& r, const std::string& name, const std::string& dtype) {
    return Recorded{name, dtype, r.shape, r.values};
}

// Each stage alone, as the chain runs it, its arrays recorded in `folder` with "stages.json".
void recordStages(programkit::KokoroKitModels& models, const std::vector<int32_t>& ids,
                  const std::vector<float>& styleS, const std::vector<float>& timbre, const fs::path& folder) {
    fs::create_directories(folder);
    json record;
    double ms = 0;
    const auto n = static_cast<int64_t>(ids.size());
    using enum KokoroAneStage;
    const Recorded idsIn{"input_ids", "int32", {1, n}, std::vector<float>(ids.begin(), ids.end())};
    const Recorded mask{"attention_mask", "int32", {1, n}, std::vector<float>(static_cast<size_t>(n), 1.0f)};
    const Recorded style{"style_s", "fp16", {1, 128}, styleS};
    const Recorded speed{"speed", "fp16", {1}, {1.0f}};
    auto a = runStage(*models.model(albert), "albert", {idsIn, mask}, {"bert_dur"}, folder, record, ms);
    auto p = runStage(*models.model(postAlbert), "postAlbert",
                      {as(a["bert_dur"], "bert_dur", "fp16"), idsIn, style, speed, mask}, {"duration", "d", "t_en"},
                      folder, record, ms);
    const auto durations = KokoroAneSynthesizer::predictedDurations(p["duration"].values);
    const Recorded predDur{"pred_dur", "int32", {1, n}, std::vector<float>(durations.begin(), durations.end())};
    auto al =
        runStage(*models.model(alignment), "alignment",
                 {predDur, as(p["d"], "d", "fp16"), as(p["t_en"], "t_en", "fp16")}, {"en", "asr"}, folder, record, ms);
    auto pr = runStage(*models.model(prosody), "prosody", {as(al["en"], "en", "fp16"), style}, {"F0", "N"}, folder,
                       record, ms);
    auto no = runStage(*models.model(noise), "noise",
                       {as(pr["F0"], "F0_curve", "fp32"), Recorded{"style_timbre", "fp32", {1, 128}, timbre}},
                       {"x_source_0", "x_source_1"}, folder, record, ms);
    auto vo = runStage(*models.model(vocoder), "vocoder",
                       {as(al["asr"], "asr", "fp16"), as(pr["F0"], "F0_curve", "fp16"), as(pr["N"], "N_pred", "fp16"),
                        as(no["x_source_0"], "x_source_0", "fp16"), as(no["x_source_1"], "x_source_1", "fp16"),
                        Recorded{"style_timbre", "fp16", {1, 128}, timbre}},
                       {"x_pre"}, folder, record, ms);
    runStage(*models.model(tail), "tail", {as(vo["x_pre"], "x_pre", "fp32")}, {"audio"}, folder, record, ms);
    std::ofstream out(folder / "stages.json");
    out << record.dump(1);
    if (!out) throw std::runtime_error("cannot write the stage record");
}

// Loads the seven models as a caller does (timed twice: first, then again warm), synthesises the
// sentence once straight away and then `kTimedCalls` times, records each stage alone; prints the
// figures as one JSON line.
int measure(const fs::path& folder, int64_t tokens, const fs::path& record) {
    const auto ids = sentenceIds(tokens);
    const auto styleS = styleHalf(1), timbre = styleHalf(2);
    const auto load = [&] {
        const auto start = Clock::now();
        auto models = std::make_unique<programkit::KokoroKitModels>(folder);
        return std::pair{std::move(models), secondsSince(start)};
    };
    json out;
    auto models = loadedTwice(out, load);

    const auto addTimings = [](json& stages, const KokoroAneStageTimings& t, double share) {
        const std::vector<std::pair<const char*, double>> each{
            {"albert", t.albert},   {"postAlbert", t.postAlbert}, {"alignment", t.alignment},
            {"prosody", t.prosody}, {"noise", t.noise},           {"vocoder", t.vocoder},
            {"tail", t.tail}};
        for (const auto& [name, ms] : each) stages[name] = stages.value(name, 0.0) + ms * share;
    };
    auto start = Clock::now();
    auto result = KokoroAneSynthesizer::synthesize(ids, styleS, timbre, 1.0f, *models);
    out["first_audio_s"] = secondsSince(start);
    json firstStages = json::object();
    addTimings(firstStages, result.timings, 1.0);
    out["first_stages_ms"] = firstStages;
    recordPeak(out, "first_peak_rss_mib");
    json stages = json::object();
    double total = 0;
    for (int call = 0; call < kTimedCalls; ++call) {
        start = Clock::now();
        result = KokoroAneSynthesizer::synthesize(ids, styleS, timbre, 1.0f, *models);
        total += secondsSince(start);
        addTimings(stages, result.timings, 1.0 / kTimedCalls);
    }
    for (const float s : result.samples)
        if (!std::isfinite(s)) throw std::runtime_error("the chain gave samples that are not finite");
    out["synth_s"] = total / kTimedCalls;
    out["stages_ms"] = stages;
    out["tokens"] = tokens;
    out["frames"] = result.acousticFrames;
    out["audio_s"] = static_cast<double>(result.samples.size()) / kKokoroRate;
    recordPeak(out);
    recordLiveNeed(out, mebibytesUnder(folder));
    recordStages(*models, ids, styleS, timbre, record);
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- The benchmark ----------------------------------------------------------------------------

struct Prepared {
    fs::path folder, manifest;
    double bundleMiB = 0;
    bool ready = false;
};

const Prepared& prepared(Size size) {
    static std::map<Size, Prepared> made;
    Prepared& p = made[size];
    if (p.ready) return p;
    const fs::path root = fs::path(KOKORO_PROGRAM_CACHE);
    const std::string key =
        writerKey(sizeName(size), VOCALITH_SOURCE_DIR,
                  {"tools/programkit/kokoro/KokoroNetworkWriter.hpp", "tools/programkit/kokoro/KokoroNetworkWriter.cpp",
                   "tools/programkit/ProgramBuilder.hpp", "tools/programkit/ProgramBundleWriter.hpp",
                   "tools/programkit/ProgramBundleWriter.cpp", "tools/programkit/tools/KokoroNetworkWriterMain.cpp"},
                  "");
    const fs::path home = cachedProgramFolder(root, key, sizeName(size), KOKORO_NETWORK_WRITER, "models", {});
    p.folder = home / "models";
    p.manifest = home / "manifest.json";
    p.bundleMiB = mebibytesUnder(p.folder);
    p.ready = true;
    return p;
}

struct Sides {
    json ours, torch;
};

// Both sides on `cpus` CPUs; the peer replays the stages ours recorded.
Sides run(const Prepared& p, int cpus, int64_t tokens) {
    const std::string n = std::to_string(cpus);
    const fs::path record = p.folder.parent_path() / ("stages-" + n);
    Sides sides;
    sides.ours = lastLine(
        benchpeer::peerOutput({self(), "--measure", p.folder.string(), std::to_string(tokens), record.string()},
                              threadEnvironment(cpus), cpus));
    if (sides.ours.is_null()) return sides;
    sides.torch = torchPeerLine({KOKORO_TORCH_PEER, p.folder.string(), p.manifest.string(), n, record.string()},
                                threadEnvironment(cpus), cpus);
    return sides;
}

const std::vector<std::string>& stageNames() {
    static const std::vector<std::string> names{"albert", "postAlbert", "alignment", "prosody",
                                                "noise",  "vocoder",    "tail"};
    return names;
}

void BM_KokoroProgram(benchmark::State& state, Size size, int cpus, int64_t tokens) {
    const Prepared* prepare = preparedOrSkip(state, [size]() -> const Prepared& { return prepared(size); });
    if (prepare == nullptr) return;
    const bool cold = dropPageCache();
    const Sides sides = run(*prepare, cpus, tokens);
    const json& ours = sides.ours;
    const json& torch = sides.torch;
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    for (auto _ : state) state.SetIterationTime(figure(ours, "synth_s"));
    auto& c = state.counters;
    c["audio_s"] = figure(ours, "audio_s");
    c["frames"] = figure(ours, "frames");
    c["rtf"] = figure(ours, "synth_s") / figure(ours, "audio_s");
    c["first_audio_s"] = figure(ours, "first_audio_s");
    c["first_x_warm"] = figure(ours, "first_audio_s") / figure(ours, "synth_s");
    c["first_peak_MiB"] = figure(ours, "first_peak_rss_mib");
    double oursSum = 0, torchSum = 0;
    for (const auto& name : stageNames()) {
        const double mine = figure(ours["stages_ms"], name.c_str());
        c[name + "_ms"] = mine;
        oursSum += mine;
        if (torch.is_null()) continue;
        const double theirs = figure(torch["stages_ms"], name.c_str());
        c[name + "_torch_ms"] = theirs;
        c[name + "_diff"] = figure(torch["diffs"], name.c_str());
        torchSum += theirs;
    }
    if (!torch.is_null()) {
        c["torch_ms"] = torchSum;
        c["x_torch"] = oursSum / torchSum;
    }
    loadCounters(state, ours, torch, cold, prepare->bundleMiB);
}

// The small size's stages against the peer's, before anything is timed.
bool agreesWithPeer() {
    const Sides sides = run(prepared(Size::small), 1, kSmallTokens);
    if (sides.ours.is_null() || sides.torch.is_null()) {
        std::cerr << "agreement: a side did not run" << std::endl;
        return false;
    }
    bool agrees = true;
    for (const auto& name : stageNames()) {
        const double diff = figure(sides.torch["diffs"], name.c_str());
        const double median = figure(sides.torch["medians"], name.c_str());
        std::cerr << "agreement of the small " << name << " with PyTorch: within " << diff << " (median " << median
                  << ") of the largest output" << std::endl;
        agrees = agrees && (name == "noise" ? median <= kNoiseMedianAgreement : diff <= kAgreement);
    }
    return agrees;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--measure")
        return measuring(argv[2], [&] {
            const int64_t tokens = std::stoll(argv[3]);
            if (tokens < 2 || tokens > 512) throw std::invalid_argument("tokens outside 2 … 512");
            return measure(argv[2], tokens, argv[4]);
        });
    if (!agreementHeld(agreesWithPeer, "the small Kokoro stages disagree with their PyTorch peer", "the small stages"))
        return 1;
    for (const int n : risingCounts({1, platform::processCpuCount()}))
        registerRow("BM_KokoroProgram/full/cpus:" + std::to_string(n), BM_KokoroProgram, Size::full, n,
                    kSentenceTokens);
    return runRows(argc, argv);
}
