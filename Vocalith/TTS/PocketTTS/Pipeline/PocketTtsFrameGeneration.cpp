/*
 * Speaks text chunks as a stream of audio frames made on a background thread. Each chunk is
 * normalized, tokenized and prefilled into a new KV cache; then a loop runs the flow-LM step, the
 * flow decoder and the Mimi decoder, and feeds each latent back as the next input. The random
 * generator and the Mimi state run on from chunk to chunk. Errors reach the consumer through the
 * stream, and releasing the stream handle ends the thread.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <thread>

namespace vocalith::PocketTtsSynthesizer {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t kGenLatent = PocketTtsConstants::latentDim;
constexpr std::int64_t kGenCacheLen = PocketTtsConstants::kvCacheMaxLen;
constexpr float kGenEosThreshold = PocketTtsConstants::eosThreshold;
constexpr int kGenExtraFrames = PocketTtsConstants::extraFramesAfterDetection;
// One step below the float nearest to 2π, given as bits so that the value is exact.
constexpr float kGenTwoPi = std::bit_cast<float>(std::uint32_t{0x40C90FDA});  // 6.283185f
constexpr float kGenSmallestFloat = std::bit_cast<float>(std::uint32_t{1});   // 2^-149

const AppLogger& generationLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

// Needs at least kGenLatent values and copies just that many; a longer span is cut without an
// error.
ModelArray latentArray(std::vector<std::int64_t> shape, std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) < kGenLatent)
        throw PocketTTSError::processingFailed("PocketTTS latent holds " + std::to_string(values.size()) +
                                               " values, fewer than 32");
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::copy_n(values.data(), kGenLatent, array->dataAs<float>());
    return array;
}

// The owner of a running generator: its thread is joined when the consumer lets go.
struct RunningGenerator {
    // Must stay declared before the thread: members are destroyed in reverse, so the thread is
    // joined while the generator it uses still exists.
    std::unique_ptr<StreamingGenerator> generator;
    std::jthread thread;
};

}  // namespace

ModelArray createSequenceFromLatent(std::span<const float> latent) { return latentArray({1, 1, kGenLatent}, latent); }

// The quiet NaN in each place marks the start of a sequence for models without separate value
// caches.
ModelArray createNaNSequence() {
    auto array = MLMultiArray::make({1, 1, kGenLatent}, MLMultiArrayDataType::float32);
    std::fill_n(array->dataAs<float>(), kGenLatent, std::bit_cast<float>(std::uint32_t{0x7FC00000}));
    return array;
}

ModelArray createBosEmbedding(std::span<const float> values) { return latentArray({kGenLatent}, values); }

void validateTemperature(float temperature) {
    // The finite test is needed for NaN, which would pass the comparison with 0. A negative value
    // would make the square root in flowNoise NaN.
    if (!std::isfinite(temperature) || temperature < 0.0f)
        throw PocketTTSError::processingFailed("PocketTTS temperature must be a finite number of at least 0, not " +
                                               decimalText(temperature));
}

// Box-Muller sampling with the temperature as variance: 0.25 gives a sigma of 0.5. Each value
// takes two draws, u1 before u2, even at temperature 0, so the draw count per frame does not
// depend on the temperature.
std::array<float, 32> flowNoise(float temperature, SeededRNG& rng) {
    const float sigma = std::sqrt(temperature);
    std::array<float, 32> noise{};
    for (float& value : noise) {
        const float u1 = unitDraw(rng);
        const float u2 = unitDraw(rng);
        // The tiny addend matters when u1 is 0: the logarithm stays finite and the root is about
        // 14.4 instead of infinity.
        const float z = std::sqrt(-2.0f * std::log(u1 + kGenSmallestFloat)) * std::cos(kGenTwoPi * u2);
        value = sigma * z;
    }
    return noise;
}

std::vector<float> flowDecode(const ModelArray& transformerOut, float temperature, const coreml::MLModel& model,
                              SeededRNG& rng, const std::stop_token& stop) {
    // Checked before any draw, so a rejected temperature leaves the random generator where it was.
    validateTemperature(temperature);
    const auto noise = flowNoise(temperature, rng);
    std::map<std::string, MLFeatureValue> inputs;
    inputs["transformer_out"] =
        MLFeatureValue::featureValueWithMultiArray(reshapeToFlat(*transformerOut, PocketTtsConstants::transformerDim));
    inputs["latent_init"] = MLFeatureValue::featureValueWithMultiArray(latentArray({1, kGenLatent}, noise));
    const auto outputs = stoppablePrediction(model, coreml::MLDictionaryFeatureProvider(std::move(inputs)), stop);
    auto chosen = outputs->featureValue("latent_final");
    if (!chosen) {
        // The first output the model lists that the prediction gave.
        for (const auto& [name, declared] : model.modelDescription().outputDescriptionsByName) {
            if ((chosen = outputs->featureValue(name))) break;
        }
    }
    if (!chosen || !chosen->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return leadingFloats(*chosen->multiArrayValue(), kGenLatent, "PocketTTS flow decoder output");
}

// Only a limit set by the cache can mean lost text. With capacity 512 and position 200 the room is
// 312: a limit of 250 came from the estimate and passes. At a limit of 312 with 5 frames after
// EOS, EOS at step 300 needs 305 frames and passes, while step 310 needs 315 and throws.
void validateGenerationCompleted(std::int64_t generatedFrameLimit, std::int64_t cachePosition,
                                 std::optional<std::int64_t> eosStep, std::int64_t framesAfterEos,
                                 std::int64_t cacheLen) {
    const std::int64_t room = std::max<std::int64_t>(0, cacheLen - cachePosition);
    if (generatedFrameLimit != room) return;
    if (eosStep && generatedFrameLimit >= *eosStep + framesAfterEos) return;
    throw PocketTTSError::processingFailed("PocketTTS generation exhausted the KV cache before completing the text: " +
                                           std::string("conditioning ended at position ") +
                                           std::to_string(cachePosition) + ", capacity " + std::to_string(cacheLen));
}

// Runs on the stream's thread, where an escaping exception would end the process; hence the catch
// around everything, which passes the failure to the consumer.
void StreamingGenerator::generate(FrameStream& stream, const std::stop_token& stop) {
    try {
        const auto& logger = generationLogger();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const TextChunk& chunk = chunks[i];
            const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
            logger.info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": '" +
                        normalized.text + "'");
            const auto ids = constants->tokenizer.encode(normalized.text);
            const auto embeddings = embedTokens(ids, *constants);
            KVCacheState state = prefillKVCache(voiceData, embeddings, constants->bosBeforeVoice, *condModel,
                                                condLayerKeys, *condPrefillModel, condPrefillLayerKeys, useCondPrefill);
            const std::int64_t cachePosition = kvCachePosition(state);
            // The smaller of the cache room and the estimate for the text; a full cache gives 0,
            // the loop is skipped and the completion check throws.
            const std::int64_t frameLimit =
                std::min(std::max<std::int64_t>(0, kGenCacheLen - cachePosition), estimateMaxFrames(chunk.text));
            ModelArray sequence =
                flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(constants->bosEmbedding) : createNaNSequence();
            const std::int64_t extraFrames = normalized.framesAfterEos + kGenExtraFrames;
            std::optional<std::int64_t> eosStep;
            if (frameLimit > 0 && !stop.stop_requested()) {
                for (std::int64_t s = 0;; ++s) {
                    const auto step = runFlowLMStep(sequence, bosEmb, state, *stepModel, flowlmLayerKeys);
                    // Only the first crossing counts, so later high logits cannot postpone the
                    // end.
                    if (step.eosLogit > kGenEosThreshold && !eosStep) {
                        eosStep = s;
                        logger.info("Stream chunk " + std::to_string(i + 1) + " EOS at step " + std::to_string(s));
                    }
                    // Tested before decoding: with EOS at step 10 and 3 extra frames, frames 0 to
                    // 12 are sent and step 13 only ends the loop.
                    if (eosStep && s >= *eosStep + extraFrames) break;
                    auto latent = flowDecode(step.transformerOut, temperature, *flowModel, rng);
                    auto samples = runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
                    stream.send(
                        AudioFrame{std::move(samples), s, static_cast<std::int64_t>(i), chunkCount, std::nullopt});
                    sequence = createSequenceFromLatent(latent);
                    // A stop is noticed after the current frame has been sent.
                    if (s + 1 == frameLimit || stop.stop_requested()) break;
                }
            }
            // A stopped chunk is cut short on purpose and must not be reported as a full cache.
            if (!stop.stop_requested())
                validateGenerationCompleted(frameLimit, cachePosition, eosStep, extraFrames, kGenCacheLen);
            if (stop.stop_requested()) break;
        }
        stream.finish();
    } catch (...) {
        stream.finish(std::current_exception());
    }
}

std::shared_ptr<FrameStream> makeStream(std::unique_ptr<StreamingGenerator> generator) {
    auto channel = std::make_shared<FrameStream>();
    auto running = std::make_shared<RunningGenerator>();
    running->generator = std::move(generator);
    // The thread borrows the generator by raw pointer, which RunningGenerator keeps alive, but
    // shares ownership of the channel.
    running->thread = std::jthread(
        [generator = running->generator.get(), channel](std::stop_token stop) { generator->generate(*channel, stop); });
    // Captures the stop source and not the RunningGenerator, since that would close an ownership
    // cycle: channel, generator owner, thread, channel.
    channel->onTermination(
        [source = running->thread.get_stop_source()](platform::ChannelTermination) mutable { source.request_stop(); });
    // The consumer's handle: letting go of it stops the generator and waits for its thread, so
    // nothing of the stream outlives its consumer.
    return std::shared_ptr<FrameStream>(channel.get(), [channel, running](FrameStream*) mutable {
        channel->cancel();
        // Drops the owner; the jthread destructor requests a stop and blocks until generate
        // returns.
        running.reset();
    });
}

}  // namespace vocalith::PocketTtsSynthesizer
