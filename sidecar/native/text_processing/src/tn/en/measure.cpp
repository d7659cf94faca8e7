/*
 * Reads a number with its unit by trying several written forms in a fixed order, where the first
 * that reads wins. readMeasure runs that order, and its last step, readRate, calls it again for
 * the text before the slash. parse and parse_span enter with different settings of one flag, which
 * says whether "in" after a space may be a unit. The readers share the table behind UNITS, built
 * on first use, and a sorted list that points into it.
 */
#include "sidecar/native/text_processing/src/tn/en/measure.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace textnorm::tn::en::measure {
namespace {

// The views point at string literals; UNITS copies them into strings of its own.
struct UnitRow {
    std::string_view written;
    std::string_view singular;
    std::string_view plural;
};

// Keys match byte for byte, so case counts: "C" is a unit and "c" is not. The array size must
// equal the number of rows, because a spare row would have an empty key, and every text ends with
// an empty key.
constexpr std::array<UnitRow, 56> kUnitRows{{
    {"mm", "millimeter", "millimeters"},
    {"cm", "centimeter", "centimeters"},
    {"m", "meter", "meters"},
    {"km", "kilometer", "kilometers"},
    {"in", "inch", "inches"},
    {"ft", "foot", "feet"},
    {"yd", "yard", "yards"},
    {"mi", "mile", "miles"},
    {"mg", "milligram", "milligrams"},
    {"g", "gram", "grams"},
    {"kg", "kilogram", "kilograms"},
    {"lb", "pound", "pounds"},
    {"lbs", "pound", "pounds"},
    {"oz", "ounce", "ounces"},
    {"t", "ton", "tons"},
    {"ml", "milliliter", "milliliters"},
    {"l", "liter", "liters"},
    {"L", "liter", "liters"},
    {"gal", "gallon", "gallons"},
    {"km/h", "kilometer per hour", "kilometers per hour"},
    {"kmh", "kilometer per hour", "kilometers per hour"},
    {"kph", "kilometer per hour", "kilometers per hour"},
    {"mph", "mile per hour", "miles per hour"},
    {"m/s", "meter per second", "meters per second"},
    {"mbps", "megabit per second", "megabits per second"},
    {"gbps", "gigabit per second", "gigabits per second"},
    {"kbps", "kilobit per second", "kilobits per second"},
    {"s", "second", "seconds"},
    {"sec", "second", "seconds"},
    {"min", "minute", "minutes"},
    {"h", "hour", "hours"},
    {"hr", "hour", "hours"},
    {"hrs", "hour", "hours"},
    {"\u00B0C", "degree Celsius", "degrees Celsius"},
    {"C", "degree Celsius", "degrees Celsius"},
    {"\u00B0F", "degree Fahrenheit", "degrees Fahrenheit"},
    {"F", "degree Fahrenheit", "degrees Fahrenheit"},
    {"\u00B0K", "kelvin", "kelvin"},
    {"KB", "kilobyte", "kilobytes"},
    {"MB", "megabyte", "megabytes"},
    {"GB", "gigabyte", "gigabytes"},
    {"TB", "terabyte", "terabytes"},
    {"sq ft", "square foot", "square feet"},
    {"sq m", "square meter", "square meters"},
    {"sq km", "square kilometer", "square kilometers"},
    {"mm\u00B3", "cubic millimeter", "cubic millimeters"},
    {"cm\u00B3", "cubic centimeter", "cubic centimeters"},
    {"m\u00B3", "cubic meter", "cubic meters"},
    {"km\u00B3", "cubic kilometer", "cubic kilometers"},
    {"Hz", "hertz", "hertz"},
    {"kHz", "kilohertz", "kilohertz"},
    {"MHz", "megahertz", "megahertz"},
    {"GHz", "gigahertz", "gigahertz"},
    {"psi", "p s i", "p s i"},
    {"atm", "atmosphere", "atmospheres"},
    {"%", "percent", "percent"},
}};

// Used by readDimension alone, which has no singular case: "1x1 ft2" also ends in "square feet".
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kAreaVolume{{
    {"m2", "square meters"},
    {"m\u00B2", "square meters"},
    {"km2", "square kilometers"},
    {"km\u00B2", "square kilometers"},
    {"cm2", "square centimeters"},
    {"cm\u00B2", "square centimeters"},
    {"mm2", "square millimeters"},
    {"mm\u00B2", "square millimeters"},
    {"ft2", "square feet"},
    {"m3", "cubic meters"},
    {"m\u00B3", "cubic meters"},
    {"km3", "cubic kilometers"},
}};

// Entries must stay in lower case, since the written word is lowered before it is compared.
constexpr std::array<std::string_view, 4> kScaleWords{"thousand", "million", "billion", "trillion"};

// Every key of UNITS with its spoken forms, longest key first.
const std::vector<std::pair<std::string_view, const UnitInfo*>>& unitsLongestFirst() {
    // The views and pointers lead into the map that UNITS holds for the life of the program, so
    // that map must not change after this list is built.
    static const auto sorted = [] {
        std::vector<std::pair<std::string_view, const UnitInfo*>> out;
        for (const auto& [written, info] : UNITS()) out.emplace_back(written, &info);
        // Longer keys come first so that "3 sq ft" meets "sq ft" before "ft". Equal lengths are
        // ordered by text, because the order of the hash map is not fixed.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.first < b.first;
        });
        return out;
    }();
    return sorted;
}

