#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/Folders.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLError.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <unistd.h>

namespace tandu {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";
// Markers are a few bytes; anything larger is not ours.
constexpr std::uintmax_t kMaxMarkerBytes = 4096;

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::string bytes;
    try {
        bytes = platform::readBoundedFile(path, kMaxMarkerBytes);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    if (!vocalith::isValidUTF8(bytes)) return std::nullopt;
    return bytes;
}

// Writes through a temporary file beside the target and a rename; false on any failure.
bool writeAtomically(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.parent_path() / (path.filename().string() + ".tmp-" + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) fs::remove(temporary, ec);
    return !ec;
}

fs::path modelsFolder(const fs::path& applicationSupport) { return applicationSupport / "Vocalith" / "Models"; }

// Creates the models folder and writes a byte into it; ModelFolderError naming it when either
// cannot be done. An existing folder may still refuse files (a read-only mount, a full disk,
// another owner), which would fail every source alike.
void requireModelsFolder(const fs::path& folder, int probeWriteFault) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (fs::exists(status) && !fs::is_directory(status))
        throw ModelFolderError::unusable(folder, "a file stands where the folder belongs");
    fs::create_directories(folder, ec);
    if (ec) throw ModelFolderError::unusable(folder, ec.message());

    if (const std::error_code error = vocalith::ModelCache::writeError(folder, probeWriteFault))
        throw ModelFolderError::unusable(folder, error.message());
}

// A file-system error at a path inside the models folder, as ModelFolderError naming that path.
std::optional<ModelFolderError> faultInside(const std::exception_ptr& error, const fs::path& models) {
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        for (const fs::path& path : {e.path1(), e.path2()}) {
            const fs::path relative = path.lexically_normal().lexically_relative(models.lexically_normal());
            if (!path.empty() && !relative.empty() && *relative.begin() != "..")
                return ModelFolderError::fileSystem(path, e.code().message());
        }
    } catch (...) {}
    return std::nullopt;
}

fs::path repositoryFolder(const fs::path& models, vocalith::Repo repo) {
    return models / std::string(vocalith::folderName(repo));
}

// What a repository folder holds once complete, as the model cache judges completeness: the
// catalogue's files and the int8 encoder's weights.
std::set<std::string> completeContents(vocalith::Repo repo) {
    auto names = vocalith::ModelNames::getRequiredModelNames(repo);
    names.insert(std::string(kWeightFile));
    return names;
}

bool hasCompletionMarker(const fs::path& repoFolder) {
    const auto text = readSmallFile(repoFolder / std::string(kCompletionMarkerName));
    return text && vocalith::trimmingASCIIWhitespace(*text) == ModelSources::nemotronRevision;
}

// What a start reads of the repository folder: the recogniser's models and tokenizer, and the int8
// encoder's weights.
std::set<std::string> startContents() {
    using Manager = vocalith::StreamingNemotronAsrManager;
    return {Manager::encoderFile, Manager::decoderFile, Manager::jointFile, Manager::tokenizerFile,
            std::string(kWeightFile)};
}

// Whether the folder holds, complete, every file a start reads, fetched at the pinned revision: its
// completion marker says so, or (the marker lost with a repair stopped after its swap) the cache's
// own revision marker does.
bool holdsCompleteDownload(const fs::path& repoFolder) {
    try {
        return (hasCompletionMarker(repoFolder) ||
                vocalith::ModelCache::isRevisionCurrent(repoFolder, std::string(ModelSources::nemotronRevision))) &&
               vocalith::ModelCache::incompleteFiles(repoFolder, startContents()).empty();
    } catch (const std::exception&) {
        return false;
    }
}

void markComplete(const fs::path& repoFolder) {
    writeAtomically(repoFolder / std::string(kCompletionMarkerName), std::string(ModelSources::nemotronRevision));
}

// What a repair that a stopped process left half-done is settled into, before anything looks at
// the repository folder. A cached folder (it carries the completion marker a fresh copy never has)
// beside a complete fresh copy was about to be swapped for it: the swap is made now. With no
// folder (stopped between the two renames of a swap) the fresh copy takes its place when complete,
// else the cached folder goes back. A fresh copy in place gets the marker its download would have
// left.
void settleInterruptedRepair(const fs::path& models, vocalith::Repo repo) {
    const fs::path folder = repositoryFolder(models, repo);
    const fs::path fresh = repositoryFolder(vocalith::ModelCache::replacementDirectory(models), repo);
    std::error_code ec;
    if (fs::exists(fresh, ec) && hasCompletionMarker(folder) && !hasCompletionMarker(fresh) &&
        holdsCompleteDownload(fresh)) {
        try {
            vocalith::ModelCache::replaceFolder(folder, fresh);
        } catch (const fs::filesystem_error&) {
            // Left as it was: the cached folder stays, and the fresh copy goes below.
        }
    }
    vocalith::ModelHub::settleInterruptedRepair(repo, models, completeContents(repo));
    if (!hasCompletionMarker(folder) && holdsCompleteDownload(folder)) markComplete(folder);
}

