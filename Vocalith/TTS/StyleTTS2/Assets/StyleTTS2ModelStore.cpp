/*
 * Loads the default stage models and, on demand, the larger bucket models, and hands them out as
 * shared pointers. loadIfNeeded comes first: it records the repository folder that bucketModel
 * later reads, and the accessors throw until their field is set. loadMutex_ serialises whole
 * default loads, while mutex_ is held just long enough to read or change fields, so readers do not
 * wait for a download. After unload the accessors throw again until the next loadIfNeeded.
 */
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

const AppLogger& styleStoreLogger() {
    static const AppLogger logger("StyleTTS2ModelStore");
    return logger;
}

// Steady, so that a change of the system time during a load cannot distort the logged duration.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// bucketFile(128, true) gives "bert_fp16_t128.mlmodelc". The name must equal that of the bundle
// ensureBucket puts on disk, or loadModel throws modelFileNotFound.
std::string bucketFile(int bucket, bool bert) {
    return (bert ? "bert_fp16_t" : "fused_diffusion_sampler_fp16_t") + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

// An empty clock is replaced by steadySeconds, so loadIfNeeded can call clock_ without a check.
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits, Clock clock)
    : directory_(std::move(directory)), computeUnits_(computeUnits), clock_(clock ? std::move(clock) : steadySeconds) {}

// A store set to cpuOnly overrides the stage's wish; any other setting leaves it alone. With
// cpuAndGPU given to the constructor, unitsOr(all) still returns all.
MLComputeUnits StyleTTS2ModelStore::unitsOr(MLComputeUnits wanted) const {
    return computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : wanted;
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // Held through the download and the loads: a second caller waits here, then finds the fields
    // set and returns. mutex_ is taken inside this lock, so code that holds mutex_ must not take
    // loadMutex_, or the two could deadlock.
    std::lock_guard load(loadMutex_);
    {
        // Loaded only when all eight are: a load that failed part-way is finished by the next call.
        std::lock_guard lock(mutex_);
        if (textEncoderModel_ && bertModel_ && refEncoderModel_ && fusedDiffusionSamplerModel_ &&
            durationPredictorModel_ && fusedF0nHarSourceModel_ && decoderPreModel_ && decoderUpsampleModel_)
            return;
    }
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        // Recorded before any model is loaded, so repoDir() answers even when a load below fails.
        std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
    }
    styleStoreLogger().info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const double start = clock_();

    namespace Names = ModelNames::StyleTTS2;
    // The pointer to member lets one loop load each file and store it in its own field.
    struct Stage {
        std::string_view file;
        MLComputeUnits units;
        Model StyleTTS2ModelStore::*field;
    };
    // Four stages name cpuOnly outright and stay on the CPU whatever the store's setting; the
    // other four go through unitsOr, so a cpuOnly store puts all eight there.
    const std::array<Stage, 8> stages{{
        {Names::textEncoderFile, MLComputeUnits::cpuOnly, &StyleTTS2ModelStore::textEncoderModel_},
        {Names::bertFile, unitsOr(MLComputeUnits::all), &StyleTTS2ModelStore::bertModel_},
        {Names::refEncoderFile, unitsOr(MLComputeUnits::cpuAndGPU), &StyleTTS2ModelStore::refEncoderModel_},
        {Names::fusedDiffusionSamplerFile, unitsOr(MLComputeUnits::all),
         &StyleTTS2ModelStore::fusedDiffusionSamplerModel_},
        {Names::durationPredictorFile, MLComputeUnits::cpuOnly, &StyleTTS2ModelStore::durationPredictorModel_},
        {Names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly, &StyleTTS2ModelStore::fusedF0nHarSourceModel_},
        {Names::decoderPreFile, unitsOr(MLComputeUnits::cpuAndNeuralEngine), &StyleTTS2ModelStore::decoderPreModel_},
        {Names::decoderUpsampleFile, MLComputeUnits::cpuOnly, &StyleTTS2ModelStore::decoderUpsampleModel_},
    }};
    for (const auto& stage : stages) {
        coreml::MLModelConfiguration config;
        config.computeUnits = stage.units;
        // Passing true makes loadModel throw on failure instead of returning nullopt, which is why
        // the result can be dereferenced without a test.
        auto model = loadModel(folder, std::string(stage.file), config, true);
        // Taken after the slow load and released at the end of each pass, so an accessor waits for
        // one pointer assignment at most, not for the load.
        std::lock_guard lock(mutex_);
        this->*stage.field = std::move(*model);
    }
    styleStoreLogger().info("StyleTTS2 default models loaded in " + fixedText(clock_() - start, 2) + "s");
}

