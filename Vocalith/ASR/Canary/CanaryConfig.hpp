#pragma once
// The fixed facts of the Canary recogniser: audio format and windows, model dimensions, special
// tokens, the 25 languages with their prompt tokens, the ten-token decoder prompt, and the speech
// segmentation that suits it (segments of any length: the recogniser packs and cuts them itself).
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/RawValue.hpp"
#include "Vocalith/VAD/VadSegmentation.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vocalith {

enum class CanaryLanguage : std::uint8_t {
    bulgarian,
    croatian,
    czech,
    danish,
    dutch,
    english,
    estonian,
    finnish,
    french,
    german,
    greek,
    hungarian,
    italian,
    latvian,
    lithuanian,
    maltese,
    polish,
    portuguese,
    romanian,
    russian,
    slovak,
    slovenian,
    spanish,
    swedish,
    ukrainian
};

// The ISO 639-1 code.
std::string_view rawValue(CanaryLanguage language);
// The language's token in the vocabulary.
int32_t tokenId(CanaryLanguage language);

template <>
std::optional<CanaryLanguage> fromRawValue<CanaryLanguage>(std::string_view rawValue);
template <>
std::span<const CanaryLanguage> allCases<CanaryLanguage>();

namespace CanaryConfig {

inline constexpr int sampleRate = 16000;
inline constexpr int maxSamples = 240000;
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr int chunkOverlapSamples = 48000;
inline constexpr int melDim = 128;
inline constexpr int melFrames = 1501;
inline constexpr int encoderHidden = 1024;
inline constexpr int encoderFrames = 188;
inline constexpr int maxDecoderSteps = 128;
inline constexpr int vocabSize = 16384;
inline constexpr int eosId = 3;
inline constexpr int padId = 2;
inline constexpr int bosId = 4;
inline constexpr int promptSourceLangIndex = 4;
inline constexpr int promptTargetLangIndex = 5;
inline constexpr std::array<int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};

// Transcription (equal languages) or translation to or from English. Throws
// ASRError::processingFailed for any other pair.
std::vector<int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc);

// The detector's defaults but for the given minimum silence and no length limit on speech.
// Throws std::invalid_argument for a negative or not-a-number `minSilence`.
VadSegmentationConfig vadSegmentation(double minSilence);

}  // namespace CanaryConfig

}  // namespace vocalith
