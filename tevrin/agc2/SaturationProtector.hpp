#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace tevrin {

// Four delayed window peaks; a push into a full buffer overwrites the oldest.
class SaturationProtectorBuffer {
public:
    static constexpr std::size_t kCapacity = 4;

    void push(float value);
    void reset();
    // The oldest peak when full, else the first one written; absent when empty.
    std::optional<float> front() const;
    std::size_t size() const { return size_; }

private:
    std::array<float, kCapacity> buffer_{};
    std::size_t next_ = 0;
    std::size_t size_ = 0;
};

// How much headroom recent speech peaks need above the speech level: the difference between a
// delayed 400 ms window peak and the speech level, smoothed (faster when it rises), in [12, 25] dB.
// Like the speech level estimator it confirms or rolls back what a speech run taught it.
class SaturationProtector {
public:
    struct HeadroomState {
        SaturationProtectorBuffer delayed_peaks;
        float headroom_db;
        float window_peak_dbfs;
        int window_elapsed_ms;
    };

    SaturationProtector(float initialHeadroomDb, int minSpeechRunFrames);

    void analyze(float speechProbability, float peakDbfs, float speechLevelDbfs);
    void reset();

    float headroomDb() const { return headroomDb_; }
    // The state being learnt in the current speech run.
    const HeadroomState& tentative() const { return tentative_; }

private:
    HeadroomState initialState() const;

    float startHeadroomDb_;
    int minSpeechRunFrames_;
    HeadroomState tentative_;
    HeadroomState confirmed_;
    int speechRunLength_ = 0;
    float headroomDb_;
};

}  // namespace tevrin
