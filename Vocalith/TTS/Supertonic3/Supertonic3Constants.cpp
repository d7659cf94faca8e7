/*
 * Decides which language codes are accepted and how long a text chunk may be for each. Codes are
 * not normalised, so "EN" is not found.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace vocalith::Supertonic3Constants {

const std::vector<std::string>& availableLanguages() {
    // Built on the first call and then kept, so the returned reference stays valid.
    static const std::vector<std::string> codes{"en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et",
                                                "fi", "fr", "hi", "hr", "hu", "id", "it", "lt", "lv", "nl", "pl",
                                                "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    return codes;
}

bool isAvailableLanguage(std::string_view code) {
    const auto& codes = availableLanguages();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isCJKLanguage(std::string_view code) { return code == "ko" || code == "ja"; }

// An unlisted code is not refused here; it gets the Latin limit.
int maxChunkLength(std::string_view code) { return isCJKLanguage(code) ? maxChunkLengthCJK : maxChunkLengthLatin; }

}  // namespace vocalith::Supertonic3Constants
