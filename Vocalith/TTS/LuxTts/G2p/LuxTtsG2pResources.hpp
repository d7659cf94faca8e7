#pragma once
// The resource folder "Vocalith_LuxTtsG2pResources.bundle" that lies beside each executable linking
// the LuxTTS engine (the build copies LuxTtsG2pResources/ there): the pronunciation lexicon and the
// converter's auxiliary tables.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vocalith::LuxTtsG2pResources {

inline constexpr std::string_view bundleName = "Vocalith_LuxTtsG2pResources.bundle";

// The folder beside the running executable (/proc/self/exe), looked up once per process; none
// when it is not there.
const std::optional<std::filesystem::path>& bundle();
// The file `name`.`extension` of the folder, when the folder and a regular file there exist.
std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);

}  // namespace vocalith::LuxTtsG2pResources
