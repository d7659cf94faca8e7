// One fixed input through the suppressor next to a double-precision reading of its definition,
// written out here step by step. The approximate logarithm and exponentials are part of that
// definition (the logarithm reads the float's bit pattern), so the reading uses them too.
#include "tevrin/ns/NoiseSuppressor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tevrin::ns::NoiseSuppressor;
using tevrin::ns::NsLevel;

constexpr std::size_t kBins = 129;
using Bins = std::array<double, kBins>;

// A positive float's bits, scaled by 2^-23, are its biased exponent plus the mantissa fraction, so
// the result rises by 1 per octave and linearly in between. 8.0 gives 130 − 126.9427 = 3.0573. The
// value must be narrowed to float first, as a double has other bits.
double log2Approx(double x) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(x));
    return static_cast<double>(bits) * 0x1p-23 - 126.9426956;
}
double logApprox(double x) { return log2Approx(x) * 0.6931472; }
// Goes through base 10 with a factor slightly below log2(10), so it runs a little low for positive
// x: expApprox(2) is about 7.32, e² about 7.39.
double expApprox(double x) { return std::exp2((x * 0.4342945) * 3.3073044); }
double expNegApprox(double x) { return std::exp2((x * -0.4342945) * 3.3073044); }
double powApprox(double base, double p) { return std::exp2(p * log2Approx(base)); }

constexpr double kOneBy129 = 0.007751938;
constexpr double kOneMinusDd = 0.019999981;

