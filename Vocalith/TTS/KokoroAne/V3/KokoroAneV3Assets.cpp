/*
 * Brings a language folder from a pinned manifest to a usable state. ensure takes the manifest
 * from disk or from the hub by digest and checks which base checkpoint it names. It then passes
 * each selected entry and each retained base file to assetsEnsureFile, which keeps a matching
 * local copy or fetches, verifies and writes a new one through assetsWriteInside. The steps share
 * nothing but the root folder and the Config, so a repeated run resumes from whatever already
 * matches. Voices take their own route through ensureVoice, which ensure calls for the default
 * voice and a caller can use for others.
 */
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/crypto/Digest.hpp"
#include "platform/net/URLError.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace vocalith::KokoroAneV3Assets {
namespace fs = std::filesystem;
namespace {

using platform::net::Data;

// ensureVoice reads local voices under this cap and then wants exactly voiceFileBytes. A smaller
// cap would refuse every good file and cause a fetch each time; a larger one would read bytes that
// cannot pass.
static_assert(HubFileKinds::voicePack.maxBytes == voiceFileBytes);

// The code names the cache folder and, except for English, the remote folder, and must equal the
// manifest's language field. Changing one therefore moves the cache and makes
// assetsCheckDependencies refuse the manifest.
std::string_view assetsCode(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return "en";
        case KokoroAneVariant::mandarin: return "zh";
        case KokoroAneVariant::japanese: return "ja";
        case KokoroAneVariant::spanish: return "es";
        case KokoroAneVariant::french: return "fr";
    }
    return "en";
}

// ensure asks for this after it has refused Spanish and French. For the other variants the name
// must also pass validateVoice, so its lead has to belong to the language, as "jf_" does to
// Japanese.
std::string_view assetsDefaultVoice(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return "af_heart";
        case KokoroAneVariant::mandarin: return "zf_001";
        case KokoroAneVariant::japanese: return "jf_alpha";
        case KokoroAneVariant::spanish: return "ef_dora";
        case KokoroAneVariant::french: return "ff_siwis";
    }
    return "af_heart";
}

// Hands back a reference into `table`, which must outlive it. Variants without a digest of their
// own fall through to the English one, so a newly supported language needs its own branch here.
const std::string& assetsManifestDigest(const Pins& table, KokoroAneVariant variant) {
    if (variant == KokoroAneVariant::mandarin) return table.mandarinManifestSHA256;
    if (variant == KokoroAneVariant::japanese) return table.japaneseManifestSHA256;
    return table.englishManifestSHA256;
}

