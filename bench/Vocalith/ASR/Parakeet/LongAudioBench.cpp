// Long audio through the chunk processor over the Parakeet kit's v3 programs
// (tools/programkit/parakeet/ParakeetProgramWriter.hpp), which hear frame-coded audio as its script
// at next to no cost of their own: what is timed is the engine's work and the runtime's calls.
//   LongAudioPool/<workers>: 10 minutes of words; wall time per pass, the speed-up over one worker
//     and whether the text equals the one-worker text.
//   DiskBackedPeakMemory/<minutes>: a float WAV (converted to a temporary file) through
//     transcribeDiskBacked; the growth of anonymous memory (RssAnon + VmSwap), sampled every 2 ms
//     during the pass, against the memory of one window of samples.
//   InMemoryPeakMemory/<minutes>: the same words held in memory through transcribe; the growth of
//     anonymous memory during the pass against the caller's array.
//   EngineWindow: the engine's work for one live window of v3 (8,192 pieces): the window against
//     the stream's tokens, its result, text, trailing word and stable count, as the sliding-window
//     recogniser asks for them; time per window.
//   LongAudioPerWindow: two minutes in memory through one worker; time per model window.
// The network's own share of a window, and the pool over CPUs with it, is vocalith_parakeet_program_bench's.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"
#include "tools/programkit/parakeet/ParakeetProgramWriter.hpp"
#include "tools/programkit/parakeet/ParakeetVocabulary.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <thread>

