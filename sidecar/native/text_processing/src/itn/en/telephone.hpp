#pragma once
// The telephone class of inverse normalisation: telephone numbers and digit sequences.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::telephone {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::telephone