bool isAsciiLetters(std::string_view s) {
    // Empty text counts as no letters, which makes "1.5-" fail for want of a suffix.
    if (s.empty()) return false;
    for (const char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// "2.5x" -> "two point five x", "1.5-inch" -> "one point five inch".
std::optional<std::string> readLetterSuffix(std::string_view s) {
    std::string_view base;
    std::string suffix;
    // The first dash decides. In "-2.5x" it is the sign, the rest "2.5x" is not all letters, and
    // this form gives up.
    const std::size_t dash = s.find('-');
    if (dash != std::string_view::npos) {
        if (!isAsciiLetters(s.substr(dash + 1))) return std::nullopt;
        base = s.substr(0, dash);
        suffix = s.substr(dash + 1);
    } else if (s.ends_with('x') || s.ends_with('X')) {
        base = s.substr(0, s.size() - 1);
        suffix = "x";
    } else {
        return std::nullopt;
    }
    const std::size_t dot = base.find('.');
    // Only decimals belong here: "10x" has no point and "5.x" has no digit after it, so both
    // return nothing.
    if (dot == std::string_view::npos || dot + 1 == base.size()) return std::nullopt;
    const std::string_view fraction = base.substr(dot + 1);
    if (!is_ascii_digits(fraction)) return std::nullopt;
    const auto integer = parse_u128_digits(remove_commas(base.substr(0, dot)));
    if (!integer) return std::nullopt;
    const auto words = number_to_words_and(*integer);
    if (!words) return std::nullopt;
    // The integer part is read as a number and the fraction digit by digit: "2.25x" gives "two
    // point two five x".
    return *words + " point " + spell_digits(fraction) + " " + suffix;
}

// "10x12 ft2" -> "ten by twelve square feet".
std::optional<std::string> readDimension(std::string_view s) {
    const std::size_t space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // Everything after the first space must be a table entry, so "10 x 12 ft2" fails here with the
    // ending "x 12 ft2".
    const std::string_view ending = s.substr(space + 1);
    const auto area =
        std::find_if(kAreaVolume.begin(), kAreaVolume.end(), [&](const auto& row) { return row.first == ending; });
    if (area == kAreaVolume.end()) return std::nullopt;
    const std::string_view sides = s.substr(0, space);
    const std::size_t by = sides.find_first_of("xX");
    if (by == std::string_view::npos) return std::nullopt;
    // The sides are whole numbers only. Each is parsed to 128 bits, and a side without words drops
    // the reading.
    const auto first = parse_u128_digits(sides.substr(0, by));
    const auto second = parse_u128_digits(sides.substr(by + 1));
    if (!first || !second) return std::nullopt;
    const auto firstWords = number_to_words_and(*first);
    const auto secondWords = number_to_words_and(*second);
    if (!firstWords || !secondWords) return std::nullopt;
    return *firstWords + " by " + *secondWords + " " + std::string(area->second);
}

// "5'6\"" -> "five feet six inches": a height in feet and inches, with ASCII or prime marks.
std::optional<std::string> readFeetAndInches(std::string_view s) {
    std::string_view inches_mark;
    // The closing inch mark is required: "5'6" without it is not read as a height.
    for (const std::string_view mark : {"\"", "\u2033"}) {
        if (s.ends_with(mark)) inches_mark = mark;
    }
    if (inches_mark.empty()) return std::nullopt;
    s.remove_suffix(inches_mark.size());
    // The foot mark is looked for apart from the inch mark, so an ASCII foot mark may stand with a
    // prime inch mark.
    for (const std::string_view mark : {"'", "\u2032"}) {
        const std::size_t at = s.find(mark);
        if (at == std::string_view::npos) continue;
        const auto feet = parse_u128_digits(s.substr(0, at));
        // The step is the size of the mark, not one, because the prime mark takes several bytes in
        // UTF-8.
        const auto inches = parse_u128_digits(s.substr(at + mark.size()));
        if (!feet || !inches) return std::nullopt;
        const auto feetWords = number_to_words_and(*feet);
        const auto inchWords = number_to_words_and(*inches);
        if (!feetWords || !inchWords) return std::nullopt;
        // Each part picks its own singular: 1 and 1 give "one foot one inch", 5 and 1 "five feet
        // one inch".
        return *feetWords + (*feet == 1 ? " foot " : " feet ") + *inchWords + (*inches == 1 ? " inch" : " inches");
    }
    return std::nullopt;
}

// The number before one unit candidate, or nothing when that candidate does not read.
std::optional<std::string> readNumberAndUnit(std::string_view key, std::string_view number, const UnitInfo& unit) {
    // Text that is nothing but a unit, such as "km", arrives with no number.
    if (number.empty()) return std::nullopt;
    // "1990 s" is a decade, not a duration.
    if (key == "s" && number.size() == 4 && is_ascii_digits(number) && (number[3] == '0')) return std::nullopt;
    const std::vector<std::string_view> parts = split_white_space(number);
    if (parts.size() > 1) {
        const std::string scale = ascii_lower(parts.back());
        if (std::find(kScaleWords.begin(), kScaleWords.end(), scale) != kScaleWords.end()) {
            // The pointer difference is the offset of the last word, which holds only while
            // split_white_space returns views into `number`. For "5 million" it leaves "5".
            const std::string_view before =
                trim(number.substr(0, static_cast<std::size_t>(parts.back().data() - number.data())));
            if (const auto value = parse_u128_digits(remove_commas(before))) {
                const auto valueWords = number_to_words_and(*value);
                if (!valueWords) return std::nullopt;
                // A scaled number takes the plural even after one: "1 million km" ends in
                // "kilometers".
                return *valueWords + " " + scale + " " + unit.plural;
            }
        }
    }
    std::string_view plain = number;
    const bool negative = plain.starts_with('-');
    // The sign is set aside before parsing and put back as a word, so "-5 km" reads "minus five
    // kilometers".
    if (negative) plain = trim(plain.substr(1));
    const std::string digits = remove_commas(plain);
    if (digits.empty()) return std::nullopt;
    // From here on the text holds digits and points only; a letter or an inner space, as in "3 4
    // km", ends the reading.
    for (const char c : digits) {
        if (!is_ascii_digit(c) && c != '.') return std::nullopt;
    }
    const std::string sign = negative ? "minus " : "";
    const std::size_t dot = digits.find('.');
    if (dot != std::string::npos) {
        const std::string_view integerText = std::string_view(digits).substr(0, dot);
        const std::string_view fraction = std::string_view(digits).substr(dot + 1);
        // "5. km" has nothing after its point; "1.2.3 km" is no number.
        if (fraction.empty() || fraction.find('.') != std::string_view::npos) return std::nullopt;
        std::int64_t integer = 0;
        // Nothing before the point counts as zero: ".5 km" reads "zero point five kilometers".
        if (!integerText.empty()) {
            const auto value = parse_i64_digits(integerText);
            if (!value) return std::nullopt;
            integer = *value;
        }
        // The dereference relies on number_to_words_and having words for every non-negative 64-bit
        // value. Decimals take the plural, so "1.0 km" ends in "kilometers".
        return sign + *number_to_words_and(static_cast<UInt128>(integer)) + " point " + spell_digits(fraction) + " " +
               unit.plural;
    }
    const auto value = parse_u128_digits(digits);
    if (!value) return std::nullopt;
    const auto valueWords = number_to_words_and(*value);
    if (!valueWords) return std::nullopt;
    // The sign plays no part in the choice: "-1 km" reads "minus one kilometer".
    return sign + *valueWords + " " + (*value == 1 ? unit.singular : unit.plural);
}

// Declared ahead because readRate and readMeasure call each other. The recursion goes one level
// deep, since readRate passes on only the text before the first slash, where no other slash is
// left.
std::optional<std::string> readMeasure(std::string_view s, bool spaced_in_is_unit);

// "5 km", "20°C", "3 sq ft": the longest unit key that ends the text after a boundary.
std::optional<std::string> readUnit(std::string_view s, bool spaced_in_is_unit) {
    for (const auto& [key, unit] : unitsLongestFirst()) {
        if (!s.ends_with(key)) continue;
        const std::size_t at = s.size() - key.size();
        if (at > 0) {
            const char before = s[at - 1];
            const bool letter = key.size() == 1 && isAsciiLetters(key);
            // A space is always a boundary. Glued to a digit, a key of several characters or "%"
            // is accepted, but a single letter is not: "5km" and "20%" read, "5m" does not.
            if (before != ' ' && (letter || !is_ascii_digit(before))) continue;
            // The flag bars only the spaced form; "5in" passes either way.
            if (!spaced_in_is_unit && before == ' ' && key == "in") continue;
        }
        // A candidate that does not read leaves the loop running, so a shorter key still gets its
        // turn.
        if (auto reading = readNumberAndUnit(key, trim(s.substr(0, at)), *unit)) return reading;
    }
    return std::nullopt;
}

// "60 mi/h" -> "sixty miles per hour", "100/km" -> "one hundred per kilometer".
std::optional<std::string> readRate(std::string_view s, bool spaced_in_is_unit) {
    const std::size_t slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // The unit after the slash must match a key exactly, case included, once outer spaces are
    // trimmed.
    const auto unit = UNITS().find(std::string(trim(s.substr(slash + 1))));
    if (unit == UNITS().end()) return std::nullopt;
    const std::string_view before = trim(s.substr(0, slash));
    // The text before the slash may be a measure itself ("60 mi") or a bare number ("100"), which
    // the fallback below reads with no unit of its own.
    std::optional<std::string> reading = readMeasure(before, spaced_in_is_unit);
    if (!reading) {
        const auto value = parse_u128_digits(remove_commas(before));
        if (!value) return std::nullopt;
        reading = number_to_words_and(*value);
        if (!reading) return std::nullopt;
    }
    // One unit is meant after "per", hence the singular whatever the number.
    return *reading + " per " + unit->second.singular;
}

std::optional<std::string> readMeasure(std::string_view text, bool spaced_in_is_unit) {
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    // Order matters at the end: readUnit comes before readRate, so "5 km/h" uses its own table
    // row, and only pairs without one, like "mi/h", are put together from two units.
    if (auto reading = readLetterSuffix(s)) return reading;
    if (auto reading = readDimension(s)) return reading;
    if (auto reading = readFeetAndInches(s)) return reading;
    if (auto reading = readUnit(s, spaced_in_is_unit)) return reading;
    return readRate(s, spaced_in_is_unit);
}

}  // namespace

const std::unordered_map<std::string, UnitInfo>& UNITS() {
    // Built once on the first call; the initialisation of a local static is thread-safe. The
    // reference stays valid afterwards.
    static const auto units = [] {
        std::unordered_map<std::string, UnitInfo> map;
        for (const UnitRow& row : kUnitRows) {
            // emplace keeps the first row if a written form is repeated.
            map.emplace(std::string(row.written), UnitInfo{std::string(row.singular), std::string(row.plural)});
        }
        return map;
    }();
    return units;
}

// Here the whole text is taken as one expression, so "5 in" reads "five inches".
std::optional<std::string> parse(std::string_view text) { return readMeasure(text, true); }

std::optional<std::string> parse_span(std::string_view text) {
    const std::string_view s = trim(text);
    // The abbreviation period belongs to the unit: "5 in." is the number with its unit "in".
    if (s.ends_with("in.") && s.size() > 3) {
        // The size check above guarantees a character before "in.". It must be a space or a digit,
        // which keeps words such as "begin." out of this branch.
        const char before = s[s.size() - 4];
        if (before == ' ' || is_ascii_digit(before)) return readMeasure(s.substr(0, s.size() - 1), true);
    }
    return readMeasure(s, false);
}

}  // namespace textnorm::tn::en::measure