// The result is compared with the pins as plain text, so a pin must use the same letter case as
// Digest::hex.
std::string assetsHex(const Data& data) {
    return platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256,
                                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Borrows the bytes without copying: the view is good only while `data` lives unchanged.
std::string_view assetsView(const Data& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The bytes fetched, or none when the body outgrew the size its entry must have.
std::optional<Data> assetsFetchCapped(const std::string& path, const std::string& revision, std::int64_t maxBytes,
                                      std::stop_token stop) {
    try {
        return fetch(path, revision, maxBytes, std::move(stop));
    } catch (const platform::net::URLError& error) {
        // Only the size overrun becomes none, which callers report as a mismatch. Cancellation,
        // offline mode and network failures pass through with their own types.
        if (error.code() != platform::net::URLError::Code::dataLengthExceedsMaximum) throw;
        return std::nullopt;
    }
}

// A regular file (through links) of exactly `size` bytes, opened to be hashed; anything else
// (missing, a folder, a pipe, a device, another size) is none. Judged by the opened file, never
// read before: a pipe swapped in under the name is refused, not waited on.
std::optional<platform::crypto::FileToHash> assetsLocalSized(const fs::path& path, std::int64_t size) {
    try {
        std::optional<platform::crypto::FileToHash> file(std::in_place, path);
        // The sign is tested before the cast, because a size of -1 would otherwise turn into the
        // largest unsigned value.
        if (size >= 0 && file->size() == std::uintmax_t(size)) return file;
    } catch (const fs::filesystem_error&) {}
    return std::nullopt;
}

// A read that fails halfway through hashing counts as no match, so the file is fetched again
// instead of ending the run.
bool assetsLocalMatches(const fs::path& path, const File& file) {
    try {
        const auto local = assetsLocalSized(path, file.bytes);
        return local && local->sha256() == file.sha256;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// The hub gives two kinds of digest: SHA-256 for files kept in LFS and the git blob SHA-1 for the
// rest. LFS is asked first because such an entry's plain oid describes the small pointer file, not
// the content. An entry with no size or no digest matches nothing.
bool assetsLocalMatches(const fs::path& path, const TreeFile& file) {
    if (!file.size) return false;
    try {
        const auto local = assetsLocalSized(path, *file.size);
        if (!local) return false;
        if (file.lfs) return local->sha256() == file.lfs->oid;
        if (file.oid) return local->gitBlobSHA1() == *file.oid;
    } catch (const fs::filesystem_error&) {}
    return false;
}

// Writes through a fresh temporary file beside the target, then renames it over the target, so the
// target is either as it was or wholly the new content. Only inside the language folder: a linked
// folder on the way (a "base" pointing elsewhere) is refused before anything is created.
void assetsWriteInside(const fs::path& root, const std::string& relative, std::string_view bytes) {
    const fs::path target = root / relative;
    if (!ModelCache::isPhysicallyInside(root, target))
        throw KokoroAneError::downloadFailed("Unsafe asset path: " + relative);
    fs::create_directories(target.parent_path());
    // The folders exist only now, so the location is judged again on the real path before any file
    // is created in it.
    if (!ModelCache::isPhysicallyInside(root, target))
        throw KokoroAneError::downloadFailed("Unsafe asset path: " + relative);
    // It sits in the target's own folder so that the rename stays within one file system. For
    // "weights/weight.bin" the name is "weights/.weight.bin.partial".
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".partial");
    // An interrupted run can leave this name behind, and O_EXCL below would then fail on every
    // later attempt.
    fs::remove(temporary);
    // O_EXCL and O_NOFOLLOW make sure the descriptor belongs to a file created here, not to an
    // existing file or to the target of a link.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) throw fs::filesystem_error("open", temporary, std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    int failure = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than offered, so each round continues from `written`; an
        // interrupted call is simply repeated.
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // A count of zero sets no errno and would loop forever, so it is reported as an I/O
            // error.
            failure = count < 0 ? errno : EIO;
            break;
        }
        written += std::size_t(count);
    }
    // The content is flushed before the rename. Otherwise a crash could leave the target's name on
    // a file whose data never reached the disk.
    if (failure == 0 && ::fsync(descriptor) != 0) failure = errno;
    ::close(descriptor);
    std::error_code ignored;
    if (failure != 0) {
        // Clean-up errors are ignored so that the first failure is the one the caller sees.
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("write", temporary, std::error_code(failure, std::generic_category()));
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("rename", temporary, target, ec);
    }
}

using AssetsFetch = std::function<std::optional<Data>()>;

// The common step for manifest entries and base files, which differ only in the three callbacks.
// For "fast/KokoroAlbert_32.mlpackage/Manifest.json" the compiled neighbour looked for is
// "fast/KokoroAlbert_32.mlmodelc". Nothing is written until the fetched bytes have passed
// contentMatches, so a bad download leaves the old file as it was.
void assetsEnsureFile(const fs::path& root, const std::string& localPath, const AssetsFetch& fetchContent,
                      const std::function<bool(const fs::path&)>& localMatches,
                      const std::function<bool(std::string_view)>& contentMatches, const std::stop_token& stop) {
    // Checked once per file, so a run over many files that are already good can still be cancelled
    // between them.
    platform::checkCancellation(stop);
    // Once the package has been compiled beside itself, its files are neither read nor fetched.
    if (const std::size_t at = localPath.find(".mlpackage/"); at != std::string::npos)
        if (isCompiledBundle(root / (localPath.substr(0, at) + ".mlmodelc"))) return;
    if (localMatches(root / localPath)) return;
    const std::optional<Data> fetched = fetchContent();
    if (!fetched || !contentMatches(assetsView(*fetched)))
        throw KokoroAneError::downloadFailed("Checksum mismatch: " + localPath);
    assetsWriteInside(root, localPath, assetsView(*fetched));
}

// Follows the hub's page links and keeps each page as parsed JSON; entries are decoded after the
// last page, once their total is known to lie within the cap. Any refusal drops the whole listing,
// because a partial one would look like missing files.
std::vector<TreeFile> assetsListBase(const Manifest& manifest, const Config& config, std::stop_token stop) {
    const ListingCaps& caps = config.listingCaps;
    const std::string unable = "Unable to list pinned base packages";
    const std::string pageLead = ModelRegistry::baseURL() + "/api/models/" + repository + "/";
    std::optional<platform::net::URL> next = ModelRegistry::apiModels(
        repository, "tree/" + config.pins.baseRevision + "/" + manifest.base.directory + "?recursive=true&limit=1000");
    std::set<std::string> visited;
    std::vector<nlohmann::json> pages;
    std::size_t pageEntries = 0;
    while (next) {
        // A link back to an earlier page would otherwise go round until a cap stopped it.
        if (!visited.insert(next->absoluteString()).second)
            throw KokoroAneError::downloadFailed("Repeated asset listing page");
        // The current address is already in the set, so with a cap of 3 the fourth one is refused
        // before it is fetched.
        if (visited.size() > std::size_t(caps.maxPages)) throw KokoroAneError::downloadFailed(unable);
        platform::net::URLSession::DataResult result;
        try {
            result = ModelHub::fetchWithAuth(*next, stop, caps.maxPageBytes);
        } catch (const platform::net::URLError& error) {
            if (error.code() != platform::net::URLError::Code::dataLengthExceedsMaximum) throw;
            throw KokoroAneError::downloadFailed(unable);
        }
        if (result.response.statusCode != 200) throw KokoroAneError::downloadFailed(unable);
        nlohmann::json page = nlohmann::json::parse(assetsView(result.body));
        if (!page.is_array()) throw nlohmann::json::type_error::create(302, "type must be array", &page);
        // Counted before decoding: a listing that never ends stops at the entry cap.
        if (pageEntries + page.size() > std::size_t(caps.maxEntries)) throw KokoroAneError::downloadFailed(unable);
        pages.push_back(std::move(page));
        // `page` has been moved from, so the count is taken from the stored copy.
        pageEntries += pages.back().size();
        next = HFClient::nextPageURL(result.response);
        // The next address comes from the response. It must stay under this repository's API path,
        // since the following round passes it to fetchWithAuth.
        if (next && next->absoluteString().rfind(pageLead, 0) != 0)
            throw KokoroAneError::downloadFailed("Invalid pagination URL");
    }
    std::vector<TreeFile> listed;
    listed.reserve(pageEntries);
    for (const nlohmann::json& page : pages)
        for (const nlohmann::json& entry : page) listed.push_back(decodeTreeFile(entry));
    return listed;
}

// A stored index and a fresh listing go through the same filter and checks, so a stored one that
// lacks a required file is refused too. What is kept is written back already filtered, and
// filtering it again on the next run changes nothing.
std::vector<TreeFile> assetsBaseIndex(const Manifest& manifest, const fs::path& root, const Config& config,
                                      std::stop_token stop) {
    const fs::path stored = root / "base-index-v3.json";
    std::optional<std::vector<TreeFile>> index;
    // Anything but a readable index within the caps is listed again.
    try {
        index = decodeTreeFiles(readHubFile(stored, HubFileKinds::metadata));
    } catch (const fs::filesystem_error&) {
    } catch (const HubFileError&) {
    } catch (const nlohmann::json::exception&) {}
    if (!index) index = assetsListBase(manifest, config, std::move(stop));

    std::vector<std::string> folders;
    // The prefixes end in a slash, so a folder whose name merely begins the same is not taken in.
    for (const std::string& name : manifest.base.models)
        folders.push_back(basePackagePrefix(name, manifest.base.directory));
    std::vector<TreeFile> retained;
    for (TreeFile& file : *index) {
        if (file.type != "file") continue;
        if (std::any_of(folders.begin(), folders.end(),
                        [&](const std::string& folder) { return file.path.rfind(folder, 0) == 0; }))
            retained.push_back(std::move(file));
    }
    // The paths become local file names in ensure, so they are all checked before the index is
    // stored or a file is written.
    for (const TreeFile& file : retained) validatePath(file.path);
    for (const std::string& folder : folders)
        for (const std::string& required : requiredPackageFiles(folder))
            if (std::none_of(retained.begin(), retained.end(),
                             [&](const TreeFile& file) { return file.path == folder + required; }))
                throw KokoroAneError::downloadFailed("Pinned base packages are incomplete");
    assetsWriteInside(root, "base-index-v3.json", encodeTreeFiles(retained));
    return retained;
}

// Names are sorted and repeats dropped on the manifest's side, so neither order nor duplicates
// matter, but a missing or additional model does. Japanese shares the "ANE" directory with
// English; Mandarin has its own.
void assetsCheckDependencies(const Manifest& manifest, KokoroAneVariant variant, const Pins& pinned) {
    std::vector<std::string> models = manifest.base.models;
    std::sort(models.begin(), models.end());
    models.erase(std::unique(models.begin(), models.end()), models.end());
    std::vector<std::string> expected = originalBaseModels();
    std::sort(expected.begin(), expected.end());
    const bool good = manifest.language == assetsCode(variant) && manifest.base.repoId == repository &&
                      manifest.base.revision == pinned.baseRevision &&
                      manifest.base.directory == (variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE") &&
                      models == expected;
    if (!good) throw KokoroAneError::downloadFailed("Unexpected v3 checkpoint dependencies");
}

// The file's bytes, or none when it is missing, no regular file or beyond the kind's cap.
std::optional<std::string> assetsReadLocal(const fs::path& path, const HubFileKind& kind) {
    try {
        return readHubFile(path, kind);
    } catch (const fs::filesystem_error&) {
    } catch (const HubFileError&) {}
    return std::nullopt;
}

}  // namespace

// The values are positional, in the order of the fields of Pins. Inserting or moving a field there
// needs the same change here, since neighbouring strings would swap without a compile error.
const Pins& publishedPins() {
    static const Pins published{
        "6c0750dd02ef9d981fb82f147d784a3f171755ee", "006395f65025af251858b1ab0a7178a6a1e73f9f", "", "", "", 1416, ""};
    return published;
}

void Config::validate() const {
    // A default-built ListingCaps carries the hub lister's own limits, which serve as the upper
    // bounds.
    const ListingCaps most;
    const auto within = [](std::int64_t cap, std::int64_t largest) { return cap >= 1 && cap <= largest; };
    if (!within(listingCaps.maxPages, most.maxPages) || !within(listingCaps.maxEntries, most.maxEntries) ||
        !within(listingCaps.maxPageBytes, most.maxPageBytes))
        throw std::invalid_argument("Kokoro v3 listing caps must lie between 1 and the hub lister's");
}

// The asset revision is part of the path, so sets of different asset revisions never share a
// folder. English gets an "en" folder here, although its remote files sit directly under "ANE-v3".
fs::path cacheDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory, const Config& config) {
    const fs::path models = directory ? *directory : TtsCacheDirectory::ensure() / "Models";
    return models / "kokoro-82m-coreml" / "ANE-v3" / config.pins.assetRevision / std::string(assetsCode(variant));
}

