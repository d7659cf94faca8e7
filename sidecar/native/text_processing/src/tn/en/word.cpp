/*
 * Spells one mixed token by cutting it into runs of letters, runs of digits and single symbols,
 * and joining their readings with spaces. Letters stay as written, digits go through spell_digits,
 * and symbols come from a small table. One unlisted character rejects the whole token, and flags
 * gathered along the way decide at the end whether the token was mixed enough to need a reading.
 */
#include "sidecar/native/text_processing/src/tn/en/word.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>

namespace textnorm::tn::en::word {
namespace {

constexpr std::array<std::pair<char32_t, std::string_view>, 23> kSymbols{{
    {U'#', "hash"},         {U'$', "dollar"},         {U'%', "percent"},
    {U'&', "and"},          {U'*', "asterisk"},       {U'+', "plus"},
    {U'/', "slash"},        {U'=', "equal sign"},     {U'@', "at"},
    {U'^', "circumflex"},   {U'_', "underscore"},     {U'|', "vertical bar"},
    {U'~', "tilde"},        {U'\u00A3', "pound"},     {U'\u00A5', "yen"},
    {U'\u00A7', "section"}, {U'\u00A9', "copyright"}, {U'\u00AE', "registered trademark"},
    {U'\u00B0', "degree"},  {U'\u00BA', "degree"},    {U'\u20A9', "won"},
    {U'\u20AC', "euro"},    {U'\u2122', "trademark"},
}};

// An empty view means the character has no reading, which makes parse give up on the token.
std::string_view symbolWord(char32_t c) {
    for (const auto& [symbol, word] : kSymbols) {
        if (symbol == c) return word;
    }
    return {};
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty() || equals_ascii_ci(s, "and/or")) return std::nullopt;
    std::string out;
    bool symbol = false;
    bool digit = false;
    bool lowerLetter = false;
    auto append = [&out](std::string_view part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    // There is no step in the loop header: a letter or digit run sets the position itself, and
    // decode_utf8 moves it past a symbol.
    for (std::size_t pos = 0; pos < s.size();) {
        const char c = s[pos];
        if (is_ascii_letter(c) || is_ascii_digit(c)) {
            const bool letters = is_ascii_letter(c);
            std::size_t end = pos;
            while (end < s.size() && (letters ? is_ascii_letter(s[end]) : is_ascii_digit(s[end]))) {
                // Digits lie outside a to z, so the flag can be updated in the loop shared by both
                // kinds of run.
                lowerLetter = lowerLetter || (s[end] >= 'a' && s[end] <= 'z');
                ++end;
            }
            const std::string_view run = s.substr(pos, end - pos);
            if (letters) {
                append(run);
            } else {
                digit = true;
                append(spell_digits(run));
            }
            pos = end;
            continue;
        }
        // White space is no symbol either: a token with a space inside gives nothing.
        const std::string_view word = symbolWord(decode_utf8(s, pos));
        if (word.empty()) return std::nullopt;
        symbol = true;
        append(word);
    }
    // A digit beside capitals alone is not enough: "mp3" passes through its lower-case letters,
    // "B2" gives nothing, and "AT&T" passes because of its symbol.
    if (!symbol && !(digit && lowerLetter)) return std::nullopt;
    if (out == s) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::en::word
