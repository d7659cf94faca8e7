#pragma once
// The public entry of the Chatterbox Nano engine for one output capacity: loads the model set once,
// on the first initialize or synthesize, and turns each request into 24 kHz audio, logging one
// timing line per request. One mutex serialises every call, so requests run one at a time and two
// first calls load the set once. The set is never dropped; it lives as long as the manager.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        int sampleRate = ChatterboxNanoConstants::sampleRate;
    };
    // Makes the model set of a capacity; the progress handler is the caller's.
    using Loader = std::function<ChatterboxNanoModels(ChatterboxNanoOutputCapacity, const DownloadProgressHandler&)>;

    // Loads nothing. The default loader is ChatterboxNanoModels::load below the default cache root.
    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard);
    ChatterboxNanoManager(ChatterboxNanoOutputCapacity capacity, Loader loader);
    ChatterboxNanoManager(const ChatterboxNanoManager&) = delete;
    ChatterboxNanoManager& operator=(const ChatterboxNanoManager&) = delete;

    // Returns at once, logging nothing, when the set is loaded; otherwise loads it (a failure is
    // raised and the next call tries again) and logs "Chatterbox Nano models ready (<capacity>
    // capacity)".
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Loads the set first when needed; the settings reach the pipeline unchanged. Throws the
    // loader's and the pipeline's errors; a failed request logs nothing.
    Audio synthesize(std::string_view text, float temperature = ChatterboxNanoConstants::temperature,
                     std::int64_t topK = ChatterboxNanoConstants::topK, float topP = ChatterboxNanoConstants::topP,
                     float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty, std::uint64_t seed = 0);

    // The line logged after a request (ChatterboxMLSupport::timingLine).
    static std::string timingLine(const ChatterboxNanoSynthesizer::Result& result);

    ChatterboxNanoOutputCapacity outputCapacity() const { return capacity_; }
    bool isLoaded() const;

private:
    void initializeHolding(const std::unique_lock<std::mutex>& lock, const DownloadProgressHandler& progressHandler);

    const ChatterboxNanoOutputCapacity capacity_;
    Loader loader_;
    mutable std::mutex mutex_;
    std::optional<ChatterboxNanoModels> models_;
};

}  // namespace vocalith
