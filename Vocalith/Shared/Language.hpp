#pragma once
// Languages a recogniser can be asked for, by ISO 639-1 code, and the script each is written in.
#include "Vocalith/Shared/RawValue.hpp"

#include <string_view>

namespace vocalith {

enum class Script { latin, cyrillic, greek };

enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

std::string_view rawValue(Language language);
Script script(Language language);

template <>
std::optional<Language> fromRawValue<Language>(std::string_view rawValue);
template <>
std::span<const Language> allCases<Language>();

}  // namespace vocalith
