#pragma once

// The 30-second echo scenario driven through the wap_ interface as the sidecar drives it (render,
// then capture, per 10 ms frame), measured per 0.5 s window against its known components.
// Phases: far end only to 8 s, near end only to 12 s, double talk to 18 s, far end only to 30 s,
// with the echo path changing at 20 s (bulk delay 100 -> 160 ms, a new tail).

#include "sidecar/native/tandu-aec/tandu_aec.h"
#include "tools/harness/EchoScenario.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tevrin::testing {

inline constexpr double kScenarioSeconds = 30.0;
inline constexpr double kWindowSeconds = 0.5;
inline constexpr double kPathChangeSeconds = 20.0;

enum class Phase { FarOnly, NearOnly, DoubleTalk };

inline Phase phaseAt(double t) {
    if (t < 8.0) return Phase::FarOnly;
    if (t < 12.0) return Phase::NearOnly;
    if (t < 18.0) return Phase::DoubleTalk;
    return Phase::FarOnly;
}

inline const char* phaseName(Phase p) {
    switch (p) {
        case Phase::FarOnly: return "far";
        case Phase::NearOnly: return "near";
        case Phase::DoubleTalk: return "double";
    }
    return "";
}

struct PhasedScenario {
    double rate = 16000.0;
    // On the 16-bit scale. far_right is empty for a mono render stream.
    std::vector<float> far_end, far_right, echo, near_end, noise, capture;
    double path_erl_db = 10.0;
};

enum class RenderContent { Mono, StereoSame, StereoDifferent };

// withEcho false keeps the far end playing but lets none of it reach the microphone. A stereo
// render plays from two loudspeakers, the right one 2 ms further away with a tail of its own; its
// channel is either the left one's copy or a second talker.
// A shorter scenario (seconds) ends early: what a caller measures in its first seconds only.
inline PhasedScenario makePhasedScenario(double rate, bool withEcho = true,
                                         RenderContent content = RenderContent::Mono,
                                         double seconds = kScenarioSeconds) {
    const auto length = static_cast<std::size_t>(seconds * rate);
    PhasedScenario s;
    s.rate = rate;
    std::vector<float> far = speechLike(length, {.rate_hz = rate, .seed = 11});
    std::vector<float> right;
    if (content == RenderContent::StereoSame) right = far;
    if (content == RenderContent::StereoDifferent) {
        right = speechLike(length, {.rate_hz = rate, .f0_low_hz = 90.0, .f0_high_hz = 160.0, .seed = 21});
    }
    std::vector<float> near =
        speechLike(length, {.rate_hz = rate, .rms_dbfs = -24.0, .f0_low_hz = 180.0, .f0_high_hz = 300.0, .seed = 12});
    for (std::size_t n = 0; n < length; ++n) {
        const Phase p = phaseAt(static_cast<double>(n) / rate);
        if (p == Phase::NearOnly) far[n] = 0.0f;
        if (p == Phase::NearOnly && !right.empty()) right[n] = 0.0f;
        if (p == Phase::FarOnly) near[n] = 0.0f;
    }
    EchoPathConfig first{.rate_hz = rate, .delay_seconds = 0.100, .erl_db = s.path_erl_db, .seed = 7};
    EchoPathConfig second{.rate_hz = rate, .delay_seconds = 0.160, .erl_db = s.path_erl_db, .seed = 8};
    // The echo-free run and a scenario that ends before the change skip the paths they do not hear.
    const auto change = static_cast<std::size_t>(kPathChangeSeconds * rate);
    const bool changes = length > change;
    std::vector<float> echo1 = withEcho ? applyEchoPath(far, first) : std::vector<float>(length, 0.0f);
    std::vector<float> echo2 = withEcho && changes ? applyEchoPath(far, second) : std::vector<float>(length, 0.0f);
    if (withEcho && !right.empty()) {
        EchoPathConfig firstRight{.rate_hz = rate, .delay_seconds = 0.102, .erl_db = s.path_erl_db, .seed = 9};
        EchoPathConfig secondRight{.rate_hz = rate, .delay_seconds = 0.162, .erl_db = s.path_erl_db, .seed = 10};
        const std::vector<float> right1 = applyEchoPath(right, firstRight);
        const std::vector<float> right2 = applyEchoPath(right, secondRight);
        for (std::size_t n = 0; n < length; ++n) {
            echo1[n] += right1[n];
            echo2[n] += right2[n];
        }
    }
    s.echo.resize(length);
    for (std::size_t n = 0; n < length; ++n) s.echo[n] = withEcho ? (n < change ? echo1[n] : echo2[n]) : 0.0f;
    s.noise = whiteNoise(length, -65.0, 13);
    s.far_end = std::move(far);
    s.far_right = std::move(right);
    s.near_end = std::move(near);
    s.capture.resize(length);
    for (std::size_t n = 0; n < length; ++n) s.capture[n] = s.echo[n] + s.near_end[n] + s.noise[n];
    return s;
}

