/*
 * Turns audio into text by running fixed 15-second windows through a preprocessor, an encoder and
 * a token-by-token decoder with a projection. Longer audio is either cut into overlapping windows
 * whose token streams are merged where they agree, or packed into windows along given or detected
 * speech segments, whose texts are joined with spaces. Tokens stay as ids until a whole stream is
 * ready, and are then decoded and stripped of special markers. The public calls take the mutex
 * before any window runs, and the private helpers rely on it being held already.
 */
#include "Vocalith/ASR/Canary/CanaryManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/VAD/VadManager.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

constexpr int64_t kHidden = CanaryConfig::encoderHidden;
constexpr int64_t kFrames = CanaryConfig::encoderFrames;
constexpr int64_t kWindow = CanaryConfig::maxSamples;
// Each window starts 240000 - 48000 = 192000 samples (12 s) after the one before, leaving 3 s
// heard by both for the merge to align on.
constexpr int64_t kHop = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
// A declared sequence beyond this is a broken description, not a decoder input to allocate: the
// decoder runs over the whole sequence once per token, and the published one declares 128.
constexpr int64_t kMaxSequenceLength = 4096;

std::string shapeText(const std::vector<int64_t>& shape) {
    std::vector<std::string> parts;
    for (int64_t d : shape) parts.push_back(std::to_string(d));
    return "[" + joined(parts, ", ") + "]";
}

ArrayPtr arrayOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    // A missing output and one that is not an array both come back as null, so callers can treat
    // an output as optional or turn null into an error.
    if (!value || value->type() != coreml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

ArrayPtr requiredOutput(const coreml::MLFeatureProvider& outputs, const std::string& name, const std::string& model) {
    ArrayPtr array = arrayOutput(outputs, name);
    if (!array) throw ASRError::processingFailed("Canary " + model + " produced no `" + name + "`");
    return array;
}

// A rank-3-or-more output whose axes 1 and 2 hold at least the extents that are read.
void requireExtents(const MLMultiArray& array, const std::string& name, const std::string& model, int64_t axis1,
                    int64_t axis2) {
    // Later reads compute raw storage offsets from the strides with no bounds check of their own,
    // so an output that is too small has to be stopped here.
    const auto& shape = array.shape();
    if (shape.size() < 3 || shape[1] < axis1 || shape[2] < axis2)
        throw ASRError::processingFailed("Canary " + model + " output `" + name + "` has shape " + shapeText(shape) +
                                         ", expected rank 3 or more with at least " + std::to_string(axis1) + " × " +
                                         std::to_string(axis2) + " values at axes 1 and 2");
}

// Element reads at storage offsets, straight from the buffer for 32- and 16-bit floats.
float readAt(const MLMultiArray& array, int64_t offset) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: return array.dataAs<const float>()[offset];
        case MLMultiArrayDataType::float16: return platform::halfBitsToFloat(array.dataAs<const uint16_t>()[offset]);
        default: return coreml::narrowToFloat(array.valueAtStorageOffset(offset));
    }
}

ArrayPtr int32Scalar(int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    *array->dataAs<int32_t>() = value;
    return array;
}

// First maximum in linear order from the most negative finite float; NaN never wins.
int64_t argmax(const MLMultiArray& logits) {
    // Ties go to the lowest index. If every value is NaN or negative infinity, nothing beats the
    // starting value and the result is 0.
    int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::max();
    coreml::LinearCursor cursor(logits);
    // `i` counts the logits in linear order while the cursor supplies the matching storage offset;
    // the two can differ when the strides leave gaps, and the token id is the former.
    for (int64_t i = 0; i < logits.count(); ++i, cursor.advance()) {
        const float value = readAt(logits, cursor.offset());
        if (value > bestValue) {
            bestValue = value;
            best = i;
        }
    }
    return best;
}

std::string removeSpecialTokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A marker runs from "<|" to the next '|', which must be followed by '>'. In "<|en|>Hi"
        // the bar is at 4, so copying resumes at 6 with "Hi". When the next bar is not followed by
        // '>', or there is none, the '<' is copied as ordinary text and the scan moves on by one
        // character.
        if (text.compare(i, 2, "<|") == 0) {
            const std::size_t bar = text.find('|', i + 2);
            if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                i = bar + 2;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // A character other than space or tab is known to exist here, so the second search cannot
    // fail.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct EncoderResult {
    ArrayPtr encoder;
    // Stands when the encoder reports no length: all frames then count as valid.
    int64_t length = kFrames;
};

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
    // Decoding reads the decoder state at the last filled position, n - 1, so at least one prompt
    // token is needed to start from.
    if (prompt_.empty()) throw ASRError::processingFailed("Canary prompt is empty");
}

