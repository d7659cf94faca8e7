#pragma once
// The records that pass between an end-to-end diarizer and its timeline. Probability blocks are
// frame-major: slot s of frame f at index f × N + s; frames count from the last reset.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

enum class DiarizerActivityType { sigmoids, logits };

// What a timeline averages into a segment's activity: p itself, or the log-odds of p clamped to
// [1e-6, 0.999999].
float evaluationFunction(DiarizerActivityType type, float p);

// Seconds → whole frames, nearest with halves away from zero. Throws std::invalid_argument when
// the frame duration is not finite and positive or the quotient is not finite or beyond int64.
int64_t framesForSeconds(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
    int numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    int64_t onsetPadFrames = 0;
    int64_t offsetPadFrames = 0;
    int64_t minFramesOn = 0;
    int64_t minFramesOff = 0;
    std::optional<int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    // The pads and minimum lengths in seconds; an absent slot count is 1 and an absent frame
    // duration 0.08 s. Throws as framesForSeconds does.
    static DiarizerTimelineConfig fromSeconds(std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
                                              float onsetThreshold, float offsetThreshold, float onsetPadSeconds,
                                              float offsetPadSeconds, float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames,
                                              bool storeSegments);
    // Both thresholds 0.5, no pads or minimum lengths, every frame kept, sigmoids, segments stored.
    static DiarizerTimelineConfig defaults(int numSpeakers, float frameDurationSeconds);
    static DiarizerTimelineConfig sortformerDefault() { return defaults(4, 0.08f); }

    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    // Store the nearest whole number of frames; throw as framesForSeconds does.
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesForSeconds(seconds, frameDurationSeconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesForSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOn(float seconds) { minFramesOn = framesForSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOff(float seconds) { minFramesOff = framesForSeconds(seconds, frameDurationSeconds); }

    // std::invalid_argument unless numSpeakers ≥ 1, the frame duration is finite and positive,
    // and the pads, minimum lengths and maxStoredFrames are non-negative.
    void validate() const;

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    int64_t finalizedFrameCount = 0;
    int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                        std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

    int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
    // The value of a slot in a frame counted from the chunk's first finalized (tentative) frame;
    // 0 outside the chunk or the slots, and for negative indexes.
    float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
    float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
};

struct DiarizerSegment {
    std::string id;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    bool isFinalized = false;
    float frameDurationSeconds = 0.08f;
    float activity = 0;

    DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times become frames as framesForSeconds makes them (and throw as it does).
    static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
    int64_t length() const { return endFrame - startFrame; }
    float duration() const { return frameDurationSeconds * static_cast<float>(length()); }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap.
    bool overlaps(const DiarizerSegment& other) const;
    // The union of both spans, activity weighted by the lengths before widening.
    void absorb(const DiarizerSegment& other);
    void extendEnd(int64_t toFrame);
    void extendStart(int64_t toFrame);

    // By start, then end, then slot; equality ignores id, flag, frame duration and activity.
    bool operator<(const DiarizerSegment& other) const;
    bool operator==(const DiarizerSegment& other) const;
};

struct DiarizerTimelineErrorCases {
    enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };
    struct MisalignedFinalizedPredictions {
        static constexpr Case errorCase = Case::misalignedFinalizedPredictions;
        int64_t count;
        int64_t numSpeakers;
    };
    struct MisalignedTentativePredictions {
        static constexpr Case errorCase = Case::misalignedTentativePredictions;
        int64_t count;
        int64_t numSpeakers;
    };
    using Payload = std::variant<MisalignedFinalizedPredictions, MisalignedTentativePredictions>;
    static std::string describe(const Payload& payload);
};

class DiarizerTimelineError : public CaseError<DiarizerTimelineErrorCases> {
public:
    using CaseError::CaseError;
    static DiarizerTimelineError misalignedFinalizedPredictions(int64_t count, int64_t numSpeakers) {
        return DiarizerTimelineError(MisalignedFinalizedPredictions{count, numSpeakers});
    }
    static DiarizerTimelineError misalignedTentativePredictions(int64_t count, int64_t numSpeakers) {
        return DiarizerTimelineError(MisalignedTentativePredictions{count, numSpeakers});
    }
};

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    // The complete tentative view, every slot.
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace vocalith
