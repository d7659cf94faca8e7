#pragma once
// Standard Base64 (RFC 4648 alphabet) decoding that skips every character outside the alphabet,
// such as line breaks.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vocalith {

// None when what remains after skipping is not Base64: its length (padding included) is not a
// multiple of 4, padding stands anywhere but at the end, or more than two padding characters.
std::optional<std::vector<std::uint8_t>> decodeBase64IgnoringUnknownCharacters(std::string_view text);

}  // namespace vocalith
