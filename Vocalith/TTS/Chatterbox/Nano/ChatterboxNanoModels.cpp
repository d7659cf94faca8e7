#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <set>
#include <string>
#include <system_error>
#include <tuple>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace NanoNames = ModelNames::ChatterboxNano;

const AppLogger& chatterboxNanoModelsLogger() {
    static const AppLogger logger("ChatterboxNanoModels");
    return logger;
}

std::vector<std::string> chatterboxNanoAuxFiles() { return {NanoNames::auxFiles.begin(), NanoNames::auxFiles.end()}; }

fs::path chatterboxNanoDefaultRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

// Complete, not merely present: a bundle an interrupted download left unfinished goes back to the
// hub rather than being trusted for ever.
bool chatterboxNanoCacheComplete(const fs::path& repoDir, ChatterboxNanoOutputCapacity capacity) {
    std::set<std::string> needed = NanoNames::requiredModels(capacity);
    for (const auto file : NanoNames::auxFiles) needed.emplace(file);
    return ModelCache::incompleteFiles(repoDir, needed).empty();
}

void ensureChatterboxNanoAuxAssets(const fs::path& base, const fs::path& repoDir) {
    ChatterboxMLSupport::fetchMissingAuxFiles(base, repoDir, chatterboxNanoAuxFiles(),
                                              std::string(remotePath(Repo::chatterboxNano)), "chatterbox-nano",
                                              chatterboxNanoModelsLogger());
}

std::shared_ptr<coreml::MLModel> loadChatterboxNanoBundle(const fs::path& repoDir, std::string_view name) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    return coreml::MLModel::load(repoDir / std::string(name), configuration);
}

}  // namespace

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<fs::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : chatterboxNanoDefaultRoot();
    const fs::path repoDir = base / std::string(folderName(Repo::chatterboxNano));
    const AppLogger& logger = chatterboxNanoModelsLogger();
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    if (chatterboxNanoCacheComplete(repoDir, capacity)) {
        logger.info("Chatterbox Nano assets found in cache at " + repoDir.string());
    } else {
        logger.info("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
        const std::optional<std::string> variant =
            extended ? std::optional<std::string>(std::string(rawValue(capacity))) : std::nullopt;
        ModelHub::download(Repo::chatterboxNano, base, variant, {}, DownloadConfig::defaults(), progressHandler);
        ensureChatterboxNanoAuxAssets(base, repoDir);
    }

    ChatterboxNanoModels models;
    models.prefill = loadChatterboxNanoBundle(repoDir, NanoNames::prefillFile);
    models.decode = loadChatterboxNanoBundle(repoDir, NanoNames::decodeFile);
    models.flow = loadChatterboxNanoBundle(repoDir, extended ? NanoNames::flowFileExtended : NanoNames::flowFile);
    models.vocoder =
        loadChatterboxNanoBundle(repoDir, extended ? NanoNames::vocoderFileExtended : NanoNames::vocoderFile);
    models.capacity = capacity;

    auto aux = ChatterboxMLSupport::loadAuxWithRecovery(
        repoDir, chatterboxNanoAuxFiles(), logger, [&] { ensureChatterboxNanoAuxAssets(base, repoDir); },
        [&] {
            auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
                repoDir / std::string(NanoNames::vocabFile), repoDir / std::string(NanoNames::mergesFile),
                repoDir / std::string(NanoNames::addedTokensFile));
            auto tables = ChatterboxTables::loadNano(repoDir / std::string(NanoNames::tablesFile));
            auto voice = ChatterboxTables::loadVoice(repoDir / std::string(NanoNames::defaultVoiceFile));
            ChatterboxTables::validate(tables, voice);
            tokenizer->validate(tables.textEmb.rows);
            return std::make_tuple(std::move(tokenizer), std::move(tables), std::move(voice));
        });
    models.tokenizer = std::move(std::get<0>(aux));
    models.tables = std::move(std::get<1>(aux));
    models.voice = std::move(std::get<2>(aux));
    models.repoDir = repoDir;
    return models;
}

}  // namespace vocalith
