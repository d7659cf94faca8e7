/*
 * Loads one LocalVQE model, from the model hub, a local folder or the caller, and runs whole
 * signals through it. The process overloads lead to the one that takes two sample spans: the file
 * overload converts and fits its inputs, and the microphone-only one adds silence. That one makes
 * a stream for the call, enhances, flushes and joins both parts, so no audio state stays in the
 * manager.
 */
#include "Vocalith/Enhancement/LocalVqeManager.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "platform/host/Folders.hpp"

#include <chrono>
#include <string>

namespace vocalith {

LocalVqeManager::LocalVqeManager(const LocalVqeConfig& config, const DownloadProgressHandler& progressHandler,
                                 std::stop_token stop)
    : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    const std::string fileName = ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
    const auto models =
        ModelHub::loadModels(Repo::localVqe, {fileName}, defaultBaseDirectory() / "Models", config_.computeUnits,
                             ModelNames::LocalVQE::variantKey(config_.variant, config_.chunk),
                             DownloadConfig::defaults(), progressHandler, stop);
    auto it = models.find(fileName);
    // A null entry counts as missing too, so a manager built this way holds a model.
    if (it == models.end() || !it->second)
        throw LocalVqeError::modelLoadingFailed(fileName + " missing after download");
    model_ = it->second;
    logger_.info("LocalVQE " + std::string(rawValue(config_.variant)) + "/" + std::string(rawValue(config_.chunk)) +
                 " loaded in " + fixedText(secondsSince(start), 3) + "s");
}

LocalVqeManager::LocalVqeManager(const LocalVqeConfig& config, const std::filesystem::path& modelDirectory)
    : config_(config) {
    const auto path = modelDirectory / ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = config_.computeUnits;
    // Rethrown as one error type that also names the path that failed to load.
    try {
        model_ = coreml::MLModel::load(path, configuration);
    } catch (const std::exception& error) {
        throw LocalVqeError::modelLoadingFailed(path.string() + ": " + error.what());
    }
}

// A null model is accepted here and refused only when makeStream is called.
LocalVqeManager::LocalVqeManager(const LocalVqeConfig& config, std::shared_ptr<coreml::MLModel> model)
    : config_(config), model_(std::move(model)) {}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::span<const float> reference,
                                            std::stop_token stop) {
    auto stream = makeStream();
    auto output = stream->enhance(mic, reference, stop);
    // enhance returns only what whole blocks have produced. flush supplies the rest; without it
    // the end of the signal would be lost.
    const auto tail = stream->flush(stop);
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::stop_token stop) {
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence, stop);
}

std::vector<float> LocalVqeManager::process(const std::filesystem::path& micURL,
                                            const std::optional<std::filesystem::path>& referenceURL,
                                            std::stop_token stop) {
    const auto mic = audioConverter_.resampleAudioFile(micURL);
    auto reference = referenceURL ? audioConverter_.resampleAudioFile(*referenceURL) : std::vector<float>{};
    // enhance refuses unequal counts. For 1000 microphone samples, a reference of 1200 loses 200
    // and one of 800 gains 200 zeros.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference, stop);
}

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() const {
    if (!model_) throw LocalVqeError::notInitialized();
    // The block size comes from the configured chunk; the stream's constructor rejects a model
    // whose input size disagrees.
    return std::make_unique<LocalVqeStream>(model_, samplesPerCall(config_.chunk));
}

std::filesystem::path LocalVqeManager::defaultBaseDirectory() {
    return platform::applicationSupportDirectory() / "Vocalith";
}

}  // namespace vocalith
