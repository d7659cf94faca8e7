// The Parakeet TDT v3 batch recogniser (int8 encoder) as ML programs of random weights at the
// published size (about 0.6 B weights: 24 conformer layers of width 1024, a 2 × 640 LSTM, 8192
// tokens), run through the runtime by the engine's own batch path (or the sidecar's sliding-window
// recogniser over it) over 60 s of a speech-like signal; beside it PyTorch runs the same encoder
// from the same weight files on the same features (bench/Vocalith/ASR/parakeet_torch_peer.py).
//
// First, before any row, the agreement step: the small folder's encoder (one layer) on one window's
// features declared valid for 12 s of it, ours against PyTorch in float64; the run ends with status 1
// when they differ.
//
// Each row (a configuration, a number of CPUs) runs both sides in processes of their own bound to
// that many CPUs, so that the runtime's pool, the matrix libraries and each peak resident size are
// theirs. Ours: the folder loaded twice (first cold, when root may drop the page cache, then warm)
// as loadLocal does, with no configuration or with the sidecar's; with none, AsrManager::transcribe
// over the 60 s (the chunk processor: 15 s windows through the encoder's "main" function, the
// engine's parallel windows and seam repair included); with the sidecar's, what the sidecar runs
// when it runs Parakeet: the sliding-window recogniser made with the sidecar's settings (windows of
// 2 + 5 + 2 s every 5 s) over models of the configuration its loader ends with, streamed the 60 s
// in 100 ms buffers as fast as it takes them, timed to its final text; the peak resident size so
// far; then the encoder alone on the first window's features, once to warm up and then once per
// window the transcription planned, as the peer times it.
// Counters: rtf (the transcription's time over the audio's), windows, enc_ms (encoder alone per
// 15 s window) and enc_s (times the batch path's windows: the encoder's share of the 60 s) beside
// torch_enc_ms and enc_x_torch, pre_ms (the front end per window), tokens (the batch path's), the
// loads, peak_MiB against bundle_MiB (the files the engine loads) and PyTorch's peak.
// The folders are written once into the build tree and kept until the writer's sources change.
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "bench/Vocalith/Shared/ProgramBench.hpp"
#include "platform/concurrency/WorkerPool.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using namespace benchprogram;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kAudioSeconds = 60;
constexpr int64_t kWindowSamples = 240000;
// Ours against float64 PyTorch on the small encoder: the largest difference over the largest value.
// The two compute the same fp16 rounding points; between them ours is float32.
constexpr double kAgreement = 1e-3;
// The valid mel frames of the agreement step: short of the window and no multiple of 8, so that the
// masked keys and the rounding up of the encoder's length both count.
constexpr int64_t kAgreementMelFrames = 1203;

enum class ParakeetProgramSize { small, full };

const char* sizeName(ParakeetProgramSize size) { return size == ParakeetProgramSize::full ? "full" : "small"; }

std::vector<float> firstWindow(const std::vector<float>& samples) {
    return {samples.begin(), samples.begin() + std::min<int64_t>(kWindowSamples, std::ssize(samples))};
}

// ---- The measuring process -------------------------------------------------------------------

// The configurations a row loads the models with: none, or the one the sidecar's loader ends with
// (it passes none, which the engine resolves to its own default, AsrModels::defaultConfiguration).
// With the sidecar's, the row runs the sidecar's recogniser: the sliding windows of its settings.
enum class Configuration { none, sidecar };

const char* configurationName(Configuration c) { return c == Configuration::sidecar ? "sidecar" : "none"; }

std::optional<coreml::MLModelConfiguration> configurationOf(Configuration c) {
    if (c == Configuration::none) return std::nullopt;
    return AsrModels::defaultConfiguration();
}

// The sliding windows the sidecar's recogniser is made with.
SlidingWindowAsrConfig sidecarWindows() {
    const auto c = tandu::SlidingWindowAsrConfig::defaults();
    return SlidingWindowAsrConfig(c.chunkSeconds, c.hypothesisChunkSeconds, c.leftContextSeconds, c.rightContextSeconds,
                                  c.minContextForConfirmation, c.confirmationThreshold, std::nullopt, std::nullopt);
}

