/*
 * Checks the in-place filters for 24 kHz speech audio, and the chain that joins them, against
 * references of different kinds: sox's treble shelf, values worked out by hand, and the same
 * filters called one by one. The sox test writes a test signal to a temporary WAV file, runs sox
 * on it as a child process and reads the result back, so sox has to be installed. The filters
 * overwrite the samples they are given, so each test works on a copy and keeps its input for
 * comparison.
 */
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"
#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves it to the program to declare this variable; runProgram hands it on so that the
// child gets this process's environment.
extern char** environ;

namespace vocalith {
namespace {

using Samples = std::vector<float>;

// Speech-like test audio at 24 kHz: a low tone, tones on either side of 6 kHz and white noise,
// peaking well below full scale so that no peer clips.
Samples postProcessingSignal(size_t count) {
    Samples out(count);
    // The fixed start value gives the same noise on each run. The product wraps modulo 2^32, which
    // is well defined for an unsigned type.
    std::uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 24000;
        // Dropping the low 8 bits leaves 24, so the quotient lies in [0, 1) and the noise within
        // ±0.05. With four tones of 0.1 each, no sample goes beyond 0.45.
        const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.1;
        out[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 200 * t) + 0.1 * std::sin(2 * M_PI * 3000 * t) +
                                    0.1 * std::sin(2 * M_PI * 7000 * t) + 0.1 * std::sin(2 * M_PI * 10500 * t) + noise);
    }
    return out;
}

