#pragma once
// The math class of text normalisation: simple equations of whole numbers, variable names and the
// operators + - * / = ("2+2=4" -> "two plus two equals four", "y=-3" -> "y equals minus three").
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::math {

// The spoken equation, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::math
