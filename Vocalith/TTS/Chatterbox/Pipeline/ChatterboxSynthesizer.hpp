#pragma once
// One multilingual Chatterbox request, text to 24 kHz samples: grapheme tokens framed by the start
// and stop tokens; a prefill over [voice conditioning | text | start of speech ×2] for a guidance
// batch of two rows (the unconditional row sees only the text's positions); token-by-token decoding
// on the stateful decode model with classifier-free guidance, the alignment analyser and a seeded
// sampler; the flow model over the voice's prompt tokens and the speech tokens; the vocoder over
// the generated mel frames, cut to length and faded in. Every random value comes from one
// SplitMix64 seeded by the caller: token draws, then the flow noise, then the vocoder's phases and
// noise, so equal inputs and seeds give equal audio.
#include "Vocalith/Shared/SplitMix64.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace vocalith {

class ChatterboxSynthesizer {
public:
    struct Result {
        std::vector<float> samples;         // mono, 24 kHz
        std::int64_t speechTokenCount = 0;  // sampled tokens below 6561, those the flow model got
        double prefillSeconds = 0;          // the prefill prediction
        double decodeSeconds = 0;           // after the cache seeding to the end of the decode loop
        std::int64_t decodeSteps = 0;       // tokens sampled, the stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;  // cutting and fade included
    };

    explicit ChatterboxSynthesizer(const ChatterboxModels& models) : models_(models) {}

    // `language` in any case; `isolation` is the caller's held lock: one request at a time. Throws
    // ChatterboxError unsupportedLanguage (the lower-cased code), processingFailed for a setting
    // that is NaN or infinite, and textTooLong before any model runs; processingFailed for a
    // missing or short model output ("prefill outputs missing", "decode outputs missing", "flow
    // output missing", "vocoder output missing", or the output named with its size), "no speech
    // tokens generated"; generationTooLong when the voice's prompt and the speech tokens overflow
    // the flow model; the tokenizer's, the support's and the models' errors unchanged.
    Result synthesize(std::string_view text, std::string_view language, float cfgWeight, float temperature,
                      float repetitionPenalty, float minP, float topP, std::uint64_t seed,
                      const std::unique_lock<std::mutex>& isolation) const;

    // One token from edited logits (changed in place): repetition penalty over the distinct ids of
    // `generated`, temperature, softmax, min-p, top-p, then one draw of `rng`. A NaN logit is
    // never drawn; NaN anywhere never upsets the top-p order (NaN ranks below every probability);
    // a largest logit of +∞ is certain; with nothing drawable (every logit −∞ or NaN) the result is
    // 0. Throws ChatterboxError processingFailed for a setting that is NaN or infinite, or a min-p
    // outside [0, 1].
    static std::int64_t sample(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                               float repetitionPenalty, float minP, float topP, SplitMix64& rng);

private:
    const ChatterboxModels& models_;
};

}  // namespace vocalith
