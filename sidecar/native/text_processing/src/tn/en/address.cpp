/*
 * Reads a street address aloud from left to right: house number, optional compass prefix, street
 * name up to the first suffix, then whatever follows a comma. parse splits the text into words
 * with commas as words of their own, collects a spoken piece for each and joins them at the end.
 * The number and the suffix are required, and without them the result is nullopt. The three tables
 * are matched by position, so the same letters can mean different things before and after the
 * suffix.
 */
#include "sidecar/native/text_processing/src/tn/en/address.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/date.hpp"
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <vector>

namespace textnorm::tn::en::address {
namespace {

using WordMap = std::unordered_map<std::string_view, std::string_view>;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Keys are lower case, so a word has to go through ascii_lower before the lookup. The views point
// at string literals, which live as long as the program.
const WordMap& SUFFIX() {
    static const WordMap map{
        {"st", "Street"},   {"ave", "Avenue"},      {"blvd", "Boulevard"}, {"rd", "Road"},
        {"dr", "Drive"},    {"ln", "Lane"},         {"ct", "Court"},       {"pl", "Place"},
        {"ter", "Terrace"}, {"cir", "Circle"},      {"way", "Way"},        {"pkwy", "Parkway"},
        {"hwy", "Highway"}, {"expy", "Expressway"}, {"sq", "Square"},      {"trl", "Trail"},
    };
    return map;
}

// Case matters here, and "NE" is also a key of STATE: directly after the house number it is
// Northeast, after the suffix it is Nebraska.
const WordMap& DIRECTIONAL() {
    static const WordMap map{
        {"N", "North"},      {"S", "South"},      {"E", "East"},       {"W", "West"},
        {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"}, {"SW", "Southwest"},
    };
    return map;
}

const WordMap& STATE() {
    static const WordMap map{
        {"AL", "Alabama"},        {"AK", "Alaska"},       {"AZ", "Arizona"},      {"AR", "Arkansas"},
        {"CA", "California"},     {"CO", "Colorado"},     {"CT", "Connecticut"},  {"DE", "Delaware"},
        {"FL", "Florida"},        {"GA", "Georgia"},      {"HI", "Hawaii"},       {"ID", "Idaho"},
        {"IL", "Illinois"},       {"IN", "Indiana"},      {"IA", "Iowa"},         {"KS", "Kansas"},
        {"KY", "Kentucky"},       {"LA", "Louisiana"},    {"ME", "Maine"},        {"MD", "Maryland"},
        {"MA", "Massachusetts"},  {"MI", "Michigan"},     {"MN", "Minnesota"},    {"MS", "Mississippi"},
        {"MO", "Missouri"},       {"MT", "Montana"},      {"NE", "Nebraska"},     {"NV", "Nevada"},
        {"NH", "New Hampshire"},  {"NJ", "New Jersey"},   {"NM", "New Mexico"},   {"NY", "New York"},
        {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"},         {"OK", "Oklahoma"},
        {"OR", "Oregon"},         {"PA", "Pennsylvania"}, {"RI", "Rhode Island"}, {"SC", "South Carolina"},
        {"SD", "South Dakota"},   {"TN", "Tennessee"},    {"TX", "Texas"},        {"UT", "Utah"},
        {"VT", "Vermont"},        {"VA", "Virginia"},     {"WA", "Washington"},   {"WV", "West Virginia"},
        {"WI", "Wisconsin"},      {"WY", "Wyoming"},
    };
    return map;
}

std::string read_house_number(std::uint32_t value) {
    const std::string year = date::verbalize_year(value);
    std::string out;
    for (const std::string_view word : split_white_space(year)) {
        if (!out.empty()) out += ' ';
        // The year reading says "oh" for an inner zero; only a whole word "oh" is exchanged, the
        // others are copied.
        out += word == "oh" ? std::string_view("zero") : word;
    }
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    // A text that ends in punctuation is refused, so "123 Main St." gives nothing while "123 Main
    // St" is read.
    if (s.empty() || !isAlnum(s.back())) return std::nullopt;
    std::string spaced;
    // Each comma grows by two spaces, so eight spare bytes cover four commas without a new
    // allocation.
    spaced.reserve(s.size() + 8);
    for (const char c : s) {
        if (c == ',') {
            spaced += " , ";
        } else {
            spaced += c;
        }
    }
    // The words are views into `spaced`, which must stay unchanged until the end of the function.
    const std::vector<std::string_view> words = split_white_space(spaced);
    if (words.size() < 2) return std::nullopt;
    const auto number = parse_u32_digits(words[0]);
    if (!number) return std::nullopt;

    std::vector<std::string> spoken{read_house_number(*number)};
    std::size_t i = 1;
    // Only the word right after the number can be a prefix. Stepping past it makes i equal 2,
    // which lets a suffix follow at once.
    if (const auto direction = DIRECTIONAL().find(words[1]); direction != DIRECTIONAL().end()) {
        spoken.emplace_back(direction->second);
        ++i;
    }
    bool suffix = false;
    // Stops after the first suffix. In "123 St Paul St" the first "St" is at index 1 and cannot be
    // the suffix, so the last one becomes "Street".
    for (; i < words.size() && !suffix; ++i) {
        const std::string_view word = words[i];
        // A comma before a suffix means the number does not open a street address.
        if (word == ",") return std::nullopt;
        // A suffix needs a street name (or a directional, "123 N St") before it: "2 Dr appointments"
        // is no address.
        if (const auto found = SUFFIX().find(ascii_lower(word)); found != SUFFIX().end() && i > 1) {
            spoken.emplace_back(found->second);
            suffix = true;
        } else if (auto ordinal = ordinal::parse(word)) {
            spoken.push_back(std::move(*ordinal));
        } else {
            spoken.emplace_back(word);
        }
    }
    if (!suffix) return std::nullopt;
    // Only the end or a comma may follow the suffix: "123 Park Way Ave" stops at "Way" and is
    // refused because of "Ave".
    if (i < words.size() && words[i] != ",") return std::nullopt;
    for (; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // State codes match in capitals only, so the word "in" is not read as Indiana.
        if (const auto state = STATE().find(word); state != STATE().end()) {
            spoken.emplace_back(state->second);
        } else if (word.size() == 5 && is_ascii_digits(word)) {
            spoken.push_back(spell_digits(word));
        } else {
            spoken.emplace_back(word);
        }
    }
    std::string out;
    for (const std::string& piece : spoken) {
        // No space goes before a comma, so the pieces "Street", "," and "Springfield" become
        // "Street, Springfield" however the input was spaced.
        if (!out.empty() && piece != ",") out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace textnorm::tn::en::address
