// One model window: preprocessor, encoder and decoder dispatch, with the empty-decode recovery.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLArrayCache.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Takes one window of samples to a token hypothesis: the preprocessor turns audio into features, a
// separately installed encoder, if present, turns those into encoder frames, and a decoder chosen
// by model version emits the tokens. executeMLInferenceWithTimings drives the pass and, when a
// v3-family decode of long and loud enough audio comes back empty, repeats it under other length
// declarations. Each retry starts from the decoder state as it was before the first pass, so that
// state must be copied before runInference touches it. One snapshot of the installed models serves
// all passes of a call.
constexpr int64_t kRecoveryMinimumSamples = 32000;
constexpr float kRecoveryMinimumRms = 0.003f;
// Mean token confidence that a recovery pass must reach before it replaces the empty result.
constexpr float kRecoveryMinimumConfidence = 0.7f;
constexpr int64_t kTrimmedTailSamples = 3200;

// A model's integer output as a count: saturated at the ends of int64, NaN as `nanValue`.
int64_t integerValue(double value, int64_t nanValue) {
    // Casting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
    // settled before the cast.
    if (std::isnan(value)) return nanValue;
    // The largest int64 has no exact double: the literal rounds up to 2^63, the first value the
    // cast cannot hold, hence >= and not >.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// An absent feature comes back as null and not as an error, which leaves it to the caller whether
// that is fatal.
std::shared_ptr<MLMultiArray> arrayFeature(const MLFeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// Gathers the features in a map of its own, so that slicingMel and declaringFullMelLength can swap
// one entry without changing the provider they were given.
std::map<std::string, MLFeatureValue> allFeatures(const MLFeatureProvider& provider) {
    std::map<std::string, MLFeatureValue> features;
    for (const auto& name : provider.featureNames())
        if (auto value = provider.featureValue(name)) features.emplace(name, *value);
    return features;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string sortedNames(const MLFeatureProvider& provider) {
    std::string text;
    for (const auto& name : provider.featureNames()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Hands the audio array back to the shared cache when the pass ends, however it ends.
struct ReturnToCache {
    // Null means there is nothing to give back; preparePreprocessorInput resets it to pass the
    // duty on.
    std::shared_ptr<MLMultiArray> array;
    ~ReturnToCache() {
        if (array) sharedMLArrayCache().returnArray(std::move(array));
    }
};

}  // namespace

// Policies are bit flags, so a combined one reads as its names joined by a plus, such as
// encoderFull+trimmedTail. With none of the three flags set it reads as actual.
std::string AsrManager::description(int policy) {
    std::string text;
    if (policy & encoderFull) text += "encoderFull";
    if (policy & preprocessorFull) text += std::string(text.empty() ? "" : "+") + "preprocessorFull";
    if (policy & trimmedTail) text += std::string(text.empty() ? "" : "+") + "trimmedTail";
    return text.empty() ? "actual" : text;
}

// The order matters, because the recovery loop takes the first policy whose result passes its
// checks: single changes come before combined ones.
const std::vector<int>& AsrManager::emptyDecodeRecoveryPolicies() {
    static const std::vector<int> policies{encoderFull, preprocessorFull, trimmedTail, encoderFull | trimmedTail,
                                           preprocessorFull | trimmedTail};
    return policies;
}

// Returns the first pass unless it produced neither tokens nor suppressed tokens. In that case,
// and only if a state copy was taken, the policies are tried in turn, and the first with at least
// two tokens and enough mean confidence wins. If none does, the empty first result stands, along
// with the state which that pass left behind.
std::pair<TdtHypothesis, int64_t> AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<int64_t> originalLength, std::optional<int64_t> actualAudioFrames,
    TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
    std::optional<Language> language, std::optional<int64_t> emitTokensAfterGlobalFrame,
    std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop) {
    const Installed installed = snapshot();
    const int64_t count = static_cast<int64_t>(samples.size());
    // Samples past this count are padding; without an originalLength the whole buffer counts as
    // audio.
    const int64_t validLength = originalLength.value_or(count);

    std::optional<TdtDecoderState> snapshotState;
    // Loudness is measured over the declared audio only. Zero padding would pull the RMS down, and
    // a declared length above the buffer size must not lead the loop past its end.
    const int64_t m = std::min(count, validLength);
    // The state is copied only for windows that qualify for recovery, so an empty snapshotState
    // later doubles as the sign that no retry is allowed.
    if (installed.asrModels && isV3Family(installed.asrModels->version) && m >= kRecoveryMinimumSamples) {
        double sum = 0;
        for (int64_t i = 0; i < m; ++i) sum += double(samples[size_t(i)]) * double(samples[size_t(i)]);
        // For 32000 samples the sum of squares has to reach about 0.288, which is 0.003 squared
        // times 32000.
        if (std::sqrt(sum / double(m)) >= double(kRecoveryMinimumRms))
            snapshotState = TdtDecoderState::from(decoderState);
    }

    auto first = runInference(installed, samples, validLength, actualAudioFrames, 0, decoderState,
                              contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                              emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    // A pass with suppressed tokens did decode something, so it is not treated as empty.
    if (!first.first.tokenIds.empty() || !first.first.suppressedTokenIds.empty() || !snapshotState) return first;

    for (int policy : emptyDecodeRecoveryPolicies()) {
        // The copy is made from the snapshot and not from decoderState, which the first pass was
        // free to change. Each policy thus starts from the same point.
        TdtDecoderState copy = TdtDecoderState::from(*snapshotState);
        auto pass = runInference(installed, samples, validLength, actualAudioFrames, policy, copy,
                                 contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                                 emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
        const auto& confidences = pass.first.confidences;
        // The test on confidences also keeps the mean below from dividing by zero.
        if (pass.first.tokenIds.size() < 2 || confidences.empty()) continue;
        float sum = 0;
        for (float c : confidences) sum += c;
        // Confidences of 0.9 and 0.6 average 0.75 and pass; 0.8 and 0.5 average 0.65, and the next
        // policy is tried.
        if (sum / float(confidences.size()) < kRecoveryMinimumConfidence) continue;
        logger_.info("Empty decode of " + fixedText(double(validLength) / 16000.0, 2) +
                     " s of speech recovered with the " + description(policy) +
                     " length policy (#909): " + std::to_string(pass.first.tokenIds.size()) + " tokens");
        // Only an accepted pass writes to the caller's state, so rejected attempts leave no trace
        // in it.
        decoderState = copy;
        return pass;
    }
    return first;
}

// Makes one pass under one length policy. trimmedTail silences the end of the audio and shortens
// the declared length, preprocessorFull declares the whole buffer to the preprocessor, and
// encoderFull declares the whole mel to the encoder. The second value returned is the length the
// encoder reported, not the frame count handed to the decoder.
std::pair<TdtHypothesis, int64_t> AsrManager::runInference(
    const Installed& installed, const std::vector<float>& samples, int64_t validLength,
    std::optional<int64_t> actualAudioFrames, int lengthPolicy, TdtDecoderState& decoderState,
    int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<int64_t> emitTokensAfterGlobalFrame, std::optional<int64_t> initialTimeIndexOverride,
    std::stop_token stop) {
    const int64_t count = static_cast<int64_t>(samples.size());
    const std::vector<float>* audio = &samples;
    std::vector<float> trimmed;
    int64_t effective = validLength;
    if (lengthPolicy & trimmedTail) {
        const int64_t frame = ASRConstants::samplesPerEncoderFrame;
        // The lower bound is applied first, then the result is cut down to a whole encoder frame.
        // With 1280 samples per frame, a valid length of 50000 gives 46800, which is 36 whole
        // frames or 46080 samples.
        const int64_t t = std::max(validLength - kTrimmedTailSamples, kRecoveryMinimumSamples) / frame * frame;
        if (t < count) {
            // The caller's samples are const and serve the other passes as well, so the tail is
            // silenced in a copy.
            trimmed = samples;
            const int64_t end = std::min(validLength, count);
            for (int64_t i = t; i < end; ++i) trimmed[size_t(i)] = 0.0f;
            audio = &trimmed;
        }
        effective = t;
    }

    // preprocessorFull passes no length, which is read as the full buffer size. Combined with
    // trimmedTail it therefore overrides the shortened length, while the tail stays silent.
    auto input =
        preparePreprocessorInput(*audio, (lengthPolicy & preprocessorFull) ? std::nullopt : std::optional(effective));
    // The cached array is held until the pass ends, because prepareEncoderInput may still take
    // features from this input.
    ReturnToCache audioArray{arrayFeature(*input, "audio_signal")};

    if (!installed.preprocessor) throw ASRError::notInitialized();
    platform::checkCancellation(stop);
    // The stop reaches into the predictions: an encoder over a long window runs for a while.
    std::shared_ptr<const MLFeatureProvider> output =
        stoppablePrediction(*installed.preprocessor, *input, stop, predictionOptions_);

    // Without a separate encoder, the preprocessor's output must already carry the encoder
    // features read below.
    if (installed.encoder) {
        // An unknown mel length counts as the largest possible one, so no rung of ordinary size is
        // chosen and the installed encoder gets the mel uncut.
        int64_t melLength = std::numeric_limits<int64_t>::max();
        if (auto lengths = arrayFeature(*output, "mel_length"); lengths && lengths->count() > 0)
            melLength = integerValue(lengths->valueAt(int64_t{0}), std::numeric_limits<int64_t>::max());
        const EncoderLadderFunction* rung = nullptr;
        // The first rung that is large enough wins, which is the smallest fitting one only while
        // the ladder is in ascending order. With rungs of 500 and 1000 frames, a mel length of 620
        // picks 1000.
        for (const auto& candidate : installed.ladder)
            if (candidate.melFrames >= melLength) {
                rung = &candidate;
                break;
            }
        // A rung without a model of its own still sets the mel size below, but runs on the
        // installed encoder.
        const coreml::MLModel& encoder = rung && rung->model ? *rung->model : *installed.encoder;
        auto encoderInput = prepareEncoderInput(encoder, output, *input);
        if (rung) encoderInput = slicingMel(encoderInput, rung->melFrames);
        // This has to follow the slicing: the declared length is read from the mel's width, which
        // must be the rung's width by then.
        if (lengthPolicy & encoderFull) encoderInput = declaringFullMelLength(encoderInput);
        platform::checkCancellation(stop);
        output = stoppablePrediction(encoder, *encoderInput, stop, predictionOptions_);
    }

    auto encoderOutput = extractFeatureValue(*output, "encoder", "Invalid encoder output");
    auto encoderLength = extractFeatureValue(*output, "encoder_length", "Invalid encoder output length");
    // An empty length array and a NaN both count as zero encoder frames.
    const int64_t sequenceLength = encoderLength->count() > 0 ? integerValue(encoderLength->valueAt(int64_t{0}), 0) : 0;

    int64_t audioFrames = 0;
    // A caller's frame count describes the untrimmed audio, so a trimmed pass derives its own from
    // the shortened length. Otherwise the decoder would be told that the silenced tail is audio.
    if (lengthPolicy & trimmedTail)
        audioFrames = ASRConstants::calculateEncoderFrames(effective);
    else
        audioFrames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(validLength));

    TdtHypothesis hypothesis =
        decode(installed, encoderOutput, sequenceLength, audioFrames, decoderState, contextFrameAdjustment, isLastChunk,
               globalFrameOffset, language, emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    return {std::move(hypothesis), sequenceLength};
}

// Fills a {1, n} array from the shared cache and wraps it with its length. On success the array is
// still on loan, and the caller has to give it back, as runInference does through ReturnToCache.
// The guard here covers a throw before that handover.
std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                        std::optional<int64_t> actualLength) {
    const int64_t n = static_cast<int64_t>(samples.size());
    auto audio = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
    ReturnToCache guard{audio};
    if (n > 0) std::memcpy(audio->dataAs<float>(), samples.data(), samples.size() * sizeof(float));
    auto length = createScalarArray(actualLength.value_or(n), {1}, MLMultiArrayDataType::int32);
    guard.array.reset();  // handed over with the provider from here on
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"audio_signal", MLFeatureValue::featureValueWithMultiArray(audio)},
                                              {"audio_length", MLFeatureValue::featureValueWithMultiArray(length)}});
}

// Passes the preprocessor's output on unchanged when it has every input the encoder names.
// Otherwise it builds a provider of exactly the named inputs, looking first in that output and
// then in the original input, and throws on the first name found in neither.
std::shared_ptr<const MLFeatureProvider> AsrManager::prepareEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<const MLFeatureProvider>& preprocessorOutput,
    const MLFeatureProvider& originalInput) const {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const auto available = preprocessorOutput->featureNames();
    bool all = true;
    for (const auto& [name, _] : inputs) all = all && available.contains(name);
    if (all) return preprocessorOutput;
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, _] : inputs) {
        auto value = preprocessorOutput->featureValue(name);
        if (!value) value = originalInput.featureValue(name);
        if (!value)
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + sortedNames(*preprocessorOutput) + ", " +
                                             "fallback inputs: " + sortedNames(originalInput));
        features.emplace(name, *value);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

