#pragma once
// The fixed dimensions, limits and thresholds of the Pocket model family. Code that uses one of them
// may write the literal; the names say where each value governs.
#include <cstdint>
#include <string_view>

namespace vocalith::PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;  // 80 ms at 24 kHz
inline constexpr int latentDim = 32;
inline constexpr int transformerDim = 1024;
inline constexpr int embeddingDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int numLsdSteps = 8;
inline constexpr int condPrefillMaxTokens = 256;
// Element operations one prediction of a pack's models may take (coreml::MLModelConfiguration): the
// largest are a prefill of 256 rows through the 6-layer transformer of width 1,024 (8e7 parameters,
// 2e10 multiply-adds and 2e9 in attention) and the Mimi encoder over a 30 s voice prompt (about 3e10),
// 5e10 at most: a hundred times that. The small packs' models are smaller.
inline constexpr std::int64_t maxElementOperations = 5'000'000'000'000;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int preferredTokensPerChunk = 50;
inline constexpr int maxTokensPerChunk = 512;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace vocalith::PocketTtsConstants
