#pragma once
// A Parakeet model folder of stand-in bundles for one model version: preprocessor, encoder (with
// optional length functions), decoder, joint and the vocabulary file (ParakeetVocabulary.hpp), as the hub
// would cache it.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "tools/programkit/parakeet/ParakeetProgramWriter.hpp"
#include "tools/programkit/parakeet/ParakeetVocabulary.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::parakeet {

struct ParakeetFolderOptions : programkit::parakeet::ParakeetProgramOptions {
    int64_t padding = 0;  // padded encoder strides
    bool writeVocabulary = true;
    // Window edge effects of the encoder (see the kit's "edgeFrames"): 0 for none.
    int edgeFrames = 0;
    std::vector<std::pair<int, int>> headTokens;  // token heard as another at a window's head
    std::optional<double> edgeConfidence;
    int delayMilliseconds = 0;  // per encoder call
    // The bundles written as ML programs that the runtime runs (tools/programkit/parakeet/ParakeetProgramWriter.hpp) in
    // place of stand-in descriptions; the options above that only the stand-in has are refused.
    bool programs = false;
};

nlohmann::json preprocessorBundle(const ParakeetFolderOptions& options);
nlohmann::json encoderBundle(const ParakeetFolderOptions& options);

// Writes the version's bundles and vocabulary file into `folder`.
void writeParakeetModelFolder(const std::filesystem::path& folder, const ParakeetFolderOptions& options);

}  // namespace testsupport::parakeet
