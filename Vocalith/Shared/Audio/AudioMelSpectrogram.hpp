#pragma once
// Log-mel features of mono 32-bit float samples: Hann-windowed frames, the unscaled power
// spectrum of a DFT, a Slaney mel filter bank (0 Hz to half the sample rate) and a floored
// natural logarithm. One instance holds one parameter set and reuses its scratch buffers, so it is
// not for concurrent use.
#include "platform/accel/DFTSetup.hpp"
#include "platform/accel/RealDFTSetup.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    static constexpr float defaultPreemph = 0.97f;
    static constexpr float defaultLogFloor = 0x1p-24f;  // 5.9604645e-8

    struct FlatResult {
        std::vector<float> mel;
        int64_t melLength = 0;  // valid frames
        int64_t numFrames = 0;  // stored frames: melLength rounded up to a multiple of padTo
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // 1 × nMels × frames
        int64_t melLength = 0;
    };

    // Throws std::invalid_argument for a configuration that cannot give features: a non-positive
    // rate, mel count, DFT length or hop, a window longer than the DFT, or a supplied window or
    // filter bank of the wrong size.
    AudioMelSpectrogram(int64_t sampleRate = 16000, int64_t nMels = 128, int64_t nFFT = 512, int64_t hopLength = 160,
                        int64_t winLength = 400, float preemph = defaultPreemph, int64_t padTo = 1,
                        float logFloor = defaultLogFloor, LogFloorMode logFloorMode = LogFloorMode::additive,
                        bool windowPeriodic = false, std::optional<std::vector<float>> window = std::nullopt,
                        std::optional<std::vector<float>> filterbank = std::nullopt);
    ~AudioMelSpectrogram();

    // Centre-padded features, mel-major: mel[m × numFrames + t].
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
    // Frame-major features: mel[t × nMels + m]. `expectedFrameCount` replaces the computed count.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int64_t> expectedFrameCount = std::nullopt);
    // Without padding or pre-emphasis; the window starts at each frame's first sample.
    NestedResult compute(std::span<const float> audio);

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }
    int64_t nFFT() const { return nFFT_; }
    int64_t hopLength() const { return hopLength_; }
    int64_t winLength() const { return winLength_; }

    static std::vector<float> createHannWindow(int64_t length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int64_t nFFT, int64_t nMels, int64_t sampleRate,
                                                               float fMin, float fMax);

private:
    enum class Layout { melMajor, frameMajor };
    FlatResult computeFlatImpl(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                               std::optional<int64_t> expectedFrameCount, Layout layout);
    // |DFT(frame)|² for bins 0 … nFFT/2 into `power`.
    void powerSpectrum(const float* frame, float* power);
    void computePowerSpectrumInPlace();
    // Each band's weighted sum of the power spectrum, over the band's non-zero bins in bin order.
    void bandEnergies(const float* power, float* energies) const;
    std::vector<float> computePowerSpectrum(const std::vector<float>& frame);
    std::vector<float> applyMelFilterbank(const std::vector<float>& powerSpec) const;
    float logFeature(float energy) const;
    std::size_t bins() const { return static_cast<std::size_t>(nFFT_ / 2 + 1); }

    int64_t sampleRate_;
    int64_t nFFT_;
    int64_t hopLength_;
    int64_t winLength_;
    float fMin_ = 0;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0;
    int64_t nMels_;
    int64_t padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::vector<std::pair<std::size_t, std::size_t>> bandRanges_;  // [first, last + 1) non-zero bins per band
    std::unique_ptr<platform::vdsp::RealDFTSetup> realFFTSetup_;   // even lengths
    std::unique_ptr<platform::vdsp::DFTSetup> fftSetup_;           // odd lengths
    std::vector<float> imagIn_, realOut_, imagOut_;
    std::vector<float> powerSpec_, imagSq_;
    std::vector<float> frame_;
};

}  // namespace vocalith