CanaryManager::CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc)
    : CanaryManager(std::move(models), CanaryConfig::makePrompt(source, target, pnc)) {}

CanaryManager CanaryManager::load(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    auto models = CanaryModels::load(CanaryModels::download(precision, false, progressHandler), precision);
    // The same ten tokens that makePrompt gives for English to English with pnc on.
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    return CanaryManager(std::move(models), std::vector<int32_t>(prompt.begin(), prompt.end()));
}

CanaryManager CanaryManager::load(CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target, bool pnc,
                                  const DownloadProgressHandler& progressHandler) {
    auto models = CanaryModels::load(CanaryModels::download(precision, false, progressHandler), precision);
    return CanaryManager(std::move(models), source, target, pnc);
}

// MARK: - Public transcription

std::string CanaryManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto count = static_cast<int64_t>(audio.size());
    if (count <= kWindow) return detokenize(transcribeWindow(audio));
    // A caller may supply a prompt of any non-zero length, so the size is checked before positions
    // 4 and 5 are read. Differing tokens there mean translation, where the wording of two windows
    // may not agree over the overlap. This only warns; the transcription goes ahead.
    if (prompt_.size() > 5 &&
        prompt_[CanaryConfig::promptSourceLangIndex] != prompt_[CanaryConfig::promptTargetLangIndex])
        logger_.warning("Translating " + std::to_string(count) +
                        " samples (> 15 s) via overlap chunking; seam merges are unreliable for translation output. "
                        "Use transcribe(audio:vad:) to split at pauses.");
    return detokenize(transcribeOverlapping(audio));
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::string CanaryManager::transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments) {
    std::lock_guard lock(mutex_);
    return transcribeSegmentsLocked(audio, speechSegments);
}

std::string CanaryManager::transcribe(std::span<const float> audio, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
    const auto results = vad.processAudioSamples(audio);
    const auto segments = vad.segmentSpeech(results, static_cast<int64_t>(audio.size()), segmentation);
    // Taken only after detection has finished, so a long VAD run does not hold up other
    // transcriptions on this manager.
    std::lock_guard lock(mutex_);
    return transcribeSegmentsLocked(audio, segments);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    // No lock here: the overload called takes it itself.
    return transcribe(std::span<const float>(samples), vad, segmentation);
}

// The caller must hold mutex_. Segment times in seconds become sample ranges, which are sorted,
// packed into windows and transcribed one by one; no tokens are merged between packed windows,
// only their finished texts are joined.
std::string CanaryManager::transcribeSegmentsLocked(std::span<const float> audio,
                                                    const std::vector<VadSegment>& segments) {
    const auto count = static_cast<double>(audio.size());
    std::vector<SampleRange> ranges;
    for (const VadSegment& segment : segments) {
        // A segment with an infinite or NaN bound is dropped whole; without this, an infinite end
        // would be clamped to the end of the audio and accepted.
        if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime)) continue;
        // Clamping happens in double, before the cast, so a huge time cannot overflow the integer.
        // 1.5 s becomes sample 24000. A start before zero moves to 0, and a segment lying wholly
        // outside the audio ends up with last <= first and is skipped.
        const double first = std::clamp(std::trunc(segment.startTime * CanaryConfig::sampleRate), 0.0, count);
        const double last = std::min(std::trunc(segment.endTime * CanaryConfig::sampleRate), count);
        if (!(last > first)) continue;
        ranges.emplace_back(static_cast<int64_t>(first), static_cast<int64_t>(last));
    }
    // Packing assumes time order; segments given out of order must not open a window backwards.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const SampleRange& a, const SampleRange& b) { return a.first < b.first; });
    std::vector<std::string> texts;
    for (const SampleRange& window : packSegments(ranges, kWindow)) {
        const auto samples = audio.subspan(static_cast<std::size_t>(window.first),
                                           static_cast<std::size_t>(window.second - window.first));
        // Packing keeps several segments together only while they fit in one window, so a longer
        // range can only be a single long segment, and that one is cut with overlap.
        const auto tokens =
            static_cast<int64_t>(samples.size()) > kWindow ? transcribeOverlapping(samples) : transcribeWindow(samples);
        const std::string text = detokenize(tokens);
        const std::string_view trimmed = trimmingASCIIWhitespace(text);
        // Windows without text are left out so that the join adds no doubled spaces.
        if (!trimmed.empty()) texts.emplace_back(trimmed);
    }
    return joined(texts, " ");
}

