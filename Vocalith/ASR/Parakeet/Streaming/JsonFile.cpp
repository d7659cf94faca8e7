/*
 * Reads JSON through the hub reader and rewraps only HubFileError as an ASRError, so other
 * exceptions reach the caller with their own type.
 */
#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/HubFile.hpp"

#include <string>

namespace vocalith {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    try {
        return readHubJson(path, HubFileKinds::metadata);
    } catch (const HubFileError& error) {
        throw ASRError::processingFailed(std::string("Invalid model metadata: ") + error.what());
    }
}

}  // namespace vocalith
