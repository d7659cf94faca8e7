/*
 * getGain computes one suppression gain per bin, shared by all capture channels, and one gain for
 * the upper bands. The near-end detector first picks a tuning; each channel then derives a gain
 * from echo-to-near-end and echo-to-noise ratios, kept between limits that follow the previous
 * block's gain, and the lowest channel wins. Low and high bins are constrained afterwards. Up to
 * that point gains act on power; they are stored that way for the next block and then
 * square-rooted into amplitude gains, from which upperBandsGain works. Averages, previous spectra
 * and gains persist, so call it once per block.
 */
#include "tevrin/aec3/suppression/SuppressionGain.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// Compared with a sum of squares over a block, not with a mean; the value is 160000.
constexpr float kLowNoiseRenderLimit = 50.f * 50.f * 64.f;
constexpr float kNarrowPeakGain = 0.001f;
constexpr std::size_t kNarrowPeakBandLimit = 55;

}  // namespace

// Gives 0 up to lastLfBand, 1 from firstHfBand and a straight line between: with 5 and 8, bin 6
// gets 1/3 and bin 7 gets 2/3. If the limits touch or cross, one of the two tests catches every
// bin, so the division never sees zero.
float bandThresholdWeight(std::size_t k, int lastLfBand, int firstHfBand) {
    const long long kk = static_cast<long long>(k);
    if (kk <= lastLfBand) return 0.f;
    if (kk >= firstHfBand) return 1.f;
    return static_cast<float>(kk - lastLfBand) / static_cast<float>(firstHfBand - lastLfBand);
}

// Blends the low- and high-frequency masks into per-bin tables once, so that getGain only has to
// look them up.
BandThresholds::BandThresholds(const EchoCanceller3Config::Suppressor::Tuning& tuning, int lastLfBand, int firstHfBand)
    : max_inc_factor(tuning.max_inc_factor), max_dec_factor_lf(tuning.max_dec_factor_lf) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        const float a = bandThresholdWeight(k, lastLfBand, firstHfBand);
        enr_transparent[k] = a * tuning.mask_hf.enr_transparent + (1.f - a) * tuning.mask_lf.enr_transparent;
        enr_suppress[k] = a * tuning.mask_hf.enr_suppress + (1.f - a) * tuning.mask_lf.enr_suppress;
        emr_transparent[k] = a * tuning.mask_hf.emr_transparent + (1.f - a) * tuning.mask_lf.emr_transparent;
    }
}

SuppressionGain::SuppressionGain(const EchoCanceller3Config& config, int /*sampleRateHz*/,
                                 std::size_t numCaptureChannels)
    : config_(config),
      numCaptureChannels_(numCaptureChannels),
      previousNearend_(numCaptureChannels, Spectrum{}),
      previousEcho_(numCaptureChannels, Spectrum{}),
      nearendAveragers_(numCaptureChannels,
                        MovingAverage(kFftLengthBy2Plus1, config.suppressor.nearend_average_blocks)),
      nearendParams_(config.suppressor.nearend_tuning, config.suppressor.last_lf_band, config.suppressor.first_hf_band),
      normalParams_(config.suppressor.normal_tuning, config.suppressor.last_lf_band, config.suppressor.first_hf_band),
      useUnboundedEchoSpectrum_(config.suppressor.dominant_nearend_detection.use_unbounded_echo_spectrum) {
    // Starting from full gain keeps the first block's upper limit from holding the signal down.
    previousGain_.fill(1.f);
    if (config.suppressor.use_subband_nearend_detection) {
        nearendDetector_ =
            std::make_unique<SubbandNearendDetector>(config.suppressor.subband_nearend_detection, numCaptureChannels);
    } else {
        nearendDetector_ =
            std::make_unique<DominantNearendDetector>(config.suppressor.dominant_nearend_detection, numCaptureChannels);
    }
    const auto& hf = config.suppressor.high_frequency_suppression;
    // These values later index the gain array after conversion to unsigned, where a negative one
    // would wrap. last_lf_smoothing_band may be negative, which simply leaves its loop empty.
    check(hf.limiting_gain_band >= 0 && hf.bands_in_limiting_gain >= 0 &&
              hf.limiting_gain_band + hf.bands_in_limiting_gain <= static_cast<int>(kFftLengthBy2Plus1) &&
              config.suppressor.last_lf_smoothing_band < static_cast<int>(kFftLengthBy2Plus1),
          "suppressor bands outside the spectrum");
}

