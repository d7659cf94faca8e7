// The echo scenario replayed through wap_ as the sidecar drives it (render, then capture, per
// 10 ms): real-time factor and µs per frame (p50, p99, max) after 2 s of warm-up, in the sidecar
// configuration and with every stage on at 48 kHz, plus digital silence after loud audio. Peer in
// the same run: the Speex echo canceller (16-bit 160-sample frames, tail 8192, pre-aligned since
// it estimates no delay), with and without its preprocessor's echo suppression. ERLE is printed
// only beside near-end preservation.
#include "tests/sidecar/native/tandu-aec/WapScenario.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#ifdef TEVRIN_BENCH_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

namespace {

using namespace tevrin::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWarmUpFrames = 200;

const PhasedScenario& scenario(double rate, bool withEcho = true) {
    static std::vector<std::pair<std::pair<double, bool>, PhasedScenario>> cache;
    for (auto& [key, s] : cache) {
        if (key.first == rate && key.second == withEcho) return s;
    }
    cache.push_back({{rate, withEcho}, makePhasedScenario(rate, withEcho)});
    return cache.back().second;
}

void reportTimes(benchmark::State& state, std::vector<double>& frameMicros, double audioSeconds) {
    double total = 0.0;
    for (double t : frameMicros) total += t;
    std::sort(frameMicros.begin(), frameMicros.end());
    auto at = [&](double q) { return frameMicros[static_cast<std::size_t>(q * (frameMicros.size() - 1))]; };
    state.counters["rtf"] = total * 1e-6 / audioSeconds;
    state.counters["us_p50"] = at(0.50);
    state.counters["us_p99"] = at(0.99);
    state.counters["us_max"] = frameMicros.back();
}

// Replays frames [0, frames) of far/mic (16-bit scale) through one handle; times frames after the warm-up.
std::vector<double> replay(const WapConfig& config, int rate, const std::vector<float>& farEnd,
                           const std::vector<float>& capture, std::vector<float>* output) {
    const std::size_t frame = static_cast<std::size_t>(rate / 100);
    const WapStreamConfig format{rate, 1};
    WapAudioProcessing* processing = wap_create_with_config(&config);
    wap_initialize(processing, format, format, format, format);
    std::vector<float> far(frame), mic(frame), out(frame), scratch(frame);
    const float* farIn[1] = {far.data()};
    const float* micIn[1] = {mic.data()};
    float* outOut[1] = {out.data()};
    float* scratchOut[1] = {scratch.data()};
    const std::size_t frames = capture.size() / frame;
    std::vector<double> micros;
    micros.reserve(frames);
    if (output) output->assign(capture.size(), 0.0f);
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::size_t i = 0; i < frame; ++i) {
            far[i] = farEnd[k * frame + i] / 32768.0f;
            mic[i] = capture[k * frame + i] / 32768.0f;
        }
        const auto start = Clock::now();
        wap_process_reverse_stream_f32(processing, farIn, format, format, scratchOut);
        wap_process_stream_f32(processing, micIn, format, format, outOut);
        const auto end = Clock::now();
        if (k >= kWarmUpFrames) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        if (output) {
            for (std::size_t i = 0; i < frame; ++i) (*output)[k * frame + i] = out[i] * 32768.0f;
        }
    }
    wap_destroy(processing);
    return micros;
}

void tevrinScenario(benchmark::State& state, bool everyStage, double rate) {
    const PhasedScenario& s = scenario(rate);
    const WapConfig config = everyStage ? everyStageConfig() : sidecarConfig();
    std::vector<double> micros;
    for (auto _ : state) micros = replay(config, static_cast<int>(rate), s.far_end, s.capture, nullptr);
    reportTimes(state, micros, kScenarioSeconds - kWarmUpFrames / 100.0);
    if (!everyStage) {
        const ScenarioResult r = runScenario(s, config);
        const ScenarioResult quiet = runScenario(scenario(rate, false), config);
        state.counters["erle_4_8s_db"] = r.erle_after_4s_db;
        state.counters["near_loss_db"] = r.near_loss_db;
        state.counters["dt_gain_db"] = doubleTalkGainAgainstDb(r, quiet, rate);
    }
}

void sidecar16k(benchmark::State& state) { tevrinScenario(state, false, 16000.0); }
void everyStage48k(benchmark::State& state) { tevrinScenario(state, true, 48000.0); }

