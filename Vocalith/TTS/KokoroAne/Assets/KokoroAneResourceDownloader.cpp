/*
 * Works out where an asset belongs, takes what is already there and otherwise fetches it into that
 * place. Single files go through a containment check, an offline check, a capped fetch and a
 * write; model packs and neural G2P bundles go through the shared migration coordinator, which
 * holds the folder's lock while it fills. Some entry points throw when an asset cannot be had,
 * while those returning an optional log the reason, give an empty result and let only a
 * cancellation through. The disk is the only memory between calls, so a call that failed halfway
 * goes on from the files it left.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

namespace vocalith::KokoroAneResourceDownloader {
namespace fs = std::filesystem;
using platform::net::Data;

namespace {

// A branch name, not a fixed commit: files fetched at different times may come from different
// states of the repository, and a file already cached is not compared with the branch again.
const std::string kDownloaderRevision = "main";

// Soft paths give up quietly on every failure but a cancellation, which goes to the caller as the
// platform's cancellation error whatever layer noticed it.
void downloaderRethrowCancellation(const std::exception_ptr& error) {
    // Must be called from a catch block that swallows errors. An error the platform already knows
    // as a cancellation keeps its own type and content; one that only the retry layer recognises
    // is replaced by the platform's error. For anything else the function returns, and the caller
    // goes on with its fallback.
    if (platform::isCancellationError(error)) std::rethrow_exception(error);
    if (RetryPolicy::isCancellation(error)) throw platform::CancellationError();
}

// Looks at the entry itself without following a final symbolic link, so a link whose target is
// gone still counts as present. A failed lookup yields false instead of throwing. Neither size nor
// content is judged: an empty file or a folder of that name is present too.
bool downloaderExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whole kilobytes, rounded down, for log lines: 522,240 bytes give "510" and 1,023 bytes give "0".
std::string downloaderKB(std::size_t bytes) { return std::to_string(bytes / 1024); }

// The models folder a pack folder lies in, for the containment of writes.
fs::path downloaderModelsRoot(const fs::path& repoDirectory, KokoroAneVariant variant) {
    // Works back from the pack folder, because the voice pack, Mandarin and Japanese functions are
    // handed only that folder. The variant must match it, as the pack's folder name is passed
    // along to find the root.
    return ModelCache::modelsRoot(repoDirectory, std::string(folderName(repo(variant))));
}

// Throws a filesystem_error and not a download error. ensureVoicePack relies on that type to tell
// a refused or failed write from a voice that could not be fetched.
void downloaderRequireInside(const fs::path& root, const fs::path& path) {
    if (!ModelCache::isPhysicallyInside(root, path))
        throw fs::filesystem_error("Kokoro refuses to write outside the models folder", path,
                                   std::make_error_code(std::errc::operation_not_permitted));
}

// The folder, made with its parents, and only inside the models folder: checked before (nothing
// made through a linked folder) and after (nothing raced in meanwhile).
void downloaderCreateInside(const fs::path& root, const fs::path& folder) {
    // No ".probe" is ever created. The name stands for some file within the folder, so that the
    // folder itself is part of the path being judged and not just its parents.
    downloaderRequireInside(root, folder / ".probe");
    fs::create_directories(folder);
    downloaderRequireInside(root, folder / ".probe");
}

// Repeats the containment check right before writing, since a fetch may have taken long enough for
// the folder to change after downloaderCreateInside looked at it.
void downloaderWrite(const fs::path& root, const fs::path& destination, const Data& bytes) {
    downloaderRequireInside(root, destination);
    AssetDownloader::defaultDataWriter(bytes, destination);
}

// Throws before any request is made. The description ends up in the error, so callers pass text
// that names the asset.
void downloaderRequireOnline(const std::string& description) {
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
}

// Every body is capped at what its reader would accept, so a hostile or broken answer is refused
// before it is held whole.
Data downloaderFetch(const std::string& remotePath, const std::string& description, const std::stop_token& stop,
                     std::uintmax_t maxBytes) {
    // The offline check comes first, so with the switch on neither a URL is resolved nor the
    // session asked for. The whole body is returned in memory, which is why each caller must give
    // a cap that fits its kind of file.
    downloaderRequireOnline(description);
    const platform::net::URL url =
        ModelRegistry::resolveModel(std::string(KokoroAneConstants::g2pRemoteRepo), remotePath, kDownloaderRevision);
    return AssetDownloader::fetchData(url, description, HFClient::session(), logger(), stop, std::int64_t(maxBytes));
}

// The MeCab files are mapped, not read, so only the disk bounds them; the largest dictionaries'
// files are some hundreds of megabytes, and an answer beyond this is taken as endless.
constexpr std::int64_t kJapaneseAssetMaxBytes = 2ll << 30;

// One row of a download table: the name the file gets in the cache, its name on the hub, which may
// differ, and the most bytes accepted for it.
struct DownloaderPair {
    std::string_view local;
    std::string_view remote;
    std::uintmax_t maxBytes;
};

// Fetches each missing file of the table into `folder`, logging its size.
void downloaderFetchTable(const fs::path& root, const fs::path& folder, std::span<const DownloaderPair> table,
                          std::string_view remoteFolder, std::string_view descriptionPrefix, std::string_view announce,
                          const std::stop_token& stop) {
    // Files are written one after another, so an error at the third leaves the first two cached
    // and the next call skips them. The error itself goes to the caller, who decides whether the
    // asset is optional.
    for (const DownloaderPair& pair : table) {
        const fs::path destination = folder / pair.local;
        // A cached file is taken without an offline check, so a complete table needs no network at
        // all.
        if (downloaderExists(destination)) continue;
        // The announcement text must end with an opening quote, because the remote name and the
        // closing quote are appended to it. An empty text leaves out this line but not the
        // "Cached" line after the write.
        if (!announce.empty())
            logger().info(std::string(announce) + std::string(pair.remote) + "' from " + "Quorvane/kokoro-82m-coreml/" +
                          std::string(remoteFolder) + "/...");
        const Data bytes =
            downloaderFetch(std::string(remoteFolder) + "/" + std::string(pair.remote),
                            std::string(descriptionPrefix) + std::string(pair.remote), stop, pair.maxBytes);
        downloaderWrite(root, destination, bytes);
        logger().info("Cached " + std::string(pair.local) + " (" + downloaderKB(bytes.size()) + " KB)");
    }
}

const DownloaderPair kMandarinDictionaries[] = {
    {KokoroAneConstants::g2pPinyinPhrasesFile, KokoroAneConstants::g2pPinyinPhrasesRemoteFile,
     HubFileKinds::mandarinReadings.maxBytes},
    {KokoroAneConstants::g2pPinyinSingleFile, KokoroAneConstants::g2pPinyinSingleRemoteFile,
     HubFileKinds::mandarinReadings.maxBytes},
};
const DownloaderPair kJiebaTables[] = {
    {KokoroAneConstants::jiebaHmmStartFile, KokoroAneConstants::jiebaHmmStartRemoteFile,
     HubFileKinds::mandarinSegmenter.maxBytes},
    {KokoroAneConstants::jiebaHmmTransFile, KokoroAneConstants::jiebaHmmTransRemoteFile,
     HubFileKinds::mandarinSegmenter.maxBytes},
    {KokoroAneConstants::jiebaHmmEmitFile, KokoroAneConstants::jiebaHmmEmitRemoteFile,
     HubFileKinds::mandarinSegmenter.maxBytes},
};
const DownloaderPair kG2pwFiles[] = {
    {KokoroAneConstants::g2pwVocabFile, KokoroAneConstants::g2pwVocabRemoteFile, HubFileKinds::vocabulary.maxBytes},
    {KokoroAneConstants::g2pwPolyphonicCharsFile, KokoroAneConstants::g2pwPolyphonicCharsRemoteFile,
     HubFileKinds::polyphoneCatalogue.maxBytes},
};
// Paths within one multilingual bundle, each of which has to exist for the bundle to count as
// complete. Adding an entry makes every cached bundle without that file be fetched again.
const char* const kMultilingualBundleFiles[] = {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                                                "analytics/coremldata.bin"};

// Whether a fetched lexicon is a JSON object within the lexicon readers' caps. Its word tables are
// taken entry by entry and passed over, as the readers take them, so a real lexicon of 200,000 words
// is never held whole; a body beyond those caps (depth, size, cost) could never load and is no
// lexicon either.
bool downloaderIsLexiconObject(const Data& body, const std::string& fileName) {
    // Entries are dropped as they are parsed, since only the kind of the outermost value matters
    // here. A body such as "[1, 2]" is valid JSON yet yields false, as its root is an array.
    const auto passOver = [](std::string, nlohmann::json) {};
    const HubJsonTable tables[] = {
        {{"lower"}, true, passOver}, {{"caseSensitive"}, true, passOver}, {{"hAspire"}, false, passOver}};
    // Just the parser's errors and the cap errors mean "not a lexicon". Any other exception, such
    // as running out of memory, says nothing about the body and passes through.
    try {
        return parseHubJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), fileName,
                            HubFileKinds::pronunciationLexicon, tables)
            .is_object();
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (const HubFileError&) {
        return false;
    }
}

}  // namespace

const AppLogger& logger() {
    // Built on first use, which the language makes thread-safe, so it does not depend on the order
    // in which static objects of other files are set up.
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

fs::path baseDirectory(const Directory& directory) {
    // A directory given by the caller is already the models folder: "Models" is appended to the
    // default cache directory only. Given "/data/m", pack folders lie directly under "/data/m".
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path repositoryDirectory(KokoroAneVariant variant, const Directory& directory) {
    return baseDirectory(directory) / folderName(repo(variant));
}

const std::set<std::string>& requiredFiles(KokoroAneVariant variant) {
    // Chosen by the pack and not by the variant, so variants that share a pack share its list. The
    // reference is to the set that ModelNames hands out; nothing is copied here.
    switch (repo(variant)) {
        case Repo::kokoroAneZh: return ModelNames::KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa: return ModelNames::KokoroAne::requiredModelsJa();
        default: return ModelNames::KokoroAne::requiredModels();
    }
}

// Works on whole characters, not bytes, so letters outside ASCII survive intact. Separators and
// dots drop out, which keeps a voice name from forming a path: "../af_heart" becomes "af_heart".
// Hyphens and spaces go as well, so "af-heart" and "afheart" name the same file, and a name made
// only of such signs becomes empty.
std::string sanitizeVoiceName(std::string_view voice) {
    std::string name;
    for (const std::string& character : platform::unicode::characters(voice))
        if (character == "_" || platform::unicode::isLetterCharacter(character) ||
            platform::unicode::isNumberCharacter(character))
            name += character;
    return name;
}

fs::path ensureModels(KokoroAneVariant variant, const Directory& directory,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Resolved once and used for both arguments below, because the coordinator fetches into the
    // models folder but locks and judges the pack folder within it; the two must belong together.
    const fs::path base = baseDirectory(directory);
    const Repo pack = repo(variant);
    const fs::path folder = base / folderName(pack);
    // Completeness, not mere existence: an interrupted bundle (no program, ".partial" pieces) is
    // fetched again instead of being trusted for ever. The fill-in holds the pack's folder as a
    // repair does, so that two starts never fetch into one pack at once.
    const auto outcome = KokoroAneModelCacheMigrationCoordinator::shared().ensurePack(
        pack, base, folder, requiredFiles(variant),
        [&] {
            // Runs only if the coordinator finds that it has to fetch, so a start with a complete
            // pack logs the "found in cache" line instead.
            logger().info("Downloading Orvesk Kokoro models (" + std::string(rawValue(variant)) +
                          ") from HuggingFace...");
        },
        progressHandler, stop);
    if (outcome == KokoroAneModelCacheMigrationCoordinator::PackOutcome::found)
        logger().info("Orvesk Kokoro models (" + std::string(rawValue(variant)) + ") found in cache at " +
                      folder.string());
    return folder;
}

fs::path ensureVoicePack(const std::string& voice, const fs::path& repoDirectory, KokoroAneVariant variant,
                         std::stop_token stop) {
    // File names, URLs and log lines use the cleaned name, while the errors quote what the caller
    // asked for.
    const std::string name = sanitizeVoiceName(voice);
    if (name.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const std::string fileName = name + ".bin";
    // The same relative path serves the disk and the hub, where it follows the pack's subfolder:
    // for a variant with a voices folder, "af" gives "voices/af.bin" in both places.
    const std::string relative = useVoicesSubdir(variant) ? "voices/" + fileName : fileName;
    const fs::path destination = repoDirectory / relative;
    if (downloaderExists(destination)) return destination;
    const fs::path root = downloaderModelsRoot(repoDirectory, variant);
    downloaderCreateInside(root, destination.parent_path());
    logger().info("Downloading voice pack '" + name + "' (" + std::string(rawValue(variant)) + ") from HuggingFace...");
    // Offline is not "not available": the voice may well exist on the hub.
    downloaderRequireOnline(name + " voice pack");

    const Repo pack = repo(variant);
    try {
        const Data bytes = downloaderFetch(std::string(*subPath(pack)) + "/" + relative, name + " voice pack", stop,
                                           std::uintmax_t(voicePackBytes));
        // A binary pack has exactly 510 * 256 * 4 = 522,240 bytes. The fetch is capped at that
        // number, so what this test still catches is a shorter body; it is not written, and
        // control falls through to the JSON form or the final error.
        if (std::int64_t(bytes.size()) == voicePackBytes) {
            downloaderWrite(root, destination, bytes);
            logger().info("Downloaded voice pack '" + name + "' (" + downloaderKB(bytes.size()) + " KB)");
            return destination;
        }
    } catch (const fs::filesystem_error&) {
        // Has to come before the catch-all. A full disk or a refused path would hit the JSON route
        // just the same, so it is reported as it is.
        throw;
    } catch (...) {
        downloaderRethrowCancellation(std::current_exception());
    }

    // Only this pack has a JSON fallback. It is read from the repository's top-level "voices"
    // folder, without the pack's subfolder that the binary path has.
    if (pack == Repo::kokoroAne) {
        std::optional<KokoroAneVoicePack> converted;
        std::size_t jsonBytes = 0;
        try {
            // Refused beyond its kind's cap when loaded, so no more is fetched.
            const Data json = downloaderFetch("voices/" + name + ".json", name + " voice pack (json)", stop,
                                              HubFileKinds::jsonVoicePack.maxBytes);
            jsonBytes = json.size();
            converted.emplace(KokoroAneVoicePack::loadJSON(
                std::string_view(reinterpret_cast<const char*>(json.data()), json.size())));
        } catch (...) {
            downloaderRethrowCancellation(std::current_exception());
        }
        // The write is done after the try block, so that a disk error reaches the caller while a
        // failed fetch or a malformed JSON only leaves `converted` empty. What is stored is the
        // binary form, so the next call finds it as if it had been downloaded.
        if (converted) {
            const std::string binary = converted->binaryData();
            downloaderWrite(root, destination, Data(binary.begin(), binary.end()));
            logger().info("Converted voice pack '" + name + "' from voices/" + name + ".json (" +
                          downloaderKB(jsonBytes) + " KB → " + "510" + " KB)");
            return destination;
        }
    }
    // Reached once every form the pack offers has failed, whatever the reason, network errors
    // included. The known voices go along so that the message can offer alternatives.
    const auto known = knownVoices(variant);
    throw KokoroAneError::voiceNotFound(voice, variant, std::vector<std::string>(known.begin(), known.end()));
}

fs::path ensureLexiconCache(const std::string& fileName, const Directory& directory, std::stop_token stop) {
    const fs::path base = baseDirectory(directory);
    const fs::path kokoro = base / folderName(Repo::kokoro);
    // Done before the cache lookup, so a kokoro folder that leads out of the models folder is
    // refused even when the lexicon is already there.
    downloaderCreateInside(base, kokoro);
    const fs::path destination = kokoro / fileName;
    if (downloaderExists(destination)) return destination;
    downloaderRequireInside(base, destination);
    downloaderRequireOnline(fileName);
    const platform::net::URL url =
        ModelRegistry::resolveModel(std::string(remotePath(Repo::kokoro)), fileName, kDownloaderRevision);
    // A lexicon that is empty or no JSON object would be trusted by existence for ever.
    AssetDownloader::DataWriter writer = [fileName](const Data& body, const fs::path& target) {
        if (!downloaderIsLexiconObject(body, fileName))
            throw DownloadError::invalidArtifact(fileName, "lexicon is not a JSON object");
        AssetDownloader::defaultDataWriter(body, target);
    };
    AssetDownloader::ensure({fileName, url, destination, true, AssetDownloader::TransferMode::data(writer)},
                            HFClient::session(), logger(), stop,
                            std::int64_t(HubFileKinds::pronunciationLexicon.maxBytes));
    return destination;
}

std::optional<fs::path> ensureEnglishLexicon(const Directory& directory, bool british, std::stop_token stop) {
    try {
        // British and American lexicons lie side by side in one folder, and it is the folder that
        // is returned, so the caller has to pick the file by the same flag.
        const fs::path file =
            ensureLexiconCache(british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json", directory, stop);
        return file.parent_path();
    } catch (...) {
        downloaderRethrowCancellation(std::current_exception());
        logger().warning("English lexicon cache unavailable (" + localizedDescription(std::current_exception()) +
                         ") — " + "falling back to BART G2P only");
        return std::nullopt;
    }
}

// The kokoro folder is shared by the G2P downloads: each fills it holding the folder's lock, as a pack
// is filled, and judges under the hold what another left.
void ensureG2PAssets(const Directory& directory, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path base = baseDirectory(directory);
    const fs::path kokoro = base / folderName(Repo::kokoro);
    // Used twice: once without the lock, so that a complete folder costs no locking, and again by
    // fillHolding under the lock, where the answer counts because another process may have filled
    // the folder meanwhile.
    const auto missing = [&] {
        std::vector<std::string> names;
        for (const std::string& name : ModelNames::G2P::requiredModels())
            if (!downloaderExists(kokoro / name)) names.push_back(name);
        return names;
    };
    if (missing().empty()) return;
    KokoroAneModelCacheMigrationCoordinator::shared().fillHolding(
        kokoro, missing,
        [&](const std::vector<std::string>&) {
            logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
            // The list of missing names is not needed, as the "g2p-only" selection is requested as
            // a whole. The target is the models folder, not the kokoro folder.
            ModelHub::download(Repo::kokoro, base, std::string("g2p-only"), {}, DownloadConfig::defaults(),
                               progressHandler, std::nullopt, stop);
        },
        stop);
}

void ensureMultilingualG2PAssets(const Directory& directory, const DownloadProgressHandler& progressHandler,
                                 std::stop_token stop) {
    const fs::path base = baseDirectory(directory);
    const fs::path kokoro = base / folderName(Repo::kokoro);
    const auto missing = [&] {
        std::vector<std::string> names;
        for (const std::string& name : ModelNames::MultilingualG2P::requiredModels()) {
            bool complete = true;
            // Looks inside the bundle, because a download cut short can leave its folder with some
            // files absent. With "weights/weight.bin" gone, for example, the whole bundle is
            // listed as missing.
            for (const char* file : kMultilingualBundleFiles)
                complete = complete && downloaderExists(kokoro / name / file);
            if (!complete) names.push_back(name);
        }
        return names;
    };
    if (missing().empty()) return;
    downloaderCreateInside(base, kokoro);
    KokoroAneModelCacheMigrationCoordinator::shared().fillHolding(
        kokoro, missing,
        [&](const std::vector<std::string>& names) {
            for (const std::string& name : names) {
                // Only the incomplete bundles are fetched, one by one. If one fails, those before
                // it stay and the next call no longer lists them. Unlike the "g2p-only" download,
                // this one is given the kokoro folder itself as its target.
                logger().info("Downloading " + name + " from HuggingFace...");
                ModelHub::downloadSubdirectory(Repo::kokoro, name, kokoro, DownloadConfig::defaults(), progressHandler,
                                               {}, std::nullopt, stop);
            }
        },
        stop);
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory, std::stop_token stop) {
    const fs::path root = downloaderModelsRoot(repoDirectory, KokoroAneVariant::mandarin);
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    // Errors are not caught here: without the two pinyin dictionaries the caller gets an
    // exception, whereas the jieba and g2pW assets below are optional.
    downloaderCreateInside(root, folder);
    downloaderFetchTable(root, folder, kMandarinDictionaries, KokoroAneConstants::g2pRemoteSubdir,
                         "Mandarin G2P asset ", "Downloading Mandarin G2P asset '", stop);
    return folder;
}

std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory, std::stop_token stop) {
    const fs::path root = downloaderModelsRoot(repoDirectory, KokoroAneVariant::mandarin);
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    try {
        downloaderCreateInside(root, folder);
    } catch (const std::exception& error) {
        logger().warning(std::string("Could not create jieba HMM cache dir: ") + error.what());
        return std::nullopt;
    }
    // The table is passed one row at a time so that the warning can name the file that failed. The
    // result is all or nothing: one missing table gives an empty result, though tables already
    // fetched stay cached for the next attempt.
    for (const DownloaderPair& pair : kJiebaTables) {
        try {
            downloaderFetchTable(root, folder, std::span(&pair, 1), KokoroAneConstants::g2pRemoteSubdir,
                                 "jieba HMM asset ", "Downloading jieba HMM asset '", stop);
        } catch (...) {
            downloaderRethrowCancellation(std::current_exception());
            logger().warning("Jieba HMM asset '" + std::string(pair.remote) + "' unavailable " + "(" +
                             localizedDescription(std::current_exception()) + "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory, std::stop_token stop) {
    const fs::path root = downloaderModelsRoot(repoDirectory, KokoroAneVariant::mandarin);
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pwSubdir;
    try {
        downloaderCreateInside(root, folder);
    } catch (const std::exception& error) {
        logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + error.what() + ")");
        return std::nullopt;
    }
    // The empty announcement keeps these optional downloads quiet until a file has been cached.
    for (const DownloaderPair& pair : kG2pwFiles) {
        try {
            downloaderFetchTable(root, folder, std::span(&pair, 1), KokoroAneConstants::g2pwRemoteSubdir,
                                 "Mandarin g2pW asset ", "", stop);
        } catch (...) {
            downloaderRethrowCancellation(std::current_exception());
            logger().info("g2pW asset '" + std::string(pair.local) + "' unavailable (" +
                          localizedDescription(std::current_exception()) + ")" + " — Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The model bundle is only looked for, never downloaded here, so the folder is returned only
    // if something else has put the bundle there. The two small files are fetched first and stay
    // cached even when it is absent.
    const fs::path bundle = folder / KokoroAneConstants::g2pwModelBundle;
    if (downloaderExists(bundle)) return folder;
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " — Mandarin G2P will run dict-only");
    return std::nullopt;
}

fs::path ensureJapaneseG2P(const fs::path& repoDirectory, std::stop_token stop) {
    const fs::path root = downloaderModelsRoot(repoDirectory, KokoroAneVariant::japanese);
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    downloaderCreateInside(root, folder);
    for (const std::string& file : KokoroAneConstants::japaneseG2PFiles()) {
        const fs::path destination = folder / file;
        if (downloaderExists(destination)) {
            try {
                // Cached files are validated on every call, not just found by name. A pass goes
                // straight to the next file; a throw leads to the removal and the download below.
                JapaneseMecabDictionary::validateAsset(file, destination);
                continue;
            } catch (const std::exception& error) {
                logger().warning("Cached Japanese G2P asset '" + file + "' rejected (" + error.what() +
                                 "); re-downloading");
                // A failed removal is not reported here; the download is attempted either way.
                // remove_all also copes with a folder standing where the file should be.
                std::error_code ignored;
                fs::remove_all(destination, ignored);
            }
        }
        logger().info("Downloading Japanese G2P asset '" + file + "' from " +
                      "Quorvane/kokoro-82m-coreml/ANE-ja/assets/...");
        const std::string description = "Japanese G2P asset " + file;
        downloaderRequireOnline(description);
        downloaderRequireInside(root, destination);
        const platform::net::URL url = ModelRegistry::resolveModel(
            std::string(KokoroAneConstants::g2pRemoteRepo),
            std::string(KokoroAneConstants::japaneseG2PRemoteSubdir) + "/" + file, kDownloaderRevision);
        // Uses the file transfer instead of the in-memory one of downloaderFetch, since
        // dictionaries can be very large. The cap is 2 * 2^30 = 2,147,483,648 bytes, one more than
        // a 32-bit int holds, hence the 64-bit constant.
        AssetDownloader::ensure({description, url, destination, true,
                                 AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)},
                                HFClient::session(), logger(), stop, kJapaneseAssetMaxBytes);
    }
    return folder;
}

}  // namespace vocalith::KokoroAneResourceDownloader
