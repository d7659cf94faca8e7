#pragma once
// One chunk of Tavomel phoneme ids to 24 kHz samples: the text model's per-token durations and
// feature tracks, whole frame counts at the speaking rate, the tracks repeated per frame, seeded
// Gaussian noise (one value per output sample, from the pair generator Verdane draws its latents
// with) and the acoustic model, whose audio is returned as it is. Stateless: any thread may call
// it, each call allocating its own buffers; one model pair serves one call at a time.
#include "Vocalith/TTS/Tavomel/TavomelConstants.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
class MLFeatureProvider;
class MLFeatureValue;
}  // namespace coreml

namespace vocalith {

struct TavomelSynthesizer {
    // TavomelError: inputProcessingFailed for fewer than 3 or more than 512 ids ("token count 2 out
    // of range (3...512)") and for a speed not above 0 ("speed must be > 0, got nan"), both before
    // any model runs; predictionFailed for a failed run or a missing, non-float32 or misshapen
    // output; durationOverflow beyond 4000 frames. The voice is fed (to both models) only when given.
    // The stop reaches into both predictions: a stop ends the call with platform::CancellationError.
    static std::vector<float> synthesize(const std::vector<std::int32_t>& inputIds, std::optional<TavomelVoice> voice,
                                         float speed, std::uint64_t noiseSeed, const coreml::MLModel& text,
                                         const coreml::MLModel& acoustic, const std::stop_token& stop = {});

    // The model's outputs; a stop ends it with platform::CancellationError, any other failure becomes
    // predictionFailed with its text.
    static std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                              std::map<std::string, coreml::MLFeatureValue> inputs,
                                                              const std::stop_token& stop = {});
    // A channels × time channel-major copy of a float32 output whose last dimension is `time` and
    // whose element count is channels × time, read through its strides (time: the last, channel:
    // the second-to-last, 0 for one dimension). An array with a leading dimension above 1 is read
    // in row-major order instead, so that no stride leads outside it. predictionFailed: "missing
    // output 'x'", "output 'x' is not float32", "output 'x' has shape [1, 5, 1], expected 1×5".
    static std::vector<float> readChannelsByTime(const coreml::MLFeatureProvider& features, const std::string& name,
                                                 std::int64_t channels, std::int64_t time);
    // Each duration ÷ speed (float32) to the nearest integer, ties to even, at least 1. A quotient
    // that is not finite or above 4001 counts as 4001, so that the chunk overflows.
    static std::vector<std::int64_t> frameCounts(std::span<const float> durations, float speed);
    // A channels × N track to channels × ΣN: token k's value over counts[k] frames, in order. `out`
    // holds channels × the sum of the counts.
    static void expand(std::span<const float> values, std::int64_t channels, std::span<const std::int64_t> counts,
                       std::span<float> out);
    // Standard normal values in order from the seed (0 stands for 0x9E3779B97F4A7C15): pair k is
    // r·cos θ, r·sin θ at positions 2k and 2k + 1. `out` has an even length.
    static void fillNoise(std::span<float> out, std::uint64_t noiseSeed);
};

}  // namespace vocalith
