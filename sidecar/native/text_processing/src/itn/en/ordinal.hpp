#pragma once
// The ordinal class: "twenty first" -> "21st", "one hundred and third" -> "103rd".
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::ordinal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::ordinal
