#pragma once
// A loaded Parakeet model set and the operations that fetch a checkpoint into the model cache,
// load it (through the hub layer, or from a folder without any network) and test folders.
//
// Folder convention: a directory argument names the checkpoint's folder; its parent is the
// models root, and what the hub layer fetches or tests lives in root/<the version's local folder>,
// whatever the argument's last component is.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

struct AsrModels {
    std::shared_ptr<coreml::MLModel> encoder;  // none for tdtCtc110m
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;
    std::shared_ptr<coreml::MLModel> ctcHead;
    std::vector<EncoderLadderFunction> encoderLadder;  // ascending seconds
    coreml::MLModelConfiguration configuration;
    std::unordered_map<int, std::string> vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // ---- Versions ----------------------------------------------------------------------------

    // AsrModelsError::loadingFailed for the five versions that need macOS 15 on an older system.
    static void checkPlatformSupport(AsrModelVersion version);
    // The requested units, else the configuration's; for plimet25 only cpuOnly or cpuAndGPU
    // (AsrModelsError::loadingFailed otherwise).
    static coreml::MLComputeUnits resolvedEncoderComputeUnits(AsrModelVersion version,
                                                              coreml::MLComputeUnits configuration,
                                                              std::optional<coreml::MLComputeUnits> requested);
    // Judged by the path alone.
    static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& folder);
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    static const std::set<std::string>& requiredModelNames();

    // ---- Configurations ----------------------------------------------------------------------

    static coreml::MLModelConfiguration defaultConfiguration();
    // cpuOnly while "CI" is in the environment (any value), else cpuAndNeuralEngine.
    static coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static coreml::MLPredictionOptions optimizedPredictionOptions();

    // ---- Download and load -------------------------------------------------------------------

    // Brings the checkpoint's bundles and vocabulary into the cache and returns `directory` (the
    // default folder when none). With `force` the version's local folder under the root is
    // removed first; never the argument itself. Throws AsrModelsError, DownloadError, the file
    // system's and Core ML's errors.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});
    // Fetches the vocabulary file alone when it is missing; DownloadError::networkDisabled
    // "fetchFile(<name>)" offline.
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir, std::stop_token stop = {});
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static AsrModels loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
        std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Reads only `directory` itself; no network, an empty ladder.
    static AsrModels loadLocal(const std::filesystem::path& directory, AsrModelVersion version = AsrModelVersion::v3,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt);

    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    static bool modelsExist(const std::filesystem::path& directory);
    // Loads the default folder's models once on the CPU; every failure is false.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // The length functions of the encoder bundle at `bundle`, ascending; never fails.
    static std::vector<EncoderLadderFunction> loadEncoderLadder(const std::filesystem::path& bundle,
                                                                coreml::MLComputeUnits computeUnits,
                                                                const std::shared_ptr<coreml::MLModel>& defaultEncoder);

    // A vocabulary file: an array of strings or an object of decimal ids. AsrModelsError:
    // modelNotFound without the file, loadingFailed "Vocabulary file has unexpected format" or
    // "Vocabulary parsing failed".
    static std::unordered_map<int, std::string> parseVocabulary(const std::filesystem::path& file);
};

}  // namespace vocalith
