#pragma once
// Command lines of the parent application: one JSON object per line with a string "cmd".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandu {

struct Command {
    std::string cmd;
    // "set_config" members; a member of the wrong type counts as absent.
    std::optional<std::string> asrBackend;
    std::optional<bool> aecEnabled;
    std::optional<std::string> aecMode;
};

// None for a line that is not a JSON object with a string "cmd" (not JSON, not UTF-8, an array, a
// "cmd" of another type). A JSON number is never taken for a boolean.
std::optional<Command> decodeCommand(std::string_view line);

// Most bytes of a command's text that one diagnostic line shows.
inline constexpr std::size_t kLoggedCommandTextBytes = 256;

// A command word or member value as a diagnostic line shows it: control characters escaped, at
// most kLoggedCommandTextBytes kept. A peer's text can neither forge nor flood lines; a printable
// word within the bound comes out unchanged.
std::string loggedCommandText(std::string_view text);

}  // namespace tandu
