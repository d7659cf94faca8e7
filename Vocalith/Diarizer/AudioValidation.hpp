#pragma once
// Quality checks of the chunked diarizer: a recording's duration and loudness, an embedding's
// sanity. Pure; never fail.
#include "Vocalith/Diarizer/DiarizerTypes.hpp"

#include <span>
#include <vector>

namespace vocalith {

struct AudioValidation {
    // 16 kHz mono samples: too short below 1 s, no data, too quiet below an RMS of 0.01.
    static AudioValidationResult validateAudio(std::span<const float> samples);
    // Non-empty, all finite, Euclidean norm above 0.1.
    static bool validateEmbedding(const std::vector<float>& embedding);

private:
    static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace vocalith
