/*
 * Checks at compile time that related LuxTTS constants agree, and maps a vocoder bucket to its
 * file.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"

#include "Vocalith/ModelNames.hpp"

namespace vocalith::LuxTtsConstants {

static_assert(maxPromptSamples == static_cast<int>(maxPromptSeconds * melSampleRate));
static_assert(continuationSpanFrameBudget == maxPromptSamples / hopLength);
// Cross-multiplying compares the two ratios without a rounding division.
static_assert(hop48k * melSampleRate == hopLength * outputSampleRate);

std::string_view vocoderFile(int bucket) {
    return bucket == vocoderBuckets[0] ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File;
}

}  // namespace vocalith::LuxTtsConstants
