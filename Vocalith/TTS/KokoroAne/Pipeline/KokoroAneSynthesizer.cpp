/*
 * Takes one token sequence through seven models in a fixed order, feeding the outputs of earlier
 * stages to later ones, and returns the audio with its durations and timings. Each stage fetches
 * its model from the source, runs it under a timer, and has its outputs rebuilt as arrays of the
 * precision the next consumer gets. The durations predicted by the second stage set the frame
 * count, which is checked against the cap before the alignment runs. A single variable holds the
 * latest outputs, so whatever a later stage needs must be rebuilt, or its provider kept, before
 * that variable is assigned again.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

namespace vocalith::KokoroAneSynthesizer {
namespace {

using coreml::MLFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, ArrayPtr>;

// Length of each style half, and the second dimension of the {1, 128} arrays built from them.
constexpr std::int64_t kKokoroStyleValues = 128;

// Runs one stage and stores its wall time in milliseconds in `timing`, which keeps its old value
// if the prediction throws. Wrapping the inputs happens before the clock starts, and callers fetch
// the model while building the arguments, so a slow model lookup does not show up in the stage
// time.
std::shared_ptr<MLFeatureProvider> kokoroPredict(KokoroAneStage stage, const coreml::MLModel& model,
                                                 const Inputs& inputs, double& timing, const std::stop_token& stop) {
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, array] : inputs) features.emplace(name, MLFeatureValue::featureValueWithMultiArray(array));
    const coreml::MLDictionaryFeatureProvider provider(std::move(features));
    std::shared_ptr<MLFeatureProvider> outputs;
    const auto start = std::chrono::steady_clock::now();
    try {
        // The stop reaches into the prediction: the vocoder alone runs for seconds.
        coreml::MLPredictionOptions options;
        options.stop = stop;
        outputs = model.prediction(provider, options);
    } catch (const platform::CancellationError&) {
        // This handler has to come before the catch-all, which would otherwise wrap a cancellation
        // as predictionFailed whenever `stop` itself was not requested.
        throw;
    } catch (...) {
        // A prediction that fails while a stop is pending failed because of it.
        if (stop.stop_requested()) throw platform::CancellationError();
        // The original exception travels along as the cause, so the caller can still see why the
        // stage failed.
        throw KokoroAneError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    timing = std::chrono::duration<double, std::milli>(elapsed).count();
    return outputs;
}

// The result refers to an array held by the provider's outputs, so the caller must keep the
// provider for as long as it reads the array.
const MLMultiArray& kokoroOutput(const MLFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
    const std::optional<MLFeatureValue> value = provider.featureValue(key);
    if (!value || !value->multiArrayValue())
        throw KokoroAneError::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + key + "'",
                                                    "nil");
    return *value->multiArrayValue();
}

// The rebuilt array outlives the provider: "asr", for example, is made after the alignment and
// used by the vocoder, when the alignment's outputs have long been replaced.
ArrayPtr kokoroRebuild16(const MLFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
    const MLMultiArray& array = kokoroOutput(provider, key, stage);
    return KokoroAneArrays::float16Array(array.shape(), array);
}

// A null model from the source ends in the same error as a source that throws. Callers dereference
// the returned pointer inside the predict call, and that temporary shares ownership until the call
// ends, so a source that drops its own reference meanwhile does not free the model in use.
std::shared_ptr<const coreml::MLModel> kokoroModel(KokoroAneModelSource& store, KokoroAneStage stage) {
    auto model = store.model(stage);
    if (!model) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
    return model;
}

}  // namespace

std::vector<std::int32_t> predictedDurations(std::span<const float> values) {
    // NaN would pass through the clamp into an undefined integer cast, and infinity would turn
    // into the cap and look like a real duration, so both are refused up front.
    for (const float value : values)
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    std::vector<std::int32_t> durations;
    durations.reserve(values.size());
    for (const float value : values) {
        const double rounded = std::round(static_cast<double>(value));
        // Clamping comes before the cast, so the value fits an int32, and the lower bound gives
        // each token at least one frame: 0.3 rounds to 0 and becomes 1, 2.5 becomes 3, -4 becomes
        // 1.
        const double held = std::clamp(rounded, 1.0, static_cast<double>(KokoroAneConstants::maxAcousticFrames));
        durations.push_back(static_cast<std::int32_t>(held));
    }
    return durations;
}

KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, KokoroAneModelSource& store,
                                    std::stop_token stop) {
    if (static_cast<std::int64_t>(styleS.size()) != kKokoroStyleValues)
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    if (static_cast<std::int64_t>(styleTimbre.size()) != kKokoroStyleValues)
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    platform::checkCancellation(stop);

    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    // The sequence has no padding, so the attention mask is 1 at every position.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const ArrayPtr ids = KokoroAneArrays::int32Array({1, tokens}, inputIds);
    const ArrayPtr mask = KokoroAneArrays::int32Array({1, tokens}, ones);
    const ArrayPtr style16 = KokoroAneArrays::float16Array({1, kKokoroStyleValues}, styleS);
    // The timbre half is built in two precisions because the noise stage is given float32 and the
    // vocoder float16.
    const ArrayPtr timbre32 = KokoroAneArrays::float32Array({1, kKokoroStyleValues}, styleTimbre);
    const ArrayPtr timbre16 = KokoroAneArrays::float16Array({1, kKokoroStyleValues}, styleTimbre);
    const ArrayPtr speed16 = KokoroAneArrays::float16Array({1}, std::span(&speed, 1));
    KokoroAneStageTimings timings;

    using enum KokoroAneStage;
    auto out = kokoroPredict(albert, *kokoroModel(store, albert), {{"input_ids", ids}, {"attention_mask", mask}},
                             timings.albert, stop);
    const ArrayPtr bertDur = kokoroRebuild16(*out, "bert_dur", albert);
    platform::checkCancellation(stop);

    out = kokoroPredict(
        postAlbert, *kokoroModel(store, postAlbert),
        {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", style16}, {"speed", speed16}, {"attention_mask", mask}},
        timings.postAlbert, stop);
    const std::vector<std::int32_t> durations =
        predictedDurations(KokoroAneArrays::readFloats(kokoroOutput(*out, "duration", postAlbert)));
    // Each duration is within the cap on its own, but their sum need not be: 600 tokens of 4
    // frames make 2400, above the cap of 2000, and are refused before the alignment runs. Adding
    // in 64 bits keeps the sum itself from overflowing.
    std::int64_t frames = 0;
    for (const std::int32_t duration : durations) frames += duration;
    if (frames > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    // The array is sized by the number of durations the model returned, not by the token count.
    const ArrayPtr predDur = KokoroAneArrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    const ArrayPtr d = kokoroRebuild16(*out, "d", postAlbert);
    const ArrayPtr tEn = kokoroRebuild16(*out, "t_en", postAlbert);
    platform::checkCancellation(stop);

    out = kokoroPredict(alignment, *kokoroModel(store, alignment), {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}},
                        timings.alignment, stop);
    const ArrayPtr en = kokoroRebuild16(*out, "en", alignment);
    const ArrayPtr asr = kokoroRebuild16(*out, "asr", alignment);
    platform::checkCancellation(stop);

    out =
        kokoroPredict(prosody, *kokoroModel(store, prosody), {{"en", en}, {"style_s", style16}}, timings.prosody, stop);
    // Both are references into the prosody outputs and are read again after the noise stage has
    // replaced `out`. F0 is converted twice, to float32 for the noise stage and to float16 for the
    // vocoder.
    const MLMultiArray& f0 = kokoroOutput(*out, "F0", prosody);
    const MLMultiArray& n = kokoroOutput(*out, "N", prosody);
    auto prosodyOut = out;  // keeps F0 and N alive
    platform::checkCancellation(stop);
    const ArrayPtr f0Curve32 = KokoroAneArrays::float32Array(f0.shape(), f0);

    out = kokoroPredict(noise, *kokoroModel(store, noise), {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}},
                        timings.noise, stop);
    platform::checkCancellation(stop);
    const ArrayPtr f0Curve16 = KokoroAneArrays::float16Array(f0.shape(), f0);
    const ArrayPtr nPred = KokoroAneArrays::float16Array(n.shape(), n);
    const ArrayPtr source0 = kokoroRebuild16(*out, "x_source_0", noise);
    const ArrayPtr source1 = kokoroRebuild16(*out, "x_source_1", noise);
    // The vocoder holds the most at once: the outputs already rebuilt for it go first.
    out.reset();
    // From here on `f0` and `n` no longer refer to live arrays, so their conversions have to stay
    // above this line.
    prosodyOut.reset();

    out = kokoroPredict(vocoder, *kokoroModel(store, vocoder),
                        {{"asr", asr},
                         {"F0_curve", f0Curve16},
                         {"N_pred", nPred},
                         {"x_source_0", source0},
                         {"x_source_1", source1},
                         {"style_timbre", timbre16}},
                        timings.vocoder, stop);
    platform::checkCancellation(stop);
    const MLMultiArray& xPre = kokoroOutput(*out, "x_pre", vocoder);
    // The tail is given float32, unlike the float16 inputs of the vocoder.
    const ArrayPtr xPre32 = KokoroAneArrays::float32Array(xPre.shape(), xPre);

    out = kokoroPredict(tail, *kokoroModel(store, tail), {{"x_pre", xPre32}}, timings.tail, stop);
    // No stop check follows the last prediction, so audio that is already finished is returned
    // even if a stop arrives at that point.
    KokoroAneSynthesisResult result;
    result.samples = KokoroAneArrays::readFloats(kokoroOutput(*out, "audio", tail));
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = tokens;
    result.acousticFrames = frames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = durations;
    result.timings = timings;
    // One piece from this chain is enough to make the flag of a concatenated result false.
    result.usedFastVocoder = false;
    return result;
}

}  // namespace vocalith::KokoroAneSynthesizer
