#pragma once
// The interface of the streaming end-to-end diarizers. Samples are mono 32-bit float; an absent
// source rate means they are already at targetSampleRate(). Failures are the implementing
// diarizer's own errors.
#include "Vocalith/Diarizer/Timeline/DiarizerTimeline.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vocalith {

class Diarizer {
public:
    // After each processed model chunk: input processed so far, total input, chunks processed
    // (units are the implementation's).
    using ProgressCallback = std::function<void(int64_t processed, int64_t total, int64_t chunks)>;

    virtual ~Diarizer() = default;

    // True once the models are loaded.
    virtual bool isAvailable() const = 0;
    // Model output frames produced for the timeline since the last reset.
    virtual int64_t numFramesProcessed() const = 0;
    // Absent while no model is loaded.
    virtual std::optional<int> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<int> numSpeakers() const = 0;
    // The live timeline; reset and processComplete clear it rather than replace it.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Converts when needed and buffers, without running the model.
    virtual void addAudio(std::span<const float> samples, std::optional<int> sourceSampleRate = std::nullopt) = 0;
    // Runs the model over the complete chunks buffered; absent when no chunk ran.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<int> sourceSampleRate = std::nullopt) = 0;
    // A whole recording from a fresh start. With keepingEnrolledSpeakers absent, speaker objects
    // are kept only when nothing was diarized since the last reset.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<int> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    // Clears the streaming state and the timeline, speakers included; models stay.
    virtual void reset() = 0;
    // Releases the models.
    virtual void cleanup() = 0;
    // Names the slot that speaks in the sample; the sample's frames do not stay in the timeline.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                           std::optional<int> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Processes what is buffered, padded as the model needs, then finalizes the timeline.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace vocalith
