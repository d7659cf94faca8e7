#pragma once
// The public entry of one small Pocket pack: fetches and loads it, keeps one cache snapshot per
// voice, and turns text into 24 kHz speech as a frame stream, samples, WAV bytes or a WAV file.
// Every request gets a fresh engine and session; the manager itself runs no model except to build a
// voice's snapshot once. Thread-safe: one mutex guards the manager's fields; model calls and
// synthesis run outside it.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallSession.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class PocketTtsSmallManager {
public:
    // defaultVoice absent: the pack's ("alba" for the English packs, "default" for Plimet).
    explicit PocketTtsSmallManager(PocketTtsSmallModel model, std::optional<std::string> defaultVoice = std::nullopt,
                                   coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                   PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused);

    bool isInitialized() const;
    std::optional<PocketTtsSmallArch> arch() const;
    std::string defaultVoice() const;
    // The voice cache stays as it is.
    void setDefaultVoice(std::string voice);

    // Fetches the pack when incomplete (below `directory`, else the synthesis cache), then loads it.
    void initialize(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    // Loads a pack folder; a failure leaves the manager as it was. A success replaces the pack and
    // empties the voice cache.
    void load(const std::filesystem::path& directory);

    // Everything below fails with PocketTTSError::modelNotFound "PocketTTS small model not
    // initialized" until a pack is loaded.
    std::vector<std::string> availableVoices() const;
    // A started session for the voice (else the default voice); temperature absent: the pack's;
    // seed absent: a fresh random one. The Plimet pack's sessions normalise their texts.
    std::shared_ptr<PocketTtsSmallSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                       std::optional<float> temperature = std::nullopt,
                                                       std::optional<std::uint64_t> seed = std::nullopt);
    // The frames of one text; the stream owns its session, and releasing it stops generation.
    std::shared_ptr<PocketTtsSynthesizer::FrameStream> synthesizeStreaming(
        std::string_view text, std::optional<std::string> voice = std::nullopt,
        std::optional<float> temperature = std::nullopt, std::optional<std::uint64_t> seed = std::nullopt);
    // The frames' samples in order; with deEss, an 80 Hz high-pass from the second sample and the
    // de-esser at 6 kHz, −3 dB.
    std::vector<float> synthesizeSamples(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt,
                                         std::optional<std::uint64_t> seed = std::nullopt, bool deEss = false);
    // 16-bit mono WAV at 24 kHz, normalised to full scale.
    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt,
                                         std::optional<std::uint64_t> seed = std::nullopt, bool deEss = false);
    // De-essed WAV bytes replacing the file whole; a failure leaves an existing file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                          std::optional<std::string> voice = std::nullopt,
                          std::optional<float> temperature = std::nullopt,
                          std::optional<std::uint64_t> seed = std::nullopt);

private:
    struct Loaded {
        std::shared_ptr<const PocketTtsSmallConstants> constants;
        PocketTtsSmallModels models;
        std::filesystem::path packDirectory;
        std::uint64_t generation = 0;  // which load this is: a snapshot of an older one is not cached
    };
    Loaded loaded() const;

    const PocketTtsSmallModel model_;
    const coreml::MLComputeUnits computeUnits_;
    const PocketTtsSmallMimiPrecision mimiPrecision_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::optional<Loaded> loaded_;
    std::uint64_t loads_ = 0;
    std::map<std::string, PocketTtsStateEngine::Fp16Snapshot> voiceCache_;
};

}  // namespace vocalith
