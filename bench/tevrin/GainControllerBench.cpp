// Cost of the gain controller per 10 ms frame (adaptive digital gain driven by the RNN voice
// detector, fixed gain, limiter) and of the detector alone. No packaged peer runs the same
// algorithm, so these figures are reported without a comparison.
#include "tevrin/agc2/rnn_vad/Rnn.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tevrin/pipeline/GainController2.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Speech-like test signal: a 150 Hz pulse train with a decaying resonance, plus noise.
std::vector<float> signal(int rate, std::size_t frames, unsigned seed) {
    // The generator is seeded by the caller, so repeated runs of the benchmark process the same
    // samples.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.f, 30.f);
    const std::size_t n = frames * static_cast<std::size_t>(rate / 100);
    std::vector<float> x(n);
    // Integer division rounds the period down: 16000 / 150 gives 106 samples, or about 150.9 Hz,
    // while 48000 gives exactly 320.
    const int period = rate / 150;
    float resonance = 0.f;
    float previous = 0.f;
    // Feedback coefficient 2·r·cos(w) of a two-pole resonator at 700 Hz with pole radius r = 0.98.
    // The radius is per sample, so the ringing dies away faster in time at higher rates.
    const float c = 2.f * 0.98f * static_cast<float>(std::cos(2.0 * std::numbers::pi * 700.0 / rate));
    for (std::size_t i = 0; i < n; ++i) {
        const float excitation = i % static_cast<std::size_t>(period) == 0 ? 3000.f : 0.f;
        // 0.9604 is 0.98 squared, the other coefficient of the same pole pair. Change the radius
        // in both places or the resonance moves.
        const float y = excitation + c * resonance - 0.9604f * previous;
        // The older output must be saved before resonance is overwritten, or both feedback terms
        // would use the same sample.
        previous = resonance;
        resonance = y;
        x[i] = y + noise(rng);
    }
    return x;
}

// One controller and one buffer serve the whole loop, so state carries over from frame to frame as
// in a continuous stream.
void BM_GainController2PerFrame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const auto frame = static_cast<std::size_t>(rate / 100);
    constexpr std::size_t kFrames = 500;
    const std::vector<float> x = signal(rate, kFrames, 1);
    tevrin::GainController2Config config;
    config.adaptive_digital_enabled = true;
    tevrin::GainController2 controller(config, tevrin::InputVolumeControllerConfig::defaults(), rate, 1, true);
    tevrin::AudioBuffer audio(rate, 1, rate, 1, rate);
    std::size_t i = 0;
    for (auto _ : state) {
        // Wraps after 500 frames, so the same 5 s of signal repeats for as long as the benchmark
        // runs.
        const std::size_t f = i++ % kFrames;
        // Reloading the channel keeps the result of one iteration from becoming the input of the
        // next. The copy is part of the measured time.
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(f * frame), frame, audio.channel(0).begin());
        controller.process(false, audio);
        benchmark::DoNotOptimize(audio.channel(0).data());
    }
    // Seconds of audio divided by elapsed time: at 20 µs per frame, 0.01 / 0.00002 gives 500 times
    // real time.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GainController2PerFrame)->Arg(16000)->Arg(48000)->ArgName("rate");

void BM_RnnVadPerFrame(benchmark::State& state) {
    const auto backend = static_cast<tevrin::SimdBackend>(state.range(0));
    constexpr std::size_t kFrames = 500;
    // At 24 kHz a 10 ms frame is 240 samples, which is why the loop below steps and slices by 240.
    const std::vector<float> x = signal(24000, kFrames, 2);
    tevrin::rnn_vad::RnnMonoVad vad(backend);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t f = i++ % kFrames;
        benchmark::DoNotOptimize(vad.analyze(std::span(x).subspan(f * 240, 240)));
    }
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RnnVadPerFrame)->Arg(0)->Arg(1)->ArgName("neon");

}  // namespace

BENCHMARK_MAIN();
