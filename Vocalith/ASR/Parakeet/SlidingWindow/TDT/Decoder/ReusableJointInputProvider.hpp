#pragma once
// The joint model's inputs: two arrays written in place before each prediction and wrapped afresh
// on every request, so a prediction reads whatever they hold at that moment.
#include "platform/coreml/MLFeatureProvider.hpp"

#include <memory>

namespace vocalith {

class ReusableJointInputProvider : public coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<coreml::MLMultiArray> decoderStep)
        : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

    // "decoder_step" and "encoder_step".
    std::set<std::string> featureNames() const override;
    // The array under "encoder_step" or "decoder_step"; none for any other name.
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    const std::shared_ptr<coreml::MLMultiArray> encoderStep;  // float32 [1, H, 1]
    const std::shared_ptr<coreml::MLMultiArray> decoderStep;  // float32 [1, 640, 1]
};

}  // namespace vocalith
