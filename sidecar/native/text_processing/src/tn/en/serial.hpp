#pragma once
// The serial class of text normalisation: product codes, model numbers and other tokens of letters
// and digits ("RTX4090" -> "RTX four zero nine zero", "RTX-4090" -> "RTX-four thousand ninety",
// "60/m" -> "sixty per M"). Read inside sentences only.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::serial {

// The spoken code, or nothing when the text is not of this class (or reads as written).
std::optional<std::string> parse(std::string_view text);

// Appends the words of one segment (the text between "-" and "/") to `output`; false when the
// segment holds a character the class cannot say.
bool render_segment(std::string_view segment, std::string& output);

}  // namespace textnorm::tn::en::serial
