// One model set loaded once and attached to several recognisers, and the per-language variants
// fetched from the model hub into the local cache.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/host/Folders.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The compiled bundle wins when both forms are present, so the package is compiled only if no
// .mlmodelc sits beside it. Having neither is an error here; callers that can do without the asset
// go through loadOptionalShared.
std::shared_ptr<coreml::MLModel> loadShared(const std::filesystem::path& directory, const std::string& compiledName,
                                            const std::string& packageName,
                                            const coreml::MLModelConfiguration& configuration) {
    if (std::filesystem::exists(directory / compiledName))
        return coreml::MLModel::load(directory / compiledName, configuration);
    if (std::filesystem::exists(directory / packageName)) {
        // Compiled wherever the compiler puts it: the folder stays as the host prepared it.
        const auto compiled = coreml::MLModel::compileModel(directory / packageName);
        return coreml::MLModel::load(compiled, configuration);
    }
    throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                     directory.string());
}

// Null means that neither form of the asset is in the folder. An asset that exists but fails to
// compile or load still throws, so a broken file is never mistaken for an absent one.
std::shared_ptr<coreml::MLModel> loadOptionalShared(const std::filesystem::path& directory, const std::string& base,
                                                    const coreml::MLModelConfiguration& configuration,
                                                    const AppLogger& logger) {
    const std::string compiled = base + ".mlmodelc", package = base + ".mlpackage";
    if (std::filesystem::exists(directory / compiled)) {
        auto model = coreml::MLModel::load(directory / compiled, configuration);
        logger.info("Loaded shared " + compiled);
        return model;
    }
    if (!std::filesystem::exists(directory / package)) return nullptr;
    // The compiled form was ruled out above, so this call takes the package branch of loadShared
    // and pays for a compile on each preload.
    auto model = loadShared(directory, compiled, package, configuration);
    logger.info("Compiled + loaded shared " + package);
    return model;
}

// The variant's own path, such as latin/1120ms, is kept below target, which is why downloadVariant
// passes the folder above the language directory and looks for the files at target/latin/1120ms.
// The predicate picks out paths containing .mlpackage, in line with the .mlmodelc only note logged
// before a first download.
void download(const std::filesystem::path& target, const std::string& variant,
              const DownloadProgressHandler& progressHandler) {
    ModelHub::downloadSubdirectory(
        Repo::nemotronMultilingual, variant, target, DownloadConfig::defaults(), progressHandler,
        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
}

}  // namespace

// Maps a language code to the hub folder that serves it. Matching by prefix lets region forms
// through: "en-US" and "PT-br" both give latin, while "ja" and an empty code fall to multilingual.
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    std::string lower = languageCode;
    // Only ASCII letters are folded, by hand, so the result does not depend on the process locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lower.starts_with(prefix)) return "latin";
    return "multilingual";
}

