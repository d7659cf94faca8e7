#pragma once
// The streaming diarizer on the LS-EEND model: audio goes through the front end into model
// chunks, and the counted frames of all chunks of one call reach the timeline as one finalized
// update (the model gives no tentative frames). Enrolment appends a speaker's sample to the live
// stream, so the model keeps tracking that voice in the same slot afterwards. Samples are taken as a
// recording holds them: a sample that is not finite as silence, one beyond full scale as full scale.
//
// It takes no lock of its own: callers run one operation at a time and read no property while
// one runs. Failures: LSEENDError.notInitialized without a model; front end, model, timeline and
// file errors pass through.
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Diarizer/Timeline/Diarizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <memory>
#include <optional>

namespace vocalith {

class LSEENDDiarizer final : public Diarizer {
public:
    // Without a configuration: one slot of 0.1 s frames until a model sets its own.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // The model's slot count and frame duration replace the configuration's.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Sets or replaces the model, with a new front end and a new timeline.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = {});

    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }
    int64_t framesFedToModel() const { return framesFedToModel_; }
    bool isFinalized() const { return finalized_; }
    // The front end of the current stream; null without a model.
    LSEENDFeatureProvider* session() const { return session_.get(); }

    bool isAvailable() const override { return isAvailable_; }
    int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<int> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<int> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

    void addAudio(std::span<const float> samples, std::optional<int> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<int> sourceSampleRate = std::nullopt) override;
    // The progress callback receives (samples done, samples expected, chunks), at the model's rate.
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
    // Absent when the sample has no speech in a usable slot, or only in named slots while not
    // overwriting; the diarizer is then as before the call, also when a step in between failed.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                   std::optional<int> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    std::optional<DiarizerTimelineUpdate> runChunks(bool recordFrames, const ProgressCallback* progressCallback);
    void finish(bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    void restartStream(bool keepingSpeakers);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<int> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int> numSpeakers_;
    int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_;
};

}  // namespace vocalith
