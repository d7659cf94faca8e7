/*
 * Does the arithmetic of the pitch search on 864 samples whose last 480 form the current frame. A
 * coarse pass ranks 12 kHz lags by squared correlation over energy, a second repeats the
 * correlation at 24 kHz around the two winners, and a last one weighs shorter periods against the
 * one found. Lags are inverted until that last function, which works in periods and converts with
 * 384 − period. The functions keep no state: the caller passes in the previous pitch and the
 * sliding energies, which must be computed before the two later passes.
 */
#include "tevrin/agc2/rnn_vad/PitchSearchInternal.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tevrin::rnn_vad {
namespace {

constexpr int kMaxPitch24k = static_cast<int>(kMaxPitch24kHz);
constexpr int kLastRefinedLag = static_cast<int>(kRefineNumLags24kHz) - 1;  // 293

// Σ_{j<480} x[384 + j]·x[invertedLag + j]: the current frame against the frame one lag back.
float frameCorrelation(std::span<const float, kBufSize24kHz> x, int invertedLag, SimdBackend backend) {
    // At the upper limit of 384 the second view ends exactly at sample 864, the end of the buffer,
    // and the frame is correlated with itself.
    check(invertedLag >= 0 && invertedLag <= kMaxPitch24k, "pitch search: lag out of range");
    return simd::dotProduct(backend, x.subspan(kMaxPitch24kHz, kFrameSize20ms24kHz),
                            x.subspan(static_cast<std::size_t>(invertedLag), kFrameSize20ms24kHz));
}

struct Range {
    int min;
    int max;
};

// Two lags to each side, cut to the refined range: lag 0 gives 0..2 and lag 292 gives 290..293.
Range candidateRange(int lag) { return {std::max(lag - 2, 0), std::min(lag + 2, kLastRefinedLag)}; }

// Parabolic-like offset from the correlations around the peak: +1, −1 or 0 (half a lag).
int pseudoInterpolationOffset(float previous, float current, float next) {
    // With 0.9, 1.0 and 0.2, the difference 0.7 exceeds 0.7 · 0.8 = 0.56, so the result is 1.
    // Neighbours of similar size give 0.
    if (previous - next > 0.7f * (current - next)) return 1;
    if (next - previous > 0.7f * (current - previous)) return -1;
    return 0;
}

// Candidate multipliers and octave thresholds for the sub-harmonic check, k = 2..15.
constexpr std::array<int, 14> kSubHarmonicMultipliers = {3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
// Each entry is 5·k²; k = 4 gives 80.
constexpr std::array<int, 14> kInitialPitchPeriodThresholds = {20,  45,  80,  125, 180, 245, 320,
                                                               405, 500, 605, 720, 845, 980, 1125};

}  // namespace

void decimate2x(std::span<const float, kBufSize24kHz> src, std::span<float, kBufSize12kHz> dst) {
    for (std::size_t i = 0; i < kBufSize12kHz; ++i) dst[i] = src[2 * i];
}

CandidatePitchPeriods computePitchPeriod12kHz(std::span<const float, kBufSize12kHz> pitchBuffer,
                                              std::span<const float, kNumLags12kHz> autoCorrelation) {
    struct Candidate {
        int lag;
        float numerator;
        float denominator;
        bool betterThan(const Candidate& other) const {
            // Compares the two quotients by cross-multiplying, which avoids a division and lets
            // the starting entries have a denominator of 0.
            return numerator * other.denominator > other.numerator * denominator;
        }
    };
    // One sample more than the frame: the energy of the first lag's frame plus the next sample.
    float denominator = 1.0f;
    for (std::size_t j = 0; j <= kFrameSize20ms12kHz; ++j) denominator += pitchBuffer[j] * pitchBuffer[j];
    // The numerator of −1 over 0 loses to the first positive correlation with positive energy. If
    // no correlation is positive, the lags 0 and 1 stand and the result is {0, 2}.
    Candidate best{0, -1.0f, 0.0f};
    Candidate second{1, -1.0f, 0.0f};
    for (std::size_t lag = 0; lag < kNumLags12kHz; ++lag) {
        // Squaring would hide the sign, so negative correlations are dropped beforehand.
        if (autoCorrelation[lag] > 0.0f) {
            const Candidate candidate{static_cast<int>(lag), autoCorrelation[lag] * autoCorrelation[lag], denominator};
            // A candidate that fails against the second cannot beat the best, so one test settles
            // most lags. The strict comparison keeps the earlier lag on a tie.
            if (candidate.betterThan(second)) {
                if (candidate.betterThan(best)) {
                    second = best;
                    best = candidate;
                } else {
                    second = candidate;
                }
            }
        }
        // The energy moves on by one sample only after the current lag has used it. The floor of 0
        // catches rounding errors of the running subtraction.
        const float leaving = pitchBuffer[lag];
        const float entering = pitchBuffer[lag + kFrameSize20ms12kHz];
        denominator = std::max(0.0f, denominator - leaving * leaving + entering * entering);
    }
    return {2 * best.lag, 2 * second.lag};
}

void computeSlidingFrameSquareEnergies24kHz(std::span<const float, kBufSize24kHz> pitchBuffer,
                                            std::span<float, kMaxPitch24kHz + 1> energies) {
    float energy = 0.0f;
    for (std::size_t j = 0; j < kFrameSize20ms24kHz; ++j) energy += pitchBuffer[j] * pitchBuffer[j];
    energies[0] = energy;
    // The last step reads sample 383 + 480 = 863, the end of the buffer, and fills energies[384],
    // the energy of the current frame.
    for (std::size_t lag = 0; lag < kMaxPitch24kHz; ++lag) {
        const float leaving = pitchBuffer[lag];
        const float entering = pitchBuffer[lag + kFrameSize20ms24kHz];
        energy = std::max(1.0f, energy - leaving * leaving + entering * entering);
        energies[lag + 1] = energy;
    }
}

int computePitchPeriod48kHz(std::span<const float, kBufSize24kHz> pitchBuffer,
                            std::span<const float, kMaxPitch24kHz + 1> energies, CandidatePitchPeriods candidates,
                            SimdBackend backend) {
    // Lags outside the searched ranges keep a correlation of 0 for the interpolation.
    std::array<float, kRefineNumLags24kHz + 1> correlation{};
    Range r1 = candidateRange(std::min(candidates.best, candidates.secondBest));
    Range r2 = candidateRange(std::max(candidates.best, candidates.secondBest));
    // Ranges that overlap or touch become one, so no lag is correlated twice. Candidates 100 and
    // 105 give 98..102 and 103..107, merged to 98..107; with 106 they stay apart. This relies on
    // r1 being the lower range.
    const bool merged = r1.max + 1 >= r2.min;
    if (merged) r1.max = std::max(r1.max, r2.max);

    int bestLag = 0;
    float bestNumerator = -1.0f;
    float bestDenominator = 0.0f;
    // The best lag is shared between calls, so the second range has to beat the winner of the
    // first.
    auto search = [&](Range r) {
        for (int lag = r.min; lag <= r.max; ++lag) {
            correlation[static_cast<std::size_t>(lag)] = frameCorrelation(pitchBuffer, lag, backend);
        }
        for (int lag = r.min; lag <= r.max; ++lag) {
            const float c = correlation[static_cast<std::size_t>(lag)];
            if (c > 0.0f) {
                const float numerator = c * c;
                const float denominator = energies[static_cast<std::size_t>(lag)];
                if (numerator * bestDenominator > bestNumerator * denominator) {
                    bestLag = lag;
                    bestNumerator = numerator;
                    bestDenominator = denominator;
                }
            }
        }
    };
    search(r1);
    if (!merged) search(r2);

    // At either end of the range one neighbour is lacking, so the lag is only doubled.
    if (bestLag == 0 || bestLag >= kLastRefinedLag) return 2 * bestLag;
    const auto at = [&](int lag) { return correlation[static_cast<std::size_t>(lag)]; };
    return 2 * bestLag + pseudoInterpolationOffset(at(bestLag - 1), at(bestLag), at(bestLag + 1));
}

PitchInfo computeExtendedPitchPeriod48kHz(std::span<const float, kBufSize24kHz> pitchBuffer,
                                          std::span<const float, kMaxPitch24kHz + 1> energies,
                                          int initialPitchPeriod48kHz, PitchInfo lastPitch48kHz, SimdBackend backend) {
    check(initialPitchPeriod48kHz >= 0, "pitch search: negative initial period");
    const float xEnergy = energies[kMaxPitch24kHz];
    const auto strengthOf = [&](float xy, float yy) { return xy / std::sqrt(1.0f + xEnergy * yy); };
    const auto ac = [&](int period24k) { return frameCorrelation(pitchBuffer, kMaxPitch24k - period24k, backend); };
    const auto energyAt = [&](int period24k) {
        check(period24k >= 0 && period24k <= kMaxPitch24k, "pitch search: period out of range");
        return energies[static_cast<std::size_t>(kMaxPitch24k - period24k)];
    };

    struct Candidate {
        int period;
        float strength;
        float xy;
        float yy;
    };
    // Capped at 383 so that the inverted lag is at least 1 and has a neighbour on both sides in
    // the final interpolation.
    const int initial = std::min(initialPitchPeriod48kHz / 2, kMaxPitch24k - 1);
    Candidate best{initial, 0.0f, ac(initial), energyAt(initial)};
    best.strength = strengthOf(best.xy, best.yy);
    const float initialStrength = best.strength;
    const int lastPeriod24k = lastPitch48kHz.period / 2;

    // 118 corresponds to 59 samples at 24 kHz, the shortest period whose rounded half is still 30,
    // the minimum of 60 at 48 kHz.
    if (initialPitchPeriod48kHz >= kInitialMinPitch48kHz) {
        // Limits k so that initial / k rounds to 30 or more: an initial period of 100 gives 200 /
        // 59 = 3 and a shortest candidate of 33, while k = 4 would give 25.
        const int maxK = 2 * initial / 59;
        for (int k = 2; k <= maxK && k <= 15; ++k) {
            const std::size_t index = static_cast<std::size_t>(k - 2);
            const int candidate = (2 * initial + k) / (2 * k);
            // A true shorter period also repeats at its multiples, so a second one is checked and
            // averaged in. For initial = 300 and k = 3 the pair is 100 and 200. Adding k before
            // dividing by 2k rounds to the nearest integer.
            int secondary = (2 * kSubHarmonicMultipliers[index] * initial + k) / (2 * k);
            // Three halves of a long period reach beyond the history.
            if (k == 2 && initialPitchPeriod48kHz > 513) secondary = initial;
            const float xy = 0.5f * (ac(candidate) + ac(secondary));
            const float yy = 0.5f * (energyAt(candidate) + energyAt(secondary));
            const float strength = strengthOf(xy, yy);
            const int distance = std::abs(candidate - lastPeriod24k);
            float lowering = 0.0f;
            // A candidate close to the previous pitch gets a lower threshold, by the full previous
            // strength within one sample and by half of it at a distance of two.
            if (distance <= 1) {
                lowering = lastPitch48kHz.strength;
            } else if (distance == 2 && initial > kInitialPitchPeriodThresholds[index]) {
                lowering = 0.5f * lastPitch48kHz.strength;
            }
            // Periods under 90 must pass a stricter test. With an initial strength of 0.8 and no
            // lowering the thresholds are 0.68 and 0.56; a lowering of 0.3 brings them to the
            // floors 0.4 and 0.3.
            const float threshold = candidate < 90 ? std::max(0.4f, 0.85f * initialStrength - lowering)
                                                   : std::max(0.3f, 0.7f * initialStrength - lowering);
            // The strength is compared with the threshold and not with the best so far, so the
            // largest k that passes, and with it the shortest period, wins.
            if (strength > threshold) best = {candidate, strength, xy, yy};
        }
    }

    const float xy = std::max(0.0f, best.xy);
    // The ratio xy / yy can exceed the normalised strength when the earlier frame is quieter than
    // the current one, so the smaller of the two is returned.
    const float finalStrength = std::min(best.yy <= xy ? 1.0f : xy / (best.yy + 1.0f), best.strength);

    int offset = 0;
    if (best.period > 0 && best.period < kMaxPitch24k) {
        // A lower inverted lag is a longer period, so a strong correlation at inverted − 1
        // lengthens the result by one 48 kHz sample.
        const int inverted = kMaxPitch24k - best.period;
        const auto acAt = [&](int lag) { return frameCorrelation(pitchBuffer, lag, backend); };
        offset = pseudoInterpolationOffset(acAt(inverted - 1), acAt(inverted), acAt(inverted + 1));
    }
    return {std::max(kMinPitch48kHz, 2 * best.period + offset), finalStrength};
}

}  // namespace tevrin::rnn_vad
