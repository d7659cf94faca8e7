/*
 * Speaks one chunk of token ids with two model calls. synthesize() runs the encoder on the padded
 * ids, turns its log durations into frame counts, and asks the store for the bucket that holds
 * their sum. It then spreads each token's mean and deviation over its frames with seeded noise,
 * decodes that latent, and trims, fades and clips the audio. The store must already hold the
 * encoder; output sizes are checked before they are indexed.
 */
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSynthesizer.hpp"

#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneNoiseGenerator.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// A duration beyond every bucket; what a non-finite or huge one counts as.
constexpr std::int64_t kVerdaneOverlong = VerdaneConstants::maxFrames + 1;

// The shape must multiply out to values.size() and T must be the element type that `type` names,
// because the copy goes by the vector's size alone.
template <class T>
MLFeatureValue verdaneArray(const std::vector<T>& values, std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    auto array = MLMultiArray::make(std::move(shape), type);
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

std::shared_ptr<coreml::MLFeatureProvider> verdanePredict(const coreml::MLModel& model,
                                                          std::map<std::string, MLFeatureValue> inputs) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw VerdaneError::predictionFailed(error.what());
    }
}

// Extra values are accepted; a shorter output would make the indexing in synthesize() read past
// the end of the vector.
void verdaneRequireCount(const std::vector<float>& values, std::size_t needed, const char* name) {
    if (values.size() < needed)
        throw VerdaneError::predictionFailed("output '" + std::string(name) + "' holds " +
                                             std::to_string(values.size()) + " values, fewer than " +
                                             std::to_string(needed));
}

// ceil(exp(logw) / speed) in float32, 0 when negative; not finite or beyond every bucket counts as
// one frame more than the largest, so that the sum reports an overflow instead of a wrapped cast.
std::int64_t verdaneDuration(float logw, float factor) {
    // With logw 1 and speed 1, exp gives 2.718 and the token gets 3 frames; at speed 2 the product
    // is 1.359 and it gets 2. A negative speed makes the product negative, so finite values give 0
    // frames and synthesize() ends in the zero-duration error.
    const float frames = std::ceil(std::exp(logw) * factor);
    if (!std::isfinite(frames) || frames > static_cast<float>(VerdaneConstants::maxFrames)) return kVerdaneOverlong;
    return frames < 0.0f ? 0 : static_cast<std::int64_t>(frames);
}

}  // namespace

VerdaneSynthesizer::VerdaneSynthesizer(std::shared_ptr<VerdaneModelStore> store, VerdaneVariant variant)
    : store_(std::move(store)), variant_(variant) {}

// Copies an output into floats whatever its width, so the callers need not know which precision a
// model returns. The elements are taken as one consecutive run in the array's order.
std::vector<float> VerdaneSynthesizer::floats(const coreml::MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw VerdaneError::predictionFailed("missing output '" + name + "'");
    const MLMultiArray& array = *value->multiArrayValue();
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> out(count);
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16: {
            const auto* half = static_cast<const std::uint16_t*>(array.dataPointer());
            for (std::size_t i = 0; i < count; ++i) out[i] = platform::halfBitsToFloat(half[i]);
            return out;
        }
        case MLMultiArrayDataType::float32:
            std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
            return out;
        case MLMultiArrayDataType::float64: {
            const auto* wide = static_cast<const double*>(array.dataPointer());
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(wide[i]);
            return out;
        }
        default: throw VerdaneError::predictionFailed("unsupported dtype for '" + name + "'");
    }
}

void VerdaneSynthesizer::edgeFade(std::vector<float>& samples) {
    const std::size_t n = samples.size();
    if (n < 2) return;
    // Half the length at most, so the two ramps never overlap. With length 4 the weights are 0,
    // 0.25, 0.5 and 0.75 from each end inwards, which makes the first and last samples 0.
    const std::size_t length = std::min<std::size_t>(VerdaneConstants::edgeFadeSamples, n / 2);
    for (std::size_t i = 0; i < length; ++i) {
        const float weight = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= weight;
        samples[n - 1 - i] *= weight;
    }
}

