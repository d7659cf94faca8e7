#pragma once
// Spoken dates, years, decades, eras and quarters ("May fifth twenty twenty four" -> "May 5 2024",
// "nineteen eighties" -> "1980s", "first quarter of twenty twenty four" -> "Q1 2024").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::date {

std::optional<std::string> parse(std::string_view text);
// One lower-case word -> the month name.
std::optional<std::string_view> find_month(std::string_view word);
// Lower-case text -> the year ("nineteen oh five" -> 1905).
std::optional<std::int64_t> parse_year_number(std::string_view text);
// The day of an ordinal ("twenty first" -> "21").
std::optional<std::string> parse_day_of_month(std::string_view text);

}  // namespace textnorm::itn::en::date
