#pragma once
// The toolkit's entry to the text-normalisation library's grammars for speech synthesis: written
// forms (numbers, dates, amounts, …) rewritten as spoken words in one of seven languages. A text
// over FrontendTextLimit is refused with TTSError.processingFailed; otherwise it never fails:
// whatever the library cannot take comes back as it was. Any thread may call it.
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocalith {

struct NemoTextNormalizer {
    // Raw values "en", "zh", "ja", "fr", "es", "de", "hi": the library's language codes.
    enum class Language : std::uint8_t { english, mandarin, japanese, french, spanish, german, hindi };

    // The library's two calls; tests put a stand-in in their place.
    struct Library {
        char* (*normalize)(const char* text, const char* language);
        void (*release)(char* text);
    };
    static Library defaultLibrary();

    static constexpr bool isAvailable = true;

    // The library's spoken form of the text, whether or not it differs; the text itself when the
    // library gives no result. A text holding a NUL character also comes back as it was: the library
    // would read only up to it and hand back a shortened text.
    static std::string normalize(std::string_view text, Language language);
    static std::string normalize(std::string_view text, Language language, const Library& library);
};

std::string_view rawValue(NemoTextNormalizer::Language language);

// Exact and case-sensitive: "EN" names no language.
template <>
std::optional<NemoTextNormalizer::Language> fromRawValue<NemoTextNormalizer::Language>(std::string_view text);
template <>
std::span<const NemoTextNormalizer::Language> allCases<NemoTextNormalizer::Language>();

}  // namespace vocalith
