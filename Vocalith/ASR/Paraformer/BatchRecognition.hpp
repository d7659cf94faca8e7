#pragma once
// Steps the Paraformer and SenseVoice recognisers share: the preprocessor's waveform input, the
// feature frames it returns, the encoder's padded "speech" input, scalar inputs, outputs by name,
// and the text clean-up of decoded tokens.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::BatchRecognition {

// [1, N] of 32-bit floats, each sample × scale.
std::shared_ptr<coreml::MLMultiArray> waveformInput(std::span<const float> audio, float scale);
// [1] of one 32-bit integer.
std::shared_ptr<coreml::MLMultiArray> int32Input(int32_t value);
// The named output when it is a multi-array, else null.
std::shared_ptr<coreml::MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& outputs, const std::string& name);
// The same, else ASRError.processingFailed "<model> produced no `<name>`" (model: "Paraformer
// encoder", for example).
std::shared_ptr<coreml::MLMultiArray> requiredOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                                     const std::string& model);
// ASRError.processingFailed "<model> produced too few `<name>` values".
[[noreturn]] void throwTooFewValues(const std::string& model, const std::string& name);

// The first frames × width values of a feature array, by linear index (a plain copy of dense
// 32-bit data); none when the array holds fewer.
std::optional<std::vector<float>> leadingValues(const coreml::MLMultiArray& array, int64_t count);
// [1, bucket, width] of 32-bit floats: the given frames, zeros after.
std::shared_ptr<coreml::MLMultiArray> paddedFrames(std::span<const float> frames, int64_t bucket, int64_t width);

// Every U+2581 (the word-boundary mark) replaced by a space.
std::string withSpacesForWordMarks(std::string_view text);
// Without Unicode space separators and tabs at both ends; line breaks stay.
std::string trimmingWhitespaces(std::string_view text);

}  // namespace vocalith::BatchRecognition
