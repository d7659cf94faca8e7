#pragma once
// Every fixed number of the Supertonic-3 engine: the configuration's compile-time defaults, the
// voice-style tensor shapes, the encoded text length, the synthesis defaults, the chunk limits and
// the accepted language codes.
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::Supertonic3Constants {

inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;
inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;
// Unicode scalars of every encoded text, tags included.
inline constexpr int textTFixed = 128;
inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;
// Characters (grapheme clusters) of one chunk of raw text.
inline constexpr int maxChunkLengthLatin = 70;
inline constexpr int maxChunkLengthCJK = 57;

// The 32 codes in the order the unsupported-language message lists them; compared exactly.
const std::vector<std::string>& availableLanguages();
bool isAvailableLanguage(std::string_view code);
// "ko" and "ja".
bool isCJKLanguage(std::string_view code);
// maxChunkLengthCJK for the CJK languages, else maxChunkLengthLatin.
int maxChunkLength(std::string_view code);

}  // namespace vocalith::Supertonic3Constants
