#pragma once
// The NeuTTS engine's fixed numbers and names. hopLength, temperature, topK, defaultSpeaker and
// defaultEmotion are published for callers; the engine itself takes those from each request.
#include <array>
#include <cstdint>
#include <string_view>

namespace vocalith::NeuTtsConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 480;  // audio samples per codec code: 50 codes a second
inline constexpr std::int64_t codebookSize = 65536;
inline constexpr std::int64_t prefillLength = 768;  // the prefill window, the longest prompt
inline constexpr std::int64_t maxContext = 2048;
inline constexpr std::int64_t maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr std::int64_t topK = 50;
inline constexpr std::int64_t minNewTokens = 50;  // tokens generated before the end token may be drawn
inline constexpr std::array<std::string_view, 4> speakers{"emily", "paul", "sophie", "steven"};
inline constexpr std::array<std::string_view, 7> emotions{"angry",   "disgusted", "fearful",  "happy",
                                                          "neutral", "sad",       "surprised"};
inline constexpr std::string_view defaultSpeaker = "emily";
inline constexpr std::string_view defaultEmotion = "neutral";
inline constexpr std::int64_t layerCount = 28;
inline constexpr std::int64_t kvHeads = 4;
inline constexpr std::int64_t headDim = 128;
// Values of one layer's key (or value) cache: heads × positions × head width.
inline constexpr std::int64_t layerElements = kvHeads * maxContext * headDim;

}  // namespace vocalith::NeuTtsConstants
