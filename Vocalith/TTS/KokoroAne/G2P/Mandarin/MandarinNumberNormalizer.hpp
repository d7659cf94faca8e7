#pragma once
// Digits in Mandarin text rewritten as Chinese characters (dates, clock times, currencies,
// percentages, fractions, decimals, integers) so the pinyin dictionaries see words, not digits.
#include <cstdint>
#include <string>
#include <string_view>

namespace vocalith {

struct MandarinNumberNormalizer {
    // The fourteen rules in order, each over the output of the one before; what none matches stays.
    static std::string normalize(std::string_view text);
    // The reading of an integer; up to 16 digits as a quantity, beyond that digit by digit.
    static std::string cardinal(std::int64_t n);
    // The reading of a number with an optional decimal point.
    static std::string decimal(std::string_view s);
    // Digit by digit: "-" reads 负, "." reads 点, anything that is not a digit is dropped.
    static std::string digitString(std::string_view s);
};

}  // namespace vocalith