bool isEmptyOrAbsent(const std::map<std::string, std::string>& environment, const std::string& name) {
    const auto found = environment.find(name);
    return found == environment.end() || found->second.empty();
}

}  // namespace

namespace ModelSources {

std::string mirror() { return TANDU_MODEL_MIRROR_URL; }
std::string huggingFace() { return TANDU_HUGGING_FACE_URL; }

bool sameSource(std::string_view a, std::string_view b) {
    while (a.ends_with('/')) a.remove_suffix(1);
    while (b.ends_with('/')) b.remove_suffix(1);
    const auto first = platform::net::URL::parse(a);
    const auto second = platform::net::URL::parse(b);
    if (!first || !second || first->origin().empty()) return a == b;
    return first->origin() == second->origin() && first->encodedPath() == second->encodedPath() &&
           first->query() == second->query();
}

std::vector<std::string> candidates(const std::map<std::string, std::string>& environment) {
    if (!isEmptyOrAbsent(environment, "REGISTRY_URL")) return {};
    if (!isEmptyOrAbsent(environment, "MODEL_REGISTRY_URL")) return {};
    std::vector<std::string> sources;
    if (isEmptyOrAbsent(environment, "TANDU_MODEL_MIRROR"))
        sources.push_back(mirror());
    else if (const std::string& value = environment.at("TANDU_MODEL_MIRROR"); value != "0")
        sources.push_back(value);
    // A mirror that is the hub itself (no product mirror runs) is tried once: a second attempt
    // would meet the same failure and pay its time-outs again.
    const std::string hub = huggingFace();
    if (sources.empty() || !sameSource(sources.front(), hub)) sources.push_back(hub);
    return sources;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "TANDU_MODEL_MIRROR"})
        if (const char* value = std::getenv(name)) environment[name] = value;
    return environment;
}

}  // namespace ModelSources

std::string ModelFolderErrorCases::describe(const Payload& payload) {
    if (const auto* unusable = std::get_if<Unusable>(&payload))
        return "Cannot use the models folder " + unusable->path.string() + ": " + unusable->reason;
    const auto& fault = std::get<FileSystem>(payload);
    return "Cannot write " + fault.path.string() + " in the models folder: " + fault.reason;
}

ModelFolderError ModelFolderError::unusable(fs::path path, std::string reason) {
    return ModelFolderError(Unusable{std::move(path), std::move(reason)});
}

ModelFolderError ModelFolderError::fileSystem(fs::path path, std::string reason) {
    return ModelFolderError(FileSystem{std::move(path), std::move(reason)});
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::string backoffMarkerText(double seconds) { return vocalith::decimalText(seconds); }

ModelLoadBackoff ModelLoadBackoff::inApplicationSupport(const std::optional<fs::path>& applicationSupport) {
    ModelLoadBackoff backoff;
    if (applicationSupport) backoff.markerURL = modelsFolder(*applicationSupport) / ".tandu-model-load-failed";
    return backoff;
}

bool ModelLoadBackoff::isActive(std::chrono::system_clock::time_point now) const {
    if (!markerURL) return false;
    const auto text = readSmallFile(*markerURL);
    if (!text) return false;
    const std::string_view trimmed = vocalith::trimmingASCIIWhitespace(*text);
    double stored = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), stored);
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(stored)) return false;
    const double age = secondsSince1970(now) - stored;
    return age >= 0 && age < window;
}

void ModelLoadBackoff::recordFailure(std::chrono::system_clock::time_point now) const {
    if (!markerURL) return;
    std::error_code ignored;
    fs::create_directories(markerURL->parent_path(), ignored);
    writeAtomically(*markerURL, backoffMarkerText(secondsSince1970(now)));
}

void ModelLoadBackoff::clear() const {
    if (!markerURL) return;
    std::error_code ignored;
    fs::remove(*markerURL, ignored);
}

