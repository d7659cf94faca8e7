/*
 * Chains the feature steps for one frame: the history gives the prediction coefficients, these
 * give the residual, and the residual gives the pitch. The spectral features are then computed
 * from the history itself, comparing the latest 20 ms with the same span one pitch period earlier.
 */
#include "tevrin/agc2/rnn_vad/FeaturesExtraction.hpp"

#include "tevrin/agc2/rnn_vad/LpResidual.hpp"
#include "tevrin/base/Check.hpp"

namespace tevrin::rnn_vad {

FeaturesExtractor::FeaturesExtractor(SimdBackend backend) : pitchEstimator_(backend) {}

bool FeaturesExtractor::checkSilenceComputeFeatures(std::span<const float> samples,
                                                    std::span<float, kFeatureVectorSize> features) {
    check(samples.size() == kFrameSize10ms24kHz, "features extractor: frame must hold 240 samples");
    history24kHz_.push(samples);
    const std::span<const float, kBufSize24kHz> history = history24kHz_.getBufferView();
    const std::array<float, kNumLpcCoefficients> lpc = computeAndPostProcessLpcCoefficients(history);
    computeLpResidual(lpc, history, lpResidual_);
    pitchPeriod48kHz_ = pitchEstimator_.estimate(lpResidual_);
    // Written before the silence check, so it is set for silent frames too. A period of 300 gives
    // 0, and 100 gives −2.
    features[kFeatureVectorSize - 2] = 0.01f * static_cast<float>(pitchPeriod48kHz_ - 300);

    // Halving turns a period at 48 kHz into a lag at 24 kHz: 200 becomes 100. The check below
    // keeps the lagged span from starting before the history; a negative period would become a
    // huge lag and fail it as well.
    const std::size_t lag = static_cast<std::size_t>(pitchPeriod48kHz_ / 2);
    check(lag <= kMaxPitch24kHz, "features extractor: pitch period out of range");
    const std::span<const float, kFrameSize20ms24kHz> reference =
        history.subspan<kMaxPitch24kHz, kFrameSize20ms24kHz>();
    const std::span<const float, kFrameSize20ms24kHz> lagged(history.data() + kMaxPitch24kHz - lag,
                                                             kFrameSize20ms24kHz);
    return spectral_.checkSilenceComputeFeatures(reference, lagged, features);
}

}  // namespace tevrin::rnn_vad