bool SuppressionGain::detectLowNoiseRender(const Block& render) {
    float sum = 0.f;
    float largestSquare = 0.f;
    for (std::size_t ch = 0; ch < render.numChannels(); ++ch) {
        for (float v : render.view(0, ch)) {
            const float square = v * v;
            sum += square;
            largestSquare = std::fmax(largestSquare, square);
        }
    }
    // Low and steady: the running average is small and no single sample's square reaches three
    // times that average. The test uses the average from before this block, so a sudden onset
    // cannot raise its own threshold. Complete silence returns false, because 0 < 0 fails.
    const bool lowNoiseRender =
        lowRenderAveragePower_ < kLowNoiseRenderLimit && largestSquare < 3.f * lowRenderAveragePower_;
    lowRenderAveragePower_ = 0.9f * lowRenderAveragePower_ +
                             0.1f * (sum / static_cast<float>(std::max<std::size_t>(render.numChannels(), 1)));
    return lowNoiseRender;
}

void SuppressionGain::weightEchoForAudibility(const Spectrum& echo, Spectrum& weighted) const {
    const auto& audibility = config_.echo_audibility;
    const auto weigh = [&](std::size_t begin, std::size_t end, float threshold) {
        const float T = audibility.floor_power * threshold;
        // m scales the distance below T so that it reaches 1 exactly at floor_power. With a floor
        // of 128 and a threshold of 10, T is 1280: an echo of 704 gives t = 0.5 and keeps 75%, or
        // 528, while 128 and below become 0. The threshold must differ from 1, or m divides by
        // zero.
        const float m = 1.f / (T - audibility.floor_power);
        for (std::size_t k = begin; k < end; ++k) {
            if (echo[k] < T) {
                const float t = (T - echo[k]) * m;
                weighted[k] = echo[k] * std::fmax(0.f, 1.f - t * t);
            } else {
                weighted[k] = echo[k];
            }
        }
    };
    weigh(0, 3, audibility.audibility_threshold_lf);
    weigh(3, 7, audibility.audibility_threshold_mf);
    weigh(7, kFftLengthBy2Plus1, audibility.audibility_threshold_hf);
}

