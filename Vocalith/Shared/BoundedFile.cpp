#include "Vocalith/Shared/BoundedFile.hpp"

#include <fstream>
#include <system_error>

namespace vocalith {

std::string readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
    namespace fs = std::filesystem;
    const std::uintmax_t size = fs::file_size(path);
    if (size > maxBytes)
        throw fs::filesystem_error("file too large to read", path, std::make_error_code(std::errc::file_too_large));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::permission_denied));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace vocalith
