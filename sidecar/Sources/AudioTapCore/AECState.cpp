/*
 * Decides whether cleaned or raw audio is routed, and turns noisy correlation peaks into a steady
 * on/off state. AECState guards the mode and the gate flag with one mutex, so different threads
 * can set and read them. BleedGate has no lock and does not touch AECState: update() classifies a
 * reading into a vote, then counts consecutive votes against the current state until enough of
 * them flip it.
 */
#include "sidecar/Sources/AudioTapCore/AECState.hpp"

#include <cmath>
#include <stdexcept>

namespace tandu {

std::string_view rawValue(AECMode mode) {
    switch (mode) {
        case AECMode::off: return "off";
        case AECMode::on: return "on";
        case AECMode::gated: return "gated";
    }
    return "gated";
}

std::optional<AECMode> aecModeFromRawValue(std::string_view raw) {
    if (raw == "off") return AECMode::off;
    if (raw == "on") return AECMode::on;
    if (raw == "gated") return AECMode::gated;
    return std::nullopt;
}

// Unlike aecModeFromRawValue, unknown text falls back to gated here instead of giving none.
AECMode aecModeFromEnvironment(const std::optional<std::string>& value) {
    if (!value) return AECMode::gated;
    if (*value == "0" || *value == "off") return AECMode::off;
    if (*value == "1" || *value == "on") return AECMode::on;
    return AECMode::gated;
}

AECMode AECState::mode() const {
    std::lock_guard guard(lock_);
    return mode_;
}

void AECState::setMode(AECMode mode) {
    std::lock_guard guard(lock_);
    mode_ = mode;
}

bool AECState::gateEngaged() const {
    std::lock_guard guard(lock_);
    return gateEngaged_;
}

void AECState::setGateEngaged(bool engaged) {
    std::lock_guard guard(lock_);
    gateEngaged_ = engaged;
}

// Mode and flag are read under one lock, so the answer never mixes values from before and after a
// concurrent change.
bool AECState::routeCleaned() const {
    std::lock_guard guard(lock_);
    switch (mode_) {
        case AECMode::off: return false;
        case AECMode::on: return true;
        case AECMode::gated: return gateEngaged_;
    }
    return false;
}

BleedGate::BleedGate(float engageThreshold, float disengageThreshold, std::int64_t holdWindows,
                     std::optional<std::int64_t> engageHoldWindows, LagRange plausibleLagRange,
                     std::int64_t lagTolerance, bool initiallyEngaged)
    : engageThreshold_(engageThreshold),
      disengageThreshold_(disengageThreshold),
      holdWindows_(holdWindows),
      engageHoldWindows_(engageHoldWindows.value_or(holdWindows)),
      plausibleLagRange_(plausibleLagRange),
      lagTolerance_(lagTolerance),
      engaged_(initiallyEngaged) {
    // This must precede the order check: comparisons with NaN are false, so a NaN threshold would
    // pass it.
    if (!std::isfinite(engageThreshold) || !std::isfinite(disengageThreshold))
        throw std::invalid_argument("The bleed gate's thresholds must be finite numbers");
    if (disengageThreshold > engageThreshold)
        throw std::invalid_argument("The bleed gate's disengage threshold lies above its engage threshold");
    // Tests the members, not the parameters, since an absent engage count has by now taken
    // holdWindows.
    if (holdWindows_ < 1 || engageHoldWindows_ < 1)
        throw std::invalid_argument("The bleed gate needs at least one window to change state");
    if (lagTolerance < 0 || plausibleLagRange.lower > plausibleLagRange.upper)
        throw std::invalid_argument("The bleed gate's lag range or tolerance is invalid");
}

BleedGate BleedGate::sidecarGate(std::int64_t holdWindows) {
    return BleedGate(0.22f, 0.15f, holdWindows, 2, LagRange{0, 400}, 40, false);
}

BleedGate::Vote BleedGate::classify(float peak, std::optional<std::int64_t> lag) {
    // The engage test comes first, so equal thresholds engage; NaN fails both tests and holds.
    if (peak >= engageThreshold_) {
        // Without a lag the peak alone decides, and the reference lag stays as it was.
        if (!lag) return Vote::engage;
        if (!plausibleLagRange_.contains(*lag)) {
            lastEngageVoteLag_.reset();
            return Vote::vetoed;
        }
        // While disengaged, a lag must lie near that of the previous strong reading. With a
        // tolerance of 40, lags 100, 130, 200, 210 vote engage, engage, vetoed, engage. The
        // subtraction is done in double because the difference of two 64-bit lags could overflow.
        const bool consistent = engaged_ || !lastEngageVoteLag_ ||
                                std::abs(static_cast<double>(*lag) - static_cast<double>(*lastEngageVoteLag_)) <=
                                    static_cast<double>(lagTolerance_);
        // Stored even when the vote is vetoed, so a lag that has moved for good is accepted from
        // its second reading on.
        lastEngageVoteLag_ = *lag;
        return consistent ? Vote::engage : Vote::vetoed;
    }
    if (peak <= disengageThreshold_) {
        lastEngageVoteLag_.reset();
        return Vote::release;
    }
    return Vote::hold;
}

bool BleedGate::update(float peak, std::optional<std::int64_t> lag) {
    const Vote vote = classify(peak, lag);
    lastVote_ = vote;
    if (vote == Vote::engage && !engaged_) {
        // With an engage count of 2, thresholds 0.22 / 0.15 and no lags, peaks 0.30, 0.18, 0.30,
        // 0.30 engage at the fourth reading: the 0.18 is a hold and restarts the count.
        if (++opposingVotes_ >= engageHoldWindows_) {
            engaged_ = true;
            opposingVotes_ = 0;
        }
    } else if (vote == Vote::release && engaged_) {
        if (++opposingVotes_ >= holdWindows_) {
            engaged_ = false;
            opposingVotes_ = 0;
        }
    } else {
        // Votes that agree with the state, holds and vetoes all end the run, so only consecutive
        // opposing votes flip the gate.
        opposingVotes_ = 0;
    }
    return engaged_;
}

void BleedGate::reset(bool engaged) {
    engaged_ = engaged;
    opposingVotes_ = 0;
    lastVote_ = Vote::hold;
}

std::string_view rawValue(BleedGate::Vote vote) {
    switch (vote) {
        case BleedGate::Vote::engage: return "engage";
        case BleedGate::Vote::vetoed: return "vetoed";
        case BleedGate::Vote::release: return "release";
        case BleedGate::Vote::hold: return "hold";
    }
    return "hold";
}

}  // namespace tandu
