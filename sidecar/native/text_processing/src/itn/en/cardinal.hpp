#pragma once
// English number words to integers, and the cardinal class ("two thousand and five" -> "2005").
// words_to_number is the one reader of number words for every inverse-normalisation class.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace textnorm::itn::en::cardinal {

using Int128 = __int128;
using Reader = std::optional<Int128> (*)(std::string_view text);

// Standard reading: word values add up, "hundred" and larger scales multiply
// ("nineteen eighty four" -> 103, "one hundred and five" -> 105).
// Not a number: a word outside the tables; an "and" that does not follow "hundred" or a
// larger scale ("five and six", "and five"); an "a" that is not followed by one ("two and a").
std::optional<Int128> words_to_number(std::string_view text);

// Digit-sequence reading: numbers said one after the other form one digit string
// ("nineteen eighty four" -> 1984, "seven forty seven" -> 747).
std::optional<Int128> words_to_number_aviation(std::string_view text);

// The additive reading of lower-case tokens from which "a" and "and" are already dropped.
std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> tokens);

// "zero", "o", "oh" -> '0', "one" -> '1', ... "nine" -> '9' (lower case only).
std::optional<char> single_digit_char(std::string_view word);

// The cardinal class: the whole text as a number, read by `reader`, written in digits
// with an optional leading "-" ("minus five" -> "-5", "minus zero" -> "-0").
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader);

// Whether the text is one number as it is said: after an optional "minus" or "negative", either two or
// more digit words ("five five five one", not beginning with "o" or "oh"), or groups below a thousand,
// each followed by a smaller scale word than the one before, "and" only after "hundred" or a scale and
// "a" only before one ("one hundred and twenty three", "a thousand and five", "fifteen hundred",
// "two million three hundred thousand"). Numbers said one after another ("ten thirty", "fifty fifty",
// "twenty one twenty two") are not one number. Words compare after full lower-casing.
bool is_well_formed_number(std::string_view text);

// A word of the ones, tens or scales tables (lower case), "hundred" included.
bool is_number_word(std::string_view lowerWord);

// Plain decimal digits of a non-negative value.
std::string to_digits(Int128 value);

}  // namespace textnorm::itn::en::cardinal
