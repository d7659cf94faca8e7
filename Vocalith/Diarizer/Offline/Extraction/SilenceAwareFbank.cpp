/*
 * Flags the frames whose samples are all zero, then shifts each band so that its mean over the
 * remaining frames becomes zero. The flags from silentFrames feed recenter, which takes its frame
 * count from their number.
 */
#include "Vocalith/Diarizer/Offline/Extraction/SilenceAwareFbank.hpp"

#include <algorithm>

namespace vocalith::SilenceAwareFbank {

std::vector<bool> silentFrames(std::span<const float> audio, std::int64_t frameCount) {
    const auto n = static_cast<std::int64_t>(audio.size());
    std::vector<std::int64_t> prefix(audio.size() + 1, 0);
    // prefix[k] counts the non-zero samples before k, so equal counts at both ends of a window
    // mean silence, without rescanning overlapping windows.
    for (std::size_t k = 0; k < audio.size(); ++k) prefix[k + 1] = prefix[k] + (audio[k] != 0.0f ? 1 : 0);
    std::vector<bool> silent(static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)));
    // With 1000 samples, frame 4 covers 640 to 1000, cut short, while frame 7 starts and ends at
    // 1000 and is silent.
    for (std::int64_t f = 0; f < frameCount; ++f) {
        // f × hop cannot overflow before the clamp: it is compared in the quotient.
        const std::int64_t start = f > n / hopSamples ? n : std::min(f * hopSamples, n);
        const std::int64_t end = std::min(start + windowSamples, n);
        silent[static_cast<std::size_t>(f)] =
            prefix[static_cast<std::size_t>(end)] == prefix[static_cast<std::size_t>(start)];
    }
    return silent;
}

bool recenter(float* features, std::int64_t bandCount, std::int64_t bandStride, std::int64_t frameStride,
              const std::vector<bool>& silent) {
    const auto frames = static_cast<std::int64_t>(silent.size());
    const auto voiced = static_cast<std::int64_t>(std::count(silent.begin(), silent.end(), false));
    // Without a voiced frame the mean would divide by zero.
    if (voiced == 0 || voiced == frames) return false;
    for (std::int64_t b = 0; b < bandCount; ++b) {
        float* band = features + b * bandStride;
        float sum = 0;
        for (std::int64_t f = 0; f < frames; ++f)
            if (!silent[static_cast<std::size_t>(f)]) sum += band[f * frameStride];
        const float mean = sum / static_cast<float>(voiced);
        // Silent frames shift too, keeping their distance: voiced 2 and 4 with silent −9 become
        // −1, 1 and −12.
        for (std::int64_t f = 0; f < frames; ++f) band[f * frameStride] -= mean;
    }
    return true;
}

}  // namespace vocalith::SilenceAwareFbank
