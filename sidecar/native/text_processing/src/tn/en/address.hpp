#pragma once
// The address class of text normalisation: United States street addresses ("123 Main St,
// Springfield, IL 62704" -> "one twenty three Main Street, Springfield, Illinois six two seven
// zero four"). Read inside sentences only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace textnorm::tn::en::address {

// Street suffix (ASCII lower case) to its spoken form; built once, read-only.
const std::unordered_map<std::string_view, std::string_view>& SUFFIX();

// Compass prefix, exactly as written ("NE"), to its spoken form; built once, read-only.
const std::unordered_map<std::string_view, std::string_view>& DIRECTIONAL();

// Two-letter postal code of each of the 50 states, exactly as written, to the state's name.
const std::unordered_map<std::string_view, std::string_view>& STATE();

// The year-style reading with "zero" for "oh" (1905 -> "nineteen zero five", 123 -> "one twenty
// three").
std::string read_house_number(std::uint32_t value);

// The spoken address, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::address
