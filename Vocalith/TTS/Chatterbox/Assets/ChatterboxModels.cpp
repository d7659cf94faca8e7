#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"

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

const AppLogger& chatterboxModelsLogger() {
    static const AppLogger logger("ChatterboxModels");
    return logger;
}

std::vector<std::string> chatterboxAuxFiles() {
    return {ModelNames::Chatterbox::auxFiles.begin(), ModelNames::Chatterbox::auxFiles.end()};
}

fs::path chatterboxDefaultRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

// Complete, not merely present: a bundle an interrupted download left without its last files, or
// with a ".partial" inside, sends the set back to the hub rather than being trusted for ever.
bool chatterboxCacheComplete(const fs::path& repoDir) {
    std::set<std::string> needed = ModelNames::Chatterbox::requiredModels();
    for (const auto file : ModelNames::Chatterbox::auxFiles) needed.emplace(file);
    return ModelCache::incompleteFiles(repoDir, needed).empty();
}

void ensureChatterboxAuxAssets(const fs::path& base, const fs::path& repoDir) {
    ChatterboxMLSupport::fetchMissingAuxFiles(base, repoDir, chatterboxAuxFiles(),
                                              std::string(remotePath(Repo::chatterbox)), "chatterbox",
                                              chatterboxModelsLogger());
}

std::shared_ptr<coreml::MLModel> loadChatterboxBundle(const fs::path& repoDir, std::string_view name) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    return coreml::MLModel::load(repoDir / std::string(name), configuration);
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : chatterboxDefaultRoot();
    const fs::path repoDir = base / std::string(folderName(Repo::chatterbox));
    const AppLogger& logger = chatterboxModelsLogger();
    if (chatterboxCacheComplete(repoDir)) {
        logger.info("Chatterbox assets found in cache at " + repoDir.string());
    } else {
        logger.info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::chatterbox, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
        ensureChatterboxAuxAssets(base, repoDir);
    }

    ChatterboxModels models;
    models.prefill = loadChatterboxBundle(repoDir, ModelNames::Chatterbox::prefillFile);
    models.decode = loadChatterboxBundle(repoDir, ModelNames::Chatterbox::decodeFile);
    models.flow = loadChatterboxBundle(repoDir, ModelNames::Chatterbox::flowFile);
    models.vocoder = loadChatterboxBundle(repoDir, ModelNames::Chatterbox::vocoderFile);

    auto aux = ChatterboxMLSupport::loadAuxWithRecovery(
        repoDir, chatterboxAuxFiles(), logger, [&] { ensureChatterboxAuxAssets(base, repoDir); },
        [&] {
            auto tokenizer = std::make_shared<const ChatterboxTokenizer>(
                repoDir / std::string(ModelNames::Chatterbox::tokenizerFile));
            auto tables = ChatterboxTables::load(repoDir / std::string(ModelNames::Chatterbox::tablesFile));
            auto voice = ChatterboxTables::loadVoice(repoDir / std::string(ModelNames::Chatterbox::defaultVoiceFile));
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
