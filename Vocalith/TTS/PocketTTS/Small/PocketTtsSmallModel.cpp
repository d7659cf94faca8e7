/*
 * Translates the pack and decoder-precision enumerators to fixed strings and back. Raw values are
 * written down once, in rawValue; parsing walks an array of the enumerators and compares what
 * rawValue gives for each, so the two directions cannot drift apart. Spellings typed by users go
 * through smallModelNamed, which adds case folding and an alias table on top. All of it is
 * constant data, so the calls need no particular order.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallModel.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vocalith {
namespace {

// Both parsers search this array and allCases exposes it, in this order. A new enumerator must be
// added here too, or its raw value will not parse.
constexpr std::array kSmallPackModels{
    PocketTtsSmallModel::english18m,    PocketTtsSmallModel::english18mRefl, PocketTtsSmallModel::english7m,
    PocketTtsSmallModel::english7mRefl, PocketTtsSmallModel::english2m,      PocketTtsSmallModel::english2mRefl,
    PocketTtsSmallModel::plimet31m,
};

constexpr std::array kSmallPackMimiPrecisions{PocketTtsSmallMimiPrecision::fp32,
                                              PocketTtsSmallMimiPrecision::fp16Fused};

// Short names users type, already lower-cased with "-" for "_"; the first match wins.
constexpr std::array<std::pair<std::string_view, PocketTtsSmallModel>, 16> kSmallPackAliases{{
    {"18m", PocketTtsSmallModel::english18m},
    {"english-18m", PocketTtsSmallModel::english18m},
    {"18m-refl", PocketTtsSmallModel::english18mRefl},
    {"english-18m-refl", PocketTtsSmallModel::english18mRefl},
    {"7m", PocketTtsSmallModel::english7m},
    {"english-7m", PocketTtsSmallModel::english7m},
    {"7m-refl", PocketTtsSmallModel::english7mRefl},
    {"english-7m-refl", PocketTtsSmallModel::english7mRefl},
    {"2m", PocketTtsSmallModel::english2m},
    {"english-2m", PocketTtsSmallModel::english2m},
    {"2m-refl", PocketTtsSmallModel::english2mRefl},
    {"english-2m-refl", PocketTtsSmallModel::english2mRefl},
    {"plimet", PocketTtsSmallModel::plimet31m},
    {"plimet-31m", PocketTtsSmallModel::plimet31m},
    {"plimet31m", PocketTtsSmallModel::plimet31m},
    {"plimet-31m-en", PocketTtsSmallModel::plimet31m},
}};

}  // namespace

std::string_view rawValue(PocketTtsSmallModel model) {
    switch (model) {
        case PocketTtsSmallModel::english18m: return "english_18m_2026-10";
        case PocketTtsSmallModel::english18mRefl: return "english_18m_refl_2026-10";
        case PocketTtsSmallModel::english7m: return "english_7m_2026-10";
        case PocketTtsSmallModel::english7mRefl: return "english_7m_refl_2026-10";
        case PocketTtsSmallModel::english2m: return "english_2m_2026-10";
        case PocketTtsSmallModel::english2mRefl: return "english_2m_refl_2026-10";
        case PocketTtsSmallModel::plimet31m: return "plimet-31m-en";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; the
    // switch returns for each named pack.
    return "english_18m_2026-10";
}

// For example, english7m gives "v4/english_7m_2026-10"; the Plimet pack lives outside the "v4"
// folder.
std::string repoSubdirectory(PocketTtsSmallModel model) {
    if (model == PocketTtsSmallModel::plimet31m) return "plimet/plimet-31m-en";
    return "v4/" + std::string(rawValue(model));
}

std::string_view defaultVoice(PocketTtsSmallModel model) {
    return model == PocketTtsSmallModel::plimet31m ? "default" : "alba";
}

// Tries raw values first, then aliases. "7M_Refl" is lowered to "7m_refl", equals no raw value,
// becomes "7m-refl" and matches the alias of english7mRefl.
std::optional<PocketTtsSmallModel> smallModelNamed(std::string_view name) {
    std::string lowered = asciiLowercased(std::string(name));
    for (const PocketTtsSmallModel model : kSmallPackModels)
        if (rawValue(model) == lowered) return model;
    // Must come after the raw value pass: the English raw values contain "_" and could not match
    // once it is replaced.
    std::replace(lowered.begin(), lowered.end(), '_', '-');
    for (const auto& [alias, model] : kSmallPackAliases)
        if (alias == lowered) return model;
    return std::nullopt;
}

template <>
std::optional<PocketTtsSmallModel> fromRawValue<PocketTtsSmallModel>(std::string_view text) {
    for (const PocketTtsSmallModel model : kSmallPackModels)
        if (rawValue(model) == text) return model;
    return std::nullopt;
}

template <>
std::span<const PocketTtsSmallModel> allCases<PocketTtsSmallModel>() {
    // The span views a constant with static storage, so it stays valid for the whole run.
    return kSmallPackModels;
}

std::string_view rawValue(PocketTtsSmallMimiPrecision precision) {
    return precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16-fused";
}

template <>
std::optional<PocketTtsSmallMimiPrecision> fromRawValue<PocketTtsSmallMimiPrecision>(std::string_view text) {
    for (const PocketTtsSmallMimiPrecision precision : kSmallPackMimiPrecisions)
        if (rawValue(precision) == text) return precision;
    return std::nullopt;
}

template <>
std::span<const PocketTtsSmallMimiPrecision> allCases<PocketTtsSmallMimiPrecision>() {
    return kSmallPackMimiPrecisions;
}

}  // namespace vocalith