std::vector<float> VerdaneSynthesizer::synthesize(const std::vector<std::int32_t>& tokens, float noiseScale,
                                                  float speed, std::uint64_t noiseSeed) const {
    constexpr std::int64_t width = VerdaneConstants::encoderTokens;
    const auto n = static_cast<std::int64_t>(tokens.size());
    if (n < 1 || n > width)
        throw VerdaneError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1...512)");
    // 1 / speed would be infinite or NaN: no duration could be had from it.
    if (speed == 0.0f || !std::isfinite(speed))
        throw VerdaneError::inputProcessingFailed("speed " + std::to_string(speed) +
                                                  " is not a finite non-zero number");

    std::vector<std::int32_t> ids(tokens);
    // The encoder takes a fixed width, so short input is filled up with the pad id 0 and the mask
    // marks the first n places as real.
    ids.resize(width, 0);
    std::vector<float> mask(width, 0.0f);
    std::fill_n(mask.begin(), n, 1.0f);
    // Holding the shared pointer here keeps the encoder alive through the prediction even if
    // another thread calls unload().
    const auto encoder = store_->encoder();
    const auto encoded =
        verdanePredict(*encoder, {{"tokens", verdaneArray(ids, {1, width}, MLMultiArrayDataType::int32)},
                                  {"x_mask", verdaneArray(mask, {1, 1, width}, MLMultiArrayDataType::float32)}});
    const auto mP = floats(*encoded, "m_p");
    const auto logsP = floats(*encoded, "logs_p");
    const auto logw = floats(*encoded, "logw");
    const std::int64_t channels = VerdaneConstants::interChannels(variant_);
    verdaneRequireCount(mP, static_cast<std::size_t>(channels * width), "m_p");
    verdaneRequireCount(logsP, static_cast<std::size_t>(channels * width), "logs_p");
    // Only the first n durations are read, while m_p and logs_p are indexed with a row length of
    // the full width and so must be complete.
    verdaneRequireCount(logw, static_cast<std::size_t>(n), "logw");

    const float factor = 1.0f / speed;
    std::vector<std::int64_t> durations(static_cast<std::size_t>(n));
    std::int64_t total = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        durations[static_cast<std::size_t>(j)] = verdaneDuration(logw[static_cast<std::size_t>(j)], factor);
        // The sum saturates one past the largest bucket, so an overflow error reports that number
        // and not the true length.
        total = std::min(total + durations[static_cast<std::size_t>(j)], kVerdaneOverlong);
    }
    // Tested before a bucket is chosen, because bucketFor() would accept 0 and pick the smallest
    // one.
    if (total < 1) throw VerdaneError::inputProcessingFailed("predicted zero total duration");
    if (total > VerdaneConstants::maxFrames) throw VerdaneError::durationOverflow(total, VerdaneConstants::maxFrames);

    const auto [synthesizer, bucket] = store_->synthesizer(total);
    const auto frames = static_cast<std::size_t>(bucket);
    // Frames from total up to the bucket's size stay 0 here and in the mask, which tells the model
    // where the speech ends.
    std::vector<float> latent(static_cast<std::size_t>(channels) * frames, 0.0f);
    std::vector<float> yMask(frames, 0.0f);
    std::fill_n(yMask.begin(), total, 1.0f);
    VerdaneNoiseGenerator noise(noiseSeed);
    // t runs on across tokens: durations {2, 0, 3} put token 0 in frames 0 and 1 and token 2 in
    // frames 2 to 4. Past the overflow check the durations add up to exactly total, so t stays
    // inside the bucket.
    std::size_t t = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t repeat = 0; repeat < durations[static_cast<std::size_t>(j)]; ++repeat, ++t) {
            // Channel pairs take the cosine and the sine of one fresh pair.
            for (std::int64_t c = 0; c < channels; c += 2) {
                // Drawn frame by frame, and only for real frames, so the noise for a seed does not
                // depend on the bucket's size. The channel count must be even, since each pair
                // fills rows c and c + 1.
                const auto [first, second] = noise.nextPair();
                for (std::int64_t k = 0; k < 2; ++k) {
                    // The priors are laid out as channel by token and the latent as channel by
                    // frame, hence the different row lengths.
                    const auto prior = static_cast<std::size_t>((c + k) * width + j);
                    const float epsilon = k == 0 ? first : second;
                    latent[static_cast<std::size_t>(c + k) * frames + t] =
                        mP[prior] + noiseScale * (epsilon * std::exp(logsP[prior]));
                }
            }
        }
    }
    const auto decoded = verdanePredict(
        *synthesizer, {{"z_p", verdaneArray(latent, {1, channels, bucket}, MLMultiArrayDataType::float32)},
                       {"y_mask", verdaneArray(yMask, {1, 1, bucket}, MLMultiArrayDataType::float32)}});
    std::vector<float> audio = floats(*decoded, "audio");
    // Cuts off the audio of the padding frames; the minimum keeps a shorter output from being
    // extended with zeros. The fade has to follow the cut, or its closing ramp would fall on
    // samples that are dropped.
    audio.resize(std::min<std::size_t>(audio.size(), static_cast<std::size_t>(total) * VerdaneConstants::hopLength));
    edgeFade(audio);
    // Maximum then minimum number: a NaN sample becomes −1.
    for (float& sample : audio) sample = std::fmin(std::fmax(sample, -1.0f), 1.0f);
    return audio;
}

}  // namespace vocalith
