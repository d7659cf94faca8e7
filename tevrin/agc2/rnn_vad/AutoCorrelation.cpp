/*
 * Computes all pitch-lag correlations at once by multiplying spectra instead of summing per lag.
 * The newest 20 ms, reversed, and the older part of the buffer pass in turn through the same time
 * buffer, so each must be transformed before the next is written.
 */
#include "tevrin/agc2/rnn_vad/AutoCorrelation.hpp"

#include <algorithm>

namespace tevrin::rnn_vad {
namespace {

constexpr std::size_t kFftSize = std::size_t{1} << kAutoCorrelationFftOrder;

}  // namespace

AutoCorrelationCalculator::AutoCorrelationCalculator()
    : fft_(kFftSize, FftType::Real),
      timeBuffer_(fft_.createBuffer()),
      kernelSpectrum_(fft_.createBuffer()),
      signalSpectrum_(fft_.createBuffer()),
      product_(fft_.createBuffer()) {}

void AutoCorrelationCalculator::computeOnPitchBuffer(std::span<const float, kBufSize12kHz> pitchBuffer,
                                                     std::span<float, kNumLags12kHz> correlation) {
    // The time-reversed frame as the kernel turns the convolution into a correlation.
    std::fill(timeBuffer_.begin(), timeBuffer_.end(), 0.0f);
    std::reverse_copy(pitchBuffer.begin() + kMaxPitch12kHz, pitchBuffer.end(), timeBuffer_.begin());
    fft_.forward(timeBuffer_, kernelSpectrum_, false);

    constexpr std::size_t kSignalLength = kFrameSize20ms12kHz + kNumLags12kHz;  // 387
    std::fill(timeBuffer_.begin(), timeBuffer_.end(), 0.0f);
    std::copy_n(pitchBuffer.begin(), kSignalLength, timeBuffer_.begin());
    fft_.forward(timeBuffer_, signalSpectrum_, false);

    // The convolution adds to its output, so the previous call's product must be cleared first.
    std::fill(product_.begin(), product_.end(), 0.0f);
    fft_.convolveAccumulate(kernelSpectrum_, signalSpectrum_, product_, 1.0f / static_cast<float>(kFftSize));
    fft_.backward(product_, timeBuffer_, false);
    // Full overlap starts at index 239, which holds lag 0. The linear convolution has 240 + 387 −
    // 1 = 626 values, so 114 wrap around onto indices 0..113, clear of the 239..385 read here.
    std::copy_n(timeBuffer_.begin() + kFrameSize20ms12kHz - 1, kNumLags12kHz, correlation.begin());
}

}  // namespace tevrin::rnn_vad