// Builds the whole set or throws, so a caller never receives a set without a decode path. The
// order matters: metadata is read and validated first because the tokenizer needs its language tag
// ids, and the encoder is mandatory while every decoder asset is optional until the checks near
// the end.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const std::filesystem::path& from, std::optional<coreml::MLModelConfiguration> configuration) {
    const AppLogger logger(logCategory);
    SharedNemotronMultilingualModels set;
    set.mlConfiguration =
        configuration ? *configuration
                      : MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    logger.info("Preloading shared Nemotron multilingual models from " + from.string() + "...");
    const auto metadata = from / "metadata.json";
    if (!std::filesystem::exists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    set.config = NemotronMultilingualStreamingConfig::read(metadata);
    // Every attached recogniser sizes its state from it; checked once here.
    set.config.validate();
    logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");
    const auto& base = set.mlConfiguration;
    set.encoder = loadShared(from, "encoder.mlmodelc", "encoder.mlpackage", base);
    // Only the fact that the encoder is stateful is stored in the set. The state itself belongs to
    // one audio stream, so loadFromShared makes a separate one for each recogniser; sharing it
    // would mix their histories. The version test comes first so that the state descriptions are
    // not queried on older systems.
    if (coreml::isPlatformVersionAtLeast({15, 0, 0}) &&
        !set.encoder->modelDescription().stateDescriptionsByName.empty()) {
        set.encoderIsStateful = true;
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    set.decoder = loadOptionalShared(from, "decoder", base, logger);
    set.joint = loadOptionalShared(from, "joint", base, logger);
    set.decoderJointArgmax = loadOptionalShared(from, "decoder_joint_argmax", base, logger);
    // The fused decoders are tried in order of preference and the search stops at the first hit,
    // so at most one of the three is set. A folder with both decoder_joint_argmax and
    // decoder_joint yields only the argmax model, and decoderJoint stays null.
    if (!set.decoderJointArgmax) {
        set.decoderJointNoEncProj = loadOptionalShared(from, "decoder_joint_noencproj", base, logger);
        if (!set.decoderJointNoEncProj) set.decoderJoint = loadOptionalShared(from, "decoder_joint", base, logger);
    }
    // This asset alone passes through computeUnitOverride, so it can run on other compute units
    // than the base configuration used for the rest.
    set.jointNoEncProjBatched = loadOptionalShared(
        from, "joint_noencproj_batched", computeUnitOverride("VOCALITH_JOINT_BATCHED_CU", base, logger), logger);
    // Refused here, before any recogniser attaches and sizes its decode windows from it.
    if (set.jointNoEncProjBatched) speculativeWindow(*set.jointNoEncProjBatched);
    // The bare path needs both halves: a folder with decoder but no joint and no fused model is
    // rejected just below.
    const bool bare = set.decoder && set.joint;
    if (!set.decoderJointNoEncProj && !set.decoderJointArgmax && !set.decoderJoint && !bare)
        throw ASRError::processingFailed("No decode path in " + from.string() +
                                         ": provide a fused decoder_joint (B1/B3) "
                                         "or both bare decoder.mlmodelc + joint.mlmodelc.");
    // A fused decoder does not satisfy this check. The batched joint works together with the bare
    // pair, so its presence makes both of them mandatory even when another decode path exists.
    if (set.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Speculative-decoding asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 "
            "needs both. "
            "Either add them or remove the speculative-decoding asset.");
    if (!set.jointNoEncProjBatched && !set.decoder && !set.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    // Held as a pointer to const because all attached recognisers use the same tokenizer object.
    set.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json", set.config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return set;
}

// Attaches this manager to an already loaded set. Copying the shared pointers means the models are
// held once for all recognisers, while the mel extractors, encoder state and prediction buffers
// are created per manager. The configuration goes in first and the models next, because the state
// reset and buffer preparation at the end come after everything they may depend on.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = shared.mlConfiguration;
    config_ = shared.config;
    // Decoding starts from the blank token, as nothing has been emitted yet.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
    // An extractor keeps scratch buffers and must not be used concurrently, so prefetching gets
    // its own instance instead of borrowing the main one.
    melExtractor_.emplace(config_.melFeatures);
    prefetchMelExtractor_.emplace(config_.melFeatures);
    encoder_ = shared.encoder;
    decoder_ = shared.decoder;
    joint_ = shared.joint;
    decoderJoint_ = shared.decoderJoint;
    decoderJointArgmax_ = shared.decoderJointArgmax;
    decoderJointNoEncProj_ = shared.decoderJointNoEncProj;
    jointNoEncProjBatched_ = shared.jointNoEncProjBatched;
    tokenizer_ = shared.tokenizer;
    // When the model states no window, jointNoEncProjBatchedK_ keeps the value it already had.
    if (jointNoEncProjBatched_)
        if (const auto window = speculativeWindow(*jointNoEncProjBatched_)) jointNoEncProjBatchedK_ = *window;
    // Dropped before the test so that attaching a set with a stateless encoder leaves no state
    // from an earlier one.
    encoderState_.reset();
    if (encoder_ && shared.encoderIsStateful && coreml::isPlatformVersionAtLeast({15, 0, 0}))
        encoderState_ = encoder_->makeState();
    resetStates();
    preparePredictionBuffers();
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Reports whether some id other than the configured blank index is also spelled "<blank>". With a
// blankIdx of 100, an entry "7": "<blank>" makes the file corrupt, while "100": "<blank>" alone
// does not. The answer decides whether downloadVariant replaces the file.
bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                                                            const std::filesystem::path& metadataPath) {
    try {
        const auto config = NemotronMultilingualStreamingConfig::read(metadataPath);
        // Read within the hub's caps: a huge file is no defect to repair.
        bool allStrings = true;
        bool corrupt = false;
        const HubJsonTable pieces{{}, true, [&](std::string key, nlohmann::json value) {
                                      // The flag is sticky: after the first non-string value the
                                      // remaining entries are skipped and the final result is
                                      // false. It also guards get_ref, which throws on a value
                                      // that is not a string.
                                      if (!value.is_string()) allStrings = false;
                                      if (!allStrings || value.get_ref<const std::string&>() != "<blank>") return;
                                      // Keys that are not decimal integers give no id and are
                                      // passed over.
                                      if (const auto id = decimalInteger(key); id && *id != config.blankIdx)
                                          corrupt = true;
                                  }};
        const auto rest = readHubJson(tokenizerPath, HubFileKinds::vocabulary, {&pieces, 1});
        return rest.is_object() && allStrings && corrupt;
    } catch (...) {
        // Any read or parse failure counts as not corrupt, so only the one known defect triggers a
        // new download.
        return false;
    }
}

// Returns the local folder of a variant, downloading only when needed. For "fr" and 1120 the
// variant is latin/1120ms and the folder is nemotron-multilingual/latin/1120ms under the root. A
// failed first download throws, whereas a failed repair of a cached tokenizer falls back to the
// existing copy.
std::filesystem::path StreamingNemotronMultilingualAsrManager::downloadVariant(
    const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to,
    const DownloadProgressHandler& progressHandler) {
    const AppLogger logger(logCategory);
    const std::string variant = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const std::filesystem::path root = to ? *to : platform::applicationSupportDirectory() / "Vocalith" / "Models";
    const std::filesystem::path target = root / "nemotron-multilingual";
    const std::filesystem::path folder = target / languageDirectory(languageCode) / (std::to_string(chunkMs) + "ms");
    const auto tokenizer = folder / "tokenizer.json";
    // A folder that an interrupted download left without its tokenizer or encoder is no cache.
    const bool cached = std::filesystem::exists(folder / "metadata.json") && std::filesystem::exists(tokenizer) &&
                        std::filesystem::exists(folder / "encoder.mlmodelc");
    if (cached) {
        if (!tokenizerHasCorruptBlankEntry(tokenizer, folder / "metadata.json")) {
            logger.info("Using cached multilingual variant at " + folder.string());
            return folder;
        }
        logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                       " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
        auto corrupt = tokenizer;
        corrupt += ".corrupt";
        std::error_code ignored;
        // Clears a copy left by an earlier repair; it is normal for there to be none, so the error
        // is ignored.
        std::filesystem::remove(corrupt, ignored);
        // Moved aside instead of deleted so that the handler below can put it back. This rename
        // does throw on failure, before any download has begun.
        std::filesystem::rename(tokenizer, corrupt);
        try {
            download(target, variant, progressHandler);
        } catch (...) {
            // Also replaces a partly written tokenizer.json that the failed download may have left
            // under the final name.
            std::filesystem::rename(corrupt, tokenizer, ignored);
            logger.warning("Could not re-download tokenizer.json (" + localizedDescription(std::current_exception()) +
                           "); keeping the cached copy");
            return folder;
        }
        std::filesystem::remove(corrupt, ignored);
        logger.info("Repaired tokenizer.json for " + variant);
        return folder;
    }
    logger.info("Downloading multilingual variant " + variant + " (.mlmodelc only)...");
    download(target, variant, progressHandler);
    return folder;
}

// The folder returned by downloadVariant feeds straight into preloadShared, so errors from either
// step reach the caller. The result can then be passed to loadFromShared on several managers.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to,
    std::optional<coreml::MLModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
    return preloadShared(downloadVariant(languageCode, chunkMs, to, progressHandler), std::move(configuration));
}

}  // namespace vocalith