void SuppressionGain::getGain(std::span<const Spectrum> nearend, std::span<const Spectrum> echo,
                              std::span<const Spectrum> residualEcho, std::span<const Spectrum> residualEchoUnbounded,
                              std::span<const Spectrum> comfortNoise, const RenderSignalAnalyzer& renderSignalAnalyzer,
                              const AecState& aecState, const Block& render, bool clockDrift, float& highBandsGain,
                              std::span<float, kFftLengthBy2Plus1> gain) {
    check(nearend.size() == numCaptureChannels_ && echo.size() == numCaptureChannels_ &&
              residualEcho.size() == numCaptureChannels_ && residualEchoUnbounded.size() == numCaptureChannels_ &&
              comfortNoise.size() == numCaptureChannels_ && !comfortNoise.empty(),
          "suppression gain needs one spectrum per capture channel");

    // The detector gets the unsmoothed near-end spectra and has to run before its state selects
    // the tuning below.
    nearendDetector_->update(nearend, useUnboundedEchoSpectrum_ ? residualEchoUnbounded : residualEcho, comfortNoise,
                             initialState_);
    const bool nearendState = nearendDetector_->isNearendState();
    const BandThresholds& p = nearendState ? nearendParams_ : normalParams_;

    const bool lowNoiseRender = detectLowNoiseRender(render);
    std::fill(gain.begin(), gain.end(), 1.f);

    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // Gain may grow only by a factor per block, to avoid audible jumps. floor_first_increase
        // lets it leave zero, where multiplying would hold it forever.
        maxGain_[k] =
            std::fmin(std::fmax(previousGain_[k] * p.max_inc_factor, config_.suppressor.floor_first_increase), 1.f);
    }

    const auto& audibility = config_.echo_audibility;
    const float renderLimit = lowNoiseRender ? audibility.low_render_limit : audibility.normal_render_limit;
    const bool lfSmoothing = !initialState_ || config_.suppressor.lf_smoothing_during_initial_phase;
    for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
        nearendAveragers_[c].average(nearend[c], nearendAverage_);
        weightEchoForAudibility(residualEcho[c], weightedEcho_);

        if (aecState.saturatedEcho()) {
            // With saturated echo nothing may hold the gain up, so the low-frequency smoothing is
            // skipped too.
            minGain_.fill(0.f);
        } else {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                // Echo needs no reduction below renderLimit: with a limit of 64, a weighted echo
                // of 256 never needs a gain under 0.25. Zero echo gets 1, which also avoids the
                // division.
                minGain_[k] = weightedEcho_[k] > 0.f ? std::fmin(renderLimit / weightedEcho_[k], 1.f) : 1.f;
            }
            if (lfSmoothing) {
                const int last = config_.suppressor.last_lf_smoothing_band;
                for (int k = 0; k <= last; ++k) {
                    const std::size_t kk = static_cast<std::size_t>(k);
                    // Where near-end outweighed echo in the previous block, the gain may fall only
                    // by max_dec_factor_lf, so speech tails are not cut off. The lowest bins
                    // always get this protection.
                    if (previousNearend_[c][kk] > previousEcho_[c][kk] ||
                        k <= config_.suppressor.last_permanent_lf_smoothing_band) {
                        minGain_[kk] = std::fmin(std::fmax(minGain_[kk], previousGain_[kk] * p.max_dec_factor_lf), 1.f);
                    }
                }
            }
        }

        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            const float w = weightedEcho_[k];
            // The added 1 keeps the ratio finite when the near-end power is zero.
            const float enr = w / (nearendAverage_[k] + 1.f);
            float g = 1.f;
            if (enr > p.enr_transparent[k]) {
                // The masker is always the first channel's noise.
                const float emr = w / (comfortNoise[0][k] + 1.f);
                if (emr > p.emr_transparent[k]) {
                    // The first term falls from 1 to 0 between the two thresholds: with 0.3 and
                    // 0.4, a ratio of 0.35 gives 0.5. The second stops suppression once noise
                    // masks the echo: at emr 3 and a limit of 0.3 the gain stays at 0.1 or more,
                    // leaving echo at 0.3 of the noise. Beyond enr_suppress the first term is
                    // negative and the second decides.
                    g = std::fmax((p.enr_suppress[k] - enr) / (p.enr_suppress[k] - p.enr_transparent[k]),
                                  p.emr_transparent[k] / emr);
                }
            }
            // The lower limit is applied last, so it wins if the two limits cross.
            g = std::fmax(std::fmin(g, maxGain_[k]), minGain_[k]);
            gain[k] = std::fmin(gain[k], g);
        }
        // Stored only after the smoothing test above has read the previous block's values for this
        // channel.
        previousNearend_[c] = nearendAverage_;
        previousEcho_[c] = weightedEcho_;
    }

    // Bin 0's own result is dropped; the two lowest bins share the smaller gain of bins 1 and 2.
    gain[0] = gain[1] = std::fmin(gain[1], gain[2]);

    const auto& suppressor = config_.suppressor;
    // High bins are held back unless near-end dominates, because echo estimates there are less
    // dependable; clock drift or the conservative setting enforces it even then.
    if (!nearendState || clockDrift || suppressor.conservative_hf_suppression) {
        const auto& hf = suppressor.high_frequency_suppression;
        if (hf.bands_in_limiting_gain > 0) {
            const std::size_t band = static_cast<std::size_t>(hf.limiting_gain_band);
            float limit = 1.f;
            for (std::size_t k = band; k < band + static_cast<std::size_t>(hf.bands_in_limiting_gain); ++k) {
                limit = std::fmin(limit, gain[k]);
            }
            // Only bins above the limiting band are capped, and that band keeps its own gain. With
            // band 16 and a count of 2, the smaller gain of bins 16 and 17 caps bin 17 and
            // everything above.
            for (std::size_t k = band + 1; k < kFftLengthBy2Plus1; ++k) gain[k] = std::fmin(gain[k], limit);
        }
        gain[64] = gain[63];
        if (suppressor.conservative_hf_suppression) {
            float sum = 0.f;
            for (std::size_t k = 20; k <= 28; ++k) sum += gain[k];
            // The mean gain of the nine bins 20 to 28 caps everything above them.
            const float bound = sum * (1.f / 9.f);
            for (std::size_t k = 29; k < kFftLengthBy2Plus1; ++k) gain[k] = std::fmin(gain[k], bound);
        }
    }

    // Saved before the square root, because next block's limits work on power gains. Storing the
    // rooted values would turn 0.25 into 0.5 and loosen both limits.
    std::copy(gain.begin(), gain.end(), previousGain_.begin());
    simd::elementwiseSqrt(SimdBackend::Neon, gain);

    // Passes the rooted gains, so the upper-band result is an amplitude gain as well.
    highBandsGain = upperBandsGain(echo, comfortNoise, renderSignalAnalyzer, aecState.saturatedEcho(), render, gain);
}