// The sidecar's engine configuration.
inline WapConfig sidecarConfig() {
    WapConfig c = wap_config_default();
    c.pre_amplifier_enabled = 0;
    c.capture_level_adjustment_enabled = 0;
    c.high_pass_filter_enabled = 0;
    c.echo_canceller_enabled = 1;
    c.echo_canceller_suppressor_tuning_enabled = 1;
    c.suppressor_normal_mask_lf_enr_transparent = c.suppressor_nearend_mask_lf_enr_transparent;
    c.suppressor_normal_mask_lf_enr_suppress = c.suppressor_nearend_mask_lf_enr_suppress;
    c.suppressor_normal_mask_lf_emr_transparent = c.suppressor_nearend_mask_lf_emr_transparent;
    c.suppressor_normal_mask_hf_enr_transparent = c.suppressor_nearend_mask_hf_enr_transparent;
    c.suppressor_normal_mask_hf_enr_suppress = c.suppressor_nearend_mask_hf_enr_suppress;
    c.suppressor_normal_mask_hf_emr_transparent = c.suppressor_nearend_mask_hf_emr_transparent;
    c.suppressor_normal_max_inc_factor = c.suppressor_nearend_max_inc_factor;
    c.suppressor_normal_max_dec_factor_lf = c.suppressor_nearend_max_dec_factor_lf;
    c.dominant_nearend_enr_threshold = 0.5f;
    c.dominant_nearend_snr_threshold = 15.0f;
    c.dominant_nearend_hold_duration = 100;
    c.dominant_nearend_trigger_threshold = 6;
    c.noise_suppression_enabled = 0;
    c.gain_controller2_enabled = 0;
    return c;
}

// Every stage on.
inline WapConfig everyStageConfig() {
    WapConfig c = sidecarConfig();
    c.max_processing_rate_hz = 48000;
    c.pre_amplifier_enabled = 1;
    c.capture_level_adjustment_enabled = 1;
    c.analog_mic_gain_emulation_enabled = 1;
    c.high_pass_filter_enabled = 1;
    c.noise_suppression_enabled = 1;
    c.gain_controller2_enabled = 1;
    c.gain_controller2_adaptive_digital_enabled = 1;
    c.gain_controller2_input_volume_controller_enabled = 1;
    return c;
}

struct ScenarioWindow {
    double start_seconds = 0.0;
    Phase phase = Phase::FarOnly;
    double erle_db = 0.0;       // capture / output energy
    double out_dbfs = -200.0;   // output level
    double near_dbfs = -200.0;  // near-end level
    double echo_dbfs = -200.0;  // echo level
    std::int32_t delay_ms = 0;  // reported at the window's end
    double erl_db = 0.0;
};

struct ScenarioResult {
    std::vector<float> output;  // 16-bit scale
    std::vector<ScenarioWindow> windows;
    bool finite = true;
    // Summary.
    double erle_after_4s_db = 0.0;      // far only, 4..8 s
    double erle_after_change_db = 0.0;  // far only, 23..30 s
    double near_loss_db = 0.0;          // near only, 8..12 s
    double double_talk_gain_db = 0.0;   // least-squares g of out ≈ g·s(t − τ) + r, 12..18 s
    std::size_t double_talk_lag = 0;    // τ in samples
    double comfort_noise_db = 0.0;      // output over input noise where the far end is silent in 4..8 s
    std::int32_t delay_before_ms = 0;   // reported at 8 s
    std::int32_t delay_after_ms = 0;    // reported at 30 s
    double erl_db = 0.0;                // reported at 8 s
};

