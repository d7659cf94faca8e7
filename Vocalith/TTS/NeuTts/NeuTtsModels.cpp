/*
 * Brings the model set onto disk and then loads it into memory. load() settles the base folder and
 * checks the needed files below it; if one is incomplete, it runs the repository download and then
 * fetches the speaker references that are still missing. The bundles and the tokenizer are loaded
 * last, because they are opened from the files those steps put in place. The references are only
 * made present here, not parsed.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <set>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// One relative path serves both below repoDir and in the remote repository, so the check in
// neededFiles() and the fetch name the same file.
std::string neuTtsReferencePath(std::string_view speaker) { return "samples/" + std::string(speaker) + ".json"; }

// Applies to one file the same completeness test that load() applies to the whole set.
bool neuTtsComplete(const fs::path& repoDir, const std::string& relative) {
    return ModelCache::incompleteFiles(repoDir, {relative}).empty();
}

void fetchNeuTtsReferences(const fs::path& base, const fs::path& repoDir) {
    const fs::path samples = repoDir / "samples";
    // A repository folder that links elsewhere would carry even the folder out of the models folder.
    if (!ModelCache::isPhysicallyInside(base, samples))
        throw fs::filesystem_error("refusing to write outside the models folder", samples,
                                   std::make_error_code(std::errc::operation_not_permitted));
    // The folder has to exist before a reference is written into it. An existing folder is no
    // error, and the link check above must stay ahead of this call.
    fs::create_directories(samples);
    for (const std::string_view speaker : NeuTtsConstants::speakers) {
        const std::string relative = neuTtsReferencePath(speaker);
        // Lets a later run resume: if the third of four references fails, the first two are
        // complete and the next run asks only for the other two.
        if (neuTtsComplete(repoDir, relative)) continue;
        const fs::path target = repoDir / relative;
        // A "samples" folder (or repository folder) that links elsewhere would carry the write
        // out of the models folder.
        if (!ModelCache::isPhysicallyInside(base, target))
            throw fs::filesystem_error("refusing to write outside the models folder", target,
                                       std::make_error_code(std::errc::operation_not_permitted));
        const auto url = ModelRegistry::resolveModel(std::string(remotePath(Repo::neuTts)), relative, "main");
        // Nothing longer can be read as a reference, so nothing longer is taken in.
        const auto body =
            AssetDownloader::fetchData(url, "neutts " + relative, HFClient::session(), NeuTtsModels::logger(), {},
                                       static_cast<std::int64_t>(HubFileKinds::speakerReference.maxBytes));
        // Reached only when the fetch has returned the body, so a failed fetch does not touch the
        // target.
        AssetDownloader::defaultDataWriter(body, target);
    }
}

std::shared_ptr<coreml::MLModel> loadNeuTtsBundle(const fs::path& repoDir, std::string_view name,
                                                  coreml::MLComputeUnits units) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return coreml::MLModel::load(repoDir / std::string(name), configuration);
}

}  // namespace

const AppLogger& NeuTtsModels::logger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

std::vector<std::string> NeuTtsModels::neededFiles() {
    const auto& bundles = ModelNames::NeuTts::requiredModels();
    std::vector<std::string> files(bundles.begin(), bundles.end());
    files.emplace_back(ModelNames::NeuTts::tokenizerFile);
    for (const std::string_view speaker : NeuTtsConstants::speakers) files.push_back(neuTtsReferencePath(speaker));
    return files;
}

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    fs::path base;
    // A given directory is used as it stands and is not created at this point; only the default
    // folder is.
    if (directory) {
        base = *directory;
    } else {
        base = TtsCacheDirectory::ensure() / "Models";
        fs::create_directories(base);
    }
    const fs::path repoDir = base / std::string(folderName(Repo::neuTts));

    const auto needed = neededFiles();
    // A single incomplete file is enough to take the download branch, while an empty list skips
    // both the hub and the reference fetch.
    const auto incomplete = ModelCache::incompleteFiles(repoDir, std::set<std::string>(needed.begin(), needed.end()));
    if (incomplete.empty()) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
        // Runs after the hub pass, so a reference that is complete by then is skipped. It lies
        // outside the cached branch, so a full cache starts no reference request.
        fetchNeuTtsReferences(base, repoDir);
    }

    // The set is filled as a local, so a throw from any bundle or from the tokenizer hands the
    // caller nothing half-loaded, and the shared pointers release what was already loaded.
    NeuTtsModels models;
    models.prefill = loadNeuTtsBundle(repoDir, ModelNames::NeuTts::prefillFile, coreml::MLComputeUnits::all);
    models.decode = loadNeuTtsBundle(repoDir, ModelNames::NeuTts::decodeFile, coreml::MLComputeUnits::cpuAndGPU);
    models.codec = loadNeuTtsBundle(repoDir, ModelNames::NeuTts::codecFile, coreml::MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer =
        std::make_shared<const NeuTtsBpeTokenizer>(repoDir / std::string(ModelNames::NeuTts::tokenizerFile));
    models.repoDir = repoDir;
    return models;
}

}  // namespace vocalith
