/*
 * Turns a spoken ordinal into digits with their suffix, or returns nothing when the words do not
 * form one. The last word decides the reading: parse looks it up in the tables of small ordinals,
 * tens and scales, and hands the words before it to the cardinal parser as a count. A scale word
 * multiplies that count, while another ordinal word is added to it if the count leaves room. The
 * result then goes through with_suffix. A cheap look at the last word can turn a text away before
 * this work starts.
 */
#include "sidecar/native/text_processing/src/itn/en/ordinal.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace textnorm::itn::en::ordinal {
namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ORDINAL_ONES() {
    static const Table table = {
        {"zeroth", 0},     {"first", 1},      {"second", 2},       {"third", 3},       {"fourth", 4},
        {"fifth", 5},      {"sixth", 6},      {"seventh", 7},      {"eighth", 8},      {"ninth", 9},
        {"tenth", 10},     {"eleventh", 11},  {"twelfth", 12},     {"thirteenth", 13}, {"fourteenth", 14},
        {"fifteenth", 15}, {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19},
    };
    return table;
}

const Table& ORDINAL_TENS() {
    static const Table table = {
        {"twentieth", 20}, {"thirtieth", 30},  {"fortieth", 40},  {"fiftieth", 50},
        {"sixtieth", 60},  {"seventieth", 70}, {"eightieth", 80}, {"ninetieth", 90},
    };
    return table;
}

const Table& ORDINAL_SCALES() {
    static const Table table = {
        {"hundredth", 100},
        {"thousandth", 1000},
        {"millionth", 1000000},
        {"billionth", 1000000000},
    };
    return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
    const auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The last two digits are checked before the last one because 11, 12 and 13 take "th": 112 leaves
// 12 and gives "112th", while 122 leaves 22, then 2, and gives "122nd".
std::string with_suffix(std::int64_t v) {
    const std::int64_t hundreds = v % 100;
    const char* suffix = "th";
    if (hundreds < 11 || hundreds > 13) {
        switch (v % 10) {
            case 1: suffix = "st"; break;
            case 2: suffix = "nd"; break;
            case 3: suffix = "rd"; break;
            default: break;
        }
    }
    return std::to_string(v) + suffix;
}

bool is_scale_word(std::string_view word) {
    return (word == "hundred" || word == "thousand" || word == "million" || word == "billion" || word == "trillion" ||
            word == "quadrillion" || word == "quintillion" || word == "sextillion" || word == "lakh" ||
            word == "crore");
}

// Cheap test that lets most spans of a sentence fail before any allocation: an ordinal
// text ends in an ordinal word (its last word between Unicode white space).
bool may_end_in_ordinal(std::string_view text) {
    const std::string_view last = text::lastWord(text);
    char buffer[16];
    if (last.size() > sizeof buffer) return false;  // longer than any ordinal word, whatever its case
    for (std::size_t i = 0; i < last.size(); ++i) {
        const char ch = last[i];
        if (static_cast<unsigned char>(ch) >= 0x80) return true;  // full Unicode lower-casing decides
        buffer[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    const std::string_view word(buffer, last.size());
    return ORDINAL_ONES().contains(word) || ORDINAL_TENS().contains(word) || ORDINAL_SCALES().contains(word);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    if (quick_refusal::enabled() && !may_end_in_ordinal(text)) return std::nullopt;
    const std::string lower = to_lower(text);
    // The tokens are views into lower, so lower has to stay alive and unchanged while they are in
    // use.
    std::vector<std::string_view> tokens = split_white_space(lower);
    if (tokens.empty()) return std::nullopt;
    const std::string_view last = tokens.back();
    bool is_scale = false;
    std::optional<std::int64_t> w = lookup(ORDINAL_ONES(), last);
    if (!w) w = lookup(ORDINAL_TENS(), last);
    if (!w) {
        w = lookup(ORDINAL_SCALES(), last);
        is_scale = w.has_value();
    }
    if (!w) return std::nullopt;
    if (tokens.size() == 1) return with_suffix(*w);
    tokens.pop_back();
    // "one hundred and first": the "and" joins the count to the ordinal word, so it
    // belongs after a scale word, as inside a cardinal.
    if (tokens.back() == "and") {
        tokens.pop_back();
        // "and first" and "twenty and first" both end here: the one has no count left, the other
        // has no scale word before the "and".
        if (tokens.empty() || !is_scale_word(tokens.back())) return std::nullopt;
    }
    std::string count_text;
    for (std::string_view token : tokens) {
        if (!count_text.empty()) count_text += ' ';
        count_text += token;
    }
    const std::optional<cardinal::Int128> count = cardinal::words_to_number(count_text);
    // The range is checked on the 128-bit count, since the cast below would silently change a
    // larger value.
    if (!count || *count > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    const auto c = static_cast<std::int64_t>(*count);
    std::int64_t value = 0;
    if (is_scale) {
        // "five thousandth" is 5 * 1000 and gives "5000th"; a product beyond 64 bits gives
        // nothing.
        if (__builtin_mul_overflow(c, *w, &value)) return std::nullopt;
        return with_suffix(value);
    }
    // The count must end in zeros where the ordinal word goes: one zero for a word below ten, two
    // for the others. "twenty first" passes, as 20 % 10 is 0, and gives 21; "twenty one first"
    // leaves 1 and "twenty tenth" leaves 20, so both are refused.
    const std::int64_t step = *w < 10 ? 10 : 100;
    if (c % step != 0) return std::nullopt;
    if (__builtin_add_overflow(c, *w, &value)) return std::nullopt;
    return with_suffix(value);
}

}  // namespace textnorm::itn::en::ordinal
