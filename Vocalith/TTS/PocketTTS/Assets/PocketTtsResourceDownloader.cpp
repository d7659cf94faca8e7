/*
 * Brings PocketTTS model packs and their small side files into a local model cache and hands back
 * paths, or for a voice the loaded data. A language pack comes down as a folder through ModelHub
 * with a filter, while single files go through one shared helper that checks the bytes before
 * storing them. Whatever is already on disk is left in place and used, so repeated calls cost
 * little. Required models, side files and voices raise errors at different strengths: some
 * failures stop the caller, others are logged and the pack is still returned. Voices are fetched
 * into a pack folder that must already exist, so the pack comes first.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "platform/host/Random.hpp"

#include <fstream>
#include <functional>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// Built on first use and then shared, so the logger does not depend on the order in which static
// objects of different source files are initialised.
const AppLogger& downloaderLogger() {
    static const AppLogger logger("PocketTtsResourceDownloader");
    return logger;
}

// Text for the log lines of ensureModels; any value other than int8 reads as "fp16".
std::string precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

// Looks at the entry itself without following links, so a link counts as present even when its
// target is gone. The error_code overload keeps a failed lookup from throwing.
bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Writes only where the path, links resolved, stays inside the cache root: a pack folder that is a link
// elsewhere would otherwise have files written outside the cache.
void requireInsideCache(const fs::path& cacheRoot, const fs::path& path) {
    if (!ModelCache::isPhysicallyInside(cacheRoot, path)) {
        throw fs::filesystem_error("PocketTTS refuses to write outside the model cache", path,
                                   std::make_error_code(std::errc::operation_not_permitted));
    }
}

// Exact match, not a minimum: one byte more or less throws invalidSize. The expected and actual
// numbers in that error are bytes here, whereas the float table readers of
// PocketTtsConstantsLoader report counts of values.
void checkSize(const platform::net::Data& data, std::size_t bytes, const std::string& name) {
    if (data.size() != bytes) {
        throw PocketTtsLoadError::invalidSize(name, static_cast<std::int64_t>(bytes),
                                              static_cast<std::int64_t>(data.size()));
    }
}

// One file to fetch on its own: where it is stored, where it comes from and how its bytes are
// judged.
struct SideFile {
    fs::path file;
    std::string remotePath;   // from the repository's top
    std::string description;  // names the fetch in errors and logs
    // When false, fetchSideFile neither creates nor checks the parent folder by itself, and a
    // missing folder makes the write fail.
    bool createFolder = true;
    // Runs on the downloaded bytes before anything is written and refuses them by throwing; an
    // empty function means no check.
    std::function<void(const platform::net::Data&)> check;
};

// Fetches the file when it is missing; the bytes written, or none when it was there.
std::optional<std::size_t> fetchSideFile(const fs::path& cacheRoot, const SideFile& side) {
    // Presence alone decides, and the content of a stored file is not looked at again here. That
    // is why the bytes must pass the check before they may take the final name.
    if (fileExists(side.file)) return std::nullopt;
    // The asset downloader has no offline switch of its own.
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + side.description + ")");
    // The folder is judged before it is created, because create_directories would otherwise follow
    // a link and make folders outside the cache.
    if (side.createFolder) {
        requireInsideCache(cacheRoot, side.file.parent_path());
        fs::create_directories(side.file.parent_path());
    }
    // Judged again on the full path, now that the parent folder is in place; this also covers the
    // case where no folder was to be created.
    requireInsideCache(cacheRoot, side.file);
    const auto url = ModelRegistry::resolveModel(std::string(remotePath(Repo::pocketTts)), side.remotePath, "main");
    const auto data = AssetDownloader::fetchData(url, side.description, HFClient::session(), downloaderLogger());
    // A refusal leaves here as an exception with nothing written, so the next call finds the file
    // missing and fetches again.
    if (side.check) side.check(data);
    // The temporary file sits in the target's own folder so that the rename stays within one file
    // system, and its random name keeps two simultaneous fetches from writing into the same file.
    const fs::path partial = side.file.parent_path() / (".download-" + platform::uuidString());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Closing before the test matters: buffered bytes may reach the disk only now, so a full
        // disk can show up here and not in write().
        out.close();
        if (!out) {
            // Cleanup errors are dropped so that the caller sees the write failure, not a second
            // error from the removal.
            std::error_code ignored;
            fs::remove(partial, ignored);
            throw fs::filesystem_error("Cannot write " + side.file.filename().string(), partial,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code error;
    // The final name appears only with the complete content behind it; a run that breaks off
    // earlier leaves at most a ".download-" file, which fileExists does not take for the real one.
    fs::rename(partial, side.file, error);
    if (error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw fs::filesystem_error("Cannot store " + side.file.filename().string(), side.file, error);
    }
    return data.size();
}

// Decides whether ensureModels looks after the projection files: for English whatever its layer
// count, and for other languages only with 24 transformer layers.
bool getsProjectionFiles(PocketTtsLanguage language) {
    return language == PocketTtsLanguage::english || transformerLayers(language) == 24;
}

// Deletes the step model of the precision that is not kept: with fp16 kept the V2 file goes,
// otherwise the plain step file. Switching precision back therefore means downloading that model
// again. A failed removal is only logged, since the pack works with the extra bundle lying there.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    const std::string name = keeping == PocketTtsPrecision::fp16 ? std::string(ModelNames::PocketTTS::flowlmStepV2File)
                                                                 : std::string(ModelNames::PocketTTS::flowlmStepFile());
    const fs::path path = languageRoot / name;
    if (!fileExists(path)) return;
    std::error_code error;
    // Removes a whole tree, as a compiled model bundle is a folder.
    fs::remove_all(path, error);
    if (error) {
        downloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " + error.message());
    } else {
        downloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
    }
}

// Adds the file to a pack that is already on disk without it. Errors pass to ensureModels, which
// decides which of them matter.
void ensureBosBeforeVoice(const fs::path& cacheRoot, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string lang(rawValue(language));
    const fs::path file = languageRoot / "constants_bin" / "bos_before_voice.bin";
    // fetchSideFile tests this too; asking here first keeps the backfill message out of the log
    // when there is nothing to do.
    if (fileExists(file)) return;
    downloaderLogger().info("Backfilling bos_before_voice.bin for cached " + lang + " pack...");
    const auto written =
        fetchSideFile(cacheRoot, {file, repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin",
                                  "bos_before_voice.bin (" + lang + ")", true, [](const platform::net::Data& data) {
                                      checkSize(data, PocketTtsSideFileSizes::bosBeforeVoiceBytes, "bos_before_voice");
                                  }});
    if (written) downloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(*written) + " bytes)");
}

// Both projection files have the same byte size, so they share this check and differ only in the
// name the error shows.
void checkProjection(const platform::net::Data& data, const std::string& name) {
    checkSize(data, PocketTtsSideFileSizes::projectionBytes, name);
}

// Best effort: a failed fetch ends as a debug line, and ensureModels still returns the pack.
void ensureSpeakerProjWeight(const fs::path& cacheRoot, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string lang(rawValue(language));
    const std::string name(ModelNames::PocketTTS::speakerProjWeightFile);
    try {
        const auto written =
            fetchSideFile(cacheRoot, {languageRoot / "constants_bin" / name,
                                      repoSubdirectory(language) + "/constants_bin/" + name, name + " (" + lang + ")",
                                      true, [&](const platform::net::Data& data) { checkProjection(data, name); }});
        if (written) {
            downloaderLogger().info("Backfilled " + name + " for " + lang + " (" + std::to_string(*written) +
                                    " bytes)");
        }
    } catch (...) {
        downloaderLogger().debug("No " + name + " for " + lang + " (" + localizedDescription(std::current_exception()) +
                                 "); voice cloning there is unaffected or unsupported.");
    }
}

// Like the speaker projection, a failure here does not stop the pack from being returned, but it
// is logged as a warning. The file lies at the top of the repository folder, so one copy serves
// all languages and its remote path is the bare name.
void tryEnsureEncoderRecoverPinv(const fs::path& cacheRoot, const fs::path& repoDir) {
    const std::string name(ModelNames::PocketTTS::encoderRecoverPinvFile);
    try {
        if (fileExists(repoDir / name)) return;
        downloaderLogger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
        const auto written = fetchSideFile(
            cacheRoot,
            {repoDir / name, name, name, true, [&](const platform::net::Data& data) { checkProjection(data, name); }});
        if (written) downloaderLogger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(*written) + " bytes)");
    } catch (...) {
        downloaderLogger().warning(
            "Failed to fetch encoder_recover_pinv.bin: " + localizedDescription(std::current_exception()) +
            ". Non-English live voice cloning will not re-project correctly until it is "
            "available; other paths are unaffected.");
    }
}

}  // namespace

namespace PocketTtsResourceDownloader {

// A given directory is used as it stands; only without one is the default cache folder asked for.
fs::path cacheRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure();
}

fs::path repositoryFolder(const fs::path& root) { return root / "Models" / std::string(folderName(Repo::pocketTts)); }

fs::path languageRoot(const fs::path& root, PocketTtsLanguage language) {
    return repositoryFolder(root) / repoSubdirectory(language);
}

// True for paths the pack download should leave out. With "x.mlmodelc" as the only required name,
// "pack/x.mlmodelc/data.bin" is kept and "pack/y.mlmodelc/data.bin" is skipped, because the
// bundle's folder name decides for the files inside it.
bool shouldSkipAsset(const std::string& path, const std::set<std::string>& required) {
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // The second test catches files inside a package, whose own last part does not carry the
    // suffix.
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string::npos) return true;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Using <= lets a path ending in "/" finish cleanly: for "a/" the second round starts at 2,
    // finds an empty part, drops it and stops.
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const auto& part : parts) {
        if (part.ends_with(".mlmodelc")) {
            if (!required.contains(part)) return true;
            // Only the outermost bundle is looked up; names nested inside a required bundle are
            // not compared with the set.
            break;
        }
    }
    for (const auto& part : parts) {
        // Compares whole parts, so "pack/constants/a.bin" is skipped while
        // "pack/constants_bin/a.bin" is kept.
        if (part == "constants") return true;
    }
    return false;
}

// Returns the language folder once the required models are in place. A complete pack is only
// topped up with missing side files, where failures other than a cancelled backfill of
// bos_before_voice.bin are tolerated; an incomplete one goes through the download, whose errors
// reach the caller.
fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path repoDir = repositoryFolder(root);
    const fs::path langRoot = languageRoot(root, language);
    const std::string lang(rawValue(language));
    const std::string prec = precisionName(precision);
    const auto required = ModelNames::PocketTTS::requiredModels(precision, placement);
    // Comes before both branches, because the cached one also deletes and writes below this
    // folder.
    requireInsideCache(root, langRoot / "constants_bin");

    // Complete, not merely present: an interrupted download left bundles that must be finished.
    const bool cached = fs::exists(langRoot) && [&] {
        std::set<std::string> paths;
        // incompleteFiles gets names relative to the repository folder, so each model name is
        // prefixed with the language's subfolder.
        for (const auto& name : required) paths.insert(repoSubdirectory(language) + "/" + name);
        return ModelCache::incompleteFiles(repoDir, paths).empty();
    }();
    if (cached) {
        downloaderLogger().info("PocketTTS " + lang + " (" + prec + ") models found in cache");
        removeUnusedFlowlmVariant(langRoot, precision);
        try {
            ensureBosBeforeVoice(root, language, langRoot);
        } catch (...) {
            const auto error = std::current_exception();
            // A cancelled call must end as cancelled; any other failure leaves a usable pack and
            // becomes a warning.
            if (RetryPolicy::isCancellation(error)) throw;
            downloaderLogger().warning("Failed to backfill bos_before_voice.bin for " + lang + ": " +
                                       localizedDescription(error) +
                                       ". Cloned-voice v1 prefill will fail until this file is available; shipped "
                                       "snapshot voices are unaffected.");
        }
        if (!getsProjectionFiles(language)) return langRoot;
        ensureSpeakerProjWeight(root, language, langRoot);
        tryEnsureEncoderRecoverPinv(root, repoDir);
        return langRoot;
    }

    downloaderLogger().info("Downloading PocketTTS " + lang + " (" + prec + ") language pack from HuggingFace (" +
                            repoSubdirectory(language) + ")...");
    ModelHub::downloadSubdirectory(Repo::pocketTts, repoSubdirectory(language), repoDir, DownloadConfig::defaults(),
                                   progressHandler,
                                   [&](const std::string& path) { return shouldSkipAsset(path, required); });
    // The filter keeps the other precision out of this download, but an earlier one may have left
    // it on disk.
    removeUnusedFlowlmVariant(langRoot, precision);
    if (placement == PocketTtsModelPlacement::aneState) {
        const fs::path state = langRoot / std::string(ModelNames::PocketTTS::pocketStateFile);
        // The download can finish without this bundle, so its presence is tested separately and
        // the error names the place where it is expected.
        if (!fileExists(state)) {
            throw PocketTTSError::modelNotFound(
                "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                "Install the Trial 23 multifunction artifact (quillon bench_pipeline_mlstate.py, "
                "pocket_flowlm_mf_state.mlmodelc) at " +
                state.string() + ".");
        }
    }
    if (!getsProjectionFiles(language)) return langRoot;
    // The files in constants_bin belong to the language folder just downloaded; this one lies
    // outside it and needs its own fetch.
    tryEnsureEncoderRecoverPinv(root, repoDir);
    return langRoot;
}

// The encoder at the top of the repository folder, shared by the languages. Unlike
// ensurePackMimiEncoder it reports failure by throwing, since there is no further encoder to fall
// back to here.
fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path root = cacheRoot(directory);
    const fs::path repoDir = repositoryFolder(root);
    const fs::path bundle = repoDir / std::string(ModelNames::PocketTTS::mimiEncoderFile);
    if (fileExists(bundle)) {
        downloaderLogger().info("Mimi encoder found in cache");
        return bundle;
    }
    requireInsideCache(root, bundle);
    fs::create_directories(repoDir);
    downloaderLogger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::downloadSubdirectory(Repo::pocketTts, std::string(ModelNames::PocketTTS::mimiEncoderFile), repoDir);
    if (fileExists(bundle)) return bundle;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

// Returns nothing when the language's own encoder cannot be had, which tells the caller to use the
// shared one. Even a path refused by requireInsideCache ends that way; only cancellation is
// thrown.
std::optional<fs::path> ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<fs::path>& directory) {
    const std::string lang(rawValue(language));
    try {
        const fs::path root = cacheRoot(directory);
        const fs::path repoDir = repositoryFolder(root);
        const std::string remote =
            repoSubdirectory(language) + "/" + std::string(ModelNames::PocketTTS::mimiEncoderV3File);
        const fs::path bundle = repoDir / remote;
        // Evaluated afresh at every call, so the same test serves before the download, after it
        // and after the retry.
        const auto complete = [&] { return ModelCache::incompleteFiles(repoDir, {remote}).empty(); };
        if (complete()) return bundle;
        requireInsideCache(root, bundle);
        fs::create_directories(repoDir);
        downloaderLogger().info("Downloading per-language Mimi encoder for " + lang + " voice cloning...");
        ModelHub::downloadSubdirectory(Repo::pocketTts, remote, repoDir);
        if (!complete()) {
            downloaderLogger().warning("Per-language Mimi encoder bundle for " + lang +
                                       " is corrupt after resume; clearing and re-downloading once...");
            std::error_code ignored;
            // Clearing first makes the second attempt start from nothing instead of building on
            // damaged files. A failed removal is ignored, as the completeness test below has the
            // last word.
            fs::remove_all(bundle, ignored);
            ModelHub::downloadSubdirectory(Repo::pocketTts, remote, repoDir);
        }
        if (complete()) return bundle;
        downloaderLogger().warning("Per-language Mimi encoder unavailable or incomplete for " + lang +
                                   "; falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    } catch (...) {
        const auto error = std::current_exception();
        if (RetryPolicy::isCancellation(error)) throw;
        downloaderLogger().warning("Failed to fetch per-language Mimi encoder for " + lang + ": " +
                                   localizedDescription(error) +
                                   ". Falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    }
}

// The cleaned name is used for the local file, the remote path and the load alike, so the raw text
// appears only in the error message. The pack folder must exist already, since createFolder is
// false.
PocketTtsVoiceData ensureVoice(const std::string& voiceName, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string name = PocketTtsConstantsLoader::sanitizedVoiceName(voiceName);
    // A name such as "../" has no character that survives the cleaning, and would otherwise stand
    // for a file called just ".safetensors".
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voiceName);
    const fs::path file = languageRoot / "constants_bin" / (name + ".safetensors");
    if (!fileExists(file)) {
        const std::string lang(rawValue(language));
        downloaderLogger().info("Downloading voice '" + name + "' for " + lang + " from HuggingFace (" + name +
                                ".safetensors)...");
        // The repository folder is two levels above the language root; nothing is written outside it.
        const fs::path root = languageRoot.parent_path().parent_path();
        // The parse serves as the check and its result is dropped: a reply that is not a voice
        // file throws before it is stored.
        const auto written = fetchSideFile(
            root, {file, repoSubdirectory(language) + "/constants_bin/" + name + ".safetensors",
                   name + " voice prompt (" + lang + ")", false,
                   [&](const platform::net::Data& data) { PocketTtsConstantsLoader::parseVoiceSnapshot(data, name); }});
        if (written) {
            downloaderLogger().info("Downloaded voice '" + name + "' (" + std::to_string(*written / 1024) + " KB)");
        }
    }
    return PocketTtsConstantsLoader::loadVoice(name, languageRoot);
}

}  // namespace PocketTtsResourceDownloader

}  // namespace vocalith
