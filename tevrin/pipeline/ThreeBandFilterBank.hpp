#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tevrin {

// Polyphase, cosine-modulated bank that cuts a 480-sample 48 kHz frame into three critically
// sampled 160-sample bands (0-8, 8-16, 16-24 kHz) and joins them again. One bank per channel;
// the filter memories carry from frame to frame.
class ThreeBandFilterBank {
public:
    static constexpr std::size_t kNumBands = 3;
    static constexpr std::size_t kFullBandSize = 480;
    static constexpr std::size_t kSplitBandSize = 160;
    static constexpr std::size_t kNumNonZeroFilters = 10;
    static constexpr std::size_t kMemorySize = 15;

    // in: 480 samples; out: 3 runs of 160.
    void analysis(std::span<const float> in, std::array<std::span<float>, kNumBands> out);
    // in: 3 runs of 160; out: 480 samples. No clamping.
    void synthesis(std::array<std::span<const float>, kNumBands> in, std::span<float> out);

private:
    std::array<std::array<float, kMemorySize>, kNumNonZeroFilters> analysisMemory_{};
    std::array<std::array<float, kMemorySize>, kNumNonZeroFilters> synthesisMemory_{};
};

}  // namespace tevrin
