#pragma once
// The Nemotron front end: 128-band (or nMels) log-mel features of one chunk of 16 kHz samples,
// 512-point DFT, 400-sample symmetric Hann window, 160-sample hop, pre-emphasis 0.97 restarting at
// each buffer, centre padding, natural log of power plus 2^-24, no normalisation. Not for
// concurrent use (the front end keeps scratch buffers).
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vocalith {

struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int64_t nMels = 128;
    int64_t hopLength = 160;

    // Throws std::invalid_argument for a mel count the front end refuses.
    explicit NemotronMelExtractor(int64_t nMels);

    // float32 [1, nMels, frames] with floor((n + 112) / 160) + 1 frames for n samples (225 for a
    // 35,840-sample chunk). Throws coreml::MLMultiArrayError when the array cannot be allocated.
    std::shared_ptr<coreml::MLMultiArray> melSpectrogram(std::span<const float> samples) const;
};

}  // namespace vocalith
