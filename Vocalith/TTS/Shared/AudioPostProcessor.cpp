/*
 * Filters a block of speech samples in place, one recursive filter after another, each reading
 * what the one before it wrote. A filter checks its settings before touching the buffer, so when
 * one bows out the chain simply goes on with the samples as they stand. Filter memory lives in
 * local variables, so a signal split over several calls starts afresh at each split.
 */
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace vocalith {
namespace {

constexpr float kTwoPi = 6.283185f;

bool isPositiveFinite(float value) { return std::isfinite(value) && value > 0; }

}  // namespace

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(samples, sampleRate, 80);
    if (deEssAmount < 0) deEss(samples, sampleRate, 6000, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000);
}

void AudioPostProcessor::deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // At or above half the rate the shelf's poles leave the unit circle.
    if (!isPositiveFinite(sampleRate) || !isPositiveFinite(cutoffHz) || !(cutoffHz < sampleRate / 2) ||
        !std::isfinite(reductionDb))
        return;
    // Dividing by 40, not 20, makes A the square root of the amplitude gain, since the shelf
    // settles at A squared: for -6 dB, A is about 0.708 and the top of the band is scaled by about
    // 0.501.
    const float A = std::pow(10.0f, reductionDb / 40.0f);
    if (!isPositiveFinite(A)) return;  // a gain so large or small that A leaves the floats
    const float w0 = kTwoPi * cutoffHz / sampleRate;
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float k = (s / 1.414f) * 2.0f * std::sqrt(A);

    float b0 = A * ((A + 1) + (A - 1) * c + k);
    float b1 = -2 * A * ((A - 1) + (A + 1) * c);
    float b2 = A * ((A + 1) + (A - 1) * c - k);
    const float a0 = (A + 1) - (A - 1) * c + k;
    float a1 = 2 * ((A - 1) - (A + 1) * c);
    float a2 = (A + 1) - (A - 1) * c - k;
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;

    float z1 = 0, z2 = 0;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

void AudioPostProcessor::removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2 || !isPositiveFinite(sampleRate) || !isPositiveFinite(cutoffHz)) return;
    const float rc = 1.0f / (kTwoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // Close to 1 for a low cutoff: 80 Hz at a rate of 24000 gives about 0.979, so a constant
    // offset dies away slowly.
    const float a = rc / (dt + rc);
    if (!std::isfinite(a)) return;
    float previousInput = samples[0];
    float y = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        // The raw input has to be kept in previousInput, because samples[i] is overwritten with
        // the output just below.
        y = a * (y + x - previousInput);
        previousInput = x;
        samples[i] = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2 || !isPositiveFinite(sampleRate) || !isPositiveFinite(cutoffHz)) return;
    const float rc = 1.0f / (kTwoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float a = dt / (dt + rc);
    if (!std::isfinite(a)) return;
    float y = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) {
        // The two weights add up to 1, so a constant level passes unchanged.
        y = (1 - a) * y + a * samples[i];
        samples[i] = y;
    }
}

}  // namespace vocalith
