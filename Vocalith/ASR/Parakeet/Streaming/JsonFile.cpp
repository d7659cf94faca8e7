#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"

#include "Vocalith/Shared/BoundedFile.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace vocalith {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    return nlohmann::json::parse(readBoundedFile(path, maxModelJsonBytes));
}

}  // namespace vocalith
