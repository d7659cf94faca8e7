/*
 * Answers what differs between the language packs by switching over the enum, and finds a pack
 * again from its text. Parsing and listing share one table, and parsing compares against
 * `rawValue`, so each string is written once.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <array>

namespace vocalith {
namespace {

// The size is deduced, so the compiler won't notice a pack left out here; it would have a raw
// value but could be neither parsed nor listed.
constexpr std::array kPocketLanguages{
    PocketTtsLanguage::english,    PocketTtsLanguage::english2026Apr, PocketTtsLanguage::french24L,
    PocketTtsLanguage::german,     PocketTtsLanguage::german24L,      PocketTtsLanguage::italian,
    PocketTtsLanguage::italian24L, PocketTtsLanguage::portuguese,     PocketTtsLanguage::portuguese24L,
    PocketTtsLanguage::spanish,    PocketTtsLanguage::spanish24L,
};

}  // namespace

std::string_view rawValue(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::english: return "english";
        case PocketTtsLanguage::english2026Apr: return "english_2026-04";
        case PocketTtsLanguage::french24L: return "french_24l";
        case PocketTtsLanguage::german: return "german";
        case PocketTtsLanguage::german24L: return "german_24l";
        case PocketTtsLanguage::italian: return "italian";
        case PocketTtsLanguage::italian24L: return "italian_24l";
        case PocketTtsLanguage::portuguese: return "portuguese";
        case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
        case PocketTtsLanguage::spanish: return "spanish";
        case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    // Only a value cast from outside the enum gets here. With no default label, compilers can warn
    // about an unhandled pack.
    return "english";
}

std::string repoSubdirectory(PocketTtsLanguage language) {
    switch (language) {
        // The folder can't be derived from the raw value here: "english" would lead to the folder
        // of `english2026Apr`.
        case PocketTtsLanguage::english: return "v2.1/english_2026-10";
        case PocketTtsLanguage::english2026Apr: return "v2.1/english";
        default: return "v2.1/" + std::string(rawValue(language));
    }
}

// The count isn't read from the name: a new 24-layer pack missing from this list would get 6.
int transformerLayers(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::french24L:
        case PocketTtsLanguage::german24L:
        case PocketTtsLanguage::italian24L:
        case PocketTtsLanguage::portuguese24L:
        case PocketTtsLanguage::spanish24L: return 24;
        default: return 6;
    }
}

float defaultTemperature(PocketTtsLanguage language) { return language == PocketTtsLanguage::english ? 0.3f : 0.7f; }

template <>
std::optional<PocketTtsLanguage> fromRawValue<PocketTtsLanguage>(std::string_view text) {
    // No match, such as "English" with a capital, gives nullopt.
    for (PocketTtsLanguage language : kPocketLanguages)
        if (rawValue(language) == text) return language;
    return std::nullopt;
}

template <>
std::span<const PocketTtsLanguage> allCases<PocketTtsLanguage>() {
    // The table has static storage, so the span stays valid for the whole run.
    return kPocketLanguages;
}

}  // namespace vocalith
