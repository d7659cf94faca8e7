#pragma once
// The normalised log-mel spectrogram of a StyleTTS2 reference recording (mono, 24 kHz), as the
// reference encoder takes it: band-major, nMels × frames. Window, filter bank and transform are
// made once per extractor; compute() may be called from any thread (one call at a time runs the
// shared transform).
#include "platform/accel/RealDFTSetup.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vocalith {

class StyleTTS2MelExtractor {
public:
    struct Mel {
        std::vector<float> mel;  // nMels × frames, band by band
        int64_t frames = 0;
    };

    // std::invalid_argument unless nFFT > 0, 0 ≤ winLength ≤ nFFT, hopLength > 0, nMels ≥ 0 and
    // filterSampleRate > 0. The engine passes the mel constants of StyleTTS2Constants.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);
    // The engine's extractor (2048, 1200, 300, 80, 16000, −4, 4, 1e-5).
    static std::unique_ptr<StyleTTS2MelExtractor> makeDefault();

    // frames = ⌊samples / hop⌋ + 1 for the engine's values; never fails.
    Mel compute(const std::vector<float>& audio) const;

    int nFFT() const { return nFFT_; }
    int nFreqBins() const { return nFreqBins_; }
    int nMels() const { return nMels_; }
    unsigned log2N() const { return log2N_; }
    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    // The periodic Hann window of winLength samples centred in nFFT zeros, in 32-bit floats.
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    // HTK mel triangles (peak 1, not area-normalised) from 0 Hz to sampleRate / 2 over the bins
    // j × sampleRate / nFFT: nMels rows of nFFT / 2 + 1 weights.
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate);
    // The input mirrored by `pad` samples at each end without repeating the edge samples; input
    // shorter than that is clamped at its ends, and empty input gives 2 × pad zeros.
    static std::vector<float> reflectPad(const std::vector<float>& x, std::size_t pad);

private:
    const int nFFT_;
    const int winLength_;
    const int hopLength_;
    const int nMels_;
    const float mean_;
    const float std_;
    const float logEps_;
    const int nFreqBins_;
    const unsigned log2N_;
    const std::vector<float> window_;
    const std::vector<float> melFilterbankFlat_;
    mutable std::mutex transformMutex_;
    // None for a length the transform does not take (odd): every spectrum is then zero.
    const std::unique_ptr<platform::vdsp::RealDFTSetup> fftSetup_;
};

}  // namespace vocalith
