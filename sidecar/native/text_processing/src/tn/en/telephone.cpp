/*
 * Reads calls to short service numbers, numbers with words in them, and plain telephone numbers.
 * parse tries these three in turn, and a reader that does not recognise the text returns nothing
 * so that the next can try. Plain numbers are cut into groups by split_phone_groups and spelled
 * digit by digit, with a comma between groups. Numbers with words go piece by piece instead, and
 * there a digit piece is said as a whole number.
 */
#include "sidecar/native/text_processing/src/tn/en/telephone.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

namespace textnorm::tn::en::telephone {
namespace {

// Used both for the test in parseDigits that a number is grouped at all and for the cuts in
// split_phone_groups, so a character added here changes both.
bool isGroupBreak(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

// False for an empty text. In parseVanity this turns away doubled or trailing hyphens, and so
// makes front() valid on each piece later.
bool allOf(std::string_view s, bool (*test)(char)) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!test(c)) return false;
    }
    return true;
}

// "1-800-FLOWERS": digit pieces read as numbers, letter pieces as written (to be spelled).
std::optional<std::string> parseVanity(std::string_view s) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t dash = s.find('-', start);
        pieces.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Two pieces are too few, so a code such as "MP-3" is not taken for a telephone number.
    if (pieces.size() < 3) return std::nullopt;
    // One lower-case letter anywhere rules the text out: "1-on-1" has three pieces of the right
    // kinds but is ordinary English.
    for (const char c : s) {
        if (c >= 'a' && c <= 'z') return std::nullopt;
    }
    bool digitPiece = false;
    bool letterPiece = false;
    for (const std::string_view piece : pieces) {
        if (allOf(piece, is_ascii_digit)) {
            digitPiece = true;
        } else if (allOf(piece, is_ascii_letter)) {
            letterPiece = true;
        } else {
            return std::nullopt;
        }
    }
    // Both kinds are needed. "555-123-4567" has no letter piece, so it is left to parseDigits.
    if (!digitPiece || !letterPiece) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool digits = is_ascii_digit(pieces[i].front());
        if (digits) {
            const auto value = parse_i64_digits(pieces[i]);
            if (!value) return std::nullopt;
            out += number_to_words(*value);
        } else {
            out += pieces[i];
        }
        // A comma follows a digit piece and a space a letter piece: "1-FLOWERS-800" becomes "one,
        // FLOWERS eight hundred".
        if (i + 1 < pieces.size()) out += digits ? ", " : " ";
    }
    return out;
}

std::optional<std::string> parseDigits(std::string_view s) {
    std::size_t digits = 0;
    bool breaks = false;
    for (const char c : s) {
        if (is_ascii_digit(c)) {
            ++digits;
        } else if (isGroupBreak(c)) {
            breaks = true;
        } else if (c != '+') {
            return std::nullopt;
        }
    }
    // Seven digits without a break could be any large number, so they are refused. A plus sign is
    // allowed but is no break: "+15551234567" has no reading here, while "555-1234" does. Past
    // this point the text holds digits, so front() is valid.
    if (digits < 7 || !breaks) return std::nullopt;
    std::vector<std::string> spoken;
    if (s.front() == '+') {
        const std::vector<std::string> groups = split_phone_groups(trim(s.substr(1)));
        for (const std::string& group : groups) {
            // Only the first group carries the "plus": "+1 555 123 4567" becomes "plus one, five
            // five five, one two three, four five six seven".
            spoken.push_back(spoken.empty() ? "plus " + spell_digit_group(group) : spell_digit_group(group));
        }
    } else {
        for (const std::string& group : split_phone_groups(s)) spoken.push_back(spell_digit_group(group));
    }
    if (spoken.empty()) return std::nullopt;
    std::string out;
    for (const std::string& group : spoken) {
        if (!out.empty()) out += ", ";
        out += group;
    }
    return out;
}

// "Call 911", "dial 999": an emergency or service number (911, 999, 112, and the N11 numbers)
// after a verb of calling is said digit by digit; "911 people" stays a count.
std::optional<std::string> parseServiceCall(std::string_view s) {
    const std::size_t space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string verb = ascii_lower(s.substr(0, space));
    if (verb != "call" && verb != "dial" && verb != "ring" && verb != "text") return std::nullopt;
    const std::string_view number = trim(s.substr(space + 1));
    // The number must end the text; "Call 911 now" leaves "911 now", which is too long.
    if (number.size() != 3 || !is_ascii_digits(number)) return std::nullopt;
    // Covers 211 to 911. The first digit must be at least 2, so "111" is not matched.
    const bool n11 = number[0] >= '2' && number.substr(1) == "11";
    if (!n11 && number != "999" && number != "112") return std::nullopt;
    // The lowered verb serves for comparison only; the caller's own capitals are kept, so "Call
    // 911" becomes "Call nine one one".
    return std::string(s.substr(0, space)) + " " + spell_digits(number);
}

}  // namespace

std::vector<std::string> split_phone_groups(std::string_view text) {
    std::vector<std::string> groups;
    std::string group;
    for (const char c : text) {
        if (is_ascii_digit(c)) {
            group += c;
        } else if (isGroupBreak(c) && !group.empty()) {
            // Breaks in a row end a group only once: the ")" and the space in "(555) 123-4567"
            // make a single cut. The clear() matters because a moved-from string has no specified
            // content.
            groups.push_back(std::move(group));
            group.clear();
        }
    }
    // The last group usually has no break after it and would be lost without this.
    if (!group.empty()) groups.push_back(std::move(group));
    return groups;
}

std::string spell_digit_group(std::string_view group) { return spell_digits(group); }

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    if (auto service = parseServiceCall(s)) return service;
    if (s.find('-') != std::string_view::npos) {
        if (auto vanity = parseVanity(s)) return vanity;
    }
    return parseDigits(s);
}

}  // namespace textnorm::tn::en::telephone