// MARK: - Windows and merging

std::vector<CanaryManager::SampleRange> CanaryManager::overlappingWindows(int64_t sampleCount) {
    // Short or empty audio still yields one window, so the models run even for zero samples.
    if (sampleCount <= kWindow) return {{0, std::max<int64_t>(sampleCount, 0)}};
    std::vector<SampleRange> windows;
    for (int64_t start = 0;; start += kHop) {
        windows.emplace_back(start, std::min(start + kWindow, sampleCount));
        // Stopping at the first window that reaches the end avoids a further one made only of
        // overlap. For 500000 samples the windows are 0–240000, 192000–432000 and 384000–500000.
        if (start + kWindow >= sampleCount) break;
    }
    return windows;
}

std::vector<CanaryManager::SampleRange> CanaryManager::packSegments(const std::vector<SampleRange>& ranges,
                                                                    int64_t maxSamples) {
    std::vector<SampleRange> windows;
    bool open = false;
    SampleRange window{0, 0};
    for (const SampleRange& range : ranges) {
        // An empty range must not open a window or stretch the current one.
        if (range.first == range.second) continue;
        if (!open) {
            window = range;
            open = true;
            continue;
        }
        // The span is measured from the window's start to this range's end, so the pauses between
        // packed segments count and are transcribed too. With a limit of 240000, ranges 0–100000,
        // 120000–200000 and 230000–300000 give windows 0–200000 and 230000–300000.
        if (range.second - window.first > maxSamples) {
            windows.push_back(window);
            window.first = range.first;
        }
        // Runs for both outcomes: it extends the current window or completes the one just started.
        // This relies on ranges being in time order and not nested.
        window.second = range.second;
    }
    if (open) windows.push_back(window);
    return windows;
}

std::vector<int32_t> CanaryManager::mergeTokenStreams(const std::vector<int32_t>& prefix,
                                                      const std::vector<int32_t>& suffix, int windowTokens,
                                                      int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    // Only the last `windowTokens` of the prefix and the first `windowTokens` of the suffix are
    // compared. That bounds the cost of the nested search and keeps a phrase repeated far from the
    // seam from being taken for the overlap.
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::size_t tailStart = prefix.size() - std::min(prefix.size(), window);
    const std::size_t tailLength = prefix.size() - tailStart;
    const std::size_t headLength = std::min(suffix.size(), window);
    std::size_t bestLength = 0;
    std::size_t bestHeadEnd = 0;
    for (std::size_t i = 0; i < tailLength; ++i)
        for (std::size_t j = 0; j < headLength; ++j) {
            std::size_t length = 0;
            while (i + length < tailLength && j + length < headLength &&
                   prefix[tailStart + i + length] == suffix[j + length])
                ++length;
            // The strict comparison keeps the first of equally long runs: earliest in the prefix's
            // tail, then earliest in the suffix's head.
            if (length > bestLength) {
                bestLength = length;
                bestHeadEnd = j + length;
            }
        }
    std::vector<int32_t> merged = prefix;
    // A run shorter than minMatch is treated as chance, and the streams are simply concatenated,
    // which may repeat words from the overlap but loses none. The zero test covers a minMatch of
    // zero or less.
    if (bestLength < static_cast<std::size_t>(std::max(minMatch, 0)) || bestLength == 0) {
        merged.insert(merged.end(), suffix.begin(), suffix.end());
    } else {
        // The prefix is kept whole and the suffix loses everything up to the end of the match.
        // With minMatch 2, prefix 10, 11, 12, 13 and suffix 9, 11, 12, 14 match on 11, 12 and give
        // 10, 11, 12, 13, 14: the 13 after the match stays and the 9 before it goes.
        merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestHeadEnd), suffix.end());
    }
    return merged;
}

