/*
 * Describes the Nano model set to the shared loader and completes what it returns. The capacity
 * decides the hub variant, the required files and the flow and vocoder bundles, while prefill and
 * decode are the same bundles for both capacities. The loader gets this description together with
 * a callback that reads the tokenizer and the tables from the model folder.
 */
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vocalith {

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<std::filesystem::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler) {
    using namespace ModelNames::ChatterboxNano;
    static const AppLogger logger("ChatterboxNanoModels");
    // The extended capacity is its own hub variant, with its own flow and vocoder pair.
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    // requiredModels and bundles are both chosen by the capacity and must agree, or a bundle could
    // be opened that was not checked for.
    const ChatterboxMLSupport::ModelSetSource source{
        .repo = Repo::chatterboxNano,
        .variant = extended ? std::optional<std::string>(rawValue(capacity)) : std::nullopt,
        .requiredModels = requiredModels(capacity),
        .auxFiles = {auxFiles.begin(), auxFiles.end()},
        .fetchDescription = "chatterbox-nano",
        .cachedPrefix = "Chatterbox Nano assets found in cache at ",
        .downloading = "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026",
        .bundles = {prefillFile, decodeFile, extended ? flowFileExtended : flowFile,
                    extended ? vocoderFileExtended : vocoderFile},
        .voiceFile = defaultVoiceFile,
    };
    // Tokenizer and tables are read inside the callback, not after the call, so that a damaged
    // file falls under the loader's one repair attempt.
    auto models = ChatterboxMLSupport::loadModelSet<ChatterboxNanoModels>(
        directory, source, logger, progressHandler, [](const std::filesystem::path& repoDir) {
            auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(repoDir / std::string(vocabFile),
                                                                             repoDir / std::string(mergesFile),
                                                                             repoDir / std::string(addedTokensFile));
            return std::make_pair(std::move(tokenizer), ChatterboxTables::loadNano(repoDir / std::string(tablesFile)));
        });
    // The shared loader is not told the capacity. Without this line an extended set would keep the
    // default, standard, and the synthesizer would size the flow and mel arrays for the wrong pair
    // of models.
    models.capacity = capacity;
    return models;
}

}  // namespace vocalith
