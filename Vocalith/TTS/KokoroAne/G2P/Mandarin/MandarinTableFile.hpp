#pragma once
// The Mandarin front end's files (reading tables, segmenter scores, the classifier's vocabulary and
// catalogue, a user's lexicon), each read whole under its HubFileKinds cap.
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vocalith {

// The whole file. A file over `kind`'s cap throws KokoroAneError.inputProcessingFailed, the cap's
// message after `prefix`; what the file system reports stays std::filesystem::filesystem_error.
inline std::string readMandarinTableFile(const std::filesystem::path& file, const HubFileKind& kind,
                                         std::string_view prefix = {}) {
    try {
        return readHubFile(file, kind);
    } catch (const HubFileError& error) {
        throw KokoroAneError::inputProcessingFailed(std::string(prefix) + error.what());
    }
}

}  // namespace vocalith