inline double energy(const float* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

inline double levelDbfs(double e, std::size_t n) {
    return n == 0 || e <= 0.0 ? -200.0 : 10.0 * std::log10(e / static_cast<double>(n) / (kFullScale * kFullScale));
}

// The energy ratio (dB) of num to den over [from, to) seconds; 200 when den is silent.
inline double ratioDb(const std::vector<float>& num, const std::vector<float>& den, double rate, double from,
                      double to) {
    const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
    const double en = energy(num.data() + a, b - a), ed = energy(den.data() + a, b - a);
    return ed > 0.0 ? 10.0 * std::log10(en / ed) : 200.0;
}

// Runs the scenario through one handle (created from config) and measures it.
inline ScenarioResult runScenario(const PhasedScenario& s, const WapConfig& config) {
    const int rate = static_cast<int>(s.rate);
    const std::size_t frame = static_cast<std::size_t>(rate / 100);
    const WapStreamConfig format{rate, 1};
    const WapStreamConfig renderFormat{rate, s.far_right.empty() ? 1 : 2};
    WapAudioProcessing* apm = wap_create_with_config(&config);
    wap_initialize(apm, format, format, renderFormat, renderFormat);
    ScenarioResult r;
    r.output.assign(s.capture.size(), 0.0f);
    std::vector<float> far(frame), farRight(frame), mic(frame), out(frame), scratch(frame), scratchRight(frame);
    const float* farIn[2] = {far.data(), farRight.data()};
    const float* micIn[1] = {mic.data()};
    float* outOut[1] = {out.data()};
    float* scratchOut[2] = {scratch.data(), scratchRight.data()};
    const std::size_t frames = s.capture.size() / frame;
    const std::size_t windowFrames = static_cast<std::size_t>(kWindowSeconds * 100);
    WapStatistics stats{};
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::size_t i = 0; i < frame; ++i) {
            far[i] = s.far_end[k * frame + i] / 32768.0f;
            if (!s.far_right.empty()) farRight[i] = s.far_right[k * frame + i] / 32768.0f;
            mic[i] = s.capture[k * frame + i] / 32768.0f;
        }
        wap_process_reverse_stream_f32(apm, farIn, renderFormat, renderFormat, scratchOut);
        wap_process_stream_f32(apm, micIn, format, format, outOut);
        for (std::size_t i = 0; i < frame; ++i) {
            if (!std::isfinite(out[i])) r.finite = false;
            r.output[k * frame + i] = out[i] * 32768.0f;
        }
        if ((k + 1) % windowFrames == 0) {
            wap_get_statistics(apm, &stats);
            const std::size_t start = (k + 1 - windowFrames) * frame;
            const std::size_t n = windowFrames * frame;
            ScenarioWindow w;
            w.start_seconds = static_cast<double>(start) / s.rate;
            w.phase = phaseAt(w.start_seconds);
            const double eOut = energy(r.output.data() + start, n);
            const double eCap = energy(s.capture.data() + start, n);
            w.erle_db = eOut > 0.0 ? 10.0 * std::log10(eCap / eOut) : 200.0;
            w.out_dbfs = levelDbfs(eOut, n);
            w.near_dbfs = levelDbfs(energy(s.near_end.data() + start, n), n);
            w.echo_dbfs = levelDbfs(energy(s.echo.data() + start, n), n);
            w.delay_ms = stats.delay_ms;
            w.erl_db = stats.echo_return_loss;
            r.windows.push_back(w);
        }
    }
    wap_destroy(apm);

    r.erle_after_4s_db = ratioDb(s.capture, r.output, s.rate, 4.0, 8.0);
    r.erle_after_change_db = ratioDb(s.capture, r.output, s.rate, kPathChangeSeconds + 3.0, kScenarioSeconds);
    r.near_loss_db = ratioDb(s.capture, r.output, s.rate, 8.5, 12.0);

    // Double talk: the lag and gain of the near end in the output.
    const auto a = static_cast<std::size_t>(12.5 * s.rate), b = static_cast<std::size_t>(18.0 * s.rate);
    double bestCorrelation = -1.0;
    for (std::size_t lag = 0; lag <= 400; ++lag) {
        double sy = 0.0, ss = 0.0;
        for (std::size_t n = a; n < b; ++n) {
            sy += static_cast<double>(r.output[n]) * s.near_end[n - lag];
            ss += static_cast<double>(s.near_end[n - lag]) * s.near_end[n - lag];
        }
        const double correlation = ss > 0.0 ? sy / std::sqrt(ss) : 0.0;
        if (correlation > bestCorrelation) {
            bestCorrelation = correlation;
            r.double_talk_lag = lag;
            r.double_talk_gain_db = sy > 0.0 ? 20.0 * std::log10(sy / ss) : -200.0;
        }
    }

    // Comfort noise: windows of 4..8 s whose echo is below the noise.
    double eOut = 0.0, eNoise = 0.0;
    const std::size_t sub = static_cast<std::size_t>(s.rate / 50);
    for (auto n = static_cast<std::size_t>(4.0 * s.rate); n + sub <= static_cast<std::size_t>(8.0 * s.rate); n += sub) {
        if (energy(s.echo.data() + n, sub) < 0.1 * energy(s.noise.data() + n, sub) &&
            energy(s.echo.data() + (n > 3 * sub ? n - 3 * sub : 0), 3 * sub) <
                0.1 * energy(s.noise.data() + n, 3 * sub)) {
            eOut += energy(r.output.data() + n, sub);
            eNoise += energy(s.noise.data() + n, sub);
        }
    }
    r.comfort_noise_db = eNoise > 0.0 && eOut > 0.0 ? 10.0 * std::log10(eOut / eNoise) : -200.0;
    for (const ScenarioWindow& w : r.windows) {
        if (w.start_seconds == 7.5) {
            r.delay_before_ms = w.delay_ms;
            r.erl_db = w.erl_db;
        }
    }
    r.delay_after_ms = r.windows.empty() ? 0 : r.windows.back().delay_ms;
    return r;
}

