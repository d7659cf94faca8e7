#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace vocalith {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    // The size first: a hostile folder may hold an endless or huge file under the expected name.
    const std::uintmax_t size = std::filesystem::file_size(path);
    if (size > maxModelJsonBytes)
        throw std::filesystem::filesystem_error("file too large to read", path,
                                                std::make_error_code(std::errc::file_too_large));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot open file", path,
                                                std::make_error_code(std::errc::permission_denied));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    return nlohmann::json::parse(bytes);
}

}  // namespace vocalith
