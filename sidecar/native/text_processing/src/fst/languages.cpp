#include "sidecar/native/text_processing/src/fst/languages.hpp"

#include <utility>

namespace textnorm::fst {

std::optional<Language> language_from_code(std::string_view code) {
    static constexpr std::pair<std::string_view, Language> codes[] = {
        {"en", Language::en}, {"zh", Language::zh}, {"ja", Language::ja}, {"fr", Language::fr},
        {"es", Language::es}, {"de", Language::de}, {"hi", Language::hi},
    };
    for (const auto& [name, language] : codes) {
        if (code == name) return language;
    }
    return std::nullopt;
}

// No grammars are carried yet: with nothing classified, the text comes back unchanged.
std::string normalize(Language, std::string_view text) { return std::string(text); }

}  // namespace textnorm::fst
