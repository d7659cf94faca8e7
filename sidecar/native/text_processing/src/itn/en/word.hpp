#pragma once
// Spelled letters followed by a number ("b two" -> "b2"), and a cardinal followed by a
// punctuation character ("ten?" -> "10 ?").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::word
