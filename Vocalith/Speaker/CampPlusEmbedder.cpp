/*
 * Turns speech samples into a unit-length voice embedding and compares two such embeddings.
 * Samples are cleaned and scaled, a preprocessor model makes features from them, each feature bin
 * is centred on its mean over the utterance, and a second model maps the result to the embedding.
 * Centring edits the features in place, so it has to come before the second model reads them. A
 * mutex held for the whole run lets one embedding at a time use an object's models.
 */
#include "Vocalith/Speaker/CampPlusEmbedder.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::string dataTypeText(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    // A type without a name above is shown as its raw number, so the error still tells what
    // arrived.
    return std::to_string(static_cast<int32_t>(dataType));
}

std::string campPlusShapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::shared_ptr<MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
    return CampPlusEmbedder(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    // Decoding and resampling to 16 kHz happen before the other overload takes the mutex, so file
    // work does not hold up other callers.
    const auto samples = AudioConverter(16000.0).resampleAudioFile(audioURL);
    return embed(samples);
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    // One NaN would reach every frame through the utterance mean, and an absurd sample would
    // outweigh the voice: the samples as a recording holds them.
    std::vector<float> recordable(audio.begin(), audio.end());
    AudioConverter::makeRecordable(recordable);
    auto waveform = MLMultiArray::make({1, static_cast<int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    // The preprocessor is fed scaled samples: 0.5 becomes 16384. The buffer was sized from `audio`
    // and is filled by the count of `recordable`, so the two must stay equal.
    platform::vdsp::vsmul(recordable.data(), 32768.0f, waveform->dataAs<float>(), recordable.size());
    const auto preprocessed = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider(
        {{"waveform", coreml::MLFeatureValue::featureValueWithMultiArray(waveform)}}));
    const auto features = arrayOutput(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    subtractUtteranceMean(*features);

    const auto output = models_.model->prediction(
        coreml::MLDictionaryFeatureProvider({{"feats", coreml::MLFeatureValue::featureValueWithMultiArray(features)}}));
    const auto embedding = arrayOutput(*output, "embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> values(static_cast<std::size_t>(embedding->count()));
    for (int64_t i = 0; i < embedding->count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(embedding->valueAt(i));
    if (values.empty()) return values;
    float norm = std::sqrt(platform::vdsp::svesq(values.data(), values.size()));
    // The floor keeps an all-zero embedding at zero instead of dividing 0 by 0 into NaN. Otherwise
    // {3, 4} has norm 5 and becomes {0.6, 0.8}.
    if (norm <= 1e-9f) norm = 1e-9f;
    platform::vdsp::vsdiv(values.data(), norm, values.data(), values.size());
    return values;
}

// Works bin by bin across time: values 2, 4, 6 have mean 4 and become -2, 0, 2, and a single frame
// becomes all zeros. The type check must precede the raw float access, and elements are addressed
// through the strides because rows may be padded. The sum is a double so that long recordings lose
// little precision.
void CampPlusEmbedder::subtractUtteranceMean(MLMultiArray& features) {
    if (features.dataType() != MLMultiArrayDataType::float32 || features.shape().size() != 3)
        throw ASRError::processingFailed("CAM++ preprocessor features: expected float32 [1, T, 80], got " +
                                         dataTypeText(features.dataType()) + " " + campPlusShapeText(features.shape()));
    const int64_t frames = features.shape()[1];
    const int64_t bins = features.shape()[2];
    if (frames <= 0) return;
    const int64_t timeStride = features.strides()[1];
    const int64_t binStride = features.strides()[2];
    float* values = features.dataAs<float>();
    for (int64_t f = 0; f < bins; ++f) {
        double sum = 0;
        for (int64_t t = 0; t < frames; ++t) sum += values[t * timeStride + f * binStride];
        const auto mean = static_cast<float>(sum / static_cast<double>(frames));
        for (int64_t t = 0; t < frames; ++t) values[t * timeStride + f * binStride] -= mean;
    }
}

// Nothing is divided by the lengths here, so the result is a cosine only for unit vectors such as
// embed returns. Values past the shorter vector's end are ignored.
float CampPlusEmbedder::cosine(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return platform::vdsp::dotpr(a.data(), b.data(), n);
}

}  // namespace vocalith