// The length is taken from a alone, so b must be at least as long; two empty signals differ by 0.
float maxDifference(const Samples& a, const Samples& b) {
    float worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Reads the whole file in one call and keeps channel 0, which is the complete signal for the mono
// files used here.
Samples readMono(const std::filesystem::path& path) {
    platform::AudioFile file(path);
    auto buffer = platform::PcmBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
    file.read(*buffer, static_cast<std::uint32_t>(file.length()));
    return Samples(buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
}

// Starts args[0], looked up on the PATH, without a shell, so paths with spaces need no quoting.
// Gives the exit code, or -1 if the program can't be started, can't be waited for or ends by a
// signal. The arguments come by value because argv needs writable strings that live until the call
// returns.
int runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The argument list has no count, so a null pointer has to end it.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AudioPostProcessorTests, DeEsserMatchesSoxTrebleShelf) {
    const harness::TempFolder folder;
    const Samples input = postProcessingSignal(24000);
    testsupport::writeFloatWav(folder / "in.wav", 24000, {input});
    ASSERT_EQ(runProgram({"sox", (folder / "in.wav").string(), (folder / "out.wav").string(), "treble", "-3", "6000",
                          "0.707q"}),
              0)
        << "sox must be installed (scripts/setup installs it)";
    const Samples peer = readMono(folder / "out.wav");
    Samples ours = input;
    AudioPostProcessor::deEss(ours, 24000, 6000, -3);
    // Must stop the test on a mismatch, since maxDifference indexes both signals by the length of
    // the first.
    ASSERT_EQ(peer.size(), ours.size());
    // About 5e-8 apart: sox runs the same shelf in double precision.
    EXPECT_LT(maxDifference(ours, peer), 5e-7f);
    // The shelf did something: the 10.5 kHz tone lost about 3 dB.
    EXPECT_GT(maxDifference(ours, input), 0.02f);
}

TEST(AudioPostProcessorTests, EdgeCases) {
    const Samples three{0.5f, -0.25f, 0.125f};
    const struct {
        const char* name;
        void (*filter)(std::span<float>);
        Samples input;
        Samples expected;
    } cases[] = {
        {"deEss of two samples",
         [](std::span<float> s) { AudioPostProcessor::deEss(s, 24000, 6000, -3); },
         {0.5f, -0.5f},
         {0.5f, -0.5f}},
        {"rumble of one sample",
         [](std::span<float> s) { AudioPostProcessor::removeRumble(s, 24000, 80); },
         {0.5f},
         {0.5f}},
        {"smoothing of one sample",
         [](std::span<float> s) { AudioPostProcessor::smoothHighFrequencies(s, 24000, 10000); },
         {0.5f},
         {0.5f}},
        {"rumble of nothing", [](std::span<float> s) { AudioPostProcessor::removeRumble(s, 24000, 80); }, {}, {}},
        {"rumble of a constant",
         [](std::span<float> s) { AudioPostProcessor::removeRumble(s, 24000, 80); },
         {0.3f, 0.3f, 0.3f, 0.3f},
         {0.3f, 0, 0, 0}},
        // a = RC / (dt + RC) = 0.665489 at 1 kHz and 80 Hz; the first sample is kept and the output
        // starts from 0, so a step decays as a, a².
        {"rumble of a step",
         [](std::span<float> s) { AudioPostProcessor::removeRumble(s, 1000, 80); },
         {0, 1, 1},
         {0, 0.66548884f, 0.4428754f}},
        {"smoothing of a step",
         [](std::span<float> s) { AudioPostProcessor::smoothHighFrequencies(s, 1000, 80); },
         {0, 1, 1},
         {0, 0.33451116f, 0.5571246f}},
        // Settings that make no stable filter leave the audio alone.
        {"deEss at half the rate", [](std::span<float> s) { AudioPostProcessor::deEss(s, 24000, 12000, -3); }, three,
         three},
        {"deEss above half the rate", [](std::span<float> s) { AudioPostProcessor::deEss(s, 24000, 20000, -3); }, three,
         three},
        {"deEss at rate 0", [](std::span<float> s) { AudioPostProcessor::deEss(s, 0, 6000, -3); }, three, three},
        {"deEss with NaN gain",
         [](std::span<float> s) { AudioPostProcessor::deEss(s, 24000, 6000, std::numeric_limits<float>::quiet_NaN()); },
         three, three},
        {"deEss with a huge gain", [](std::span<float> s) { AudioPostProcessor::deEss(s, 24000, 6000, 1e6f); }, three,
         three},
        {"rumble at cutoff 0", [](std::span<float> s) { AudioPostProcessor::removeRumble(s, 24000, 0); }, three, three},
        {"rumble at a negative rate", [](std::span<float> s) { AudioPostProcessor::removeRumble(s, -24000, 80); },
         three, three},
        {"smoothing at an infinite cutoff",
         [](std::span<float> s) {
             AudioPostProcessor::smoothHighFrequencies(s, 24000, std::numeric_limits<float>::infinity());
         },
         three, three},
    };
    for (const auto& c : cases) {
        Samples samples = c.input;
        c.filter(samples);
        ASSERT_EQ(samples.size(), c.expected.size()) << c.name;
        // A NaN equals nothing, not even itself, so a filter that let a bad setting spread into
        // the samples fails here.
        for (size_t i = 0; i < samples.size(); ++i) EXPECT_FLOAT_EQ(samples[i], c.expected[i]) << c.name << " " << i;
    }
}

// A shelf of 0 dB still runs its arithmetic or may skip it, so rounding up to 1e-6 is allowed.
// Smoothing has to start from the first sample; starting from 0 would make a constant ramp up to
// its level.
TEST(AudioPostProcessorTests, ShelfWithoutGainAndSmoothingOfAConstantKeepTheSignal) {
    const Samples input = postProcessingSignal(4800);
    Samples flat = input;
    AudioPostProcessor::deEss(flat, 24000, 6000, 0);
    EXPECT_LT(maxDifference(flat, input), 1e-6f);
    Samples constant(4800, 0.3f);
    AudioPostProcessor::smoothHighFrequencies(constant, 24000, 10000);
    for (const float v : constant) ASSERT_FLOAT_EQ(v, 0.3f);
}

// Builds each expected signal by hand in the chain's order: rumble, then de-essing, then
// smoothing. The vectors are compared exactly, so another order or another cutoff shows even when
// the difference is tiny.
TEST(AudioPostProcessorTests, TheChainRunsExactlyTheStepsItsSettingsAsk) {
    const Samples input = postProcessingSignal(4800);
    const auto chained = [&](float amount, bool smoothing) {
        Samples s = input;
        AudioPostProcessor::applyTtsPostProcessing(s, 24000, amount, smoothing);
        return s;
    };
    Samples rumble = input;
    AudioPostProcessor::removeRumble(rumble, 24000, 80);
    Samples deEssed = rumble;
    AudioPostProcessor::deEss(deEssed, 24000, 6000, -3);
    Samples smoothed = rumble;
    AudioPostProcessor::smoothHighFrequencies(smoothed, 24000, 10000);
    Samples all = deEssed;
    AudioPostProcessor::smoothHighFrequencies(all, 24000, 10000);

    EXPECT_EQ(chained(-3, false), deEssed);
    EXPECT_EQ(chained(0, false), rumble);
    // De-essing runs for a negative amount. Zero, a boost and NaN leave that step out, while the
    // rumble filter still runs.
    EXPECT_EQ(chained(3, false), rumble);
    EXPECT_EQ(chained(std::numeric_limits<float>::quiet_NaN(), false), rumble);
    EXPECT_EQ(chained(0, true), smoothed);
    EXPECT_EQ(chained(-3, true), all);
}

}  // namespace
}  // namespace vocalith
