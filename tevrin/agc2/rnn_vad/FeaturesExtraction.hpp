#pragma once

#include "tevrin/agc2/rnn_vad/PitchSearch.hpp"
#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"
#include "tevrin/agc2/rnn_vad/SequenceBuffer.hpp"
#include "tevrin/agc2/rnn_vad/SpectralFeatures.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <span>

namespace tevrin::rnn_vad {

// The detector's 42 features of each 10 ms frame at 24 kHz, from a 36 ms history.
class FeaturesExtractor {
public:
    explicit FeaturesExtractor(SimdBackend backend);

    // `samples` holds exactly 240 values (stops the process otherwise). True when the frame is
    // silent; then `features` is not fully written, but the history and the pitch still advance.
    bool checkSilenceComputeFeatures(std::span<const float> samples, std::span<float, kFeatureVectorSize> features);

    int pitchPeriod48kHz() const { return pitchPeriod48kHz_; }

private:
    SequenceBuffer<kBufSize24kHz, kFrameSize10ms24kHz> history24kHz_;
    std::array<float, kBufSize24kHz> lpResidual_{};
    PitchEstimator pitchEstimator_;
    SpectralFeaturesExtractor spectral_;
    int pitchPeriod48kHz_ = 0;
};

}  // namespace tevrin::rnn_vad
