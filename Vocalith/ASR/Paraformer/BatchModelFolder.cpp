/*
 * Finds, fetches and opens model folders for the batch engines. The download step yields a folder,
 * and the model and vocabulary loaders then read from it; nothing else passes between them and no
 * state is kept. Whether a folder is complete is left to the model cache, and the transfer itself
 * to the hub.
 */
#include "Vocalith/ASR/Paraformer/BatchModelFolder.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

namespace vocalith::BatchModelFolder {
namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path folderOf(Repo repo, const fs::path& root) {
    std::string folder(name(repo));
    constexpr std::string_view suffix = "-coreml";
    // Only a trailing suffix is removed: "abc-coreml" becomes "abc", while "coreml-abc" stays as
    // it is.
    if (folder.ends_with(suffix)) folder.erase(folder.size() - suffix.size());
    return root / folder;
}

bool modelsExist(const fs::path& folder, const std::set<std::string>& requiredFiles) {
    return ModelCache::incompleteFiles(folder, requiredFiles).empty();
}

fs::path download(Repo repo, const std::string& engine, const std::set<std::string>& requiredFiles,
                  const std::optional<std::string>& variant, bool force, const DownloadProgressHandler& progressHandler,
                  const AppLogger& logger) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = folderOf(repo, root);
    // A forced download skips the completeness test, so even a complete folder is fetched again.
    if (force) {
        try {
            ModelCache::removeForForcedDownload(root, folder.filename().string());
        } catch (const std::exception&) {
            // What could not be removed is fetched over.
        }
    } else if (modelsExist(folder, requiredFiles)) {
        logger.info(engine + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + engine + " models from HuggingFace...");
    // The hub receives the root and not the folder, so it must place the repository under the same
    // name that folderOf derives, or the returned path would point elsewhere.
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    logger.info("Successfully downloaded " + engine + " models");
    return folder;
}

std::shared_ptr<coreml::MLModel> loadModel(const std::string& engine, const std::string& name, const fs::path& folder,
                                           const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (fs::exists(package, error)) {
        // The parent folder of this result is deleted below, so the code relies on the compiler
        // writing into a temporary folder of its own.
        const fs::path built = coreml::MLModel::compileModel(package);
        // The compiler's temporary folder is ours to clear; the loaded model keeps what it read.
        struct Discard {
            fs::path folder;
            // Runs once the load has returned or thrown, so the folder is cleared in both cases.
            // The error code keeps the destructor from throwing; at worst the folder stays behind.
            ~Discard() {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        } discard{built.parent_path()};
        return coreml::MLModel::load(built, configuration);
    }
    throw ASRError::processingFailed(engine + " model not found: " + name);
}

Vocabulary loadVocabulary(const fs::path& folder) {
    const auto refuse = [] {
        return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
    };
    Vocabulary vocabulary;
    // Shared by both tables and the final test, so a token that is not a string refuses the file
    // in either shape.
    bool allStrings = true;
    // One table for each accepted shape: ["a", "b"] gives 0 → a and 1 → b, while {"5": "x"} gives
    // 5 → x.
    const HubJsonTable tables[] = {
        stoppingAtNonString(pieceListTable(vocabulary, allStrings), allStrings, refuse),
        stoppingAtNonString(idKeyedPieceTable(vocabulary, allStrings, /*laterKeyWins=*/false,
                                              [](const std::string& key) { return decimalInteger(key); }),
                            allStrings, refuse),
    };
    nlohmann::json rest;
    try {
        rest = readHubJson(folder / "vocab.json", HubFileKinds::batchVocabulary, tables);
    } catch (const HubFileError& error) {
        // The reader's own reason is kept in the message, whereas a JSON syntax error gets the
        // general one.
        throw ASRError::processingFailed(std::string("Failed to parse vocab.json: ") + error.what());
    } catch (const nlohmann::json::parse_error&) {
        throw refuse();
    }
    // A bare number or string is valid JSON but fits neither table, so it is refused here. An
    // empty array or object is accepted and gives an empty vocabulary.
    if ((!rest.is_array() && !rest.is_object()) || !allStrings) throw refuse();
    return vocabulary;
}

}  // namespace vocalith::BatchModelFolder
