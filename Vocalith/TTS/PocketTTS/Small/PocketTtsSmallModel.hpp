#pragma once
// The catalogue of small Pocket packs: which packs exist, where each lives in the Pocket model
// repository (and below the cache's repository folder), and the voice each speaks by default; and
// the two ways the Mimi decoder of a pack can run.
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocalith {

enum class PocketTtsSmallModel : std::uint8_t {
    english18m,
    english18mRefl,
    english7m,
    english7mRefl,
    english2m,
    english2mRefl,
    plimet31m,
};

// "english_18m_2026-10", …, "plimet-31m-en": the pack's identity in logs and messages.
std::string_view rawValue(PocketTtsSmallModel model);
// "v4/" and the raw value for the English packs, "plimet/plimet-31m-en" for the Plimet pack.
std::string repoSubdirectory(PocketTtsSmallModel model);
// "alba" for the English packs, "default" for the Plimet pack.
std::string_view defaultVoice(PocketTtsSmallModel model);
// A user's spelling of a pack: a raw value in any case, or one of the short aliases ("7m", "2m-refl",
// "plimet", …) with "_" read as "-". None for anything else.
std::optional<PocketTtsSmallModel> smallModelNamed(std::string_view name);

// Exact, case-sensitive raw values.
template <>
std::optional<PocketTtsSmallModel> fromRawValue<PocketTtsSmallModel>(std::string_view rawValue);
template <>
std::span<const PocketTtsSmallModel> allCases<PocketTtsSmallModel>();

// fp32: the pack's separate 32-bit Mimi decoder; fp16Fused: the decoder fused into the state model.
enum class PocketTtsSmallMimiPrecision : std::uint8_t { fp32, fp16Fused };

// "fp32", "fp16-fused".
std::string_view rawValue(PocketTtsSmallMimiPrecision precision);
template <>
std::optional<PocketTtsSmallMimiPrecision> fromRawValue<PocketTtsSmallMimiPrecision>(std::string_view rawValue);
template <>
std::span<const PocketTtsSmallMimiPrecision> allCases<PocketTtsSmallMimiPrecision>();

}  // namespace vocalith
