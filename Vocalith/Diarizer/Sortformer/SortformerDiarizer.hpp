#pragma once
// The streaming Sortformer diarizer: audio of any rate becomes log-mel frames as it arrives, the
// frames are cut into model chunks with left and right context, each chunk runs through the model
// with the speaker cache and FIFO, and the per-frame probabilities go into the live timeline.
// Besides streaming: finalising a stream, whole recordings in one call, and enrolment of a named
// speaker from a sample of speech (the sample stays in the speaker cache, so the model knows the
// voice in the audio that follows). Samples are taken as a recording holds them: a sample that is not
// finite as silence, one beyond full scale as full scale.
//
// Every operation runs under one lock (the diarizer's, then the timeline's, then a speaker's).
// Failures: SortformerError.notInitialized before models are installed; model, state-update,
// timeline, conversion and file errors pass through; platform::CancellationError when the stop
// token set with setStopToken is triggered (checked between model chunks). A failed call keeps
// the state changes of the steps it completed.
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Diarizer/Timeline/Diarizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <mutex>
#include <optional>
#include <stop_token>

namespace vocalith {

class SortformerDiarizer final : public Diarizer {
public:
    // The timeline's slot count is always the configuration's.
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    // Loads a model package (outside the lock), then installs it with a fresh state. A model whose
    // metadata declares another geometry than the configuration only logs the mismatch.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    // Checked between model chunks of every operation that runs the model, and inside each chunk's
    // prediction. A streaming call it ends (platform::CancellationError) keeps the chunk it ended,
    // the audio not yet taken in and what the chunks before decoded: the next call carries on.
    void setStopToken(std::stop_token stop);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;
    std::optional<int> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(config_.frameDurationSeconds());
    }
    std::optional<int> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // Converts before taking the lock. After finalizeSession the audio is ignored (one warning)
    // until reset, processComplete or initialize.
    void addAudio(std::span<const float> samples, std::optional<int> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<int> sourceSampleRate = std::nullopt) override;
    // The progress callback receives (samples done, total samples, chunks of this call).
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<int> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    void reset() override;
    void cleanup() override;
    // Absent, with a warning, for empty or too short audio, a sample without speech, or a slot
    // already named otherwise (unless overwriting).
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<int> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    struct ChunkFeatures {
        std::vector<float> mel;
        int64_t melLength = 0;
        int64_t leftOffset = 0;
        int64_t rightOffset = 0;
        int64_t end = 0;  // the feature frame after the chunk's core
    };

    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<int> sourceSampleRate) const;
    // What streaming appends: the samples as given at the model's rate (appending makes them
    // recordable), else converted into `converted`.
    std::span<const float> streamingInput(std::span<const float> samples, std::optional<int> sourceSampleRate,
                                          std::vector<float>& converted) const;
    void validateConfigMatch(const SortformerModels& models) const;
    void installLocked(SortformerModels models);

    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void appendAudioLocked(std::span<const float> samples);
    void preprocessAudioToFeaturesLocked();
    void emitMelFramesLocked(int64_t count);
    void padAndEmitRemainingMelLocked();
    // The next chunk due, not yet consumed: consumeChunkLocked takes it once its step succeeded.
    std::optional<ChunkFeatures> getNextChunkFeaturesLocked(bool isFinal);
    void consumeChunkLocked(int64_t end);
    // Runs one model step and advances the state; the step's confirmed and tentative values.
    StreamingUpdateResult runStepLocked(std::span<const float> mel, int64_t melLength, int64_t leftOffset,
                                        int64_t rightOffset);
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked(bool isFinal);
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(const std::vector<float>& samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enrollLocked(const std::vector<float>& samples, const std::string& who,
                                                  const std::optional<std::string>& named,
                                                  bool overwritingAssignedSpeakerName);

    mutable std::mutex lock_;
    const std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    int64_t numFramesProcessed_ = 0;
    int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    int64_t startFeat_ = 0;
    int64_t diarizerChunkIndex_ = 0;
    std::stop_token stop_;
    // What the chunks of a call that a stop ended decoded: the next call's results start with it.
    struct Decoded {
        std::vector<float> finalized;
        int64_t finalizedCount = 0;
        std::vector<float> tentative;
        int64_t chunks = 0;
        // `later`'s results after these; its tentative values when it decoded a chunk.
        void append(Decoded&& later);
    };
    Decoded stopped_;
};

}  // namespace vocalith