// Cuts the mel along its time axis to the width a ladder rung expects. A provider without a
// three-dimensional mel, or with one already at that width, is returned as it is. A mel with a
// batch other than 1, too few frames or another element type throws, so it never reaches the
// encoder in the wrong shape.
std::shared_ptr<const MLFeatureProvider> AsrManager::slicingMel(
    const std::shared_ptr<const MLFeatureProvider>& provider, int64_t toFrames) {
    auto mel = arrayFeature(*provider, "mel");
    if (!mel || mel->shape().size() != 3) return provider;
    const auto& shape = mel->shape();
    if (shape[2] == toFrames) return provider;
    if (shape[0] != 1 || shape[2] < toFrames || toFrames < 0 || mel->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Cannot slice mel " + shapeText(shape) + " of type " +
                                         std::to_string(static_cast<int32_t>(mel->dataType())) + " to " +
                                         std::to_string(toFrames) + " frames");
    const int64_t rows = shape[1];
    auto sliced = MLMultiArray::make({1, rows, toFrames}, MLMultiArrayDataType::float32);
    const float* source = mel->dataAs<float>();
    float* target = sliced->dataAs<float>();
    // Strides count elements, not bytes, and the source rows may lie further apart than their
    // width. With a row stride of 1504 and 1000 frames wanted, row 2 is read from element 3008 and
    // written at 2000.
    const int64_t rowStride = mel->strides()[1];
    const int64_t step = mel->strides()[2];
    for (int64_t row = 0; row < rows; ++row) {
        const float* from = source + row * rowStride;
        float* to = target + row * toFrames;
        if (step == 1) {
            if (toFrames > 0) std::memcpy(to, from, size_t(toFrames) * sizeof(float));
        } else {
            for (int64_t f = 0; f < toFrames; ++f) to[f] = from[f * step];
        }
    }
    auto features = allFeatures(*provider);
    // Only the mel is replaced. The accompanying mel_length still fits, since runInference picks a
    // rung with at least that many frames.
    features.insert_or_assign("mel", MLFeatureValue::featureValueWithMultiArray(sliced));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

// Declares each frame of the mel as valid by setting mel_length to the mel's width. The value goes
// into a new array, so the provider passed in keeps its own length. Without a length or a
// three-dimensional mel, the provider is returned unchanged.
std::shared_ptr<const MLFeatureProvider> AsrManager::declaringFullMelLength(
    const std::shared_ptr<const MLFeatureProvider>& provider) {
    auto mel = arrayFeature(*provider, "mel");
    auto length = arrayFeature(*provider, "mel_length");
    if (!mel || !length || mel->shape().size() != 3) return provider;
    auto full = MLMultiArray::make(length->shape(), length->dataType());
    if (full->count() > 0) full->setValue(int64_t{0}, double(mel->shape()[2]));
    auto features = allFeatures(*provider);
    features.insert_or_assign("mel_length", MLFeatureValue::featureValueWithMultiArray(full));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

// Decodes encoder output that the caller already holds, against the models installed at this
// moment. There is no empty-decode recovery on this route.
TdtHypothesis AsrManager::tdtDecodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                               int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                               const std::vector<float>&, TdtDecoderState& decoderState,
                                               int64_t contextFrameAdjustment, bool isLastChunk,
                                               int64_t globalFrameOffset, std::optional<Language> language,
                                               std::optional<int64_t> emitTokensAfterGlobalFrame,
                                               std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop) {
    return decode(snapshot(), encoderOutput, encoderSequenceLength, actualAudioFrames, decoderState,
                  contextFrameAdjustment, isLastChunk, globalFrameOffset, language, emitTokensAfterGlobalFrame,
                  initialTimeIndexOverride, stop);
}

// Fits a copy of the configuration to the loaded model and chooses the decoder by its version. The
// decoder state is passed by reference, so it carries over to the next call unless the caller
// replaces it.
TdtHypothesis AsrManager::decode(const Installed& installed, const std::shared_ptr<MLMultiArray>& encoderOutput,
                                 int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                 TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk,
                                 int64_t globalFrameOffset, std::optional<Language> language,
                                 std::optional<int64_t> emitTokensAfterGlobalFrame,
                                 std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop) const {
    if (!installed.asrModels || !installed.decoder || !installed.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = installed.asrModels->version;
    // Working on a copy lets the blank id and hidden size follow the loaded version while config_
    // stays as configured.
    ASRConfig config = config_;
    config.tdtConfig.blankId = blankId(version);
    config.encoderHiddenSize = encoderHiddenSize(version);

    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m: {
            // A language hint is no error here: it is logged and dropped, and decoding goes on
            // without it.
            if (language)
                logger_.debug(
                    "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
                    "model is " +
                    caseName(version) + ".");
            return TdtDecoderV2(config).decodeWithTimings(
                encoderOutput, encoderSequenceLength, actualAudioFrames, *installed.decoder, *installed.joint,
                decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, &installed.punctuationTokenIds,
                emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
        }
        case AsrModelVersion::tdtJa: {
            if (language)
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                    "Latin/Cyrillic only; Japanese output is always kept.");
            TdtDecoderV3 decoder{AppLogger("TDT"), config, {}};
            // Neither the language nor the piece table is passed, so no token is filtered by
            // script.
            return decoder.decodeWithTimings(
                encoderOutput, encoderSequenceLength, actualAudioFrames, *installed.decoder, *installed.joint,
                decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::nullopt, nullptr,
                &installed.punctuationTokenIds, emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
        }
        default: {
            TdtDecoderV3 decoder{AppLogger("TDT"), config, {}};
            // Only this route hands over the language together with the piece table. The pointers
            // lead into the snapshot, which outlives the call.
            return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                             *installed.decoder, *installed.joint, decoderState, contextFrameAdjustment,
                                             isLastChunk, globalFrameOffset, language, &installed.vocabulary->pieces,
                                             &installed.punctuationTokenIds, emitTokensAfterGlobalFrame,
                                             initialTimeIndexOverride, stop);
        }
    }
}

// Pads with zeros to the next whole encoder frame and returns the padded size as the audio length.
// With 1280 samples per frame, 20000 samples become 16 frames or 20480 samples. Audio that is
// already aligned, would outgrow the model window or may not be aligned comes back with its own
// length.
std::pair<std::vector<float>, int64_t> AsrManager::frameAlignedAudio(const std::vector<float>& samples,
                                                                     bool allowAlignment) {
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t frame = ASRConstants::samplesPerEncoderFrame;
    const int64_t aligned = (n + frame - 1) / frame * frame;
    if (allowAlignment && n < aligned && aligned <= ASRConstants::maxModelSamples) {
        std::vector<float> padded = samples;
        padded.resize(size_t(aligned), 0.0f);
        return {std::move(padded), aligned};
    }
    return {samples, n};
}

// Only element 0 is written, so this suits shapes that hold one element. The value passes through
// a double, which is exact for integers up to 2^53.
std::shared_ptr<MLMultiArray> AsrManager::createScalarArray(int64_t value, const std::vector<int64_t>& shape,
                                                            MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(shape, dataType);
    if (array->count() > 0) array->setValue(int64_t{0}, double(value));
    return array;
}

std::shared_ptr<MLMultiArray> AsrManager::extractFeatureValue(const MLFeatureProvider& output, const std::string& key,
                                                              const std::string& errorMessage) {
    auto array = arrayFeature(output, key);
    if (!array) throw ASRError::processingFailed(errorMessage);
    return array;
}

// Throws on the first key that has no array. The second text of each pair is used only to complete
// the error message.
std::map<std::string, std::shared_ptr<MLMultiArray>> AsrManager::extractFeatureValues(
    const MLFeatureProvider& output, const std::vector<std::pair<std::string, std::string>>& keys) {
    std::map<std::string, std::shared_ptr<MLMultiArray>> values;
    for (const auto& [key, suffix] : keys) values[key] = extractFeatureValue(output, key, "Invalid " + suffix);
    return values;
}

}  // namespace vocalith
