#pragma once

// Deterministic echo scenarios for the block echo canceller: speech-like far and near ends, an echo path
// with bulk delay, direct tap and reverberant tail, optional loudspeaker non-linearity and background
// noise, each component returned apart. Samples are on the 16-bit scale (full scale 32768).

#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tevrin::testing {

inline constexpr double kFullScale = 32768.0;

// Its own generator, so that scenarios do not change with the standard library.
class ScenarioRandom {
public:
    explicit ScenarioRandom(std::uint64_t seed) : state_(seed) {}

    // splitmix64
    std::uint64_t nextU64() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(nextU64() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Box-Muller; the second value of each pair is kept for the next call.
    double gaussian() {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        const double angle = 2.0 * std::numbers::pi * uniform();
        spare_ = radius * std::sin(angle);
        hasSpare_ = true;
        return radius * std::cos(angle);
    }

private:
    std::uint64_t state_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

inline double dbfsToAmplitude(double dbfs) { return kFullScale * std::pow(10.0, dbfs / 20.0); }

inline void scaleToRms(std::vector<float>& x, double targetRms) {
    const double current = harness::rms(x);
    if (current <= 0.0) return;
    const double gain = targetRms / current;
    for (float& v : x) v = static_cast<float>(v * gain);
}

struct SpeechLikeConfig {
    double rate_hz = 16000.0;
    double rms_dbfs = -20.0;
    double f0_low_hz = 100.0;
    double f0_high_hz = 220.0;
    double syllable_rate_low_hz = 3.0;
    double syllable_rate_high_hz = 5.0;
    double pause_probability = 0.3;
    std::uint64_t seed = 1;
};

// A glottal pulse train whose F0 glides between the limits, through three formant resonators that change
// per syllable, gated into syllables with pauses; scaled to the RMS asked for.
inline std::vector<float> speechLike(std::size_t length, const SpeechLikeConfig& config) {
    ScenarioRandom random(config.seed);
    const double fs = config.rate_hz;
    std::vector<float> out(length, 0.f);

    struct Resonator {
        double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
        void tune(double frequency, double bandwidth, double fs) {
            const double r = std::exp(-std::numbers::pi * bandwidth / fs);
            a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * frequency / fs);
            a2 = -r * r;
            g = 1.0 - r;
        }
        double step(double x) {
            const double y = g * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator formants[3];
    const double glidePhase = random.uniform(0.0, 2.0 * std::numbers::pi);
    const double glideRate = random.uniform(0.2, 0.5);
    double pulsePhase = 0.0;
    double glottal = 0.0;

    std::size_t n = 0;
    while (n < length) {
        const double syllableSeconds = 1.0 / random.uniform(config.syllable_rate_low_hz, config.syllable_rate_high_hz);
        const std::size_t syllableLength = std::max<std::size_t>(1, static_cast<std::size_t>(syllableSeconds * fs));
        const bool voiced = random.uniform() >= config.pause_probability;
        formants[0].tune(random.uniform(300.0, 850.0), 90.0, fs);
        formants[1].tune(random.uniform(900.0, 2300.0), 120.0, fs);
        formants[2].tune(random.uniform(2400.0, 3200.0), 160.0, fs);
        for (std::size_t i = 0; i < syllableLength && n < length; ++i, ++n) {
            const double t = static_cast<double>(n) / fs;
            const double f0 =
                config.f0_low_hz + (config.f0_high_hz - config.f0_low_hz) * 0.5 *
                                       (1.0 + std::sin(2.0 * std::numbers::pi * glideRate * t + glidePhase));
            pulsePhase += f0 / fs;
            double excitation = 0.0;
            if (pulsePhase >= 1.0) {
                pulsePhase -= 1.0;
                excitation = 1.0;
            }
            // A softened pulse plus a little aspiration.
            glottal = 0.7 * glottal + excitation;
            const double source = glottal + 0.02 * random.gaussian();
            double y = 0.0;
            for (Resonator& r : formants) y += r.step(source);
            const double envelope =
                voiced ? std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(syllableLength))
                       : 0.0;
            out[n] = static_cast<float>(y * envelope);
        }
    }
    scaleToRms(out, dbfsToAmplitude(config.rms_dbfs));
    return out;
}

inline std::vector<float> whiteNoise(std::size_t length, double rmsDbfs, std::uint64_t seed) {
    ScenarioRandom random(seed);
    const double sigma = dbfsToAmplitude(rmsDbfs);
    std::vector<float> out(length);
    for (float& v : out) v = static_cast<float>(sigma * random.gaussian());
    return out;
}

struct EchoPathConfig {
    double rate_hz = 16000.0;
    double delay_seconds = 0.1;
    double rt60_seconds = 0.2;
    double tail_seconds = 0.1;
    // Tail level against the direct tap at its start.
    double tail_level = 0.3;
    double erl_db = 10.0;
    // Loudspeaker saturation: tanh(x / (drive x full scale)) x drive x full scale; 0 is linear.
    double loudspeaker_drive = 0.0;
    std::uint64_t seed = 7;
};

// Bulk delay, a direct tap and an exponentially decaying noise tail.
inline std::vector<float> echoPathResponse(const EchoPathConfig& config) {
    ScenarioRandom random(config.seed);
    const std::size_t delay = static_cast<std::size_t>(config.delay_seconds * config.rate_hz);
    const std::size_t tail = static_cast<std::size_t>(config.tail_seconds * config.rate_hz);
    std::vector<float> h(delay + 1 + tail, 0.f);
    h[delay] = 1.f;
    // -60 dB after RT60.
    const double decayPerSample = std::log(1000.0) / (config.rt60_seconds * config.rate_hz);
    for (std::size_t i = 1; i <= tail; ++i) {
        h[delay + i] = static_cast<float>(config.tail_level * random.gaussian() *
                                          std::exp(-decayPerSample * static_cast<double>(i)));
    }
    return h;
}

// One tap's products added over a block of outputs. This loop is nearly all of a scenario's making
// (a 30 s scenario at 48 kHz takes about 7e9 of them per path), and the test units around it are built
// at -Og with the sanitizers' checks on every access, which made it tens of times slower; it is built
// optimised without them (each product and sum as before, so the results are the same to the bit).
[[gnu::optimize("O3", "fp-contract=off"), gnu::no_sanitize_address, gnu::no_sanitize_undefined]] inline void
addTapProducts(double* __restrict acc, const double* __restrict x, double tap, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += tap * x[i];
}

// The far end through the loudspeaker and the echo path, scaled to the ERL asked for.
inline std::vector<float> applyEchoPath(std::span<const float> farEnd, const EchoPathConfig& config) {
    std::vector<double> driven(farEnd.begin(), farEnd.end());
    if (config.loudspeaker_drive > 0.0) {
        const double limit = config.loudspeaker_drive * kFullScale;
        for (double& v : driven) v = limit * std::tanh(v / limit);
    }
    const std::vector<float> h = echoPathResponse(config);
    std::size_t first = 0;
    while (first < h.size() && h[first] == 0.f) ++first;
    // Each output sums its taps in ascending order, as a plain loop per output would, so the
    // scenario stays the same to the last bit; the taps run outermost over a block of outputs that
    // stays in the cache, and the products of one tap over the block need no order between them.
    constexpr std::size_t kBlock = 2048;
    std::vector<float> echo(farEnd.size(), 0.f);
    std::vector<double> sums(kBlock);
    const double* in = driven.data();
    for (std::size_t start = first; start < echo.size(); start += kBlock) {
        const std::size_t end = std::min(echo.size(), start + kBlock);
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t j = first; j < h.size() && j < end; ++j) {
            const double tap = h[j];
            const std::size_t from = std::max(start, j);
            addTapProducts(sums.data() + (from - start), in + (from - j), tap, end - from);
        }
        for (std::size_t n = start; n < end; ++n) echo[n] = static_cast<float>(sums[n - start]);
    }
    const double farRms = harness::rms(farEnd);
    scaleToRms(echo, farRms * std::pow(10.0, -config.erl_db / 20.0));
    return echo;
}

struct EchoScenarioConfig {
    double rate_hz = 16000.0;
    double seconds = 8.0;
    EchoPathConfig path;
    bool far_end = true;
    bool near_end = false;
    double noise_dbfs = -60.0;
    std::uint64_t seed = 1;
};

struct EchoScenario {
    std::vector<float> far_end;
    std::vector<float> echo;
    std::vector<float> near_end;
    std::vector<float> noise;
    // echo + near end + noise.
    std::vector<float> capture;
};

inline EchoScenario makeEchoScenario(const EchoScenarioConfig& config) {
    const std::size_t length = static_cast<std::size_t>(config.seconds * config.rate_hz);
    EchoScenario s;
    SpeechLikeConfig farVoice{.rate_hz = config.rate_hz, .seed = config.seed * 3 + 1};
    SpeechLikeConfig nearVoice{.rate_hz = config.rate_hz, .seed = config.seed * 3 + 2};
    s.far_end = config.far_end ? speechLike(length, farVoice) : std::vector<float>(length, 0.f);
    EchoPathConfig path = config.path;
    path.rate_hz = config.rate_hz;
    s.echo = config.far_end ? applyEchoPath(s.far_end, path) : std::vector<float>(length, 0.f);
    s.near_end = config.near_end ? speechLike(length, nearVoice) : std::vector<float>(length, 0.f);
    s.noise = whiteNoise(length, config.noise_dbfs, config.seed * 3 + 3);
    s.capture.resize(length);
    for (std::size_t n = 0; n < length; ++n) s.capture[n] = s.echo[n] + s.near_end[n] + s.noise[n];
    return s;
}

}  // namespace tevrin::testing
