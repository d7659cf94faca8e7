// The de-esser on synthesised speech at 24 kHz beside sox's treble shelf (the same filter, run by
// the sox command-line tool as an external process on a float WAV file): in memory, and file to
// file through libsndfile as sox does it. Then the phoneme chunker on 1 and 4 MB of phonemes, of
// words, of one endless word and of blanks: its cost must grow linearly with the text.
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileWriter.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr double kRate = 24000;
constexpr double kSeconds = 60;

std::vector<float> synthesisedSpeechLike() {
    const auto n = static_cast<std::size_t>(kRate * kSeconds);
    std::vector<float> x(n);
    std::uint32_t seed = 11;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = double(i) / kRate;
        x[i] = float(
            0.3 * std::sin(2 * std::numbers::pi * 180 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)) +
            0.05 * std::sin(2 * std::numbers::pi * 7000 * t) + (double(seed >> 8) / double(1u << 24) - 0.5) * 0.04);
    }
    return x;
}

platform::AudioFormat monoFloat() {
    return *platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, kRate, 1, false);
}

void writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
    const auto format = monoFloat();
    auto buffer = platform::PcmBuffer::make(format, static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    platform::AudioFileWriter writer(path, format);
    writer.write(*buffer);
}

std::vector<float> readWav(const std::filesystem::path& path) {
    platform::AudioFile file(path);
    auto buffer = platform::PcmBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
    file.read(*buffer, static_cast<std::uint32_t>(file.length()));
    return std::vector<float>(buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
}

// The input file, in a folder removed when the program ends.
const std::filesystem::path& inputFile() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("vocalith-deess-bench-" + std::to_string(::getpid()));
        Folder() {
            std::filesystem::create_directories(path);
            writeWav(path / "in.wav", synthesisedSpeechLike());
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    static const std::filesystem::path file = folder.path / "in.wav";
    return file;
}

void reportRealtime(benchmark::State& state) {
    state.counters["x realtime"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DeEssInMemory(benchmark::State& state) {
    const std::vector<float> audio = synthesisedSpeechLike();
    std::vector<float> work(audio.size());
    for (auto _ : state) {
        work = audio;
        vocalith::AudioPostProcessor::deEss(work, float(kRate), 6000, -3);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(int64_t(audio.size()) * state.iterations());
    reportRealtime(state);
}
BENCHMARK(BM_DeEssInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DeEssFileToFile(benchmark::State& state) {
    const auto out = inputFile().parent_path() / "ours.wav";
    for (auto _ : state) {
        std::vector<float> audio = readWav(inputFile());
        vocalith::AudioPostProcessor::deEss(audio, float(kRate), 6000, -3);
        writeWav(out, audio);
    }
    reportRealtime(state);
}
BENCHMARK(BM_DeEssFileToFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// sox -V1 in.wav out.wav treble -3 6000 0.707q, the process started and awaited each time; with
// argument 0 the same copy without the effect, so that the difference is sox's filter alone.
void BM_SoxTrebleFileToFile(benchmark::State& state) {
    const std::string out = (inputFile().parent_path() / "sox.wav").string();
    std::vector<std::string> args{"sox", "-V1", inputFile().string(), out};
    if (state.range(0) != 0) args.insert(args.end(), {"treble", "-3", "6000", "0.707q"});
    state.SetLabel(state.range(0) != 0 ? "treble" : "copy only");
    benchpeer::timePeerProcess(state, std::move(args), "sox is not installed (scripts/setup installs it)");
    reportRealtime(state);
}
BENCHMARK(BM_SoxTrebleFileToFile)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// range(0): 0 IPA words, 1 one endless word, 2 only blanks; range(1): megabytes; range(2): scalar mode.
void BM_ChunkPhonemes(benchmark::State& state) {
    const std::size_t bytes = std::size_t(state.range(1)) << 20;
    std::string text;
    text.reserve(bytes + 16);
    const char* piece = state.range(0) == 0   ? "h\u0259\u02C8lo\u028A w\u025D\u02D0ld, "
                        : state.range(0) == 1 ? "\u0259"
                                              : " ";
    while (text.size() < bytes) text += piece;
    std::size_t chunks = 0;
    for (auto _ : state) chunks = vocalith::PhonemeChunker::chunk(text, 510, state.range(2) != 0).size();
    state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
    state.counters["chunks"] = double(chunks);
    state.SetLabel(std::string(state.range(0) == 0   ? "words"
                               : state.range(0) == 1 ? "one word"
                                                     : "blanks") +
                   (state.range(2) != 0 ? ", scalars" : ", characters"));
}
BENCHMARK(BM_ChunkPhonemes)->ArgsProduct({{0, 1, 2}, {1, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
