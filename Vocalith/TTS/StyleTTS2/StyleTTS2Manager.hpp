#pragma once
// The StyleTTS2 engine: English text, IPA or symbol ids spoken in the style of a reference
// recording, as mono float samples at 24 kHz. initialize() fetches and loads the model set, the
// English G2P model and the lexicon; cleanup() releases them and leaves the manager ready for a new
// initialize(). Any thread may call it: a lock guards the fields only, never a download, a load or
// a prediction, and each call holds what it uses, except that a chunked synthesis fetches the
// synthesizer again for every chunk, so a cleanup() meanwhile fails its next chunk with
// notInitialized.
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

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2MelExtractor;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
public:
    struct ReferenceMel {
        std::vector<float> mel;  // 80 × frames, band by band
        std::int64_t frames = 0;
    };

    // Loads nothing. `directory` is the models root (none: the synthesis cache's).
    StyleTTS2Manager(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);
    ~StyleTTS2Manager();
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager on `cacheDirectory`, initialised; initialize()'s errors pass through.
    static std::shared_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                               coreml::MLComputeUnits computeUnits);

    bool isAvailable() const;
    // Returns at once when available. Throws the store's, the downloader's and the G2P model's
    // errors; a lexicon that cannot be loaded only costs a warning (G2P alone then).
    void initialize();

    // English text, phonemised and cut into chunks of at most 255 characters, spoken with one
    // reference mel and one seed and joined without gaps. Text without phonemes gives no samples
    // and runs no model.
    std::vector<float> synthesizeText(std::string_view text, const std::filesystem::path& referenceAudio, float alpha,
                                      float beta, std::uint64_t noiseSeed) const;
    // An IPA string in one pass (never chunked: beyond 256 ids noBucketAvailable); "" gives no samples.
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudio, float alpha,
                                     float beta, std::uint64_t noiseSeed) const;
    std::vector<float> synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                          const std::filesystem::path& referenceAudio, float alpha, float beta,
                                          std::uint64_t noiseSeed) const;
    // With a mel from referenceMel(); validated by the synthesizer.
    std::vector<float> synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                          const std::vector<float>& referenceMel, std::int64_t referenceMelFrames,
                                          float alpha, float beta, std::uint64_t noiseSeed) const;
    // The reference mel of an audio file (24 kHz mono after conversion, its first
    // StyleTTS2Constants::maxReferenceSeconds at most); 0 frames for no samples.
    ReferenceMel referenceMel(const std::filesystem::path& referenceAudio) const;

    // Unloads the models and drops everything loaded; never fails.
    void cleanup();

    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown".
    static std::string computeUnitsName(coreml::MLComputeUnits units);

private:
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer() const;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor() const;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer() const;
    std::vector<float> synthesizeChunked(const std::vector<std::string>& chunks,
                                         const std::filesystem::path& referenceAudio, float alpha, float beta,
                                         std::uint64_t noiseSeed) const;
    // The mel of the file; unsupportedReferenceAudio when it has no samples.
    ReferenceMel spokenMel(const StyleTTS2MelExtractor& extractor, const std::filesystem::path& referenceAudio) const;
    // The first maxReferenceSeconds of the file at 24 kHz, a warning when it is longer.
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);

    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace vocalith