std::vector<int32_t> CanaryManager::transcribeOverlapping(std::span<const float> audio) const {
    std::vector<int32_t> tokens;
    for (const SampleRange& window : overlappingWindows(static_cast<int64_t>(audio.size()))) {
        const auto windowTokens = transcribeWindow(audio.subspan(
            static_cast<std::size_t>(window.first), static_cast<std::size_t>(window.second - window.first)));
        // Each window is merged into everything gathered so far, so windows must be taken in time
        // order. The first meets an empty prefix and is returned unchanged.
        tokens = mergeTokenStreams(tokens, windowTokens, mergeWindowTokens, mergeMinMatch);
    }
    return tokens;
}

std::string CanaryManager::detokenize(const std::vector<int32_t>& tokens) const {
    const std::string decoded = models_.tokenizer.decode(std::vector<int64_t>(tokens.begin(), tokens.end()));
    // Markers go first, since removing one at either end can expose a space that then needs
    // trimming.
    return std::string(trimSpacesAndTabs(removeSpecialTokens(decoded)));
}

// MARK: - One window

int64_t CanaryManager::decoderSequenceLength(const coreml::MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto ids = inputs.find("input_ids");
    // A model that does not describe the shape of `input_ids` gets the default of 128.
    if (ids == inputs.end() || !ids->second.multiArrayConstraint || ids->second.multiArrayConstraint->shape.empty())
        return CanaryConfig::maxDecoderSteps;
    // The last axis is the sequence axis, matching the {1, length} arrays built for decoding.
    const int64_t length = ids->second.multiArrayConstraint->shape.back();
    return checkedSize({length}, kMaxSequenceLength, [&] {
        return ASRError::processingFailed("Canary decoder declares `input_ids` of length " + std::to_string(length));
    });
}

