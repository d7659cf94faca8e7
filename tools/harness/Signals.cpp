/*
 * Generates repeatable test signals, measures their level and how well a processed signal matches
 * its clean source, and plants extreme values for robustness tests. The functions share no state;
 * sums are accumulated in double although the samples are float.
 */
#include "tools/harness/Signals.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace harness {

// The phase follows start + i, so a long tone can be made in blocks: 160 samples from 0 and then
// 160 from 160 join without a jump.
std::vector<float> sine(double frequencyHz, double rateHz, std::size_t n, double amplitude, std::size_t start) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(start + i) / rateHz));
    }
    return x;
}

std::vector<float> whiteNoise(std::size_t n, double deviation, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // The standard fixes the engine's sequence but not this distribution's algorithm, so the
    // samples for a seed can differ between standard libraries.
    std::normal_distribution<double> noise(0.0, deviation);
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(noise(rng));
    return x;
}

double rms(std::span<const float> x) {
    double sum = 0.0;
    for (const float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

// Needs from >= delay, since the unsigned i - delay would otherwise wrap, and clean must reach
// index y.size() - 1 - delay.
double snrDb(std::span<const float> y, std::span<const float> clean, std::size_t from, std::size_t delay) {
    double cross = 0.0, energy = 0.0;
    for (std::size_t i = from; i < y.size(); ++i) {
        cross += static_cast<double>(y[i]) * clean[i - delay];
        energy += static_cast<double>(clean[i - delay]) * clean[i - delay];
    }
    // Least-squares gain of the clean signal within y, so a plain level change is not counted as
    // noise: for y = 0.5 · clean plus uncorrelated noise, a is about 0.5.
    const double a = cross / energy;
    double rest = 0.0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double r = y[i] - a * clean[i - delay];
        rest += r * r;
    }
    return 10.0 * std::log10(a * a * energy / rest);
}

void plantSamplesNoRecordingHolds(std::vector<float>& hostile, std::vector<float>& clean,
                                  const std::array<double, 4>& seconds) {
    const float hostiles[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f,
                              7.0f};
    const float cleans[] = {0.0f, 0.0f, -1.0f, 1.0f};
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        // 0.5 s becomes index 8000; at() throws if a vector is too short for the time.
        const auto at = static_cast<std::size_t>(seconds[i] * 16000);
        hostile.at(at) = hostiles[i];
        clean.at(at) = cleans[i];
    }
}

}  // namespace harness
