#include "sidecar/native/text_processing/src/fst/languages.hpp"

#include "sidecar/native/text_processing/src/fst/driver.hpp"
#include "sidecar/native/text_processing/src/fst/store.hpp"

#include <utility>

namespace textnorm::fst {

namespace {

constexpr std::string_view kSpace = " ";
constexpr std::string_view kNothing = "";

}  // namespace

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

std::string normalize(Language language, std::string_view text) {
    switch (language) {
        case Language::en: return en::normalize(text);
        case Language::zh: return zh::normalize(text);
        case Language::ja: return ja::normalize(text);
        case Language::fr: return fr::normalize(text);
        case Language::es: return es::normalize(text);
        case Language::de: return de::normalize(text);
        case Language::hi: return hi::normalize(text);
    }
    return std::string(text);
}

// The grammars are fetched in load order before the call, so a first call loads them all.
#define TEXTNORM_FST_TWO_GRAMMARS(language, joiner)                           \
    std::string language::normalize(std::string_view text) {                  \
        const Grammar& classify = language::CLASSIFY();                       \
        const Grammar& verbalize = language::VERBALIZE();                     \
        return driver::normalize(classify, verbalize, nullptr, text, joiner); \
    }
#define TEXTNORM_FST_THREE_GRAMMARS(language, joiner)                       \
    std::string language::normalize(std::string_view text) {                \
        const Grammar& classify = language::CLASSIFY();                     \
        const Grammar& verbalize = language::VERBALIZE();                   \
        const Grammar& post = language::POST();                             \
        return driver::normalize(classify, verbalize, &post, text, joiner); \
    }

TEXTNORM_FST_TWO_GRAMMARS(de, kSpace)
TEXTNORM_FST_THREE_GRAMMARS(en, kSpace)
TEXTNORM_FST_TWO_GRAMMARS(es, kSpace)
TEXTNORM_FST_TWO_GRAMMARS(fr, kSpace)
TEXTNORM_FST_THREE_GRAMMARS(hi, kSpace)
TEXTNORM_FST_TWO_GRAMMARS(ja, kNothing)
TEXTNORM_FST_TWO_GRAMMARS(zh, kNothing)

#undef TEXTNORM_FST_TWO_GRAMMARS
#undef TEXTNORM_FST_THREE_GRAMMARS

}  // namespace textnorm::fst
