#pragma once
// The log-mel frames of a LuxTTS voice prompt (mono, 24 kHz) in the feature space of its decoder and
// vocoders: 100 HTK mel bands (no area normalisation, 0 … 12 kHz) of the STFT magnitude of a
// periodic 1024-point Hann window, centred frames 256 samples apart over a reflected signal, floored
// at 1e-7 and natural-log compressed. Window and filter bank are computed once per process; each
// extractor owns its transform.
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "platform/accel/RealDFTSetup.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vocalith {

class LuxTtsMelExtractor {
public:
    static constexpr int nFFT = LuxTtsConstants::nFFT;
    static constexpr int hop = LuxTtsConstants::hopLength;
    static constexpr int nMels = LuxTtsConstants::nMels;
    static constexpr int sampleRate = LuxTtsConstants::melSampleRate;
    static constexpr int binCount = nFFT / 2 + 1;

    LuxTtsMelExtractor();
    ~LuxTtsMelExtractor();
    LuxTtsMelExtractor(const LuxTtsMelExtractor&) = delete;
    LuxTtsMelExtractor& operator=(const LuxTtsMelExtractor&) = delete;

    // (sampleCount + 128) / 256: the rows extract() gives; 0 below 128 samples (and for a negative
    // count).
    static std::int64_t frameCount(std::int64_t sampleCount);

    // frameCount(audio.size()) rows of 100 values, frame-major; none below 128 samples or without a
    // transform. Never throws but for memory. One call at a time per extractor runs the transform.
    std::vector<std::vector<float>> extract(std::span<const float> audio) const;

    // The shared tables: 1024 window values; 100 × 513 weights, band m and bin k at m × 513 + k.
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbankFlat();

private:
    mutable std::mutex transformMutex_;
    const std::unique_ptr<platform::vdsp::RealDFTSetup> fftSetup_;
};

}  // namespace vocalith