// Copies the shared pointer under the lock, so the caller's model stays alive even if unload()
// runs right afterwards.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::loaded(const Model StyleTTS2ModelStore::*field) const {
    std::lock_guard lock(mutex_);
    if (!(this->*field)) throw StyleTTS2Error::notInitialized();
    return this->*field;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::textEncoder() const {
    return loaded(&StyleTTS2ModelStore::textEncoderModel_);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bert() const { return loaded(&StyleTTS2ModelStore::bertModel_); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::refEncoder() const {
    return loaded(&StyleTTS2ModelStore::refEncoderModel_);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedDiffusionSampler() const {
    return loaded(&StyleTTS2ModelStore::fusedDiffusionSamplerModel_);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::durationPredictor() const {
    return loaded(&StyleTTS2ModelStore::durationPredictorModel_);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedF0nHarSource() const {
    return loaded(&StyleTTS2ModelStore::fusedF0nHarSourceModel_);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderPre() const {
    return loaded(&StyleTTS2ModelStore::decoderPreModel_);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderUpsample() const {
    return loaded(&StyleTTS2ModelStore::decoderUpsampleModel_);
}

// Takes the first size that fits, which is the smallest because the sizes are expected in
// ascending order. With 64, 128 and 256, a count of 65 gives 128, 256 gives 256 and 257 throws.
int StyleTTS2ModelStore::resolveBucket(long long tokenCount) {
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes)
        if (bucket >= tokenCount) return bucket;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(long long tokenCount) {
    return bucketModel(tokenCount, BucketKind::bert);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(long long tokenCount) {
    return bucketModel(tokenCount, BucketKind::sampler);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(long long tokenCount, BucketKind kind) {
    const bool isBert = kind == BucketKind::bert;
    // Short inputs use the default pair and leave the maps alone: with a limit of 57, 57 tokens
    // take the default model and 58 go on to bucket 64.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return isBert ? bert() : fusedDiffusionSampler();
    const int bucket = resolveBucket(tokenCount);
    auto& map = isBert ? bucketBertModels_ : bucketSamplerModels_;
    {
        // The inner scope releases the lock before repoDir(), which takes the same non-recursive
        // mutex, and before the slow fetch and load.
        std::lock_guard lock(mutex_);
        if (const auto found = map.find(bucket); found != map.end()) return found->second;
    }
    // Since unload() keeps the folder, a bucket can be loaded again after it without another
    // loadIfNeeded.
    const fs::path folder = repoDir();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
    coreml::MLModelConfiguration config;
    config.computeUnits = unitsOr(MLComputeUnits::all);
    auto model = *loadModel(folder, bucketFile(bucket, isBert), config, true);
    std::lock_guard lock(mutex_);
    // Replaces an entry that another thread may have stored meanwhile; a caller holding the
    // earlier model keeps it through shared ownership.
    map[bucket] = model;
    return model;
}

// Releases the store's references and no more: a model that a caller still holds lives until that
// caller lets go.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    bertModel_.reset();
    refEncoderModel_.reset();
    fusedDiffusionSamplerModel_.reset();
    durationPredictorModel_.reset();
    fusedF0nHarSourceModel_.reset();
    decoderPreModel_.reset();
    decoderUpsampleModel_.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

// The required flag decides how a failure shows: true throws modelFileNotFound for an absent file
// or corruptedModel for a load error, false logs and returns nullopt so that the caller can go on
// without the model.
std::optional<StyleTTS2ModelStore::Model> StyleTTS2ModelStore::loadModel(const fs::path& repoDir,
                                                                         const std::string& fileName,
                                                                         const coreml::MLModelConfiguration& config,
                                                                         bool required) const {
    const fs::path url = repoDir / fileName;
    // With an error code, a check that itself fails counts as absent and follows the path below,
    // rather than raising a filesystem_error.
    std::error_code ec;
    if (!fs::exists(url, ec)) {
        if (required) throw StyleTTS2Error::modelFileNotFound(fileName);
        styleStoreLogger().notice("Optional model " + fileName + " not present; skipping");
        return std::nullopt;
    }
    try {
        auto model = coreml::MLModel::load(url, config);
        styleStoreLogger().info("Loaded " + fileName);
        return model;
    } catch (const std::exception& error) {
        if (required) throw StyleTTS2Error::corruptedModel(fileName, error.what());
        styleStoreLogger().warning("Failed to load optional " + fileName + ": " + error.what());
        return std::nullopt;
    }
}

}  // namespace vocalith
