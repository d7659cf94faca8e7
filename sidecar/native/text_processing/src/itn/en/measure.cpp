/*
 * Reads a spoken number followed by a unit and writes digits and a symbol. parse lower-cases the
 * text and tries the fixed phrases and the "per" forms, from the most specific to the most
 * general, then falls back to parse_number_and_unit. That function splits the unit off the end and
 * hands the rest to readNumber, while get_unit_symbol looks up a unit standing alone, as after
 * "per" or "square". Both scan the same table from the top, so the order of its entries affects
 * the result.
 */
#include "sidecar/native/text_processing/src/itn/en/measure.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <unordered_set>

namespace textnorm::itn::en::measure {
namespace {

// Entries are matched as suffixes and the first hit wins, so a longer phrase must stand before a
// shorter one that ends it: " kilo watt hours", then " watt hours", then " hours". The leading
// space makes a match start at a word boundary. The array size must equal the number of entries,
// since a spare element would be an empty phrase, which is a suffix of any text and makes
// substr(1) in get_unit_symbol throw.
constexpr std::array<UnitMapping, 90> kUnits{{
    {" kilo watt hours", "kWh"},
    {" giga watt hours", "gWh"},
    {" mega watt hours", "MWh"},
    {" watt hours", "Wh"},
    {" kilograms force", "kgf"},
    {" astronomical units", "au"},
    {" miles per hour", "mph"},
    {" kilometers per hour", "km/h"},
    {" square kilometers", "km²"},
    {" square kilometer", "km²"},
    {" square meters", "m²"},
    {" square meter", "m²"},
    {" square feet", "sq ft"},
    {" square foot", "sq ft"},
    {" square miles", "sq mi"},
    {" square mile", "sq mi"},
    {" cubic meters", "m³"},
    {" cubic meter", "m³"},
    {" cubic deci meters", "dm³"},
    {" cubic decimeters", "dm³"},
    {" peta bytes", "PB"},
    {" petabytes", "PB"},
    {" giga bytes", "GB"},
    {" gigabytes", "GB"},
    {" mega bytes", "MB"},
    {" megabytes", "MB"},
    {" kilo bytes", "KB"},
    {" kilobytes", "KB"},
    {" kilobits", "kbit"},
    {" bytes", "B"},
    {" megawatts", "mW"},
    {" megawatt", "mW"},
    {" kilowatts", "kW"},
    {" kilowatt", "kW"},
    {" gigawatts", "gW"},
    {" watts", "W"},
    {" watt", "W"},
    {" horsepower", "hp"},
    {" gigabits per second", "gbps"},
    {" gigabit per second", "gbps"},
    {" megabits per second", "mbps"},
    {" megabit per second", "mbps"},
    {" degrees celsius", "°C"},
    {" degree celsius", "°C"},
    {" degrees fahrenheit", "°F"},
    {" degree fahrenheit", "°F"},
    {" kelvin", "K"},
    {" megahertz", "mhz"},
    {" kilohertz", "khz"},
    {" hertz", "hz"},
    {" milli volt", "mv"},
    {" millivolts", "mv"},
    {" volts", "v"},
    {" volt", "v"},
    {" mega siemens", "ms"},
    {" micrometers", "μm"},
    {" micrometer", "μm"},
    {" nanometers", "nm"},
    {" nanometer", "nm"},
    {" millimeters", "mm"},
    {" millimeter", "mm"},
    {" centimeters", "cm"},
    {" centimeter", "cm"},
    {" kilometers", "km"},
    {" kilometer", "km"},
    {" meters", "m"},
    {" meter", "m"},
    {" feet", "ft"},
    {" foot", "ft"},
    {" miles", "mi"},
    {" mile", "mi"},
    {" ounces", "oz"},
    {" ounce", "oz"},
    {" kilograms", "kg"},
    {" kilogram", "kg"},
    {" grams", "g"},
    {" gram", "g"},
    {" kilo liters", "kl"},
    {" milliliters", "ml"},
    {" milliliter", "ml"},
    {" liters", "l"},
    {" liter", "l"},
    {" c c", "cc"},
    {" hectares", "ha"},
    {" hectare", "ha"},
    {" hours", "h"},
    {" hour", "h"},
    {" lumens", "lm"},
    {" lumen", "lm"},
    {" percent", "%"},
}};

// Consulted only by get_unit_symbol, after kUnits. It adds words that have no entry of their own
// there, such as "second", "minute" and "litre", so "second" works after "per" but "five seconds"
// alone is not read as a measure.
constexpr std::array<UnitMapping, 38> kSingleWordUnits{{
    {"foot", "ft"},        {"feet", "ft"},        {"mile", "mi"},        {"miles", "mi"},       {"hour", "h"},
    {"hours", "h"},        {"gram", "g"},         {"grams", "g"},        {"meter", "m"},        {"meters", "m"},
    {"liter", "l"},        {"liters", "l"},       {"litre", "l"},        {"litres", "l"},       {"second", "s"},
    {"seconds", "s"},      {"minute", "min"},     {"minutes", "min"},    {"hectare", "ha"},     {"hectares", "ha"},
    {"kilogram", "kg"},    {"kilograms", "kg"},   {"kilometer", "km"},   {"kilometers", "km"},  {"decimeter", "dm"},
    {"decimeters", "dm"},  {"deci meter", "dm"},  {"deci meters", "dm"}, {"nanometer", "nm"},   {"nanometers", "nm"},
    {"centimeter", "cm"},  {"centimeters", "cm"}, {"millimeter", "mm"},  {"millimeters", "mm"}, {"micrometer", "μm"},
    {"micrometers", "μm"}, {"milliliter", "ml"},  {"milliliters", "ml"},
}};

// Tested ahead of the general " per " form, which would write "mi/h" instead of "mph".
constexpr std::string_view kMilesPerHour = " miles per hour";
// Contains " per square ", so parse must test it before that form, which would take "five
// kilograms force" as the number.
constexpr std::string_view kKilogramsForce = " kilograms force per square centimeter";

// A number said with "point" goes through the decimal class; any other through the number reader.
std::optional<std::string> readNumber(std::string_view numberText) {
    if (numberText.find(" point ") != std::string_view::npos ||
        (numberText.size() > 5 && numberText.starts_with("point ")))
        return decimal::parse(numberText);
    if (const auto value = cardinal::words_to_number(numberText)) return text::decimal(*value);
    return std::nullopt;
}

// Every reading ends in a unit, so its last word is the last word of a spoken unit (also with its
// trailing "s" removed, as the unit lookup allows).
bool isUnitLastWord(std::string_view lower) {
    // Built once, on the first call. The views point into string literals, so they stay valid for
    // the life of the program.
    static const std::unordered_set<std::string_view> kLastWords = [] {
        std::unordered_set<std::string_view> words;
        for (const auto& unit : kUnits) {
            std::string_view last = unit.spoken.substr(unit.spoken.rfind(' ') + 1);
            words.insert(last);
            while (last.ends_with('s')) last.remove_suffix(1);
            // Both spellings go in because get_unit_symbol accepts both. If the two places
            // stripped differently, the quick check could refuse a text that parse can read.
            words.insert(last);
        }
        for (const auto& unit : kSingleWordUnits) words.insert(unit.spoken.substr(unit.spoken.rfind(' ') + 1));
        return words;
    }();
    return kLastWords.contains(lower);
}

}  // namespace

std::span<const UnitMapping> get_unit_mappings() { return kUnits; }

// Expects lower-case text and ignores blanks around it. The singular is made by dropping trailing
// "s" letters, so "byte" finds " bytes"; irregular forms such as "foot" need their own entry.
std::optional<std::string> get_unit_symbol(std::string_view unitText) {
    const std::string_view unit = trim(unitText);
    for (const auto& mapping : kUnits) {
        const std::string_view spoken = mapping.spoken.substr(1);
        std::string_view singular = spoken;
        while (singular.ends_with('s')) singular.remove_suffix(1);
        if (unit == spoken || unit == singular) return std::string(mapping.symbol);
    }
    for (const auto& mapping : kSingleWordUnits)
        if (unit == mapping.spoken) return std::string(mapping.symbol);
    return std::nullopt;
}

// Expects lower-case text. The branches run from special to general, and once one has matched, a
// failure in it ends the reading instead of passing to the next.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text) {
    bool negative = false;
    // The sign is taken off before the number is read and put back in front of the digits at the
    // end.
    if (text.size() > 5 && text.starts_with("minus ")) {
        negative = true;
        text.remove_prefix(6);
    }
    std::string_view numberText;
    std::string unit;
    if (text.size() > kMilesPerHour.size() && text.ends_with(kMilesPerHour)) {
        unit = "mph";
        numberText = text.substr(0, text.size() - kMilesPerHour.size());
    } else if (const std::size_t at = text.rfind(" square "); at != std::string_view::npos) {
        // The 8 is the length of " square ", so what follows is the bare unit.
        const auto symbol = get_unit_symbol(text.substr(at + 8));
        if (!symbol) return std::nullopt;
        // Feet and miles take the "sq" prefix, other units the raised two: "five square feet"
        // gives "5" and "sq ft", "ten square kilometers" gives "10" and "km²".
        unit = *symbol == "ft" ? "sq ft" : *symbol == "mi" ? "sq mi" : *symbol + "²";
        numberText = text.substr(0, at);
    } else if (const std::size_t at = text.rfind(" cubic "); at != std::string_view::npos) {
        const auto symbol = get_unit_symbol(text.substr(at + 7));
        if (!symbol) return std::nullopt;
        unit = *symbol + "³";
        numberText = text.substr(0, at);
    } else {
        const UnitMapping* found = nullptr;
        // For "five kilo watt hours" the scan stops at " kilo watt hours" and leaves "five".
        // Stopping at " watt hours" would leave "five kilo" as the number.
        for (const auto& mapping : kUnits) {
            if (text.ends_with(mapping.spoken)) {
                found = &mapping;
                break;
            }
        }
        if (!found) return std::nullopt;
        unit = found->symbol;
        numberText = text.substr(0, text.size() - found->spoken.size());
    }
    const auto number = readNumber(trim(numberText));
    if (!number) return std::nullopt;
    return std::pair{(negative ? "-" : "") + *number, unit};
}

