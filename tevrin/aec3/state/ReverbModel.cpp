/*
 * Keeps a recursive power spectrum in which old reverberation and newly added power decay
 * together, with either one scale for the whole spectrum or one per bin.
 */
#include "tevrin/aec3/state/ReverbModel.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>

namespace tevrin {

void ReverbModel::updateReverbNoFreqShaping(std::span<const float> power, float scaling, float decay) {
    if (power.empty() || !(decay > 0.f)) return;
    const std::size_t n = std::min(power.size(), kFftLengthBy2Plus1);
    for (std::size_t k = 0; k < n; ++k) {
        // The new power decays in the same step: 10 stored and 4 added at decay 0.5 leave 7.
        reverb_[k] = decay * (reverb_[k] + scaling * power[k]);
    }
}

void ReverbModel::updateReverb(std::span<const float> power, std::span<const float> scaling, float decay) {
    if (power.empty() || !(decay > 0.f)) return;
    const std::size_t n = std::min(power.size(), kFftLengthBy2Plus1);
    check(scaling.size() >= n, "reverberation scaling shorter than the spectrum");
    for (std::size_t k = 0; k < n; ++k) {
        reverb_[k] = decay * (reverb_[k] + power[k] * scaling[k]);
    }
}

}  // namespace tevrin
