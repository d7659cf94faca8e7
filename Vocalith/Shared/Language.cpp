/*
 * Maps each language to its code and script through one constexpr table, and derives the list of
 * all languages from that table at compile time. Lookups by language index straight into the
 * table, while the lookup by code scans it, so the row order ties the two directions together.
 */
#include "Vocalith/Shared/Language.hpp"

#include <array>

namespace vocalith {
namespace {

struct LanguageEntry {
    Language language;
    std::string_view code;
    Script script;
};

// Rows must stand in the order of the Language enumerators, because entry() uses the enumerator's
// value as the index: french is 2 and row 2 holds "fr". A size raised without a new row still
// compiles and leaves a last row with an empty code.
constexpr std::array<LanguageEntry, 28> kLanguages = {{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

constexpr std::array<Language, kLanguages.size()> kAllLanguages = [] {
    std::array<Language, kLanguages.size()> all{};
    for (size_t i = 0; i < kLanguages.size(); ++i) all[i] = kLanguages[i].language;
    return all;
}();

// There is no bounds check, so the value must be a declared enumerator.
const LanguageEntry& entry(Language language) { return kLanguages[static_cast<size_t>(language)]; }

}  // namespace

std::string_view rawValue(Language language) { return entry(language).code; }

Script script(Language language) { return entry(language).script; }

template <>
std::optional<Language> fromRawValue<Language>(std::string_view rawValue) {
    // The match is exact and case-sensitive: "en" gives english, while "EN" and "en-US" give none.
    for (const auto& e : kLanguages)
        if (e.code == rawValue) return e.language;
    return std::nullopt;
}

template <>
std::span<const Language> allCases<Language>() {
    return kAllLanguages;
}

}  // namespace vocalith