void pinNemotronRevision(vocalith::NemotronChunkSize tier) {
    auto overrides = vocalith::ModelRegistry::revisionOverrides();
    overrides[std::string(vocalith::remotePath(vocalith::repo(tier)))] = std::string(ModelSources::nemotronRevision);
    vocalith::ModelRegistry::setRevisionOverrides(std::move(overrides));
}

bool isDownloadFailure(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const vocalith::DownloadError&) {
        return true;
    } catch (const platform::net::URLError&) {
        return true;
    } catch (const platform::CancellationError&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (const vocalith::DomainError& e) {
        return e.domain() == vocalith::DomainError::cocoaDomain || e.domain() == kPosixDomain;
    } catch (...) {
        return false;
    }
}

NemotronProvisioning NemotronProvisioning::forProcess(vocalith::NemotronChunkSize tier,
                                                      std::function<void(std::string_view)> warn) {
    NemotronProvisioning p;
    p.tier = tier;
    if (const auto folder = platform::applicationSupportDirectory(); !folder.empty() && folder.is_absolute())
        p.applicationSupport = folder;
    p.candidates = [] { return ModelSources::candidates(ModelSources::processEnvironment()); };
    p.download = [](vocalith::Repo repo, const fs::path& directory, const vocalith::DownloadProgressHandler& handler) {
        vocalith::ModelHub::download(repo, directory, std::nullopt, {}, vocalith::DownloadConfig::defaults(), handler);
    };
    p.warn = std::move(warn);
    return p;
}

void ensureNemotronModels(const NemotronProvisioning& p, const vocalith::DownloadProgressHandler& progressHandler) {
    pinNemotronRevision(p.tier);
    const auto candidates = p.candidates();
    if (candidates.empty()) return;
    vocalith::ModelRegistry::setBaseURL(candidates.front());
    const vocalith::Repo repo = vocalith::repo(p.tier);
    if (p.applicationSupport) settleInterruptedRepair(modelsFolder(*p.applicationSupport), repo);
    if (vocalith::ModelHub::offlineMode()) return;

    if (!p.applicationSupport)
        throw fs::filesystem_error("No Application Support folder for the model cache",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    const fs::path models = modelsFolder(*p.applicationSupport);
    const fs::path repoFolder = repositoryFolder(models, repo);

    // A complete download is only read: it starts on a full disk or from a folder mounted read-only.
    if (holdsCompleteDownload(repoFolder)) {
        if (!hasCompletionMarker(repoFolder)) markComplete(repoFolder);
        return;
    }
    // Something will be written from here on. Checked before any source: a fault of the folder
    // would fail every one of them, and the last one's network error would be all that is reported.
    requireModelsFolder(models, p.probeWriteFault);

    for (size_t i = 0; i < candidates.size(); ++i) {
        vocalith::ModelRegistry::setBaseURL(candidates[i]);
        try {
            p.download(repo, models, progressHandler);
        } catch (...) {
            const auto error = std::current_exception();
            // Another source would meet the same folder, and its network error would be all that
            // is reported.
            if (auto fault = faultInside(error, models)) throw std::move(*fault);
            if (i + 1 == candidates.size() || !isDownloadFailure(error) || vocalith::RetryPolicy::isCancellation(error))
                throw;
            if (p.warn)
                p.warn("[sidecar] WARN: model download via " + candidates[i] + " failed (" +
                       vocalith::textualForm(error) + ") \u2014 falling back to " + candidates[i + 1]);
            continue;
        }
        markComplete(repoFolder);
        return;
    }
}

void refuseUnrepairableModels(const NemotronProvisioning& p, const std::exception_ptr& loadFailure) {
    if (!p.applicationSupport || vocalith::ModelHub::offlineMode() || p.candidates().empty()) return;
    const fs::path models = modelsFolder(*p.applicationSupport);
    if (const std::error_code error = vocalith::ModelCache::writeError(models, p.probeWriteFault))
        throw ModelFolderError::unusable(models, error.message() + " \u2014 a repair must write there, as its models " +
                                                     "failed to load: " + vocalith::localizedDescription(loadFailure));
}

void confirmNemotronModels(const NemotronProvisioning& p) {
    if (!p.applicationSupport || vocalith::ModelHub::offlineMode() || p.candidates().empty()) return;
    const vocalith::Repo repo = vocalith::repo(p.tier);
    const fs::path repoFolder = repositoryFolder(modelsFolder(*p.applicationSupport), repo);
    if (!hasCompletionMarker(repoFolder) && holdsCompleteDownload(repoFolder)) markComplete(repoFolder);
}

}  // namespace tandu
