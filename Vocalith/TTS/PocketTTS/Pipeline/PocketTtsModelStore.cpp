/*
 * Brings one PocketTTS language pack into memory and hands out its parts under a mutex. A load
 * first ensures that the pack's files are present, then builds either the step models or the two
 * state functions, with the Mimi decoder, into a private Loaded value, reads the constants and
 * publishes the result in one locked step. Voices, the cloning encoder and the speaker projection
 * are fetched later on demand and kept in fields of their own. Cloning needs
 * loadMimiEncoderIfNeeded() first. Slow work runs with the mutex released, so overlapping calls
 * may do the same work twice.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/host/BoundedFile.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialised; the language makes that first construction thread-safe.
const AppLogger& storeLogger() {
    static const AppLogger logger("com.vocalith.tts", "PocketTtsModelStore");
    return logger;
}

// Uses the steady clock, so a change of the wall-clock time during a load cannot distort the
// duration.
std::string storeSeconds(std::chrono::steady_clock::time_point start) {
    return fixedText(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2);
}

// An empty function name serves the single-function models; the state pipeline passes "prefill" or
// "generate" names here. The element-operation cap is set for both kinds.
coreml::MLModelConfiguration storeConfiguration(MLComputeUnits units, std::optional<std::string> function) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = std::move(function);
    configuration.maximumElementOperations = PocketTtsConstants::maxElementOperations;
    return configuration;
}

// Writes no log itself: callers log after it returns, so a load that throws leaves no "Loaded"
// entry.
std::shared_ptr<coreml::MLModel> loadLogged(const fs::path& root, std::string_view file, MLComputeUnits units,
                                            std::optional<std::string> function = std::nullopt) {
    return coreml::MLModel::load(root / std::string(file), storeConfiguration(units, std::move(function)));
}

// The speaker projections ("speaker_proj_weight.bin", "encoder_recover_pinv.bin"): 32,768 floats,
// 128 KB each.
constexpr HubFileKind projectionFile{"PocketTTS projection", std::uintmax_t{16} << 20, 0, 0};

// Native-order floats of exactly the expected count; none, silently, when the file cannot be read. The
// size is judged before anything is read; a file beyond the kind's cap is named by its status.
std::optional<std::vector<float>> loadFloatBin(const fs::path& path, std::int64_t expectedCount) {
    // Four bytes per float: the 32,768 values of a projection need a file of exactly 131,072
    // bytes.
    const auto expectedBytes = static_cast<std::uintmax_t>(expectedCount) * 4;
    SizedHubFile file;
    try {
        file = openSizedHubFile(path, projectionFile);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // A wrong size is refused, not padded or cut: a file of 131,068 bytes, one float short, gives
    // no projection at all.
    if (!file.reader || file.size != expectedBytes) {
        storeLogger().warning("PocketTTS projection file " + path.filename().string() + " has " +
                              std::to_string(file.size) + " bytes, expected " + std::to_string(expectedBytes) +
                              "; ignoring.");
        return std::nullopt;
    }
    HubFileReader* reader = &*file.reader;
    std::vector<float> values(static_cast<std::size_t>(expectedCount));
    // Counts bytes, not floats, because a read may end in the middle of a value.
    std::size_t filled = 0;
    const std::size_t total = static_cast<std::size_t>(expectedBytes);
    try {
        // A read may return less than asked. If the first gives 65,536 of 131,072 bytes, the next
        // one continues at that byte offset, which is float 16,384.
        while (filled < total) {
            const auto got =
                reader->read(std::span<char>(reinterpret_cast<char*>(values.data()) + filled, total - filled));
            // The data ended before the size seen at opening. Returning the vector now would pass
            // its untouched zeros off as file content.
            if (got == 0) return std::nullopt;
            filled += got;
        }
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    return values;
}

// Gives the accessors one error kind, so a caller can handle a missing part the same way whichever
// accessor threw.
PocketTTSError notLoaded(const std::string& what) { return PocketTTSError::modelNotFound(what); }

}  // namespace

// Everything one load produces, published under the lock in one step.
struct PocketTtsModelStore::Loaded {
    // This and the next two stay null after a state load, where the prefill and generate functions
    // take their place.
    std::shared_ptr<coreml::MLModel> conditioner;
    std::shared_ptr<coreml::MLModel> flowlmStep;
    std::shared_ptr<coreml::MLModel> flowDecoder;
    std::shared_ptr<coreml::MLModel> mimiDecoder;
    // Set by the state pipeline alone; the layer keys below it are set by the step pipeline alone.
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsLayerKeys> condKeys;
    std::optional<PocketTtsLayerKeys> flowKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
};

// Stores the choices and touches no file. These fields are const, so the methods read them without
// taking the mutex.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

// Works on a local Loaded and reads none of the guarded fields, which is why it can run without
// the lock. If a later model throws, the ones already loaded are released with that local.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStepPipeline(const fs::path& root) const {
    namespace Names = ModelNames::PocketTTS;
    const auto units = computeUnits_.resolved(placement_);
    const auto start = std::chrono::steady_clock::now();
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const std::string_view condFile = ane ? Names::condPrefillAneFile : Names::condPrefillFile;
    // Precision selects the file only outside the ane placement, which has a single flowlm_step
    // file for both precisions.
    const std::string_view flowFile = ane ? Names::flowlmStepAneFile : Names::flowlmStepFile(precision_);
    Loaded loaded;
    const auto logLoaded = [](std::string_view file, MLComputeUnits used) {
        storeLogger().info("Loaded " + std::string(file) + " (computeUnits=" + pocketTtsLabel(used) + ")");
    };
    loaded.conditioner = loadLogged(root, condFile, units.conditioner);
    logLoaded(condFile, units.conditioner);
    loaded.flowlmStep = loadLogged(root, flowFile, units.flowLM);
    logLoaded(flowFile, units.flowLM);
    loaded.flowDecoder = loadLogged(root, Names::flowDecoderFusedFile, units.flowDecoder);
    logLoaded(Names::flowDecoderFusedFile, units.flowDecoder);
    loaded.mimiDecoder = loadLogged(root, Names::mimiDecoderFile, units.mimiDecoder);
    logLoaded(Names::mimiDecoderFile, units.mimiDecoder);

    const int layers = transformerLayers(language_);
    using Kind = PocketTtsLayerKeys::ModelKind;
    // The ane keys follow from the layer count alone. The other placements read the names from the
    // model descriptions, so both models must be loaded before this point.
    if (ane) {
        loaded.condKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
        loaded.flowKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        loaded.condKeys = PocketTtsLayerKeys::discover(loaded.conditioner->modelDescription(), Kind::conditioner,
                                                       layers, "cond_prefill");
        loaded.flowKeys =
            PocketTtsLayerKeys::discover(loaded.flowlmStep->modelDescription(), Kind::flowLM, layers, "flowlm_step");
    }
    loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->modelDescription());
    storeLogger().info("All PocketTTS models loaded in " + storeSeconds(start) + "s");
    return loaded;
}

// Fills only the state functions, the Mimi decoder and its keys. Accessors for the step models
// therefore keep throwing after a successful state load.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& root) const {
    namespace Names = ModelNames::PocketTTS;
    const auto start = std::chrono::steady_clock::now();
    // Both functions run on the flowLM setting; the conditioner setting is not consulted here.
    // Without an override the choice is CPU and Neural Engine.
    const MLComputeUnits stateUnits = computeUnits_.flowLM.value_or(MLComputeUnits::cpuAndNeuralEngine);
    Loaded loaded;
    // Both functions from one asset share its parsed program and one copy of its weights. Loaded
    // apart, each would read or map the weight file again: the process would hold the weights twice
    // (read) or count every page both functions touch twice (mapped).
    const auto asset = coreml::MLModelAsset::fromURL(root / std::string(Names::pocketStateFile));
    PocketTtsStateModels state;
    state.prefill =
        coreml::MLModel::load(asset, storeConfiguration(stateUnits, std::string(Names::StateFunction::prefill)));
    state.generate =
        coreml::MLModel::load(asset, storeConfiguration(stateUnits, std::string(Names::StateFunction::generate)));
    loaded.stateModels = state;
    storeLogger().info("Loaded " + std::string(Names::pocketStateFile) +
                       " (functions: prefill, generate; computeUnits=" + pocketTtsLabel(stateUnits) + ")");
    // The decoder has its own setting and defaults to the CPU, independent of the units chosen for
    // the state model.
    const MLComputeUnits mimiUnits = computeUnits_.mimiDecoder.value_or(MLComputeUnits::cpuOnly);
    loaded.mimiDecoder = loadLogged(root, Names::mimiDecoderFile, mimiUnits);
    loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->modelDescription());
    storeLogger().info("Loaded " + std::string(Names::mimiDecoderFile) + " (computeUnits=" + pocketTtsLabel(mimiUnits) +
                       ")");
    storeLogger().info("PocketTTS state-pipeline models loaded in " + storeSeconds(start) + "s");
    return loaded;
}

// Checks, works unlocked, then checks again before publishing. A call on a loaded store returns at
// once, without asking the downloader.
void PocketTtsModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // A step load sets the first field and a state load the second, so either one marks the
        // store as loaded.
        if (condStepModel_ || stateModelsStore_) return;
    }
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    {
        // The root is published ahead of the models, so repoDir(), voiceData() and
        // isMimiEncoderAvailable() can use it while the models are still loading, and also if that
        // loading fails.
        std::lock_guard lock(mutex_);
        languageRootDirectory_ = root;
    }
    storeLogger().info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                       ", precision=" + (precision_ == PocketTtsPrecision::int8 ? "int8" : "fp16") + ")...");
    Loaded loaded;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        // Tested before the state model is opened: major version 14 throws here, 15 goes on.
        if (coreml::platformVersion().majorVersion < 15) {
            throw PocketTTSError::processingFailed(
                "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
                "models).");
        }
        loaded = loadStatePipeline(root);
    } else {
        loaded = loadStepPipeline(root);
    }
    // Loaded before the lock is taken, so an error in the constants leaves the model fields as
    // they were.
    auto constants = PocketTtsConstantsLoader::load(root);
    storeLogger().info("PocketTTS constants loaded");

    // The later of two overlapping loads drops its own result. Replacing the first would
    // invalidate a constants() reference that a caller may already hold.
    std::lock_guard lock(mutex_);
    if (condStepModel_ || stateModelsStore_) return;  // an overlapping call published first
    // One conditioner model serves under both names, and its keys likewise. After a step load
    // hasCondPrefill() is true, after a state load false; publish() can set the two apart.
    condStepModel_ = loaded.conditioner;
    condPrefillModel_ = loaded.conditioner;
    flowlmStepModel_ = loaded.flowlmStep;
    flowDecoderModel_ = loaded.flowDecoder;
    mimiDecoderModel_ = loaded.mimiDecoder;
    stateModelsStore_ = loaded.stateModels;
    condLayerKeys_ = loaded.condKeys;
    condPrefillLayerKeys_ = loaded.condKeys;
    flowlmLayerKeys_ = loaded.flowKeys;
    mimiDecoderKeysCache_ = loaded.mimiKeys;
    constantsBundle_.emplace(std::move(constants));
}

// Replaces the fields without the loaded check, so an item left empty in the contents clears its
// field. The voice cache, cloning encoder and cached projection are not touched. Contents with
// neither condStep nor stateModels leave the store counting as unloaded, and loadIfNeeded() would
// then run a full load.
void PocketTtsModelStore::publish(Contents contents) {
    std::lock_guard lock(mutex_);
    condStepModel_ = std::move(contents.condStep);
    condPrefillModel_ = std::move(contents.condPrefill);
    flowlmStepModel_ = std::move(contents.flowlmStep);
    flowDecoderModel_ = std::move(contents.flowDecoder);
    mimiDecoderModel_ = std::move(contents.mimiDecoder);
    stateModelsStore_ = std::move(contents.stateModels);
    constantsBundle_ = std::move(contents.constants);
    condLayerKeys_ = std::move(contents.condLayerKeys);
    condPrefillLayerKeys_ = std::move(contents.condPrefillLayerKeys);
    flowlmLayerKeys_ = std::move(contents.flowlmLayerKeys);
    mimiDecoderKeysCache_ = std::move(contents.mimiKeys);
    languageRootDirectory_ = std::move(contents.languageRoot);
}

// Returns copies of the two shared pointers, so the caller's models stay alive even if publish()
// replaces them during a prediction.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    if (!stateModelsStore_) throw notLoaded("PocketTTS state models not loaded");
    return *stateModelsStore_;
}

// Throws after a state load too, since that pipeline has no separate conditioner.
std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    if (!condStepModel_) throw notLoaded("PocketTTS cond_step model not loaded");
    return condStepModel_;
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    if (!condPrefillModel_) throw notLoaded("PocketTTS cond_prefill model not loaded");
    return condPrefillModel_;
}

// Lets a caller choose a path without catching the exception that condPrefill() throws.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}

// Returns an empty optional when the keys are absent, where condStepLayerKeys() throws.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    if (!flowlmStepModel_) throw notLoaded("PocketTTS flowlm_step model not loaded");
    return flowlmStepModel_;
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    if (!flowDecoderModel_) throw notLoaded("PocketTTS flow_decoder model not loaded");
    return flowDecoderModel_;
}

// Filled by both pipelines, unlike the flow models above.
std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiDecoderModel_) throw notLoaded("PocketTTS mimi_decoder model not loaded");
    return mimiDecoderModel_;
}

// The lock covers the lookup, not the later use of the reference. A repeated loadIfNeeded() on a
// loaded store does not replace the bundle.
const PocketTtsConstantsBundle& PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw notLoaded("PocketTTS constants not loaded");
    return *constantsBundle_;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    if (!condLayerKeys_) throw notLoaded("PocketTTS cond_step layer keys not discovered");
    return *condLayerKeys_;
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    if (!flowlmLayerKeys_) throw notLoaded("PocketTTS flowlm_step layer keys not discovered");
    return *flowlmLayerKeys_;
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    if (!mimiDecoderKeysCache_) throw notLoaded("PocketTTS mimi_decoder keys not discovered");
    return *mimiDecoderKeysCache_;
}

// Returns the language root, not the folder two levels above it where the shared encoder and
// pseudo-inverse file are looked up.
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) throw notLoaded("PocketTTS repository not loaded");
    return *languageRootDirectory_;
}

// A cached voice is returned even when no root is known; a new one needs the root. A fetch that
// throws caches nothing, so the next call tries again.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& name) {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = voiceCache_.find(name); found != voiceCache_.end()) return found->second;
        if (!languageRootDirectory_) throw notLoaded("PocketTTS repository not loaded");
        root = *languageRootDirectory_;
    }
    auto voice = PocketTtsResourceDownloader::ensureVoice(name, language_, root);
    std::lock_guard lock(mutex_);
    // Two overlapping calls for one name may both fetch; the later assignment stays in the cache,
    // and each caller gets its own result.
    voiceCache_[name] = voice;
    return voice;
}

// Tries the pack's own encoder first where the language allows it, then the shared one. It does
// not need loadIfNeeded(), because the downloader is given the configured directory.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    const MLComputeUnits units = computeUnits_.mimiEncoder.value_or(MLComputeUnits::cpuAndGPU);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.maximumElementOperations = PocketTtsConstants::maxElementOperations;
    // These two English packs go straight to the shared encoder. For the others an empty result
    // means falling through to it, while an exception leaves the method.
    if (language_ != PocketTtsLanguage::english && language_ != PocketTtsLanguage::english2026Apr) {
        if (const auto bundle = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_)) {
            storeLogger().info("Loading pack-local Mimi encoder (" + std::string(rawValue(language_)) + ")...");
            const auto start = std::chrono::steady_clock::now();
            auto model = coreml::MLModel::load(*bundle, configuration);
            {
                std::lock_guard lock(mutex_);
                // Model and flag change together under one lock, because the flag decides whether
                // clones get projected. If another call stored its encoder first, that pair stays
                // and this model is dropped.
                if (!mimiEncoderModel_) {
                    mimiEncoderModel_ = std::move(model);
                    mimiEncoderIsPackLocal_ = true;
                }
            }
            storeLogger().info("Mimi encoder loaded in " + storeSeconds(start) + "s");
            return;
        }
    }
    const fs::path bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    storeLogger().info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    auto model = coreml::MLModel::load(bundle, configuration);
    {
        std::lock_guard lock(mutex_);
        if (!mimiEncoderModel_) {
            mimiEncoderModel_ = std::move(model);
            mimiEncoderIsPackLocal_ = false;
        }
    }
    storeLogger().info("Mimi encoder loaded in " + storeSeconds(start) + "s");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_) throw notLoaded("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    return mimiEncoderModel_;
}

// The encoder is taken first, so a missing one throws before any projection file is read. The
// local shared pointer keeps it alive while the clone runs. An empty projection, from a pack-local
// encoder or from missing files, is passed on and does not stop the clone here.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    const auto encoder = mimiEncoder();
    const auto projection = mimiEncoderIsPackLocal() ? std::nullopt : speakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const auto encoder = mimiEncoder();
    const auto projection = mimiEncoderIsPackLocal() ? std::nullopt : speakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

// Also false before any encoder is loaded, so false alone does not mean that the shared encoder is
// present.
bool PocketTtsModelStore::mimiEncoderIsPackLocal() const {
    std::lock_guard lock(mutex_);
    return mimiEncoderIsPackLocal_;
}

// Looks only at the disk and starts no download or load. Until a root is known the answer is
// false, even if the files exist.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (!languageRootDirectory_) return false;
        root = *languageRootDirectory_;
    }
    std::error_code error;
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing.
    if (fs::exists(root / std::string(ModelNames::PocketTTS::mimiEncoderV3File), error)) return true;
    // The shared encoder sits two levels up: for a root "repo/x/y" this looks in "repo".
    return fs::exists(root.parent_path().parent_path() / std::string(ModelNames::PocketTTS::mimiEncoderFile), error);
}

fs::path PocketTtsModelStore::projectionLanguageRoot() const {
    {
        std::lock_guard lock(mutex_);
        if (languageRootDirectory_) return *languageRootDirectory_;
    }
    // Before a load the files are where the downloader's folder rule puts them; nothing is fetched.
    return PocketTtsResourceDownloader::languageRoot(PocketTtsResourceDownloader::cacheRoot(directory_), language_);
}

// Only a complete pair is cached. After a failure the next call reads the files again, so files
// that arrive later are picked up without a new store.
std::optional<PocketTtsSpeakerProjection> PocketTtsModelStore::speakerProjection() {
    {
        std::lock_guard lock(mutex_);
        // Tested before the cache, so a pair cached earlier is not returned once a pack-local
        // encoder is in use.
        if (mimiEncoderModel_ && mimiEncoderIsPackLocal_) return std::nullopt;
        if (speakerProjectionCache_) return speakerProjectionCache_;
    }
    const fs::path root = projectionLanguageRoot();
    auto pinv =
        loadFloatBin(root.parent_path().parent_path() / std::string(ModelNames::PocketTTS::encoderRecoverPinvFile),
                     projectionValues);
    std::optional<std::vector<float>> target;
    // Half a pair is of no use, so the pack's file is not read when the shared one failed.
    if (pinv) {
        target = loadFloatBin(root / "constants_bin" / std::string(ModelNames::PocketTTS::speakerProjWeightFile),
                              projectionValues);
    }
    if (pinv && target) {
        PocketTtsSpeakerProjection projection{std::move(*pinv), std::move(*target)};
        std::lock_guard lock(mutex_);
        speakerProjectionCache_ = projection;
        return projection;
    }
    const std::string lang(rawValue(language_));
    // Selects only the warning; every branch ends in the empty result below.
    switch (language_) {
        case PocketTtsLanguage::german:
        case PocketTtsLanguage::italian:
        case PocketTtsLanguage::portuguese:
        case PocketTtsLanguage::spanish:
            storeLogger().warning("PocketTTS live voice cloning for the " + lang +
                                  " (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, which is "
                                  "unavailable — the shared-encoder fallback produces garbled/truncated output for "
                                  "this pack. Retry once the encoder can be downloaded, or use the 24-layer variant (" +
                                  lang + "_24l) (#793).");
            break;
        // No further warning for this pack, though loadFloatBin may already have logged a wrong
        // file size.
        case PocketTtsLanguage::english2026Apr: break;
        default:
            storeLogger().warning("PocketTTS speaker projection assets missing for " + lang +
                                  " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in "
                                  "constants_bin). Live voice cloning will not place the voice correctly until they "
                                  "are available (#793).");
            break;
    }
    return std::nullopt;
}

}  // namespace vocalith
