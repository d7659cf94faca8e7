/*
 * Resolves resource files against a folder beside the running executable; url goes through bundle,
 * so both give nothing when that folder cannot be found.
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2pResources.hpp"

#include <string>
#include <system_error>

namespace vocalith::LuxTtsG2pResources {

const std::optional<std::filesystem::path>& bundle() {
    // The static keeps a failed lookup too, so a folder created later in the process is not
    // noticed.
    static const std::optional<std::filesystem::path> found = []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        const auto folder = executable.parent_path() / std::string(bundleName);
        if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
        return folder;
    }();
    return found;
}

std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) {
    const auto& folder = bundle();
    if (!folder) return std::nullopt;
    const auto file = *folder / (std::string(name) + "." + std::string(extension));
    std::error_code ec;
    // A directory with the right name is refused here.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

}  // namespace vocalith::LuxTtsG2pResources
