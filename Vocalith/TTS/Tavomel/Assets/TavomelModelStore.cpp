/*
 * Finds or downloads the Tavomel files, loads two CoreML models and a vocabulary from them, and
 * hands these out to callers. Loading runs in a fixed order: compute units are checked, the folder
 * is completed, then the text model, the acoustic model and the vocabulary follow. Slow work
 * happens outside the mutex, which guards only the reads and writes of the three loaded parts.
 * Accessors throw notInitialized until the part they need is there, and unloading returns the
 * store to that state.
 */
#include "Vocalith/TTS/Tavomel/Assets/TavomelModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

const AppLogger& tavomelStoreLogger() {
    static const AppLogger logger("TavomelModelStore");
    return logger;
}

}  // namespace

TavomelModelStore::TavomelModelStore(TavomelVersion version, TavomelVariant variant, std::optional<fs::path> directory,
                                     MLComputeUnits computeUnits)
    : version_(version), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

// The default branch also names cpuAndNeuralEngine, so a value not listed here gets that name too.
std::string TavomelModelStore::computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        default: return "cpuAndNeuralEngine";
    }
}

// create_directories accepts a folder that already exists, so repeated calls do no harm.
fs::path TavomelModelStore::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

// A given directory is the root that holds repository folders, not the model folder itself; the
// repository's folder name is appended in both cases.
fs::path TavomelModelStore::ensureModels(std::stop_token stop) const {
    const fs::path root = directory_ ? *directory_ : defaultCacheRoot();
    const Repo repo = TavomelVariants::repo(variant_, version_);
    const fs::path folder = root / std::string(folderName(repo));
    // Complete, not merely present: an interrupted download is finished instead of trusted for ever.
    if (ModelCache::incompleteFiles(folder, ModelNames::Tavomel::requiredModels()).empty()) return folder;
    tavomelStoreLogger().info("Downloading Tavomel " + std::string(TavomelVersions::rawValue(version_)) + " " +
                              std::string(TavomelVariants::rawValue(variant_)) +
                              " CoreML models from HuggingFace\u2026");
    try {
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults(), {}, std::nullopt, stop);
    } catch (...) {
        // Cancellation is passed on unchanged so a caller can tell a requested stop from a failed
        // download. Other exceptions become downloadFailed with their description.
        if (platform::isCancellationError(std::current_exception())) throw;
        throw TavomelError::downloadFailed(localizedDescription(std::current_exception()));
    }
    return folder;
}

// Returns early only when all three parts are present. Each part is stored as soon as it is
// loaded, so a failure part way keeps the earlier ones, and the next call loads the whole set
// again.
void TavomelModelStore::loadIfNeeded(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (textModel_ && acousticModel_ && vocab_) return;
    }
    // Checked before ensureModels(), so an unsupported choice fails without starting a download.
    // Only cpuOnly and cpuAndNeuralEngine go on.
    switch (computeUnits_) {
        case MLComputeUnits::cpuOnly:
        case MLComputeUnits::cpuAndNeuralEngine: break;
        case MLComputeUnits::cpuAndGPU: throw TavomelError::unsupportedComputeUnits("cpuAndGPU");
        case MLComputeUnits::all: throw TavomelError::unsupportedComputeUnits("all");
        default: throw TavomelError::unsupportedComputeUnits("unknown");
    }
    // The stop token goes to the download step only; the model loads below do not look at it.
    const fs::path folder = ensureModels(std::move(stop));
    // Loaded into a local first, so the mutex is held just for the move into the field.
    auto text = loadModel(folder, std::string(ModelNames::Tavomel::textFile));
    {
        std::lock_guard lock(mutex_);
        textModel_ = std::move(text);
    }
    auto acoustic = loadModel(folder, std::string(ModelNames::Tavomel::acousticFile));
    {
        std::lock_guard lock(mutex_);
        acousticModel_ = std::move(acoustic);
    }
    std::shared_ptr<const KokoroAneVocab> vocab;
    // A vocabulary that is absent and one that cannot be parsed both end as modelFileNotFound,
    // with the reason after "vocab.json: ".
    try {
        vocab = std::make_shared<const KokoroAneVocab>(
            KokoroAneVocab::load(folder / std::string(ModelNames::Tavomel::vocabFile)));
    } catch (...) {
        throw TavomelError::modelFileNotFound("vocab.json: " + localizedDescription(std::current_exception()));
    }
    {
        std::lock_guard lock(mutex_);
        vocab_ = std::move(vocab);
    }
    tavomelStoreLogger().info("Tavomel " + std::string(TavomelVersions::rawValue(version_)) + " " +
                              std::string(TavomelVariants::rawValue(variant_)) + " loaded from " + folder.string() +
                              " (" + computeUnitsName(computeUnits_) + ")");
}

// Both models are taken under one lock, so unload() cannot clear one between the two reads. The
// vocabulary is not required here.
TavomelModelStore::Models TavomelModelStore::models() const {
    std::lock_guard lock(mutex_);
    if (!textModel_ || !acousticModel_) throw TavomelError::notInitialized();
    return {textModel_, acousticModel_};
}

// The shared pointer keeps the vocabulary alive for its holder after unload().
std::shared_ptr<const KokoroAneVocab> TavomelModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw TavomelError::notInitialized();
    return vocab_;
}

// Clears the three parts in one locked section; the files stay on disk, so a later loadIfNeeded()
// can use them again.
void TavomelModelStore::unload() {
    std::lock_guard lock(mutex_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
}

// With an error code, exists() returns false instead of throwing, so a path that cannot be
// examined counts as not found. A file that exists but fails to load with a standard exception is
// reported as corruptedModel.
TavomelModelStore::Model TavomelModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path url = repoDir / fileName;
    std::error_code ec;
    if (!fs::exists(url, ec)) throw TavomelError::modelFileNotFound(fileName);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    try {
        return coreml::MLModel::load(url, configuration);
    } catch (const std::exception& error) {
        throw TavomelError::corruptedModel(fileName, error.what());
    }
}

}  // namespace vocalith
