#pragma once
// The LS-EEND front end of one stream: audio at the model's rate is cut into analysis chunks,
// turned into log10 mel frames with a running mean of the finite frames removed per band, and cut
// into model chunks with context, each loaded into the one LSEENDInput the provider owns (which
// also holds the model state). Every operation takes the provider's lock.
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// A growing float buffer handing out overlapping fixed-size chunks; sizes count floats.
struct StreamingChunkQueue {
    int64_t stride = 1;
    int64_t contextFloats = 0;
    int64_t chunkFloats = 0;
    int64_t paddedChunkFloats = 0;
    int64_t leftContextFloats = 0;
    int64_t head = 0;
    std::vector<float> buffer;

    // Lengths in steps of `stride` floats; the queue starts with the left context as zeros.
    StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength, int64_t stride);

    // Consumed floats are dropped first only when the buffer would have to grow.
    void append(std::span<const float> floats);
    // The next chunk with its context; the head moves by chunkFloats.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk at once, with context.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

    int64_t unreadFloats() const { return static_cast<int64_t>(buffer.size()) - head; }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    int64_t readyChunks() const { return std::max<int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats); }
    bool isEmpty() const { return buffer.empty(); }
};

class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        int64_t cmnCount = 0;
        int64_t decoderMaskEnd = 0;
    };

    static constexpr float log10Scale = 0.4342945f;

    // Allocation errors pass through.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);

    // Without a sample rate the samples are taken to be at the model's; resampling errors pass
    // through and nothing is queued.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // The samples queued; file errors pass through.
    int64_t enqueueAudioFile(const std::filesystem::path& url);
    // Silence enough for the window, the right context and the convolution delay to pass the last
    // real frame, rounded up to whole audio chunks.
    void drainRightContextWithSilence(bool flush);
    // The input holding the next chunk, or null. LSEENDError.invalidInputSize when the input's
    // arrays do not fit the chunk (which is consumed all the same).
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot();
    // The snapshot's state arrays become the live ones unless keepingState.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();
    int64_t readyChunks();

    // For tests and the diarizer: the input, the queues and the mean (under the lock).
    LSEENDInput& input() { return *input_; }
    StreamingChunkQueue melQueue();
    StreamingChunkQueue audioQueue();
    std::vector<float> cmnMean();
    int64_t flushSampleCount() const { return flushSampleCount_; }

private:
    void processAudioQueueLocked();

    AppLogger logger_;
    LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    int64_t cmnCount_ = 0;
    bool warnedNonFinite_ = false;  // once per stream
    int64_t decoderMaskEnd_ = 0;
    std::mutex lock_;
    std::vector<float> decoderMask_;
    int64_t flushSampleCount_ = 0;
    int64_t chunkFrames_ = 0;
    int64_t nMels_ = 0;
};

}  // namespace vocalith
