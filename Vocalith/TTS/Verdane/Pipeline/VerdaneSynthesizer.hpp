#pragma once
// One chunk of Verdane token ids to 24 kHz samples: the encoder's prior and log-durations, whole
// frame counts, a latent of the prior plus seeded noise in the smallest frame bucket that holds it,
// the bucket's synthesizer, then a 5 ms fade at both ends and a clamp to −1 … 1. A value without
// state of its own: any thread may call it, each call holding the models it uses.
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreml {
class MLFeatureProvider;
}

namespace vocalith {

class VerdaneModelStore;

class VerdaneSynthesizer {
public:
    VerdaneSynthesizer(std::shared_ptr<VerdaneModelStore> store, VerdaneVariant variant);

    // VerdaneError: inputProcessingFailed for 0 or more than 512 tokens ("token count N out of range
    // (1...512)"), a speed of 0, NaN or infinity (before the encoder runs) and a zero total
    // duration; notInitialized without the encoder; predictionFailed for a failed prediction or a
    // missing, unreadable or short output; durationOverflow beyond 2048 frames; the store's errors.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    // Both ends rise linearly from 0 over min(120, n / 2) samples; fewer than 2 samples stay.
    static void edgeFade(std::vector<float>& samples);
    // Every element of an output in storage order, widened or narrowed to float. predictionFailed
    // ("missing output 'x'", "unsupported dtype for 'x'").
    static std::vector<float> floats(const coreml::MLFeatureProvider& provider, const std::string& name);

private:
    std::shared_ptr<VerdaneModelStore> store_;
    VerdaneVariant variant_;
};

}  // namespace vocalith
