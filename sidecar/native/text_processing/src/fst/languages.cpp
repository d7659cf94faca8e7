/*
 * Picks a language from its code and runs that language's grammars over a text through the shared
 * driver. The functions per language differ only in the grammars they fetch, in whether they pass
 * a post grammar (en and hi do), and in the string constant they hand over (kNothing for ja and
 * zh, kSpace for the others). Each keeps its own RunReadings for the life of the process.
 */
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
    // Whole strings are compared, so "en-US" gives no result; a caller has to cut a region suffix
    // off first.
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
    // Without a default label, compilers can warn when a new enumerator has no case here.
    switch (language) {
        case Language::en: return en::normalize(text);
        case Language::zh: return zh::normalize(text);
        case Language::ja: return ja::normalize(text);
        case Language::fr: return fr::normalize(text);
        case Language::es: return es::normalize(text);
        case Language::de: return de::normalize(text);
        case Language::hi: return hi::normalize(text);
    }
    // Reached only with a value outside the enumerators; the text then comes back unchanged.
    return std::string(text);
}

// Each fetches its grammars in load order before running any, so a first call loads them all.
std::string de::normalize(std::string_view text) {
    const Grammar& classify = de::CLASSIFY();
    const Grammar& verbalize = de::VERBALIZE();
    // Created on the first call and handed to the driver by pointer, so all calls for this
    // language, from whatever thread, share one object.
    static driver::RunReadings runs;
    return driver::normalize(classify, verbalize, nullptr, text, kSpace, {}, &runs);
}

std::string en::normalize(std::string_view text) {
    const Grammar& classify = en::CLASSIFY();
    const Grammar& verbalize = en::VERBALIZE();
    const Grammar& post = en::POST();
    static driver::RunReadings runs;
    // The post grammar is passed by address because it is optional: languages without one pass
    // nullptr in its place.
    return driver::normalize(classify, verbalize, &post, text, kSpace, {}, &runs);
}

std::string es::normalize(std::string_view text) {
    const Grammar& classify = es::CLASSIFY();
    const Grammar& verbalize = es::VERBALIZE();
    static driver::RunReadings runs;
    return driver::normalize(classify, verbalize, nullptr, text, kSpace, {}, &runs);
}

std::string fr::normalize(std::string_view text) {
    const Grammar& classify = fr::CLASSIFY();
    const Grammar& verbalize = fr::VERBALIZE();
    static driver::RunReadings runs;
    return driver::normalize(classify, verbalize, nullptr, text, kSpace, {}, &runs);
}

std::string hi::normalize(std::string_view text) {
    const Grammar& classify = hi::CLASSIFY();
    const Grammar& verbalize = hi::VERBALIZE();
    const Grammar& post = hi::POST();
    // Separate from the en object, so the two languages never share readings.
    static driver::RunReadings runs;
    return driver::normalize(classify, verbalize, &post, text, kSpace, {}, &runs);
}

std::string ja::normalize(std::string_view text) {
    const Grammar& classify = ja::CLASSIFY();
    const Grammar& verbalize = ja::VERBALIZE();
    static driver::RunReadings runs;
    return driver::normalize(classify, verbalize, nullptr, text, kNothing, {}, &runs);
}

std::string zh::normalize(std::string_view text) {
    const Grammar& classify = zh::CLASSIFY();
    const Grammar& verbalize = zh::VERBALIZE();
    static driver::RunReadings runs;
    return driver::normalize(classify, verbalize, nullptr, text, kNothing, {}, &runs);
}

}  // namespace textnorm::fst
