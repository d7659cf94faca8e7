/*
 * Decides whether a small pack's folder is complete on disk and fetches the pack's repository
 * folder when it is not. `ensurePack` drives it: it builds the folder path, lets
 * `smallPackComplete` judge it, and on a miss hands the hub `shouldSkipAsset` as its filter. The
 * required-file list and that filter have to agree, because a required file that the filter skips
 * would leave the pack incomplete after every download. No state is kept between calls beyond
 * fixed statics.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDownloader.hpp"

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <set>

namespace vocalith::PocketTtsSmallDownloader {
namespace {

namespace fs = std::filesystem;

// The two compiled models a pack runs; every other compiled model in its folder is left on the hub.
constexpr std::string_view kSmallPackStateModel = "pocket_state.mlmodelc";
constexpr std::string_view kSmallPackMimiDecoder = "mimi_decoder.mlmodelc";

const AppLogger& smallDownloaderLogger() {
    static const AppLogger logger("PocketTtsSmallDownloader");
    return logger;
}

// Empty pieces are dropped, so "a//b/" gives {"a", "b"} and both "" and "/" give an empty list.
std::vector<std::string> smallPackPathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Complete as the model cache judges it: each compiled model a folder with "coremldata.bin" and no
// ".partial" file inside, every other file present. A download cut short is finished, not trusted.
bool smallPackComplete(const fs::path& folder, PocketTtsSmallModel model) {
    // With the error code overload a failed lookup counts as "no folder" and leads to a download
    // instead of an exception.
    std::error_code error;
    if (!fs::is_directory(folder, error)) return false;
    // The bundle names stand beside the files inside them, so each compiled model is judged as a
    // whole folder and not only by its listed files.
    std::set<std::string> names{std::string(kSmallPackStateModel), std::string(kSmallPackMimiDecoder)};
    for (const auto& file : requiredFiles(model)) names.insert(file);
    return ModelCache::incompleteFiles(folder, names).empty();
}

}  // namespace

const std::vector<std::string>& requiredFiles() {
    static const std::vector<std::string> files{
        std::string(kSmallPackStateModel) + "/coremldata.bin",
        std::string(kSmallPackStateModel) + "/model.mil",
        std::string(kSmallPackMimiDecoder) + "/coremldata.bin",
        std::string(kSmallPackMimiDecoder) + "/model.mil",
        "arch.json",
        "pocket_state.json",
        "constants_bin/tokenizer.model",
        "constants_bin/text_embed_table.bin",
    };
    return files;
}

// Works on a copy, since `requiredFiles()` returns a reference to one list shared by the whole
// process.
std::vector<std::string> requiredFiles(PocketTtsSmallModel model) {
    auto files = requiredFiles();
    files.push_back("constants_bin/" + std::string(defaultVoice(model)) + ".safetensors");
    return files;
}

// `ensurePack` spells out the same path in two steps; a change to one has to be made in the other.
fs::path packFolder(const fs::path& root, PocketTtsSmallModel model) {
    return root / "Models" / std::string(folderName(Repo::pocketTts)) / repoSubdirectory(model);
}

bool shouldSkipAsset(const std::string& path) {
    const auto parts = smallPackPathComponents(path);
    const std::string name = parts.empty() ? path : parts.back();
    if (name == ".DS_Store" || name.ends_with(".wav")) return true;
    for (const auto& part : parts)
        if (part.ends_with(".mlpackage")) return true;
    // The outermost compiled model in the path decides: "other.mlmodelc/model.mil" is skipped,
    // while "pocket_state.mlmodelc/model.mil" leaves the loop and goes on to the checks below.
    for (const auto& part : parts) {
        if (part.ends_with(".mlmodelc")) {
            if (part != kSmallPackStateModel && part != kSmallPackMimiDecoder) return true;
            break;
        }
    }
    // Whole components are compared, so the required "constants_bin" folder is not caught here.
    for (const auto& part : parts)
        if (part == "constants") return true;
    return name == "manifest.json";
}

fs::path ensurePack(PocketTtsSmallModel model, const std::optional<fs::path>& directory,
                    const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
    const fs::path repository = root / "Models" / std::string(folderName(Repo::pocketTts));
    const fs::path pack = repository / repoSubdirectory(model);
    const std::string name(rawValue(model));
    if (smallPackComplete(pack, model)) {
        smallDownloaderLogger().info("PocketTTS " + name + " pack found in cache");
        return pack;
    }
    smallDownloaderLogger().info("Downloading PocketTTS " + name + " pack (" + repoSubdirectory(model) + ")...");
    // The hub is given the repository folder and the sub-directory separately, not the finished
    // pack path.
    ModelHub::downloadSubdirectory(Repo::pocketTts, repoSubdirectory(model), repository, DownloadConfig::defaults(),
                                   progressHandler, shouldSkipAsset);
    return pack;
}

}  // namespace vocalith::PocketTtsSmallDownloader
