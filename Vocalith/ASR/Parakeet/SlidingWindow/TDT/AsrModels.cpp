/*
 * Finds, downloads, checks and loads the Core ML bundles and the vocabulary that make up one
 * speech recognition model. Downloading and loading both go through ModelHub one bundle at a time,
 * with folder, variant and compute units worked out from the version first; downloadAndLoad runs
 * the two in sequence on the same folder. loadLocal is a separate path that opens files straight
 * from a given folder without the hub. On these paths the platform check comes before any file or
 * network work, and a required part that fails ends in an exception, not in a half-filled
 * AsrModels.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vocalith {
namespace fs = std::filesystem;
using coreml::MLComputeUnits;

namespace {

const AppLogger& asrModelsLogger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

std::string unitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown(" + std::to_string(static_cast<int32_t>(units)) + ")";
}

// Doubles as the list of versions that need the newer platform: with a name, checkPlatformSupport
// may refuse the version; with nullopt it lets the version through on any platform.
std::optional<std::string> platformName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::redux: return "Parakeet Redux";
        case AsrModelVersion::plimet2: return "Plimet-2";
        case AsrModelVersion::plimet25: return "Plimet-2.5";
        case AsrModelVersion::vorn3: return "Vorn 3.0";
        case AsrModelVersion::vorn3Clean: return "Vorn 3.0 Clean";
        default: return std::nullopt;
    }
}

// download compares this string with the cached revision and ensureVocabularyDownloaded resolves
// its URL with it, so both have to get it here to mean the same snapshot.
std::string revisionOf(Repo repo) {
    return ModelRegistry::mapRevision(std::string(remotePath(repo)), std::string(revision(repo)));
}

// The vocabulary, the ladder, the local CTC head and the existence tests all find their folder
// here. It uses the same ModelCache::modelsRoot call that load and download use for the hub root,
// so the two sides agree on where the bundles lie.
fs::path localFolder(const fs::path& directory, AsrModelVersion version) {
    const std::string local(folderName(repo(version)));
    return ModelCache::modelsRoot(directory, local) / local;
}

coreml::MLModelConfiguration withUnits(MLComputeUnits units, bool lowPrecision) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = lowPrecision;
    return configuration;
}

// Asks ModelHub for a single bundle and picks it out of the returned map by file name. Null means
// the hub returned without that entry; exceptions from the hub pass through, so a caller may meet
// either.
std::shared_ptr<coreml::MLModel> hubLoad(Repo source, const std::string& file, const fs::path& root,
                                         MLComputeUnits units, const std::optional<std::string>& variant,
                                         const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    ModelHub::Models models =
        ModelHub::loadModels(source, {file}, root, units, variant, DownloadConfig::defaults(), progressHandler, stop);
    auto it = models.find(file);
    return it == models.end() ? nullptr : it->second;
}

// Takes the last dimension of the "mel" input, so a shape of [1, 80, 1501] gives 1501. The result
// is nullopt when there is no such input, it has no multi-array constraint, or the shape is empty,
// where back() would be undefined.
std::optional<int64_t> melFrames(const coreml::MLModel& model) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    auto it = inputs.find("mel");
    if (it == inputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.empty())
        return std::nullopt;
    return it->second.multiArrayConstraint->shape.back();
}

std::unordered_map<int, std::string> loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    // The precision given here does not affect the result: it changes only the encoder name, and
    // only for v3.
    return AsrModels::parseVocabulary(localFolder(directory, version) /
                                      fileNames(version, ParakeetEncoderPrecision::int8).vocabulary);
}

}  // namespace

// ---- Versions --------------------------------------------------------------------------------

void AsrModels::checkPlatformSupport(AsrModelVersion version) {
    const auto name = platformName(version);
    if (!name || coreml::isPlatformVersionAtLeast({15, 0, 0})) return;
    throw AsrModelsError::loadingFailed(
        *name + " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). " +
        "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
}

// Settles which units the encoder runs on. For versions other than plimet25 an explicit request
// wins and the configuration fills in. plimet25 takes only cpuOnly and cpuAndGPU: with no request,
// a cpuOnly configuration is kept and anything else becomes cpuAndGPU, so the default
// cpuAndNeuralEngine turns into cpuAndGPU, while an explicit request for cpuAndNeuralEngine or all
// throws. A result passed back in as the request comes out unchanged, which downloadAndLoad relies
// on.
MLComputeUnits AsrModels::resolvedEncoderComputeUnits(AsrModelVersion version, MLComputeUnits configuration,
                                                      std::optional<MLComputeUnits> requested) {
    if (version != AsrModelVersion::plimet25) return requested.value_or(configuration);
    const MLComputeUnits units = requested.value_or(
        configuration == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU);
    if (units == MLComputeUnits::cpuOnly || units == MLComputeUnits::cpuAndGPU) return units;
    throw AsrModelsError::loadingFailed(
        "Plimet-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder parity is not validated. Use "
        "encoderComputeUnits: .cpuAndGPU.");
}

// Works out the version from a folder path in two passes, ignoring ASCII case. The first wants the
// last path component to equal a version's folder name; the second accepts the name anywhere in
// the path. A path with a trailing slash has an empty last component, so it is left to the second
// pass.
std::optional<AsrModelVersion> AsrModels::inferredVersion(const fs::path& folder) {
    using V = AsrModelVersion;
    // Order decides the substring pass, where the first hit wins: a folder name that contains
    // another has to stand before it, or the shorter name would claim the longer one's path. A new
    // version must be added here by hand, since nothing ties this array to the enum.
    static constexpr std::array order{V::tdtCtc110m, V::v2,      V::v3,         V::redux, V::ultra,
                                      V::plimet25,   V::plimet2, V::vorn3Clean, V::vorn3, V::tdtJa};
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return text;
    };
    const std::string path = lower(folder.string());
    const std::string last = lower(folder.filename().string());
    for (V v : order)
        if (lower(std::string(folderName(repo(v)))) == last) return v;
    for (V v : order)
        if (path.find(lower(std::string(folderName(repo(v))))) != std::string::npos) return v;
    return std::nullopt;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

// ---- Configurations --------------------------------------------------------------------------

coreml::MLModelConfiguration AsrModels::defaultConfiguration() {
    // These units apply when a caller passes no configuration; the preprocessor still runs on the
    // CPU, except for tdtCtc110m.
    return withUnits(MLComputeUnits::cpuAndNeuralEngine, true);
}

coreml::MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    // Only the presence of the variable counts: CI=false or an empty value also selects the CPU.
    const bool ci = std::getenv("CI") != nullptr;
    return withUnits(ci ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine, enableFP16);
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

// ---- Download --------------------------------------------------------------------------------

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             std::optional<MLComputeUnits> encoderComputeUnits,
                             const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    const fs::path target = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(repo(version)));
    asrModelsLogger().info("Downloading ASR models to: " + target.string());
    const Repo source = repo(version);
    const fs::path root = ModelCache::modelsRoot(target, std::string(folderName(source)));
    const auto variant = variantName(version, encoderPrecision);
    const std::string revision = revisionOf(source);
    // Complete files of another revision do not satisfy the early return below; they go through
    // the hub again.
    const bool revisionMatches = ModelCache::isRevisionCurrent(root / std::string(folderName(source)), revision);

    if (force) {
        // The files live in the version's folder under the root; the argument may name anything.
        ModelCache::removeForForcedDownload(root, std::string(folderName(source)));
    } else if (revisionMatches && modelsExist(target, version, encoderPrecision)) {
        asrModelsLogger().info("ASR models already present at: " + target.string());
        return target;
    }

    const MLComputeUnits d = defaultConfiguration().computeUnits;
    const AsrModelFileNames names = fileNames(version, encoderPrecision);
    std::vector<std::pair<std::string, MLComputeUnits>> specs;
    if (version == AsrModelVersion::tdtCtc110m) {
        // This preprocessor also computes the encoder output, so it gets the default units instead
        // of the CPU, and no encoder is listed.
        specs = {{kPreprocessorFile, d}, {names.decoder, d}, {names.joint, d}};
    } else {
        // The encoder units are resolved against the default configuration, as this method
        // receives none; a caller with its own configuration has to pass units it has already
        // resolved.
        specs = {{kPreprocessorFile, MLComputeUnits::cpuOnly},
                 {names.encoder, resolvedEncoderComputeUnits(version, d, encoderComputeUnits)},
                 {names.decoder, d},
                 {names.joint, d}};
    }
    // The returned models are dropped: this method hands back only a folder, and load opens the
    // bundles again.
    for (const auto& [file, units] : specs) hubLoad(source, file, root, units, variant, progressHandler, stop);

    // The specs name bundles only, while modelsExist also asks for the vocabulary; without that
    // file the next call could not take the early return.
    ensureVocabularyDownloaded(version, encoderPrecision, target, stop);
    asrModelsLogger().info("Successfully downloaded ASR models");
    return target;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const fs::path& targetDir, std::stop_token stop) {
    const std::string name = fileNames(version, encoderPrecision).vocabulary;
    const fs::path file = localFolder(targetDir, version) / name;
    std::error_code ec;
    // With the file on disk the offlineMode test is not reached, so an offline run can pass. A
    // failing exists call sets ec and returns false, which counts as missing.
    if (fs::exists(file, ec)) return;
    asrModelsLogger().info("Vocabulary " + name + " missing after model download; fetching directly");
    const Repo source = repo(version);
    const auto url = ModelRegistry::resolveModel(std::string(remotePath(source)), name, revisionOf(source));
    const std::string description = "fetchFile(" + name + ")";
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled(description);
    const platform::net::Data data = FileDownloader::fetchData(url, description, 4, 1.0, std::nullopt, stop);
    fs::create_directories(file.parent_path());
    // Written beside the target and renamed into place, so a reader never sees half a file.
    const fs::path partial = file.parent_path() / (name + ".download");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Closing before the test flushes the buffer, so a full disk shows up as a failed stream
        // here and the partial file is removed instead of being renamed.
        out.close();
        if (!out) {
            fs::remove(partial, ec);
            throw fs::filesystem_error("Cannot write the vocabulary", partial,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(partial, file);
    asrModelsLogger().info("Downloaded vocabulary " + name + " (" + std::to_string(data.size() / 1024) + " KB)");
}

// ---- Load ------------------------------------------------------------------------------------

AsrModels AsrModels::load(const fs::path& directory, const std::optional<coreml::MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Loads in stages: preprocessor and encoder, then the encoder ladder, the decoder and joint,
    // the CTC head, and the vocabulary last. A missing required part throws at its own stage, so
    // the error names the first one that failed.
    checkPlatformSupport(version);
    asrModelsLogger().info("Loading ASR models from: " + directory.string());
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const Repo source = repo(version);
    const fs::path root = ModelCache::modelsRoot(directory, std::string(folderName(source)));
    const auto variant = variantName(version, encoderPrecision);
    const AsrModelFileNames names = fileNames(version, encoderPrecision);

    std::vector<std::pair<std::string, MLComputeUnits>> specs;
    if (version == AsrModelVersion::tdtCtc110m) {
        specs = {{kPreprocessorFile, config.computeUnits}};
    } else {
        specs = {{kPreprocessorFile, MLComputeUnits::cpuOnly},
                 {names.encoder, resolvedEncoderComputeUnits(version, config.computeUnits, encoderComputeUnits)}};
    }
    std::map<std::string, std::shared_ptr<coreml::MLModel>> loaded;
    for (const auto& [file, units] : specs) {
        if (auto model = hubLoad(source, file, root, units, variant, progressHandler, stop)) {
            loaded[file] = std::move(model);
            asrModelsLogger().info("Loaded " + file + " with compute units: " + unitsName(units));
        }
    }

    AsrModels models;
    models.version = version;
    models.configuration = config;
    if (auto it = loaded.find(kPreprocessorFile); it != loaded.end()) models.preprocessor = it->second;
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (auto it = loaded.find(names.encoder); it != loaded.end() && version != AsrModelVersion::tdtCtc110m)
        models.encoder = it->second;
    if (!models.encoder && version != AsrModelVersion::tdtCtc110m)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    // specs[1] exists here, because an encoder is set only for versions whose specs hold two
    // entries. The ladder is given that entry's units so that its functions run where the main
    // encoder does, which may itself become one of the rungs.
    if (models.encoder) {
        // The ladder comes from the bundle that was loaded, in the version's local folder: a
        // bundle of the same name beside a differently named argument is another model.
        models.encoderLadder =
            loadEncoderLadder(localFolder(directory, version) / names.encoder, specs[1].second, models.encoder);
        if (!models.encoderLadder.empty()) {
            std::string line = "Encoder ladder: ";
            for (size_t i = 0; i < models.encoderLadder.size(); ++i)
                line += (i ? ", " : "") + decimalText(models.encoderLadder[i].seconds) + " s";
            asrModelsLogger().info(line);
        }
    }

    models.decoder = hubLoad(source, names.decoder, root, config.computeUnits, variant, progressHandler, stop);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    models.joint = hubLoad(source, names.joint, root, config.computeUnits, variant, progressHandler, stop);
    if (!models.joint)
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + names.joint +
            (isV3Family(version) ? " (required for v3; delete the models directory to force a fresh download)" : ""));
    asrModelsLogger().info("Loaded " + names.joint);

    if (version == AsrModelVersion::tdtCtc110m) {
        // The CTC head is looked for in the version's own folder and then in the parakeetCtc110m
        // repository. A std::exception at either place is caught and logged, so ctcHead may be
        // null in a successful result and its users have to test it.
        const fs::path local = localFolder(directory, version) / kCtcHeadFile;
        std::error_code ec;
        if (fs::exists(local, ec)) {
            try {
                coreml::MLModelConfiguration headConfig;
                headConfig.computeUnits = config.computeUnits;
                models.ctcHead = coreml::MLModel::load(local, headConfig);
                asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!models.ctcHead) {
            try {
                models.ctcHead = hubLoad(Repo::parakeetCtc110m, kCtcHeadFile, root, config.computeUnits, std::nullopt,
                                         progressHandler, stop);
                if (models.ctcHead) asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (const std::exception& e) {
                asrModelsLogger().warning(std::string("CTC head model not available: ") + e.what());
            }
        }
    }

    models.vocabulary = loadVocabulary(directory, version);
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<coreml::MLModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Resolved once with the caller's configuration and then passed on as the explicit request,
    // because download knows only the default configuration. With plimet25 and a cpuOnly
    // configuration, download would otherwise pick cpuAndGPU while load picked cpuOnly.
    const MLComputeUnits units = resolvedEncoderComputeUnits(version, config.computeUnits, encoderComputeUnits);
    const fs::path folder = download(directory, false, version, encoderPrecision, units, progressHandler, stop);
    return load(folder, configuration, version, encoderPrecision, units, progressHandler, stop);
}

AsrModels AsrModels::loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration,
                                   AsrModelVersion version, std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler, stop);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<coreml::MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Tied to v3 with int8: a given directory is taken as holding v3, and no version is inferred
    // from its name.
    return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler, stop);
}

// Opens files directly in the given directory, with no version folder below it and no hub call. A
// missing bundle throws modelNotFound with its path. The encoder units are resolved and the
// vocabulary is checked first, so those errors come before any model is loaded.
AsrModels AsrModels::loadLocal(const fs::path& directory, AsrModelVersion version,
                               const std::optional<coreml::MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
    checkPlatformSupport(version);
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const MLComputeUnits encoderUnits = resolvedEncoderComputeUnits(version, config.computeUnits, encoderComputeUnits);
    const AsrModelFileNames names = fileNames(version, encoderPrecision);

    AsrModels models;
    models.version = version;
    models.configuration = config;
    models.vocabulary = parseVocabulary(directory / names.vocabulary);
    // Wants ids 0 to blankId - 1 without a gap: for tdtJa that is 0 to 3071. Extra ids at or above
    // the blank do not matter here.
    for (int id = 0; id < blankId(version); ++id)
        if (!models.vocabulary.contains(id))
            throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");

    auto bundle = [&](const std::string& file, MLComputeUnits units) {
        const fs::path path = directory / file;
        std::error_code ec;
        if (!fs::exists(path, ec)) throw AsrModelsError::modelNotFound(file, path);
        return coreml::MLModel::load(path, withUnits(units, config.allowLowPrecisionAccumulationOnGPU));
    };
    if (version != AsrModelVersion::tdtCtc110m) models.encoder = bundle(names.encoder, encoderUnits);
    std::error_code ec;
    // Tested for every version, not only tdtCtc110m. If the bundle is absent the head stays null;
    // if it is present it has to load, since an exception is not caught here as it is in load.
    if (fs::exists(directory / kCtcHeadFile, ec)) models.ctcHead = bundle(kCtcHeadFile, config.computeUnits);
    models.preprocessor = bundle(
        kPreprocessorFile, version == AsrModelVersion::tdtCtc110m ? config.computeUnits : MLComputeUnits::cpuOnly);
    models.decoder = bundle(names.decoder, config.computeUnits);
    models.joint = bundle(names.joint, config.computeUnits);
    return models;
}

// ---- Folder tests ----------------------------------------------------------------------------

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    // The qualification is needed: inside the class, the member of the same name hides the free
    // function.
    std::set<std::string> names = vocalith::requiredModelNames(version, encoderPrecision);
    names.insert(fileNames(version, encoderPrecision).vocabulary);
    return ModelCache::incompleteFiles(localFolder(directory, version), names).empty();
}

// Tests for int8 files, and treats a folder whose version cannot be inferred as v3.
bool AsrModels::modelsExist(const fs::path& directory) {
    return modelsExist(directory, inferredVersion(directory).value_or(AsrModelVersion::v3),
                       ParakeetEncoderPrecision::int8);
}

// Goes further than modelsExist: each bundle in the default folder is really loaded and then
// released, one at a time, and the first failure is logged with its label and ends the test. True
// means that the bundles open on the CPU; it says nothing of other units, the CTC head or the
// vocabulary's content.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path folder = MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
    if (!modelsExist(folder, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    const AsrModelFileNames names = fileNames(version, encoderPrecision);
    std::vector<std::pair<std::string, std::string>> bundles{{"Preprocessor", kPreprocessorFile}};
    if (version != AsrModelVersion::tdtCtc110m) bundles.emplace_back("Encoder", names.encoder);
    bundles.emplace_back("Decoder", names.decoder);
    bundles.emplace_back("Joint", names.joint);
    coreml::MLModelConfiguration config;
    config.computeUnits = MLComputeUnits::cpuOnly;
    for (const auto& [label, file] : bundles) {
        try {
            coreml::MLModel::load(localFolder(folder, version) / file, config);
        } catch (const std::exception& e) {
            asrModelsLogger().error("Model validation failed: " + label + " - " + e.what());
            return false;
        }
    }
    return true;
}

// Collects the fixed-length encoders held in one multi-function bundle, shortest first. The result
// is empty when the platform is too old, the function names cannot be read, or no function
// qualifies; load accepts that and keeps the plain encoder. A function that fails to load is
// logged and left out, so lengths may be missing from the ladder.
std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(
    const fs::path& bundle, MLComputeUnits computeUnits, const std::shared_ptr<coreml::MLModel>& defaultEncoder) {
    if (!coreml::isPlatformVersionAtLeast({15, 0, 0})) return {};
    std::vector<std::string> functionNames;
    try {
        functionNames = coreml::MLModelAsset::fromURL(bundle).functionNames();
    } catch (const std::exception&) {
        return {};
    }
    const std::optional<int64_t> defaultFrames = defaultEncoder ? melFrames(*defaultEncoder) : std::nullopt;
    std::vector<EncoderLadderFunction> ladder;
    for (const std::string& name : functionNames) {
        // The prefix takes 4 characters and the suffix 2, and they cannot overlap, so a name that
        // passes has at least 6 and size() - 6 cannot wrap. "enc_15000ms" has 11 characters, which
        // leaves the 5 digits "15000".
        if (name.size() < 5 || !name.starts_with("enc_") || !name.ends_with("ms")) continue;
        const auto milliseconds = decimalInteger(name.substr(4, name.size() - 6));
        if (!milliseconds) continue;
        const double seconds = double(*milliseconds) / 1000.0;
        const double scaled = std::floor(seconds * 100);
        // A length no encoder input can have is not a function of this ladder.
        if (!(scaled >= 0 && scaled < double(std::numeric_limits<int>::max()))) continue;
        // A hundred frames per second plus one: 15 s gives 1500 + 1 = 1501. The bound above is
        // strict, so adding 1 cannot overflow an int.
        const int guess = int(scaled) + 1;
        // The encoder already loaded takes this very number of frames, so it is shared as this
        // rung and not loaded a second time.
        if (defaultFrames && *defaultFrames == guess) {
            ladder.push_back({seconds, guess, defaultEncoder});
            continue;
        }
        coreml::MLModelConfiguration config = withUnits(computeUnits, true);
        // Selects which encoder of the bundle is opened; without it each pass would load the
        // default function.
        config.functionName = name;
        const auto start = std::chrono::steady_clock::now();
        try {
            auto model = coreml::MLModel::load(bundle, config);
            const auto frames = melFrames(*model);
            // The model's own input shape is preferred; the estimate serves only when the shape is
            // missing or its value does not fit a non-negative int.
            const int melFramesValue =
                frames && *frames >= 0 && *frames <= std::numeric_limits<int>::max() ? int(*frames) : guess;
            const double ms = 1000.0 * secondsSince(start);
            ladder.push_back({seconds, melFramesValue, std::move(model)});
            asrModelsLogger().info("Loaded encoder function " + name + " in " + fixedText(ms, 0) + " ms");
        } catch (const std::exception& e) {
            asrModelsLogger().warning("Encoder function " + name + " failed to load: " + e.what());
        }
    }
    // The sort is stable, so functions of equal length keep the order in which the bundle lists
    // them.
    std::stable_sort(ladder.begin(), ladder.end(), [](const EncoderLadderFunction& a, const EncoderLadderFunction& b) {
        return a.seconds < b.seconds;
    });
    return ladder;
}

// ---- Vocabulary ------------------------------------------------------------------------------

std::unordered_map<int, std::string> AsrModels::parseVocabulary(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        asrModelsLogger().warning("Vocabulary file not found at " + file.string() +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file.filename().string(), file);
    }
    try {
        std::unordered_map<int, std::string> vocabulary;
        bool allStrings = true;
        // Ids are token indices: one beyond the engine's integer range names no token.
        const auto tokenIndex = [](const std::string& key) -> std::optional<int64_t> {
            // A key "12" gives 12, while "2147483648", one above the largest 32-bit int, gives
            // nullopt.
            const auto id = decimalInteger(key);
            if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
                return std::nullopt;
            return id;
        };
        // One table is for a list of pieces and one for pieces keyed by id. Both are handed the
        // same vocabulary and allStrings, so these have to outlive the tables and are judged only
        // after readHubJson has returned.
        const HubJsonTable tables[] = {
            pieceListTable(vocabulary, allStrings),
            idKeyedPieceTable(vocabulary, allStrings, /*laterKeyWins=*/true, tokenIndex),
        };
        nlohmann::json rest;
        try {
            rest = readHubJson(file, HubFileKinds::vocabulary, tables);
        } catch (const HubFileError& error) {
            // Caught inside the outer try so that the reader's own reason reaches the message; the
            // last handler gives only a general one.
            asrModelsLogger().error(std::string("Refused vocabulary file: ") + error.what());
            throw AsrModelsError::loadingFailed(std::string("Vocabulary parsing failed: ") + error.what());
        }
        // A bare number or string is valid JSON too; it is refused here and leaves through the
        // general handler below.
        if (!rest.is_array() && !rest.is_object()) throw std::runtime_error("the top level is not a list or an object");
        if (!allStrings) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                               file.string());
        return vocabulary;
    } catch (const AsrModelsError&) {
        throw;
    } catch (const std::exception& e) {
        asrModelsLogger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + e.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

}  // namespace vocalith
