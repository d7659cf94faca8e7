/*
 * Changes the sample rate by evaluating a windowed-sinc filter at fractional source positions. The
 * pull form walks virtualSourceIndex_ through a block of input_; when the block is used up, it
 * carries the last kernel length to the front and asks the callback for more. The push form wraps
 * it: each call lends the caller's chunk to a short-lived callback, and the first call also primes
 * with silence. Position, buffer and regions persist between calls, so chunks must arrive in
 * stream order.
 */
#include "tevrin/common_audio/SincResampler.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/common_audio/AudioUtil.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace tevrin {
namespace {

constexpr std::size_t kHalfKernel = SincResampler::kKernelSize / 2;

std::string formatRatio(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

void checkRatio(double ratio) {
    // Written as a negation so that NaN fails too.
    if (!(ratio > 0.0) || !std::isfinite(ratio)) {
        fatal("io_sample_rate_ratio must be positive and finite, got " + formatRatio(ratio));
    }
}

// The cut-off sits at 90 % of the lower of the input and output Nyquist frequencies.
double sincScale(double ratio) { return ratio <= 1.0 ? 0.9 : 0.9 / ratio; }

// At zero, sin(scale * x) / x would be 0/0; its limit there is scale.
double kernelValue(double window, double preSinc, double scale) {
    return window * (preSinc == 0.0 ? scale : std::sin(scale * preSinc) / preSinc);
}

}  // namespace

SincResampler::SincResampler(std::size_t requestFrames, double ioSampleRateRatio)
    : ioSampleRateRatio_(ioSampleRateRatio), requestFrames_(requestFrames) {
    checkRatio(ioSampleRateRatio);
    check(requestFrames > 0, "request_frames must be > 0");
    // The first comparison keeps the unsigned subtraction from wrapping. The second makes the
    // first block longer than a kernel, so the tail that resample copies to the front never
    // overlaps its target.
    check(requestFrames > kHalfKernel && requestFrames - kHalfKernel > kKernelSize,
          "assertion failed: resampler.block_size > KERNEL_SIZE");
    input_.assign(requestFrames + kKernelSize, 0.0f);
    setFirstLoadRegions();

    const double scale = sincScale(ioSampleRateRatio);
    // One set more than the offset count, ending at offset 1, so that interpolation can read set
    // kernelIndex + 1 even for the last fraction.
    for (std::size_t k = 0; k <= kKernelOffsetCount; ++k) {
        const float offset = static_cast<float>(k) / static_cast<float>(kKernelOffsetCount);
        for (std::size_t i = 0; i < kKernelSize; ++i) {
            const std::size_t index = k * kKernelSize + i;
            const float distance = (static_cast<float>(i) - static_cast<float>(kHalfKernel)) - offset;
            const double preSinc = std::numbers::pi * static_cast<double>(distance);
            const float x = (static_cast<float>(i) - offset) / static_cast<float>(kKernelSize);
            const double xd = static_cast<double>(x);
            const double window =
                0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * xd) + 0.08 * std::cos(4.0 * std::numbers::pi * xd);
            // Phase and window do not depend on the ratio; storing them lets rebuildKernels skip
            // the cosines.
            preSincs_[index] = static_cast<float>(preSinc);
            windows_[index] = static_cast<float>(window);
            kernels_[index] = static_cast<float>(kernelValue(window, preSinc, scale));
        }
    }
}

void SincResampler::setFirstLoadRegions() {
    // The first load goes behind half a kernel of zeros, which centres the first window on the
    // first sample. For 480 frames and a kernel of 32: r0_ = r2_ = 16, r3_ = 464, r4_ = 480 and a
    // block of 464.
    r0_ = kHalfKernel;
    r1_ = 0;
    r2_ = kHalfKernel;
    r3_ = requestFrames_ - kHalfKernel;
    r4_ = requestFrames_;
    blockSize_ = r4_ - r2_;
}

void SincResampler::rebuildKernels() {
    const double scale = sincScale(ioSampleRateRatio_);
    for (std::size_t index = 0; index < kKernelStorageSize; ++index) {
        kernels_[index] = static_cast<float>(
            kernelValue(static_cast<double>(windows_[index]), static_cast<double>(preSincs_[index]), scale));
    }
}

void SincResampler::setRatio(double ratio) {
    checkRatio(ratio);
    // For such a tiny change the old ratio stays in force. A larger one replaces only the kernels;
    // position and buffered input carry on.
    if (std::abs(ioSampleRateRatio_ - ratio) < std::numeric_limits<double>::epsilon()) return;
    ioSampleRateRatio_ = ratio;
    rebuildKernels();
}

void SincResampler::flush() {
    virtualSourceIndex_ = 0.0;
    primed_ = false;
    std::fill(input_.begin(), input_.end(), 0.0f);
    // The first reload moves the regions, so they must go back together with the cleared primed_
    // flag.
    setFirstLoadRegions();
}