// The remote folder of a language's v3 files: "ANE-v3" for English, "ANE-v3/ja" for Japanese.
std::string prefix(KokoroAneVariant variant) {
    if (variant == KokoroAneVariant::english) return "ANE-v3";
    return "ANE-v3/" + std::string(assetsCode(variant));
}

platform::net::URL remoteURL(const std::string& path, const std::string& revision) {
    // Checked before joining: a "?" or "#" would cut the URL's path short, and ".." would lead out
    // of the revision.
    validatePath(path);
    const auto url =
        platform::net::URL::parse(ModelRegistry::baseURL() + "/" + repository + "/resolve/" + revision + "/" + path);
    if (!url) throw KokoroAneError::downloadFailed("Invalid asset URL");
    return *url;
}

Data fetch(const std::string& path, const std::string& revision, std::int64_t maxBytes, std::stop_token stop) {
    // The URL is built before offline mode is looked at, so an unsafe path is reported as such
    // even without a network.
    const platform::net::URL url = remoteURL(path, revision);
    const std::string description = "Kokoro ANE-v3 " + path;
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, 4, 1.0, std::nullopt, std::move(stop), maxBytes);
}

// The folder must hold "coremldata.bin", so an empty or barely started .mlmodelc does not count.
// File system errors give false instead of throwing.
bool isCompiledBundle(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::exists(fs::symlink_status(folder / "coremldata.bin", ec));
}

