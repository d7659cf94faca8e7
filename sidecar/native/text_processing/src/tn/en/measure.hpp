#pragma once
// The measure class of text normalisation: measures with their units.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::measure {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::measure
