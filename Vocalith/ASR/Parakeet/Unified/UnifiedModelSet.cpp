/*
 * Loads the models, tokenizer and optional prompt of one unified model folder, and fetches that
 * folder when asked. fetch hands the hub the required file names and a callback that receives the
 * finished folder; load fills the fields from such a folder, and unload empties them again. Both
 * take the file names from the same family, so what is fetched matches what is opened.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModelSet.hpp"

#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"

#include <set>

namespace vocalith {

void UnifiedModelSet::load(const std::filesystem::path& from, const std::string& encoderFile,
                           const UnifiedConfig& config, UnifiedEncoderPrecision precision,
                           const coreml::MLModelConfiguration& configuration, const AppLogger& logger) {
    const auto cpuOnly = withWorkCap(MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly),
                                     maxElementOperations);
    coreml::MLModelConfiguration encoderConfiguration = configuration;
    // An int8 encoder asked to run on all units is kept off the GPU. The replacement starts from a
    // fresh configuration, so the caller's other settings do not carry over in this case; any
    // other combination is used as given.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == coreml::MLComputeUnits::all) {
        encoderConfiguration = coreml::MLModelConfiguration{};
        encoderConfiguration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    }
    try {
        encoder = coreml::MLModel::load(from / encoderFile, withWorkCap(encoderConfiguration, maxElementOperations));
    } catch (...) {
        // The hint is logged for int8 only, and the error itself always goes on to the caller.
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error(int8LoadFailure + localizedDescription(std::current_exception()));
        throw;
    }
    decoder = coreml::MLModel::load(from / config.family.decoderFile(), cpuOnly);
    jointDecision = coreml::MLModel::load(from / config.family.jointDecisionFile(), cpuOnly);
    tokenizer = std::make_shared<const Tokenizer>(from / std::string(config.family.vocab()));
    // Cleared first so that reloading with a family without a prompt does not keep the previous
    // one.
    promptId.reset();
    if (const auto prompt = config.family.promptId()) {
        promptId = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
        promptId->setValue(int64_t{0}, static_cast<double>(*prompt));
    }
    // Comes last because it is built from the decoder and joint model just loaded.
    rnntDecoder = std::make_unique<UnifiedRnntDecoder>(decoder, jointDecision, config);
}

void UnifiedModelSet::unload() {
    encoder.reset();
    decoder.reset();
    jointDecision.reset();
    rnntDecoder.reset();
    tokenizer.reset();
    promptId.reset();
}

void UnifiedModelSet::fetch(const UnifiedConfig& config, const std::string& encoderFile,
                            const std::optional<std::string>& variant, const std::optional<std::filesystem::path>& to,
                            const DownloadProgressHandler& progressHandler, std::stop_token stop,
                            const std::function<void(const std::filesystem::path&)>& load) {
    const std::filesystem::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const Repo repository = config.family.repo();
    const std::set<std::string> required{encoderFile, config.family.decoderFile(), config.family.jointDecisionFile(),
                                         std::string(config.family.vocab())};
    // `load` here is the callback parameter, which hides the member function; fetch sets no field
    // itself.
    ModelHub::loadWithRecovery(
        repository, base, required, variant, DownloadConfig::defaults(), progressHandler,
        [&] { load(base / std::string(folderName(repository))); }, stop);
}

}  // namespace vocalith
