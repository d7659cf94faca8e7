#pragma once
// The spoken name of a punctuation mark ("question mark" -> "?").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::punctuation {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::punctuation