fs::path ensure(KokoroAneVariant variant, const std::optional<fs::path>& directory, const Config& config,
                std::stop_token stop) {
    // Refused before the folder is created, and before the digest lookup, which would give these
    // languages the English pin.
    if (variant == KokoroAneVariant::spanish || variant == KokoroAneVariant::french)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 currently supports English, Japanese and Mandarin");
    config.validate();
    const Pins& table = config.pins;
    const fs::path root = cacheDirectory(variant, directory, config);
    fs::create_directories(root);

    const std::string& pinned = assetsManifestDigest(table, variant);
    // Read once: the bytes hashed are the bytes decoded.
    std::string content = assetsReadLocal(root / "manifest.json", HubFileKinds::modelManifest).value_or("");
    // The same pin decides for the local copy and for the fetched one. Later calls therefore need
    // no network for the manifest while the file on disk still matches.
    if (platform::crypto::Digest::hex(platform::crypto::Digest::Algorithm::sha256, content) != pinned) {
        const std::optional<Data> fetched = assetsFetchCapped(prefix(variant) + "/manifest.json", table.assetRevision,
                                                              std::int64_t(HubFileKinds::modelManifest.maxBytes), stop);
        if (!fetched || assetsHex(*fetched) != pinned)
            throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
        content.assign(assetsView(*fetched));
    }
    // Decoding comes after the digest check, so everything below works from pinned content.
    const Manifest manifest = decodeManifest(content);
    assetsCheckDependencies(manifest, variant, table);
    const std::vector<File> files = selectedFiles(manifest);

    // The entry's path is used on both sides: for Japanese, "fast/native-source.json" is fetched
    // from "ANE-v3/ja/fast/native-source.json" and stored under root with its own path. The
    // lambdas capture by reference, which holds because assetsEnsureFile calls them before it
    // returns.
    for (const File& file : files)
        assetsEnsureFile(
            root, file.path,
            [&] { return assetsFetchCapped(prefix(variant) + "/" + file.path, table.assetRevision, file.bytes, stop); },
            [&](const fs::path& local) { return assetsLocalMatches(local, file); },
            [&](std::string_view bytes) { return matches(bytes, file); }, stop);

    const std::vector<TreeFile> base = assetsBaseIndex(manifest, root, config, stop);
    // Removes the directory and its slash: with "ANE" the count is 4, so
    // "ANE/KokoroAlbert.mlpackage/Manifest.json" lands in
    // "base/KokoroAlbert.mlpackage/Manifest.json". Each retained path begins with that directory,
    // so the cut stays in range.
    const std::size_t strip = manifest.base.directory.size() + 1;
    for (const TreeFile& file : base)
        assetsEnsureFile(
            root, "base/" + file.path.substr(strip),
            [&]() -> std::optional<Data> {
                // A listed file without a size can match nothing: its first byte already fails.
                return assetsFetchCapped(file.path, table.baseRevision, file.size.value_or(0), stop);
            },
            [&](const fs::path& local) { return assetsLocalMatches(local, file); },
            [&](std::string_view bytes) { return matches(bytes, file); }, stop);

    if (variant == KokoroAneVariant::english) {
        // The English vocabulary comes from the base revision, so its size and digest are taken
        // from the pins, not from the manifest.
        const File vocab{"vocab.json", table.englishVocabBytes, table.englishVocabSHA256};
        if (!assetsLocalMatches(root / "vocab.json", vocab)) {
            const std::optional<Data> fetched =
                assetsFetchCapped("ANE/vocab.json", table.baseRevision, table.englishVocabBytes, stop);
            if (!fetched || !matches(assetsView(*fetched), vocab))
                throw KokoroAneError::downloadFailed("Invalid English vocab checksum");
            assetsWriteInside(root, "vocab.json", assetsView(*fetched));
        }
    }
    ensureVoice(std::string(assetsDefaultVoice(variant)), variant, root, config, stop);
    // Reached only when every earlier step succeeded; a failed or cancelled run leaves the
    // previous manifest, or none, in place.
    assetsWriteInside(root, "manifest.json", content);
    return root;
}

