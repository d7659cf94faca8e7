/*
 * Turns audio samples into a log-mel spectrogram, normalised band by band. The constructor does
 * the work that depends only on the configuration: it picks the transform size and builds the
 * centred window, the mel filters and the range of useful bins in each filter. The compute step
 * only reads these, and takes its buffers and transform setup afresh on each call. It
 * pre-emphasises and pads the signal, transforms each windowed frame, sums power into bands, takes
 * logs and then normalises. A separate step fits the result to a fixed number of frames.
 */
#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"

#include "platform/accel/RealDFTSetup.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith {
namespace {

// Transforms beyond this length are refused rather than attempted.
constexpr int kLargestFFT = 1 << 20;

// Linear below 1000 Hz and logarithmic above; both branches meet at 15 mel. For example, 500 Hz
// gives 7.5.
float hzToMel(float hz) {
    if (hz < 1000.0f) return hz / 66.666664f;
    return 15.0f + std::log(hz / 1000.0f) / 0.068751775f;
}

// Inverse of hzToMel. The constants and the break at 15 mel must match it, or the filter edges
// shift.
float melToHz(float mel) {
    if (mel < 15.0f) return 66.666664f * mel;
    return 1000.0f * std::exp((mel - 15.0f) * 0.068751775f);
}

// Keeps the slope divisions finite when two neighbouring band edges coincide.
float guardedWidth(float x) { return x <= 1e-10f ? 1e-10f : x; }

std::unique_ptr<platform::vdsp::RealDFTSetup> makeSetup(int nFFT) {
    auto setup = platform::vdsp::RealDFTSetup::createForward(static_cast<std::size_t>(nFFT));
    if (!setup) throw std::invalid_argument("vDSP.FFT setup failed for n=" + std::to_string(nFFT));
    return setup;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config_.winLength < 1) throw std::invalid_argument("CohereMelSpectrogram: winLength must be positive");
    if (config_.hopLength < 1) throw std::invalid_argument("CohereMelSpectrogram: hopLength must be positive");
    if (config_.nMels < 1) throw std::invalid_argument("CohereMelSpectrogram: nMels must be positive");
    // Doubles until the window fits. The limit is tested before doubling, so the size cannot
    // overflow an int.
    while (nFFT_ < config_.winLength) {
        if (nFFT_ >= kLargestFFT)
            throw std::invalid_argument("vDSP.FFT setup failed for n=" + std::to_string(nFFT_ * 2));
        nFFT_ *= 2;
    }
    makeSetup(nFFT_);  // refuses a size the transform cannot take, here rather than on first use

    const int win = config_.winLength;
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // Centres the window in the transform: 400 samples in 512 leave 56 zeros on each side.
    // Dividing by win − 1 below makes the window symmetric, falling to zero at both ends.
    const int offset = (nFFT_ - win) / 2;
    for (int i = 0; i < win; ++i)  // win ≥ 2: a one-point transform was refused above
        paddedWindow_[static_cast<std::size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(win - 1)));

    filterBank_ = makeFilterBank(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    // Records the half-open range from the first to the last non-zero weight, so compute can skip
    // the zeros around each narrow band. An all-zero row gives an empty range and contributes zero
    // energy.
    for (const auto& row : filterBank_) {
        int first = 0;
        int last = static_cast<int>(row.size());
        while (first < last && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
        while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
        bandSpans_.emplace_back(first, last);
    }
}

// Builds one triangular filter per row over the nFFT / 2 + 1 bins. The nMels + 2 edges are evenly
// spaced in mel, and filter m rises from edge m to m + 1 and falls to m + 2, so neighbours
// overlap. At 16000 Hz with 512 points, the bins are 31.25 Hz apart.
std::vector<std::vector<float>> CohereMelSpectrogram::makeFilterBank(int sampleRate, int nFFT, int nMels, float fMin,
                                                                     float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);

    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            melToHz(melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float l = edges[static_cast<std::size_t>(m)];
        const float c = edges[static_cast<std::size_t>(m) + 1];
        const float r = edges[static_cast<std::size_t>(m) + 2];
        // Scales each triangle to unit area, so wide high bands do not outweigh narrow low ones: a
        // band from 100 to 300 Hz peaks at 2 / 200 = 0.01. The fixed value is the same formula at
        // the minimum width of 1e-10.
        const float scale = r - l <= 1e-10f ? 2e10f : 2.0f / (r - l);
        auto& row = bank[static_cast<std::size_t>(m)];
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<std::size_t>(k)];
            if (f < l || f > r) continue;
            const float weight = f <= c ? (f - l) / guardedWidth(c - l) : (r - f) / guardedWidth(r - c);
            row[static_cast<std::size_t>(k)] = weight * scale;
        }
    }
    return bank;
}