std::vector<int32_t> CanaryManager::transcribeWindow(std::span<const float> audio) const {
    // The cap keeps the copy below within the fixed input buffer.
    const auto count = static_cast<int64_t>(std::min<std::size_t>(audio.size(), kWindow));

    // Preprocessor: the window's samples, zero-padded to the fixed input length.
    ArrayPtr processed;
    int32_t processedLength = 0;
    {
        // Only the first `count` samples are written, so the padding depends on `make` returning
        // zeroed storage. The two masks further down depend on it in the same way.
        auto signal = MLMultiArray::make({1, kWindow}, MLMultiArrayDataType::float32);
        // An empty span may carry a null pointer, which must not be passed to memcpy.
        if (count > 0)
            std::memcpy(signal->dataPointer(), audio.data(), static_cast<std::size_t>(count) * sizeof(float));
        const coreml::MLDictionaryFeatureProvider input(
            {{"audio_signal", MLFeatureValue::featureValueWithMultiArray(signal)},
             {"audio_length", MLFeatureValue::featureValueWithMultiArray(int32Scalar(static_cast<int32_t>(count)))}});
        const auto outputs = models_.preprocessor->prediction(input);
        processed = arrayOutput(*outputs, "processed");
        const ArrayPtr length = arrayOutput(*outputs, "processed_length");
        if (!processed || !length || length->count() < 1)
            throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
        processedLength = coreml::clampToInt32(length->valueAt(int64_t{0}));
    }

    EncoderResult encoded;
    {
        const coreml::MLDictionaryFeatureProvider input(
            {{"features", MLFeatureValue::featureValueWithMultiArray(processed)},
             {"features_length", MLFeatureValue::featureValueWithMultiArray(int32Scalar(processedLength))}});
        const auto outputs = models_.encoder->prediction(input);
        encoded.encoder = requiredOutput(*outputs, "encoder", "encoder");
        requireExtents(*encoded.encoder, "encoder", "encoder", kHidden, kFrames);
        const ArrayPtr length = arrayOutput(*outputs, "encoder_length");
        // This output is optional, unlike the encoder's states.
        if (length && length->count() >= 1) {
            const double value = length->valueAt(int64_t{0});
            // The comparisons come before the cast, so a value out of range is never converted.
            // 200 gives 188, 57.9 gives 57, and zero, negative values and NaN give 1, leaving at
            // least one frame unmasked.
            encoded.length = value >= double(kFrames) ? kFrames : value >= 1 ? static_cast<int64_t>(value) : 1;
        }
    }
    processed.reset();

    // Hidden-by-time becomes time-by-hidden; exactly 188 frames whatever the valid length.
    auto embeddings = MLMultiArray::make({1, kFrames, kHidden}, MLMultiArrayDataType::float32);
    {
        const MLMultiArray& encoder = *encoded.encoder;
        // Strides come from the array because its rows may be padded; axis 1 is hidden and axis 2
        // is time. The destination is written densely, with frame t starting at t * 1024.
        const int64_t hiddenStride = encoder.strides()[1];
        const int64_t timeStride = encoder.strides()[2];
        float* out = embeddings->dataAs<float>();
        for (int64_t t = 0; t < kFrames; ++t)
            for (int64_t h = 0; h < kHidden; ++h)
                out[t * kHidden + h] = readAt(encoder, h * hiddenStride + t * timeStride);
    }
    const int64_t validFrames = std::max<int64_t>(1, std::min(encoded.length, kFrames));
    encoded.encoder.reset();
    auto encoderMask = MLMultiArray::make({1, kFrames}, MLMultiArrayDataType::float32);
    std::fill_n(encoderMask->dataAs<float>(), validFrames, 1.0f);

    // Greedy decoding over the whole sequence at every step.
    const int64_t length = decoderSequenceLength(*models_.decoder);
    const auto promptLength = std::min<int64_t>(length, static_cast<int64_t>(prompt_.size()));
    std::vector<int32_t> generated;
    // A prompt that fills the sequence leaves no position to generate into, so the window yields
    // no tokens rather than an error.
    if (static_cast<int64_t>(prompt_.size()) >= length) return generated;
    auto inputIds = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
    auto decoderMask = MLMultiArray::make({1, length}, MLMultiArrayDataType::float32);
    auto hidden = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
    // These point into the arrays given to the decoder at every step, so writing one id and one
    // mask entry is enough to extend the next step's input.
    int32_t* ids = inputIds->dataAs<int32_t>();
    float* mask = decoderMask->dataAs<float>();
    std::copy_n(prompt_.begin(), promptLength, ids);
    std::fill_n(mask, promptLength, 1.0f);
    // `n` counts the filled positions: ids and mask are set for 0 to n - 1. A ten-token prompt in
    // a sequence of 128 leaves room for at most 118 generated tokens.
    int64_t n = promptLength;
    while (n < length) {
        int64_t token = 0;
        {
            const coreml::MLDictionaryFeatureProvider decoderInput(
                {{"input_ids", MLFeatureValue::featureValueWithMultiArray(inputIds)},
                 {"decoder_mask", MLFeatureValue::featureValueWithMultiArray(decoderMask)},
                 {"encoder_embeddings", MLFeatureValue::featureValueWithMultiArray(embeddings)},
                 {"encoder_mask", MLFeatureValue::featureValueWithMultiArray(encoderMask)}});
            const auto decoded = models_.decoder->prediction(decoderInput);
            const ArrayPtr states = requiredOutput(*decoded, "decoder", "decoder");
            // The decoder must return a state for every position of the sequence, since the row
            // read moves forward by one with each token.
            requireExtents(*states, "decoder", "decoder", length, kHidden);
            const int64_t positionStride = states->strides()[1];
            const int64_t hiddenStride = states->strides()[2];
            float* vector = hidden->dataAs<float>();
            // The state at the last filled position predicts the token after it. With a ten-token
            // prompt the first step reads row 9, and its token goes into position 10.
            for (int64_t h = 0; h < kHidden; ++h)
                vector[h] = readAt(*states, (n - 1) * positionStride + h * hiddenStride);

            const coreml::MLDictionaryFeatureProvider projectionInput(
                {{"hidden", MLFeatureValue::featureValueWithMultiArray(hidden)}});
            const auto projected = models_.projection->prediction(projectionInput);
            const ArrayPtr logits = requiredOutput(*projected, "logits", "projection");
            // Empty logits would make argmax return 0 as if it were a real token, and the upper
            // limit ensures that any index fits the int32 token id.
            if (logits->count() < 1 || logits->count() > std::numeric_limits<int32_t>::max())
                throw ASRError::processingFailed("Canary projection output `logits` has shape " +
                                                 shapeText(logits->shape()));
            token = argmax(*logits);
        }
        // The end token is left out of the result. Without one, the loop ends when the sequence is
        // full and the tokens so far are returned.
        if (token == CanaryConfig::eosId) break;
        generated.push_back(static_cast<int32_t>(token));
        ids[n] = static_cast<int32_t>(token);
        mask[n] = 1.0f;
        ++n;
    }
    return generated;
}

}  // namespace vocalith
