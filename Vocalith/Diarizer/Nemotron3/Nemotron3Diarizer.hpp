#pragma once
// The Nemotron-3 end-to-end diarizer over 16 kHz mono audio: for every 10 ms frame, the activity
// probability of each of its 8 speaker slots. Two ways of use over one model set: a whole-buffer
// run that can skip chunks a caller's speech mask marks as silent, and a stream that takes audio in
// pieces and returns each chunk once its core and right context are complete. Both give the same
// mel frames and, for the same audio, the same probabilities. No locks: one caller at a time.
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith {

// Streaming log-mel features: each frame computed once, only the samples and frames later chunks
// need kept (consumed frames dropped in bulk, once they are half the cache). Pre-emphasis is applied here, over the
// whole stream, so that the frames equal the whole-buffer computation's.
struct Nemotron3StreamingFrontend {
    static constexpr float preemph = 0.97f;

    Nemotron3Config config;
    std::shared_ptr<AudioMelSpectrogram> mel;  // pre-emphasis 0: applied here
    std::vector<float> audio;                  // element 0 is absolute sample audioStart
    int64_t audioStart = 0;
    int64_t samplesReceived = 0;
    std::vector<float> melCache;  // frame-major; element 0 starts absolute frame melCacheStart
    int64_t melCacheStart = 0;
    int64_t melFramesComputed = 0;
    int64_t nextCoreMel = 0;

    explicit Nemotron3StreamingFrontend(Nemotron3Config config);
    void reset();
    // The next chunk whose core and right context are complete (with `final`, whatever is left,
    // with the context that exists); none when there is none yet.
    std::optional<Nemotron3FeatureLoader::Chunk> nextChunk(bool final);

    // Mel frames computed at most per step: about 5 s of audio, buffers small enough to be reused.
    static constexpr int64_t melBatchFrames = 512;

private:
    // Whether frames were added.
    bool computeMel(bool final);
};

class Nemotron3Diarizer {
public:
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        int chunkCount = 0;
        int skippedChunks = 0;
    };
    struct Probabilities {
        std::vector<float> probabilities;  // frameCount × numSpeakers
        int frameCount = 0;
    };

    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

    const Nemotron3Config& config() const { return config_; }
    int streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }

    // The whole buffer from an empty state (a stream in progress is discarded). With a speech mask
    // (one value per 10 ms frame) a chunk whose core holds no true value is answered with zeros
    // without a model run. Model errors pass through, and platform::CancellationError for a stop
    // before or during a chunk; nothing is returned and lastProfile keeps its value.
    Probabilities processComplete(std::span<const float> audio, const std::optional<std::vector<bool>>& speechMask = {},
                                  const std::stop_token& stop = {});

    // Buffers samples; nothing is computed. After finishStream() (until reset()) the samples are
    // dropped with one warning.
    void appendAudio(std::span<const float> samples);
    // Every chunk whose core and right context are complete. A model error is thrown at once; the
    // chunks of this call before it are consumed but not returned.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // The rest, with shortened right context, cut so that the stream delivers exactly one frame
    // per mel frame of the audio. A second call returns nothing.
    std::vector<Nemotron3ChunkResult> finishStream();
    void reset();

    // One chunk through the model and the state update; a model error leaves the state as it was.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, int chunkMelLength, int leftOffsetMel,
                              int rightOffsetMel);

    // Runs of frames above the threshold (strictly) per slot, at least minDurationSeconds long,
    // sorted stably by start.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, int frameCount, int numSpeakers,
                                                  float threshold, float frameSeconds, float minDurationSeconds);

private:
    std::vector<Nemotron3ChunkResult> runChunks(bool final);
    int leftContextFrames(int leftOffsetMel) const;
    int rightContextFrames(int rightOffsetMel) const;
    Nemotron3Models::Output runModel(std::span<const float> features, int length,
                                     const std::stop_token& stop = {}) const;

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    AppLogger logger_{"Nemotron3Diarizer"};
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    bool warnedFinishedAppend_ = false;
    int streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
};

}  // namespace vocalith