void SincResampler::resample(std::size_t frames, std::span<float> destination, SincResamplerCallback& source) {
    if (destination.size() < frames) {
        fatal("destination too short: " + std::to_string(destination.size()) + " < " + std::to_string(frames));
    }
    if (frames == 0) return;
    if (!primed_) {
        source.run(requestFrames_, std::span<float>(input_).subspan(r0_, requestFrames_));
        primed_ = true;
    }
    std::size_t written = 0;
    while (true) {
        // Counts the outputs whose position still lies in this block: length 464, position 462 and
        // ratio 3 give ceil(2/3) = 1. A large ratio can step past the block; then nothing is
        // written and the next block is loaded.
        const double remaining =
            std::ceil((static_cast<double>(blockSize_) - virtualSourceIndex_) / ioSampleRateRatio_);
        const std::size_t count = remaining > 0.0 ? static_cast<std::size_t>(remaining) : 0;
        for (std::size_t n = 0; n < count; ++n) {
            // The integer part places the window; the fraction picks two neighbouring kernels and
            // the factor between them.
            const auto sourceIndex = static_cast<std::size_t>(virtualSourceIndex_);
            const double offset = (virtualSourceIndex_ - static_cast<double>(sourceIndex)) * kKernelOffsetCount;
            const auto kernelIndex = static_cast<std::size_t>(offset);
            const double factor = offset - static_cast<double>(kernelIndex);
            const std::span<const float> kernels(kernels_);
            destination[written] =
                simd::convolveSinc(backend_, std::span<const float>(input_).subspan(r1_ + sourceIndex, kKernelSize),
                                   kernels.subspan(kernelIndex * kKernelSize, kKernelSize),
                                   kernels.subspan((kernelIndex + 1) * kKernelSize, kKernelSize), factor);
            virtualSourceIndex_ += ioSampleRateRatio_;
            // Returning before the reload keeps the position for the next call and requests no
            // input that is not needed yet.
            if (++written == frames) return;
        }
        virtualSourceIndex_ -= static_cast<double>(blockSize_);
        // The last 32 frames move to the front for the next convolution windows.
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(r3_), kKernelSize,
                    input_.begin() + static_cast<std::ptrdiff_t>(r1_));
        // True only at the first reload. For 480 frames, later loads go to 32..511 behind the
        // carried tail, and the block grows from 464 to 480.
        if (r0_ == r2_) {
            r0_ = kKernelSize;
            r3_ = requestFrames_;
            r4_ = requestFrames_ + kHalfKernel;
            blockSize_ = requestFrames_;
        }
        source.run(requestFrames_, std::span<float>(input_).subspan(r0_, requestFrames_));
    }
}

namespace {

// Serves one push call: on the very first pass it answers the priming request with silence,
// afterwards it hands over the caller's chunk.
class SliceCallback final : public SincResamplerCallback {
public:
    SliceCallback(std::span<const float> source, bool firstPass) : source_(source), firstPass_(firstPass) {}

    void run(std::size_t frames, std::span<float> destination) override {
        if (firstPass_) {
            std::fill_n(destination.begin(), frames, 0.0f);
            firstPass_ = false;
            return;
        }
        if (frames != source_.size()) {
            fatal("callback requested " + std::to_string(frames) + " frames but source has " +
                  std::to_string(source_.size()));
        }
        // A second request within one push would copy the same chunk again, so a push must trigger
        // just one.
        std::copy(source_.begin(), source_.end(), destination.begin());
    }

private:
    std::span<const float> source_;
    bool firstPass_;
};

// Runs while the constructor's initializers are evaluated, so a zero destination length gets its
// own message before the ratio check sees it.
std::size_t checkedSourceFrames(std::size_t sourceFrames, std::size_t destinationFrames) {
    check(sourceFrames > 0, "assertion failed: source_frames > 0");
    check(destinationFrames > 0, "assertion failed: destination_frames > 0");
    return sourceFrames;
}

}  // namespace

PushSincResampler::PushSincResampler(std::size_t sourceFrames, std::size_t destinationFrames)
    : resampler_(checkedSourceFrames(sourceFrames, destinationFrames),
                 static_cast<double>(sourceFrames) / static_cast<double>(destinationFrames)),
      floatInput_(sourceFrames, 0.0f),
      sourceFrames_(sourceFrames),
      destinationFrames_(destinationFrames) {}

std::size_t PushSincResampler::resample(std::span<const float> source, std::span<float> destination) {
    if (source.size() != sourceFrames_) {
        fatal("callback requested " + std::to_string(sourceFrames_) + " frames but source has " +
              std::to_string(source.size()));
    }
    check(destination.size() >= destinationFrames_, "assertion failed: destination.len() >= self.destination_frames");
    // One callback serves both calls below, so the flag it clears on the silent request still
    // counts when the chunk is requested.
    SliceCallback callback(source, firstPass_);
    if (firstPass_) {
        // Pulls the priming silence and fixes the delay, so that every later call requests its
        // chunk exactly once; this output is overwritten below.
        const auto chunk = static_cast<std::size_t>(static_cast<double>(resampler_.blockSize()) / resampler_.ratio());
        // For 480 to 160 this makes 154 outputs (464 / 3, truncated) and stops at position 462;
        // each push then writes 1 output, takes the chunk and writes 159 more.
        resampler_.resample(chunk, destination, callback);
    }
    resampler_.resample(destinationFrames_, destination, callback);
    firstPass_ = false;
    return destinationFrames_;
}

std::size_t PushSincResampler::resampleI16(std::span<const std::int16_t> source, std::span<std::int16_t> destination) {
    if (source.size() != sourceFrames_) {
        fatal("callback requested " + std::to_string(sourceFrames_) + " frames but source has " +
              std::to_string(source.size()));
    }
    check(destination.size() >= destinationFrames_, "assertion failed: destination.len() >= self.destination_frames");
    audio_util::s16ToFloatS16Slice(source, floatInput_);
    if (floatOutput_.size() < destinationFrames_) floatOutput_.resize(destinationFrames_, 0.0f);
    resample(floatInput_, floatOutput_);
    for (std::size_t i = 0; i < destinationFrames_; ++i) {
        // The filter can overshoot full scale; the conversion clamps such values instead of
        // letting them wrap.
        destination[i] = audio_util::floatS16ToS16(floatOutput_[i]);
    }
    return destinationFrames_;
}

}  // namespace tevrin
