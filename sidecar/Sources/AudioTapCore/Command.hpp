#pragma once
// Command lines of the parent application: one JSON object per line with a string "cmd".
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

}  // namespace tandu
