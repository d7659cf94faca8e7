// Loading a tier's model folder, directly or through the model hub, and the load-time probe that
// catches an encoder that loads but computes nothing.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"

#include <set>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr const char* probeFailure =
    "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not "
    "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure "
    "in issue #739; re-download or update the encoder model.";

}  // namespace

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& from) {
    // The hub overload's callback ends up here while that overload's own guard on mutex_ is still
    // in scope, so mutex_ has to be lockable again by the thread that already holds it.
    std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron CoreML models from " + from.string() + "...");
    // A folder stands alone: neither an earlier folder's fused model nor its geometry may carry
    // over into this one (a 560 ms folder without "metadata.json" would run in 2240 ms chunks).
    decoderJoint_.reset();
    config_ = NemotronStreamingConfig::forChunkSize(requestedChunkSize_);
    if (const auto metadata = from / metadataFile; std::filesystem::exists(metadata)) {
        // Read into a local and validated before it replaces config_, so metadata that fails
        // either step leaves config_ at the chunk-size defaults set above.
        NemotronStreamingConfig read = NemotronStreamingConfig::read(metadata);
        read.validate();
        config_ = std::move(read);
        logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                     std::to_string(config_.chunkMelFrames) + " mel frames");
    }
    // Built only once config_ is final, because its band count comes from there and has to match
    // the mel input the encoder gets.
    melExtractor_.emplace(config_.melFeatures);
    const auto configuration = withWorkCap(mlConfiguration_, NemotronStreamingLimits::elementOperations);
    encoder_ = coreml::MLModel::load(from / encoderFile, configuration);
    decoder_ = coreml::MLModel::load(from / decoderFile, configuration);
    joint_ = coreml::MLModel::load(from / jointFile, configuration);
    // The fused model is optional. When the file is absent, decoderJoint_ keeps the empty value it
    // was given at the top.
    if (std::filesystem::exists(from / decoderJointFile)) {
        decoderJoint_ = coreml::MLModel::load(from / decoderJointFile, configuration);
        logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
    }
    tokenizer_ = std::make_shared<const Tokenizer>(from / tokenizerFile);
    // The probe feeds state_.caches to the new encoder and throws when one is missing, so the
    // state is reset before it. The second reset, after the probe, lets the first real stream
    // start fresh.
    resetModelState();
    if (!encoderProducesNonZeroOutput()) throw ASRError::encoderInstantiationFailed(probeFailure);
    resetModelState();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                             std::optional<coreml::MLModelConfiguration> configuration,
                                             const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // A configuration passed here replaces the stored one, so later loads use it too. Without one,
    // the stored configuration stays in force.
    if (configuration) mlConfiguration_ = *configuration;
    const std::filesystem::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    // With no requested chunk size, the 2240 ms repository is fetched.
    const Repo repository = repo(requestedChunkSize_.value_or(NemotronChunkSize::ms2240));
    // Only files the folder load cannot do without. The metadata and the fused model are left out
    // because that load checks for each and carries on without it.
    const std::set<std::string> required{encoderFile, decoderFile, jointFile, tokenizerFile};
    // The load runs as a callback inside the hub call, so an exception from it, a failed probe
    // included, passes through the hub before it can reach the caller.
    ModelHub::loadWithRecovery(
        repository, root, required, std::nullopt, DownloadConfig::defaults(), progressHandler,
        [&] { loadModels(root / std::string(folderName(repository))); }, stop);
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

// Runs the encoder once on synthetic mel input and returns true at the first non-zero output
// element. An output with no elements counts as all zero.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
    if (!encoder_ || !state_.caches.channel || !state_.caches.time || !state_.caches.len)
        throw ASRError::notInitialized();
    auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
    float* values = mel->dataAs<float>();
    // Repeats a ramp of 17 values from 0.1 to 0.26, for example 0.13 at i = 20. No element is
    // zero, so an all-zero result cannot be put down to an all-zero input.
    for (int64_t i = 0; i < mel->count(); ++i) values[i] = static_cast<float>(double(i % 17) * 0.01 + 0.1);
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Declares the whole buffer valid, so no part of the input counts as padding.
    length->setValue(int64_t{0}, static_cast<double>(config_.totalMelFrames));
    const coreml::MLDictionaryFeatureProvider input({
        {"mel", arrayValue(std::move(mel))},
        {"mel_length", arrayValue(std::move(length))},
        {"cache_channel", arrayValue(state_.caches.channel)},
        {"cache_time", arrayValue(state_.caches.time)},
        {"cache_len", arrayValue(state_.caches.len)},
    });
    const auto output = encoder_->prediction(input);
    const auto encoded = output->featureValue("encoded");
    // A missing output throws instead of returning false, which keeps it apart from the all-zero
    // case that the caller reports as a failed instantiation.
    if (!encoded || !encoded->multiArrayValue())
        throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    const MLMultiArray& array = *encoded->multiArrayValue();
    // NaN compares unequal to zero, so an output of NaNs passes this test; it detects zeros and
    // nothing else.
    for (int64_t i = 0; i < array.count(); ++i)
        if (static_cast<float>(array.valueAt(i)) != 0.0f) return true;
    return false;
}

}  // namespace vocalith
