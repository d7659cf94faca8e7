#pragma once
// The fixed numbers of the Verdane engine, and its two model sizes.
#include <array>
#include <optional>
#include <string_view>

namespace vocalith {

enum class VerdaneVariant { micro, nano };

namespace VerdaneVariants {
inline constexpr std::array<VerdaneVariant, 2> allCases{VerdaneVariant::micro, VerdaneVariant::nano};
// "micro" or "nano": also the repository's sub-folder.
std::string_view rawValue(VerdaneVariant variant);
// Exactly "micro" or "nano" (case-sensitive), else none.
std::optional<VerdaneVariant> fromRawValue(std::string_view raw);
}  // namespace VerdaneVariants

namespace VerdaneConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 256;
inline constexpr int encoderTokens = 512;
// Latent channels the synthesizer models take.
inline constexpr int interChannels(VerdaneVariant variant) { return variant == VerdaneVariant::micro ? 192 : 128; }
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
inline constexpr int maxFrames = frameBuckets.back();
inline constexpr int maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;
// 120 samples at 24 kHz.
inline constexpr int edgeFadeSamples = static_cast<int>(edgeFadeMs * sampleRate / 1000.0);

}  // namespace VerdaneConstants
}  // namespace vocalith
