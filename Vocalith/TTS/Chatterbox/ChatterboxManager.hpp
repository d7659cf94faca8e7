#pragma once
// The public entry of the multilingual Chatterbox engine: loads the model set once, on the first
// initialize or synthesize, and turns each request into 24 kHz audio, logging one timing line per
// request. One mutex serialises every call, so requests run one at a time and two first calls
// load the set once. The set is never dropped; it lives as long as the manager.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        int sampleRate = ChatterboxConstants::sampleRate;
    };
    // Makes the model set; the progress handler is the caller's.
    using Loader = std::function<ChatterboxModels(const DownloadProgressHandler&)>;

    // Loads nothing. The default loader is ChatterboxModels::load below the default cache root.
    ChatterboxManager();
    explicit ChatterboxManager(Loader loader);
    ChatterboxManager(const ChatterboxManager&) = delete;
    ChatterboxManager& operator=(const ChatterboxManager&) = delete;

    // Returns at once, logging nothing, when the set is loaded; otherwise loads it (a failure is
    // raised and the next call tries again) and logs "Chatterbox Multilingual models ready".
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Loads the set first when needed; the settings reach the pipeline unchanged. Throws the
    // loader's and the pipeline's errors; a failed request logs nothing.
    Audio synthesize(std::string_view text, std::string_view language = ChatterboxConstants::defaultLanguage,
                     float cfgWeight = ChatterboxConstants::cfgWeight,
                     float temperature = ChatterboxConstants::temperature,
                     float repetitionPenalty = ChatterboxConstants::repetitionPenalty,
                     float minP = ChatterboxConstants::minP, float topP = ChatterboxConstants::topP,
                     std::uint64_t seed = 0);

    // "Synthesized <s.ss>s (<tokens> tokens): prefill <ms>ms, decode <ms.m>ms/token, flow <ms>ms,
    // vocoder <ms>ms", the line logged after a request.
    static std::string timingLine(const ChatterboxSynthesizer::Result& result);

    bool isLoaded() const;

private:
    void initializeHolding(const std::unique_lock<std::mutex>& lock, const DownloadProgressHandler& progressHandler);

    Loader loader_;
    mutable std::mutex mutex_;
    std::optional<ChatterboxModels> models_;
};

}  // namespace vocalith
