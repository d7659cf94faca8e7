/*
 * Turns the token ids of one chunk into audio with two model runs. The text model gives each token
 * a duration and two feature columns; the durations become whole frame counts, every column is
 * repeated for its token's frames, and the acoustic model gets the stretched tracks together with
 * the noise. Tracks are channel-major throughout, so c * time + t finds a value both in the copied
 * outputs and in the buffers being filled. Ids and speed are checked before the first run, the
 * frame total before the large buffers are allocated. No state outlives a call.
 */
#include "Vocalith/TTS/Tavomel/Pipeline/TavomelSynthesizer.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneNoiseGenerator.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// A frame count no chunk may reach; what a non-finite or overlong quotient counts as.
constexpr std::int64_t kTavomelOverlong = TavomelConstants::maxFrames + 1;

// Puts the separator before every element but the first: {1, 5, 1} gives "[1, 5, 1]" and an empty
// shape "[]".
std::string tavomelShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::shared_ptr<MLMultiArray> tavomelArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return MLMultiArray::make(std::move(shape), type);
}

// A one-element int32 array with the voice's place in the enum: amPuck is sent as 2. Reordering
// the enum would therefore change which speaker the models are given.
MLFeatureValue tavomelVoiceValue(TavomelVoice voice) {
    auto array = tavomelArray({1}, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = TavomelVoices::index(voice);
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

}  // namespace

std::shared_ptr<coreml::MLFeatureProvider> TavomelSynthesizer::predict(const coreml::MLModel& model,
                                                                       std::map<std::string, MLFeatureValue> inputs,
                                                                       const std::stop_token& stop) {
    try {
        return stoppablePrediction(model, coreml::MLDictionaryFeatureProvider(std::move(inputs)), stop);
    } catch (const platform::CancellationError&) {
        // Rethrown ahead of the general handler, so that callers can tell a stop from a failed
        // prediction.
        throw;
    } catch (const std::exception& error) {
        throw TavomelError::predictionFailed(error.what());
    }
}

std::vector<float> TavomelSynthesizer::readChannelsByTime(const coreml::MLFeatureProvider& features,
                                                          const std::string& name, std::int64_t channels,
                                                          std::int64_t time) {
    const auto value = features.featureValue(name);
    // An absent output and one that holds no array are reported alike.
    if (!value || !value->multiArrayValue()) throw TavomelError::predictionFailed("missing output '" + name + "'");
    const MLMultiArray& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw TavomelError::predictionFailed("output '" + name + "' is not float32");
    const auto& shape = array.shape();
    // The last dimension and the element count are fixed, the rank is not: with 224 channels, [1,
    // 224, n] and [224, n] both pass, and with one channel [n] does too.
    if (shape.empty() || shape.back() != time || array.count() != channels * time)
        throw TavomelError::predictionFailed("output '" + name + "' has shape " + tavomelShapeText(shape) +
                                             ", expected " + std::to_string(channels) + "\u00D7" +
                                             std::to_string(time));
    std::vector<float> out(static_cast<std::size_t>(channels * time));
    const float* data = array.dataAs<const float>();
    // Looks at the dimensions before the last two. Writing i + 2 < size keeps the unsigned
    // arithmetic from wrapping for a one-dimensional shape.
    bool leadingOnes = true;
    for (std::size_t i = 0; i + 2 < shape.size(); ++i) leadingOnes = leadingOnes && shape[i] == 1;
    if (!leadingOnes) {
        // Position i is the row-major index c * time + t, so a shape such as [2, 112, n] still
        // fills 224 channels in order.
        for (std::int64_t i = 0; i < channels * time; ++i)
            out[static_cast<std::size_t>(i)] = data[array.storageOffset(i)];
        return out;
    }
    const auto& strides = array.strides();
    const std::int64_t timeStride = strides.back();
    // With one dimension the count check leaves one channel for any positive time, so c stays 0
    // and the zero stride is harmless.
    const std::int64_t channelStride = strides.size() >= 2 ? strides[strides.size() - 2] : 0;
    // Rows may be padded, so a plain block copy would not do: with time 50, time stride 1 and
    // channel stride 64, channel 2 starts at element 128, while its copy starts at 100.
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t t = 0; t < time; ++t)
            out[static_cast<std::size_t>(c * time + t)] = data[c * channelStride + t * timeStride];
    return out;
}

std::vector<std::int64_t> TavomelSynthesizer::frameCounts(std::span<const float> durations, float speed) {
    std::vector<std::int64_t> counts;
    counts.reserve(durations.size());
    for (const float duration : durations) {
        // A higher speed means fewer frames: at speed 2, duration 5 gives 2.5 and so 2 frames, 7
        // gives 3.5 and so 4, and 0.4 gives 0.2, which is raised to 1.
        const float quotient = duration / speed;
        // Converting an infinite or huge quotient to an integer is undefined: it counts as too long.
        if (!std::isfinite(quotient) || quotient > static_cast<float>(kTavomelOverlong)) {
            // One such token already exceeds the 4000-frame limit on its own. The total reported
            // by the overflow error then contains this capped figure, not the real length.
            counts.push_back(kTavomelOverlong);
            continue;
        }
        // rint rounds a tie to the even neighbour (the default rounding mode).
        counts.push_back(std::max<std::int64_t>(static_cast<std::int64_t>(std::rint(quotient)), 1));
    }
    return counts;
}

