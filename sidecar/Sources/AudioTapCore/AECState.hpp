#pragma once
// The echo-cancellation mode and the routing gate flag that the audio callbacks read for every
// buffer, and the hysteresis gate that turns correlation readings into an on/off state.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tandu {

enum class AECMode { off, on, gated };

std::string_view rawValue(AECMode mode);
// "off", "on", "gated"; none for any other text.
std::optional<AECMode> aecModeFromRawValue(std::string_view raw);
// Exact comparison: "0"/"off" → off, "1"/"on" → on, anything else or unset → gated.
AECMode aecModeFromEnvironment(const std::optional<std::string>& value);

// Each access holds the lock for one read or write only.
class AECState {
public:
    AECMode mode() const;
    void setMode(AECMode mode);
    bool gateEngaged() const;
    void setGateEngaged(bool engaged);
    // off → raw, on → cleaned, gated → the gate.
    bool routeCleaned() const;

private:
    mutable std::mutex lock_;
    AECMode mode_ = AECMode::off;
    bool gateEngaged_ = false;
};

struct LagRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool contains(std::int64_t lag) const { return lag >= lower && lag <= upper; }
};

class BleedGate {
public:
    enum class Vote { engage, vetoed, release, hold };

    // Throws std::invalid_argument unless both thresholds are finite with disengage ≤ engage,
    // both hold counts ≥ 1, the range is ordered and the tolerance ≥ 0. Absent engage hold
    // windows take holdWindows.
    BleedGate(float engageThreshold, float disengageThreshold, std::int64_t holdWindows,
              std::optional<std::int64_t> engageHoldWindows, LagRange plausibleLagRange, std::int64_t lagTolerance,
              bool initiallyEngaged);

    // The gates of the sidecar: 0.22 / 0.15, engage after 2, lags 0…400 within 40, disengaged.
    static BleedGate sidecarGate(std::int64_t holdWindows);

    // Classifies and counts one reading; returns whether the gate is engaged after it.
    bool update(float peak, std::optional<std::int64_t> lag);
    // Keeps the reference lag.
    void reset(bool engaged);

    float engageThreshold() const { return engageThreshold_; }
    float disengageThreshold() const { return disengageThreshold_; }
    std::int64_t holdWindows() const { return holdWindows_; }
    std::int64_t engageHoldWindows() const { return engageHoldWindows_; }
    LagRange plausibleLagRange() const { return plausibleLagRange_; }
    std::int64_t lagTolerance() const { return lagTolerance_; }
    bool engaged() const { return engaged_; }
    Vote lastVote() const { return lastVote_; }
    std::int64_t opposingVotes() const { return opposingVotes_; }
    std::optional<std::int64_t> lastEngageVoteLag() const { return lastEngageVoteLag_; }

private:
    Vote classify(float peak, std::optional<std::int64_t> lag);

    float engageThreshold_;
    float disengageThreshold_;
    std::int64_t holdWindows_;
    std::int64_t engageHoldWindows_;
    LagRange plausibleLagRange_;
    std::int64_t lagTolerance_;
    bool engaged_;
    Vote lastVote_ = Vote::hold;
    std::int64_t opposingVotes_ = 0;
    std::optional<std::int64_t> lastEngageVoteLag_;
};

std::string_view rawValue(BleedGate::Vote vote);

}  // namespace tandu
