// The engine's transforms, resampler, GCC-PHAT and pipeline filters, next to KissFFT and libsoxr
// doing the same work in the same run.
#include "sidecar/native/tandu-aec/tandu_aec.h"
#include "tevrin/common_audio/ChannelBuffer.hpp"
#include "tevrin/common_audio/SincResampler.hpp"
#include "tevrin/fft/Fft4g.hpp"
#include "tevrin/fft/OouraFft.hpp"
#include "tevrin/pipeline/HighPassFilter.hpp"
#include "tevrin/pipeline/SplittingFilter.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <kissfft/kiss_fftr.h>
#include <random>
#include <soxr.h>
#include <vector>

namespace {

// Times signal-processing building blocks on seeded uniform noise that is generated before the
// measured loop. Where an operation overwrites its input, the loop reloads it each time, and that
// copy counts towards the result. Library handles and filter objects are created once outside the
// loop, so setup is not timed and streaming state carries across iterations. The two filter
// benchmarks also bring that state to a loud or a silent condition before timing starts.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

void oouraFft4gForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const tevrin::Fft4g fft(n);
    const std::vector<float> x = noise(n, 1);
    std::vector<float> a(n);
    for (auto _ : state) {
        // rdft works in place, so without this copy each iteration would transform the previous
        // output. The sizes match, so the assignment does not allocate.
        a = x;
        fft.rdft(a);
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(oouraFft4gForward)->Arg(256)->Arg(2048);

void kissFftrForward(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    // The 0 selects the forward transform. With no memory supplied the library allocates the state
    // itself, hence the free after the loop.
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    const std::vector<float> x = noise(static_cast<std::size_t>(n), 1);
    std::vector<float> a(static_cast<std::size_t>(n));
    // A real transform of n points yields n / 2 + 1 complex bins, for example 65 for 128. n must
    // be even for this library.
    std::vector<kiss_fft_cpx> out(static_cast<std::size_t>(n / 2 + 1));
    for (auto _ : state) {
        a = x;  // the same copy as the in-place transforms pay
        kiss_fftr(cfg, a.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    kiss_fftr_free(cfg);
}
BENCHMARK(kissFftrForward)->Arg(128)->Arg(256)->Arg(2048);

void oouraFft128Forward(benchmark::State& state) {
    const std::vector<float> x = noise(128, 2);
    std::array<float, 128> a{};
    for (auto _ : state) {
        // The array is fixed at 128 floats, so x must not be longer than that.
        std::copy(x.begin(), x.end(), a.begin());
        tevrin::OouraFft::forward(a);
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(oouraFft128Forward);

void oouraFft128Inverse(benchmark::State& state) {
    const std::vector<float> x = noise(128, 3);
    std::array<float, 128> a{};
    for (auto _ : state) {
        std::copy(x.begin(), x.end(), a.begin());
        tevrin::OouraFft::inverse(a);
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(oouraFft128Inverse);

void kissFftri128(benchmark::State& state) {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(128, 1, nullptr, nullptr);
    // 65 bins of two floats each need 130 values. With the same seed, the first 128 equal the
    // input of the 128-point inverse above.
    const std::vector<float> x = noise(130, 3);
    std::vector<kiss_fft_cpx> in(65);
    std::vector<float> out(128);
    for (auto _ : state) {
        // Packs consecutive pairs into complex bins; the last one, k = 64, reads x[128] and
        // x[129]. Doing it inside the loop stands in for the copy that the in-place inverse pays.
        for (std::size_t k = 0; k < 65; ++k) in[k] = {x[2 * k], x[2 * k + 1]};
        kiss_fftri(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    kiss_fftr_free(cfg);
}
BENCHMARK(kissFftri128);

// One 10 ms chunk per iteration; items = output samples.
void pushSincResampler(benchmark::State& state) {
    // The arguments are samples per 10 ms, so 441 to 160 means 44.1 to 16 kHz, and 160 to 480
    // means 16 to 48 kHz.
    const auto in = static_cast<std::size_t>(state.range(0));
    const auto out = static_cast<std::size_t>(state.range(1));
    tevrin::PushSincResampler resampler(in, out);
    const std::vector<float> x = noise(in, 4);
    std::vector<float> y(out);
    for (auto _ : state) {
        resampler.resample(x, y);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(pushSincResampler)->Args({441, 160})->Args({160, 480});

void soxrStream(benchmark::State& state) {
    const auto in = static_cast<std::size_t>(state.range(0));
    const auto out = static_cast<std::size_t>(state.range(1));
    const auto recipe = static_cast<unsigned long>(state.range(2));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    // One thread, so that the library's time is comparable with the single call above.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // Chunk sizes times 100 give the rates in Hz: 441 and 160 become 44100 and 16000.
    soxr_t soxr = soxr_create(static_cast<double>(in) * 100.0, static_cast<double>(out) * 100.0, 1, &error, &io,
                              &quality, &runtime);
    // Returning before the loop marks this benchmark as skipped and lets the others go on; there
    // is no resampler to delete.
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    const std::vector<float> x = noise(in, 4);
    // Twice the nominal chunk leaves room for calls that deliver more than out samples, since a
    // streaming resampler need not return the same number each time.
    std::vector<float> y(2 * out);
    std::size_t produced = 0;
    for (auto _ : state) {
        std::size_t done = 0;
        soxr_process(soxr, x.data(), in, nullptr, y.data(), y.size(), &done);
        // Counts what was really delivered. Early calls may return less while the filter fills, so
        // iterations times out could overstate the throughput.
        produced += done;
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(produced));
    soxr_delete(soxr);
}
BENCHMARK(soxrStream)
    ->ArgNames({"in", "out", "recipe"})
    ->Args({441, 160, SOXR_LQ})
    ->Args({441, 160, SOXR_HQ})
    ->Args({160, 480, SOXR_LQ})
    ->Args({160, 480, SOXR_HQ});

void gccPhat(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The two inputs are independent noise with no true delay between them, so only the cost is
    // meaningful here, not the peak or the lag.
    const std::vector<float> a = noise(n, 5);
    const std::vector<float> b = noise(n, 6);
    float peak = 0.0f;
    std::int32_t lag = 0;
    for (auto _ : state) {
        // A failing call ends the whole program, so an early error return can never be reported as
        // a fast time.
        if (tandu_gcc_phat(a.data(), b.data(), n, 400, &peak, &lag) != 0) std::abort();
        benchmark::DoNotOptimize(peak);
    }
}
BENCHMARK(gccPhat)->Arg(2048);

// One 10 ms frame per iteration. Argument 1: loud noise; 0: exact zeros after 10 s of them
// following loud noise (a muted microphone), where a state left in the subnormal range is slow.
void highPassFilterFrame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool loud = state.range(1) != 0;
    const auto n = static_cast<std::size_t>(rate / 100);
    tevrin::HighPassFilter filter(rate, 1);
    const std::vector<float> x = noise(n, 7);
    std::vector<float> frame(n);
    // This is a view of the storage of frame, built once, so frame must not be resized from here
    // on.
    const std::array<std::span<float>, 1> runs{frame};
    // 100 frames are 1 s of loud input, run in both cases so that the silent one starts from a
    // charged filter state.
    for (int i = 0; i < 100; ++i) {
        for (std::size_t k = 0; k < n; ++k) frame[k] = 20000.0f * x[k];
        filter.processChannels(runs);
    }
    for (int i = 0; i < (loud ? 0 : 1000); ++i) {
        // The filter writes its output back into frame, so the zeros have to be restored before
        // every call; otherwise its own decaying output would be fed in again.
        std::fill(frame.begin(), frame.end(), 0.0f);
        filter.processChannels(runs);
    }
    for (auto _ : state) {
        // Both cases refill the frame inside the measured loop, so each pays for a pass over n
        // samples.
        for (std::size_t k = 0; k < n; ++k) frame[k] = loud ? 20000.0f * x[k] : 0.0f;
        filter.processChannels(runs);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(highPassFilterFrame)->ArgNames({"rate", "loud"})->Args({16000, 1})->Args({48000, 1})->Args({48000, 0});

// Analysis and synthesis of one 10 ms frame at 32 kHz per iteration; arguments as above.
void twoBandSplittingFrame(benchmark::State& state) {
    const bool loud = state.range(0) != 0;
    tevrin::SplittingFilter filter(1, 2);
    tevrin::ChannelBuffer full(320, 1, 1);
    // Same 320 samples as full but divided into two bands; analysis writes it and synthesis reads
    // it.
    tevrin::ChannelBuffer split(320, 1, 2);
    const std::vector<float> x = noise(320, 8);
    // Synthesis writes its result into full, so this has to run before every analysis or the
    // filter would process its own output.
    const auto fill = [&](float gain) {
        for (std::size_t k = 0; k < 320; ++k) full.channel(0)[k] = gain * x[k];
    };
    for (int i = 0; i < 100; ++i) {
        fill(20000.0f);
        filter.analysis(full, split);
        filter.synthesis(split, full);
    }
    // 1000 frames of zeros, 10 s, run only for the silent case, let the state left by the loud
    // frames decay before timing.
    for (int i = 0; i < (loud ? 0 : 1000); ++i) {
        fill(0.0f);
        filter.analysis(full, split);
        filter.synthesis(split, full);
    }
    for (auto _ : state) {
        fill(loud ? 20000.0f : 0.0f);
        filter.analysis(full, split);
        filter.synthesis(split, full);
        benchmark::DoNotOptimize(full.channel(0).data());
    }
}
BENCHMARK(twoBandSplittingFrame)->ArgNames({"loud"})->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