// Each branch only fills result when all its parts can be read, so a branch that matched but
// failed still reaches the plain reading at the end.
std::optional<std::string> parse(std::string_view text) {
    if (quick_refusal::enabled() && !isUnitLastWord(to_lower(text::lastWord(text)))) return std::nullopt;
    const std::string lowerText = to_lower(text);
    const std::string_view lower = trim(lowerText);
    std::optional<std::string> result;
    if (lower.size() > kMilesPerHour.size() && lower.ends_with(kMilesPerHour)) {
        if (const auto n = readNumber(trim(lower.substr(0, lower.size() - kMilesPerHour.size())))) result = *n + " mph";
    } else if (lower.size() >= kKilogramsForce.size() && lower.ends_with(kKilogramsForce)) {
        if (const auto n = readNumber(trim(lower.substr(0, lower.size() - kKilogramsForce.size()))))
            result = *n + " kgf/cm²";
    } else if (const std::size_t at = lower.find(" per square "); at != std::string_view::npos) {
        const auto n = readNumber(trim(lower.substr(0, at)));
        const auto u = get_unit_symbol(lower.substr(at + 12));
        // The count has no unit of its own here, so a space stands before the slash: "five per
        // square meter" becomes "5 /m²".
        if (n && u) result = *n + " /" + *u + "²";
    } else if (const std::size_t at = lower.find(" per cubic "); at != std::string_view::npos) {
        const auto n = readNumber(trim(lower.substr(0, at)));
        const auto u = get_unit_symbol(lower.substr(at + 11));
        if (n && u) result = *n + " /" + *u + "³";
    } else if (const std::size_t at = lower.find(" per "); at != std::string_view::npos) {
        // The part before " per " must itself be a number with a unit: "ten meters per second"
        // splits into "10", "m" and "s".
        const auto numberAndUnit = parse_number_and_unit(lower.substr(0, at));
        const auto second = get_unit_symbol(lower.substr(at + 5));
        if (numberAndUnit && second) result = numberAndUnit->first + " " + numberAndUnit->second + "/" + *second;
    }
    if (result) return result;
    // Also catches phrases whose table entry itself contains "per". In "five gigabits per second"
    // the branch above fails because "gigabits" alone is no entry, and the whole suffix then gives
    // "5 gbps".
    if (const auto numberAndUnit = parse_number_and_unit(lower))
        return numberAndUnit->first + " " + numberAndUnit->second;
    return std::nullopt;
}

}  // namespace textnorm::itn::en::measure
