#pragma once
// Cuts log-mel frames into the audio encoder's calls: each call takes a fixed number of new frames
// plus the 8 frames before them, and yields one row per 8 frames.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

struct LFM3AudioEncoderCall {
    // 128 bands of 8 + 8 × tokensPerCall columns, band-major: the context, then the new frames.
    std::vector<float> mel;
    // Valid positions of the two stride-2 convolution stages, 1.0 or 0.
    std::vector<float> m1;
    std::vector<float> m2;
    // tokensPerCall × (tokensPerCall + fifo), row-major, additive: 0 admits, −30000 blocks.
    std::vector<float> mask;
    std::int64_t outputRows = 0;
};

class LFM3AudioEncoderPlanner {
public:
    static constexpr std::int64_t contextFrames = 8;
    static constexpr std::int64_t framesPerRow = 8;

    // tokensPerCall must be positive, fifo and window not negative; std::invalid_argument otherwise.
    LFM3AudioEncoderPlanner(std::int64_t tokensPerCall, std::int64_t fifo, std::int64_t window);

    // Full calls while more than one call's frames are pending; a final push also plans the rest
    // (at least one call, possibly of no frames) and finishes the planner.
    std::vector<LFM3AudioEncoderCall> push(const LFM3AudioMelBuffer& frames, bool isFinal);

    // q rows of q + fifo columns: row i is position a + i, column j position a + j − fifo, with
    // a = min(previous, fifo) cached rows; a cell admits a column position ≥ 0, not after the
    // row's and less than `window` behind it.
    static std::vector<float> fifoMask(std::int64_t previous, std::int64_t q, std::int64_t window, std::int64_t fifo);

    std::int64_t tokensPerCall() const { return tokensPerCall_; }
    std::int64_t tokens() const { return tokens_; }
    bool finished() const { return finished_; }

private:
    LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& frames, bool final);
    void stageMasks(bool first, std::int64_t length, std::vector<float>& m1, std::vector<float>& m2) const;

    std::int64_t tokensPerCall_;
    std::int64_t fifo_;
    std::int64_t window_;
    LFM3AudioMelBuffer pending_;
    // 128 × 8 band-major: the frames before the next call's first.
    std::optional<std::vector<float>> context_;
    std::int64_t tokens_ = 0;
    bool finished_ = false;
};

}  // namespace vocalith
