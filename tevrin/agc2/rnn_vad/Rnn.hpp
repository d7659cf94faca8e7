#pragma once

#include "tevrin/agc2/MonoVad.hpp"
#include "tevrin/agc2/rnn_vad/FcLayer.hpp"
#include "tevrin/agc2/rnn_vad/FeaturesExtraction.hpp"
#include "tevrin/agc2/rnn_vad/GruLayer.hpp"
#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>

namespace tevrin::rnn_vad {

// The recurrent network detector at 24 kHz: 42 features → 24 tansig units → 24 GRU units → one
// sigmoid output. The output layer always runs the scalar kernels.
class RnnMonoVad : public MonoVad {
public:
    explicit RnnMonoVad(SimdBackend backend);

    int sampleRateHz() const override { return kSampleRate24kHz; }
    // Forgets the recurrent state only; the feature history stays.
    void reset() override { hiddenLayer_.reset(); }
    // 240 samples; a silent frame gives 0 and clears the recurrent state.
    float analyze(std::span<const float> frame) override;

    const FeaturesExtractor& features() const { return features_; }
    std::span<const float> hiddenState() const { return hiddenLayer_.output(); }

private:
    FeaturesExtractor features_;
    std::array<float, kFeatureVectorSize> featureVector_{};
    FullyConnectedLayer inputLayer_;
    GatedRecurrentLayer hiddenLayer_;
    FullyConnectedLayer outputLayer_;
};

}  // namespace tevrin::rnn_vad
