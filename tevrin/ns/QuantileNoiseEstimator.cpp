/*
 * Follows a low quantile of each bin with three estimates that see the same input at different
 * phases. Each one's counter shrinks its steps, so it moves fast after a restart and settles over
 * 200 calls. The counters start staggered, so once start-up is over a finished window turns up
 * about every 67 calls, and the published spectrum repeats in between.
 */
#include "tevrin/ns/QuantileNoiseEstimator.hpp"

#include <cmath>

namespace tevrin::ns {

void QuantileNoiseEstimator::estimate(const Spectrum& signalSpectrum, Spectrum& noiseSpectrum) {
    Spectrum logSpectrum;
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) logSpectrum[k] = logApprox(signalSpectrum[k]);

    int restarted = -1;
    for (int s = 0; s < kSimultaneous; ++s) {
        const std::int32_t c = counter_[s];
        const float cf = static_cast<float>(c);
        const float r = 1.0f / (cf + 1.0f);
        Spectrum& lq = logQuantile_[s];
        Spectrum& density = density_[s];
        for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
            const float d = density[k];
            const float step = d > 1.0f ? 40.0f / d : 40.0f;
            // With c = 1 and a density of at most 1 this is 20, so the logarithm moves up 5 or
            // down 15; at c = 199 it is 0.2.
            const float m = step * r;
            // Up a quarter, down three quarters: settles at the 25 % quantile.
            if (logSpectrum[k] > lq[k]) {
                lq[k] += 0.25f * m;
            } else {
                lq[k] -= 0.75f * m;
            }
            if (std::fabs(logSpectrum[k] - lq[k]) < 0.01f) density[k] = (cf * d + 50.0f) * r;
        }
        if (c >= kLongStartupPhaseBlocks) {
            // Only the counter restarts; quantile and density carry on from their present values.
            counter_[s] = 1;
            restarted = s;
        } else {
            counter_[s] = c + 1;
        }
    }

    int published = -1;
    if (numUpdates_ < kLongStartupPhaseBlocks) {
        ++numUpdates_;
        // During start-up the last estimate, which restarted on the first call, is published every
        // time.
        published = kSimultaneous - 1;
    } else {
        published = restarted;
    }
    if (published >= 0) {
        for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) quantile_[k] = expApprox(logQuantile_[published][k]);
    }
    lastPublished_ = published;
    noiseSpectrum = quantile_;
}

}  // namespace tevrin::ns
