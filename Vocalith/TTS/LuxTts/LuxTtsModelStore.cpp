/*
 * Opens the Core ML models and the tokenizer from the repository folder and hands them out as
 * shared pointers or copies. A load takes loading_ first and then fields_ for a moment at each
 * read or write of a member, so the slow work of downloading and opening runs outside fields_.
 * Code that holds fields_ must not go on to take loading_, or it could deadlock with a running
 * load. The first load also records the repository folder, which later vocoder requests depend on.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& luxStoreLogger() {
    static const AppLogger logger("LuxTtsModelStore");
    return logger;
}

}  // namespace

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride) {}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    std::lock_guard load(loading_);
    {
        std::lock_guard lock(fields_);
        if (textEncoderModel_) return;
    }
    const fs::path folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    {
        std::lock_guard lock(fields_);
        // Stored before any model is opened, because vocoder() needs only this folder and not the
        // encoder or decoder.
        repoDirectory_ = folder;
    }
    luxStoreLogger().info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    // Taken after ensureModels(), so the logged time covers opening the models and the tokenizer
    // but no download.
    const auto start = std::chrono::steady_clock::now();
    coreml::MLModelConfiguration configuration;
    // An override wins for both models; without one, the ANE variant runs on CPU and Neural Engine
    // and other variants on CPU and GPU.
    configuration.computeUnits = computeUnitsOverride_.value_or(variant_ == ModelNames::LuxTts::aneVariant
                                                                    ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                                    : coreml::MLComputeUnits::cpuAndGPU);
    // Opened into a local without holding fields_, so a throw leaves the member as it was and
    // getters are not blocked meanwhile.
    auto encoder = loadModel(folder, ModelNames::LuxTts::textEncoderFile(variant_), configuration);
    {
        std::lock_guard lock(fields_);
        textEncoderModel_ = std::move(encoder);
    }
    auto decoder = loadModel(folder, ModelNames::LuxTts::fmDecoderFile(variant_), configuration);
    {
        std::lock_guard lock(fields_);
        fmDecoderModel_ = std::move(decoder);
    }
    // Unlike the two model files, the tokens file name does not depend on the variant.
    LuxTtsTokenizer tokens(folder / std::string(ModelNames::LuxTts::tokensFile));
    {
        std::lock_guard lock(fields_);
        loadedTokenizer_ = std::move(tokens);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    luxStoreLogger().info("LuxTTS models loaded in " + fixedText(elapsed.count(), 2) + "s");
}

LuxTtsModelStore::Model LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(fields_);
    // Null both before the first load and after unload(). The returned pointer shares ownership,
    // so a caller's model survives an unload() during its use.
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return textEncoderModel_;
}

LuxTtsModelStore::Model LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(fields_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return fmDecoderModel_;
}

LuxTtsTokenizer LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(fields_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    // Returns a copy made under the lock, so the caller's tokenizer does not change when the store
    // drops its own.
    return *loadedTokenizer_;
}

LuxTtsModelStore::Model LuxTtsModelStore::vocoder(int bucket) {
    fs::path folder;
    {
        std::lock_guard lock(fields_);
        if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) return found->second;
        // Checked before waiting on loading_, so a store that was never loaded fails at once.
        if (!repoDirectory_) throw LuxTtsError::notInitialized();
    }
    std::lock_guard load(loading_);
    {
        // Another caller may have opened it while this one waited.
        std::lock_guard lock(fields_);
        if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) return found->second;
        // Still has a value here, since the folder is assigned by loads but not reset, not even by
        // unload().
        folder = *repoDirectory_;
    }
    coreml::MLModelConfiguration configuration;
    // The variant plays no part here: without an override the vocoder uses CPU and GPU, even for
    // the ANE variant.
    configuration.computeUnits = computeUnitsOverride_.value_or(coreml::MLComputeUnits::cpuAndGPU);
    auto model = loadModel(folder, std::string(LuxTtsConstants::vocoderFile(bucket)), configuration);
    std::lock_guard lock(fields_);
    vocoderModels_[bucket] = model;
    return model;
}

void LuxTtsModelStore::unload() {
    std::lock_guard lock(fields_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

LuxTtsModelStore::Model LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                    const coreml::MLModelConfiguration& configuration) const {
    const fs::path url = repoDir / fileName;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is also reported
    // as modelFileNotFound.
    if (!fs::exists(url, ec)) throw LuxTtsError::modelFileNotFound(fileName);
    Model model;
    try {
        model = coreml::MLModel::load(url, configuration);
    } catch (const std::exception& error) {
        throw LuxTtsError::corruptedModel(fileName, error.what());
    }
    luxStoreLogger().info("Loaded " + fileName);
    return model;
}

}  // namespace vocalith