double limit(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

// Keeps the suppressor's state in double and repeats its steps with plain loops. For each frame
// analyze comes first: it updates the noise, the speech probability and prior_, which process then
// reads. In return analyze uses gains_ as the last process left them, so leaving out or swapping a
// call changes the following frames too. Both transforms are direct sums, slow but easy to check.
class ReferenceSuppressor {
public:
    // Level 1, two bands.
    static constexpr double kOverSubtraction = 1.0;
    static constexpr double kMinGain = 0.25;

    ReferenceSuppressor() {
        for (std::size_t n = 0; n < 256; ++n) {
            if (n < 96) {
                window_[n] = std::sin(std::numbers::pi * static_cast<double>(n) / 192.0);
            } else if (n <= 160) {
                window_[n] = 1.0;
            } else {
                window_[n] = std::sin(std::numbers::pi * static_cast<double>(256 - n) / 192.0);
            }
        }
        prevAnalysisSpectrum_.fill(1.0);
        for (auto& d : density_) d.fill(0.3);
        for (auto& q : logQuantile_) q.fill(8.0);
        logLrtAvg_.fill(0.5);
        gains_.fill(1.0);
    }

    void analyze(const std::vector<float>& frame) {
        // Copied even for a silent frame, so that prevNoise_ and noise_ agree afterwards.
        prevNoise_ = noise_;
        double energy = 0.0;
        for (const double v : analysisMemory_) energy += v * v;
        for (const float v : frame) energy += static_cast<double>(v) * v;
        // Zero energy means that memory and frame are all zeros, so skipping the memory update
        // below loses nothing. n_ does not count such frames.
        if (energy == 0.0) return;
        ++n_;
        std::array<double, 256> x{};
        for (std::size_t i = 0; i < 96; ++i) x[i] = analysisMemory_[i];
        for (std::size_t i = 0; i < 160; ++i) x[96 + i] = frame[i];
        for (std::size_t i = 0; i < 96; ++i) analysisMemory_[i] = frame[64 + i];
        for (std::size_t i = 0; i < 256; ++i) x[i] *= window_[i];
        Bins re, im, s;
        forward(x, re, im, s);
        double signalEnergy = 0.0, spectralSum = 0.0;
        for (std::size_t k = 0; k < kBins; ++k) {
            signalEnergy += re[k] * re[k] + im[k] * im[k];
            spectralSum += s[k];
        }
        signalEnergy /= 129.0;

        quantileUpdate(s);
        // Runs after the quantile update because it blends into the noise_ just written, and only
        // for frames 0 to 49.
        if (n_ < 50) startupBlend(s, spectralSum);

        Bins priorSnr, postSnr;
        for (std::size_t k = 0; k < kBins; ++k) {
            postSnr[k] = s[k] > noise_[k] ? s[k] / (noise_[k] + 0.0001) - 1.0 : 0.0;
            priorSnr[k] =
                0.98 * (gains_[k] * prevAnalysisSpectrum_[k] / (prevNoise_[k] + 0.0001)) + kOneMinusDd * postSnr[k];
        }
        speechUpdate(priorSnr, postSnr, s, spectralSum, signalEnergy);

        double gPrev = 0.9;
        for (std::size_t k = 0; k < kBins; ++k) {
            const double p = speechProbability_[k];
            const double mix = (1.0 - p) * s[k] + p * prevNoise_[k];
            // gPrev is the constant of the bin below. Where it changes, both updates are formed
            // and the smaller kept, so the onset of speech raises the noise slowly: previous 10,
            // magnitude 110 and p = 0.9 after a quiet bin give 11 and 10.1, and 10.1 stays.
            const double tmp = gPrev * prevNoise_[k] + (1.0 - gPrev) * mix;
            const double g = p > 0.2 ? 0.99 : 0.9;
            if (p < 0.2) conservativeNoise_[k] += 0.05 * (s[k] - conservativeNoise_[k]);
            noise_[k] = g == gPrev ? tmp : std::min(g * prevNoise_[k] + (1.0 - g) * mix, tmp);
            gPrev = g;
        }
        // Must come last: the prior SNR above needs the spectrum of the frame before, while
        // process needs this one.
        prevAnalysisSpectrum_ = s;
    }

    void process(std::vector<float>& frame) {
        std::array<double, 256> x{};
        for (std::size_t i = 0; i < 96; ++i) x[i] = processAnalysisMemory_[i];
        for (std::size_t i = 0; i < 160; ++i) x[96 + i] = frame[i];
        for (std::size_t i = 0; i < 96; ++i) processAnalysisMemory_[i] = frame[64 + i];
        double energyBefore = 0.0;
        for (std::size_t i = 0; i < 256; ++i) {
            x[i] *= window_[i];
            energyBefore += x[i] * x[i];
        }
        Bins re, im, s;
        forward(x, re, im, s);
        for (std::size_t k = 0; k < kBins; ++k) {
            // Reads gains_[k] from the last frame before it is replaced below. A combined SNR of 3
            // then gives a gain of 3/4, while 0.1 gives 0.09 and is raised to the floor of 0.25.
            const double snrPrev = prevProcessSpectrum_[k] / (prevNoise_[k] + 0.0001) * gains_[k];
            const double snrNow = s[k] > noise_[k] ? s[k] / (noise_[k] + 0.0001) - 1.0 : 0.0;
            const double snr = 0.98 * snrPrev + kOneMinusDd * snrNow;
            gains_[k] = limit(snr / (kOverSubtraction + snr), kMinGain, 1.0);
        }
        if (n_ < 50) {
            for (std::size_t k = 0; k < kBins; ++k) {
                startupSum_[k] += s[k];
                // Both terms are sums over the frames so far: model_ grows with the frame count
                // just as startupSum_ does, so they can be subtracted directly.
                const double gi =
                    limit((startupSum_[k] - kOverSubtraction * model_[k]) / (startupSum_[k] + 0.0001), kMinGain, 1.0);
                // Moves from gi to the Wiener gain over 50 frames: at n_ = 10 the weights are 0.8
                // and 0.2. Both inputs are within the limits, so the mix is too.
                gains_[k] = (gains_[k] * n_ + gi * (50 - n_)) * 0.02;
            }
        }
        prevProcessSpectrum_ = s;

        double pAvg = 0.0, gAvg = 0.0, sum = 0.0, prevSum = 0.0;
        // Bins 96 to 127, 6 kHz to just under 8 kHz, stand in for the band above; 0.03125 is 1/32.
        for (std::size_t k = 96; k < 128; ++k) {
            pAvg += speechProbability_[k];
            gAvg += gains_[k];
        }
        for (std::size_t k = 0; k < kBins; ++k) {
            sum += s[k];
            prevSum += prevAnalysisSpectrum_[k];
        }
        pAvg *= 0.03125;
        gAvg *= 0.03125;
        // A frame that lost energy since analyze lowers the probability. A mean of 0.8 at half the
        // magnitude becomes 0.4, t is then about 0.40, and a gAvg of 0.6 gives a gain of about
        // 0.50. Magnitudes are at least 1, so prevSum cannot be zero.
        pAvg *= sum / prevSum;
        const double t = 0.5 * (std::tanh(2.0 * pAvg - 1.0) + 1.0);
        upperBandGain_ = limit(pAvg < 0.5 ? 0.5 * t + 0.5 * gAvg : 0.25 * t + 0.75 * gAvg, kMinGain, 1.0);

        for (std::size_t k = 0; k < kBins; ++k) {
            re[k] *= gains_[k];
            im[k] *= gains_[k];
        }
        inverse(re, im, x);
        double energyAfter = 0.0;
        for (const double v : x) energyAfter += v * v;
        double factor = 1.0;
        // The loudness correction waits until frame 201. With r = 0.8, f1 would be 1.39 and lift
        // the block above its input, so it is cut to 1/0.8 = 1.25; with r = 0.4, f2 is 0.97.
        // prior_ mixes the two, leaning to f1 when speech is likely.
        if (n_ > 200) {
            const double r = std::sqrt(energyAfter / (energyBefore + 1.0));
            double f1 = 1.0, f2 = 1.0;
            if (r > 0.5) {
                f1 = 1.0 + 1.3 * (r - 0.5);
                if (r * f1 > 1.0) f1 = 1.0 / r;
            }
            if (r < 0.5) f2 = 1.0 - 0.3 * (0.5 - std::max(r, kMinGain));
            factor = prior_ * f1 + (1.0 - prior_) * f2;
        }
        // The second use of the window: its squares add to 1 where blocks overlap, so unit gains
        // and a factor of 1 give back the input.
        for (std::size_t i = 0; i < 256; ++i) x[i] *= window_[i] * factor;
        for (std::size_t i = 0; i < 160; ++i) {
            const double v = i < 96 ? synthesisMemory_[i] + x[i] : x[i];
            frame[i] = static_cast<float>(limit(v, -32768.0, 32767.0));
        }
        for (std::size_t i = 0; i < 96; ++i) synthesisMemory_[i] = x[160 + i];
    }

    double prior() const { return prior_; }
    double gain(std::size_t k) const { return gains_[k]; }
    double upperBandGain() const { return upperBandGain_; }
    double lrt() const { return lrt_; }
    double spectralFlatness() const { return flatness_; }
    double spectralDiff() const { return diff_; }
    double lrtThreshold() const { return lrtThreshold_; }
    double diffThreshold() const { return diffThreshold_; }
    double lrtWeight() const { return lrtWeight_; }
    double diffWeight() const { return diffWeight_; }

private:
    // Ooura's packing: real parts with cos, imaginary parts with +sin; magnitudes plus one.
    static void forward(const std::array<double, 256>& x, Bins& re, Bins& im, Bins& s) {
        for (std::size_t k = 0; k < kBins; ++k) {
            double a = 0.0, b = 0.0;
            for (std::size_t n = 0; n < 256; ++n) {
                const double phase = 2.0 * std::numbers::pi * static_cast<double>((k * n) % 256) / 256.0;
                a += x[n] * std::cos(phase);
                b += x[n] * std::sin(phase);
            }
            re[k] = a;
            im[k] = (k == 0 || k == 128) ? 0.0 : b;
            s[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]) + 1.0;
        }
    }
    static void inverse(const Bins& re, const Bins& im, std::array<double, 256>& x) {
        for (std::size_t n = 0; n < 256; ++n) {
            // Bins 1 to 127 count twice for their mirrored halves, DC and Nyquist once. The +sin
            // matches forward, so the sign convention cancels, and dividing by 256 makes the pair
            // an identity.
            double v = re[0] + re[128] * ((n % 2 == 0) ? 1.0 : -1.0);
            for (std::size_t k = 1; k < 128; ++k) {
                const double phase = 2.0 * std::numbers::pi * static_cast<double>((k * n) % 256) / 256.0;
                v += 2.0 * (re[k] * std::cos(phase) + im[k] * std::sin(phase));
            }
            x[n] = v / 256.0;
        }
    }

    // Three trackers follow the same log spectrum. A step up is 0.25 m and a step down 0.75 m,
    // which balance when a quarter of the values lie below, so each tracker seeks the lower
    // quartile, a level that short speech bursts hardly move.
    void quantileUpdate(const Bins& s) {
        Bins l;
        for (std::size_t k = 0; k < kBins; ++k) l[k] = logApprox(s[k]);
        std::array<bool, 3> restarted{};
        for (std::size_t e = 0; e < 3; ++e) {
            const int c = counter_[e];
            const double r = 1.0 / (c + 1);
            for (std::size_t k = 0; k < kBins; ++k) {
                const double d = density_[e][k];
                const double m = (d > 1.0 ? 40.0 / d : 40.0) * r;
                logQuantile_[e][k] += l[k] > logQuantile_[e][k] ? 0.25 * m : -0.75 * m;
                // 50 is 1/(2 · 0.01), a density sample for a value within 0.01 of the quantile.
                // With c = 1 and d = 0.3 the density becomes 25.15, and the following steps are
                // divided by it.
                if (std::fabs(l[k] - logQuantile_[e][k]) < 0.01) density_[e][k] = (c * d + 50.0) * r;
            }
            restarted[e] = c >= 200;
            counter_[e] = c >= 200 ? 1 : c + 1;
        }
        int published = -1;
        if (numUpdates_ < 200) {
            ++numUpdates_;
            published = 2;
        } else {
            for (int e = 0; e < 3; ++e) {
                if (restarted[static_cast<std::size_t>(e)]) published = e;
            }
        }
        if (published >= 0) {
            for (std::size_t k = 0; k < kBins; ++k) {
                quantile_[k] = expApprox(logQuantile_[static_cast<std::size_t>(published)][k]);
            }
        }
        // Overwrites what analyze smoothed into noise_ last time; that result lives on only in
        // prevNoise_.
        noise_ = quantile_;
    }

    void startupBlend(const Bins& s, double spectralSum) {
        double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
        for (std::size_t k = 5; k < kBins; ++k) {
            const double l = static_cast<float>(std::log(static_cast<double>(k)));
            const double m = logApprox(s[k]);
            a += l;
            b += l * l;
            c += m;
            d += l * m;
        }
        whiteLevelSum_ += spectralSum * kOneBy129 * kOverSubtraction;
        const double den = b * 124.0 - a * a;
        pinkOffsetSum_ += std::max((b * c - a * d) / den, 0.0);
        // Least-squares slope of log magnitude against log k over the 124 bins from 5 to 128, with
        // the sign turned: a falling spectrum gives a positive value, a rising one is limited to
        // 0.
        pinkSlopeSum_ += limit((a * c - 124.0 * d) / den, 0.0, 1.0);
        const double r = 1.0 / (n_ + 1);
        double offset = 0.0, slope = 0.0;
        if (pinkSlopeSum_ > 0.0) {
            // The averaged offset is multiplied by n_ + 1 again, so model_ is a sum over frames in
            // both cases; r in the blend below turns it back into a mean.
            offset = expApprox(pinkOffsetSum_ * r) * (n_ + 1);
            slope = r * pinkSlopeSum_;
        }
        for (std::size_t k = 0; k < kBins; ++k) {
            model_[k] = pinkSlopeSum_ == 0.0
                            ? whiteLevelSum_
                            : offset / powApprox(static_cast<double>(std::max<std::size_t>(k, 5)), slope);
            noise_[k] = (noise_[k] * n_ + model_[k] * (50 - n_) * r) * 0.02;
        }
    }

    void speechUpdate(const Bins& priorSnr, const Bins& postSnr, const Bins& s, double spectralSum,
                      double signalEnergy) {
        if (n_ < 200) diffNorm_ = (diffNorm_ * n_ + signalEnergy) / (n_ + 1);

        double num = 0.0;
        for (std::size_t k = 1; k < kBins; ++k) num += logApprox(s[k]);
        // Geometric over arithmetic mean without bin 0: near 1 for an even spectrum, near 0 for a
        // few strong peaks.
        const double flatness = expApprox(num * kOneBy129) / ((spectralSum - s[0]) * kOneBy129);
        flatness_ += 0.3 * (flatness - flatness_);

        double cSum = 0.0;
        for (const double v : conservativeNoise_) cSum += v;
        const double cAvg = cSum * kOneBy129;
        const double sAvg = spectralSum * kOneBy129;
        double cov = 0.0, cVar = 0.0, sVar = 0.0;
        for (std::size_t k = 0; k < kBins; ++k) {
            const double ds = s[k] - sAvg;
            const double dc = conservativeNoise_[k] - cAvg;
            cov += ds * dc;
            cVar += dc * dc;
            sVar += ds * ds;
        }
        cov *= kOneBy129;
        cVar *= kOneBy129;
        sVar *= kOneBy129;
        // The part of the signal's variance that a scaled conservative noise spectrum cannot
        // explain, relative to diffNorm_. If one is a multiple of the other it is near 0; the
        // small constants keep the divisions defined while the noise is still all zeros.
        diff_ += 0.3 * ((sVar - cov * cov / (cVar + 0.0001)) / (diffNorm_ + 0.0001) - diff_);

        energySum_ += signalEnergy;
        // 499 frames are counted, and the 500th sets the thresholds instead. lrt_ is still the
        // value of the frame before, as it is updated further down, while flatness_ and diff_ are
        // current.
        if (--framesToUpdate_ > 0) {
            count(lrtHistogram_, lrt_, 10.0);
            count(flatnessHistogram_, flatness_, 20.0);
            count(diffHistogram_, diff_, 10.0);
        } else {
            updateThresholds();
            lrtHistogram_.fill(0);
            flatnessHistogram_.fill(0);
            diffHistogram_.fill(0);
            framesToUpdate_ = 500;
            diffNorm_ = 0.5 * (diffNorm_ + energySum_ / 500.0);
            energySum_ = 0.0;
        }

        double lrtSum = 0.0;
        for (std::size_t k = 0; k < kBins; ++k) {
            const double t1 = 1.0 + 2.0 * priorSnr[k];
            const double t2 = 2.0 * priorSnr[k] / (t1 + 0.0001);
            // postSnr + 1 is the magnitude over the noise. Prior and post SNR of 1 give b of about
            // 1.333 and a log ratio near 0.254, so an average of 0.5 moves to about 0.377.
            const double b = (postSnr[k] + 1.0) * t2;
            logLrtAvg_[k] += 0.5 * (b - logApprox(t1) - logLrtAvg_[k]);
            lrtSum += logLrtAvg_[k];
        }
        lrt_ = lrtSum * kOneBy129;

        const double iLrt = 0.5 * (std::tanh((lrt_ < lrtThreshold_ ? 8.0 : 4.0) * (lrt_ - lrtThreshold_)) + 1.0);
        // Flatness is reversed, as speech is less flat than noise. Each indicator is 0.5 at its
        // threshold and steeper on the side that speaks for noise.
        const double iFlat =
            0.5 * (std::tanh((flatness_ > flatnessThreshold_ ? 8.0 : 4.0) * (flatnessThreshold_ - flatness_)) + 1.0);
        const double iDiff = 0.5 * (std::tanh((diff_ < diffThreshold_ ? 8.0 : 4.0) * (diff_ - diffThreshold_)) + 1.0);
        const double indicator = lrtWeight_ * iLrt + flatnessWeight_ * iFlat + diffWeight_ * iDiff;
        prior_ = limit(prior_ + 0.1 * (indicator - prior_), 0.01, 1.0);

        const double gp = (1.0 - prior_) / (prior_ + 0.0001);
        for (std::size_t k = 0; k < kBins; ++k) speechProbability_[k] = 1.0 / (1.0 + gp * expNegApprox(logLrtAvg_[k]));
    }

    static void count(std::array<int, 1000>& histogram, double v, double scale) {
        // The range is checked before the cast, which is undefined for values such as −1 or NaN.
        // With scale 20 a value of 0.5 lands in bin 10.
        if (v >= 0.0 && v < 1000.0 / scale) ++histogram[static_cast<std::size_t>(v * scale)];
    }

    struct Peak {
        double count = 0.0;
        double centre = 0.0;
    };
    // Strict comparisons let the lower of two equal bins win. Peaks less than two bins apart merge
    // if the second has more than half the count; an empty histogram gives count 0 at centre 0.
    static Peak findPeak(const std::array<int, 1000>& histogram, double width) {
        Peak peak, second;
        for (std::size_t i = 0; i < 1000; ++i) {
            const Peak here{static_cast<double>(histogram[i]), (static_cast<double>(i) + 0.5) * width};
            if (here.count > peak.count) {
                second = peak;
                peak = here;
            } else if (here.count > second.count) {
                second = here;
            }
        }
        if (std::fabs(second.centre - peak.centre) < 2.0 * width && second.count > 0.5 * peak.count) {
            peak.count += second.count;
            peak.centre = 0.5 * (peak.centre + second.centre);
        }
        return peak;
    }

    void updateThresholds() {
        double low = 0.0, lowCount = 0.0, m1 = 0.0, m2 = 0.0;
        for (std::size_t i = 0; i < 1000; ++i) {
            const double c = (static_cast<double>(i) + 0.5) * 0.1;
            if (i < 10) {
                low += lrtHistogram_[i] * c;
                lowCount += lrtHistogram_[i];
            }
            m1 += lrtHistogram_[i] * c;
            m2 += lrtHistogram_[i] * c * c;
        }
        const double avg = lowCount >= 1.0 ? low / lowCount : low;
        // 0.002 is 1/500, the frames per cycle. avg covers only the LRT bins below 1, so counts
        // higher up raise the fluctuation: 400 counts in bin 50 alone give about 20.4.
        const double fluctuation = m2 * 0.002 - avg * m1 * 0.002;
        const bool lowFluctuation = fluctuation < 0.05;
        lrtThreshold_ = lowFluctuation ? 1.0 : limit(1.2 * avg, 0.2, 1.0);

        const Peak flat = findPeak(flatnessHistogram_, 0.05);
        const Peak diff = findPeak(diffHistogram_, 0.1);
        const bool useFlat = flat.centre >= 0.6 && flat.count >= 150.0;
        const bool useDiff = !lowFluctuation && diff.count >= 150.0;
        // Set even when the feature is unused, unlike flatnessThreshold_, which then keeps its old
        // value.
        diffThreshold_ = limit(1.2 * diff.centre, 0.16, 1.0);
        const double w = 1.0 / (1.0 + (useFlat ? 1.0 : 0.0) + (useDiff ? 1.0 : 0.0));
        lrtWeight_ = w;
        if (useFlat) {
            flatnessThreshold_ = limit(0.9 * flat.centre, 0.1, 0.95);
            flatnessWeight_ = w;
        } else {
            flatnessWeight_ = 0.0;
        }
        diffWeight_ = useDiff ? w : 0.0;
    }

    std::array<double, 256> window_{};
    int n_ = -1;
    std::array<double, 96> analysisMemory_{};
    Bins prevAnalysisSpectrum_{};
    // Noise estimation.
    std::array<Bins, 3> density_{};
    std::array<Bins, 3> logQuantile_{};
    Bins quantile_{};
    // Staggered by a third of the cycle, so that after the start a fresh quantile arrives about
    // every 67 frames.
    std::array<int, 3> counter_{66, 133, 200};
    int numUpdates_ = 1;
    double whiteLevelSum_ = 0.0, pinkOffsetSum_ = 0.0, pinkSlopeSum_ = 0.0;
    Bins prevNoise_{}, conservativeNoise_{}, model_{}, noise_{};
    // Speech presence.
    double lrt_ = 0.5, diff_ = 0.5, flatness_ = 0.5;
    Bins logLrtAvg_{};
    std::array<int, 1000> lrtHistogram_{}, flatnessHistogram_{}, diffHistogram_{};
    double lrtThreshold_ = 0.5, flatnessThreshold_ = 0.5, diffThreshold_ = 0.5;
    double lrtWeight_ = 1.0, flatnessWeight_ = 0.0, diffWeight_ = 0.0;
    double diffNorm_ = 0.0, energySum_ = 0.0;
    int framesToUpdate_ = 500;
    double prior_ = 0.5;
    Bins speechProbability_{};
    // Filtering.
    Bins gains_{}, prevProcessSpectrum_{}, startupSum_{};
    std::array<double, 96> processAnalysisMemory_{}, synthesisMemory_{};
    double upperBandGain_ = 1.0;
};