void TavomelSynthesizer::expand(std::span<const float> values, std::int64_t channels,
                                std::span<const std::int64_t> counts, std::span<float> out) {
    const auto tokens = static_cast<std::int64_t>(counts.size());
    std::size_t at = 0;
    // Channels are the outer loop, so out is written front to back through a single index that is
    // not checked against its size. Two channels {1, 2, 3, 4} over two tokens with counts {2, 1}
    // become 1, 1, 2, 3, 3, 4.
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t k = 0; k < tokens; ++k) {
            const float value = values[static_cast<std::size_t>(c * tokens + k)];
            for (std::int64_t repeat = 0; repeat < counts[static_cast<std::size_t>(k)]; ++repeat) out[at++] = value;
        }
}

void TavomelSynthesizer::fillNoise(std::span<float> out, std::uint64_t noiseSeed) {
    VerdaneNoiseGenerator generator(noiseSeed);
    // Written as i + 1 < size so that an empty span does not wrap. The caller passes 600 values
    // per frame, which is always even, so no last value is left unset.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        const auto [first, second] = generator.nextPair();
        out[i] = first;
        out[i + 1] = second;
    }
}

std::vector<float> TavomelSynthesizer::synthesize(const std::vector<std::int32_t>& inputIds,
                                                  std::optional<TavomelVoice> voice, float speed,
                                                  std::uint64_t noiseSeed, const coreml::MLModel& text,
                                                  const coreml::MLModel& acoustic, const std::stop_token& stop) {
    const auto n = static_cast<std::int64_t>(inputIds.size());
    if (n < TavomelConstants::minInputIds || n > TavomelConstants::maxInputIds)
        throw TavomelError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (" +
                                                  std::to_string(TavomelConstants::minInputIds) + "..." +
                                                  std::to_string(TavomelConstants::maxInputIds) + ")");
    // Negated on purpose: NaN fails every comparison, so speed <= 0 would let it through.
    if (!(speed > 0.0f)) throw TavomelError::inputProcessingFailed("speed must be > 0, got " + decimalText(speed));

    std::map<std::string, MLFeatureValue> textInputs;
    if (voice) textInputs.emplace("voice", tavomelVoiceValue(*voice));
    auto ids = tavomelArray({1, n}, MLMultiArrayDataType::int32);
    // Copies raw bytes, which relies on the new array being packed without gaps and on both sides
    // being 32-bit integers.
    std::memcpy(ids->dataPointer(), inputIds.data(), inputIds.size() * sizeof(std::int32_t));
    textInputs.emplace("input_ids", MLFeatureValue::featureValueWithMultiArray(std::move(ids)));
    const auto predicted = predict(text, std::move(textInputs), stop);
    // The durations are read as a track of one channel, the same way as the two feature tracks.
    const auto durations = readChannelsByTime(*predicted, "duration", 1, n);
    const auto prosody = readChannelsByTime(*predicted, "d", TavomelConstants::prosodyChannels, n);
    const auto textFeatures = readChannelsByTime(*predicted, "asr_tok", TavomelConstants::textChannels, n);

    const auto counts = frameCounts(durations, speed);
    // At most 512 counts of at most 4001 each: the sum cannot overflow.
    std::int64_t frames = 0;
    for (const std::int64_t count : counts) frames += count;
    // Checked before allocating: at the limit of 4000 frames the noise alone is 2,400,000 floats,
    // for 100 seconds of audio.
    if (frames > TavomelConstants::maxFrames) throw TavomelError::durationOverflow(frames, TavomelConstants::maxFrames);

    // Filled in place: the model inputs are the only buffers of the tracks and the noise.
    const std::int64_t samples = frames * TavomelConstants::samplesPerFrame;
    auto en = tavomelArray({1, TavomelConstants::prosodyChannels, frames}, MLMultiArrayDataType::float32);
    auto asr = tavomelArray({1, TavomelConstants::textChannels, frames}, MLMultiArrayDataType::float32);
    auto noise = tavomelArray({1, 1, samples}, MLMultiArrayDataType::float32);
    expand(prosody, TavomelConstants::prosodyChannels, counts,
           {en->dataAs<float>(), static_cast<std::size_t>(en->count())});
    expand(textFeatures, TavomelConstants::textChannels, counts,
           {asr->dataAs<float>(), static_cast<std::size_t>(asr->count())});
    fillNoise({noise->dataAs<float>(), static_cast<std::size_t>(samples)}, noiseSeed);

    std::map<std::string, MLFeatureValue> acousticInputs;
    // The map takes over the arrays here, so expansion and noise must be finished before this
    // point.
    acousticInputs.emplace("en", MLFeatureValue::featureValueWithMultiArray(std::move(en)));
    acousticInputs.emplace("asr", MLFeatureValue::featureValueWithMultiArray(std::move(asr)));
    acousticInputs.emplace("noise", MLFeatureValue::featureValueWithMultiArray(std::move(noise)));
    if (voice) acousticInputs.emplace("voice", tavomelVoiceValue(*voice));
    const auto audio = predict(acoustic, std::move(acousticInputs), stop);
    // The audio must have exactly the predicted length: 10 frames require 6000 samples, a quarter
    // of a second. Any other length is a predictionFailed, not a shorter result.
    return readChannelsByTime(*audio, "audio", 1, samples);
}

}  // namespace vocalith
