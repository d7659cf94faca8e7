#pragma once
// One NeuTTS request: the speaker's reference and the text become a prompt, the prefill model
// evaluates it once, its key-value caches seed the decode model's state, speech tokens are drawn
// one at a time with seeded top-k sampling until the end token or the context's last position,
// and the codec turns their codes into 24 kHz samples. Each call has its own state, generator
// and inputs; the models and tokenizer are shared read-only.
#include "Vocalith/Shared/SplitMix64.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vocalith {

class NeuTtsSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        std::int64_t codeCount = 0;  // codes extracted, before the codec's cap
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t generatedTokenCount = 0;  // an end token included
        double codecSeconds = 0;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

    // Checks in order: the speaker (PromptError unknownSpeaker before anything is read), k
    // (SynthesisError invalidTopK below 1) and the temperature (invalidTemperature when NaN or
    // infinite), before any model runs, then the reference (as
    // NeuTtsPrompt::readReference throws), the prompt (PromptError), the end token, and every
    // prompt id against the prefill's 32-bit input (TokenizerError). Then MLModelError of a
    // prediction, SynthesisError missingOutput for an output or state of another presence, type or
    // size, and noSpeechGenerated. No partial audio is returned.
    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                      std::int64_t topK, std::uint64_t seed) const;

    // The index drawn from the k largest logits (ties keep the earlier index; slots never sorted),
    // weighted exp((v − top) / T) with T at least 1e-6, by one draw of `rng`; a top of +∞ is
    // certain (the slots holding it weigh 1, the others 0); a weight sum that is not above zero
    // gives slot 0 without a draw. `excluding` is never chosen. k is clamped to the eligible
    // logits. Throws SynthesisError invalidTopK below 1, invalidTemperature for a NaN or infinite
    // temperature, missingOutput("logits") when the draw would land on a slot no logit filled
    // (every logit NaN or −∞, or none eligible).
    static std::int64_t sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                   std::optional<std::int64_t> excluding, SplitMix64& rng);

    // The elements of a float16 or float32 array in row-major order of its shape, read through its
    // strides, into `values` (resized). SynthesisError missingOutput("unexpected dataType <code>")
    // for another element type.
    static void floatBuffer(const coreml::MLMultiArray& array, std::vector<float>& values);

    // Layer i's 1,048,576 values of "kv_k" and "kv_v" (each float32 of 28 × 1,048,576 values, else
    // missingOutput naming it) into the state tensors "kv_k_<i>" and "kv_v_<i>" (each float16 of
    // 1,048,576 values, else missingOutput naming it), as halves, in order.
    static void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV);

    // The codec's samples for the first 2000 codes at most, unchanged. missingOutput("audio").
    static std::vector<float> decodeCodes(const coreml::MLModel& codec, std::span<const std::int64_t> codes);

    const NeuTtsModels& models() const { return models_; }

private:
    NeuTtsModels models_;
};

}  // namespace vocalith