// The least-squares gain (dB) of the output against the output of the same run without echo over
// [from, to) seconds, at the best lag within ±40 samples.
inline double gainAgainstDb(const ScenarioResult& r, const ScenarioResult& withoutEcho, double rate, double from,
                            double to) {
    const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
    double best = -1.0, gainDb = -200.0;
    for (int lag = -40; lag <= 40; ++lag) {
        double sy = 0.0, ss = 0.0;
        for (std::size_t n = a; n < b; ++n) {
            const float ref = withoutEcho.output[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) - lag)];
            sy += static_cast<double>(r.output[n]) * ref;
            ss += static_cast<double>(ref) * ref;
        }
        const double correlation = ss > 0.0 ? sy / std::sqrt(ss) : 0.0;
        if (correlation > best) {
            best = correlation;
            gainDb = sy > 0.0 ? 20.0 * std::log10(sy / ss) : -200.0;
        }
    }
    return gainDb;
}

// Near-end preservation in double talk without the pipeline's own filtering.
inline double doubleTalkGainAgainstDb(const ScenarioResult& r, const ScenarioResult& withoutEcho, double rate) {
    return gainAgainstDb(r, withoutEcho, rate, 12.5, 18.0);
}

struct WindowGain {
    double start_seconds = 0.0;
    double gain_db = 0.0;
};

// The same gain per half-second window of the double talk (12 to 18 s), the first window starting
// with the far end's return after four seconds of silence. Windows whose echo-free output is below
// -40 dBFS hold too little near end to measure and are left out.
inline std::vector<WindowGain> doubleTalkWindowGainsDb(const ScenarioResult& r, const ScenarioResult& withoutEcho,
                                                       double rate) {
    std::vector<WindowGain> gains;
    const auto n = static_cast<std::size_t>(kWindowSeconds * rate);
    for (double t = 12.0; t + kWindowSeconds <= 18.0 + 1e-9; t += kWindowSeconds) {
        const auto a = static_cast<std::size_t>(t * rate);
        if (levelDbfs(energy(withoutEcho.output.data() + a, n), n) < -40.0) continue;
        gains.push_back({t, gainAgainstDb(r, withoutEcho, rate, t, t + kWindowSeconds)});
    }
    return gains;
}

}  // namespace tevrin::testing
