/*
 * Describes the multilingual Chatterbox assets to the shared model-set loader: the repository, the
 * files it requires, the four model bundles, the default voice and the log texts. The loader also
 * gets a callback that turns a repository directory into the two parts built here, the tokenizer
 * and the embedding tables.
 */
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vocalith {

ChatterboxModels ChatterboxModels::load(const std::optional<std::filesystem::path>& directory,
                                        const DownloadProgressHandler& progressHandler) {
    using namespace ModelNames::Chatterbox;
    static const AppLogger logger("ChatterboxModels");
    return ChatterboxMLSupport::loadModelSet<ChatterboxModels>(
        directory,
        {.repo = Repo::chatterbox,
         .variant = std::nullopt,
         .requiredModels = requiredModels(),
         .auxFiles = {auxFiles.begin(), auxFiles.end()},
         .fetchDescription = "chatterbox",
         .cachedPrefix = "Chatterbox assets found in cache at ",
         .downloading = "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026",
         .bundles = {prefillFile, decodeFile, flowFile, vocoderFile},
         .voiceFile = defaultVoiceFile},
        logger, progressHandler, [](const std::filesystem::path& repoDir) {
            // The tokenizer is built first, so if its constructor throws, the tables file is not
            // opened. ChatterboxTables::load does not compare dimensions with the model's; that is
            // left to validate, which needs the voice as well.
            auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / std::string(tokenizerFile));
            return std::make_pair(std::move(tokenizer), ChatterboxTables::load(repoDir / std::string(tablesFile)));
        });
}

}  // namespace vocalith
