#pragma once
// The public entry of the Supertonic-3 engine: a multilingual, character-based synthesizer (32
// language codes, ten built-in voices, 44.1 kHz with the default configuration). initialize()
// loads the models (downloading them when missing) and the character table; synthesize() forwards
// to the synthesizer. Any thread may call it: the fields change under a lock, loading and
// synthesis run outside it, and a synthesis keeps the models it started with even across a
// cleanup().
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Supertonic3Synthesizer.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

class Supertonic3Manager {
public:
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaults());
    Supertonic3Manager(const Supertonic3Manager&) = delete;
    Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

    // A manager made ready by initialize(), or its error.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaults());

    // Returns at once when ready. Otherwise loads a new store and the character table
    // "unicode_indexer.json" (unicodeIndexerLoadFailed when it cannot be read or is no JSON array
    // of integers) and logs the ready line. A failure leaves the manager as it was.
    void initialize();

    // notInitialized unless ready; otherwise the synthesizer's result or error.
    Supertonic3Synthesis synthesize(const std::string& text, const std::string& language,
                                    const Supertonic3VoiceStyle& style,
                                    int totalSteps = Supertonic3Constants::defaultTotalSteps,
                                    float speed = Supertonic3Constants::defaultSpeed,
                                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

    // Unloads the models; the manager may be initialised again. Never fails.
    void cleanup();
    bool isAvailable() const;

    // The uniform source the next initialize() gives its synthesizer (none: the system's).
    void setUniformSource(Supertonic3Synthesizer::UniformSourceFactory factory);

    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown".
    static std::string_view computeUnitsName(coreml::MLComputeUnits units);

    // The character table of a repository: a JSON array of integers, read under a cap (a regular
    // file only). Throws unicodeIndexerLoadFailed with the reason.
    static std::vector<std::int64_t> loadUnicodeIndexer(const std::filesystem::path& file);

private:
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
    Supertonic3Synthesizer::UniformSourceFactory uniformSource_;
};

}  // namespace vocalith