// Counts whole hops: 16000 samples at hop 160 give 100. Negative lengths count as 0 and huge ones
// are capped to fit an int.
int CohereMelSpectrogram::validFrameCount(int64_t samples) const {
    const int64_t frames = std::max<int64_t>(samples, 0) / config_.hopLength;
    return static_cast<int>(std::min<int64_t>(frames, INT32_MAX));
}

// Rows are mel bands and columns are frames. Empty audio still gives one column, all zeros, with
// validFrames 0.
CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t n = audio.size();
    const std::size_t half = static_cast<std::size_t>(nFFT_ / 2);
    const std::size_t hop = static_cast<std::size_t>(config_.hopLength);

    // Pre-emphasised and zero-padded on both sides, always from the input samples.
    std::vector<float> padded(n + 2 * half, 0.0f);
    // The first sample has no predecessor and is copied unchanged. Reading from `audio` rather
    // than `padded` matters, as the earlier entries there are already filtered.
    const bool emphasise = config_.preemph != 0.0f && n >= 2;
    for (std::size_t i = 0; i < n; ++i)
        padded[half + i] = emphasise && i > 0 ? audio[i] - config_.preemph * audio[i - 1] : audio[i];

    // With half a transform of padding on each side, frame t is centred on sample t × hop. That
    // gives one column more than the valid count: 16000 samples at hop 160 make 101 columns, 100
    // of them valid. So loops up to `valid` stay inside each row.
    const std::size_t frames = (padded.size() - static_cast<std::size_t>(nFFT_)) / hop + 1;
    const std::size_t bins = half + 1;
    const auto mels = static_cast<std::size_t>(config_.nMels);
    Output output;
    output.mel.assign(mels, std::vector<float>(frames, 0.0f));
    output.validFrames = validFrameCount(static_cast<int64_t>(n));
    const auto valid = static_cast<std::size_t>(output.validFrames);

    const auto setup = makeSetup(nFFT_);  // per call: a setup's scratch is not shared between callers
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> re(bins);
    std::vector<float> im(bins);
    std::vector<float> spectrum(bins);
    // For power 2 the squared magnitude is used directly, saving a square root and a pow per bin.
    const bool squared = config_.magPower == 2.0f;
    for (std::size_t t = 0; t < valid && t < frames; ++t) {
        const float* source = padded.data() + t * hop;
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = source[i] * paddedWindow_[i];
        setup->execute(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < bins; ++k) {
            const float power = re[k] * re[k] + im[k] * im[k];
            spectrum[k] = squared ? power : std::pow(std::sqrt(power), config_.magPower);
        }
        for (std::size_t m = 0; m < mels; ++m) {
            const auto [first, last] = bandSpans_[m];
            const float* weights = filterBank_[m].data();
            float energy = 0.0f;
            for (int k = first; k < last; ++k) energy += weights[k] * spectrum[static_cast<std::size_t>(k)];
            // The guard is added before the logarithm so that a silent band gives the log of the
            // guard rather than of zero.
            output.mel[m][t] = std::log(energy + config_.logZeroGuard);
        }
    }
    // Frames from `valid` on stay zero: they are never computed, as they are zeroed anyway.

    if (valid > 1) {
        // Each band is shifted and scaled by its own mean and deviation over the valid frames
        // only, so the trailing zeros do not skew them. The deviation divides by valid − 1, hence
        // at least two frames are needed; a single frame keeps its raw log values. With a
        // negligible epsilon, 1, 2, 3 becomes −1, 0, 1.
        for (auto& row : output.mel) {
            double sum = 0;
            for (std::size_t t = 0; t < valid; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0;
            for (std::size_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
            double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0;
            // Epsilon keeps a constant band from dividing by zero; if it is configured as 0, the
            // check below writes zeros instead.
            const double divisor = static_cast<double>(config_.cmvnEpsilon) + deviation;
            for (std::size_t t = 0; t < valid; ++t)
                row[t] = divisor == 0 ? 0.0f : static_cast<float>((row[t] - mean) / divisor);
        }
    }
    return output;
}

// Cuts or zero-fills at the end of each row and lowers the valid count to match: 101 columns with
// 100 valid, fitted to 80, return 80 and 80. The first row's length decides for all, so rows must
// be equally long. A negative target counts as 0, and an empty spectrogram comes back with count
// 0.
std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                    int validFrames, int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const auto fixed = static_cast<std::size_t>(std::max(fixedFrames, 0));
    if (mel.front().size() != fixed)
        for (auto& row : mel) row.resize(fixed, 0.0f);
    return {std::move(mel), std::min(static_cast<int>(fixed), validFrames)};
}

}  // namespace vocalith
