#pragma once
// 128-band log-mel frames of 16 kHz mono audio for the audio encoder: whole recordings at once, or
// incrementally as live audio arrives, with the same frames for the same samples either way.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith {

// Band-major frames: band m at frame t is data[m × frames + t].
struct LFM3AudioMelBuffer {
    static constexpr std::int64_t bands = 128;

    std::vector<float> data;
    std::int64_t frames = 0;

    // The other buffer's frames after this one's.
    void append(const LFM3AudioMelBuffer& other);
    // Frames first ..< end, band-major like the source. The range is clamped to the buffer, so a
    // range outside it gives fewer frames (or none) rather than reading past the data.
    LFM3AudioMelBuffer columns(std::int64_t first, std::int64_t end) const;

    bool operator==(const LFM3AudioMelBuffer&) const = default;
};

class LFM3AudioLogMel {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t frameLength = 400;
    static constexpr std::int64_t hop = 160;
    static constexpr std::int64_t bins = 201;
    // Frames per transform product. Every product has this one shape, a short block being filled
    // with silent frames, and blocks start at frame 0 and every 64th frame after it: an optimised
    // matrix product sums a frame in an order that depends on the shape and on the frame's row, so
    // the live stream computes whole blocks aligned like the offline ones and gives their frames
    // bit for bit.
    static constexpr std::int64_t blockFrames = 64;

    // Builds the analysis basis and the filter bank once; copies share them.
    LFM3AudioLogMel();

    // Offline frames: the last partial hop is completed with zeros, and even no samples give one frame.
    LFM3AudioMelBuffer operator()(std::span<const float> samples) const;
    // Frames of exactly these samples, unpadded; fewer than 400 give an empty buffer.
    LFM3AudioMelBuffer frames(const float* samples, std::size_t count) const;

    // 402 × 400 row-major: the windowed cosine rows of bins 0…200, then the negated sine rows.
    const std::vector<float>& basis() const { return tables_->basis; }
    // 128 × 201 row-major Slaney filters with area normalisation.
    const std::vector<float>& filters() const { return tables_->filters; }

    // Samples after padding to whole hops, as the offline frames see them.
    static std::int64_t paddedLength(std::int64_t samples);

private:
    friend class LFM3AudioMelStream;

    struct Tables {
        std::vector<float> basis;
        std::vector<float> filters;
        // The basis folded about sample 200: the cosine rows over samples 1 … 200 (201 × 200) and
        // the sine rows over samples 1 … 199 (201 × 199).
        std::vector<float> cosineHalf;
        std::vector<float> sineHalf;
        // Band m's weights are zero outside bins bandFirst[m] ..< bandFirst[m] + bandCount[m].
        std::vector<std::int64_t> bandFirst;
        std::vector<std::int64_t> bandCount;
    };

    static std::vector<float> melFilters(std::int64_t mels, std::int64_t rate);
    // The frames of the samples from frame `skip` on, frame 0 being the first of a block.
    LFM3AudioMelBuffer blockAlignedFrames(const float* samples, std::size_t count, std::int64_t skip) const;

    std::shared_ptr<const Tables> tables_;
};

// One live recording's frames. A final push emits what is left, padded like the offline frames,
// and finishes the stream; later pushes return nothing.
class LFM3AudioMelStream {
public:
    explicit LFM3AudioMelStream(LFM3AudioLogMel mel = {}) : mel_(std::move(mel)) {}

    LFM3AudioMelBuffer push(std::span<const float> samples, bool isFinal);

    std::int64_t totalSamples() const { return totalSamples_; }
    std::int64_t emittedFrames() const { return emittedFrames_; }
    bool finished() const { return finished_; }

private:
    LFM3AudioLogMel mel_;
    // Starts at the first sample of the block holding the next frame.
    std::vector<float> pending_;
    std::int64_t totalSamples_ = 0;
    std::int64_t emittedFrames_ = 0;
    bool finished_ = false;
};

}  // namespace vocalith
