#pragma once
// One Chatterbox Nano request, text to 24 kHz samples: the BPE ids of the normalised text; a
// prefill over [voice conditioning | text rows | start of speech] (no start or stop text token, no
// position rows); token-by-token decoding on the stateful decode model with the top-k / top-p
// sampler; three silence tokens after the speech; the flow and vocoder pair of the set's capacity,
// the audio cut to two mel frames a token and faded in. Every random value comes from one
// SplitMix64 seeded by the caller: token draws, then the flow noise, then the vocoder's phases and
// noise, so equal inputs and seeds give equal audio. Model outputs are checked before they are
// read: a short output or a token with no embedding row fails the request instead of reading past
// an array.
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vocalith {

class ChatterboxNanoSynthesizer {
public:
    struct Result {
        std::vector<float> samples;            // mono, 24 kHz
        std::int64_t speechTokenCount = 0;     // given to the flow model, the three silence tokens included
        double prefillSeconds = 0;             // the prefill prediction
        double decodeSeconds = 0;              // after the cache seeding to the end of the sampling loop
        std::int64_t generatedTokenCount = 0;  // tokens sampled, the stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;  // cutting and fade included
    };

    explicit ChatterboxNanoSynthesizer(const ChatterboxNanoModels& models) : models_(models) {}

    // `isolation` is the caller's held lock: one request at a time. Throws ChatterboxError
    // processingFailed for a temperature, top-p or penalty that is NaN or infinite, and textTooLong,
    // before any model runs; generationTooLong as soon as the speech tokens exceed the
    // capacity's budget; processingFailed "prefill outputs missing", "decode outputs missing",
    // "flow output missing", "vocoder output missing", "no speech tokens generated", an output
    // named with its size when it is short, or a table row a sampled token lacks; the tokenizer's,
    // the support's and the models' errors unchanged.
    Result synthesize(std::string_view text, float temperature, std::int64_t topK, float topP, float repetitionPenalty,
                      std::uint64_t seed, const std::unique_lock<std::mutex>& isolation) const;

private:
    const ChatterboxNanoModels& models_;
};

}  // namespace vocalith
