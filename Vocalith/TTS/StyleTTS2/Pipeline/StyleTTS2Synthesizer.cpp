/*
 * Checks the ids and the mel, then runs a chain in which each stage's output is pulled into a flat
 * float vector, checked or rearranged on the CPU and wrapped again as input for a later stage.
 * Token features are stretched to frames by the predicted durations, so what follows the duration
 * stage is sized by their sum. The blended style splits in two: s128 conditions the durations and
 * the f0 stage, ref128 the two decoder stages. The helpers turn a failed prediction or an absent
 * output into an inferenceFailed that names the stage.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <exception>
#include <map>
#include <string>
#include <utility>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using Arrays = std::vector<std::shared_ptr<MLMultiArray>>;
namespace Glue = StyleTTS2GlueOps;
namespace Arr = StyleTTS2MultiArray;

// Has to equal the band count of the extractor that made the reference mel, since it divides the
// mel into bands here.
constexpr int64_t kStyleMelBands = 80;
// Channel count of the tensor handed from decoder_pre to decoder_upsample.
constexpr int64_t kStyleDecoderChannels = 512;
// Leading dimension of noises_aux: one styleDim vector of noise for each draw.
constexpr int64_t kStyleAuxDraws = 4;

// Built on first use; the language makes that initialisation safe when several threads arrive
// together.
const AppLogger& styleSynthLogger() {
    static const AppLogger logger("StyleTTS2Synthesizer");
    return logger;
}

MLFeatureValue styleValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// Gives a failure of the prediction, including one in building the feature provider, the name of
// its stage. The input arrays are made while the caller evaluates the arguments, before the try
// block is entered, so an exception from making them passes through unchanged.
std::shared_ptr<coreml::MLFeatureProvider> stylePredict(const coreml::MLModel& model,
                                                        std::map<std::string, MLFeatureValue> inputs,
                                                        const std::string& stage) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// The output named first in the description.
std::shared_ptr<MLMultiArray> styleSingleOutput(const coreml::MLModel& model, const coreml::MLFeatureProvider& out,
                                                const std::string& stage) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    // A model with further outputs is accepted here and the rest are ignored, unlike in
    // styleSortedOutputs.
    if (!outputs.empty())
        if (const auto value = out.featureValue(outputs.begin()->first); value && value->multiArrayValue())
            return value->multiArrayValue();
    // Reached when the model describes no output, when the prediction lacks the named one, and
    // when its value is not a multi-array.
    throw StyleTTS2Error::inferenceFailed(stage, "no output value");
}

// Every output by ascending name (byte order: upper case first); exactly `count` of them.
Arrays styleSortedOutputs(const coreml::MLModel& model, const coreml::MLFeatureProvider& out, std::size_t count,
                          const std::string& stage) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    // Callers pick outputs by position, so one output more or fewer could shift every index after
    // it. The names themselves are not checked: renaming a model's outputs so that they sort
    // differently would swap tensors without an error here.
    if (outputs.size() != count)
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(count) + " outputs, got " + std::to_string(outputs.size()));
    Arrays arrays;
    for (const auto& [name, description] : outputs) {
        const auto value = out.featureValue(name);
        if (!value || !value->multiArrayValue())
            throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(value->multiArrayValue());
    }
    return arrays;
}

// Puts the input errors in a fixed order: no ids, then the first id out of range, then the mel.
// For the mel, 240 values with 3 frames pass (240 / 80 = 3), while 250 values fail whatever the
// frame count, because 250 leaves a remainder of 10.
void styleValidate(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& mel, std::int64_t frames) {
    const int vocabulary = StyleTTS2TextCleaner::vocabularySize();
    const std::string idRange = "ids in 0..." + std::to_string(vocabulary - 1);
    if (tokenIds.empty())
        throw StyleTTS2Error::invalidTensorShape("tokens", "[1, N] with N >= 1, " + idRange, "[1, 0]");
    for (std::size_t i = 0; i < tokenIds.size(); ++i)
        if (tokenIds[i] < 0 || tokenIds[i] >= vocabulary)
            throw StyleTTS2Error::invalidTensorShape(
                "tokens", idRange, "id " + std::to_string(tokenIds[i]) + " at position " + std::to_string(i));
    // Checked by division: 80 × frames may not fit.
    if (frames < 1 || mel.size() % kStyleMelBands != 0 ||
        mel.size() / kStyleMelBands != static_cast<std::uint64_t>(frames))
        throw StyleTTS2Error::invalidTensorShape(
            "reference_mel", "80 x frames values with frames >= 1",
            std::to_string(mel.size()) + " values for " + std::to_string(frames) + " frames");
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

// Three lengths run through the body: realN, the tokens given; paddedT, the tokens as BERT sees
// them; and frames, the sum of the durations. BERT's d_en is cut back to realN before use, whereas
// its other output goes to the sampler at the full paddedT.
std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    styleValidate(tokenIds, referenceMel, referenceMelFrames);
    const auto realN = static_cast<int64_t>(tokenIds.size());
    // Short input shares one default length, and only longer input looks for a bucket. This stands
    // ahead of the first model fetch so that text too long for any bucket is refused before work
    // is done.
    const int64_t paddedT = realN <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                                           : StyleTTS2ModelStore::resolveBucket(realN);
    // Derives a channel count from a flat size. The division truncates, so a size that is no
    // multiple of the length goes unnoticed here; for tEn and d it is caught by the check before
    // the frame expansion.
    const auto divided = [](std::size_t count, int64_t by) { return by == 0 ? 0 : static_cast<int64_t>(count) / by; };

    // Text encoder.
    const auto textEncoder = store_->textEncoder();
    // This stage takes the ids unpadded, so its mask is zero at every position: there is no
    // padding to mask out.
    const auto tEnArray = styleSingleOutput(
        *textEncoder,
        *stylePredict(
            *textEncoder,
            {{"tokens", styleValue(Arr::makeInt32(tokenIds, {1, realN}))},
             {"input_lengths", styleValue(Arr::makeInt32({static_cast<int32_t>(realN)}, {1}))},
             {"text_mask", styleValue(Arr::makeFloat32(std::vector<float>(tokenIds.size(), 0.0f), {1, realN}))}},
            "text_encoder"),
        "text_encoder");
    const std::vector<float> tEn = Arr::extractFloats(*tEnArray);
    const int64_t ct = divided(tEn.size(), realN);

    // BERT over paddedT tokens.
    std::vector<int32_t> padded(tokenIds);
    // The tail is filled with id 0, and the attention mask below tells the model which positions
    // are real. With 5 ids and a paddedT of 8 the mask would be 1 1 1 1 1 0 0 0.
    padded.resize(static_cast<std::size_t>(paddedT), 0);
    std::vector<int32_t> attention(static_cast<std::size_t>(paddedT), 0);
    std::fill_n(attention.begin(), realN, 1);
    const auto bert = store_->bertModel(paddedT);
    const Arrays bertOut =
        styleSortedOutputs(*bert,
                           *stylePredict(*bert,
                                         {{"tokens", styleValue(Arr::makeInt32(padded, {1, paddedT}))},
                                          {"attention_mask", styleValue(Arr::makeInt32(attention, {1, paddedT}))}},
                                         "bert"),
                           2, "bert");
    // By ascending name the duration embedding comes first and d_en second.
    const std::vector<float> bertDur = Arr::extractFloats(*bertOut[0]);
    const auto dEnShape = Arr::shape(*bertOut[1]);
    const auto dEnRefused = [&] {
        return StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                  Glue::shapeText(dEnShape));
    };
    // One batch only: C sizes the copy below, which reads C rows of the first batch.
    if (dEnShape.size() != 3 || dEnShape[0] != 1 || dEnShape[2] != paddedT) throw dEnRefused();
    const int64_t cdn = dEnShape[1];
    // Bounds the element count before the values are extracted and before cdn × realN is used as a
    // size.
    checkedSize(dEnShape, StyleTTS2Constants::maxTensorElements, dEnRefused);
    const std::vector<float> dEnPadded = Arr::extractFloats(*bertOut[1]);
    std::vector<float> dEn;
    dEn.reserve(static_cast<std::size_t>(cdn * realN));
    // Each row is paddedT long and only its first realN values belong to real tokens, so the
    // padding must be cut out row by row; truncating the whole vector would keep the wrong values.
    // With cdn 2, paddedT 4 and realN 3, the values at 0 1 2 and 4 5 6 are kept.
    for (int64_t c = 0; c < cdn; ++c)
        dEn.insert(dEn.end(), dEnPadded.begin() + c * paddedT, dEnPadded.begin() + c * paddedT + realN);
    const int64_t cb = divided(bertDur.size(), paddedT);

    // Reference style.
    const auto refEncoder = store_->refEncoder();
    const auto refSArray = styleSingleOutput(
        *refEncoder,
        *stylePredict(*refEncoder,
                      {{"mel", styleValue(Arr::makeFloat32(referenceMel, {1, 1, kStyleMelBands, referenceMelFrames}))}},
                      "ref_encoder"),
        "ref_encoder");
    const std::vector<float> refS = Arr::extractFloats(*refSArray);

    // Predicted style; the sampler is the one of the real token count.
    StyleTTS2NoiseSource noise(noiseSeed);
    // Both arrays come from one generator, so the order of these two calls is part of what a seed
    // means: swapping them, or drawing anything in between, changes the audio of every seed.
    const std::vector<float> noiseInit = noise.nextGaussianArray(StyleTTS2Constants::styleDim);
    const std::vector<float> noisesAux = noise.nextGaussianArray(kStyleAuxDraws * StyleTTS2Constants::styleDim);
    const auto sampler = store_->samplerModel(realN);
    const auto sPredArray = styleSingleOutput(
        *sampler,
        *stylePredict(*sampler,
                      {{"noise_init", styleValue(Arr::makeFloat32(noiseInit, {1, 1, StyleTTS2Constants::styleDim}))},
                       {"noises_aux",
                        styleValue(Arr::makeFloat32(noisesAux, {kStyleAuxDraws, 1, 1, StyleTTS2Constants::styleDim}))},
                       {"embedding", styleValue(Arr::makeFloat32(bertDur, {1, paddedT, cb}))},
                       {"features", styleValue(Arr::makeFloat32(refS, {1, StyleTTS2Constants::styleDim}))}},
                      "fused_diffusion_sampler"),
        "fused_diffusion_sampler");
    const std::vector<float> sPred = Arr::extractFloats(*sPredArray);
    // blendStyle would refuse a wrong size too, but with a plain invalid_argument; this check
    // names the stage at fault, the sampler first if both are wrong.
    if (sPred.size() != StyleTTS2Constants::styleDim || refS.size() != StyleTTS2Constants::styleDim)
        throw StyleTTS2Error::invalidTensorShape(
            sPred.size() != StyleTTS2Constants::styleDim ? "fused_diffusion_sampler" : "ref_encoder", "256 values",
            std::to_string(sPred.size() != StyleTTS2Constants::styleDim ? sPred.size() : refS.size()) + " values");
    const auto style = Glue::blendStyle(sPred, refS, alpha, beta);
    // Used as the length of both style halves, although blendStyle makes s128 styleDim − refSplit
    // long, so the split has to lie exactly in the middle.
    const int64_t half = StyleTTS2Constants::refSplit;

    // Durations.
    const auto durationPredictor = store_->durationPredictor();
    const Arrays durationOut = styleSortedOutputs(
        *durationPredictor,
        *stylePredict(
            *durationPredictor,
            {{"d_en", styleValue(Arr::makeFloat32(dEn, {1, cdn, realN}))},
             {"s", styleValue(Arr::makeFloat32(style.s128, {1, half}))},
             {"text_mask", styleValue(Arr::makeFloat32(std::vector<float>(tokenIds.size(), 0.0f), {1, realN}))}},
            "duration_predictor"),
        2, "duration_predictor");
    // Token by token, realN rows of cd values, the other way round from tEn and dEn.
    const std::vector<float> d = Arr::extractFloats(*durationOut[0]);
    const int64_t cd = divided(d.size(), realN);
    // Takes the array rather than extracted floats because the rounding needs its token and class
    // dimensions.
    const auto durations = Glue::roundDurations(*durationOut[1]);
    // The count of durations is the logits' own token dimension, which need not be the number of
    // ids sent in.
    if (static_cast<int64_t>(durations.size()) != realN)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(realN) + ", C]",
                                                 Glue::shapeText(Arr::shape(*durationOut[1])));
    // Each duration is at least 1 and there is at least one token, so frames is at least 1, as
    // hifiganShift requires.
    int64_t frames = 0;
    for (const int d : durations) frames += d;
    styleSynthLogger().info("StyleTTS2 alignment: " + std::to_string(realN) + " tokens \u2192 " +
                            std::to_string(frames) + " frames");
    // Multiplying back exposes a remainder lost in the truncated division: 105 values over 10
    // tokens give cd = 10, and 10 × 10 is not 105. Past this point such a size would surface as an
    // invalid_argument from the glue functions, without the stage's name.
    if (static_cast<int64_t>(d.size()) != cd * realN || static_cast<int64_t>(tEn.size()) != ct * realN)
        throw StyleTTS2Error::invalidTensorShape(
            static_cast<int64_t>(d.size()) != cd * realN ? "duration_predictor.d" : "text_encoder",
            "C x " + std::to_string(realN) + " values", "a remainder");

    // Features per frame, one frame late. Gathering equals the product with the hard alignment.
    const auto en =
        Glue::hifiganShift(Glue::expandAligned(Glue::transposeLast2D(d, realN, cd), cd, realN, durations), cd, frames);
    // tEn is already channel by channel, so unlike d it needs no transpose. Both paths use the
    // same durations and the same shift, which keeps asr and en aligned frame for frame.
    const auto asr = Glue::hifiganShift(Glue::expandAligned(tEn, ct, realN, durations), ct, frames);

    const auto f0n = store_->fusedF0nHarSource();
    const Arrays f0nOut = styleSortedOutputs(*f0n,
                                             *stylePredict(*f0n,
                                                           {{"en", styleValue(Arr::makeFloat32(en, {1, cd, frames}))},
                                                            {"s", styleValue(Arr::makeFloat32(style.s128, {1, half}))}},
                                                           "fused_f0n_har_source"),
                                             3, "fused_f0n_har_source");
    // By ascending name: f0, then n, then har. Their lengths are taken as the model gives them and
    // passed on as dimensions.
    const std::vector<float> f0 = Arr::extractFloats(*f0nOut[0]);
    const std::vector<float> n = Arr::extractFloats(*f0nOut[1]);
    const std::vector<float> har = Arr::extractFloats(*f0nOut[2]);

    const auto decoderPre = store_->decoderPre();
    const auto xPreArray = styleSingleOutput(
        *decoderPre,
        *stylePredict(*decoderPre,
                      {{"asr", styleValue(Arr::makeFloat32(asr, {1, ct, frames}))},
                       {"f0_pred", styleValue(Arr::makeFloat32(f0, {1, static_cast<int64_t>(f0.size())}))},
                       {"n_pred", styleValue(Arr::makeFloat32(n, {1, static_cast<int64_t>(n.size())}))},
                       {"ref", styleValue(Arr::makeFloat32(style.ref128, {1, half}))}},
                      "decoder_pre"),
        "decoder_pre");
    const std::vector<float> xPre = Arr::extractFloats(*xPreArray);
    // This stage doubles the time axis: 100 frames must give 512 × 200 = 102400 values. The check
    // makes the shape declared for the next stage true of the data.
    if (static_cast<int64_t>(xPre.size()) != kStyleDecoderChannels * 2 * frames)
        throw StyleTTS2Error::invalidTensorShape("decoder_pre", "512 x " + std::to_string(2 * frames) + " values",
                                                 std::to_string(xPre.size()) + " values");

    // har skips decoder_pre and joins only here, while ref128 conditions both decoder stages.
    const auto decoderUpsample = store_->decoderUpsample();
    const auto wavArray = styleSingleOutput(
        *decoderUpsample,
        *stylePredict(*decoderUpsample,
                      {{"x_pre", styleValue(Arr::makeFloat32(xPre, {1, kStyleDecoderChannels, 2 * frames}))},
                       {"ref", styleValue(Arr::makeFloat32(style.ref128, {1, half}))},
                       {"har_source", styleValue(Arr::makeFloat32(har, {1, 1, static_cast<int64_t>(har.size())}))}},
                      "decoder_upsample"),
        "decoder_upsample");
    std::vector<float> samples = Arr::extractFloats(*wavArray);
    // Cuts a fixed number of samples off the end. The comparison comes before the subtraction
    // because the sizes are unsigned: output no longer than the trim becomes empty instead of
    // wrapping to a huge size.
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    samples.resize(samples.size() > trim ? samples.size() - trim : 0);
    return samples;
}

}  // namespace vocalith
