#pragma once
// A filter gain's configuration, replaced at once or blended block by block from the one in use to
// the new one over a fixed number of blocks.
#include "tevrin/base/Check.hpp"

#include <climits>
#include <cstddef>

namespace tevrin {

template <typename Config>
class BlendedConfig {
public:
    // Stops the process when the duration does not fit 32 bits.
    BlendedConfig(const Config& config, std::size_t durationBlocks)
        : current_(config),
          target_(config),
          old_(config),
          durationBlocks_(checkedDuration(durationBlocks)),
          oneByDurationBlocks_(1.f / static_cast<float>(durationBlocks_)) {}

    const Config& current() const { return current_; }

    // Immediately, or blended over the duration.
    void set(const Config& config, bool immediate) {
        if (immediate) {
            current_ = old_ = target_ = config;
            counter_ = 0;
        } else {
            old_ = current_;
            target_ = config;
            counter_ = durationBlocks_;
        }
    }

    // One block of a change under way: each named field moves linearly from the old value to the new,
    // and the last block takes the new configuration whole.
    template <typename... Fields>
    void step(Fields... fields) {
        if (counter_ <= 0) return;
        if (--counter_ > 0) {
            const float f = static_cast<float>(counter_) * oneByDurationBlocks_;
            ((current_.*fields = f * old_.*fields + (1.f - f) * target_.*fields), ...);
        } else {
            current_ = old_ = target_;
        }
    }

private:
    static int checkedDuration(std::size_t blocks) {
        check(blocks <= static_cast<std::size_t>(INT_MAX), "gain configuration change duration out of range");
        return static_cast<int>(blocks);
    }

    Config current_;
    Config target_;
    Config old_;
    int durationBlocks_;
    float oneByDurationBlocks_;
    int counter_ = 0;
};

}  // namespace tevrin
