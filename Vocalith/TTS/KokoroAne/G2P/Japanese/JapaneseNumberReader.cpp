/*
 * Turns digits into a reading by splitting them at the last four places, as Japanese counts in
 * ten-thousands. hiragana cleans the input and convert picks a helper by length; the helpers slice
 * the digits and hand shorter pieces to one another, down to table lookups. They index without
 * checking, so each needs the exact length convert or its caller gives it. Pieces are joined with
 * spaces, which hiragana strips at the end.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"

#include <unordered_map>
#include <vector>

namespace vocalith::JapaneseNumberReader {
namespace {

using NumberDigits = std::string_view;

const std::unordered_map<std::string, std::string>& numberTable() {
    static const std::unordered_map<std::string, std::string> table{
        {".", "てん"},       {"0", "ゼロ"},           {"1", "いち"},           {"2", "に"},
        {"3", "さん"},       {"4", "よん"},           {"5", "ご"},             {"6", "ろく"},
        {"7", "なな"},       {"8", "はち"},           {"9", "きゅう"},         {"10", "じゅう"},
        {"100", "ひゃく"},   {"1000", "せん"},        {"10000", "まん"},       {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"}, {"01000", "いっせん"}};
    return table;
}

// A character the table lacks reads as empty, so it drops out of the result without an error.
std::string reading(char digit) {
    const auto found = numberTable().find(std::string(1, digit));
    return found == numberTable().end() ? std::string() : found->second;
}

// A key missing from the table throws std::out_of_range here, unlike in reading.
const std::string& unit(const char* key) { return numberTable().at(key); }

// An empty piece after the first still adds its space, harmless only because hiragana removes
// every space.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

std::string two(NumberDigits d) {
    // A zero tens digit arrives from four: 2005 passes "05" and gets just ご.
    if (d[0] == '0') return reading(d[1]);
    if (d[0] == '1' && d[1] == '0') return unit("10");
    if (d[0] == '1') return joined({unit("10"), reading(d[1])});
    if (d[1] == '0') return joined({reading(d[0]), unit("10")});
    return joined({reading(d[0]), unit("10"), reading(d[1])});
}

std::string three(NumberDigits d) {
    std::string hundreds;
    switch (d[0]) {
        case '1': hundreds = unit("100"); break;
        case '3': hundreds = unit("300"); break;
        case '6': hundreds = unit("600"); break;
        case '8': hundreds = unit("800"); break;
        default: hundreds = joined({reading(d[0]), unit("100")});
    }
    if (d[1] == '0' && d[2] == '0') return hundreds;
    if (d[1] != '0') return joined({hundreds, two(d.substr(1))});
    return joined({hundreds, reading(d[2])});
}

std::string four(NumberDigits d, bool standalone) {
    // Must come before the zeros are stripped: an all-zero group is silent, where stripping would
    // leave nothing to index.
    if (d == "0000") return {};
    while (!d.empty() && d[0] == '0') d.remove_prefix(1);
    if (d.size() == 3) return three(d);
    if (d.size() == 2) return two(d);
    if (d.size() == 1) return reading(d[0]);
    std::string thousands;
    switch (d[0]) {
        // Only inside a larger number is a leading 1000 said いっせん.
        case '1': thousands = standalone ? unit("1000") : unit("01000"); break;
        case '3': thousands = unit("3000"); break;
        case '8': thousands = unit("8000"); break;
        default: thousands = joined({reading(d[0]), unit("1000")});
    }
    if (d.substr(1) == "000") return thousands;
    if (d[1] == '0') return joined({thousands, two(d.substr(2))});
    return joined({thousands, three(d.substr(1))});
}

// Needs five to nine digits with no leading zero. 123456789 splits into prefix 12345 and last
// 6789; the prefix then gives 1 before おく and 2345 before まん.
std::string longNumber(NumberDigits d) {
    const auto prefix = d.substr(0, d.size() - 4), last = d.substr(d.size() - 4);
    std::vector<std::string> pieces;
    switch (prefix.size()) {
        case 1: pieces = {reading(prefix[0]), unit("10000")}; break;
        case 2: pieces = {two(prefix), unit("10000")}; break;
        case 3: pieces = {three(prefix), unit("10000")}; break;
        case 4: pieces = {four(prefix, false), unit("10000")}; break;
        default:
            pieces = {reading(prefix[0]), unit("100000000"), four(prefix.substr(1), false)};
            // 100000000 has the prefix 10000, whose last four digits are silent, so まん must be
            // left out too.
            if (prefix.substr(1) != "0000") pieces.push_back(unit("10000"));
    }
    pieces.push_back(four(last, false));
    return joined(pieces);
}

std::string convert(NumberDigits d) {
    switch (d.size()) {
        case 1: return reading(d[0]);
        case 2: return two(d);
        case 3: return three(d);
        case 4: return four(d, true);
        default: return longNumber(d);
    }
}

}  // namespace

std::string hiragana(std::string_view digits) {
    std::string text;
    for (const char c : digits)
        if (c != ',') text += c;
    if (text.empty()) return {};
    std::string out;
    // Leading zeros count towards this length: 0000000012 is spelled out digit by digit, zeros
    // included.
    if (text.size() > 9) {
        for (const char c : text) out += reading(c);
        return out;
    }
    // One digit always stays, so 000 reads as ゼロ and convert never sees an empty view.
    std::string_view rest = text;
    while (rest.size() > 1 && rest[0] == '0') rest.remove_prefix(1);
    for (const char c : convert(rest))
        if (c != ' ') out += c;
    return out;
}

}  // namespace vocalith::JapaneseNumberReader
