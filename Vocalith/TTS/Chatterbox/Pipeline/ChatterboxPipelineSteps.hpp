#pragma once
// The steps of the multilingual Chatterbox request between the model calls: the embedding sums of
// the prefill and step inputs, the guidance mix, the alignment rows averaged over their three
// heads, the flow and vocoder calls with their noise, and the fade-in. Every model output is
// checked against the size the step reads, so nothing is read past an array.
#include "Vocalith/Shared/SplitMix64.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vocalith::ChatterboxPipelineSteps {

// The array output `name` of a model call; throws ChatterboxError processingFailed `missing` when
// it is absent or not an array.
std::shared_ptr<coreml::MLMultiArray> modelOutput(const coreml::MLFeatureProvider& outputs, const char* name,
                                                  const char* missing);
// The array as a model input.
coreml::MLFeatureValue arrayFeature(const std::shared_ptr<coreml::MLMultiArray>& array);
// [1] int32 holding `value`: the length and position inputs of the language models.
std::shared_ptr<coreml::MLMultiArray> lengthInput(std::int64_t value);

// Row `row` of `table`, which must be `width` wide; throws ChatterboxError processingFailed "table
// <name> has no row <row> of <width> values" otherwise (a model's token past the table included).
const float* tableRow(const ChatterboxTables::Table& table, const char* name, std::int64_t row, std::int64_t width);

// Throws ChatterboxError processingFailed "<model> output \"<name>\" holds <n> values, fewer than
// <least>" when `count` < `least`.
void requireOutputSize(const char* model, const char* name, std::int64_t count, std::int64_t least);
// Throws ChatterboxError processingFailed "<name> must be a finite number, not <value>" for a NaN or
// infinite sampling setting: the samplers would otherwise return the same token on every seed.
void requireFiniteSetting(const char* name, float value);
// As requireFiniteSetting for a setting that divides scores (the repetition penalty), also refusing one at or
// below 0 with "<name> must be above 0, not <value>": dividing by 0 would make every repeated token certain.
void requirePositiveSetting(const char* name, float value);
// As requireFiniteSetting for a setting that is a share of the largest probability (min-p): the same
// error, "<name> must be a finite number from 0 to 1, not <value>", also for a value outside [0, 1]
// (above 1 no token would be left, and the draw would fall on token 0 every time).
void requireShareSetting(const char* name, float value);

// [2, 256, hiddenSize] float32: per batch row the conditioning rows, the L text positions (row 0
// textEmb[id] + textPos[j], row 1 textPos[j] alone), then twice the start-of-speech embedding
// speechEmb[6561] + speechPos[0]; zeros after. Throws processingFailed for an id or a position
// beyond its table or rows of another width.
std::shared_ptr<coreml::MLMultiArray> buildPrefillEmbeds(const ChatterboxModels& models,
                                                         const std::vector<std::int64_t>& textIds);
// speechEmb[token] + speechPos[step + 1] into both rows of the [2, 1, hiddenSize] step input.
void fillStepEmbeds(coreml::MLMultiArray& stepInput, const ChatterboxModels& models, std::int64_t token,
                    std::int64_t step);

// The conditional row's 8194 logits pushed away from the unconditional row's by `cfgWeight`.
std::vector<float> guidanceMix(std::span<const float> logits, float cfgWeight, const char* model);
// Two rows of contextLen values from three heads of two rows of 1024 positions each.
std::vector<std::vector<float>> prefillAlignRows(std::span<const float> alignAttn, std::int64_t contextLen);
// One row of contextLen values from three heads of 1024 positions each.
std::vector<float> decodeAlignRow(std::span<const float> alignAttn, std::int64_t contextLen);

// The flow model of `tokenSlots` slots and `frames` mel frames over the voice's prompt tokens and
// `speechTokens` (ChatterboxError generationTooLong when together they overflow the slots), fed
// 80 × 2T normals channel by channel; its "mel" output, at least 80 × frames values.
std::vector<float> runFlow(coreml::MLModel& flow, const ChatterboxTables::Voice& voice,
                           const std::vector<std::int64_t>& speechTokens, std::int64_t tokenSlots, std::int64_t frames,
                           SplitMix64& rng);
// The vocoder of `frames` mel frames and `samplesPerFrame` samples a frame over the `melFrames`
// frames after the voice's 2K prompt frames, with eight phases and 9 × samplesPerFrame × frames
// normals; the audio cut to melFrames × samplesPerFrame samples and faded in.
std::vector<float> runVocoder(coreml::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                              std::span<const float> mel, std::int64_t melFrames, std::int64_t frames,
                              std::int64_t samplesPerFrame, SplitMix64& rng);
// The multilingual sizes of both: 500 token slots, 1000 frames.
std::vector<float> runFlow(const ChatterboxModels& models, const std::vector<std::int64_t>& speechTokens,
                           SplitMix64& rng);
std::vector<float> runVocoder(const ChatterboxModels& models, std::span<const float> mel, std::int64_t melFrames,
                              SplitMix64& rng);
// Silences the first 480 samples and raises the next 480 along a raised cosine.
void fadeIn(std::vector<float>& samples);

}  // namespace vocalith::ChatterboxPipelineSteps
