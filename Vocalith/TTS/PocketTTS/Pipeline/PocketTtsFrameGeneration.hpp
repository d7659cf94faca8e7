#pragma once
// Planned chunks to a stream of 80 ms audio frames for the placements whose flow language model
// carries its cache in arrays. Per chunk: normalise, embed, prefill a fresh cache with the voice and
// the text, then one frame per step (flow-LM step, flow decoding with seeded noise, Mimi decoding),
// sent as soon as it is decoded. A chunk ends framesAfterEos + 2 frames after the end of speech is
// first detected, or when its budget is spent; a budget cut short by the cache is an error.
//
// A stream is a channel fed by the generator's own thread. The consumer's handle owns that thread:
// releasing (or cancelling) it asks the generator to stop at its next test and waits for it.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "platform/concurrency/Channel.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith::PocketTtsSynthesizer {

struct AudioFrame {
    std::vector<float> samples;  // 1,920 mono samples at 24 kHz
    std::int64_t frameIndex = 0;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;  // set only by incremental sessions
};

using FrameStream = platform::Channel<AudioFrame>;

// Everything one streaming call generates with; it keeps the models it was given.
struct StreamingGenerator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsVoiceData voiceData;
    std::vector<TextChunk> chunks;
    std::shared_ptr<const coreml::MLModel> condModel;
    std::shared_ptr<const coreml::MLModel> condPrefillModel;  // condModel when batching is off
    bool useCondPrefill = false;
    std::shared_ptr<const coreml::MLModel> stepModel;
    std::shared_ptr<const coreml::MLModel> flowModel;
    std::shared_ptr<const coreml::MLModel> mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    MimiState mimiState;  // carried from frame to frame and chunk to chunk
    ModelArray bosEmb;
    SeededRNG rng{0};  // advanced frame after frame, never reseeded
    std::int64_t chunkCount = 0;
    float temperature = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Sends the frames and ends the stream once: normally after the last chunk or when stopped
    // (the stop is tested after each prefill, after each frame and before each completion test),
    // or with the first error.
    void generate(FrameStream& stream, const std::stop_token& stop);
};

// Starts the generator on its own thread; the returned handle is the consumer's.
std::shared_ptr<FrameStream> makeStream(std::unique_ptr<StreamingGenerator> generator);

// [1, 1, 32] float32 of the first 32 floats; throws PocketTTSError.processingFailed for fewer.
ModelArray createSequenceFromLatent(std::span<const float> latent);
// [1, 1, 32] float32, every element the quiet NaN 0x7FC00000: the start of a joint-cache step model.
ModelArray createNaNSequence();
// [32] float32 of the first 32 floats.
ModelArray createBosEmbedding(std::span<const float> values);

// Throws PocketTTSError.processingFailed for a negative or non-finite temperature (0 is valid).
void validateTemperature(float temperature);
// 32 values σ·z, σ = √T, z = √(−2 ln(u1 + 2^-149)) · cos(6.283185 u2) with u1 then u2 drawn from the
// generator per value; all float32.
std::array<float, 32> flowNoise(float temperature, SeededRNG& rng);
// The fused flow decoder: "latent_final" (else the first output in the model's listing) of the
// transformer output and the noise, as 32 floats.
// A stop reaches into the prediction (platform::CancellationError).
std::vector<float> flowDecode(const ModelArray& transformerOut, float temperature, const coreml::MLModel& model,
                              SeededRNG& rng, const std::stop_token& stop = {});

// Returns when the budget came from the word estimate (limit ≠ the cache's room) or when the end of
// speech and framesAfterEos frames fitted; else the cache ran out first.
void validateGenerationCompleted(std::int64_t generatedFrameLimit, std::int64_t cachePosition,
                                 std::optional<std::int64_t> eosStep, std::int64_t framesAfterEos,
                                 std::int64_t cacheLen);

}  // namespace vocalith::PocketTtsSynthesizer