// Loud audio, then digital silence: the filters' states decay towards subnormal values.
void silenceAfterLoudAudio(benchmark::State& state, bool everyStage, double rate) {
    const auto n = static_cast<std::size_t>(10.0 * rate);
    std::vector<float> far = whiteNoise(n, -3.0, 21), mic = whiteNoise(n, -6.0, 22);
    for (std::size_t i = n / 2; i < n; ++i) far[i] = mic[i] = 0.0f;
    for (float& v : far) v = std::clamp(v, -32767.0f, 32767.0f);
    for (float& v : mic) v = std::clamp(v, -32767.0f, 32767.0f);
    std::vector<double> micros;
    for (auto _ : state) {
        micros = replay(everyStage ? everyStageConfig() : sidecarConfig(), static_cast<int>(rate), far, mic, nullptr);
    }
    // Only the silent half.
    std::vector<double> silent(micros.end() - static_cast<std::ptrdiff_t>(n / 2 / (rate / 100)), micros.end());
    reportTimes(state, silent, 5.0);
}

void silenceSidecar16k(benchmark::State& state) { silenceAfterLoudAudio(state, false, 16000.0); }
void silenceEveryStage48k(benchmark::State& state) { silenceAfterLoudAudio(state, true, 48000.0); }

BENCHMARK(sidecar16k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(everyStage48k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(silenceSidecar16k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(silenceEveryStage48k)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef TEVRIN_BENCH_SPEEXDSP
// 16 kHz only: the peer runs on 16-bit 160-sample frames with a 8192-sample tail; the far end is
// handed over already delayed by the path's bulk delay.
std::vector<float> speexRun(const PhasedScenario& s, bool suppression, std::vector<double>& micros) {
    constexpr int kFrame = 160;
    constexpr int kTail = 8192;
    SpeexEchoState* echo = speex_echo_state_init(kFrame, kTail);
    int rate = 16000;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = nullptr;
    if (suppression) {
        pre = speex_preprocess_state_init(kFrame, rate);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    const std::size_t change = static_cast<std::size_t>(kPathChangeSeconds * 16000.0);
    auto delayAt = [&](std::size_t n) { return n < change ? std::size_t{1600} : std::size_t{2560}; };
    auto toS16 = [](float v) { return static_cast<spx_int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f))); };
    std::vector<spx_int16_t> far(kFrame), mic(kFrame), out(kFrame);
    std::vector<float> output(s.capture.size(), 0.0f);
    const std::size_t frames = s.capture.size() / kFrame;
    micros.clear();
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::size_t i = 0; i < kFrame; ++i) {
            const std::size_t n = k * kFrame + i;
            far[i] = n >= delayAt(n) ? toS16(s.far_end[n - delayAt(n)]) : 0;
            mic[i] = toS16(s.capture[n]);
        }
        const auto start = Clock::now();
        speex_echo_cancellation(echo, mic.data(), far.data(), out.data());
        if (pre) speex_preprocess_run(pre, out.data());
        const auto end = Clock::now();
        if (k >= kWarmUpFrames) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        for (std::size_t i = 0; i < kFrame; ++i) output[k * kFrame + i] = out[i];
    }
    if (pre) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return output;
}

void speexEcho(benchmark::State& state) {
    const bool suppression = state.range(0) != 0;
    const PhasedScenario& s = scenario(16000.0);
    std::vector<double> micros, quietMicros;
    std::vector<float> output;
    for (auto _ : state) output = speexRun(s, suppression, micros);
    reportTimes(state, micros, kScenarioSeconds - kWarmUpFrames / 100.0);
    ScenarioResult r, quiet;
    r.output = output;
    quiet.output = speexRun(scenario(16000.0, false), suppression, quietMicros);
    auto ratioDb = [&](const std::vector<float>& a, const std::vector<float>& b, double from, double to) {
        const auto i = static_cast<std::size_t>(from * 16000.0), j = static_cast<std::size_t>(to * 16000.0);
        return 10.0 * std::log10(energy(a.data() + i, j - i) / energy(b.data() + i, j - i));
    };
    state.counters["erle_4_8s_db"] = ratioDb(s.capture, output, 4.0, 8.0);
    state.counters["near_loss_db"] = ratioDb(s.capture, output, 8.5, 12.0);
    state.counters["dt_gain_db"] = doubleTalkGainAgainstDb(r, quiet, 16000.0);
}

BENCHMARK(speexEcho)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
