// The whole block canceller on speech-like scenarios: echo removal, near-end transparency and comfort noise.
#include "tests/tevrin/aec3/SidecarTuning.hpp"
#include "tevrin/aec3/BlockProcessor.hpp"
#include "tools/harness/EchoScenario.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

using testing::EchoScenario;
using testing::EchoScenarioConfig;
using testing::sidecarConfig;

// Runs the scenario at 16 kHz; the output is returned one block earlier, aligned with the input.
std::vector<float> cancel(const EchoScenario& s) {
    BlockProcessor processor(SimdBackend::Neon, sidecarConfig(), 16000, 1, 1);
    // A last part shorter than a block is dropped.
    const std::size_t blocks = s.capture.size() / kBlockSize;
    std::vector<float> out(blocks * kBlockSize, 0.f);
    Block render(1, 1);
    Block capture(1, 1);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::copy_n(s.far_end.begin() + static_cast<long>(b * kBlockSize), kBlockSize, render.view(0, 0).begin());
        std::copy_n(s.capture.begin() + static_cast<long>(b * kBlockSize), kBlockSize, capture.view(0, 0).begin());
        // The far end has to be buffered before the capture of the same block, so that the
        // processor has the render the echo came from.
        processor.bufferRender(render);
        processor.processCapture(false, false, nullptr, capture);
        // The output lags the input by one block, so the result of block b belongs at b - 1. The
        // first result is discarded and the last block of `out` stays zero, which is 64 of the
        // 8000 samples in a final window.
        if (b > 0) {
            std::copy(capture.view(0, 0).begin(), capture.view(0, 0).end(),
                      out.begin() + static_cast<long>((b - 1) * kBlockSize));
        }
    }
    return out;
}

// A sum, not a mean: windows can be added up, and the length cancels in a ratio of equal windows.
double energy(std::span<const float> x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return sum;
}

constexpr std::size_t kWindow = 8000;  // 0.5 s
// The first 4 s are left out of the echo figures, as the canceller is still adapting.
constexpr std::size_t kSettle = 4 * 16000;

// Two limits work against each other here: the output must lie well below the echo, yet not fall
// under half the level of the capture noise. A canceller that simply muted its output would pass
// the first and fail the second.
TEST(Aec3EchoCancellation, RemovesEchoAndKeepsComfortNoise) {
    struct Case {
        const char* name;
        double loudspeakerDrive;
        double minErleDb;
        double minWindowErleDb;
        double maxNoiseRiseDb;
    };
    // Calibrated on the first run (32.3 / 26.9 dB overall, worst windows 22.1 / 18.4 dB, output noise
    // -2.4 .. -0.6 dB re capture noise on the linear path), with margins.
    for (const Case& c :
         {Case{"linear path", 0.0, 28.0, 17.0, 3.0}, Case{"saturating loudspeaker", 0.25, 22.0, 13.0, 20.0}}) {
        EchoScenarioConfig config;
        config.seconds = 10.0;
        config.path.loudspeaker_drive = c.loudspeakerDrive;
        const EchoScenario s = testing::makeEchoScenario(config);
        const std::vector<float> out = cancel(s);
        // Ends the test early, since a single NaN would spread through the energy sums and make
        // the figures below meaningless.
        ASSERT_TRUE(std::none_of(out.begin(), out.end(), [](float v) { return std::isnan(v); })) << c.name;

        const double noiseRms = harness::rms(s.noise);
        double echoSum = 0.0;
        double outSum = 0.0;
        // Only full windows count: 160,000 samples from 64,000 on give 12.
        for (std::size_t start = kSettle; start + kWindow <= out.size(); start += kWindow) {
            const std::span<const float> echo(s.echo.data() + start, kWindow);
            const std::span<const float> output(out.data() + start, kWindow);
            echoSum += energy(echo);
            outSum += energy(output);
            // Compares the scenario's pure echo, not the capture, with the whole output. The noise
            // left in the output counts against the figure; 20 dB means a hundredth of the echo's
            // energy.
            const double windowErle = 10.0 * std::log10(energy(echo) / energy(output));
            const double outRms = harness::rms(output);
            std::printf("%s window %zu: ERLE %.1f dB, output %.1f dB re noise\n", c.name, start / kWindow, windowErle,
                        harness::db(outRms / noiseRms));
            // The output keeps a noise floor near the capture's noise, never silence.
            EXPECT_GT(outRms, 0.5 * noiseRms) << c.name << " window " << start / kWindow;
            EXPECT_LT(harness::db(outRms / noiseRms), c.maxNoiseRiseDb) << c.name << " window " << start / kWindow;
            EXPECT_GE(windowErle, c.minWindowErleDb) << c.name << " window " << start / kWindow;
        }
        // Taken from the summed energies, not from the mean of the window figures, so loud windows
        // weigh more and a quiet one cannot drag the result down.
        const double erle = 10.0 * std::log10(echoSum / outSum);
        std::printf("%s: ERLE %.1f dB\n", c.name, erle);
        EXPECT_GE(erle, c.minErleDb) << c.name;
    }
}

// Near-end speech alone, from the start or after 5 s of echo, passes within 1 dB.
TEST(Aec3EchoCancellation, NearEndAlonePassesUnchanged) {
    struct Case {
        const char* name;
        bool echoFirst;
        std::size_t firstWindowSample;
    };
    // The windows start after 1 s in the first case. In the second they start at 6 s, half a
    // second after the near end sets in.
    for (const Case& c : {Case{"near end only", false, 16000}, Case{"after echo", true, 6 * 16000}}) {
        EchoScenarioConfig config;
        config.seconds = 10.0;
        config.far_end = c.echoFirst;
        config.near_end = true;
        EchoScenario s = testing::makeEchoScenario(config);
        if (c.echoFirst) {
            // Cuts the scenario in two: far end and echo stop at 5 s, the near end is muted until
            // 5.5 s, and the half second between holds noise only. The capture must be summed
            // again from its parts, or it would still contain the samples just zeroed.
            for (std::size_t n = 0; n < s.capture.size(); ++n) {
                if (n >= 5 * 16000) s.far_end[n] = s.echo[n] = 0.f;
                if (n < 5 * 16000 + 8000) s.near_end[n] = 0.f;
                s.capture[n] = s.echo[n] + s.near_end[n] + s.noise[n];
            }
        }
        const std::vector<float> out = cancel(s);
        ASSERT_TRUE(std::none_of(out.begin(), out.end(), [](float v) { return std::isnan(v); })) << c.name;
        for (std::size_t start = c.firstWindowSample; start + kWindow <= out.size(); start += kWindow) {
            const std::span<const float> in(s.capture.data() + start, kWindow);
            const std::span<const float> output(out.data() + start, kWindow);
            // Input and output are compared at the same positions, which relies on the one-block
            // shift in `cancel`. The absolute value below also rejects a gain; 1 dB is an energy
            // ratio of about 1.26.
            const double lossDb = 10.0 * std::log10(energy(in) / energy(output));
            std::printf("%s window %zu: loss %.2f dB\n", c.name, start / kWindow, lossDb);
            EXPECT_LE(std::abs(lossDb), 1.0) << c.name << " window " << start / kWindow;
        }
    }
}

}  // namespace
}  // namespace tevrin
