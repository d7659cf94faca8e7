#pragma once
// English text to the plain written form the LuxTTS grapheme-to-phoneme converter reads: typographic
// punctuation folded to ASCII, twenty abbreviations expanded, numbers, amounts, fractions, decimals,
// percentages and ordinals spelled out. Case and white space are kept. Pure, never throws (beyond
// allocation), callable from any thread. Ill-formed UTF-8 reads as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::LuxTtsEnglishNormalizer {

// mapPunctuations, the abbreviations, then normalizeNumbers.
std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
// The eight number passes, each over the previous one's output.
std::string normalizeNumbers(std::string_view text);

// "minus …" for negatives; the smallest 64-bit value reads through its unsigned magnitude.
std::string cardinalWords(std::int64_t value);
// The leading run of numeric characters read as an ordinal ("21st" gives "twenty-first"); the text
// unchanged when the run is empty or no 64-bit decimal number.
std::string ordinalWords(std::string_view text);
// "twenty-one" gives "twenty-first".
std::string ordinalize(std::string_view words);

// The eight number patterns, in pass order. Each pass is a linear scanner that finds the matches
// the leftmost, greedy regular expression would: the patterns as expressions backtrack
// cubically or quadratically on long digit runs.
//   commaNumber ([0-9][0-9,]+[0-9])    pounds £([0-9,]*[0-9]+)    dollars \$([0-9.,]*[0-9]+)
//   fraction ([0-9]+)/([0-9]+)         decimal ([0-9]+\.[0-9]+)   percent ([0-9.,]*[0-9]+%)
//   ordinal [0-9]+(st|nd|rd|th)        number [0-9]+
enum class NumberPattern { commaNumber, pounds, dollars, fraction, decimal, percent, ordinal, number };

// One match: group 0 (the whole match) first, then the capture groups, as UTF-8 byte ranges.
struct NumberMatch {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
};

// Every non-overlapping match over the text, left to right.
std::vector<NumberMatch> numberMatches(NumberPattern pattern, std::string_view text);

}  // namespace vocalith::LuxTtsEnglishNormalizer