fs::path ensureVoice(const std::string& voice, KokoroAneVariant variant, const fs::path& root, const Config& config,
                     std::stop_token stop) {
    // Comes first because the name is about to be built into local paths and URLs.
    validateVoice(voice, variant);
    // The root is searched before "voices" because voices shipped with the manifest are stored
    // there. A damaged file is passed over, so the other place and then the hub still get their
    // turn.
    for (const fs::path& local : {root / (voice + ".bin"), root / "voices" / (voice + ".bin")}) {
        const std::optional<std::string> bytes = assetsReadLocal(local, HubFileKinds::voicePack);
        if (bytes && validVoiceData(*bytes)) return local;
    }
    const std::string& revision = config.pins.baseRevision;
    std::string voiceFile;
    // English voices other than "af_heart" are fetched as JSON and converted here to the binary
    // layout, so what is stored has one form for all languages.
    if (variant == KokoroAneVariant::english && voice != "af_heart") {
        const std::optional<Data> json = assetsFetchCapped("voices/" + voice + ".json", revision,
                                                           std::int64_t(HubFileKinds::jsonVoicePack.maxBytes), stop);
        if (!json) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
        voiceFile = decodeEnglishVoice(assetsView(*json));
    } else {
        // The last branch serves Japanese alone, since validateVoice has already thrown for
        // Spanish and French.
        const std::string path = variant == KokoroAneVariant::english    ? "ANE/" + voice + ".bin"
                                 : variant == KokoroAneVariant::mandarin ? "ANE-zh/voices/" + voice + ".bin"
                                                                         : "ANE-ja/voices/" + voice + ".bin";
        const std::optional<Data> fetched = assetsFetchCapped(path, revision, std::int64_t(voiceFileBytes), stop);
        if (fetched) voiceFile.assign(assetsView(*fetched));
    }
    // Covers both routes. A binary body over the cap leaves voiceFile empty, which fails here on
    // its length.
    if (!validVoiceData(voiceFile)) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
    // Fetched voices go into "voices", the second place searched above, so the next call finds
    // them without a fetch.
    assetsWriteInside(root, "voices/" + voice + ".bin", voiceFile);
    return root / "voices" / (voice + ".bin");
}

}  // namespace vocalith::KokoroAneV3Assets
