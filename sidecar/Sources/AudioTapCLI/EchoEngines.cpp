/*
 * Cancels the far-end signal from microphone audio in mono 10 ms frames. A factory configures,
 * creates and initialises the processing handle, then gives it to an engine that destroys it with
 * itself. For each frame, the reference goes in through the render call and the microphone through
 * the capture call, both using that one handle and one fixed format. Capture start picks this
 * engine or a pass-through one, and the self-test drives the same two calls with synthetic audio
 * and judges the output energy.
 */
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"

#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tandu {

WapConfig tevrinEngineConfig() {
    WapConfig config = wap_config_default();
    config.pre_amplifier_enabled = 0;
    config.capture_level_adjustment_enabled = 0;
    // The echo canceller enforces the high-pass filter itself.
    config.high_pass_filter_enabled = 0;
    config.echo_canceller_enabled = 1;
    config.echo_canceller_suppressor_tuning_enabled = 1;
    // The normal state takes the near-end values from the defaults just loaded, so the detector's
    // choice of state no longer changes these limits. They are copied rather than written as
    // numbers, so they follow the library's defaults.
    config.suppressor_normal_mask_lf_enr_transparent = config.suppressor_nearend_mask_lf_enr_transparent;
    config.suppressor_normal_mask_lf_enr_suppress = config.suppressor_nearend_mask_lf_enr_suppress;
    config.suppressor_normal_mask_lf_emr_transparent = config.suppressor_nearend_mask_lf_emr_transparent;
    config.suppressor_normal_mask_hf_enr_transparent = config.suppressor_nearend_mask_hf_enr_transparent;
    config.suppressor_normal_mask_hf_enr_suppress = config.suppressor_nearend_mask_hf_enr_suppress;
    config.suppressor_normal_mask_hf_emr_transparent = config.suppressor_nearend_mask_hf_emr_transparent;
    config.suppressor_normal_max_inc_factor = config.suppressor_nearend_max_inc_factor;
    config.suppressor_normal_max_dec_factor_lf = config.suppressor_nearend_max_dec_factor_lf;
    config.dominant_nearend_enr_threshold = 0.5f;
    config.dominant_nearend_snr_threshold = 15.0f;
    config.dominant_nearend_hold_duration = 100;
    config.dominant_nearend_trigger_threshold = 6;
    config.noise_suppression_enabled = 0;
    config.gain_controller2_enabled = 0;
    return config;
}

// A frame is a hundredth of the rate after its fraction is dropped: 16000 gives 160 samples.
// frameLength_ is declared before renderScratch_, and members initialise in declaration order, so
// the buffer size is known when it is needed.
TevrinAECEngine::TevrinAECEngine(WapAudioProcessing* apm, double sampleRate, WapStreamConfig streamConfig)
    : frameLength_(static_cast<std::int64_t>(sampleRate) / 100),
      sampleRate_(sampleRate),
      apm_(apm),
      streamConfig_(streamConfig),
      renderScratch_(static_cast<std::size_t>(frameLength_), 0.0f) {}