// What a row loads: the models, and over them the batch engine (no configuration) or the sidecar's
// recogniser.
struct Loaded {
    AsrModels models;
    std::shared_ptr<AsrManager> engine;
    std::shared_ptr<SlidingWindowAsrManager> recogniser;
};

// The sidecar's recogniser streamed the signal in 100 ms buffers as fast as it takes them, as its
// capture queue hands them over; the seconds from the first buffer to the final text, and the
// windows it published.
std::pair<double, int> streamed(SlidingWindowAsrManager& recogniser, const std::vector<float>& samples) {
    std::atomic<int> windows{0};
    const auto updates = recogniser.transcriptionUpdates();
    // Until the stream ends with the final text, or is stopped (a cancellation) when finishing fails.
    std::jthread reader([&windows, updates](std::stop_token stop) {
        try {
            while (updates->next(stop)) ++windows;
        } catch (const std::exception&) {}
    });
    recogniser.startStreaming(AudioSource::microphone);
    const std::size_t slice = kSampleRate / 10;
    const auto began = Clock::now();
    for (std::size_t at = 0; at < samples.size(); at += slice)
        recogniser.streamAudio(*bufferOf(std::span(samples).subspan(at, std::min(slice, samples.size() - at))));
    recogniser.finish();
    const double seconds = secondsSince(began);
    reader.join();
    return {seconds, windows.load()};
}

// Loads the folder as loadLocal does (timed twice: first, then again warm), transcribes the signal
// (the engine's batch path, or with the sidecar's configuration its recogniser) and prints the
// figures as one JSON line.
int measure(const fs::path& folder, Configuration configuration) {
    const auto samples = speechLikeSignal(kAudioSeconds);
    const auto load = [&] {
        const auto start = Clock::now();
        auto loaded = std::make_unique<Loaded>();
        loaded->models = AsrModels::loadLocal(folder, AsrModelVersion::v3, configurationOf(configuration),
                                              ParakeetEncoderPrecision::int8);
        if (configuration == Configuration::sidecar) {
            loaded->recogniser = SlidingWindowAsrManager::make(sidecarWindows());
            loaded->recogniser->loadModels(loaded->models);
        } else {
            loaded->engine = AsrManager::make(ASRConfig{}, loaded->models);
        }
        return std::pair{std::move(loaded), secondsSince(start)};
    };
    json out;
    const auto loaded = loadedTwice(out, load);
    out["audio_s"] = static_cast<double>(samples.size()) / kSampleRate;
    int windowCount = 0;
    if (loaded->recogniser) {
        const auto [seconds, windows] = streamed(*loaded->recogniser, samples);
        out["transcribe_s"] = seconds;
        windowCount = windows;
    } else {
        std::atomic<int> windows{0};
        loaded->engine->setWindowHandler([&](const AsrManager::WindowProgress&) { ++windows; });
        TdtDecoderState state = TdtDecoderState::make(loaded->engine->decoderLayerCount());
        const auto began = Clock::now();
        const ASRResult result = loaded->engine->transcribe(samples, state);
        out["transcribe_s"] = secondsSince(began);
        out["tokens"] = result.tokenTimings ? result.tokenTimings->size() : 0;
        windowCount = windows.load();
    }
    out["windows"] = windowCount;
    recordPeak(out);

    // The front end and the encoder alone on the first window, as the engine feeds them.
    const auto engine =
        loaded->engine ? loaded->engine : AsrManager::make(sidecarWindows().asrConfig(), loaded->models);
    const auto preprocessor = engine->preprocessorModel();
    const auto encoder = engine->encoderModel();
    const auto input = engine->preparePreprocessorInput(firstWindow(samples), std::nullopt);
    const auto preStart = Clock::now();
    const std::shared_ptr<const coreml::MLFeatureProvider> mel = preprocessor->prediction(*input);
    out["preprocessor_ms_per_window"] = milliseconds(Clock::now() - preStart);
    const auto encoderInput = engine->prepareEncoderInput(*encoder, mel, *input);
    if (!outputArray(*encoder->prediction(*encoderInput), "encoder"))
        throw std::runtime_error("the encoder returned no encoding");
    const int runs = std::max(1, windowCount);
    const auto encoderStart = Clock::now();
    for (int i = 0; i < runs; ++i) encoder->prediction(*encoderInput);
    out["encoder_ms_per_window"] = milliseconds(Clock::now() - encoderStart) / runs;
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- The benchmark ----------------------------------------------------------------------------

std::string writerKey(ParakeetProgramSize size) {
    return benchprogram::writerKey(
        sizeName(size), VOCALITH_SOURCE_DIR,
        {"tools/programkit/parakeet/ParakeetNetworkWriter.hpp", "tools/programkit/parakeet/ParakeetNetworkWriter.cpp",
         "tools/programkit/SpeechNetworkProgram.hpp", "tools/programkit/SpeechNetworkProgram.cpp",
         "tools/programkit/ProgramBuilder.hpp", "tools/programkit/ProgramBundleWriter.hpp",
         "tools/programkit/ProgramBundleWriter.cpp", "tools/programkit/tools/ParakeetNetworkWriterMain.cpp"});
}

struct Prepared {
    fs::path home, folder, manifest, features;
    int64_t melLength = 0;
    double bundleMiB = 0;  // what the engine loads
};

// A float32 array [1, rows, columns] of any strides, written row-major as the peer reads it.
void writeRowMajor(const coreml::MLMultiArray& array, const fs::path& path) {
    const int64_t rows = array.shape()[1], columns = array.shape()[2];
    const auto& strides = array.strides();
    std::vector<float> flat(static_cast<size_t>(rows * columns));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < columns; ++c)
            flat[static_cast<size_t>(r * columns + c)] = array.dataAs<float>()[r * strides[1] + c * strides[2]];
    writeFloatFile(path, flat);
}

