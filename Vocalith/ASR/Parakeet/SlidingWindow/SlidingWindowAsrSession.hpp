#pragma once
// Several audio sources at once: the TDT model set loaded once and shared by one sliding-window
// recogniser per source, and, independently, one streaming recogniser per source.
//
// Confined to one mutex, held also while models load, so two calls for one source never both
// build a recogniser.
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vocalith {

class SlidingWindowAsrSession {
public:
    SlidingWindowAsrSession();

    // Downloads when needed and loads the version-3 int8 set, once.
    void loadModels();
    // The source's recogniser, loaded with the shared models and streaming; an existing one is
    // returned as it is (with a warning) and `config` is not used.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Drops the session's reference only: the recogniser is neither cancelled nor cleaned up.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's streaming recogniser with its own models loaded; an existing one is returned
    // whatever variant is asked for.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels the streams, resets the engines (ignoring their errors), forgets everything.
    void cleanup();

private:
    void loadModelsLocked();

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"SlidingWindowSession"};
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace vocalith
