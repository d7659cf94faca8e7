/*
 * Moves numbers between plain float vectors and model arrays, and cleans up decoded text. Inputs
 * are packed into 32-bit arrays; outputs are looked up by name and copied out, with an error for a
 * missing or short one where the caller asks for it. The functions share no mutable state, so they
 * can be called in any order. Text is handled as UTF-8 bytes, with marks and spaces matched as
 * whole sequences.
 */
#include "Vocalith/ASR/Paraformer/BatchRecognition.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "platform/coreml/ArrayCopy.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith::BatchRecognition {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// The byte length of a space separator (category Zs) or tab at `text[at]`, else 0.
std::size_t spaceAt(std::string_view text, std::size_t at) {
    // The entries are one to three bytes long and none is the start of another, so at most one can
    // match at a position.
    static constexpr std::string_view spaces[] = {"\t",           " ",
                                                  "\xC2\xA0",     "\xE1\x9A\x80",
                                                  "\xE2\x80\x80", "\xE2\x80\x81",
                                                  "\xE2\x80\x82", "\xE2\x80\x83",
                                                  "\xE2\x80\x84", "\xE2\x80\x85",
                                                  "\xE2\x80\x86", "\xE2\x80\x87",
                                                  "\xE2\x80\x88", "\xE2\x80\x89",
                                                  "\xE2\x80\x8A", "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (std::string_view space : spaces)
        if (text.substr(at).starts_with(space)) return space.size();
    return 0;
}

// The byte length of a trailing space separator or tab, else 0.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
    // Tries each possible length and accepts only a match that ends exactly at `end`. For a text
    // ending in E3 80 80, lengths 1 and 2 start on continuation bytes and fail, and length 3
    // matches.
    for (std::size_t length = 1; length <= 3 && length <= end; ++length)
        if (spaceAt(text.substr(0, end), end - length) == length) return length;
    return 0;
}

}  // namespace

std::shared_ptr<MLMultiArray> waveformInput(std::span<const float> audio, float scale) {
    auto array = MLMultiArray::make({1, static_cast<int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    float* data = array->dataAs<float>();
    // With a scale of 32768, a sample of 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) data[i] = audio[i] * scale;
    return array;
}

std::shared_ptr<MLMultiArray> int32Input(int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    *array->dataAs<int32_t>() = value;
    return array;
}

std::shared_ptr<MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    // An absent output and one of another type both give null, so requiredOutput reports them with
    // the same message.
    if (!value || value->type() != coreml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

std::shared_ptr<MLMultiArray> requiredOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                             const std::string& model) {
    auto array = arrayOutput(outputs, name);
    if (!array) throw ASRError::processingFailed(model + " produced no `" + name + "`");
    return array;
}

void throwTooFewValues(const std::string& model, const std::string& name) {
    throw ASRError::processingFailed(model + " produced too few `" + name + "` values");
}

std::optional<std::vector<float>> leadingValues(const MLMultiArray& array, int64_t count) {
    // The negative test must come before the cast below, which would turn -1 into a huge size.
    if (count < 0 || array.count() < count) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(count));
    // A raw copy is right only for dense 32-bit data; with other element types or gaps between
    // rows, the values are read one by one and narrowed.
    if (array.dataType() == MLMultiArrayDataType::float32 && coreml::isContiguous(array)) {
        if (count > 0) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        for (int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = coreml::narrowToFloat(array.valueAt(i));
    }
    return values;
}

std::shared_ptr<MLMultiArray> paddedFrames(std::span<const float> frames, int64_t bucket, int64_t width) {
    auto array = MLMultiArray::make({1, bucket, width}, MLMultiArrayDataType::float32);
    // Frames beyond bucket × width are dropped, so the copy cannot run past the array.
    const std::size_t n = std::min(frames.size(), static_cast<std::size_t>(array->count()));
    // Nothing is written after the copied frames, so the zero padding relies on the array being
    // zeroed when made.
    if (n > 0) std::memcpy(array->dataPointer(), frames.data(), n * sizeof(float));
    return array;
}

std::string withSpacesForWordMarks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The mark's first byte is never a continuation byte in UTF-8, so stepping through bytes
        // cannot match in the middle of another character.
        if (text.substr(i).starts_with(kWordMark)) {
            result += ' ';
            i += kWordMark.size();
        } else {
            result += text[i++];
        }
    }
    return result;
}

std::string trimmingWhitespaces(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size())
        if (const std::size_t n = spaceAt(text, begin))
            begin += n;
        else
            break;
    std::size_t end = text.size();
    // Does not run when the text is all spaces, because `begin` has already reached the end; the
    // result is then empty.
    while (end > begin)
        if (const std::size_t n = spaceBefore(text, end); n > 0 && end - n >= begin)
            end -= n;
        else
            break;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace vocalith::BatchRecognition
