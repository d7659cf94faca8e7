#pragma once
// The echo canceller over the audio-processing engine's C interface, the choice between it and
// the pass-through engine at capture start, and the self-test of `--aec-selftest`.
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/AECEngine.hpp"
#include "sidecar/native/tandu-aec/tandu_aec.h"

#include <memory>

namespace tandu {

// The library defaults with the echo canceller on, the near-end suppressor tuning in both of the
// suppressor's states and the dominant near-end detector at 0.5 / 15 / 100 / 6.
WapConfig tevrinEngineConfig();

class TevrinAECEngine final : public AECEngine {
public:
    // None after the log line of the failed step; also none for a rate that is not finite or
    // does not fit 32 bits.
    static std::unique_ptr<TevrinAECEngine> make(double sampleRate, const DiagnosticWriter& log);
    ~TevrinAECEngine() override;
    TevrinAECEngine(const TevrinAECEngine&) = delete;
    TevrinAECEngine& operator=(const TevrinAECEngine&) = delete;

    double sampleRate() const override { return sampleRate_; }
    std::int64_t frameLength() const override { return frameLength_; }
    void processRender(std::span<const float> frame) override;
    std::vector<float> processCapture(std::vector<float> frame) override;
    void reset() override;
    std::optional<double> echoDelaySeconds() const override;

private:
    TevrinAECEngine(WapAudioProcessing* apm, double sampleRate, WapStreamConfig streamConfig);

    std::int64_t frameLength_;
    double sampleRate_;
    WapAudioProcessing* apm_;
    WapStreamConfig streamConfig_;
    std::vector<float> renderScratch_;
};

// TevrinAECEngine at 16 kHz, else, after a warning line, the pass-through engine (160, 16000).
std::shared_ptr<AECEngine> makeCaptureEchoEngine(const DiagnosticWriter& log);

// The body of `--aec-selftest`: echo then double talk through the real engine. Returns the exit
// status (0 on PASS).
int runAECSelfTest(const DiagnosticWriter& out, const DiagnosticWriter& err);

}  // namespace tandu
