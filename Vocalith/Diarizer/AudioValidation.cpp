/*
 * Turns raw samples into a list of issues plus a verdict, and screens embeddings by their values
 * and length. The sample checks are independent and append to one list, so a single recording can
 * report several issues at once.
 */
#include "Vocalith/Diarizer/AudioValidation.hpp"

#include "platform/accel/VDSP.hpp"

#include <cmath>

namespace vocalith {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    // At 16,000 samples this is exactly 1.0 and passes; 15,999 fall short.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    if (calculateRMSEnergy(samples) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
    // Summed in order in single precision: 32,000 samples of 0.01 end just below 3.2.
    return platform::vdsp::rmsqv(samples.data(), samples.size());
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) {
    if (embedding.empty()) return false;
    // An infinite value has to be caught here, because its infinite norm would pass the threshold
    // below.
    for (float value : embedding)
        if (!std::isfinite(value)) return false;
    return std::sqrt(platform::vdsp::svesq(embedding.data(), embedding.size())) > 0.1f;
}

}  // namespace vocalith