// The engine's features of the signal's first window as the peer reads them: float32 [mels,
// frames] row-major, from the folder's own front end; returns the valid frames.
int64_t writeFeatures(const fs::path& folder, const fs::path& path) {
    const auto preprocessor = coreml::MLModel::load(folder / kPreprocessorFile);
    const auto window = firstWindow(speechLikeSignal(kAudioSeconds));
    auto audio = coreml::MLMultiArray::make({1, kWindowSamples}, coreml::MLMultiArrayDataType::float32);
    std::copy(window.begin(), window.end(), audio->dataAs<float>());
    const auto output = preprocessor->prediction(coreml::MLDictionaryFeatureProvider(
        {{"audio_signal", arrayValue(audio)}, {"audio_length", arrayValue(int32Array({1}, std::ssize(window)))}}));
    const auto mel = outputArray(*output, "mel");
    const auto length = outputArray(*output, "mel_length");
    if (!mel || !length || mel->shape().size() != 3 || mel->dataType() != coreml::MLMultiArrayDataType::float32)
        throw std::runtime_error("the front end returned no float32 mel");
    writeRowMajor(*mel, path);
    return static_cast<int64_t>(length->valueAt(int64_t{0}));
}

const Prepared& prepared(ParakeetProgramSize size) {
    static std::map<ParakeetProgramSize, Prepared> made;
    if (const auto found = made.find(size); found != made.end()) return found->second;
    Prepared p;
    p.home = cachedProgramFolder(PARAKEET_PROGRAM_CACHE, writerKey(size), sizeName(size), PARAKEET_NETWORK_WRITER);
    p.folder = p.home / "program";
    p.manifest = p.home / "manifest.json";
    p.features = p.home / "features-window0.f32";
    p.melLength = writeFeatures(p.folder, p.features);
    const auto names = fileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    for (const std::string& file :
         {std::string(kPreprocessorFile), names.encoder, names.decoder, names.joint, names.vocabulary})
        p.bundleMiB += mebibytesUnder(p.folder / file);
    return made.emplace(size, std::move(p)).first->second;
}

