#pragma once
// Where the default recogniser's models come from (the product mirror, then the public hub), the
// pinned revision, the completion marker that lets a later launch skip the download, the split of
// failures into download and load failures, and the 24-hour backoff after a failed load.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandu {

namespace ModelSources {
// Build settings (TANDU_MODEL_MIRROR_URL, TANDU_HUGGING_FACE_URL): no product mirror runs, so the
// mirror is the public hub; test builds point both at a closed loopback port.
std::string mirror();
std::string huggingFace();
inline constexpr std::string_view nemotronRevision = "e673531caa6d25ab7baf5a8c14c9b99ba1551838";

// Whether two base URLs name one source: trailing slashes aside, scheme and host in any case and a
// default port as none, path and query as written.
bool sameSource(std::string_view a, std::string_view b);
// The base URLs to try in order, each once (a mirror that is the hub is the hub); empty when
// "REGISTRY_URL" or "MODEL_REGISTRY_URL" names a registry, which the hub then uses by its own rule.
std::vector<std::string> candidates(const std::map<std::string, std::string>& environment);
// The three variables above as the process has them.
std::map<std::string, std::string> processEnvironment();
}  // namespace ModelSources

inline constexpr std::string_view kCompletionMarkerName = ".tandu-download-complete";
inline constexpr std::string_view kWeightFile = "encoder/encoder_int8.mlmodelc/weights/weight.bin";

// Seconds since 1970 of a clock reading.
double secondsSince1970(std::chrono::system_clock::time_point time);

// Remembers a failed model load for `window` seconds. Every operation swallows its failures and
// does nothing without a marker location.
struct ModelLoadBackoff {
    std::optional<std::filesystem::path> markerURL;
    double window = 86400;

    // "Vocalith/Models/.tandu-model-load-failed" in Application Support.
    static ModelLoadBackoff inApplicationSupport(const std::optional<std::filesystem::path>& applicationSupport);

    // A failure recorded less than `window` seconds ago and not in the future.
    bool isActive(std::chrono::system_clock::time_point now) const;
    void recordFailure(std::chrono::system_clock::time_point now) const;
    void clear() const;
};

// The shortest text that reads back to the same seconds, a whole number with ".0".
std::string backoffMarkerText(double secondsSince1970);

// Pins the tier's repository to nemotronRevision, keeping every other override.
void pinNemotronRevision(vocalith::NemotronChunkSize tier);

struct ModelFolderErrorCases {
    enum class Case { unusable, fileSystem };
    struct Unusable {
        static constexpr Case errorCase = Case::unusable;
        std::filesystem::path path;
        std::string reason;
    };
    struct FileSystem {
        static constexpr Case errorCase = Case::fileSystem;
        std::filesystem::path path;
        std::string reason;
    };
    using Payload = std::variant<Unusable, FileSystem>;
    static std::string describe(const Payload& payload);
};

// The models folder cannot hold the models (a file stands at its path, it cannot be created or
// written, the disk is full, a file inside it cannot be written): a fault of this machine that no
// download source mends, so it is a load failure, not a download failure.
class ModelFolderError : public vocalith::CaseError<ModelFolderErrorCases> {
public:
    using CaseError::CaseError;
    static ModelFolderError unusable(std::filesystem::path path, std::string reason);
    static ModelFolderError fileSystem(std::filesystem::path path, std::string reason);
};

// Download failures end the process with status 1 and leave the backoff alone: hub errors,
// URL-loading errors, cancellations, file-system and POSIX errors. Model-runtime and recogniser
// errors are load failures.
bool isDownloadFailure(const std::exception_ptr& error);

struct NemotronProvisioning {
    vocalith::NemotronChunkSize tier = vocalith::NemotronChunkSize::ms560;
    // Application Support; none fails provisioning as a file-system error.
    std::optional<std::filesystem::path> applicationSupport;
    std::function<std::vector<std::string>()> candidates;
    // Fetches the repository into the models folder (ModelHub::download by default).
    std::function<void(vocalith::Repo, const std::filesystem::path&, const vocalith::DownloadProgressHandler&)>
        download;
    std::function<void(std::string_view line)> warn;
    // Test seam of the models folder's write probe: not 0, the probe's write fails with this error
    // (EROFS, ENOSPC) where a test cannot mount a read-only or full file system.
    int probeWriteFault = 0;

    // The process's sources, folders and the model hub.
    static NemotronProvisioning forProcess(vocalith::NemotronChunkSize tier,
                                           std::function<void(std::string_view line)> warn);
};

// Makes sure the tier's repository is in the cache at the pinned revision, trying the candidates
// in order; a download failure of one moves on to the next with a warning line. The registry's
// base URL keeps the last candidate tried. A repair that a stopped process left half-done is
// settled first (online and offline). A complete download at the pinned revision is only read, so
// it starts from a full disk or a read-only folder; otherwise a models folder that cannot be made
// or written raises ModelFolderError before any source is tried, and a file-system error inside it
// during a download raises ModelFolderError naming the path, tried with no other source.
void ensureNemotronModels(const NemotronProvisioning& provisioning,
                          const vocalith::DownloadProgressHandler& progressHandler);

// After the models failed to load, online: a models folder that takes no new file (read-only, full,
// over its quota) could not take the fresh copy a repair fetches, so ModelFolderError names it (and
// the load's failure) in place of that failure. Nothing otherwise, offline, or without a folder.
void refuseUnrepairableModels(const NemotronProvisioning& provisioning, const std::exception_ptr& loadFailure);

// After the models loaded: a repository folder complete at the pinned revision whose completion
// marker is gone (a repair replaces the whole folder with a fresh copy, which has none) gets it
// back, so that the next start needs no network. Never fails.
void confirmNemotronModels(const NemotronProvisioning& provisioning);

}  // namespace tandu
