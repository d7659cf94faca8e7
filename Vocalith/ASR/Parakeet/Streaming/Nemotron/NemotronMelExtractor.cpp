/*
 * Turns a chunk of samples into the log-mel input array, using a front end configured once in the
 * constructor.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

namespace vocalith {

NemotronMelExtractor::NemotronMelExtractor(int64_t nMels)
    : mel(std::make_shared<AudioMelSpectrogram>(16000, nMels, 512, 160, 400, 0.97f, 0, 0x1p-24f,
                                                AudioMelSpectrogram::LogFloorMode::additive, false)),
      nMels(nMels) {}

std::shared_ptr<coreml::MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    const auto result = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const int64_t frames = result.numFrames;
    auto array = coreml::MLMultiArray::make({1, nMels, frames}, coreml::MLMultiArrayDataType::float32);
    float* out = array->dataAs<float>();
    const float* flat = result.mel.data();
    // Transposes from frame-major to band-major order: with 128 bands and 225 frames, band 2 of
    // frame 3 moves from index 3 * 128 + 2 = 386 to 2 * 225 + 3 = 453.
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t m = 0; m < nMels; ++m) out[m * frames + f] = flat[f * nMels + m];
    return array;
}

}  // namespace vocalith
