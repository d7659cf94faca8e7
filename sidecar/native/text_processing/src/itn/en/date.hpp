#pragma once
// The date class of inverse normalisation: dates.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::date {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::date
