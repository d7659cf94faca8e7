#pragma once
// One Supertonic-3 synthesis: the text cut into chunks, each chunk through the duration
// predictor, text encoder, vector estimator (run the chosen number of denoising steps over a
// noise latent) and vocoder, the chunk waveforms joined with silences. Holds no mutable state:
// every call reads the models and configuration afresh from the store and keeps the models it
// was handed until it ends, so several calls may run at once.
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

struct Supertonic3Synthesis {
    std::vector<float> samples;  // mono, at the configuration's sample rate
    float duration = 0;          // seconds
};

class Supertonic3Synthesizer {
public:
    // A new uniform [0, 1) source for each synthesis; none: the system's random source.
    using UniformSourceFactory = std::function<Supertonic3LatentSampler::UniformSource()>;

    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           UniformSourceFactory uniformSource = {});

    // emptyText when the text has no chunk; unsupportedLanguage before any model runs;
    // inferenceFailed ("arguments") for a negative step count or a silence of a NaN or more than
    // 2^31 samples, ("duration_predictor") for such a predicted duration; the store's errors;
    // inferenceFailed and invalidTensorShape from the stages. Nothing partial is returned.
    Supertonic3Synthesis synthesize(const std::string& text, const std::string& language,
                                    const Supertonic3VoiceStyle& style,
                                    int totalSteps = Supertonic3Constants::defaultTotalSteps,
                                    float speed = Supertonic3Constants::defaultSpeed,
                                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

    // Every row of a row-major matrix of `channels` rows widened with zeros, or narrowed, to toLen.
    static std::vector<float> padRows(const std::vector<float>& input, std::int64_t channels, std::int64_t fromLen,
                                      std::int64_t toLen);
    static std::vector<float> trimRows(const std::vector<float>& input, std::int64_t channels, std::int64_t fromLen,
                                       std::int64_t toLen);

private:
    Supertonic3Synthesis infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                               int totalSteps, float speed, const Supertonic3LatentSampler::UniformSource& rng) const;

    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    UniformSourceFactory uniformSource_;
};

}  // namespace vocalith
