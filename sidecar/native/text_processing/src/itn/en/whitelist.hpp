#pragma once
// Fixed spoken phrases with a fixed written form ("doctor" -> "dr.", "s and p five hundred" -> "S&P 500").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::whitelist {

// Cascade entry: replaces phrases that stand as whole words anywhere in the text.
std::optional<std::string> parse(std::string_view text);

// Sentence-matcher entry: a result only when the whole span is one phrase. A title ("doctor",
// "misses", "mister", "saint") must be followed by one capitalised name, because on its own it is
// far more often the ordinary word ("she misses him").
std::optional<std::string> parse_span(std::string_view text);

}  // namespace textnorm::itn::en::whitelist
