/*
 * Takes a request through the prefill, decode and codec models in turn, passing data between them
 * as multi-arrays. synthesize validates its arguments and builds the prompt, seedState moves the
 * prefill caches into the decode state, and a loop alternates sampleTopK with one decode
 * prediction until it stops; decodeCodes then produces the audio. Each decode step builds on the
 * positions already held in the state, so seeding has to come before the first step and positions
 * must advance by one. Array reads go through helpers that cope with both packed and strided
 * storage.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/TokenizerError.hpp"
#include "platform/accel/VImage.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace Neu = NeuTtsConstants;

// sampleTopK raises zero, negative and tiny temperatures to this floor, so its division stays
// finite. At the floor the inverse is about 1,000,000: a logit 0.001 below the top gets
// exp(−1000), which is 0 as a float, and the draw is in effect greedy.
constexpr float neuTtsMinTemperature = 1e-6f;
// The decode model's last usable position: the loop stops once a token has been fed there.
constexpr std::int64_t neuTtsLastPosition = Neu::maxContext - 2;

// Needed before copyNeuTtsRange, whose packed branch takes any type other than float16 to be
// float32 and would misread an int32 array.
void checkNeuTtsFloatType(const MLMultiArray& array) {
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(static_cast<std::int32_t>(type)));
}

// Elements first ... first + count − 1 in row-major order, through the strides.
void copyNeuTtsRange(const MLMultiArray& array, std::int64_t first, std::int64_t count, float* out) {
    // Half-precision values are handled as raw 16-bit patterns, hence the uint16_t pointer in the
    // conversion.
    const bool half = array.dataType() == MLMultiArrayDataType::float16;
    if (coreml::isContiguous(array)) {
        if (half) {
            platform::vimage::convertPlanar16FtoPlanarF(array.dataAs<std::uint16_t>() + first, out,
                                                        static_cast<std::size_t>(count));
        } else {
            std::memcpy(out, array.dataAs<float>() + first, static_cast<std::size_t>(count) * sizeof(float));
        }
        return;
    }
    // With gaps or permuted strides, neighbours in row-major order need not be neighbours in
    // memory, so each element's storage offset is computed on its own.
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(array.valueAtStorageOffset(array.storageOffset(first + i)));
}

// A missing feature, a feature of another type and a null array all end in the same error. The
// caller gets a shared pointer, so the array can outlive the provider it came from.
std::shared_ptr<MLMultiArray> neuTtsOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                           const std::string& missing) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != coreml::MLFeatureType::multiArray || !value->multiArrayValue())
        throw SynthesisError::missingOutput(missing);
    return value->multiArrayValue();
}

// A logit's index is fed back as a 32-bit token id.
void readNeuTtsLogits(const MLMultiArray& array, const std::string& name, std::vector<float>& values) {
    // A count of 2,147,483,648 still passes, because its highest index is 2,147,483,647, the
    // largest 32-bit id.
    if (array.count() > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
        throw SynthesisError::missingOutput(name);
    NeuTtsSynthesizer::floatBuffer(array, values);
}

// Copies one layer, starting at element `first` of the source, into a state buffer. The source
// must be float32, which seedState has checked; `scratch` belongs to the caller so that strided
// layers reuse one allocation.
void writeNeuTtsLayer(MLMultiArray& buffer, const std::string& name, const MLMultiArray& source, std::int64_t first,
                      std::vector<float>& scratch) {
    if (buffer.dataType() != MLMultiArrayDataType::float16 || buffer.count() != Neu::layerElements)
        throw SynthesisError::missingOutput(name);
    const auto count = static_cast<std::size_t>(Neu::layerElements);
    const float* values = nullptr;
    // A packed source is converted straight from its own memory; only a strided one is gathered
    // into scratch first.
    if (coreml::isContiguous(source)) {
        values = source.dataAs<float>() + first;
    } else {
        scratch.resize(count);
        copyNeuTtsRange(source, first, Neu::layerElements, scratch.data());
        values = scratch.data();
    }
    if (coreml::isContiguous(buffer)) {
        platform::vimage::convertPlanarFtoPlanar16F(values, buffer.dataAs<std::uint16_t>(), count);
        return;
    }
    // A strided buffer can't take the bulk conversion, so its elements are set one at a time.
    for (std::size_t j = 0; j < count; ++j) buffer.setValue(static_cast<std::int64_t>(j), values[j]);
}

std::shared_ptr<MLMultiArray> neuTtsInt32Array(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
}

}  // namespace

// The resize keeps the vector's capacity, so the decode loop, which passes the same vector each
// time, need not allocate for every token.
void NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array, std::vector<float>& values) {
    checkNeuTtsFloatType(array);
    values.resize(static_cast<std::size_t>(array.count()));
    copyNeuTtsRange(array, 0, array.count(), values.data());
}

void NeuTtsSynthesizer::seedState(coreml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV) {
    const std::int64_t total = Neu::layerCount * Neu::layerElements;
    // Both caches are checked before any state tensor is touched, so a bad kv_v is refused before
    // kv_k has been written.
    for (const auto& [name, cache] : {std::pair{"kv_k", &kvK}, std::pair{"kv_v", &kvV}})
        if (cache->dataType() != MLMultiArrayDataType::float32 || cache->count() != total)
            throw SynthesisError::missingOutput(name);
    std::vector<float> scratch;
    // The caches hold their layers back to back: layer 0 starts at element 0, layer 1 at
    // 1,048,576, layer 2 at 2,097,152.
    for (std::int64_t layer = 0; layer < Neu::layerCount; ++layer) {
        for (const auto& [prefix, cache] : {std::pair{"kv_k_", &kvK}, std::pair{"kv_v_", &kvV}}) {
            const std::string name = prefix + std::to_string(layer);
            try {
                state.withMultiArray(name, [&](MLMultiArray& buffer) {
                    writeNeuTtsLayer(buffer, name, *cache, layer * Neu::layerElements, scratch);
                });
            } catch (const coreml::MLModelError&) {
                throw SynthesisError::missingOutput(name);  // the decode model declares no such state
            }
        }
    }
}

// Keeps the k largest logits in unsorted slots, turns them into weights and walks those with one
// random number. For logits 1, 3, 2 with k = 2 and T = 1, the slots end as index 2 (value 2) and
// index 1 (value 3), weighing 0.368 and 1, or 0.269 and 0.731 after scaling. A draw of 0.2 is used
// up by the first slot and gives index 2; a draw of 0.5 leaves 0.231 and gives index 1.
std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng) {
    if (k < 1) throw SynthesisError::invalidTopK(k);
    if (!std::isfinite(temperature)) throw SynthesisError::invalidTemperature(temperature);
    const auto count = static_cast<std::int64_t>(logits.size());
    // An excluded index outside the logits removes nothing, so it must not reduce the number of
    // slots.
    const bool excludes = excluding && *excluding >= 0 && *excluding < count;
    // More slots than eligible logits would leave one unfilled, its index −1.
    const std::int64_t slots = std::min(k, count - (excludes ? 1 : 0));
    // Reached when there are no logits, or when the only one is excluded.
    if (slots < 1) throw SynthesisError::missingOutput("logits");
    std::vector<std::int64_t> index(static_cast<std::size_t>(slots), -1);
    std::vector<float> value(static_cast<std::size_t>(slots), -std::numeric_limits<float>::infinity());
    // The slot to replace is the lowest-numbered one holding the smallest value: the top of a
    // min-heap of (value, slot), so a wide k costs log k per replacement instead of k.
    std::vector<std::pair<float, std::size_t>> order;
    order.reserve(value.size());
    for (std::size_t j = 0; j < value.size(); ++j) order.emplace_back(value[j], j);
    // Pairs compare by value and then by slot, so with `greater` the heap's front is the smallest
    // value and, among equals, the lowest slot.
    const std::greater<> later;
    std::make_heap(order.begin(), order.end(), later);
    for (std::int64_t i = 0; i < count; ++i) {
        if (excludes && i == *excluding) continue;
        const float v = logits[static_cast<std::size_t>(i)];
        const std::size_t m = order.front().second;
        // Written as a negated comparison so that NaN is skipped too. Ties and −∞ also fail it,
        // which is why a slot may keep its index of −1.
        if (!(v > value[m])) continue;
        index[m] = i;
        value[m] = v;
        // pop_heap moves the front entry to the back, where it is overwritten, and push_heap
        // restores the order; `order` and `value` must change together.
        std::pop_heap(order.begin(), order.end(), later);
        order.back() = {v, m};
        std::push_heap(order.begin(), order.end(), later);
    }
    const auto chosen = [&](std::size_t slot) {
        if (index[slot] < 0) throw SynthesisError::missingOutput("logits");
        return index[slot];
    };
    // Subtracting the top keeps every exponent at or below zero, so exp can't overflow however
    // large the logits are.
    const float top = *std::max_element(value.begin(), value.end());
    const float t = temperature <= neuTtsMinTemperature ? neuTtsMinTemperature : temperature;
    const float inverse = 1.0f / t;
    std::vector<float> weight(value.size());
    float sum = 0.0f;
    for (std::size_t j = 0; j < value.size(); ++j) {
        // An infinite top is certain, shared by the slots that hold it: ∞ − ∞ would make every
        // weight NaN and hand the draw to slot 0.
        if (std::isinf(top) && top > 0)
            weight[j] = value[j] == top ? 1.0f : 0.0f;
        else
            weight[j] = std::exp((value[j] - top) * inverse);
        sum += weight[j];
    }
    // With every slot at −∞ the weights are NaN, this test fails, and `chosen` throws because slot
    // 0 was never filled.
    if (!(sum > 0.0f)) return chosen(0);
    for (float& w : weight) w /= sum;
    float r = nextUnitFloat(rng);
    // The last slot is left out of the walk and takes whatever rounding leaves over.
    for (std::size_t j = 0; j + 1 < weight.size(); ++j) {
        r -= weight[j];
        if (r <= 0.0f) return chosen(j);
    }
    return chosen(weight.size() - 1);
}

std::vector<float> NeuTtsSynthesizer::decodeCodes(const coreml::MLModel& codec, std::span<const std::int64_t> codes) {
    // Codes past the cap are dropped without an error. Those from extractCodes lie in 0...65535,
    // so narrowing them to 32 bits loses nothing.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(codes.size()), Neu::maxCodecCodes);
    const auto input = neuTtsInt32Array({1, n});
    for (std::int64_t i = 0; i < n; ++i)
        input->dataAs<std::int32_t>()[i] = static_cast<std::int32_t>(codes[static_cast<std::size_t>(i)]);
    const auto outputs = codec.prediction(
        coreml::MLDictionaryFeatureProvider({{"codes", coreml::MLFeatureValue::featureValueWithMultiArray(input)}}));
    std::vector<float> samples;
    floatBuffer(*neuTtsOutput(*outputs, "audio", "audio"), samples);
    return samples;
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature, std::int64_t topK,
                                                        std::uint64_t seed) const {
    // The name becomes part of a file path below, so only listed speakers get that far.
    if (std::find(Neu::speakers.begin(), Neu::speakers.end(), speaker) == Neu::speakers.end())
        throw PromptError::unknownSpeaker(std::string(speaker));
    // sampleTopK makes the same two checks, but only after the prefill has run; repeating them
    // here fails early.
    if (topK < 1) throw SynthesisError::invalidTopK(topK);
    if (!std::isfinite(temperature)) throw SynthesisError::invalidTemperature(temperature);
    const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
    const SpeakerReference reference =
        NeuTtsPrompt::readReference(models_.repoDir / "samples" / (std::string(speaker) + ".json"));
    const std::vector<std::int64_t> prompt = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
    const auto promptLength = static_cast<std::int64_t>(prompt.size());
    const std::int64_t endToken = NeuTtsPrompt::specialTokenId(tokenizer, "<|SPEECH_GENERATION_END|>");
    // The casts below would otherwise cut a wide id down to a different, valid-looking one.
    for (const std::int64_t id : prompt)
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            throw TokenizerError::malformedTokenizerJson("prompt id " + std::to_string(id) +
                                                         " does not fit the model's 32-bit input");
    Result result;

    // Timing starts after the prompt is built, so reading the reference and tokenizing are not
    // counted.
    auto clock = std::chrono::steady_clock::now();
    const auto inputIds = neuTtsInt32Array({1, Neu::prefillLength});
    for (std::int64_t i = 0; i < promptLength; ++i)
        inputIds->dataAs<std::int32_t>()[i] = static_cast<std::int32_t>(prompt[static_cast<std::size_t>(i)]);
    const auto inputLen = neuTtsInt32Array({1});
    // The input array has a fixed length; this tells the model how many of its leading ids are the
    // prompt.
    inputLen->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(promptLength);
    std::shared_ptr<coreml::MLFeatureProvider> prefilled =
        models_.prefill->prediction(coreml::MLDictionaryFeatureProvider(
            {{"input_ids", coreml::MLFeatureValue::featureValueWithMultiArray(inputIds)},
             {"input_len", coreml::MLFeatureValue::featureValueWithMultiArray(inputLen)}}));
    const std::string prefillOutputs = "logits_last/kv_k/kv_v";
    const auto logitsLast = neuTtsOutput(*prefilled, "logits_last", prefillOutputs);
    auto kvK = neuTtsOutput(*prefilled, "kv_k", prefillOutputs);
    auto kvV = neuTtsOutput(*prefilled, "kv_v", prefillOutputs);
    result.prefillSeconds = secondsSince(clock);

    const auto state = models_.decode->makeState();
    // Seeding falls between the two timers and is counted in neither.
    seedState(*state, *kvK, *kvV);
    // The caches are the largest arrays of the call; the state holds their values from here on.
    kvK.reset();
    kvV.reset();
    // The provider may hold references of its own to the caches. logitsLast has its own pointer
    // and stays usable.
    prefilled.reset();

    clock = std::chrono::steady_clock::now();
    SplitMix64 generator{seed};
    std::vector<float> logits;
    readNeuTtsLogits(*logitsLast, "logits_last", logits);
    // The loop rewrites these two arrays in place and reuses `step`, which relies on the provider
    // referring to them and not to copies.
    const auto token = neuTtsInt32Array({1, 1});
    const auto position = neuTtsInt32Array({1});
    const coreml::MLDictionaryFeatureProvider step(
        {{"input_ids", coreml::MLFeatureValue::featureValueWithMultiArray(token)},
         {"cur_len", coreml::MLFeatureValue::featureValueWithMultiArray(position)}});
    std::vector<std::int64_t> generated;
    // The prompt fills positions 0 to promptLength − 1, so after a prompt of 500 ids the first
    // drawn token is fed at position 500.
    for (std::int64_t pos = promptLength;; ++pos) {
        // Counted before the new token is added, so an end token can come only after minNewTokens
        // other tokens.
        const bool early = static_cast<std::int64_t>(generated.size()) < Neu::minNewTokens;
        const std::int64_t next = sampleTopK(logits, topK, temperature,
                                             early ? std::optional<std::int64_t>(endToken) : std::nullopt, generator);
        generated.push_back(next);
        if (next == endToken) break;
        token->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(next);
        position->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(pos);
        const auto decoded = models_.decode->prediction(step, *state);
        readNeuTtsLogits(*neuTtsOutput(*decoded, "logits", "logits"), "logits", logits);
        // The logits just read go unused here, as no position is left to feed another token.
        if (pos >= neuTtsLastPosition) break;
    }
    result.decodeSeconds = secondsSince(clock);
    result.generatedTokenCount = static_cast<std::int64_t>(generated.size());

    const std::vector<std::int64_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    // Stops before the codec would be given an input of length zero.
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<std::int64_t>(codes.size());

    clock = std::chrono::steady_clock::now();
    result.samples = decodeCodes(*models_.codec, codes);
    result.codecSeconds = secondsSince(clock);
    return result;
}

}  // namespace vocalith
