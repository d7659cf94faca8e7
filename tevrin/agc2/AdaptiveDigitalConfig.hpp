#pragma once

namespace tevrin {

// The adaptive digital gain's five tuning values, in dB (the gain controller's configuration
// carries them under the same names).
struct AdaptiveDigitalConfig {
    float headroom_db = 5.0f;
    float max_gain_db = 50.0f;
    float initial_gain_db = 15.0f;
    float max_gain_change_db_per_second = 6.0f;
    float max_output_noise_level_dbfs = -50.0f;

    static AdaptiveDigitalConfig defaults() { return {}; }
};

}  // namespace tevrin
