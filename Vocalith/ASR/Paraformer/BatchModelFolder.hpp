#pragma once
// What the Paraformer and SenseVoice model sets share: the models root, the folder of a
// repository in it, the completeness test, the fetch of a folder, loading one model from its
// compiled bundle or source package, and the token vocabulary.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vocalith::BatchModelFolder {

using Vocabulary = std::map<int64_t, std::string>;

// "Vocalith/Models" under Application Support (not created here).
std::filesystem::path modelsRootDirectory();
// The repository's name without "-coreml", inside `root`.
std::filesystem::path folderOf(Repo repo, const std::filesystem::path& root);
// No required file is incomplete by the model cache's rule.
bool modelsExist(const std::filesystem::path& folder, const std::set<std::string>& requiredFiles);

// The repository's folder: returned as it is when complete (logs "<engine> models already present
// at: <folder>"), otherwise (or always with `force`, after removing it) fetched from the hub.
std::filesystem::path download(Repo repo, const std::string& engine, const std::set<std::string>& requiredFiles,
                               const std::optional<std::string>& variant, bool force,
                               const DownloadProgressHandler& progressHandler, const AppLogger& logger);

// "<name>.mlmodelc", else "<name>.mlpackage" compiled now (the compiled copy is discarded once
// loaded), else ASRError::processingFailed("<engine> model not found: <name>").
std::shared_ptr<coreml::MLModel> loadModel(const std::string& engine, const std::string& name,
                                           const std::filesystem::path& folder,
                                           const coreml::MLModelConfiguration& configuration);

// "vocab.json": a JSON array of tokens indexed by id, or an object of decimal ids to tokens
// (other keys skipped). A missing, unreadable or oversized file raises the file system's error;
// anything else raises ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)").
Vocabulary loadVocabulary(const std::filesystem::path& folder);

}  // namespace vocalith::BatchModelFolder