float SuppressionGain::upperBandsGain(std::span<const Spectrum> echo, std::span<const Spectrum> comfortNoise,
                                      const RenderSignalAnalyzer& renderSignalAnalyzer, bool saturatedEcho,
                                      const Block& render, std::span<const float, kFftLengthBy2Plus1> gain) const {
    // Without upper bands there is nothing to attenuate.
    if (render.numBands() == 1) return 1.f;
    const std::optional<std::size_t> narrowPeak = renderSignalAnalyzer.narrowPeakBand();
    // A narrow render peak near the top of the lower band may spill over its edge, so the upper
    // bands are almost muted.
    if (narrowPeak && *narrowPeak > kNarrowPeakBandLimit) return kNarrowPeakGain;

    // The upper bands get no more gain than the weakest bin in the top half of the lower band.
    float g8 = gain[32];
    for (std::size_t k = 33; k < kFftLengthBy2Plus1; ++k) g8 = std::fmin(g8, gain[k]);
    if (saturatedEcho) return std::fmin(g8, 0.001f);

    const auto bandEnergy = [&](std::size_t band, std::size_t ch) {
        float sum = 0.f;
        for (float v : render.view(band, ch)) sum += v * v;
        return sum;
    };
    float low = 0.f;
    float high = 0.f;
    for (std::size_t ch = 0; ch < render.numChannels(); ++ch) {
        // The loudest channel counts, for the low band and for the upper bands alike.
        low = std::fmax(low, bandEnergy(0, ch));
        for (std::size_t band = 1; band < render.numBands(); ++band) high = std::fmax(high, bandEnergy(band, ch));
    }
    const auto& hb = config_.suppressor.high_bands_suppression;
    // Render energy concentrated in the upper bands hints at howling. The root turns the energy
    // ratio into an amplitude factor: low 4 and high 400 give 0.1, which then scales
    // anti_howling_gain.
    const float antiHowling = high < std::fmax(low, 64.f * hb.anti_howling_activation_threshold)
                                  ? 1.f
                                  : hb.anti_howling_gain * std::sqrt(low / high);

    float bound = 1.f;
    // One channel whose echo clearly exceeds its noise over bins 1 to 15 is enough to cap the
    // gain. The cap is skipped in near-end state to spare the local talker's upper bands.
    if (!nearendDetector_->isNearendState()) {
        for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
            float echoSum = 0.f;
            float noiseSum = 0.f;
            for (std::size_t k = 1; k <= 15; ++k) {
                echoSum += echo[c][k];
                noiseSum += comfortNoise[c][k];
            }
            if (echoSum > hb.enr_threshold * noiseSum) {
                bound = hb.max_gain_during_echo;
                break;
            }
        }
    }
    return std::fmin(std::fmin(g8, antiHowling), bound);
}

}  // namespace tevrin
