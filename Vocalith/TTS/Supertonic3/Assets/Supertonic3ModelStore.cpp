/*
 * Fetches, loads and hands out the models of the engine, together with the settings read from its
 * config file. loadIfNeeded() finds the folder, reads the config, loads the models into locals and
 * publishes them in one step; the accessors then return shared pointers, or throw while there is
 * nothing to return. Bucketed vector estimators are loaded later by vectorEstimator(), which
 * depends on the folder that loadIfNeeded() recorded. mutex_ guards the fields for short moments,
 * while two separate mutexes serialise the slow loads.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

const AppLogger& supertonicStoreLogger() {
    static const AppLogger logger("Supertonic3ModelStore");
    return logger;
}

// A steady clock is unaffected by changes to the system time; its start point is arbitrary, so
// only differences between two readings mean anything.
double supertonicSteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty Clock, the default argument, is replaced by the steady clock, so clock_ can be called
// without a check.
Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator, Clock clock)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator),
      clock_(clock ? std::move(clock) : supertonicSteadySeconds) {}

void Supertonic3ModelStore::readConfig(const fs::path& folder) {
    const fs::path file = folder / std::string(ModelNames::Supertonic3::configFile);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and the failed read is logged below. A file that is absent is skipped without a
    // warning.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    // Decoded into a local, so config_ changes only after both decode() and validate() have
    // succeeded.
    Supertonic3Config config;
    try {
        // A real "tts.json" is a few hundred bytes of model metadata.
        config = Supertonic3Config::decode(readHubJson(file, HubFileKinds::metadata));
        config.validate();
    } catch (const std::exception& error) {
        supertonicStoreLogger().warning(std::string("Failed to decode tts.json (") + error.what() +
                                        "); using compile-time defaults");
        return;
    }
    std::lock_guard lock(mutex_);
    config_ = config;
}

// Holds loadMutex_ from start to finish: a second caller waits here, then finds the text encoder
// set and returns without loading.
void Supertonic3ModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // The text encoder can stand for the whole set because the models are published in one
        // locked block. The vector estimator could not, as it stays null for the bucketed variant.
        if (textEncoderModel_) return;
    }
    const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant(), {});
    {
        std::lock_guard lock(mutex_);
        // Set before the models load and kept if they fail; repoDir() and bucket loading rely on
        // it.
        repoDirectory_ = folder;
    }
    readConfig(folder);
    supertonicStoreLogger().info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const double start = clock_();
    namespace Names = ModelNames::Supertonic3;
    try {
        // Kept in locals and published together: a failed load leaves nothing behind, so a retry
        // loads again instead of finding a half-loaded store.
        Model textEncoder = loadModel(folder, std::string(Names::textEncoderFile), computeUnits_);
        Model durationPredictor = loadModel(folder, std::string(Names::durationPredictorFile), computeUnits_);
        Model vocoder = loadModel(folder, std::string(Names::vocoderFile), computeUnits_);
        Model vectorEstimator;
        const bool cpuOnly = computeUnits_ == MLComputeUnits::cpuOnly;
        // The dynamic kind runs on the CPU if that was asked for and otherwise on CPU and GPU, so
        // a setting of all becomes cpuAndGPU. The fp16Dynamic kind takes the setting as it is, and
        // the bucketed kind loads nothing here.
        if (veOption_.kind == Supertonic3VectorEstimator::Kind::dynamic) {
            vectorEstimator = loadModel(folder, Names::vectorEstimatorFile(rawValue(veOption_.quantization)),
                                        cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU);
        } else if (veOption_.kind == Supertonic3VectorEstimator::Kind::fp16Dynamic) {
            vectorEstimator = loadModel(folder, Names::vectorEstimatorFile(), computeUnits_);
        }
        std::lock_guard lock(mutex_);
        textEncoderModel_ = std::move(textEncoder);
        durationPredictorModel_ = std::move(durationPredictor);
        vocoderModel_ = std::move(vocoder);
        vectorEstimatorModel_ = std::move(vectorEstimator);
    } catch (...) {
        // The lock taken at the end of the try block is already released by stack unwinding when
        // this runs, so unload() can take mutex_ without deadlock.
        unload();
        throw;
    }
    supertonicStoreLogger().info("Supertonic-3 models loaded in " + fixedText(clock_() - start, 2) + "s");
}

// Takes a pointer to member so that the null check and the copy happen under one lock for
// whichever model is asked for.
Supertonic3ModelStore::Model Supertonic3ModelStore::loaded(const Model Supertonic3ModelStore::*field) const {
    std::lock_guard lock(mutex_);
    if (!(this->*field)) throw Supertonic3Error::notInitialized();
    return this->*field;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
    return loaded(&Supertonic3ModelStore::textEncoderModel_);
}
Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
    return loaded(&Supertonic3ModelStore::durationPredictorModel_);
}
Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
    return loaded(&Supertonic3ModelStore::vocoderModel_);
}

// A dynamic model takes the length unchanged. Otherwise the first bucket that is large enough
// wins: with 128, 256 and 512, a length of 128 gives 128, 200 gives 256, and 600 throws.
Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed)
        return {loaded(&Supertonic3ModelStore::vectorEstimatorModel_), latentLength};
    const auto& buckets = ModelNames::Supertonic3::aneBuckets;
    std::optional<std::int64_t> bucket;
    // Relies on the buckets being in ascending order: the first match is then the smallest, and
    // back() in the message below is the largest.
    for (const int b : buckets)
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    if (!bucket)
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(buckets.back()) + "; use a dynamic VectorEstimator");
    // Held across the lookup and the load, so a thread that waited for the same bucket finds it in
    // the map. mutex_ is taken only briefly inside, which leaves the other accessors usable during
    // a load.
    std::lock_guard load(bucketLoadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end())
            return {found->second, *bucket};
    }
    const fs::path folder = repoDir();
    // A cpuOnly setting is respected; any other becomes cpuAndNeuralEngine for the buckets.
    const auto units =
        computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    Model model = loadModel(
        folder,
        ModelNames::Supertonic3::vectorEstimatorFile(rawValue(veOption_.quantization), static_cast<int>(*bucket)),
        units);
    std::lock_guard lock(mutex_);
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / std::string(ModelNames::Supertonic3::unicodeIndexerFile);
}

// The variant that does not throw: returns an empty optional where repoDir() would throw
// notInitialized.
std::optional<fs::path> Supertonic3ModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// Takes mutex_ alone, because loadIfNeeded() calls it while holding loadMutex_ and locking that
// again would deadlock. A model already handed out lives until its last user lets go, and clearing
// the text encoder makes the next loadIfNeeded() load again.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

Supertonic3ModelStore::Model Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                              MLComputeUnits units) const {
    const fs::path url = repoDir / fileName;
    std::error_code ec;
    // Checked separately so that a missing file is reported as modelFileNotFound and not as
    // corruptedModel. A path that cannot be examined also counts as missing, since this overload
    // returns false on error.
    if (!fs::exists(url, ec)) throw Supertonic3Error::modelFileNotFound(fileName);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    Model model;
    try {
        model = coreml::MLModel::load(url, configuration);
    } catch (const std::exception& error) {
        throw Supertonic3Error::corruptedModel(fileName, error.what());
    }
    supertonicStoreLogger().info("Loaded " + fileName);
    return model;
}

}  // namespace vocalith
