/*
 * Builds the Core ML model set from a folder and, when asked, downloads that folder first. load
 * checks the pack configuration, maps the embedding table, then walks the configuration's call
 * plans to collect one model per stage and function before adding the head, the encoder sizes and
 * optional speech models. Functions for deferred row counts are stored as loaders, so their load
 * errors appear at first use. downloadAndLoad runs load inside the hub's recovery call and reports
 * most failures as low disk space when little is free.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace vocalith {

namespace {

// Created on first use; the language makes that initialisation safe across threads.
const AppLogger& lfm3ModelsLogger() {
    static const AppLogger instance("LFM3AudioModels");
    return instance;
}

bool lfm3CompilesGpuKernels(coreml::MLComputeUnits units) {
    return units == coreml::MLComputeUnits::cpuAndGPU || units == coreml::MLComputeUnits::all;
}

// Silent unless one of the three listed components may run on the GPU, since the warning is about
// compiled GPU kernels. It only logs, and the load goes on.
void lfm3WarnIfLowDisk(const LFM3AudioComputeUnits& units) {
    if (!lfm3CompilesGpuKernels(units.languageModel) && !lfm3CompilesGpuKernels(units.offlineEncoder) &&
        !lfm3CompilesGpuKernels(units.depthDecoder))
        return;
    const auto free = LFM3AudioConfig::freeDiskBytes();
    // An unknown amount of free space gives no warning.
    if (!free || *free >= LFM3AudioModels::lowDiskBytes) return;
    lfm3ModelsLogger().warning(
        "Only " + std::to_string(*free / 1'000'000'000) +
        " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, and below " +
        std::to_string(LFM3AudioModels::lowDiskBytes / 1'000'000'000) +
        " GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on the first "
        "prediction). Free up disk space if that happens.");
}

// Drops only the last extension and keeps any folder part, because loadModel adds its own suffix:
// "a/b.mlpackage" becomes "a/b".
std::string lfm3Stem(const std::string& package) { return std::filesystem::path(package).replace_extension().string(); }

}  // namespace

// A compiled bundle is preferred over a package, which has to be compiled again on each call that
// finds only the package.
std::shared_ptr<coreml::MLModel> LFM3AudioModels::loadModel(const std::string& name,
                                                            const std::filesystem::path& folder,
                                                            const std::optional<std::string>& function,
                                                            coreml::MLComputeUnits units) {
    // The suffix is joined to the name as text, so replacing the extension below cannot cut a name
    // that contains a dot itself.
    const std::filesystem::path compiled = folder / "coreml" / (name + ".mlmodelc");
    std::filesystem::path package = compiled;
    package.replace_extension(".mlpackage");
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = function;
    // With an error code, exists reports an unreadable path as absent instead of throwing, so the
    // search ends in ModelNotFound. The cleanup reuses it, so a failed removal cannot hide the
    // model or the load error.
    std::error_code error;
    if (std::filesystem::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    if (std::filesystem::exists(package, error)) {
        const std::filesystem::path copy = coreml::MLModel::compileModel(package);
        // The compiled copy lives in a temporary folder of its own; it goes once the model is loaded.
        const auto cleanup = [&] { std::filesystem::remove_all(copy.parent_path(), error); };
        // The temporary copy is removed on both ways out, and the bare throw passes the load error
        // on with its type intact.
        try {
            auto model = coreml::MLModel::load(copy, configuration);
            cleanup();
            return model;
        } catch (...) {
            cleanup();
            throw;
        }
    }
    throw LFM3AudioError(LFM3AudioError::ModelNotFound{"coreml/" + name + ".mlmodelc"});
}

// The cheap checks come first: configuration, table shape and tokenizer file are settled before
// the first model is loaded.
LFM3AudioModels LFM3AudioModels::load(const std::filesystem::path& folder, LFM3AudioBackend backend,
                                      const std::optional<std::filesystem::path>& coreAIDirectory, bool includeSpeech,
                                      const LFM3AudioComputeUnits& computeUnits) {
    (void)coreAIDirectory;
    if (backend == LFM3AudioBackend::coreAI)
        throw LFM3AudioError(
            LFM3AudioError::UnsupportedPlatform{std::string(LFM3AudioConfig::coreAIUnsupportedMessage)});
    lfm3WarnIfLowDisk(computeUnits);
    LFM3AudioModels models;
    models.config = LFM3AudioPackConfig::load(folder / "assets" / "config.json");

    // The table's byte count comes from the pack: a shape that is not two positive numbers, not
    // rows of the hidden size, or beyond the table's cap would map the wrong bytes.
    const std::vector<std::int64_t>& shape = models.config.embedding.shape;
    // Shared by the shape test and checkedSize, so both report the same error.
    const auto invalidShape = [] { return LFM3AudioError(LFM3AudioError::InvalidModel{"embedding shape"}); };
    // The size test must stay first, since the others index the shape.
    if (shape.size() != 2 || shape[0] <= 0 || shape[1] <= 0 || shape[1] != models.config.hiddenSize)
        throw invalidShape();
    // Each value takes 2 bytes as a half float: a 1000 × 2048 table needs 4,096,000 bytes. The
    // file is mapped with this count.
    const std::int64_t bytes = checkedSize({shape[0], shape[1], 2}, LFM3AudioPackLimits::embeddingBytes, invalidShape);
    models.embedding.vocab = shape[0];
    models.embedding.hidden = shape[1];
    // Held by a shared pointer, so copies of the model set use one mapping, which lives as long as
    // the last of them.
    models.embedding.data = std::make_shared<platform::MappedFile>(
        LFM3AudioTables::mapped(folder / "assets" / "embed_tokens.f16.bin", std::uint64_t(bytes)));

    models.tokenizerURL = folder / "assets" / "tokenizer.json";
    std::error_code error;
    // Only the path is kept here. The test makes a missing file fail now rather than when a
    // tokenizer is built from it.
    if (!std::filesystem::is_regular_file(models.tokenizerURL, error))
        throw LFM3AudioError(LFM3AudioError::ModelNotFound{"assets/tokenizer.json"});

    const coreml::MLComputeUnits units = computeUnits.languageModel;
    // Each plan covers one row count q, and its entry j names the function that stage j runs for
    // that count.
    for (const LFM3AudioPackConfig::CallPlan& plan : models.config.callPlans()) {
        const bool deferred =
            std::find(LFM3AudioConfig::deferredPrefillRows.begin(), LFM3AudioConfig::deferredPrefillRows.end(),
                      plan.q) != LFM3AudioConfig::deferredPrefillRows.end();
        for (std::size_t j = 0; j < plan.calls.size(); ++j) {
            const std::string& function = plan.calls[j];
            // The stage index is part of the key because two stages can use the same function name
            // for different models.
            const std::string key = std::to_string(j) + ":" + function;
            // Plans that share a function load it once, and the first plan to name it decides
            // whether it is deferred.
            if (models.languageModel.stages.count(key)) continue;
            // A plan with more calls than there are stages would index past the end below.
            if (j >= models.config.stages.size())
                throw LFM3AudioError(LFM3AudioError::InvalidModel{"stage " + std::to_string(j)});
            const std::string package = lfm3Stem(models.config.stages[j].package);
            if (deferred)
                models.languageModel.stages[key] = {LFM3AudioStageModel::Loader([package, function, folder, units] {
                    lfm3ModelsLogger().info("Loading backbone " + package + " " + function + " on first use");
                    return loadModel(package, folder, function, units);
                })};
            else
                models.languageModel.stages[key] = {loadModel(package, folder, function, units)};
        }
    }
    // The head is loaded without a function name and never deferred.
    models.languageModel.head = loadModel(lfm3Stem(models.config.head.package), folder, std::nullopt, units);

    // 12 is the row count the live path asks the encoder for, and this entry has its own compute
    // units. Offline sizes share the map, so one of 12 would replace it.
    models.encoder[12] = loadModel("AudioEncoder-fp16", folder, "n12", computeUnits.liveEncoder);
    for (int rows : LFM3AudioConfig::offlineEncoderTokens)
        models.encoder[rows] =
            loadModel("AudioEncoder-fp16", folder, "n" + std::to_string(rows), computeUnits.offlineEncoder);
    if (includeSpeech)
        models.speech = std::make_shared<const LFM3AudioSpeechModels>(
            LFM3AudioSpeechModels::load(folder, std::nullopt, computeUnits));
    models.backend = LFM3AudioBackend::coreML;
    // Derived from the pointer, so the flag and the models cannot disagree.
    models.includesSpeech = models.speech != nullptr;
    lfm3ModelsLogger().info(std::string("Loaded LFM3-Audio-2B (coreml, speech: ") +
                            (models.includesSpeech ? "true" : "false") + ")");
    return models;
}

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                 const LFM3AudioComputeUnits& computeUnits,
                                                 const DownloadProgressHandler& progressHandler,
                                                 const std::optional<std::filesystem::path>& root) {
    // load makes the same test, but only after the download; testing here avoids fetching files
    // that cannot be used.
    if (backend == LFM3AudioBackend::coreAI)
        throw LFM3AudioError(
            LFM3AudioError::UnsupportedPlatform{std::string(LFM3AudioConfig::coreAIUnsupportedMessage)});
    const std::filesystem::path directory = root ? *root : MLModelConfigurationUtils::defaultModelsDirectory();
    // load reads from this folder once the hub has fetched into the directory above it, so the
    // name must match the hub's folder for this repository.
    const std::filesystem::path folder = directory / "lfm3-audio-2b";
    const std::filesystem::path coreAIFolder = directory / "lfm3-audio-2b-coreai";
    // No variant stands for the full set with speech, so the speech models' files are requested
    // only when they will be loaded.
    const std::optional<std::string> variant = includeSpeech ? std::nullopt : std::optional<std::string>("recognition");
    const auto required =
        ModelNames::LFM3Audio::requiredModels(variant ? std::optional<std::string_view>(*variant) : std::nullopt);
    const std::set<std::string> files(required.begin(), required.end());
    return ModelHub::loadWithRecovery(
        Repo::lfm3Audio, directory, files, variant, DownloadConfig::defaults(), progressHandler, [&] {
            try {
                return load(folder, backend, coreAIFolder, includeSpeech, computeUnits);
            } catch (const coreml::MLModelError& error) {
                // A bundle this platform cannot run is no fault of the disk; its files are kept all
                // the same by the hub's own rule for this kind.
                if (error.kind() == coreml::MLModelError::Kind::backendUnavailable) throw;
                const auto free = LFM3AudioConfig::freeDiskBytes();
                // With enough space, or an unknown amount, the bare throw keeps the original type
                // for the hub's recovery.
                if (!free || *free >= lowDiskBytes) throw;
                throw LFM3AudioError(LFM3AudioError::LowDiskSpace{*free, error.what()});
            } catch (const std::exception& error) {
                // An error that already reports low disk space passes unchanged, so its message is
                // not wrapped inside a second one.
                if (dynamic_cast<const LFM3AudioError*>(&error) &&
                    static_cast<const LFM3AudioError&>(error).errorCase() == LFM3AudioError::Case::lowDiskSpace)
                    throw;
                const auto free = LFM3AudioConfig::freeDiskBytes();
                if (!free || *free >= lowDiskBytes) throw;
                // Below the limit even a missing file is reported as low disk space; the original
                // message travels along inside the new error.
                throw LFM3AudioError(LFM3AudioError::LowDiskSpace{*free, error.what()});
            }
        });
}

}  // namespace vocalith
