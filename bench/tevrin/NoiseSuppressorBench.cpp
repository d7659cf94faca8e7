// The engine's noise suppressor next to the Speex preprocessor's denoiser on the same noisy
// input, at 16 and 48 kHz: processing cost as a real-time factor (CPU seconds per second of
// audio) and the output SNR of both.
#include "tevrin/ns/NoiseSuppressor.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#ifdef TEVRIN_BENCH_SPEEXDSP
#include <speex/speex_preprocess.h>
#endif

namespace {

constexpr double kSeconds = 10.0;

// A voiced-speech stand-in (a 160 Hz harmonic series up to 3.2 kHz, switched on and off every
// 250 ms) in white noise, on the ±1 scale.
struct TestSignal {
    std::vector<float> clean;
    std::vector<float> noisy;
};

const TestSignal& testSignal(int rate) {
    static std::array<TestSignal, 2> signals;
    TestSignal& s = signals[rate == 16000 ? 0 : 1];
    if (!s.clean.empty()) return s;
    const auto n = static_cast<std::size_t>(kSeconds * rate);
    const std::size_t burst = static_cast<std::size_t>(rate / 4);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.03);
    s.clean.resize(n);
    s.noisy.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        if ((i / burst) % 2 == 0) {
            const double t = static_cast<double>(i) / rate;
            for (int h = 1; h <= 20; ++h) v += (0.08 / h) * std::sin(2.0 * std::numbers::pi * 160.0 * h * t + h);
        }
        s.clean[i] = static_cast<float>(v);
        s.noisy[i] = static_cast<float>(v + noise(rng));
    }
    return s;
}

// SNR in dB of y against the clean signal over the second half, at the delay (0..2000 samples)
// that fits best, with the best scalar gain.
double snrDb(const std::vector<float>& y, const std::vector<float>& clean) {
    const std::size_t from = y.size() / 2;
    double best = -1e300;
    for (std::size_t delay = 0; delay <= 2000; ++delay)
        best = std::max(best, harness::snrDb(y, clean, from, delay));
    return best;
}

// One 10 ms frame through the suppressor as the capture path drives it: band split, analysis,
// filtering, upper bands, merge.
class TevrinDenoiser {
public:
    explicit TevrinDenoiser(int rate)
        : buffer_(rate, 1, rate, 1, rate), ns_(tevrin::ns::NsLevel::Moderate, buffer_.numBands()), config_{rate, 1} {}

    void process(std::span<float> frame) {
        const std::array<std::span<const float>, 1> in{frame};
        buffer_.copyFromFloat(in, config_);
        buffer_.splitIntoFrequencyBands();
        ns_.analyze(buffer_.splitBand(0, 0));
        ns_.process(buffer_.splitBand(0, 0));
        for (std::size_t b = 1; b < buffer_.numBands(); ++b) {
            ns_.processUpperBand(buffer_.splitBand(0, b), b - 1, ns_.upperBandGain());
        }
        for (std::size_t b = 0; b < buffer_.numBands(); ++b)
            tevrin::ns::NoiseSuppressor::clampFrame(buffer_.splitBand(0, b));
        buffer_.mergeFrequencyBands();
        const std::array<std::span<float>, 1> out{frame};
        buffer_.copyToFloat(config_, out);
    }

private:
    tevrin::AudioBuffer buffer_;
    tevrin::ns::NoiseSuppressor ns_;
    tevrin::StreamConfig config_;
};

void report(benchmark::State& state, const std::vector<float>& output, const TestSignal& signal) {
    state.counters["rtf"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["snr_in_db"] = snrDb(signal.noisy, signal.clean);
    state.counters["snr_out_db"] = snrDb(output, signal.clean);
}

void tevrinNoiseSuppressor(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const TestSignal& signal = testSignal(rate);
    const auto frame = static_cast<std::size_t>(rate / 100);
    std::vector<float> output;
    for (auto _ : state) {
        TevrinDenoiser denoiser(rate);
        output = signal.noisy;
        for (std::size_t start = 0; start + frame <= output.size(); start += frame) {
            denoiser.process(std::span<float>(output.data() + start, frame));
        }
        benchmark::DoNotOptimize(output.data());
    }
    report(state, output, signal);
}
BENCHMARK(tevrinNoiseSuppressor)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond);

#ifdef TEVRIN_BENCH_SPEEXDSP
void speexPreprocessDenoise(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const TestSignal& signal = testSignal(rate);
    const auto frame = static_cast<std::size_t>(rate / 100);
    std::vector<spx_int16_t> samples(signal.noisy.size());
    std::vector<float> output(signal.noisy.size());
    for (auto _ : state) {
        SpeexPreprocessState* st = speex_preprocess_state_init(static_cast<int>(frame), rate);
        int on = 1;
        speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] =
                static_cast<spx_int16_t>(std::lrint(std::clamp(signal.noisy[i] * 32768.0f, -32768.0f, 32767.0f)));
        }
        for (std::size_t start = 0; start + frame <= samples.size(); start += frame) {
            speex_preprocess_run(st, samples.data() + start);
        }
        speex_preprocess_state_destroy(st);
        benchmark::DoNotOptimize(samples.data());
    }
    for (std::size_t i = 0; i < samples.size(); ++i) output[i] = static_cast<float>(samples[i]) / 32768.0f;
    report(state, output, signal);
}
BENCHMARK(speexPreprocessDenoise)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
