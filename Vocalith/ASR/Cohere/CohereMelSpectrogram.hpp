#pragma once
// The Cohere encoder's front end: pre-emphasis, centred zero padding, a Hann-windowed real DFT
// per frame, a Slaney mel filter bank, ln(E + guard), and per-bin normalisation over the frames
// that stem from real audio; later frames are zero. Immutable after construction: compute() keeps
// its working buffers to itself, so one instance serves any number of callers at once.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

class CohereMelSpectrogram {
public:
    struct Config {
        Config(int sampleRate, int winLength, int hopLength, int nMels, float fMin, float fMax, float preemph,
               float magPower, float logZeroGuard, float cmvnEpsilon)
            : sampleRate(sampleRate),
              winLength(winLength),
              hopLength(hopLength),
              nMels(nMels),
              fMin(fMin),
              fMax(fMax),
              preemph(preemph),
              magPower(magPower),
              logZeroGuard(logZeroGuard),
              cmvnEpsilon(cmvnEpsilon) {}

        int sampleRate;
        int winLength;
        int hopLength;
        int nMels;
        float fMin;
        float fMax;
        float preemph;  // 0: none
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of T frames
        int validFrames = 0;
    };

    // Throws std::invalid_argument for a window or hop that is not positive, no mel bins, or a
    // window too long for a transform ("vDSP.FFT setup failed for n=…").
    explicit CohereMelSpectrogram(Config config);

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& filterBank() const { return filterBank_; }

    Output compute(std::span<const float> audio) const;
    int validFrameCount(int64_t samples) const;

    // Each row brought to `fixedFrames` (zeros appended or the tail cut); the length is
    // min(fixedFrames, validFrames). A negative count counts as 0.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                         int validFrames, int fixedFrames);

    // The Slaney-scale, area-normalised triangular bank: nMels rows of nFFT/2 + 1 weights.
    static std::vector<std::vector<float>> makeFilterBank(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> filterBank_;
    // Each row's non-zero span [first, last), so the projection skips the zeros.
    std::vector<std::pair<int, int>> bandSpans_;
};

}  // namespace vocalith
