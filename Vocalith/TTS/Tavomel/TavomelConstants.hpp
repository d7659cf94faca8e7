#pragma once
// The selections and fixed numbers of the Tavomel engine: model generation, weight precision and
// speaker, and the sizes its two models are built for.
#include "Vocalith/Repo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

enum class TavomelVersion { v10, v12 };
enum class TavomelVariant { int8, fp32 };
// The case order is the index the models receive.
enum class TavomelVoice { afHeart, bfIsabella, amPuck, bmFable };

namespace TavomelVersions {
inline constexpr std::array<TavomelVersion, 2> allCases{TavomelVersion::v10, TavomelVersion::v12};
// "1.0" or "1.2".
std::string_view rawValue(TavomelVersion version);
std::optional<TavomelVersion> fromRawValue(std::string_view raw);
// 1.0: af_heart; 1.2: all four, in case order.
std::span<const TavomelVoice> voices(TavomelVersion version);
}  // namespace TavomelVersions

namespace TavomelVariants {
inline constexpr std::array<TavomelVariant, 2> allCases{TavomelVariant::int8, TavomelVariant::fp32};
// "int8" or "fp32".
std::string_view rawValue(TavomelVariant variant);
std::optional<TavomelVariant> fromRawValue(std::string_view raw);
inline std::string_view subdirectory(TavomelVariant variant) { return rawValue(variant); }
// The catalogue case of the pair (the version defaults to 1.0).
Repo repo(TavomelVariant variant, TavomelVersion version = TavomelVersion::v10);
}  // namespace TavomelVariants

namespace TavomelVoices {
inline constexpr std::array<TavomelVoice, 4> allCases{TavomelVoice::afHeart, TavomelVoice::bfIsabella,
                                                      TavomelVoice::amPuck, TavomelVoice::bmFable};
// "af_heart", "bf_isabella", "am_puck", "bm_fable".
std::string_view rawValue(TavomelVoice voice);
std::optional<TavomelVoice> fromRawValue(std::string_view raw);
inline constexpr std::int32_t index(TavomelVoice voice) { return static_cast<std::int32_t>(voice); }
// The raw value begins with "b".
bool isBritish(TavomelVoice voice);
}  // namespace TavomelVoices

namespace TavomelConstants {
inline constexpr int sampleRate = 24000;
// 25 ms of output per acoustic frame.
inline constexpr int samplesPerFrame = 600;
inline constexpr int maxFrames = 4000;
inline constexpr int maxPhonemeLength = 510;
inline constexpr int prosodyChannels = 224;
inline constexpr int textChannels = 512;
// The ids of one chunk: the two 0 ids around at least one symbol, at most 510 symbols.
inline constexpr int minInputIds = 3;
inline constexpr int maxInputIds = maxPhonemeLength + 2;
inline constexpr float defaultSpeed = 1.0f;
}  // namespace TavomelConstants

}  // namespace vocalith
