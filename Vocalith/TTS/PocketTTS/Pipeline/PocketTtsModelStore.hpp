#pragma once
// Loads and holds what the Pocket engine runs for one language pack, precision and placement: the step
// models (or the multifunction state model) with the Mimi decoder, the feature names found in them, the
// pack's constants, voices by name, and on demand the cloning encoder and speaker projection.
// Thread-safe: one mutex guards the fields and is never held across a download or a model load.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFeatureDiscovery.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// The "prefill" and "generate" functions of the stateful model.
struct PocketTtsStateModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> generate;
};

// The pair that re-projects the shared encoder's output into a pack's speaker space.
struct PocketTtsSpeakerProjection {
    std::vector<float> encoderRecoverPinv;  // 32,768 values
    std::vector<float> targetProj;          // 32,768 values
};

class PocketTtsModelStore {
public:
    static constexpr std::int64_t projectionValues = 32768;

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }

    // Downloads what is missing and loads models, feature names and constants, published together: a
    // failure anywhere leaves the store unloaded and the next call starts again.
    void loadIfNeeded();

    // What a load publishes, every item optional. Publishing replaces everything at once, as a load
    // does; it serves a host that loaded the models itself, and stores with items missing.
    struct Contents {
        std::shared_ptr<coreml::MLModel> condStep;
        std::shared_ptr<coreml::MLModel> condPrefill;
        std::shared_ptr<coreml::MLModel> flowlmStep;
        std::shared_ptr<coreml::MLModel> flowDecoder;
        std::shared_ptr<coreml::MLModel> mimiDecoder;
        std::optional<PocketTtsStateModels> stateModels;
        std::optional<PocketTtsConstantsBundle> constants;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiKeys;
        std::optional<std::filesystem::path> languageRoot;
    };
    void publish(Contents contents);

    // Accessors throw PocketTTSError::modelNotFound naming what is missing.
    PocketTtsStateModels stateModels() const;
    std::shared_ptr<coreml::MLModel> condStep() const;
    std::shared_ptr<coreml::MLModel> condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    std::shared_ptr<coreml::MLModel> flowlmStep() const;
    std::shared_ptr<coreml::MLModel> flowDecoder() const;
    std::shared_ptr<coreml::MLModel> mimiDecoder() const;
    // Set with the rest of the load; the reference stays valid until the next publish.
    const PocketTtsConstantsBundle& constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;

    // Cached by name; fetched through the downloader when missing.
    PocketTtsVoiceData voiceData(const std::string& name);

    void loadMimiEncoderIfNeeded();
    std::shared_ptr<coreml::MLModel> mimiEncoder() const;
    bool mimiEncoderIsPackLocal() const;
    bool isMimiEncoderAvailable() const;
    // None for a pack-local encoder's clones, or when a projection file is missing or malformed (after a
    // warning). Before the pack is loaded the files are looked for where the downloader puts them.
    std::optional<PocketTtsSpeakerProjection> speakerProjection();
    // A voice from a recording or from samples (mono, 24 kHz) through the loaded encoder, projected
    // into the pack's speaker space unless the encoder is the pack's own. Without an encoder:
    // PocketTTSError.modelNotFound.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

private:
    struct Loaded;
    Loaded loadStepPipeline(const std::filesystem::path& languageRoot) const;
    Loaded loadStatePipeline(const std::filesystem::path& languageRoot) const;
    std::filesystem::path projectionLanguageRoot() const;

    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> condStepModel_;
    std::shared_ptr<coreml::MLModel> condPrefillModel_;
    std::shared_ptr<coreml::MLModel> flowlmStepModel_;
    std::shared_ptr<coreml::MLModel> flowDecoderModel_;
    std::shared_ptr<coreml::MLModel> mimiDecoderModel_;
    std::shared_ptr<coreml::MLModel> mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsSpeakerProjection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::optional<PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace vocalith
