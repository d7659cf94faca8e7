// The echo scenario replayed through wap_ as the sidecar drives it (render, then capture, per
// 10 ms): real-time factor and µs per frame (p50, p99, max) after 2 s of warm-up, in the sidecar
// configuration and with every stage on at 48 kHz, plus digital silence after loud audio. Peer in
// the same run: the Speex echo canceller (16-bit 160-sample frames, tail 8192, pre-aligned since
// it estimates no delay), with and without its preprocessor's echo suppression. ERLE is printed
// only beside near-end preservation: the near end alone and in double talk, over the whole double
// talk and per half-second window (worst, mean, the first after the far end's long silence), each
// against the output of the same run without echo. Stereo render rows give ERLE with the same and
// with different content in the two loudspeakers.
#include "tools/harness/WapScenario.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#ifdef TEVRIN_BENCH_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

namespace {

using namespace tevrin::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWarmUpFrames = 200;

const PhasedScenario& scenario(double rate, bool withEcho = true, RenderContent content = RenderContent::Mono) {
    struct Entry {
        double rate;
        bool withEcho;
        RenderContent content;
        PhasedScenario s;
    };
    // A deque: references handed out stay valid while later scenarios are added.
    static std::deque<Entry> cache;
    for (const Entry& e : cache) {
        if (e.rate == rate && e.withEcho == withEcho && e.content == content) return e.s;
    }
    cache.push_back({rate, withEcho, content, makePhasedScenario(rate, withEcho, content)});
    return cache.back().s;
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

// Echo removal far end alone (4-8 s, and 3 s after the path change to the end); the near end alone
// against the input (with the pipeline's filtering) and against the output of the same run without
// echo (what the canceller alone takes); double talk against that output, whole and per window.
void reportEchoFigures(benchmark::State& state, const PhasedScenario& s, const ScenarioResult& r,
                       const ScenarioResult& quiet) {
    state.counters["erle_4_8s_db"] = ratioDb(s.capture, r.output, s.rate, 4.0, 8.0);
    state.counters["erle_change_db"] = ratioDb(s.capture, r.output, s.rate, kPathChangeSeconds + 3.0, kScenarioSeconds);
    state.counters["near_loss_db"] = ratioDb(s.capture, r.output, s.rate, 8.5, 12.0);
    state.counters["near_only_db"] = gainAgainstDb(r, quiet, s.rate, 8.5, 12.0);
    state.counters["dt_gain_db"] = doubleTalkGainAgainstDb(r, quiet, s.rate);
    const std::vector<WindowGain> windows = doubleTalkWindowGainsDb(r, quiet, s.rate);
    double worst = 0.0, sum = 0.0, first = 0.0;
    for (const WindowGain& w : windows) {
        worst = std::min(worst, w.gain_db);
        sum += w.gain_db;
        if (w.start_seconds == 12.0) first = w.gain_db;
    }
    state.counters["dt_window_worst_db"] = worst;
    state.counters["dt_window_mean_db"] = windows.empty() ? 0.0 : sum / static_cast<double>(windows.size());
    state.counters["dt_first_window_db"] = first;
}

// Replays frames [0, frames) of far/mic (16-bit scale) through one handle; times frames after the
// warm-up. A non-empty farRight makes the render stream stereo.
std::vector<double> replay(const WapConfig& config, int rate, const std::vector<float>& farEnd,
                           const std::vector<float>& capture, std::vector<float>* output,
                           const std::vector<float>& farRight = {}) {
    const std::size_t frame = static_cast<std::size_t>(rate / 100);
    const WapStreamConfig format{rate, 1};
    const WapStreamConfig renderFormat{rate, farRight.empty() ? 1 : 2};
    WapAudioProcessing* processing = wap_create_with_config(&config);
    wap_initialize(processing, format, format, renderFormat, renderFormat);
    std::vector<float> far(frame), right(frame), mic(frame), out(frame), scratch(frame), scratchRight(frame);
    const float* farIn[2] = {far.data(), right.data()};
    const float* micIn[1] = {mic.data()};
    float* outOut[1] = {out.data()};
    float* scratchOut[2] = {scratch.data(), scratchRight.data()};
    const std::size_t frames = capture.size() / frame;
    std::vector<double> micros;
    micros.reserve(frames);
    if (output) output->assign(capture.size(), 0.0f);
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::size_t i = 0; i < frame; ++i) {
            far[i] = farEnd[k * frame + i] / 32768.0f;
            if (!farRight.empty()) right[i] = farRight[k * frame + i] / 32768.0f;
            mic[i] = capture[k * frame + i] / 32768.0f;
        }
        const auto start = Clock::now();
        wap_process_reverse_stream_f32(processing, farIn, renderFormat, renderFormat, scratchOut);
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
        reportEchoFigures(state, s, r, quiet);
    }
}

void sidecar16k(benchmark::State& state) { tevrinScenario(state, false, 16000.0); }
void everyStage48k(benchmark::State& state) { tevrinScenario(state, true, 48000.0); }

// Stereo render (argument 0: rate; 1: 0 = the same content in both channels, 1 = a second talker
// on the right), each loudspeaker through its own echo path; sidecar configuration.
void stereoRender(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const RenderContent content = state.range(1) != 0 ? RenderContent::StereoDifferent : RenderContent::StereoSame;
    const PhasedScenario& s = scenario(rate, true, content);
    std::vector<double> micros;
    for (auto _ : state) {
        micros = replay(sidecarConfig(), static_cast<int>(rate), s.far_end, s.capture, nullptr, s.far_right);
    }
    reportTimes(state, micros, kScenarioSeconds - kWarmUpFrames / 100.0);
    const ScenarioResult r = runScenario(s, sidecarConfig());
    state.counters["erle_4_8s_db"] = r.erle_after_4s_db;
    state.counters["erle_change_db"] = r.erle_after_change_db;
}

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
BENCHMARK(stereoRender)
    ->Args({16000, 0})
    ->Args({16000, 1})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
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
    reportEchoFigures(state, s, r, quiet);
}

BENCHMARK(speexEcho)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
