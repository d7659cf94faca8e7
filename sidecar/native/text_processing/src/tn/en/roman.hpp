#pragma once
// The roman class of text normalisation: Roman numerals.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::roman {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::roman