// The agreement step: the small encoder on the first window's features, ours and PyTorch's in
// float64, compared element by element. False (after saying why) when they differ or cannot run.
bool encodersAgree() {
    try {
        const Prepared& p = prepared(ParakeetProgramSize::small);
        const auto names = fileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
        const auto encoder = coreml::MLModel::load(p.folder / names.encoder);
        std::ifstream in(p.features, std::ios::binary);
        const int64_t rows = 128, frames = static_cast<int64_t>(kWindowSamples / 160 + 1);
        auto mel = coreml::MLMultiArray::make({1, rows, frames}, coreml::MLMultiArrayDataType::float32);
        in.read(reinterpret_cast<char*>(mel->dataAs<float>()), static_cast<std::streamsize>(mel->count() * 4));
        if (!in) throw std::runtime_error("cannot read " + p.features.string());
        const auto output = encoder->prediction(coreml::MLDictionaryFeatureProvider(
            {{"mel", arrayValue(mel)}, {"mel_length", arrayValue(int32Array({1}, kAgreementMelFrames))}}));
        const auto encoded = outputArray(*output, "encoder");
        if (!encoded || encoded->shape().size() != 3) throw std::runtime_error("the encoder returned no encoding");
        const fs::path ours = p.home / "ours-encoder.f32";
        writeRowMajor(*encoded, ours);
        const json torch = torchPeerLine({PARAKEET_TORCH_PEER, "--compare", p.folder.string(), p.manifest.string(),
                                          p.features.string(), std::to_string(kAgreementMelFrames), ours.string()},
                                         threadEnvironment(1));
        const double difference = figure(torch, "max_abs_difference"), reference = figure(torch, "max_abs_reference");
        std::cerr << "agreement of the small encoder with PyTorch (float64): largest difference " << difference
                  << " of largest value " << reference << std::endl;
        if (!(difference <= kAgreement * std::max(1.0, reference))) {
            std::cerr << "THE ENCODER AND ITS PYTORCH PEER DISAGREE (or the peer did not run: scripts/bench installs "
                         "python3-torch)"
                      << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "the agreement step failed: " << e.what() << std::endl;
        return false;
    }
}

void BM_ParakeetProgram(benchmark::State& state, Configuration configuration, int cpus) {
    const Prepared* prepare =
        preparedOrSkip(state, []() -> const Prepared& { return prepared(ParakeetProgramSize::full); });
    if (prepare == nullptr) return;
    const Prepared& p = *prepare;
    const std::vector<std::string> threads = threadEnvironment(cpus);
    const bool cold = dropPageCache();
    const json ours = lastLine(benchpeer::peerOutput(
        {self(), "--measure", p.folder.string(), configurationName(configuration)}, threads, cpus));
    if (ours.is_null()) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    const double windows = figure(ours, "windows");
    const json torch = torchPeerLine(
        {PARAKEET_TORCH_PEER, p.folder.string(), p.manifest.string(), std::to_string(cpus),
         std::to_string(static_cast<int>(std::max(1.0, windows))), p.features.string(), std::to_string(p.melLength)},
        threads, cpus);
    for (auto _ : state) state.SetIterationTime(figure(ours, "transcribe_s"));

    auto& c = state.counters;
    c["rtf"] = figure(ours, "transcribe_s") / figure(ours, "audio_s");
    c["windows"] = windows;
    if (ours.contains("tokens")) c["tokens"] = figure(ours, "tokens");
    c["pre_ms"] = figure(ours, "preprocessor_ms_per_window");
    c["enc_ms"] = figure(ours, "encoder_ms_per_window");
    if (configuration == Configuration::none) c["enc_s"] = figure(ours, "encoder_ms_per_window") * windows / 1000;
    if (!torch.is_null()) {
        c["torch_enc_ms"] = figure(torch, "encoder_ms_per_window");
        c["enc_x_torch"] = figure(ours, "encoder_ms_per_window") / figure(torch, "encoder_ms_per_window");
    }
    loadCounters(state, ours, torch, cold, p.bundleMiB);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measuring(argv[2], [&] {
            return measure(argv[2], std::string(argv[3]) == "sidecar" ? Configuration::sidecar : Configuration::none);
        });
    if (!encodersAgree()) return 1;
    for (const auto configuration : {Configuration::none, Configuration::sidecar})
        for (const int cpus : risingCounts({1, platform::processCpuCount()}))
            registerRow("BM_ParakeetProgram/full/config:" + std::string(configurationName(configuration)) +
                            "/cpus:" + std::to_string(cpus),
                        BM_ParakeetProgram, configuration, cpus);
    return runRows(argc, argv);
}
