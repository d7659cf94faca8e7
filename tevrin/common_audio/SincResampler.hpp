#pragma once

#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// The input side of a SincResampler: fills destination[0 .. frames−1] with the next input frames.
class SincResamplerCallback {
public:
    virtual ~SincResamplerCallback() = default;
    virtual void run(std::size_t frames, std::span<float> destination) = 0;
};

// Pull-style windowed-sinc resampler of one mono float stream: it asks its source for
// `requestFrames` input frames whenever its buffer runs low and produces any number of output
// frames per call. One caller at a time.
class SincResampler {
public:
    static constexpr std::size_t kKernelSize = 32;
    static constexpr std::size_t kKernelOffsetCount = 32;
    static constexpr std::size_t kKernelStorageSize = kKernelSize * (kKernelOffsetCount + 1);

    // ioSampleRateRatio = input rate / output rate. Stops the process for a ratio that is not
    // positive and finite, for requestFrames 0, and for requestFrames below 49.
    SincResampler(std::size_t requestFrames, double ioSampleRateRatio);

    void resample(std::size_t frames, std::span<float> destination, SincResamplerCallback& source);
    void flush();
    void setRatio(double ratio);

    double ratio() const { return ioSampleRateRatio_; }
    std::size_t requestFrames() const { return requestFrames_; }
    std::size_t blockSize() const { return blockSize_; }
    // Kernel k (offset k/32 of a sample) occupies positions 32k .. 32k + 31.
    std::span<const float> kernels() const { return kernels_; }
    std::span<const float> preSincs() const { return preSincs_; }
    std::span<const float> windows() const { return windows_; }

private:
    void setFirstLoadRegions();
    void rebuildKernels();

    std::array<float, kKernelStorageSize> kernels_{};
    std::array<float, kKernelStorageSize> preSincs_{};
    std::array<float, kKernelStorageSize> windows_{};
    std::vector<float> input_;
    double ioSampleRateRatio_;
    double virtualSourceIndex_ = 0.0;
    std::size_t requestFrames_;
    std::size_t blockSize_ = 0;
    // Offsets into input_: r0 where the next request lands, r1 the start of the convolution
    // window, r2 the first-load request position, r3 the 32 frames kept at a wrap, r4 the end.
    std::size_t r0_ = 0;
    std::size_t r1_ = 0;
    std::size_t r2_ = 0;
    std::size_t r3_ = 0;
    std::size_t r4_ = 0;
    bool primed_ = false;
    SimdBackend backend_ = SimdBackend::Neon;
};

// Push-style wrapper for fixed chunks: every call turns exactly `sourceFrames` input frames into
// exactly `destinationFrames` output frames, with a fixed delay, requesting its source chunk
// exactly once.
class PushSincResampler {
public:
    PushSincResampler(std::size_t sourceFrames, std::size_t destinationFrames);

    // source holds exactly sourceFrames, destination at least destinationFrames; returns the
    // count written to the start of destination.
    std::size_t resample(std::span<const float> source, std::span<float> destination);
    // The same on 16-bit samples (converted without scaling, rounded half away from zero).
    std::size_t resampleI16(std::span<const std::int16_t> source, std::span<std::int16_t> destination);

    std::size_t sourceFrames() const { return sourceFrames_; }
    std::size_t destinationFrames() const { return destinationFrames_; }

private:
    SincResampler resampler_;
    std::vector<float> floatInput_;
    std::vector<float> floatOutput_;
    std::size_t sourceFrames_;
    std::size_t destinationFrames_;
    bool firstPass_ = true;
};

// One channel through a push resampler, for code written over both sample types.
inline std::size_t resampleChannel(PushSincResampler& resampler, std::span<const float> source,
                                   std::span<float> destination) {
    return resampler.resample(source, destination);
}
inline std::size_t resampleChannel(PushSincResampler& resampler, std::span<const std::int16_t> source,
                                   std::span<std::int16_t> destination) {
    return resampler.resampleI16(source, destination);
}

}  // namespace tevrin
