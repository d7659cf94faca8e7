#pragma once
// Writing a synthesised file so that a reader never sees half of it: the bytes go to a temporary
// file beside the destination, are synced, and the file is renamed over the destination. A
// failure removes the temporary file and leaves an existing destination as it was.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vocalith::PocketTtsFileWrite {

// Throws std::filesystem::filesystem_error naming the destination.
void replaceFile(const std::filesystem::path& destination, const std::vector<std::uint8_t>& bytes);

}  // namespace vocalith::PocketTtsFileWrite
