#pragma once
// The public entry of the Pocket engine for one language pack: whole utterances as WAV bytes,
// frames as they are generated, incremental sessions, writing to a file, and voices cloned from
// recordings. Synthesis waits for initialize(); cloning loads its encoder on demand and is never
// gated. Thread-safe: one mutex guards the manager's own fields only; the store and the engine steps
// run outside it.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class PocketTtsManager {
public:
    PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                     std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                     PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits);

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;

    // Loads the pack (once), then opens the gate; a failure leaves it closed.
    void initialize();
    // Closes the gate; the models stay loaded.
    void cleanup();
    void setDefaultVoice(std::string voice);

    // Every synthesis and session operation defaults the temperature for the language, then fails
    // with PocketTTSError.modelNotFound "PocketTTS model not initialized" while the gate is closed,
    // then defaults the voice.
    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt, bool deEss = false,
                                         std::int64_t maxTokensPerChunk = 512);
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         std::optional<float> temperature = std::nullopt, bool deEss = false,
                                         std::int64_t maxTokensPerChunk = 512);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                             std::optional<std::string> voice = std::nullopt,
                                                             std::optional<float> temperature = std::nullopt,
                                                             bool deEss = false, std::int64_t maxTokensPerChunk = 512);
    std::shared_ptr<PocketTtsSynthesizer::FrameStream> synthesizeStreaming(
        std::string_view text, std::optional<std::string> voice = std::nullopt,
        std::optional<float> temperature = std::nullopt, std::int64_t maxTokensPerChunk = 512);
    std::shared_ptr<PocketTtsSynthesizer::FrameStream> synthesizeStreaming(
        std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature = std::nullopt,
        std::int64_t maxTokensPerChunk = 512);
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                  std::optional<float> temperature = std::nullopt,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  std::optional<float> temperature = std::nullopt,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Synthesises first, then replaces the file whole (a temporary file beside it, renamed over it):
    // a failure leaves an existing file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                          std::optional<std::string> voice = std::nullopt,
                          std::optional<float> temperature = std::nullopt, bool deEss = false,
                          std::int64_t maxTokensPerChunk = 512);

    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& file);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

private:
    struct Settings {
        float temperature = 0;
        std::string voice;
    };
    // The temperature, then the gate, then the voice, read under the lock.
    Settings resolve(const std::optional<std::string>& voice, std::optional<float> temperature) const;
    PocketTtsSynthesizer::SynthesisOptions options(float temperature, bool deEss, std::int64_t maxTokensPerChunk,
                                                   std::optional<std::uint64_t> seed = std::nullopt) const;

    mutable std::mutex mutex_;
    std::unique_ptr<PocketTtsModelStore> modelStore_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    const PocketTtsLanguage language_;
};

}  // namespace vocalith
