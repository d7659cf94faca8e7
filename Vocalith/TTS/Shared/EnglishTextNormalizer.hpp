#pragma once
// English text rewritten for a synthesis engine's phonemiser: Roman-numeral list markers spelled,
// then the text-normalisation library's English grammar, then rules of its own that spell the
// times, decades, decimals, ordinals, zero-led numbers, years and plain numbers the grammar left
// as written (all of the text when the grammar gives nothing). A text over FrontendTextLimit is refused with
// TTSError.processingFailed (by the two spelling steps below as well); nothing else fails. Any thread
// may call it.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {
class Regex;
}

namespace vocalith {

// The English grammar normalisation of a text (UTF-8): its spoken form, or none when there is no
// result. The library's is the default; tests put a stand-in in its place.
using EnglishGrammarNormalization = std::function<std::optional<std::string>(const std::string& text)>;

class EnglishTextNormalizer {
public:
    static std::string normalizeForFrontend(std::string_view text);
    static std::string normalizeForFrontend(std::string_view text, const EnglishGrammarNormalization& grammar);

    // `textnorm_tn_fst` with the language "en". A text holding a NUL character gets no result: the
    // library reads only up to it and would hand back a shortened text.
    static std::optional<std::string> libraryGrammar(const std::string& text);

    // The steps, for the engines that run them one by one. Text here is UTF-16.
    //
    // The Roman numerals of list markers ("(iv)", "ii.", "; x)") that have a value, duplicates kept.
    static std::vector<std::u16string> romanEnumeratorMatches(std::u16string_view text);
    static std::u16string spellRomanEnumerators(std::u16string_view text);
    static std::u16string spellNumericForms(std::u16string_view text);
    // 1 to 39 for a numeral of the form X{0,3} then a unit I to IX (either case), else none.
    static std::optional<int> romanValue(std::u16string_view numeral);

    // The groups of one match, group 0 (the whole match) first; a group that took no part is empty.
    // Returning none leaves the match as it was.
    using Transform = std::function<std::optional<std::u16string>(const std::vector<std::u16string>& groups)>;
    // Every match of the regex in the text replaced by what the transform makes of it; the matches
    // are all found on the text first, then handled from the last to the first.
    static std::u16string apply(const platform::unicode::Regex& regex, std::u16string_view text,
                                const Transform& transform);
};

struct EnglishInitialisms {
    // Words the English phonemisers spell as letter names before any lexicon look-up.
    static const std::set<std::string>& letterNameOverrides();
    // 2 to 5 characters, each an ASCII capital letter A to Z.
    static bool isCandidate(std::string_view word);
};

}  // namespace vocalith
