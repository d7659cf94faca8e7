#pragma once
// The one interface behind which the streaming recognisers are interchangeable, the provider
// interfaces of per-token data, and the buffering steps every chunked engine shares.
//
// An engine serves one stream at a time; callers issue its audio operations (appendAudio,
// processBufferedAudio, finish, reset) one at a time. Operations that run models take a stop
// token and raise platform::CancellationError when it is triggered before a chunk.
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

// Receives the whole interim transcript; may be called from any thread.
using PartialTranscriptCallback = std::function<void(const std::string&)>;

class StreamingAsrManager {
public:
    virtual ~StreamingAsrManager() = default;

    // The engine and its chunk or window length.
    virtual std::string displayName() const = 0;
    // Fetches the configured variant into the default model cache when missing and loads it.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono float and appends it to the pending audio; runs no model.
    virtual void appendAudio(const platform::PcmBuffer& buffer) = 0;
    // Runs the models over every complete chunk (or window) of pending audio.
    virtual void processBufferedAudio(std::stop_token stop) = 0;
    // Ends the stream: processes all pending audio and returns the text since the previous finish
    // or reset, which is then forgotten.
    virtual std::string finish(std::stop_token stop) = 0;
    // Forgets the stream; the models stay loaded.
    virtual void reset() = 0;
    // Releases the models and their state; the engine must be loaded again before use.
    virtual void cleanup() = 0;
    // Replaces the callback told the transcript so far after a step that produced new text.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // The interim transcript; empty while no tokenizer is loaded.
    virtual std::string getPartialTranscript() const = 0;
};

class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Each accumulated token's time in ms from the start of the stream, in token order.
    virtual std::vector<int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // Each accumulated token's vocabulary piece, marker included.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // Stream times in ms at which an end of utterance was confirmed.
    virtual std::vector<int64_t> getEouTimestampsMs() const = 0;
};

namespace StreamingAsrUtils {

// Converts and appends; on a conversion error the list is unchanged and the error propagates.
void appendAudio(const platform::PcmBuffer& buffer, const AudioConverter& converter, std::vector<float>& to);

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks);

// Decodes all pending audio: every complete chunk, then the rest zero-padded to one chunk; the
// list ends empty. Returns whether a chunk was processed. Each chunk leaves the list only after
// `processChunk` returned, so when it raises, the failed chunk (zero-extended when it was the
// rest) is still first and the error propagates. `chunkSamples` must be positive.
bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk);

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils

}  // namespace vocalith
