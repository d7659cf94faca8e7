#pragma once
// The suppressor tuning the sidecar runs the canceller with: the normal tuning taken from the near-end
// values, and a dominant near-end detector entering at an ENR of 0.5 and an SNR of 15 dB, held for 100
// blocks after 6 triggers, from the first block on.
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

namespace tevrin::testing {

inline EchoCanceller3Config sidecarConfig() {
    EchoCanceller3Config config;
    config.suppressor.normal_tuning = config.suppressor.nearend_tuning;
    auto& d = config.suppressor.dominant_nearend_detection;
    d.enr_threshold = 0.5f;
    d.enr_exit_threshold = 10.f;
    d.snr_threshold = 15.f;
    d.hold_duration = 100;
    d.trigger_threshold = 6;
    d.use_during_initial_phase = true;
    d.use_unbounded_echo_spectrum = true;
    return config;
}

}  // namespace tevrin::testing
