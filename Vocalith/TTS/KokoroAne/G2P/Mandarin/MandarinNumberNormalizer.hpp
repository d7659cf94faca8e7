#pragma once
// Digits in Mandarin text rewritten as Chinese characters (dates, clock times, currencies,
// percentages, fractions, decimals, integers) so the pinyin dictionaries see words, not digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

struct MandarinNumberNormalizer {
    // The fourteen rules in pass order, as the regular expressions they stand for (\d is any decimal
    // digit, general category Nd; \b the expression engine's word boundary):
    //   yearMonthDay  (\d{4})年(\d{1,2})月(\d{1,2})[日号]    yearMonth     (\d{4})年(\d{1,2})月
    //   numericDate   (\d{4})[-/](\d{1,2})[-/](\d{1,2})\b  year          (\d{4})年
    //   clockSeconds  (\d{1,2}):(\d{2}):(\d{2})           clockMinutes  (\d{1,2}):(\d{2})
    //   yuan [¥￥](\d+(?:\.\d+)?)   dollars \$(…)   euros €(…)   pounds £(…)
    //   percent       (\d+(?:\.\d+)?)%                    fraction      (\d+)/(\d+)
    //   decimalNumber \d+\.\d+                            integer       \d+
    // Each pass finds the matches the leftmost, greedy expression would, in one scan over the digit
    // runs of the text: as expressions, several of them backtrack quadratically on a long run.
    enum class Rule {
        yearMonthDay,
        yearMonth,
        numericDate,
        year,
        clockSeconds,
        clockMinutes,
        yuan,
        dollars,
        euros,
        pounds,
        percent,
        fraction,
        decimalNumber,
        integer,
    };
    static constexpr std::size_t ruleCount = static_cast<std::size_t>(Rule::integer) + 1;

    // One match: the whole match first, then the capture groups, as [start, end) ranges of scalars.
    struct Match {
        std::vector<std::pair<std::size_t, std::size_t>> groups;
    };

    // The fourteen rules in order, each over the output of the one before; what none matches stays.
    static std::string normalize(std::string_view text);
    // Every non-overlapping match of one rule over the scalars of a text, left to right.
    static std::vector<Match> matches(Rule rule, std::u32string_view text);
    // The reading of an integer; up to 16 digits as a quantity, beyond that digit by digit.
    static std::string cardinal(std::int64_t n);
    // The reading of a number with an optional decimal point.
    static std::string decimal(std::string_view s);
    // Digit by digit: "-" reads 负, "." reads 点, anything that is not a digit is dropped.
    static std::string digitString(std::string_view s);
};

}  // namespace vocalith
