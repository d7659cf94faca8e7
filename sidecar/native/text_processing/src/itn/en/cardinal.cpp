#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"

#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace textnorm::itn::en::cardinal {
namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ONES() {
    static const Table table = {
        {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
        {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
        {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
        {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
    };
    return table;
}

const Table& TENS() {
    static const Table table = {
        {"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
        {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
    };
    return table;
}

const std::unordered_map<std::string_view, Int128>& SCALES() {
    static const std::unordered_map<std::string_view, Int128> table = [] {
        const Int128 e3 = 1000;
        return std::unordered_map<std::string_view, Int128>{
            {"hundred", 100},
            {"thousand", e3},
            {"million", e3 * e3},
            {"billion", e3 * e3 * e3},
            {"trillion", e3 * e3 * e3 * e3},
            {"quadrillion", e3 * e3 * e3 * e3 * e3},
            {"quintillion", e3 * e3 * e3 * e3 * e3 * e3},
            {"sextillion", e3 * e3 * e3 * e3 * e3 * e3 * e3},
            {"lakh", 100000},
            {"crore", 10000000},
        };
    }();
    return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
    const auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<Int128> scale_value(std::string_view word) {
    const auto& scales = SCALES();
    const auto it = scales.find(word);
    if (it == scales.end()) return std::nullopt;
    return it->second;
}

// The number tokens of a lower-cased text, "a" and "and" dropped (views into `lower`).
// No tokens when "a" or "and" stand where they cannot belong to one number: "and" only
// joins after "hundred" or a larger scale, "a" only stands before one ("a hundred").
// Otherwise "five and six" would read as one digit string and "two and a" as 2.
std::optional<std::vector<std::string_view>> number_tokens(std::string_view lower) {
    const std::vector<std::string_view> raw = split_white_space(lower);
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == "and") {
            if (i == 0 || i + 1 == raw.size() || !scale_value(raw[i - 1])) return std::nullopt;
            continue;
        }
        if (raw[i] == "a") {
            if (i + 1 == raw.size() || !scale_value(raw[i + 1])) return std::nullopt;
            continue;
        }
        tokens.push_back(raw[i]);
    }
    return tokens;
}

// A decimal digit string as a signed 128-bit value; no result above 2^127 - 1.
std::optional<Int128> read_digits(std::string_view digits) {
    Int128 value = 0;
    for (char d : digits) {
        if (__builtin_mul_overflow(value, Int128{10}, &value)) return std::nullopt;
        if (__builtin_add_overflow(value, Int128{d - '0'}, &value)) return std::nullopt;
    }
    return value;
}

// The digit sequence of two or more digit words, or nothing when a token is no digit word.
std::optional<std::string> digit_sequence(std::span<const std::string_view> tokens) {
    if (tokens.size() < 2) return std::nullopt;
    std::string digits;
    for (std::string_view token : tokens) {
        const std::optional<char> digit = single_digit_char(token);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return digits;
}

std::optional<Int128> hundreds_with_remainder(std::int64_t hundreds, std::span<const std::string_view> rest) {
    std::string remainder;
    for (std::string_view token : rest) {
        if (!remainder.empty()) remainder += ' ';
        remainder += token;
    }
    const std::optional<Int128> r = words_to_number(remainder);
    if (!r) return std::nullopt;
    Int128 value = 0;
    if (__builtin_add_overflow(Int128{hundreds} * 100, *r, &value)) return std::nullopt;
    return value;
}

// The first word of a text, ASCII-lower-cased into `buffer`; nothing when it holds a
// non-ASCII byte (full Unicode lower-casing then decides) or is too long to be a number word.
std::optional<std::string_view> first_ascii_word(std::string_view text, char (&buffer)[16]) {
    std::size_t n = 0;
    for (char ch : text) {
        if (ch == ' ' || (ch >= '\t' && ch <= '\r')) break;
        if (static_cast<unsigned char>(ch) >= 0x80 || n == sizeof buffer) return std::nullopt;
        buffer[n++] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return std::string_view(buffer, n);
}

// Cheap test that lets most spans of a sentence fail before any allocation: a number
// text starts with a number word, "a", or a sign word.
bool may_start_number(std::string_view trimmed) {
    char buffer[16];
    const std::optional<std::string_view> word = first_ascii_word(trimmed, buffer);
    if (!word) return true;
    return ONES().contains(*word) || TENS().contains(*word) || scale_value(*word) || *word == "a" || *word == "minus" ||
           *word == "negative" || single_digit_char(*word);
}

// Below a hundred: a tens word with an optional unit ("twenty", "twenty three") or one to nineteen.
bool below_hundred(std::span<const std::string_view> words, std::size_t& pos) {
    if (pos == words.size()) return false;
    if (TENS().contains(words[pos])) {
        ++pos;
        if (pos < words.size()) {
            const std::optional<std::int64_t> unit = lookup(ONES(), words[pos]);
            if (unit && *unit >= 1 && *unit <= 9) ++pos;
        }
        return true;
    }
    const std::optional<std::int64_t> ones = lookup(ONES(), words[pos]);
    if (!ones || *ones == 0) return false;
    ++pos;
    return true;
}

// Below a thousand, with "hundred" counted by anything below a hundred ("fifteen hundred", "nineteen
// hundred eighty four"). Only the first group may begin with "a" (before "hundred" or a scale) or with
// a bare "hundred". False when nothing is read; `pos` then stays unless the words break off.
bool below_thousand(std::span<const std::string_view> words, std::size_t& pos, bool first_group) {
    const std::size_t start = pos;
    if (first_group && pos + 1 < words.size() && words[pos] == "a" &&
        (words[pos + 1] == "hundred" || scale_value(words[pos + 1]))) {
        ++pos;
        if (words[pos] != "hundred") return true;  // "a thousand": the scale follows
    } else {
        below_hundred(words, pos);
    }
    if (pos < words.size() && words[pos] == "hundred" && (pos > start || first_group)) {
        ++pos;
        if (pos < words.size() && words[pos] == "and") {
            ++pos;
            return below_hundred(words, pos);
        }
        below_hundred(words, pos);
        return true;
    }
    return pos > start;
}

// Cheap test for the sentence matcher, where most spans hold words that are no number words, often
// from their second or third word on: true when an ASCII text holds a word that can be no part of a
// number. Nothing is copied; a non-ASCII text is left to full lower-casing.
bool has_other_word(std::string_view text) {
    char buffer[16];
    std::size_t n = 0;
    bool too_long = false;
    auto other = [&] {
        const std::string_view word(buffer, n);
        return too_long || !(is_number_word(word) || word == "a" || word == "and" || word == "minus" ||
                             word == "negative" || word == "o" || word == "oh");
    };
    for (const char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
        if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
            if ((n > 0 || too_long) && other()) return true;
            n = 0;
            too_long = false;
            continue;
        }
        if (n == sizeof buffer) {
            too_long = true;
            continue;
        }
        buffer[n++] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return (n > 0 || too_long) && other();
}

bool well_formed_groups(std::span<const std::string_view> words) {
    std::size_t pos = 0;
    Int128 last_scale = 0;  // none yet
    while (true) {
        const std::size_t group = pos;
        const bool counted = below_thousand(words, pos, group == 0);
        if (!counted && pos != group) return false;  // "one hundred and" breaks off
        if (pos == words.size()) return counted;
        const std::optional<Int128> scale = words[pos] == "hundred" ? std::nullopt : scale_value(words[pos]);
        if (!scale || (last_scale != 0 && *scale >= last_scale)) return false;
        // A scale word without a count only opens the number ("thousand" alone, "a thousand").
        if (!counted && group != 0) return false;
        last_scale = *scale;
        ++pos;
        if (pos == words.size()) return true;
        if (words[pos] == "and") {
            ++pos;
            return below_thousand(words, pos, false) && pos == words.size();
        }
    }
}

}  // namespace

bool is_number_word(std::string_view lowerWord) {
    return ONES().contains(lowerWord) || TENS().contains(lowerWord) || scale_value(lowerWord).has_value();
}

bool is_well_formed_number(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (quick_refusal::enabled() && has_other_word(trimmed)) return false;
    const std::string lower = to_lower(trimmed);
    std::vector<std::string_view> words = split_white_space(lower);
    if (words.size() >= 2 && (words[0] == "minus" || words[0] == "negative")) words.erase(words.begin());
    if (words.empty()) return false;
    if (words.size() == 1 && words[0] == "zero") return true;
    if (words.size() >= 2 && words[0] != "o" && words[0] != "oh" && digit_sequence(words)) return true;
    return well_formed_groups(words);
}

std::optional<char> single_digit_char(std::string_view word) {
    if (word == "zero" || word == "o" || word == "oh") return '0';
    static constexpr std::string_view digits[] = {"one", "two",   "three", "four", "five",
                                                  "six", "seven", "eight", "nine"};
    for (std::size_t i = 0; i < std::size(digits); ++i) {
        if (word == digits[i]) return static_cast<char>('1' + i);
    }
    return std::nullopt;
}

std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> tokens) {
    if (tokens.size() >= 2 && tokens[1] == "hundred") {
        const std::optional<std::int64_t> teen = lookup(ONES(), tokens[0]);
        const bool is_teen = teen && *teen >= 11 && *teen <= 19;
        const std::optional<std::int64_t> tens = lookup(TENS(), tokens[0]);
        if (tokens.size() == 2) {
            if (is_teen) return Int128{*teen} * 100;
            if (tens) return Int128{*tens} * 100;
        }
        // "nineteen hundred eighty four": the remainder is read on its own. A remainder
        // holding a scale word ("twelve hundred thousand") multiplies instead, below.
        const auto rest = tokens.subspan(2);
        const bool rest_has_scale =
            std::any_of(rest.begin(), rest.end(), [](std::string_view t) { return scale_value(t).has_value(); });
        if (!rest.empty() && !rest_has_scale) {
            if (is_teen) {
                if (auto value = hundreds_with_remainder(*teen, rest)) return value;
            }
            if (tens) {
                if (auto value = hundreds_with_remainder(*tens, rest)) return value;
            }
        }
    }
    Int128 total = 0;
    Int128 current = 0;
    bool matched = false;
    for (std::string_view token : tokens) {
        if (auto ones = lookup(ONES(), token)) {
            if (__builtin_add_overflow(current, Int128{*ones}, &current)) return std::nullopt;
        } else if (auto tens = lookup(TENS(), token)) {
            if (__builtin_add_overflow(current, Int128{*tens}, &current)) return std::nullopt;
        } else if (token == "hundred") {
            if (__builtin_mul_overflow(std::max(current, Int128{1}), Int128{100}, &current)) return std::nullopt;
        } else if (auto scale = scale_value(token)) {
            Int128 product = 0;
            if (__builtin_mul_overflow(*scale, std::max(current, Int128{1}), &product)) return std::nullopt;
            if (__builtin_add_overflow(total, product, &total)) return std::nullopt;
            current = 0;
        } else {
            return std::nullopt;
        }
        matched = true;
    }
    if (!matched) return std::nullopt;
    Int128 value = 0;
    if (__builtin_add_overflow(total, current, &value)) return std::nullopt;
    return value;
}

std::optional<Int128> words_to_number(std::string_view text) {
    const std::string lower = to_lower(text);
    const std::optional<std::vector<std::string_view>> tokens = number_tokens(lower);
    if (!tokens || tokens->empty()) return std::nullopt;
    if (auto digits = digit_sequence(*tokens)) return read_digits(*digits);
    return grammatical_words_to_number(*tokens);
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
    const std::string lower = to_lower(text);
    const std::optional<std::vector<std::string_view>> list = number_tokens(lower);
    if (!list || list->empty()) return std::nullopt;
    const std::span<const std::string_view> tokens = *list;
    if (auto digits = digit_sequence(tokens)) return read_digits(*digits);
    const bool has_scale =
        std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) { return scale_value(t).has_value(); });
    if (has_scale) return grammatical_words_to_number(tokens);
    std::vector<std::int64_t> groups;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (auto tens = lookup(TENS(), tokens[i])) {
            std::int64_t group = *tens;
            if (i + 1 < tokens.size()) {
                const std::optional<std::int64_t> unit = lookup(ONES(), tokens[i + 1]);
                if (unit && *unit >= 1 && *unit <= 9) {
                    group += *unit;
                    ++i;
                }
            }
            groups.push_back(group);
        } else if (auto ones = lookup(ONES(), tokens[i])) {
            groups.push_back(*ones);
        } else {
            return std::nullopt;  // a word in no table: the additive reading fails as well
        }
    }
    if (groups.size() < 2) return grammatical_words_to_number(tokens);
    std::string digits;
    for (std::int64_t group : groups) digits += std::to_string(group);
    return read_digits(digits);
}

std::string to_digits(Int128 value) {
    unsigned __int128 magnitude = value < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                                            : static_cast<unsigned __int128>(value);
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::optional<std::string> parse_with_reading(std::string_view text, Reader reader) {
    const std::string_view trimmed = trim(text);
    if (quick_refusal::enabled() && !may_start_number(trimmed)) return std::nullopt;
    const std::string lower = to_lower(trimmed);
    // A lone "zero" and a capitalised "Twelve" are words, not numbers.
    if (lower == "zero") return std::string(trimmed);
    if (lower == "twelve" && starts_with_uppercase(trimmed) && trimmed.find(' ') == std::string_view::npos) {
        return std::string(trimmed);
    }
    std::string_view words = lower;
    bool negative = false;
    if (words.starts_with("minus ")) {
        negative = true;
        words.remove_prefix(6);
    } else if (words.size() > 8 && words.starts_with("negative ")) {
        negative = true;
        words.remove_prefix(9);
    }
    const std::optional<Int128> value = reader(words);
    if (!value) return std::nullopt;
    // Its own sign flag, so that "minus zero" keeps its "-".
    std::string written = to_digits(*value);
    if (negative) written.insert(written.begin(), '-');
    return written;
}

}  // namespace textnorm::itn::en::cardinal
