/*
 * Runs a text through the normalisation library's grammar for one language and maps the language
 * cases to and from the library's codes. The limit is checked first, then texts with a NUL are
 * returned untouched, and only then is the library called, through a pair of function pointers.
 */
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "sidecar/native/text_processing/textnorm.h"

#include <array>
#include <memory>

namespace vocalith {
namespace {

using Language = NemoTextNormalizer::Language;

// Indexed by the case, in declaration order.
const std::array<std::string_view, 7>& languageCodes() {
    // The order has to match the enum: spanish has the value 4 and so picks "es".
    static const std::array<std::string_view, 7> codes{"en", "zh", "ja", "fr", "es", "de", "hi"};
    return codes;
}

char* libraryNormalize(const char* text, const char* language) { return textnorm_tn_fst(text, language); }
void libraryRelease(char* text) { textnorm_free_string(text); }

}  // namespace

NemoTextNormalizer::Library NemoTextNormalizer::defaultLibrary() { return {libraryNormalize, libraryRelease}; }

std::string NemoTextNormalizer::normalize(std::string_view text, Language language) {
    return normalize(text, language, defaultLibrary());
}

std::string NemoTextNormalizer::normalize(std::string_view text, Language language, const Library& library) {
    FrontendTextLimit::check(text);
    if (text.find('\0') != std::string_view::npos) return std::string(text);
    // A string_view need not end in a NUL, which the library's C interface relies on, hence the
    // copy.
    const std::string terminated(text);
    const std::string code(rawValue(language));
    // The result goes back through the release function of the same Library, and the unique_ptr
    // does not call it for a null result.
    const std::unique_ptr<char, void (*)(char*)> spoken(library.normalize(terminated.c_str(), code.c_str()),
                                                        library.release);
    if (!spoken) return terminated;
    return std::string(spoken.get());
}

std::string_view rawValue(Language language) { return languageCodes().at(static_cast<size_t>(language)); }

template <>
std::optional<Language> fromRawValue<Language>(std::string_view text) {
    // Searches allCases, so a language left out of that list could not be found by its code.
    for (const Language language : allCases<Language>())
        if (text == rawValue(language)) return language;
    return std::nullopt;
}

template <>
std::span<const Language> allCases<Language>() {
    using enum Language;
    static constexpr std::array<Language, 7> cases{english, mandarin, japanese, french, spanish, german, hindi};
    return cases;
}

}  // namespace vocalith
