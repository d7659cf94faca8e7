/*
 * Turns integers into English words and digit strings into checked integers, for its own class
 * parser and for the date, decimal and electronic code. The word builders cut a value into
 * thousands groups along one descending scale table, say each group with chunk_to_words and join
 * through appendWord, which keeps spaces single. The digit readers share one overflow-checked
 * template and return nothing rather than a wrapped value. cardinal::parse first chooses between
 * spelling digits and reading a quantity; only quantities pass through the 128-bit reader and
 * number_to_words_and.
 */
#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"

#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <cstdlib>
#include <limits>

namespace textnorm::tn::en {
namespace {

constexpr std::array<std::string_view, 20> kSmall{
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
};

constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty",  "forty",  "fifty",
                                                "sixty",  "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t value;
    std::string_view word;
};

// Must stay in descending order: both word builders take the largest scale first and carry the
// remainder on, so after "thousand" less than 1000 is left for the last group.
constexpr std::array<Scale, 6> kScales{{
    {1'000'000'000'000'000'000ULL, "quintillion"},
    {1'000'000'000'000'000ULL, "quadrillion"},
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};

void appendWord(std::string& out, std::string_view word) {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
}

template <class Unsigned>
std::optional<Unsigned> parseDigits(std::string_view s) {
    if (!is_ascii_digits(s)) return std::nullopt;
    constexpr Unsigned max = std::numeric_limits<Unsigned>::max();
    Unsigned value = 0;
    for (const char c : s) {
        const auto digit = static_cast<Unsigned>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. For 32 bits,
        // 429496729 followed by 5 passes and gives 4294967295, while a following 6 lowers the
        // bound to 429496728 and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string chunk_to_words(std::uint32_t n) {
    // The hundreds count indexes kSmall, whose last entry is nineteen, so 1999 is the largest
    // group that stays inside the table.
    if (n > 1999) std::abort();
    std::string out;
    if (n >= 100) {
        out += kSmall[n / 100];
        out += " hundred";
    }
    const std::uint32_t r = n % 100;
    if (r >= 20) {
        // kTens begins at twenty, hence the offset: 42 takes entry 2, "forty", and then "two" from
        // kSmall.
        appendWord(out, kTens[r / 10 - 2]);
        if (r % 10 != 0) appendWord(out, kSmall[r % 10]);
    } else if (r > 0) {
        appendWord(out, kSmall[r]);
    }
    return out;
}

std::string magnitude_to_words(std::uint64_t m) {
    if (m == 0) return "zero";
    std::string out;
    for (const Scale& scale : kScales) {
        if (m < scale.value) continue;
        // The count fits one group: a 64-bit value holds at most 18 quintillion, and at the lower
        // scales the count is under 1000.
        appendWord(out, chunk_to_words(static_cast<std::uint32_t>(m / scale.value)));
        out += ' ';
        out += scale.word;
        m %= scale.value;
    }
    if (m > 0) appendWord(out, chunk_to_words(static_cast<std::uint32_t>(m)));
    return out;
}

std::string number_to_words(std::int64_t n) {
    if (n >= 0) return magnitude_to_words(static_cast<std::uint64_t>(n));
    // The magnitude of INT64_MIN does not fit the signed type.
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(n);
    return "minus " + magnitude_to_words(magnitude);
}

std::optional<std::string> number_to_words_and(UInt128 n) {
    if (n >= kWordsAndLimit) return std::nullopt;
    if (n == 0) return "zero";
    std::string out;
    for (const Scale& scale : kScales) {
        if (n < scale.value) continue;
        const UInt128 count = n / scale.value;
        n -= count * scale.value;
        appendWord(out, chunk_to_words(static_cast<std::uint32_t>(count)));
        out += ' ';
        out += scale.word;
    }
    if (n == 0) return out;
    const auto rest = static_cast<std::uint32_t>(n);
    // A last group under 100 gets no "and": 1005 is "one thousand five", while 1105 is "one
    // thousand one hundred and five". Higher groups come from chunk_to_words, which has no "and"
    // either.
    if (rest < 100) {
        appendWord(out, chunk_to_words(rest));
        return out;
    }
    appendWord(out, kSmall[rest / 100]);
    out += " hundred";
    if (rest % 100 != 0) {
        out += " and ";
        out += chunk_to_words(rest % 100);
    }
    return out;
}

std::string spell_digits(std::string_view s) {
    // Bytes of multi-byte UTF-8 characters are never ASCII digits.
    std::string out;
    for (const char c : s) {
        if (c >= '0' && c <= '9') appendWord(out, kSmall[static_cast<std::size_t>(c - '0')]);
    }
    return out;
}

bool is_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_u32_digits(std::string_view s) { return parseDigits<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64_digits(std::string_view s) { return parseDigits<std::uint64_t>(s); }
std::optional<UInt128> parse_u128_digits(std::string_view s) { return parseDigits<UInt128>(s); }

std::optional<std::int64_t> parse_i64_digits(std::string_view s) {
    const auto value = parseDigits<std::uint64_t>(s);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::optional<std::int64_t> parse_signed_i64(std::string_view s, bool allow_plus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || (allow_plus && s.front() == '+'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const auto magnitude = parseDigits<std::uint64_t>(s);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max + 1) return std::nullopt;
    // The magnitude 2^63 is valid only as a negative and is returned directly, because casting it
    // to the signed type and negating it would overflow. A "-0" comes back as plain 0, so a caller
    // that wants its sign must look at the text.
    if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
}

std::string remove_commas(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c != ',') out += c;
    }
    return out;
}

std::string_view trim_end(std::string_view s) {
    const std::string_view trimmed = trim(s);
    if (trimmed.empty()) return trimmed;
    // The trimmed view points into s, so its offset plus its length is where the kept text ends: "
    // ab " gives 1 + 2 = 3 and keeps the leading space.
    return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

std::string ascii_lower(std::string_view s) {
    // Only the bytes A to Z change, so the length is kept and an offset found in the result also
    // holds in the input.
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace textnorm::tn::en

namespace textnorm::tn::en::cardinal {

std::optional<std::string> parse(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    const bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    bool commas = false;
    bool digit = false;
    for (const char c : s) {
        if (c == ',') {
            commas = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    const std::string digits = remove_commas(s);
    // Codes and long digit runs are read out digit by digit; a sign or a comma makes it a quantity.
    if (!commas && !negative && digits.size() >= 2 && (digits.front() == '0' || digits.size() >= 5)) {
        // A lone "0" and a four-digit "2020" stay quantities. "10000" becomes "one zero zero zero
        // zero", but "10,000" becomes "ten thousand".
        return spell_digits(digits);
    }
    const auto value = parse_u128_digits(digits);
    if (!value) return std::nullopt;
    // At kWordsAndLimit and above there is no reading, so a very long signed or comma-grouped
    // number gives nothing.
    auto words = number_to_words_and(*value);
    if (!words) return std::nullopt;
    return negative ? "minus " + *words : std::move(*words);
}

}  // namespace textnorm::tn::en::cardinal
