#pragma once
// The fixed numbers every part of the LuxTTS engine shares: the mel analysis, the model shapes, the
// solver, the prompt limits and the continuation of long texts.
#include <array>
#include <cstdint>
#include <string_view>

namespace vocalith::LuxTtsConstants {

inline constexpr int melSampleRate = 24000;
inline constexpr int outputSampleRate = 48000;
inline constexpr int nFFT = 1024;
inline constexpr int hopLength = 256;
inline constexpr int nMels = 100;
inline constexpr float logMelFloor = 1e-7f;
inline constexpr float featScale = 0.1f;
// Token positions of the text encoder: prompt, text and one pad slot.
inline constexpr int maxTokens = 256;
// Frame positions of the decoder: prompt and generated frames.
inline constexpr int maxFrames = 1024;
inline constexpr int featDim = 100;
inline constexpr int numSteps = 4;
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;
inline constexpr double maxPromptSeconds = 5.0;
inline constexpr int maxPromptSamples = 120000;
// Input lengths, in mel frames, of the two vocoders, smallest first.
inline constexpr std::array<int, 2> vocoderBuckets{282, 555};
inline constexpr int hop48k = 512;
inline constexpr std::uint64_t defaultSeed = 42;
inline constexpr int continuationSpanTokens = 102;
inline constexpr int minimumSpanTokens = 8;
inline constexpr double maxPromptFramesPerToken = 12.0;
inline constexpr int spuriousPauseRetries = 3;
inline constexpr float pauseFloorDb = -45.0f;
inline constexpr double pauseMinimumSeconds = 0.08;
inline constexpr std::uint64_t continuationSeedStride = 64;
// The whole frames of a 5-second prompt: 120000 / 256 = 468.75.
inline constexpr int continuationSpanFrameBudget = 468;
inline constexpr double continuationCrossfadeSeconds = 0.03;

// The vocoder bundle of a bucket: "vocoder/Vocoder282.mlmodelc" for 282, the 555 one for any other.
std::string_view vocoderFile(int bucket);

}  // namespace vocalith::LuxTtsConstants
