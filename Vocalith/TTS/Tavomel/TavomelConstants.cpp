/*
 * Converts the version, precision and voice selections to their text ids and back, and picks the
 * repository and voice list that belong to them. The fromRawValue functions compare the input with
 * rawValue for each entry of allCases, so an id is spelled in one place. The match is exact and
 * case-sensitive; an unknown id gives nullopt.
 */
#include "Vocalith/TTS/Tavomel/TavomelConstants.hpp"

namespace vocalith {
namespace {

// Needs static storage, because voices() returns a span that points into it.
constexpr std::array<TavomelVoice, 1> kTavomelV10Voices{TavomelVoice::afHeart};

}  // namespace

std::string_view TavomelVersions::rawValue(TavomelVersion version) {
    return version == TavomelVersion::v10 ? "1.0" : "1.2";
}

std::optional<TavomelVersion> TavomelVersions::fromRawValue(std::string_view raw) {
    for (const TavomelVersion version : allCases)
        if (rawValue(version) == raw) return version;
    return std::nullopt;
}

std::span<const TavomelVoice> TavomelVersions::voices(TavomelVersion version) {
    if (version == TavomelVersion::v10) return kTavomelV10Voices;
    return TavomelVoices::allCases;
}

std::string_view TavomelVariants::rawValue(TavomelVariant variant) {
    return variant == TavomelVariant::int8 ? "int8" : "fp32";
}

std::optional<TavomelVariant> TavomelVariants::fromRawValue(std::string_view raw) {
    for (const TavomelVariant variant : allCases)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}

Repo TavomelVariants::repo(TavomelVariant variant, TavomelVersion version) {
    if (version == TavomelVersion::v10) return variant == TavomelVariant::int8 ? Repo::tavomelInt8 : Repo::tavomelFp32;
    return variant == TavomelVariant::int8 ? Repo::tavomelV12Int8 : Repo::tavomelV12Fp32;
}

std::string_view TavomelVoices::rawValue(TavomelVoice voice) {
    switch (voice) {
        case TavomelVoice::afHeart: return "af_heart";
        case TavomelVoice::bfIsabella: return "bf_isabella";
        case TavomelVoice::amPuck: return "am_puck";
        case TavomelVoice::bmFable: return "bm_fable";
    }
    // Reached only by a value outside the four cases, such as one cast from an integer.
    return "";
}

std::optional<TavomelVoice> TavomelVoices::fromRawValue(std::string_view raw) {
    for (const TavomelVoice voice : allCases)
        if (rawValue(voice) == raw) return voice;
    return std::nullopt;
}

// Decides from the id's first letter: true for bf_isabella and bm_fable. A new voice id must keep
// to this prefix.
bool TavomelVoices::isBritish(TavomelVoice voice) { return rawValue(voice).starts_with("b"); }

}  // namespace vocalith
