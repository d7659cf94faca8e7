#pragma once
// PROVISIONAL: stand-in until the real ordinal class lands; replaced on merge.
#include <optional>
#include <string>
#include <string_view>
namespace textnorm::itn::en::ordinal {
std::optional<std::string> parse(std::string_view text);
}
