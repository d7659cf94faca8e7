/*
 * Hands the joint model its two input arrays by name; featureNames and the branches of
 * featureValue must list the same names, or an advertised input would have no value.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"

namespace vocalith {

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<coreml::MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return coreml::MLFeatureValue::featureValueWithMultiArray(encoderStep);
    if (name == "decoder_step") return coreml::MLFeatureValue::featureValueWithMultiArray(decoderStep);
    return std::nullopt;
}

}  // namespace vocalith
