#pragma once
// Three simple filters that clean synthesised speech in place, and their chain. All arithmetic is
// 32-bit float, 2π written 6.283185, so that every engine's output is the same to the bit.
//
// A filter whose settings cannot make a stable filter (a rate or cutoff that is not a positive
// finite number, a de-esser cutoff at or above half the rate, a non-finite gain) leaves the
// samples as they are rather than turning them into noise, infinities or NaN.
#include <span>

namespace vocalith {

struct AudioPostProcessor {
    // Rumble filter at 80 Hz; then, when deEssAmount is below 0, the de-esser at 6000 Hz with that
    // many dB; then, when asked, the smoother at 10000 Hz.
    static void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);
    // A high shelf (audio-EQ cookbook, Q 0.707) from cutoffHz up, reductionDb of gain (negative
    // reduces), run as a transposed direct form II biquad. Fewer than 3 samples stay as they are.
    static void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
    // A one-pole high-pass. The first sample stays; fewer than 2 samples stay as they are.
    static void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
    // A one-pole low-pass that starts from the first sample; fewer than 2 samples stay as they are.
    static void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
};

}  // namespace vocalith
