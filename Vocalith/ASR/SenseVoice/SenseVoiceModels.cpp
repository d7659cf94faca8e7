/*
 * Fetches the SenseVoice files and loads them into a ready model set. The precision picks the
 * encoder, and the same choice runs through the required file set, the download variant and the
 * load, so that what is fetched is what is opened. downloadAndLoad does both steps, while
 * download, modelsExist and load serve callers that handle them separately.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace senseVoiceNames = ModelNames::SenseVoice;

const AppLogger& senseVoiceModelsLogger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

// Gives the name without an extension, as load passes it to loadModel; requiredFiles appends
// ".mlmodelc" to it. The fp16 case leaves the switch and shares the final return.
std::string encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return std::string(senseVoiceNames::encoderInt8);
        case SenseVoiceEncoderPrecision::fp32: return std::string(senseVoiceNames::encoderFp32);
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return std::string(senseVoiceNames::encoder);
}

}  // namespace

// Names only the encoder of the given precision, so a folder holding the int8 encoder alone does
// not count as complete for fp16.
std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    return {std::string(senseVoiceNames::preprocessorFile), encoderName(precision) + ".mlmodelc",
            std::string(senseVoiceNames::vocabularyFile)};
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    // The hub gets the root while load gets the repository's folder below it. Both must come from
    // the same root, or the load would look somewhere other than where the files were put.
    const auto root = BatchModelFolder::modelsRootDirectory();
    const auto folder = BatchModelFolder::folderOf(Repo::senseVoiceSmall, root);
    // The load is handed over as a callback so that the hub can apply its recovery around it. The
    // captures by reference are the locals and parameters of this call, so the callback must not
    // be kept after it returns.
    return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, root, requiredFiles(precision),
                                      std::string(rawValue(precision)), DownloadConfig::defaults(), progressHandler,
                                      [&] { return load(folder, precision); });
}

// Only fetches the files and returns a path; no model is opened here.
std::filesystem::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
    return BatchModelFolder::download(Repo::senseVoiceSmall, "SenseVoice", requiredFiles(precision),
                                      std::string(rawValue(precision)), force, progressHandler,
                                      senseVoiceModelsLogger());
}

bool SenseVoiceModels::modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    return BatchModelFolder::modelsExist(folder, requiredFiles(precision));
}

// Expects the files to be in the folder already. The preprocessor runs on the CPU alone, whatever
// the precision.
SenseVoiceModels SenseVoiceModels::load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    coreml::MLModelConfiguration encoderConfiguration;
    // Only fp32 is offered every compute unit, the GPU included. The Neural Engine works in half
    // precision, so the fp16 and int8 encoders are the ones limited to it and the CPU.
    encoderConfiguration.computeUnits = precision == SenseVoiceEncoderPrecision::fp32
                                            ? coreml::MLComputeUnits::all
                                            : coreml::MLComputeUnits::cpuAndNeuralEngine;
    const std::string engine = "SenseVoice";
    SenseVoiceModels models;
    // The set is returned only after all three loads; an error from any of them leaves by
    // exception, and the parts already loaded are released with the local.
    models.preprocessor = BatchModelFolder::loadModel(engine, std::string(senseVoiceNames::preprocessor), folder, cpu);
    models.encoder = BatchModelFolder::loadModel(engine, encoderName(precision), folder, encoderConfiguration);
    models.vocabulary = BatchModelFolder::loadVocabulary(folder);
    senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

}  // namespace vocalith
