#pragma once

#include <cstddef>

namespace tevrin {

struct DelayEstimate {
    enum class Quality { Coarse, Refined };

    // Samples of the band rate from the delay estimator, blocks from the delay controller.
    std::size_t delay = 0;
    std::size_t blocks_since_last_change = 0;
    std::size_t blocks_since_last_update = 0;
    Quality quality = Quality::Coarse;
};

// A matched filter's lag in decimated samples, with the lag of the earliest echo onset.
struct LagEstimate {
    std::size_t lag = 0;
    std::size_t pre_echo_lag = 0;
};

}  // namespace tevrin
