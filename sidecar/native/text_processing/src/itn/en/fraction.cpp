/*
 * Turns a spoken fraction into digits by treating the last word as the denominator and all words
 * before it as a whole-number count. parse checks that last word cheaply, looks it up in a fixed
 * table, reads the count through the cardinal reader and joins the two with a slash. If either
 * part does not fit, the result is empty.
 */
#include "sidecar/native/text_processing/src/itn/en/fraction.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>

namespace textnorm::itn::en::fraction {
namespace {

// pluralOnly marks a word whose singular is refused: "one hundredth" yields nothing, while "three
// hundredths" gives "3/100".
struct Denominator {
    std::string_view singular;
    long long value;
    bool pluralOnly;
};

constexpr std::array<Denominator, 31> kDenominators{{
    {"half", 2, false},         {"third", 3, false},          {"quarter", 4, false},           {"fourth", 4, false},
    {"fifth", 5, false},        {"sixth", 6, false},          {"seventh", 7, false},           {"eighth", 8, false},
    {"ninth", 9, false},        {"tenth", 10, false},         {"eleventh", 11, false},         {"twelfth", 12, false},
    {"thirteenth", 13, false},  {"fourteenth", 14, false},    {"fifteenth", 15, false},        {"sixteenth", 16, false},
    {"seventeenth", 17, false}, {"eighteenth", 18, false},    {"nineteenth", 19, false},       {"twentieth", 20, false},
    {"thirtieth", 30, false},   {"fortieth", 40, false},      {"fiftieth", 50, false},         {"sixtieth", 60, false},
    {"seventieth", 70, false},  {"eightieth", 80, false},     {"ninetieth", 90, false},        {"hundredth", 100, true},
    {"thousandth", 1000, true}, {"millionth", 1000000, true}, {"billionth", 1000000000, true},
}};

struct Found {
    long long value;
    bool plural;
};

// Expects a lower-case word. The result records which form matched, because parse accepts a
// singular only after "one".
std::optional<Found> findDenominator(std::string_view word) {
    for (const auto& d : kDenominators) {
        if (word == d.singular) {
            if (d.pluralOnly) return std::nullopt;
            return Found{d.value, false};
        }
        // A plural is the singular plus exactly one "s", except that "half" takes only "halves".
        const bool plural = d.singular == "half" ? word == "halves"
                                                 : word.size() == d.singular.size() + 1 &&
                                                       word.starts_with(d.singular) && word.back() == 's';
        if (plural) return Found{d.value, true};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string last = to_lower(text::lastWord(text));
    // The singulars end in f, d, r or h and the plurals in s, so one letter can rule a word out
    // before the table search. A new denominator with another ending needs its letter added here.
    if (quick_refusal::enabled() &&
        (last.empty() || std::string_view("fdrhs").find(last.back()) == std::string_view::npos ||
         !findDenominator(last)))
        return std::nullopt;
    const std::string lower = to_lower(text);
    const auto tokens = split_white_space(lower);
    if (tokens.size() < 2) return std::nullopt;
    const auto denominator = findDenominator(tokens.back());
    if (!denominator) return std::nullopt;
    // A singular denominator takes only the plain count "one": in "one and a half" the count is
    // a whole number, not the numerator of the half.
    if (!denominator->plural && !(tokens.size() == 2 && tokens[0] == "one")) return std::nullopt;
    // The fraction is not reduced: "two quarters" becomes "2/4".
    const auto numerator = cardinal::words_to_number(text::join(tokens, 0, tokens.size() - 1));
    if (!numerator || *numerator < 1) return std::nullopt;
    if (!denominator->plural && *numerator != 1) return std::nullopt;
    return text::decimal(*numerator) + "/" + std::to_string(denominator->value);
}

}  // namespace textnorm::itn::en::fraction