// Noise with a slight pink tilt, then speech-like bursts over it (a harmonic series up to 7.8 kHz
// on a gliding pitch under a syllable envelope, with hissing stretches), then noise again.
std::vector<float> traceInput(std::size_t frames) {
    std::mt19937 rng(2024);
    std::normal_distribution<double> white(0.0, 300.0);
    std::normal_distribution<double> hiss(0.0, 1500.0);
    std::vector<float> x(frames * 160);
    double lowPassed = 0.0;
    double previousHiss = 0.0;
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        lowPassed = 0.7 * lowPassed + white(rng);
        double v = lowPassed;
        const std::size_t frame = i / 160;
        // The bursts end before the first threshold update at the 500th frame, so speech is in the
        // histograms it reads.
        if (frame >= 250 && frame < 400) {
            const double t = static_cast<double>(i) / 16000.0;
            const double pitch = 150.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.8 * t);
            phase += 2.0 * std::numbers::pi * pitch / 16000.0;
            const double syllable = std::sin(2.0 * std::numbers::pi * 3.0 * t);
            double voiced = 0.0;
            for (int h = 1; h * pitch < 7800.0; ++h) voiced += std::sin(h * phase) / std::sqrt(h);
            const double h = hiss(rng);
            // The difference of successive hiss samples weakens low frequencies; the syllable's
            // negative half carries it, the positive half the voiced sound.
            v += syllable > 0.0 ? 1500.0 * syllable * voiced : -syllable * (h - previousHiss);
            previousHiss = h;
        }
        x[i] = static_cast<float>(v);
    }
    return x;
}