namespace {

using namespace vocalith;
using namespace programkit::parakeet;
namespace fs = std::filesystem;

fs::path scratch() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "long-audio-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

// One four-frame word every seven frames, codes cycling through ten words.
std::vector<float> words(int64_t minutes) {
    const int64_t frames = minutes * 60 * 16000 / kFrameSamples;
    std::vector<int> codes(size_t(frames), kSilence);
    for (int64_t f = 3; f + 8 < frames; f += 7)
        for (int k = 0; k < 4; ++k) codes[size_t(f + k)] = int((f / 7) % 10);
    return renderFrames(codes);
}

// The v3 programs and vocabulary, written once.
const fs::path& models() {
    static const fs::path folder = [] {
        const fs::path made = scratch() / "models";
        const ParakeetProgramOptions options;
        writeParakeetProgramBundles(made, options);
        std::ofstream(made / fileNames(options.version, options.precision).vocabulary)
            << nlohmann::json(parakeetVocabulary(blankId(options.version))).dump();
        return made;
    }();
    return folder;
}

std::shared_ptr<AsrManager> engine(int workers) {
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    return AsrManager::make(config, AsrModels::loadLocal(models(), AsrModelVersion::v3));
}

void LongAudioPool(benchmark::State& state) {
    static const std::vector<float> audio = words(10);
    static std::map<int, double> seconds;
    static std::string reference;
    const int workers = int(state.range(0));
    auto asr = engine(workers);
    std::string text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        TdtDecoderState decoderState(2);
        text = asr->transcribe(audio, decoderState).text;
        seconds[workers] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (workers == 1) reference = text;
    state.counters["windows"] = double(int64_t(audio.size()) / 207360 + 1);
    state.counters["speedup"] = seconds.contains(1) ? seconds[1] / seconds[workers] : 0.0;
    state.counters["sameText"] = text == reference && !text.empty() ? 1 : 0;
}
BENCHMARK(LongAudioPool)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The growth of anonymous memory while `pass` runs, sampled every 2 ms.
template <class Pass>
double peakGrowthDuring(Pass&& pass) {
    const uint64_t baseline = SystemInfo::currentPhysicalFootprintBytes().value_or(0);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{baseline};
    std::jthread sampler([&] {
        while (!done) {
            const uint64_t now = SystemInfo::currentPhysicalFootprintBytes().value_or(0);
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    pass();
    done = true;
    sampler.join();
    return double(peak.load() - baseline);
}

void InMemoryPeakMemory(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    std::vector<float> audio;
    for (int64_t m = 0; m < minutes; ++m) {
        const std::vector<float> minute = words(1);
        audio.insert(audio.end(), minute.begin(), minute.end());
    }
    auto asr = engine(4);
    {
        // What a first pass leaves behind (worker threads, model arrays) is not the array's.
        TdtDecoderState warmUp(2);
        benchmark::DoNotOptimize(asr->transcribe(words(1), warmUp).text);
    }
    double peakGrowth = 0;
    for (auto _ : state) {
        peakGrowth = peakGrowthDuring([&] {
            TdtDecoderState decoderState(2);
            benchmark::DoNotOptimize(asr->transcribe(audio, decoderState).text);
        });
    }
    const double arrayBytes = double(audio.size() * sizeof(float));
    state.counters["peakGrowthMB"] = peakGrowth / 1e6;
    state.counters["arrayMB"] = arrayBytes / 1e6;
    state.counters["ofArray"] = peakGrowth / arrayBytes;
}
BENCHMARK(InMemoryPeakMemory)->Arg(10)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void DiskBackedPeakMemory(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    const fs::path wav = scratch() / ("float-" + std::to_string(minutes) + ".wav");
    if (!fs::exists(wav)) {
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        if (!file) std::abort();
        for (int64_t m = 0; m < minutes; ++m) {
            const std::vector<float> minute = words(1);
            sf_write_float(file, minute.data(), sf_count_t(minute.size()));
        }
        sf_close(file);
    }
    auto asr = engine(4);
    double peakGrowth = 0;
    for (auto _ : state) {
        peakGrowth = peakGrowthDuring([&] {
            TdtDecoderState decoderState(2);
            benchmark::DoNotOptimize(asr->transcribeDiskBacked(wav, decoderState).text);
        });
    }
    state.counters["peakGrowthMB"] = peakGrowth / 1e6;
    state.counters["windowsOfSamples"] = peakGrowth / (240000.0 * sizeof(float));
    state.counters["fileMB"] = double(fs::file_size(wav)) / 1e6;
}
BENCHMARK(DiskBackedPeakMemory)->Arg(10)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void EngineWindow(benchmark::State& state) {
    auto asr = engine(1);
    const std::vector<float> audio = words(1);
    const std::vector<float> window(audio.begin(), audio.begin() + 240000);
    // What the stream holds before this window: one window's words.
    TdtDecoderState first(2);
    const AsrManager::ChunkResult before = asr->transcribeChunk(window, first, {}, std::nullopt, 0, false);
    const std::vector<int> previous(before.tokens.begin(), before.tokens.end());
    const std::vector<int64_t> previousFrames = before.timestamps;
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        const AsrManager::ChunkResult chunk =
            asr->transcribeChunk(window, decoderState, previous, previousFrames, 0, false);
        const std::vector<int> tokens(chunk.tokens.begin(), chunk.tokens.end());
        const ASRResult result =
            asr->processTranscriptionResult(tokens, chunk.timestamps, chunk.confidences, {}, 0, 240000, 0);
        benchmark::DoNotOptimize(result.text);
        benchmark::DoNotOptimize(asr->convertTokensToText(previous));
        benchmark::DoNotOptimize(asr->trailingWordText(previous));
        benchmark::DoNotOptimize(asr->stableStreamingTokenCount(previous));
        benchmark::DoNotOptimize(asr->isAvailable());
    }
    state.counters["tokens"] = double(before.tokens.size());
}
BENCHMARK(EngineWindow)->UseRealTime()->Unit(benchmark::kMicrosecond);

void LongAudioPerWindow(benchmark::State& state) {
    static const std::vector<float> audio = words(2);
    auto asr = engine(1);
    const double windows = double(int64_t(audio.size()) / 207360 + 1);
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        benchmark::DoNotOptimize(asr->transcribe(audio, decoderState).text);
    }
    state.counters["perWindowMs"] =
        benchmark::Counter(windows / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(LongAudioPerWindow)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
