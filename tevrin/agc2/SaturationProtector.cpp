/*
 * Learns a headroom from speech frames in a tentative state and publishes it only once the speech
 * run is long enough. Each speech frame feeds a window peak; closed windows go into a small ring
 * buffer, whose front supplies a delayed peak to compare with the speech level. A frame below the
 * confidence threshold ends the run through endSpeechRun() and leaves the published headroom as it
 * was.
 */
#include "tevrin/agc2/SaturationProtector.hpp"

#include "tevrin/agc2/Agc2Common.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr int kPeakWindowMs = 400;
constexpr float kAttack = 0.998849392f;
// Each pair of factors sums to about 1, so a steady difference is the value the headroom settles
// at. The attack step is about five times the decay step.
constexpr float kAttackComplement = 0.00115060806f;
constexpr float kDecay = 0.999769747f;
constexpr float kSaturationDecayComplement = 0.000230252743f;
constexpr float kMinHeadroomDb = 12.0f;
constexpr float kMaxHeadroomDb = 25.0f;

}  // namespace

void SaturationProtectorBuffer::push(float value) {
    buffer_[next_] = value;
    next_ = (next_ + 1) % kCapacity;
    size_ = std::min(size_ + 1, kCapacity);
}

void SaturationProtectorBuffer::reset() {
    next_ = 0;
    size_ = 0;
}

std::optional<float> SaturationProtectorBuffer::front() const {
    if (size_ == 0) return std::nullopt;
    // Until the buffer is full nothing has wrapped, so slot 0 is the oldest. Once full, next_
    // points at the slot to be overwritten next: after five pushes it is 1, which holds the second
    // value.
    return size_ == kCapacity ? buffer_[next_] : buffer_[0];
}

SaturationProtector::SaturationProtector(float initialHeadroomDb, int minSpeechRunFrames)
    : startHeadroomDb_(initialHeadroomDb),
      minSpeechRunFrames_(minSpeechRunFrames),
      tentative_(initialState()),
      confirmed_(initialState()),
      headroomDb_(initialHeadroomDb) {}

SaturationProtector::HeadroomState SaturationProtector::initialState() const {
    return {SaturationProtectorBuffer{}, startHeadroomDb_, kMinLevelDbfs, 0};
}

void SaturationProtector::analyze(float speechProbability, float peakDbfs, float speechLevelDbfs) {
    if (speechProbability < kVadConfidenceThreshold) {
        endSpeechRun(speechRunLength_, minSpeechRunFrames_, tentative_, confirmed_);
        return;
    }
    ++speechRunLength_;
    HeadroomState& s = tentative_;
    s.window_peak_dbfs = std::max(s.window_peak_dbfs, peakDbfs);
    s.window_elapsed_ms += kFrameDurationMs;
    // The comparison is strict: with 10 ms frames, 400 ms does not close the window and the 41st
    // frame does.
    if (s.window_elapsed_ms > kPeakWindowMs) {
        s.delayed_peaks.push(s.window_peak_dbfs);
        s.window_peak_dbfs = kMinLevelDbfs;
        s.window_elapsed_ms = 0;
    }
    // Before the first window closes, the running peak stands in for the delayed one.
    const float delayedPeak = s.delayed_peaks.front().value_or(s.window_peak_dbfs);
    const float difference = delayedPeak - speechLevelDbfs;
    if (difference > s.headroom_db) {
        // From 20 dB, a difference of 30 gives about 20.012 here, while a difference of 10 gives
        // about 19.998 in the other branch.
        s.headroom_db = s.headroom_db * kAttack + difference * kAttackComplement;
    } else {
        s.headroom_db = s.headroom_db * kDecay + difference * kSaturationDecayComplement;
    }
    s.headroom_db = std::clamp(s.headroom_db, kMinHeadroomDb, kMaxHeadroomDb);
    if (speechRunLength_ >= minSpeechRunFrames_) headroomDb_ = s.headroom_db;
}

void SaturationProtector::reset() {
    tentative_ = initialState();
    confirmed_ = initialState();
    speechRunLength_ = 0;
    headroomDb_ = startHeadroomDb_;
}

}  // namespace tevrin
