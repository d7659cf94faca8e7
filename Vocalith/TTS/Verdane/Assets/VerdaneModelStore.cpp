/*
 * Opens the Core ML models of one variant and hands them out as shared pointers. loadIfNeeded()
 * must have got as far as recording the model folder before synthesizer() can open a bucket, and
 * must have finished once before encoder() answers. Downloads and opens run between short locked
 * scopes, so each result is stored in a second locked step, where another thread may have been
 * first.
 */
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneResourceDownloader.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"

#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& verdaneStoreLogger() {
    static const AppLogger logger("VerdaneModelStore");
    return logger;
}

}  // namespace

VerdaneModelStore::VerdaneModelStore(VerdaneVariant variant, std::optional<fs::path> directory,
                                     coreml::MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void VerdaneModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // Two threads can both pass this test and both open the encoder; the later assignment then
        // replaces the earlier model.
        if (encoderModel_) return;
    }
    const fs::path folder = VerdaneResourceDownloader::ensureModels(variant_, directory_);
    {
        // Recorded before the encoder is opened: if that open throws, synthesizer() can still load
        // buckets while encoder() keeps throwing notInitialized.
        std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
    }
    auto encoder = loadModel(folder, std::string(ModelNames::Verdane::encoderFile));
    {
        std::lock_guard lock(mutex_);
        encoderModel_ = std::move(encoder);
    }
    verdaneStoreLogger().info("Verdane " + std::string(VerdaneVariants::rawValue(variant_)) + " encoder loaded from " +
                              folder.string());
}

VerdaneModelStore::Model VerdaneModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoderModel_) throw VerdaneError::notInitialized();
    return encoderModel_;
}

int VerdaneModelStore::bucketFor(std::int64_t frames) {
    // The first match is the smallest bucket only while frameBuckets is listed in ascending order.
    for (const int bucket : VerdaneConstants::frameBuckets)
        if (bucket >= frames) return bucket;
    throw VerdaneError::durationOverflow(frames, VerdaneConstants::maxFrames);
}

VerdaneModelStore::Bucket VerdaneModelStore::synthesizer(std::int64_t frames) {
    const int bucket = bucketFor(frames);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
        if (!repoDirectory_) throw VerdaneError::notInitialized();
        folder = *repoDirectory_;
    }
    auto model = loadModel(folder, ModelNames::Verdane::synthesizerFile(bucket));
    {
        std::lock_guard lock(mutex_);
        // emplace leaves an existing entry alone, so when another thread stored this bucket first,
        // its model is returned and the one opened here is dropped.
        const auto [kept, inserted] = bucketModels_.emplace(bucket, model);
        if (!inserted) return {kept->second, bucket};
    }
    verdaneStoreLogger().info("Verdane " + std::string(VerdaneVariants::rawValue(variant_)) + " synthesizer bucket f" +
                              std::to_string(bucket) + " loaded");
    return {std::move(model), bucket};
}

void VerdaneModelStore::unload() {
    // Models already handed out live on through their shared pointers. Afterwards synthesizer()
    // reopens buckets by itself, but encoder() throws until loadIfNeeded() runs again.
    std::lock_guard lock(mutex_);
    encoderModel_.reset();
    bucketModels_.clear();
}

VerdaneModelStore::Model VerdaneModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path url = repoDir / fileName;
    // With an error code exists() returns false instead of throwing, so a failed check is also
    // reported as modelFileNotFound.
    std::error_code ec;
    if (!fs::exists(url, ec)) throw VerdaneError::modelFileNotFound(fileName);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    try {
        return coreml::MLModel::load(url, configuration);
    } catch (const std::exception& error) {
        throw VerdaneError::corruptedModel(fileName, error.what());
    }
}

}  // namespace vocalith
