#pragma once
// The time class of inverse normalisation: times of day.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::time {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::time
