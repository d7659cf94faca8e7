// `--aec-process` on a 60 s 48 kHz pair written to files (system audio: noise shaped like speech
// bursts; microphone: the system audio at half level 40 ms later with a short room tail, and from
// 40 s a near-end voice): real-time factor of the whole mode (reading, resampling, echo engine,
// writing) and ERLE over the echo-only stretch 20-40 s. Peer in the same run, when speexdsp is
// installed: the Speex echo canceller (16-bit 160-sample frames, tail 4096) on the same files
// read at 16 kHz.
#include "platform/audio/AudioFileWriter.hpp"
#include "sidecar/Sources/AudioTapCLI/OfflineEchoModes.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <vector>

#ifdef AUDIOTAP_BENCH_SPEEXDSP
#include <speex/speex_echo.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000;
constexpr double kSeconds = 60;

struct Pair {
    harness::TempFolder folder{"echo-bench"};
    std::filesystem::path mic, system;
};

// The first call makes the signals and writes both files; later calls return the same pair, so
// both benchmarks work on identical audio. The lambda reaches p without a capture because p is
// static, and p is declared first so that it exists when the lambda fills it.
const Pair& files() {
    static Pair p;
    static const bool written = [] {
        const auto n = static_cast<std::size_t>(kRate * kSeconds);
        std::vector<float> system = harness::whiteNoise(n, 0.15, 1);
        // Bursts of 0.6 s out of every second, like speech turns.
        for (std::size_t i = 0; i < n; ++i)
            if (std::fmod(static_cast<double>(i) / kRate, 1.0) > 0.6) system[i] *= 0.05f;
        std::vector<float> mic(n, 0.0f);
        const std::size_t delay = 1920;  // 40 ms
        // Starting at the delay keeps i - delay from wrapping below zero, as the indices are
        // unsigned; the two checks below do the same for the tail. The tail taps lie 480 and 1440
        // samples after the main echo, 10 and 30 ms.
        for (std::size_t i = delay; i < n; ++i) {
            mic[i] = 0.5f * system[i - delay];
            if (i >= delay + 480) mic[i] += 0.15f * system[i - delay - 480];
            if (i >= delay + 1440) mic[i] += 0.05f * system[i - delay - 1440];
        }
        const auto voice = harness::sine(220, kRate, n, 0.1);
        for (std::size_t i = static_cast<std::size_t>(40 * kRate); i < n; ++i) mic[i] += voice[i];
        const auto write = [&](const std::filesystem::path& path, const std::vector<float>& samples) {
            const auto buffer = harness::planarBuffer(kRate, {samples});
            platform::AudioFileWriter(path, buffer->format()).write(*buffer);
        };
        p.mic = p.folder / "mic.wav";
        p.system = p.folder / "system.wav";
        write(p.mic, mic);
        write(p.system, system);
        return true;
    }();
    (void)written;
    return p;
}

// Sum of squares between two times in seconds, for audio at 16 kHz only: 20 to 40 s covers samples
// 320000 up to 640000. The end is cut to the length of x, so a shorter output adds fewer samples.
double energy(const std::vector<float>& x, double from, double to) {
    double sum = 0;
    const auto end = std::min(x.size(), static_cast<std::size_t>(to * 16000));
    for (auto i = static_cast<std::size_t>(from * 16000); i < end; ++i) sum += double(x[i]) * x[i];
    return sum;
}

void reportErle(benchmark::State& state, const std::vector<float>& output) {
    const auto mic = tandu::loadMono(files().mic, 16000);
    // Microphone over output: an output with a hundredth of the energy reads 20 dB.
    state.counters["erle_db_20_40s"] = 10 * std::log10(energy(*mic, 20, 40) / energy(output, 20, 40));
    // The ratio is turned round here, so 0 dB means the energy is unchanged. The microphone still
    // carries echo in this stretch, so removing that echo also lowers the figure.
    state.counters["near_end_kept_db_45_60s"] = 10 * std::log10(energy(output, 45, 60) / energy(*mic, 45, 60));
}

void aecProcessMode(benchmark::State& state) {
    // Fetched before the clock starts, so that making the files never counts towards the mode's
    // time.
    const Pair& pair = files();
    const auto out = pair.folder / "clean.wav";
    const tandu::OfflineModeOutput quiet{[](std::string_view) {}, [](std::string_view) {}};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (tandu::runAECProcess(pair.mic, pair.system, out, quiet) != 0) state.SkipWithError("--aec-process failed");
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Processing time over audio time: 3 s for the 60 s pair gives 0.05, and lower is faster.
    state.counters["rtf"] = seconds / kSeconds;
    reportErle(state, *tandu::loadMono(out, 16000));
}
BENCHMARK(aecProcessMode)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef AUDIOTAP_BENCH_SPEEXDSP
// Both files are read and resampled before the clock starts, so this rtf covers the canceller and
// the sample conversion, while that of aecProcessMode includes file work as well.
void speexEchoOnTheSameFiles(benchmark::State& state) {
    const auto mic = tandu::loadMono(files().mic, 16000);
    const auto system = tandu::loadMono(files().system, 16000);
    constexpr int kFrame = 160;
    std::vector<float> output;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // A new canceller per iteration starts unadapted. At 16 kHz a frame of 160 samples lasts
        // 10 ms and the tail of 4096 spans 256 ms.
        SpeexEchoState* echo = speex_echo_state_init(kFrame, 4096);
        int rate = 16000;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        // Clamping comes before the cast because 1.0 scales to 32768, one more than 16 bits can
        // hold; it becomes 32767.
        const auto toS16 = [](float v) {
            return static_cast<spx_int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
        };
        std::vector<spx_int16_t> far(kFrame), near(kFrame), out(kFrame);
        // Whole frames of the shorter signal only; a remainder under 160 samples is dropped.
        const std::size_t frames = std::min(mic->size(), system->size()) / kFrame;
        output.assign(frames * kFrame, 0.0f);
        for (std::size_t k = 0; k < frames; ++k) {
            for (int i = 0; i < kFrame; ++i) {
                far[i] = toS16((*system)[k * kFrame + i]);
                near[i] = toS16((*mic)[k * kFrame + i]);
            }
            // The microphone frame goes before the played one. Both have the same type, so the
            // compiler would not notice a swap.
            speex_echo_cancellation(echo, near.data(), far.data(), out.data());
            // Undoes the scaling of toS16, so that reportErle compares energies on the same scale
            // as the microphone file.
            for (int i = 0; i < kFrame; ++i) output[k * kFrame + i] = out[i] / 32768.0f;
        }
        speex_echo_state_destroy(echo);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["rtf"] = seconds / kSeconds;
    reportErle(state, output);
}
BENCHMARK(speexEchoOnTheSameFiles)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
