#pragma once
// The system's random source, and the UUIDs made from it.
#include <cstddef>
#include <span>
#include <string>

namespace platform {

// Fills the bytes from getrandom(2); throws std::system_error when the source fails.
void randomBytes(std::span<std::byte> bytes);

// A random (version 4) UUID as upper-case text: "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX".
std::string uuidString();

}  // namespace platform
