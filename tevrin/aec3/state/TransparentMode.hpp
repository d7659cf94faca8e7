#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <cstdint>
#include <memory>

namespace tevrin {

// Decides once per capture block whether the canceller acts as if the capture held no echo.
class TransparentMode {
public:
    struct Observation {
        int filter_delay_blocks = 0;
        bool any_filter_consistent = false;
        bool any_filter_converged = false;
        bool any_coarse_filter_converged = false;
        bool all_filters_diverged = false;
        bool active_render = false;
        bool saturated_capture = false;
    };

    virtual ~TransparentMode() = default;

    // No detector when the configuration bounds the ERL; otherwise the probabilistic or the counting form.
    static std::unique_ptr<TransparentMode> create(const EchoCanceller3Config& config);

    virtual void update(const Observation& observation) = 0;
    // Called on a full reset at an echo path change.
    virtual void reset() = 0;
    virtual bool active() const = 0;
};

// A two-state hidden-Markov classifier driven by coarse-filter convergence during active render.
class ProbabilisticTransparentMode final : public TransparentMode {
public:
    void update(const Observation& observation) override;
    void reset() override;
    bool active() const override { return transparencyActivated_; }
    float probability() const { return probTransparentState_; }

private:
    float probTransparentState_ = 0.2f;
    bool transparencyActivated_ = false;
};

// Declares transparency after sustained active render during which no filter converges.
class LegacyTransparentMode final : public TransparentMode {
public:
    explicit LegacyTransparentMode(const EchoCanceller3Config& config)
        : linearAndStableEchoPath_(config.echo_removal_control.linear_and_stable_echo_path) {}

    void update(const Observation& observation) override;
    void reset() override;
    bool active() const override { return transparencyActivated_; }

private:
    std::uint64_t captureBlockCounter_ = 0;
    std::uint64_t activeBlocksSinceSaneFilter_ = 10000;
    std::uint64_t nonConvergedSequenceSize_ = 10000;
    std::uint64_t divergedSequenceSize_ = 0;
    std::uint64_t activeNonConvergedSequenceSize_ = 0;
    std::uint64_t numConvergedBlocks_ = 0;
    std::uint64_t strongNotSaturatedRenderBlocks_ = 0;
    bool linearAndStableEchoPath_;
    bool transparencyActivated_ = false;
    bool saneFilterObserved_ = false;
    bool finiteErlRecentlyDetected_ = false;
    bool recentConvergenceDuringActivity_ = false;
};

}  // namespace tevrin