double gap(double a, double b) { return std::fabs(a - b); }

// 600 frames cover the 50-frame start-up, the gain correction after frame 200 and one threshold
// update at the 500th frame. A drift feeds into later frames through the shared state, so the
// worst gap over the whole trace is what counts.
TEST(NoiseSuppressorTrace, FollowsTheDoublePrecisionReading) {
    constexpr std::size_t kFrames = 600;
    constexpr std::array<std::size_t, 4> kGainBins{3, 20, 64, 110};
    const std::vector<float> x = traceInput(kFrames);
    NoiseSuppressor ns(NsLevel::Moderate, 2);
    ReferenceSuppressor reference;
    double worstOutput = 0.0;
    double worstPrior = 0.0, worstFeature = 0.0, worstGain = 0.0, worstUpper = 0.0;
    for (std::size_t f = 0; f < kFrames; ++f) {
        std::vector<float> frame(x.begin() + static_cast<std::ptrdiff_t>(f * 160),
                                 x.begin() + static_cast<std::ptrdiff_t>((f + 1) * 160));
        ns.analyze(frame);
        reference.analyze(frame);
        // What reaches the filtering has lost energy on the way, as after an echo canceller.
        for (float& v : frame) v *= 0.5f;
        std::vector<float> expected = frame;
        ns.process(frame);
        reference.process(expected);
        for (std::size_t i = 0; i < 160; ++i) worstOutput = std::max(worstOutput, gap(frame[i], expected[i]));

        const auto& speech = ns.speechEstimator();
        worstPrior = std::max(worstPrior, gap(speech.priorSpeechProbability(), reference.prior()));
        // The gap of the difference feature is taken relative to its value once that exceeds 1,
        // since float error grows with it.
        worstFeature = std::max({worstFeature, gap(speech.features().lrt, reference.lrt()),
                                 gap(speech.features().spectralFlatness, reference.spectralFlatness()),
                                 gap(speech.features().spectralDiff, reference.spectralDiff()) /
                                     std::max(1.0, std::fabs(reference.spectralDiff()))});
        for (const std::size_t k : kGainBins) {
            worstGain = std::max(worstGain, gap(ns.wienerGain().gains()[k], reference.gain(k)));
        }
        worstUpper = std::max(worstUpper, gap(ns.upperBandGain(), reference.upperBandGain()));
    }
    const auto& thresholds = ns.speechEstimator().thresholds();
    EXPECT_NEAR(thresholds.lrtThreshold, reference.lrtThreshold(), 1e-4);
    EXPECT_NEAR(thresholds.diffThreshold, reference.diffThreshold(), 1e-4);
    EXPECT_NEAR(thresholds.lrtWeight, reference.lrtWeight(), 1e-6);
    EXPECT_NEAR(thresholds.diffWeight, reference.diffWeight(), 1e-6);
    // Float rounding keeps the two within about 1e-6 relative over the whole trace.
    EXPECT_LT(worstOutput, 0.05);
    EXPECT_LT(worstPrior, 2e-5);
    EXPECT_LT(worstFeature, 2e-4);
    EXPECT_LT(worstGain, 1e-5);
    EXPECT_LT(worstUpper, 1e-5);
}

TEST(NoiseSuppressorTrace, MagnitudeSpectrumIsAtLeastOne) {
    std::array<float, 256> real{};
    std::array<float, 256> imag{};
    real[0] = -3.0f;                      // |DC| + 1
    real[5] = 3.0f, imag[5] = -4.0f;      // |3 - 4i| + 1
    imag[7] = 0.5f;                       // a purely imaginary bin
    real[128] = -2.0f, imag[128] = 9.0f;  // Nyquist: the imaginary part does not count
    imag[0] = 100.0f;                     // nor at DC
    tevrin::ns::Spectrum spectrum{};
    // If the imaginary parts at Nyquist and DC counted, those bins would be about 10.2 and 101
    // instead of 3 and 4.
    tevrin::ns::magnitudeSpectrum(real, imag, spectrum);
    for (std::size_t k = 0; k < kBins; ++k) {
        float expected = 1.0f;
        if (k == 0) expected = 4.0f;
        if (k == 5) expected = 6.0f;
        if (k == 7) expected = 1.5f;
        if (k == 128) expected = 3.0f;
        EXPECT_EQ(spectrum[k], expected) << k;
    }
}

}  // namespace
