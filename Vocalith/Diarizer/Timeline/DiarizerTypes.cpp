/*
 * Converts seconds to whole frames, checks timeline settings, reads slots out of flat probability
 * blocks and orders and merges speaker segments. The configuration setters and fromTimes share
 * framesForSeconds, so both round alike. Times that cannot become a frame count throw, whereas a
 * block lookup out of range yields 0. A configuration can hold negative counts until validate
 * refuses them, so validate belongs before any frame arithmetic.
 */
#include "Vocalith/Diarizer/Timeline/DiarizerTypes.hpp"

#include "platform/host/Random.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith {

// Log-odds are 0 at p = 0.5 and about 2.2 at 0.9. The clamp keeps p = 0 and p = 1 finite, at about
// -13.8 and 13.8.
float evaluationFunction(DiarizerActivityType type, float p) {
    if (type == DiarizerActivityType::sigmoids) return p;
    float clamped = p > 0.999999f ? 0.999999f : p;
    if (clamped <= 1e-6f) clamped = 1e-6f;
    return std::log(clamped / (1.0f - clamped));
}

int64_t framesForSeconds(float seconds, float frameDurationSeconds) {
    // A zero duration would divide to infinity, and a NaN would slip past the <= 0 comparison
    // alone.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0)
        throw std::invalid_argument("the frame duration must be finite and positive");
    // At 0.08 s a frame, 1 s is 12.5 frames and becomes 13.
    const double frames = std::round(static_cast<double>(seconds / frameDurationSeconds));
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(frames) || frames >= 0x1p63 || frames < -0x1p63)
        throw std::invalid_argument("the frame count of " + std::to_string(seconds) + " s does not fit");
    return static_cast<int64_t>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames, bool storeSegments) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers.value_or(1);
    // Must be set before the four setters below, which divide by it. Set afterwards, a 0.3 s pad
    // at 0.1 s a frame would be stored as 4 frames (0.3 / 0.08 = 3.75) instead of 3.
    config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    config.activityType = activityType;
    config.maxStoredFrames = maxStoredFrames;
    config.storeSegments = storeSegments;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaults(int numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

void DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) throw std::invalid_argument("a timeline needs at least one speaker slot");
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0)
        throw std::invalid_argument("the frame duration must be finite and positive");
    if (onsetPadFrames < 0 || offsetPadFrames < 0 || minFramesOn < 0 || minFramesOff < 0 ||
        (maxStoredFrames && *maxStoredFrames < 0))
        throw std::invalid_argument("pads, minimum lengths and stored frames must not be negative");
    // Frame arithmetic adds and subtracts these counts; far beyond any recording, they would overflow.
    constexpr int64_t kLimit = int64_t{1} << 40;
    if (onsetPadFrames > kLimit || offsetPadFrames > kLimit || minFramesOn > kLimit || minFramesOff > kLimit)
        throw std::invalid_argument("pads and minimum lengths must stay below 2^40 frames");
}

// Inside the parentheses each name means the parameter, not the member it shadows. Block sizes are
// not compared with the frame counts here; valueAt copes with a mismatch when reading.
DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

namespace {
float valueAt(const std::vector<float>& block, int64_t frameCount, int64_t speaker, int64_t frame,
              int64_t numSpeakers) {
    // The speaker bound matters even inside the block: with 4 slots, speaker 4 of frame 0 would
    // land on index 4, which is slot 0 of frame 1.
    if (speaker < 0 || frame < 0 || numSpeakers < 1 || frame >= frameCount || speaker >= numSpeakers) return 0;
    // Negative values are gone by now, so the unsigned casts keep the value. Frame 2, slot 1 of 4
    // gives 2 * 4 + 1 = 9.
    const auto index =
        static_cast<std::size_t>(frame) * static_cast<std::size_t>(numSpeakers) + static_cast<std::size_t>(speaker);
    // A block shorter than its frame count promises reads as 0 past its end.
    return index < block.size() ? block[index] : 0;
}
}  // namespace

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(platform::uuidString()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, framesForSeconds(startTime, frameDurationSeconds),
                           framesForSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

// Merging 10 frames at 0.8 with 30 at 0.4 gives (8 + 12) / 40 = 0.5. A gap between the two joins
// the span but adds no weight. Id, slot and flag stay this segment's own.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto ownLength = static_cast<float>(length());
    const auto otherLength = static_cast<float>(other.length());
    const float total = ownLength + otherLength;
    // Two empty segments have no weight to divide by, so the result is 0.
    activity = total > 0 ? (activity * ownLength + other.activity * otherLength) / total : 0;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void DiarizerSegment::extendStart(int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

// Uses the same three fields as operator==, so two segments are equal exactly when neither sorts
// before the other.
bool DiarizerSegment::operator<(const DiarizerSegment& other) const {
    if (startFrame != other.startFrame) return startFrame < other.startFrame;
    if (endFrame != other.endFrame) return endFrame < other.endFrame;
    return speakerIndex < other.speakerIndex;
}

bool DiarizerSegment::operator==(const DiarizerSegment& other) const {
    return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
}

std::string DiarizerTimelineErrorCases::describe(const Payload& payload) {
    return std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // Both payloads carry the same two counts, so only this word differs. Any further
            // payload type would be worded as tentative.
            const std::string kind = std::is_same_v<P, MisalignedFinalizedPredictions> ? "finalized" : "tentative";
            return "The number of " + kind + " predictions (" + std::to_string(p.count) + ") isn't a " +
                   "multiple of the speaker count (" + std::to_string(p.numSpeakers) + ").";
        },
        payload);
}

}  // namespace vocalith
