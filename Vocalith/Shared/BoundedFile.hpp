#pragma once
// Reading a whole file that a model hub, a model folder or a user placed there. The size comes
// from the file's own status before anything is allocated or opened, so a huge file, a pipe or a
// device under the expected name fails at once instead of exhausting memory or blocking; no more
// than that size is read, even if the file grows meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vocalith {

// The file's bytes. Throws std::filesystem::filesystem_error: what file_size reports for a missing
// file, a folder or a special file; file_too_large beyond maxBytes; permission_denied when it cannot
// be opened; io_error when reading fails.
std::string readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

}  // namespace vocalith
