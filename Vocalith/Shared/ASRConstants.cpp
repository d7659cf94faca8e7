/*
 * Converts sample counts to encoder frames and rates to minimum sample counts, and finds a
 * vocabulary's sentence-ending tokens.
 */
#include "Vocalith/Shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

int64_t ASRConstants::calculateEncoderFrames(int64_t samples) {
    // Dividing as double keeps the fraction for ceil: 1281 samples give 2 frames.
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) / samplesPerEncoderFrame));
}

// The negated range test also catches NaN, which yields 0.
int64_t ASRConstants::minimumRequiredSamples(double rate) {
    const double samples = rate * minimumAudioDurationSeconds;
    // Out-of-range rates must not turn into an undefined conversion.
    if (!(samples > -9.2e18 && samples < 9.2e18)) return 0;
    return static_cast<int64_t>(samples);
}

std::set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::set<int> ids;
    for (const auto& [id, token] : vocabulary) {
        std::string_view text = token;
        if (text.starts_with(sentencePieceWordBoundary))
            text.remove_prefix(sentencePieceWordBoundary.size());
        else if (text.starts_with(' '))
            text.remove_prefix(1);
        // The whole remainder must match, so "?!" is not counted.
        if (std::find(sentenceFinalPunctuation.begin(), sentenceFinalPunctuation.end(), text) !=
            sentenceFinalPunctuation.end())
            ids.insert(id);
    }
    return ids;
}

}  // namespace vocalith
