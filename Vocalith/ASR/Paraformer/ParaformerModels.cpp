/*
 * Builds the file names for a chosen precision and uses them to fetch, check or open the model
 * set. requiredFiles is the list shared by downloadAndLoad, download and modelsExist, and load
 * takes its encoder and decoder names from the same two helpers, so what is checked and what is
 * opened stay in step. Disk and network work is handed to BatchModelFolder and ModelHub.
 */
#include "Vocalith/ASR/Paraformer/ParaformerModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace names = ModelNames::ParaformerZh;

const AppLogger& paraformerModelsLogger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

// Only int8 selects the quantised name; any other precision falls through to the plain one, and
// decoderName must choose the same way to keep the pair matched.
std::string encoderName(ParaformerPrecision precision) {
    return std::string(precision == ParaformerPrecision::int8 ? names::encoderInt8 : names::encoder);
}

std::string decoderName(ParaformerPrecision precision) {
    return std::string(precision == ParaformerPrecision::int8 ? names::decoderInt8 : names::decoder);
}

}  // namespace

std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    // The encoder and decoder helpers return bare names, which load passes on as they are, so the
    // extension is added here; the constants ending in File go in unchanged.
    return {std::string(names::preprocessorFile), encoderName(precision) + ".mlmodelc",
            std::string(names::cifAlphasFile), decoderName(precision) + ".mlmodelc",
            std::string(names::vocabularyFile)};
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const auto root = BatchModelFolder::modelsRootDirectory();
    const auto folder = BatchModelFolder::folderOf(Repo::paraformerLargeZh, root);
    // The loader captures folder and precision by reference, so it has to run before this call
    // returns. Its folder comes from the same root that the hub receives; with two different
    // roots, the files fetched would not be the ones loaded.
    return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, root, requiredFiles(precision), std::nullopt,
                                      DownloadConfig::defaults(), progressHandler,
                                      [&] { return load(folder, precision); });
}

std::filesystem::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
    return BatchModelFolder::download(Repo::paraformerLargeZh, "Paraformer", requiredFiles(precision), std::nullopt,
                                      force, progressHandler, paraformerModelsLogger());
}

// The answer holds for one precision: a folder that passes for fp16 can fail for int8, because the
// encoder and decoder looked for differ.
bool ParaformerModels::modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision) {
    return BatchModelFolder::modelsExist(folder, requiredFiles(precision));
}

ParaformerModels ParaformerModels::load(const std::filesystem::path& folder, ParaformerPrecision precision) {
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    coreml::MLModelConfiguration neural;
    neural.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    const std::string engine = "Paraformer";
    // The set is filled locally and returned only at the end, so an exception from any step leaves
    // the caller without a half-loaded set.
    ParaformerModels models;
    models.preprocessor = BatchModelFolder::loadModel(engine, std::string(names::preprocessor), folder, cpu);
    models.encoder = BatchModelFolder::loadModel(engine, encoderName(precision), folder, neural);
    models.cifAlphas = BatchModelFolder::loadModel(engine, std::string(names::cifAlphas), folder, neural);
    models.decoder = BatchModelFolder::loadModel(engine, decoderName(precision), folder, neural);
    models.vocabulary = BatchModelFolder::loadVocabulary(folder);
    paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

}  // namespace vocalith
