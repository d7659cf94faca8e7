#pragma once
// What the controller uses of the two recognisers, behind small interfaces: the streaming
// Nemotron recogniser (the default) and the sliding-window recogniser's model set.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tandu {

// One instance of the default recogniser.
class NemotronRecogniser {
public:
    virtual ~NemotronRecogniser() = default;
    // Fetches what is missing of the tier's repository into the default models folder, then loads
    // its models with the configuration given at creation. Raises download and load failures.
    virtual void loadModels(const vocalith::DownloadProgressHandler& progressHandler) = 0;
};

// The stream operations of the default recogniser that its sources and the diagnostic modes use.
class NemotronStreamingRecogniser : public NemotronRecogniser {
public:
    // Converts and decodes every whole chunk buffered; text is read through the timings or the
    // partial callback. Raises when not loaded, on conversion and model failures, and on a stop.
    virtual void process(const platform::PcmBuffer& audioBuffer, std::stop_token stop = {}) = 0;
    // The timings decoded since the last reset or finish, from index `from` on: a source that has
    // consumed the first `from` copies only what is new.
    virtual std::vector<vocalith::TokenTiming> tokenTimings(std::size_t from) const = 0;
    // Milliseconds of audio per decoded chunk of the loaded geometry.
    virtual std::int64_t chunkMs() const = 0;
    // Decodes the rest (zero-padded to a chunk); the text and every timing since the last reset.
    virtual std::pair<std::string, std::vector<vocalith::TokenTiming>> finishWithTokenTimings() = 0;
    virtual std::string finish() = 0;
    // Raises nothing; the next audio starts a stream at time 0.
    virtual void reset() = 0;
    // Called after each decoded chunk with new tokens, with the whole transcript so far.
    virtual void setPartialCallback(std::function<void(const std::string&)> callback) = 0;
};

// Creates an unloaded instance; no configuration means the recogniser's own default.
using NemotronStreamingRecogniserFactory = std::function<std::unique_ptr<NemotronStreamingRecogniser>(
    std::optional<coreml::MLModelConfiguration> configuration, vocalith::NemotronChunkSize chunkSize)>;

// Creates an unloaded instance; no configuration means the recogniser's own default.
using NemotronRecogniserFactory = std::function<std::unique_ptr<NemotronRecogniser>(
    std::optional<coreml::MLModelConfiguration> configuration, vocalith::NemotronChunkSize chunkSize)>;

// The loaded model set of the sliding-window recogniser, shared by its instances.
class SlidingWindowModels {
public:
    virtual ~SlidingWindowModels() = default;
};

struct SlidingWindowModelLoader {
    // Fetches the model repository (version 3, int8 encoder) and returns its folder.
    std::function<std::filesystem::path(const vocalith::DownloadProgressHandler&)> download;
    // Loads the models of that folder; compile steps are reported with the phase `compiling`.
    std::function<std::shared_ptr<SlidingWindowModels>(const std::filesystem::path&,
                                                       const vocalith::DownloadProgressHandler&)>
        load;
};

// What the sidecar reads of one result of the sliding-window recogniser.
struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    std::vector<vocalith::TokenTiming> tokenTimings;
};

// One subscription to the recogniser's results.
class SlidingWindowUpdateStream {
public:
    virtual ~SlidingWindowUpdateStream() = default;
    // Waits for the next result; none once the stream has ended (the recogniser was cancelled)
    // or the stop was requested.
    virtual std::optional<SlidingWindowTranscriptionUpdate> next(std::stop_token stop) = 0;
};

// The sliding-window recogniser as the sidecar drives it.
class SlidingWindowRecogniser {
public:
    virtual ~SlidingWindowRecogniser() = default;
    // Builds the decoder over an already loaded model set; raises when that fails.
    virtual void loadModels(std::shared_ptr<SlidingWindowModels> models) = 0;
    // Validates the configuration and starts recognising; raises when it is invalid.
    virtual void startStreaming(vocalith::AudioSource source) = 0;
    // Appends a buffer of any format and returns at once; raises nothing.
    virtual void streamAudio(const platform::PcmBuffer& buffer) = 0;
    // A new stream of results; only the latest subscriber receives them.
    virtual std::unique_ptr<SlidingWindowUpdateStream> transcriptionUpdates() = 0;
    // Processes the remaining audio and returns the whole final text.
    virtual std::string finish() = 0;
    // Ends the result stream; raises nothing.
    virtual void cancel() = 0;
};

struct SlidingWindowAsrConfig;
using SlidingWindowRecogniserFactory =
    std::function<std::unique_ptr<SlidingWindowRecogniser>(const SlidingWindowAsrConfig& config)>;

}  // namespace tandu
