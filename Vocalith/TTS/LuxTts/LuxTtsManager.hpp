#pragma once
// The LuxTTS engine: zero-shot voice cloning. English text (or phonemes, or token ids) is spoken at
// 48 kHz in the voice of a short prompt recording, given the recording's transcript. Text too long
// for one pass is cut into balanced spans, each conditioned on the audio of the one before and
// crossfaded onto it; a pass with pauses the text does not call for is drawn again with other seeds.
// initialize() fetches and loads the models; cleanup() releases them. Any thread may call it: a lock
// guards the fields only, never a download, a load or a pass; a synthesis holds the synthesizer it
// found, and a cleanup() meanwhile fails its next pass with notInitialized. Every synthesis checks
// its stop token before each pass (platform::CancellationError).
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class LuxTtsG2p;
class LuxTtsModelStore;

class LuxTtsManager {
public:
    // Loads nothing. `directory` is the models root (none: the synthesis cache's); `variant` the
    // model folder ("gpu" or "ane"; ModelNames::LuxTts::defaultVariant() is the catalogue's choice).
    LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                  std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    ~LuxTtsManager();
    LuxTtsManager(const LuxTtsManager&) = delete;
    LuxTtsManager& operator=(const LuxTtsManager&) = delete;

    // A manager on `cacheDirectory`, initialised; initialize()'s errors pass.
    static std::shared_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, std::string variant,
        std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    bool isAvailable() const;
    // Returns at once when available; else a fresh store fetches what is missing and loads the models.
    // The store's errors (nothing is kept after one).
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Text and transcript through the normaliser, the converter and the tokenizer; pause positions
    // from the text as given. notInitialized, the converter's creation error, inputTooLong for a text
    // or transcript over the front end's limit (FrontendTextLimit), then the span loop's.
    LuxTtsSynthesisResult synthesizeText(std::string_view text, const std::filesystem::path& promptAudio,
                                         std::string_view promptText, float speed = LuxTtsConstants::defaultSpeed,
                                         std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                         int maxRedraws = LuxTtsConstants::spuriousPauseRetries,
                                         std::stop_token stop = {});
    // Phoneme strings of the converter's alphabet through the tokenizer (unknown symbols dropped).
    LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                             std::string_view promptPhonemes, float speed, std::uint64_t seed,
                                             int maxRedraws, int extraPauseAllowance, std::stop_token stop = {});
    // n > 0 extra pauses lie at (i + 0.5) / n of the text. The span loop's errors: notInitialized,
    // invalidPromptAudio, inputTooLong, inferenceFailed and the passes' errors, CancellationError.
    LuxTtsSynthesisResult synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                             const std::filesystem::path& promptAudio,
                                             std::span<const std::int64_t> promptTokenIds, float speed,
                                             std::uint64_t seed, int maxRedraws, int extraPauseAllowance,
                                             std::stop_token stop = {});

    // The n evenly spaced positions (i + 0.5) / n, none for n ≤ 0.
    static std::vector<double> extraPausePositions(int allowance);

    // The converter, created on first use and kept until the manager goes (cleanup() keeps it).
    std::shared_ptr<const LuxTtsG2p> englishG2p();
    // Unloads the models; the converter stays. Never fails.
    void cleanup();

private:
    struct SpanPass;
    struct Loaded {
        std::shared_ptr<LuxTtsModelStore> store;
        std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    };

    Loaded loaded() const;
    LuxTtsSynthesisResult synthesizeSpans(std::span<const std::int64_t> tokenIds,
                                          const std::filesystem::path& promptAudio,
                                          std::span<const std::int64_t> promptTokenIds, float speed, std::uint64_t seed,
                                          int maxRedraws, const std::vector<double>& extraPausePositions,
                                          const std::stop_token& stop);
    SpanPass synthesizeSpan(const LuxTtsSynthesizer& synthesizer, std::span<const std::int64_t> textTokenIds,
                            std::span<const std::int64_t> promptTokenIds, std::span<const float> promptAudio24k,
                            float speed, std::uint64_t seed, int maxRedraws, std::int64_t allowedPauses,
                            const std::string& label, const std::stop_token& stop) const;

    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_;
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace vocalith
