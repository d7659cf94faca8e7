/*
 * Prepares the inputs of the prefill, decode, flow and vocoder models and turns their outputs into
 * plain float vectors. Text ids pass through buildPrefillEmbeds, each sampled token returns to the
 * decode model through fillStepEmbeds, and the finished token list goes through runFlow to mel
 * frames and through runVocoder to samples. The functions hold no state of their own: the caller
 * passes the models, the voice and the random generator. That generator advances with every draw,
 * so runFlow has to come before runVocoder and the loops that draw from it must keep their order
 * for a seed to reproduce its audio.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vocalith::ChatterboxPipelineSteps {
namespace {

namespace C = ChatterboxConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t kStepsAlignHeads = 3;
constexpr std::int64_t kStepsMelChannels = 80;
constexpr std::int64_t kStepsEmbeddingValues = 192;
constexpr std::int64_t kStepsPromptFeatColumns = 80;
// One unit in the last place below the single-precision value nearest to π: the fade and the
// phases are computed with it.
constexpr float kStepsPi = 3.1415925f;

void addRows(float* out, const float* a, const float* b, std::int64_t width) {
    for (std::int64_t i = 0; i < width; ++i) out[i] = a[i] + b[i];
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
}

std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

}  // namespace

// Two cases end in the same error: no feature under that name, and a feature that holds something
// other than an array. Callers can therefore dereference the result without a null check.
std::shared_ptr<MLMultiArray> modelOutput(const coreml::MLFeatureProvider& outputs, const char* name,
                                          const char* missing) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw ChatterboxError::processingFailed(missing);
    return value->multiArrayValue();
}

coreml::MLFeatureValue arrayFeature(const std::shared_ptr<MLMultiArray>& array) {
    return coreml::MLFeatureValue::featureValueWithMultiArray(array);
}

std::shared_ptr<MLMultiArray> lengthInput(std::int64_t value) {
    auto array = int32Array({1});
    array->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// The pointer goes straight into the table's own storage, so it is valid only while the table
// lives and its values are not resized.
const float* tableRow(const ChatterboxTables::Table& table, const char* name, std::int64_t row, std::int64_t width) {
    // The last test compares the stored values with the claimed rows times columns, because a
    // table whose data is shorter than its header fields say would pass the row check and still be
    // read past its end.
    if (table.cols != width || row < 0 || row >= table.rows ||
        static_cast<std::int64_t>(table.values.size()) < table.rows * table.cols)
        throw ChatterboxError::processingFailed(std::string("table ") + name + " has no row " + std::to_string(row) +
                                                " of " + std::to_string(width) + " values");
    return table.values.data() + row * width;
}

void requireOutputSize(const char* model, const char* name, std::int64_t count, std::int64_t least) {
    if (count < least)
        throw ChatterboxError::processingFailed(std::string(model) + " output \"" + name + "\" holds " +
                                                std::to_string(count) + " values, fewer than " + std::to_string(least));
}

void requireShareSetting(const char* name, float value) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused
    // together with values outside the range.
    if (!(value >= 0.0f && value <= 1.0f))
        throw ChatterboxError::processingFailed(std::string(name) + " must be a finite number from 0 to 1, not " +
                                                decimalText(value));
}

void requireFiniteSetting(const char* name, float value) {
    if (!std::isfinite(value))
        throw ChatterboxError::processingFailed(std::string(name) + " must be a finite number, not " +
                                                decimalText(value));
}

void requirePositiveSetting(const char* name, float value) {
    // Finiteness is tested first because NaN <= 0 is false: the check below would let NaN through.
    requireFiniteSetting(name, value);
    if (value <= 0.0f)
        throw ChatterboxError::processingFailed(std::string(name) + " must be above 0, not " + decimalText(value));
}

std::shared_ptr<MLMultiArray> buildPrefillEmbeds(const ChatterboxModels& models,
                                                 const std::vector<std::int64_t>& textIds) {
    const std::int64_t h = models.layout.hiddenSize;
    const auto& tables = models.tables;
    const auto& cond = models.voice.condEmb;
    const std::int64_t c = cond.rows;
    // The layout is c conditioning rows, l text rows and two start-of-speech rows. With c = 34 and
    // l = 20 that fills 56 of the 256 positions. This bound is what keeps the copies below inside
    // each batch row.
    const auto l = static_cast<std::int64_t>(textIds.size());
    if (c + l + 2 > C::prefillLength)
        throw ChatterboxError::processingFailed("prefill input of " + std::to_string(c + l + 2) + " positions");
    // The whole conditioning block is copied with one memcpy per batch row, so its width and its
    // stored size have to match h before any byte is read.
    if (cond.cols != h || static_cast<std::int64_t>(cond.values.size()) < c * h)
        throw ChatterboxError::processingFailed("conditioning rows are not " + std::to_string(h) + " wide");
    auto array = floatArray({2, C::prefillLength, h});
    float* data = array->dataAs<float>();
    // The start-of-speech row is the same in both batch rows and both trailing positions, so it is
    // summed once ahead of the loop.
    std::vector<float> bos(static_cast<std::size_t>(h));
    addRows(bos.data(), tableRow(tables.speechEmb, "speech_emb", C::startSpeechToken, h),
            tableRow(tables.speechPos, "speech_pos_emb", 0, h), h);
    for (std::int64_t b = 0; b < 2; ++b) {
        float* out = data + b * C::prefillLength * h;
        std::memcpy(out, cond.values.data(), static_cast<std::size_t>(c * h) * sizeof(float));
        // From here out is a moving cursor: the text loop and the final loop each advance it by
        // one row of h floats, which keeps the three sections adjacent.
        out += c * h;
        for (std::int64_t j = 0; j < l; ++j, out += h) {
            const float* position = tableRow(tables.textPos, "text_pos_emb", j, h);
            // Batch row 0 is the conditional one and carries token plus position. Row 1 gets the
            // position alone, so the difference between their logits reflects the text content
            // that guidanceMix amplifies.
            if (b == 0)
                addRows(out, tableRow(tables.textEmb, "text_emb", textIds[static_cast<std::size_t>(j)], h), position,
                        h);
            else
                std::memcpy(out, position, static_cast<std::size_t>(h) * sizeof(float));
        }
        for (int k = 0; k < 2; ++k, out += h) std::memcpy(out, bos.data(), static_cast<std::size_t>(h) * sizeof(float));
    }
    return array;
}

void fillStepEmbeds(MLMultiArray& stepInput, const ChatterboxModels& models, std::int64_t token, std::int64_t step) {
    const std::int64_t h = models.layout.hiddenSize;
    // The loop reuses one array for its steps. Count and type are checked because both rows are
    // written through a raw float pointer: 2 * h floats in total.
    if (stepInput.count() != 2 * h || stepInput.dataType() != MLMultiArrayDataType::float32)
        throw ChatterboxError::processingFailed("step input is not 2 x " + std::to_string(h) + " floats");
    float* out = stepInput.dataAs<float>();
    // The offset of 1 follows from the prefill, where position 0 already belongs to the
    // start-of-speech token. The token of step 0 therefore takes position 1. A step beyond the
    // position table throws in tableRow.
    addRows(out, tableRow(models.tables.speechEmb, "speech_emb", token, h),
            tableRow(models.tables.speechPos, "speech_pos_emb", step + 1, h), h);
    // Unlike the text part of the prefill, both guidance rows receive the same speech embedding.
    std::memcpy(out + h, out, static_cast<std::size_t>(h) * sizeof(float));
}

std::vector<float> guidanceMix(std::span<const float> logits, float cfgWeight, const char* model) {
    const std::int64_t v = C::outputVocabSize;
    // The two rows lie one after the other, so 2 * v values must be there before the second is
    // indexed. The model name only selects which call the error message blames.
    requireOutputSize(model, "logits", static_cast<std::int64_t>(logits.size()), 2 * v);
    std::vector<float> guided(static_cast<std::size_t>(v));
    for (std::int64_t i = 0; i < v; ++i) {
        const float cond = logits[static_cast<std::size_t>(i)];
        const float uncond = logits[static_cast<std::size_t>(v + i)];
        // With a weight of 0.5, a conditional logit of 2 and an unconditional one of 1 give 2 +
        // 0.5 * (2 - 1) = 2.5. A weight of 0 returns the conditional row unchanged.
        guided[static_cast<std::size_t>(i)] = cond + cfgWeight * (cond - uncond);
    }
    return guided;
}

std::vector<std::vector<float>> prefillAlignRows(std::span<const float> alignAttn, std::int64_t contextLen) {
    // One block is one head's data: two rows of maxContext positions, placed head after head.
    const std::int64_t block = 2 * C::maxContext;
    requireOutputSize("prefill", "align_attn", static_cast<std::int64_t>(alignAttn.size()), kStepsAlignHeads * block);
    // A negative length gives empty rows and a length above maxContext is cut to it, so the index
    // below stays inside the size just checked.
    const std::int64_t width = std::clamp<std::int64_t>(contextLen, 0, C::maxContext);
    std::vector<std::vector<float>> rows(2, std::vector<float>(static_cast<std::size_t>(width)));
    for (std::int64_t r = 0; r < 2; ++r)
        for (std::int64_t c = 0; c < width; ++c) {
            const auto at = [&](std::int64_t head) {
                // Head 2, row 1, position 5 is at 2 * 2048 + 5 + 1024 = 5125.
                return alignAttn[static_cast<std::size_t>(head * block + c + C::maxContext * r)];
            };
            rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = (at(0) + at(1) + at(2)) / 3.0f;
        }
    return rows;
}

std::vector<float> decodeAlignRow(std::span<const float> alignAttn, std::int64_t contextLen) {
    // The decode output has a single row per head, so heads are maxContext apart here and not
    // twice that as in prefillAlignRows.
    const std::int64_t block = C::maxContext;
    requireOutputSize("decode", "align_attn", static_cast<std::int64_t>(alignAttn.size()), kStepsAlignHeads * block);
    const std::int64_t width = std::clamp<std::int64_t>(contextLen, 0, C::maxContext);
    std::vector<float> row(static_cast<std::size_t>(width));
    for (std::int64_t c = 0; c < width; ++c)
        row[static_cast<std::size_t>(c)] =
            (alignAttn[static_cast<std::size_t>(c)] + alignAttn[static_cast<std::size_t>(block + c)] +
             alignAttn[static_cast<std::size_t>(2 * block + c)]) /
            3.0f;
    return row;
}

std::vector<float> runFlow(const ChatterboxModels& models, const std::vector<std::int64_t>& speechTokens,
                           SplitMix64& rng) {
    return runFlow(*models.flow, models.voice, speechTokens, C::flowTokenBucket, C::melFrameBucket, rng);
}

std::vector<float> runFlow(coreml::MLModel& flow, const ChatterboxTables::Voice& voice,
                           const std::vector<std::int64_t>& speechTokens, std::int64_t tokenSlots, std::int64_t frames,
                           SplitMix64& rng) {
    const auto k = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto total = k + static_cast<std::int64_t>(speechTokens.size());
    // Prompt and speech tokens share the slots. The error carries the number of speech tokens and
    // the room left for them: with 500 slots and 150 prompt tokens, at most 350 fit.
    if (total > tokenSlots)
        throw ChatterboxError(
            ChatterboxError::GenerationTooLong{static_cast<std::int64_t>(speechTokens.size()), tokenSlots - k});
    auto tokens = int32Array({1, tokenSlots});
    std::int32_t* tokenData = tokens->dataAs<std::int32_t>();
    for (std::int64_t i = 0; i < k; ++i) tokenData[i] = voice.promptTokens[static_cast<std::size_t>(i)];
    // Speech tokens follow the prompt directly, with no gap. token_len covers both parts and
    // prompt_len tells where the first one ends.
    for (std::int64_t i = k; i < total; ++i)
        tokenData[i] = static_cast<std::int32_t>(speechTokens[static_cast<std::size_t>(i - k)]);
    auto tokenLen = int32Array({1});
    tokenLen->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(total);
    auto promptLen = int32Array({1});
    promptLen->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(k);
    // Prompt features are stored frame by frame with 80 columns, while z and the mel output are
    // stored channel by channel. The two layouts must not be swapped when copying.
    auto promptFeat = floatArray({1, frames, kStepsPromptFeatColumns});
    // Taking the smaller size cuts surplus trailing features; when the voice has fewer, the rest
    // of the array is left as it was made.
    const std::size_t featValues =
        std::min(voice.promptFeat.values.size(), static_cast<std::size_t>(promptFeat->count()));
    // copy_n, not memcpy: a voice without prompt frames has no buffer at all.
    std::copy_n(voice.promptFeat.values.begin(), featValues, promptFeat->dataAs<float>());
    auto embedding = floatArray({1, kStepsEmbeddingValues});
    std::copy_n(voice.embedding.begin(), std::min<std::size_t>(voice.embedding.size(), kStepsEmbeddingValues),
                embedding->dataAs<float>());
    auto z = floatArray({1, kStepsMelChannels, frames});
    float* zData = z->dataAs<float>();
    // Each token stands for two mel frames, so only the first 2 * total columns of each channel
    // are drawn; this needs frames to be at least that many, as 500 slots and 1000 frames provide.
    // The number of draws depends on the token count, and swapping the loops would give other
    // noise for the same seed.
    for (std::int64_t ch = 0; ch < kStepsMelChannels; ++ch)
        for (std::int64_t f = 0; f < 2 * total; ++f) zData[ch * frames + f] = static_cast<float>(nextGaussian(rng));

    const coreml::MLDictionaryFeatureProvider inputs({{"tokens", arrayFeature(tokens)},
                                                      {"token_len", arrayFeature(tokenLen)},
                                                      {"prompt_len", arrayFeature(promptLen)},
                                                      {"prompt_feat", arrayFeature(promptFeat)},
                                                      {"embedding", arrayFeature(embedding)},
                                                      {"z", arrayFeature(z)}});
    const auto outputs = flow.prediction(inputs);
    auto mel = ChatterboxMLSupport::floatBuffer(*modelOutput(*outputs, "mel", "flow output missing"));
    requireOutputSize("flow", "mel", static_cast<std::int64_t>(mel.size()), kStepsMelChannels * frames);
    return mel;
}

std::vector<float> runVocoder(const ChatterboxModels& models, std::span<const float> mel, std::int64_t melFrames,
                              SplitMix64& rng) {
    return runVocoder(*models.vocoder, models.voice, mel, melFrames, C::melFrameBucket, C::samplesPerMelFrame, rng);
}

std::vector<float> runVocoder(coreml::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                              std::span<const float> mel, std::int64_t melFrames, std::int64_t frames,
                              std::int64_t samplesPerFrame, SplitMix64& rng) {
    // The flow output begins with the frames of the voice's prompt, two per prompt token. They are
    // skipped so that the prompt itself is not voiced.
    const auto skipped = 2 * static_cast<std::int64_t>(voice.promptTokens.size());
    requireOutputSize("flow", "mel", static_cast<std::int64_t>(mel.size()), kStepsMelChannels * frames);
    // Keeps the copy below inside one channel. With 150 prompt tokens, 300 of 1000 frames are
    // skipped and melFrames may be at most 700.
    if (melFrames < 0 || skipped + melFrames > frames)
        throw ChatterboxError::processingFailed(std::to_string(melFrames) + " mel frames after " +
                                                std::to_string(skipped) + " prompt frames");
    auto vocoderMel = floatArray({1, kStepsMelChannels, frames});
    float* melData = vocoderMel->dataAs<float>();
    // Copied one channel at a time because the frames of a channel are adjacent: dropping the
    // prompt shifts every channel left by skipped, which a single copy could not do.
    for (std::int64_t ch = 0; ch < kStepsMelChannels; ++ch)
        std::memcpy(melData + ch * frames, mel.data() + ch * frames + skipped,
                    static_cast<std::size_t>(melFrames) * sizeof(float));
    auto phases = floatArray({1, C::hiftHarmonics, 1});
    float* phaseData = phases->dataAs<float>();
    // Starts at 1, so harmonic 0 gets no random phase and uses up no draw. The phases are drawn
    // before the noise, an order the seed's result depends on.
    for (std::int64_t i = 1; i < C::hiftHarmonics; ++i) phaseData[i] = nextPhase(rng);
    auto noise = floatArray({1, C::hiftHarmonics, frames * samplesPerFrame});
    float* noiseData = noise->dataAs<float>();
    // The full array is filled even for short speech, so the count of draws does not depend on
    // melFrames. At 480 samples a frame and 1000 frames it is 9 * 480000 = 4320000.
    for (std::int64_t i = 0, n = noise->count(); i < n; ++i) noiseData[i] = static_cast<float>(nextGaussian(rng));

    const coreml::MLDictionaryFeatureProvider inputs(
        {{"mel", arrayFeature(vocoderMel)}, {"phase_vec", arrayFeature(phases)}, {"noise", arrayFeature(noise)}});
    const auto outputs = vocoder.prediction(inputs);
    auto samples = ChatterboxMLSupport::floatBuffer(*modelOutput(*outputs, "audio", "vocoder output missing"));
    // The vocoder runs at its fixed length, so whatever lies beyond the real frames is cut: 200
    // frames of 480 samples keep 96000. A shorter output is never padded.
    const auto keep = static_cast<std::size_t>(melFrames * samplesPerFrame);
    if (samples.size() > keep) samples.resize(keep);
    fadeIn(samples);
    return samples;
}

void fadeIn(std::vector<float>& samples) {
    const auto frame = static_cast<std::size_t>(C::samplesPerMelFrame);
    // The minimum keeps the fill inside vectors shorter than one frame; an empty one is left
    // alone.
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), frame)), 0.0f);
    const float last = static_cast<float>(C::samplesPerMelFrame - 1);
    for (std::size_t i = 0; i < frame && frame + i < samples.size(); ++i) {
        // The angle runs from π down to about 0: at i = 0 the cosine is -1 and the gain 0, at i =
        // 479 it is 1 and the gain 1. Dividing by last and not by the frame length makes the final
        // sample reach full level.
        const float x = std::cos(static_cast<float>(i) * kStepsPi / -last + kStepsPi);
        samples[frame + i] *= (x + 1.0f) * 0.5f;
    }
}

}  // namespace vocalith::ChatterboxPipelineSteps
