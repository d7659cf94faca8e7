// Log-mel frames per second on ten minutes of 16 kHz audio (beside a plain real-transform version
// with per-band bin ranges, as the floor to compare with), and 48 kHz → 16 kHz conversion
// throughput of arrays and files, with the sox command-line tool converting the same file as a peer.
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "bench/Vocalith/Shared/PeerProcess.hpp"
#include "platform/accel/RealDFTSetup.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Deterministic test signal: a 220 Hz tone whose level swings at 3 Hz, a quieter 2500 Hz tone and
// faint noise. The seed is fixed, so calls with the same arguments give the same samples and runs
// stay comparable. The peak stays below about 0.41, well inside the 16-bit range when written as
// WAV.
std::vector<float> speechLike(double rate, double seconds) {
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> x(n);
    uint32_t seed = 7;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned wrap-around is the generator's modulus. The top 24 bits, scaled to [0, 1) and
        // centred, give noise within ±0.01.
        seed = seed * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        x[i] = float(
            0.3 * std::sin(2 * std::numbers::pi * 220 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) +
            0.1 * std::sin(2 * std::numbers::pi * 2500 * t) + (double(seed >> 8) / double(1u << 24) - 0.5) * 0.02);
    }
    return x;
}

void BM_LogMelTenMinutes(benchmark::State& state) {
    const std::vector<float> audio = speechLike(16000, 600);
    // Built outside the loop, so setup is not timed. The figures must match the constants in
    // plainLogMel, or the two rows stop measuring the same work.
    vocalith::AudioMelSpectrogram mel(16000, 128, 512, 160, 400);
    int64_t frames = 0;
    for (auto _ : state) {
        const auto result = mel.computeFlatTransposed(audio);
        frames += result.melLength;
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.SetItemsProcessed(frames);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelTenMinutes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same features written plainly: pre-emphasis, centre padding, a Hann window, a real DFT, the
// power spectrum and each band summed over its non-zero bins, frame-major.
std::vector<float> plainLogMel(const std::vector<float>& audio, const vocalith::AudioMelSpectrogram& tables,
                               int64_t& frames) {
    // The bank and window from `tables` are indexed with these sizes, so `tables` must be built
    // with the same FFT, hop and window lengths.
    constexpr std::size_t nFFT = 512, hop = 160, win = 400, half = nFFT / 2, bins = nFFT / 2 + 1;
    const auto& bank = tables.getFilterbank();
    const auto& window = tables.getHannWindow();
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& row : bank) {
        // `last` is one past the final non-zero bin, and 0 means none found yet, so weights in
        // bins 3 to 5 give (3, 6). An all-zero row gives (0, 0) and its sum stays 0.
        std::size_t first = 0, last = 0;
        for (std::size_t k = 0; k < bins; ++k)
            if (row[k] != 0) {
                if (last == 0) first = k;
                last = k + 1;
            }
        ranges.emplace_back(first, last);
    }
    // 256 zeros on either side centre frame t on audio sample t * 160.
    std::vector<float> padded(audio.size() + nFFT, 0.0f);
    // The first sample has no predecessor to subtract, so it is copied; the audio must not be
    // empty.
    padded[half] = audio[0];
    for (std::size_t i = 1; i < audio.size(); ++i) padded[half + i] = audio[i] - 0.97f * audio[i - 1];
    // For ten minutes, (9,600,000 + 512 - 400) / 160 + 1 gives 60,001 frames.
    frames = int64_t((audio.size() + nFFT - win) / hop + 1);
    std::vector<float> out(std::size_t(frames) * bank.size());
    auto dft = platform::vdsp::RealDFTSetup::createForward(nFFT);
    std::vector<float> frame(nFFT), re(bins), im(bins), power(bins);
    // 56 samples each side, so the 400-sample window sits in the middle of the 512-sample frame.
    const std::size_t offset = (nFFT - win) / 2;
    for (std::size_t t = 0; t < std::size_t(frames); ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const std::size_t start = t * hop + offset;
        // The frame count ignores the offset, so the last window may reach up to 56 samples past
        // the padding. The bound stops it there and the rest of the frame stays zero from the
        // fill.
        for (std::size_t i = 0; i < win && start + i < padded.size(); ++i)
            frame[offset + i] = padded[start + i] * window[i];
        dft->execute(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        for (std::size_t m = 0; m < bank.size(); ++m) {
            float sum = 0;
            for (std::size_t k = ranges[m].first; k < ranges[m].second; ++k) sum += bank[m][k] * power[k];
            // The added 2^-24 keeps the logarithm finite: a silent band gives about -16.64.
            out[t * bank.size() + m] = std::log(sum + 0x1p-24f);
        }
    }
    return out;
}

void BM_LogMelTenMinutesPlainFloor(benchmark::State& state) {
    const std::vector<float> audio = speechLike(16000, 600);
    const vocalith::AudioMelSpectrogram tables(16000, 128, 512, 160, 400);
    int64_t frames = 0;
    for (auto _ : state) {
        // plainLogMel overwrites its count on each call, so the total is summed separately.
        int64_t count = 0;
        const auto result = plainLogMel(audio, tables, count);
        frames += count;
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(frames);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelTenMinutesPlainFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Resample48To16Array(benchmark::State& state) {
    const std::vector<float> input = speechLike(48000, 60);
    const vocalith::AudioConverter converter(16000.0);
    for (auto _ : state) benchmark::DoNotOptimize(converter.resample(input, 48000).data());
    // Items are input samples, 2,880,000 per iteration, not the samples produced.
    state.SetItemsProcessed(state.iterations() * int64_t(input.size()));
    // Seconds of audio converted per second of work: at 200 ms an iteration this reads 300.
    state.counters["x realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48To16Array)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One minute of 48 kHz 16-bit mono WAV, written once per run.
const std::filesystem::path& wavFile() {
    // The static initialiser runs on the first call only; later calls return the same path.
    static const std::filesystem::path path = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("vocalith-audio-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::vector<uint8_t> bytes = vocalith::AudioWAV::data(speechLike(48000, 60), 48000, false);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anyone gets its path.
        std::ofstream(dir / "in.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // atexit takes a plain function pointer, so the lambda can capture nothing and rebuilds
        // the folder name from the process id. It must not use `path`, which is destroyed before
        // this handler runs. Removing the folder also clears sox's output.
        std::atexit([] {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("vocalith-audio-bench-" + std::to_string(::getpid())));
        });
        return dir / "in.wav";
    }();
    return path;
}

void BM_Resample48To16File(benchmark::State& state) {
    const vocalith::AudioConverter converter(16000.0);
    for (auto _ : state) benchmark::DoNotOptimize(converter.resampleAudioFile(wavFile()).data());
    state.counters["x realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48To16File)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// sox as an external process: the same file to 16 kHz, with sox's default rate quality ("-h")
// and with its very high quality ("-v").
void BM_Sox48To16File(benchmark::State& state) {
    const std::string quality = state.range(0) == 0 ? "-h" : "-v";
    const std::string in = wavFile().string();
    const std::string out = (wavFile().parent_path() / "out.wav").string();
    // `-r 16000` stands before the output name, so it sets the output's rate, not the input's.
    std::vector<std::string> args{"sox", "-q", in, "-r", "16000", out, "rate", quality};
    benchpeer::timePeerProcess(state, std::move(args), "sox is not installed (scripts/bench installs it)");
    state.SetLabel(quality == "-h" ? "sox rate -h (default)" : "sox rate -v");
    state.counters["x realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
// Manual time is needed because the work happens in a child process, whose CPU time this process's
// own clock would not show.
BENCHMARK(BM_Sox48To16File)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
