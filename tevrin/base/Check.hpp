#pragma once

#include <string_view>

namespace tevrin {

// Broken internal preconditions (a wrong buffer length, an unsupported size) are programming
// errors of the caller: the engine prints the message and stops the process.
[[noreturn]] void fatal(std::string_view message);

inline void check(bool condition, std::string_view message) {
    if (!condition) fatal(message);
}

}  // namespace tevrin
