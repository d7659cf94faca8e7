#pragma once
// The date class of text normalisation: decades ("1990s"), word dates ("January 5, 2020",
// "5 Jan"), numeric dates ("01/05/2020", "2020-01-05"), quarters ("1Q2020"), era years ("500 BC")
// and bare years ("1990"), with the readers that addresses and ranges share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::date {

// A month name or abbreviation in any letter case, trailing periods ignored ("Sept." -> "september").
std::optional<std::string> parse_month(std::string_view text);

// 1 to 12 -> "january" to "december".
std::optional<std::string> month_num_name(std::uint32_t n);

// Day ordinal: 1 to 31 from a table ("twenty first"); other values their cardinal words and "th".
std::string ordinal_word(std::uint32_t n);

// A year as it is said: 1990 -> "nineteen ninety", 2005 -> "two thousand five", 905 -> "nine oh five".
std::string verbalize_year(std::uint32_t y);

// A day of the month, 1 to 31, with any lower-case ordinal suffix ("5th", "21st").
std::optional<std::uint32_t> parse_day(std::string_view text);

// Two or four digits of a numeric date's year ("05" -> "zero five", "99" -> "ninety nine").
std::optional<std::string> parse_year_field(std::string_view text);

// "twenty" -> "twenties", "hundred" -> "hundreds"; nothing for a word without a decade plural.
std::optional<std::string> pluralize_decade_word(std::string_view word);

// "January 5, 2020", "5 Jan", "5-Jan-2020": month and day in either order, with an optional year.
std::optional<std::string> parse_word_date(std::string_view text);

// The reading followed by the year words, after ", " when the written date held a comma.
std::string with_year(std::string_view reading, const std::optional<std::string>& year, bool comma);

// The spoken date, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::date
