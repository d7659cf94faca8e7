#pragma once
// The NeuTTS engine's public entry: loads the model set once (from the default cache root) and
// speaks text with a preset voice and emotion as 24 kHz mono samples. Calls are serialised: each
// holds the manager's one mutex from start to end.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        int sampleRate = NeuTtsConstants::sampleRate;
    };

    static const AppLogger& logger();  // "NeuTtsManager"

    NeuTtsManager() = default;
    NeuTtsManager(const NeuTtsManager&) = delete;
    NeuTtsManager& operator=(const NeuTtsManager&) = delete;

    // Loads the set unless it is loaded (then silent). What loading throws passes unchanged and
    // leaves the manager without models, so the next call tries again.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    // Loads first when needed (without progress), then synthesizes and logs the timing line.
    // Every error passes unchanged; a failed call logs nothing.
    Audio synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                     std::int64_t topK, std::uint64_t seed);

    // "Synthesized 2.00s (117 codes): prefill 230ms, decode 25.0ms/token, codec 80ms".
    static std::string timingLine(const NeuTtsSynthesizer::Result& result);

private:
    void loadLocked(const DownloadProgressHandler& progressHandler);

    std::mutex mutex_;
    std::optional<NeuTtsModels> models_;
};

}  // namespace vocalith
