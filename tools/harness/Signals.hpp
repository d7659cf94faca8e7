#pragma once
// Test and benchmark signals and their measures, computed in double.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace harness {

// amplitude · sin(2π f (start + i) / rate), i = 0 … n−1.
std::vector<float> sine(double frequencyHz, double rateHz, std::size_t n, double amplitude, std::size_t start = 0);
// Gaussian white noise of standard deviation `deviation`, the same for the same seed.
std::vector<float> whiteNoise(std::size_t n, double deviation, std::uint32_t seed);
// Root mean square; 0 for no samples.
double rms(std::span<const float> x);
// 20 log10(ratio): an amplitude ratio in decibels.
double db(double ratio);
// Signal-to-noise ratio in dB of y[from…] against the clean signal delayed by `delay` samples,
// with the best scalar fit of the clean signal counted as signal and the rest as noise.
double snrDb(std::span<const float> y, std::span<const float> clean, std::size_t from, std::size_t delay = 0);
// Writes samples no recording holds into `hostile` at the four times (in seconds at 16 kHz): NaN, an
// infinity, -1e30 and 7; and into `clean`, at the same times, what a recording would hold there:
// silence, silence, -1 and 1.
void plantSamplesNoRecordingHolds(std::vector<float>& hostile, std::vector<float>& clean,
                                  const std::array<double, 4>& seconds);

}  // namespace harness
