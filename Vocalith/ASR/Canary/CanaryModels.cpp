/*
 * Finds, fetches and loads the Canary bundles for one precision. The combined entry point runs the
 * download step and hands the folder it returns to the load step, with the same precision given to
 * both so that the names looked up are the names fetched. Loading does no completeness check of
 * its own, so a folder passed to it directly must already be filled. Apart from the log object,
 * nothing is kept between calls: the result owns everything that was loaded.
 */
#include "Vocalith/ASR/Canary/CanaryModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelFolderLoader.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& canaryModelsLogger() {
    static const AppLogger instance("CanaryModels");
    return instance;
}

// The fp16 files carry no suffix, so that precision gives plain "Encoder" while int4 gives
// "EncoderInt4". These strings become file names on disk, unlike rawValue, which names the
// download variant.
std::string suffix(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return "Int4";
        case CanaryPrecision::fp16: return "";
        case CanaryPrecision::int8: return "Int8";
    }
    return "";
}

coreml::MLModelConfiguration configuration(coreml::MLComputeUnits units) {
    coreml::MLModelConfiguration result;
    result.computeUnits = units;
    return result;
}

}  // namespace

std::string CanaryModels::encoderName(CanaryPrecision precision) { return "Encoder" + suffix(precision); }

std::string CanaryModels::decoderName(CanaryPrecision precision) { return "Decoder" + suffix(precision); }

coreml::MLComputeUnits CanaryModels::encoderDecoderComputeUnits(CanaryPrecision precision) {
    return precision == CanaryPrecision::int8 ? coreml::MLComputeUnits::cpuOnly
                                              : coreml::MLComputeUnits::cpuAndNeuralEngine;
}

fs::path CanaryModels::modelsRootDirectory() { return ModelFolderLoader::modelsRootDirectory(); }

// Resolves the same repository and root as download, so both give the same path; keep the two in
// step.
fs::path CanaryModels::canaryDirectory() {
    return ModelFolderLoader::modelFolder(Repo::canary1bV2, modelsRootDirectory());
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    return load(download(precision, false, progressHandler), precision);
}

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = ModelFolderLoader::modelFolder(Repo::canary1bV2, root);
    // The folder is not specific to a precision, so a forced download also deletes the files of
    // the others. A failed deletion is not reported and the download still runs.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        canaryModelsLogger().info("Canary models already present at: " + folder.string());
        return folder;
    }
    const std::string variant(rawValue(precision));
    canaryModelsLogger().info("Downloading Canary models (" + variant + ") from HuggingFace...");
    // The hub is given the root, not the folder: the repository's own folder sits below it, and
    // that is the path returned afterwards.
    ModelHub::download(Repo::canary1bV2, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    canaryModelsLogger().info("Successfully downloaded Canary models");
    return folder;
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    return ModelCache::incompleteFiles(folder, ModelNames::Canary::requiredModels(precision)).empty();
}

// Prefers a ready .mlmodelc and compiles the .mlpackage only when there is none. The existence
// checks use the error_code form, so an unreadable path counts as absent and ends in the "not
// found" error instead of a filesystem exception.
std::shared_ptr<coreml::MLModel> CanaryModels::loadModel(const std::string& name, const fs::path& folder,
                                                         const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (!fs::exists(package, error)) throw ASRError::processingFailed("Canary model not found: " + name);
    const fs::path built = coreml::MLModel::compileModel(package);
    // The compiled copy lives in a folder of its own; it goes once the model is loaded (or not).
    struct Cleanup {
        fs::path folder;
        // Also runs while an exception from the load below is unwinding, so filesystem errors are
        // swallowed here; throwing from a destructor would end the program.
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{built.parent_path()};
    // The return value is built before `cleanup` is destroyed, so the compiled files still exist
    // while the model loads.
    return coreml::MLModel::load(built, configuration);
}

// Only the encoder and decoder follow the precision; the preprocessor stays on the CPU and the
// projection may use the Neural Engine for all three. If a later step throws, the models already
// loaded are released by their shared pointers.
CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const auto cpu = configuration(coreml::MLComputeUnits::cpuOnly);
    const auto encoderDecoder = configuration(encoderDecoderComputeUnits(precision));
    const auto neural = configuration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    auto preprocessor = loadModel("Preprocessor", folder, cpu);
    auto encoder = loadModel(encoderName(precision), folder, encoderDecoder);
    auto decoder = loadModel(decoderName(precision), folder, encoderDecoder);
    auto projection = loadModel("Projection", folder, neural);
    Tokenizer tokenizer(folder / "vocab.json");
    canaryModelsLogger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
    // Filled by position: the four models share one type, so swapping two would compile unnoticed.
    // The order must match the struct's fields.
    return CanaryModels{std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(projection),
                        std::move(tokenizer)};
}

}  // namespace vocalith