std::unique_ptr<TevrinAECEngine> TevrinAECEngine::make(double sampleRate, const DiagnosticWriter& writer) {
    const auto log = [&writer](const std::string& line) {
        if (writer) writer(line);
    };
    // Checked before the cast below, because converting an out-of-range double to a 32-bit integer
    // is undefined. Rate refusals return without a log line.
    if (!(std::isfinite(sampleRate) && sampleRate >= 0 &&
          sampleRate <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return nullptr;
    const WapConfig config = tevrinEngineConfig();
    WapAudioProcessing* apm = wap_create_with_config(&config);
    if (!apm) {
        log("[aec] wap_create_with_config failed");
        return nullptr;
    }
    const WapStreamConfig stream{static_cast<std::int32_t>(sampleRate), 1};
    if (const std::int32_t result = wap_initialize(apm, stream, stream, stream, stream); result != 0) {
        log("[aec] wap_initialize failed (" + std::to_string(result) + ")");
        // No engine owns the handle yet, so it must be destroyed here; once constructed, the
        // engine's destructor does it.
        wap_destroy(apm);
        return nullptr;
    }
    std::unique_ptr<TevrinAECEngine> engine(new TevrinAECEngine(apm, sampleRate, stream));
    log("[aec] Tevrin AEC3 engine ready (" + std::to_string(stream.sample_rate_hz) + " Hz, " +
        std::to_string(engine->frameLength_) + "-sample frames)");
    return engine;
}

TevrinAECEngine::~TevrinAECEngine() { wap_destroy(apm_); }

// The engine only has to hear the reference, so its output goes to a member buffer that is never
// read, which saves an allocation per frame. A frame of another length is dropped, because the
// library is handed bare pointers without a size.
void TevrinAECEngine::processRender(std::span<const float> frame) {
    if (static_cast<std::int64_t>(frame.size()) != frameLength_) return;
    const float* source[] = {frame.data()};
    float* destination[] = {renderScratch_.data()};
    wap_process_reverse_stream_f32(apm_, source, streamConfig_, streamConfig_, destination);
}

std::vector<float> TevrinAECEngine::processCapture(std::vector<float> frame) {
    // A frame of the wrong length comes back unprocessed instead of being lost.
    if (static_cast<std::int64_t>(frame.size()) != frameLength_) return frame;
    std::vector<float> cleaned(static_cast<std::size_t>(frameLength_), 0.0f);
    const float* source[] = {frame.data()};
    float* destination[] = {cleaned.data()};
    wap_process_stream_f32(apm_, source, streamConfig_, streamConfig_, destination);
    return cleaned;
}

std::optional<double> TevrinAECEngine::echoDelaySeconds() const {
    WapStatistics stats{};
    if (wap_get_statistics(apm_, &stats) != 0 || !stats.has_delay_ms) return std::nullopt;
    return stats.delay_ms / 1000.0;
}

void TevrinAECEngine::reset() { wap_initialize(apm_, streamConfig_, streamConfig_, streamConfig_, streamConfig_); }

std::shared_ptr<AECEngine> makeCaptureEchoEngine(const DiagnosticWriter& log) {
    if (auto engine = TevrinAECEngine::make(16000, log)) return engine;
    if (log) log("[sidecar] WARN: Tevrin AEC init failed — falling back to passthrough");
    // 160 samples at 16000 Hz is the frame length the real engine would report, so callers can
    // frame audio the same way with either.
    return std::make_shared<PassthroughAECEngine>(160, 16000);
}

// Both writers are called without a check for being set, so the caller must supply both.
int runAECSelfTest(const DiagnosticWriter& out, const DiagnosticWriter& err) {
    err("[aec-selftest] creating Tevrin engine...");
    const auto engine = TevrinAECEngine::make(16000, err);
    if (!engine) {
        out("FAIL: engine init returned nil");
        return 1;
    }
    const std::int64_t g = engine->frameLength();
    // The generator must start from a nonzero state, since shifts and XORs keep zero at zero. The
    // fixed seed gives every run the same far-end signal.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto farEndSample = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The low 32 bits are read as signed and scaled to about -0.3 to 0.3: 1073741824 /
        // 2147483648 * 0.3 = 0.15.
        const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(state & 0xFFFFFFFFull));
        return static_cast<float>(low) / 2147483648.0f * 0.3f;
    };
    bool nonFinite = false;
    double micEnergy = 0, echoOnlyEnergy = 0, doubleTalkEnergy = 0;
    std::int64_t n = 0;
    for (int frame = 0; frame < 400; ++frame) {
        std::vector<float> farEnd(static_cast<std::size_t>(g));
        std::vector<float> mic(static_cast<std::size_t>(g));
        for (std::int64_t i = 0; i < g; ++i, ++n) {
            farEnd[i] = farEndSample();
            mic[i] = 0.5f * farEnd[i];
            // From frame 200 (sample 32000, two seconds in) a tone stands for the near-end talker.
            // n runs on across frames, so the tone has no phase jump at their edges.
            if (frame >= 200) mic[i] += 0.3f * std::sin(static_cast<float>(n) * 5026.548f / 16000.0f);
        }
        // The reference goes in before the microphone frame that carries its echo.
        engine->processRender(farEnd);
        const std::vector<float> cleaned = engine->processCapture(mic);
        if (static_cast<std::int64_t>(cleaned.size()) != g) {
            out("FAIL: output length " + std::to_string(cleaned.size()) + " != " + std::to_string(g));
            return 1;
        }
        for (const float x : cleaned)
            if (!std::isfinite(x)) nonFinite = true;
        // The first 170 frames are not measured, which leaves the canceller 1.7 s to adapt. Frames
        // 170 to 199 hold echo alone, so what remains there is residual echo.
        if (frame >= 170 && frame < 200) {
            for (const float x : mic) micEnergy += static_cast<double>(x * x);
            for (const float x : cleaned) echoOnlyEnergy += static_cast<double>(x * x);
        } else if (frame >= 200) {
            for (const float x : cleaned) doubleTalkEnergy += static_cast<double>(x * x);
        }
    }
    // A microphone energy of 10 against an output of 0.1 gives 10 * log10(100) = 20 dB. A silent
    // output would divide by zero and is reported as infinity.
    const double erle =
        echoOnlyEnergy > 0 ? 10 * std::log10(micEnergy / echoOnlyEnergy) : std::numeric_limits<double>::infinity();
    out(printed("echo-only ERLE: %.1f dB (mic %.4f -> out %.4f)", erle, micEnergy, echoOnlyEnergy));
    out(printed("double-talk output energy: %.4f (near-end should survive, > 0)", doubleTalkEnergy));
    const bool reduced = echoOnlyEnergy < micEnergy;
    const bool nearEndKept = doubleTalkEnergy > 0;
    if (nonFinite) out("FAIL: non-finite samples in output");
    if (!reduced) out("FAIL: no echo reduction (out >= mic)");
    if (!nearEndKept) out("FAIL: double-talk output is silent (near-end lost)");
    if (!nonFinite && reduced && nearEndKept) {
        out("PASS: Tevrin AEC interop runs and cancels echo");
        return 0;
    }
    out("FAIL");
    return 1;
}

}  // namespace tandu
