#pragma once
// The measure class of inverse normalisation: measures with their units.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::measure {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::measure
