/*
 * Speaks an amount that starts with a currency sign. parse first handles a "/unit" ending by
 * calling itself on the text before the slash, then finds the sign and passes the rest to
 * splitScale. An amount with a scale word or letter goes to readScaled, any other to readAmount,
 * which splits it into major and minor units. A step that cannot read its text returns nothing,
 * and no other currency is tried.
 */
#include "sidecar/native/text_processing/src/tn/en/money.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>

namespace textnorm::tn::en::money {
namespace {

struct Currency {
    std::string_view symbol;
    std::string_view majorSingular;
    std::string_view majorPlural;
    std::string_view minorSingular;
    std::string_view minorPlural;
};

// "US$" before "$", which it ends with.
constexpr std::array<Currency, 6> kCurrencies{{
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u00A5", "yen", "yen", "sen", "sen"},
    {"\u20A9", "won", "won", "jeon", "jeon"},
}};

constexpr std::array<std::string_view, 4> kScaleWords{"trillion", "billion", "million", "thousand"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPerUnit{{
    {"d", "day"},
    {"wk", "week"},
    {"mo", "month"},
    {"yr", "year"},
    {"hr", "hour"},
    {"min", "minute"},
    {"sec", "second"},
}};

bool isAmountText(std::string_view s) {
    // Empty text passes, as do repeated points and commas; callers must check for emptiness and
    // parse the digits themselves.
    for (const char c : s) {
        if ((c < '0' || c > '9') && c != ',' && c != '.') return false;
    }
    return true;
}

std::string_view scaleLetterWord(char c) {
    switch (c) {
        case 'k':
        case 'K': return "thousand";
        case 'm':
        case 'M': return "million";
        case 'b':
        case 'B': return "billion";
        case 't':
        case 'T': return "trillion";
        default: return {};
    }
}

// `number` is a view into the caller's text and must not outlive it; `word` points at a constant.
struct Scaled {
    std::string_view number;
    std::string_view word;
};

std::optional<Scaled> splitScale(std::string_view amount) {
    std::string_view word;
    std::size_t ending = 0;
    for (const std::string_view scale : kScaleWords) {
        // Full words are tried before single letters and match in lower case only.
        if (amount.ends_with(scale)) {
            word = scale;
            ending = scale.size();
            break;
        }
    }
    if (word.empty()) {
        // back() needs a non-empty amount, which parse checks before calling. "5M" splits into "5"
        // and "million".
        word = scaleLetterWord(amount.back());
        ending = 1;
    }
    if (word.empty()) return std::nullopt;
    // Trimming the end lets a space stand before the scale, as in "5 million".
    const std::string_view number = trim_end(amount.substr(0, amount.size() - ending));
    if (number.empty() || !isAmountText(number)) return std::nullopt;
    return Scaled{number, word};
}

std::optional<std::string> readAmount(std::string_view amount, const Currency& currency);

std::optional<std::string> readScaled(const Scaled& scaled, const Currency& currency) {
    const std::string_view number = scaled.number;
    std::string reading;
    const std::size_t dot = number.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view integer = number.substr(0, dot);
        const std::string_view fraction = number.substr(dot + 1);
        if (fraction.find('.') != std::string_view::npos) return readAmount(number, currency);
        const auto value = parse_i64_digits(integer);
        // "$5.M" would read "five point" with nothing after it.
        if (!value || !is_ascii_digits(fraction)) return std::nullopt;
        // "$2.5M" reads "two point five million dollars".
        reading = number_to_words(*value) + " point " + spell_digits(fraction);
    } else {
        const auto value = parse_i64_digits(remove_commas(number));
        if (!value) return std::nullopt;
        reading = number_to_words(*value);
    }
    reading += ' ';
    reading += scaled.word;
    reading += ' ';
    // The plural holds for one as well: "$1 million" is "one million dollars".
    reading += currency.majorPlural;
    return reading;
}

std::optional<std::string> readAmount(std::string_view amount, const Currency& currency) {
    if (!isAmountText(amount)) return std::nullopt;
    const std::size_t dot = amount.find('.');
    if (dot == std::string_view::npos) {
        const auto value = parse_i64_digits(remove_commas(amount));
        if (!value) return std::nullopt;
        return amount_words(*value) + " " + std::string(*value == 1 ? currency.majorSingular : currency.majorPlural);
    }
    const std::string majorText = remove_commas(amount.substr(0, dot));
    std::int64_t major = 0;
    // An empty major part stays zero, so "$.50" is read as cents alone.
    if (!majorText.empty()) {
        const auto value = parse_i64_digits(majorText);
        if (!value) return std::nullopt;
        major = *value;
    }
    const std::string_view minorText = amount.substr(dot + 1);
    std::string_view significant = minorText;
    while (significant.ends_with('0')) significant.remove_suffix(1);
    // Trailing zeros do not count here: "$1.500" is left with "5" and goes on as fifty cents,
    // while "$1.505" keeps three digits and is read with "point".
    if (significant.size() >= 3) {
        const std::string digits = spell_digits(minorText);
        // "$1.,,," has no digit to say after "point".
        if (digits.empty()) return std::nullopt;
        // With no digit before the point the reading starts at "point": "$.125" gives "point one
        // two five dollars". All written digits are spoken, trailing zeros included.
        std::string reading = majorText.empty() ? "point " : amount_words(major) + " point ";
        reading += digits;
        reading += ' ';
        reading += currency.majorPlural;
        return reading;
    }
    std::int64_t minor = 0;
    if (!significant.empty()) {
        // At most two characters are left. "05" parses to 5, so "$1.05" ends in "five cents"; "10"
        // was cut to "1" and is scaled back to 10.
        const auto value = parse_i64_digits(significant);
        if (!value) return std::nullopt;
        // One digit is tenths: ".5" is fifty cents.
        minor = significant.size() == 1 ? *value * 10 : *value;
    }
    auto unitReading = [](std::int64_t value, std::string_view singular, std::string_view plural) {
        return value == 1 ? "one " + std::string(singular) : amount_words(value) + " " + std::string(plural);
    };
    // Both parts zero must be caught first, or "$0.00" would be read in minor units by a later
    // case.
    if (major == 0 && minor == 0) return "zero " + std::string(currency.majorPlural);
    if (minor == 0) return unitReading(major, currency.majorSingular, currency.majorPlural);
    if (major == 0) return unitReading(minor, currency.minorSingular, currency.minorPlural);
    return unitReading(major, currency.majorSingular, currency.majorPlural) + " " +
           unitReading(minor, currency.minorSingular, currency.minorPlural);
}

}  // namespace

std::string amount_words(std::int64_t n) {
    // Zero and negative values skip the grouping below, which assumes a positive n.
    if (n <= 0) return number_to_words(n);
    if (n <= 999) return *number_to_words_and(static_cast<UInt128>(n));
    const std::int64_t rest = n % 1000;
    // The last three digits are split off so that "and" falls inside them: 1250 gives "one
    // thousand" and then "two hundred and fifty".
    std::string words = number_to_words(n - rest);
    if (rest == 0) return words;
    // A rest below one hundred has no hundreds to carry the "and", so it is added here: 1005 is
    // "one thousand and five".
    if (rest <= 99) return words + " and " + number_to_words(rest);
    return words + " " + *number_to_words_and(static_cast<UInt128>(rest));
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    const std::size_t slash = s.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view unit = trim(s.substr(slash + 1));
        for (const auto& [written, spoken] : kPerUnit) {
            if (unit != written) continue;
            // The recursive call gets the text before the first slash, so it finds no slash and
            // goes no deeper. "$5/mo" becomes "five dollars per month".
            if (auto amount = parse(s.substr(0, slash))) return *amount + " per " + std::string(spoken);
            break;
        }
    }
    for (const Currency& currency : kCurrencies) {
        if (!s.starts_with(currency.symbol)) continue;
        const std::string_view amount = trim(s.substr(currency.symbol.size()));
        if (amount.empty()) return std::nullopt;
        // Once a scale is split off, the result of readScaled is final, even when it is nothing.
        if (const auto scaled = splitScale(amount)) return readScaled(*scaled, currency);
        return readAmount(amount, currency);
    }
    return std::nullopt;
}

}  // namespace textnorm::tn::en::money
