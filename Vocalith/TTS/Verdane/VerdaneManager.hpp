#pragma once
// The Verdane engine: English text or phonemes spoken as mono float samples at 24 kHz. Phonemes are
// cut into chunks of at most 240 characters, each spoken with its own seed (seed + its position)
// and joined by a pause chosen by the punctuation that ends the chunk before it. initialize()
// fetches and loads the models (and, best effort, the English front end); cleanup() releases them.
// Any thread may call it: a lock guards the fields only, never a download, a load or a
// prediction; a synthesis holds the synthesizer it found, and a cleanup() meanwhile fails its next
// chunk with notInitialized.
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class StyleTTS2Phonemizer;
class VerdaneModelStore;
class VerdaneSynthesizer;

class VerdaneManager {
public:
    // Loads nothing. `directory` is the models root (none: the synthesis cache's).
    VerdaneManager(VerdaneVariant variant, std::optional<std::filesystem::path> directory,
                   coreml::MLComputeUnits computeUnits, float noiseScale = VerdaneConstants::defaultNoiseScale,
                   float speed = VerdaneConstants::defaultSpeed);
    ~VerdaneManager();
    VerdaneManager(const VerdaneManager&) = delete;
    VerdaneManager& operator=(const VerdaneManager&) = delete;

    // A manager with the default noise scale and speed, initialised; initialize()'s errors pass.
    static std::shared_ptr<VerdaneManager> downloadAndCreate(VerdaneVariant variant,
                                                             std::optional<std::filesystem::path> directory,
                                                             coreml::MLComputeUnits computeUnits);

    static constexpr int sampleRate = VerdaneConstants::sampleRate;
    bool isAvailable() const;
    // Returns at once when available. Throws the store's errors; a front end that cannot be had
    // leaves a warning and a phonemizer without lexicon on the default G2P model.
    void initialize();

    // VerdaneError::phonemizationFailed for a phonemizer error; then as synthesizeIpa.
    std::vector<float> synthesizeText(std::string_view text, std::uint64_t noiseSeed) const;
    // inputProcessingFailed: "no speakable phonemes in input", "synthesis produced no audio"; the
    // chunks' errors.
    std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) const;

    // Unloads the models and drops the front end; never fails.
    void cleanup();

    // Zero samples after a chunk, by its last character once spaces and tabs are trimmed.
    static std::size_t pauseSamples(std::string_view chunk);

private:
    std::shared_ptr<const VerdaneSynthesizer> synthesizer() const;

    const VerdaneVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;

    mutable std::mutex mutex_;
    std::shared_ptr<VerdaneModelStore> store_;
    std::shared_ptr<const VerdaneSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace vocalith
