/*
 * Turns audio samples into a normalised log-mel spectrogram. The constructor prepares the window,
 * the filter bank and the transform setup, which compute() then reuses for every frame. compute()
 * pads the signal by reflection, windows each frame, takes its power spectrum, weighs that by the
 * bank, and standardises the logarithm. The result is stored band after band, so band b at frame i
 * is at b * frames + i. Concurrent compute() calls take turns at the transform through a mutex.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith {
namespace {

// One unit in the last place below the float nearest to 2π, as the reference front end has it.
constexpr float kMelWindowTwoPi = 6.283185f;

// Refuses sizes the later arithmetic cannot take: nFFT divides the sample rate in the filter bank
// and hopLength divides in compute(), so neither may be zero. winLength and nMels may be zero,
// giving an all-zero window or an empty bank.
int checkedExtractorArguments(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate) {
    if (nFFT <= 0 || winLength < 0 || winLength > nFFT || hopLength <= 0 || nMels < 0 || filterSampleRate <= 0)
        throw std::invalid_argument("StyleTTS2MelExtractor: invalid transform sizes");
    return nFFT;
}

// The HTK mel formula and its inverse: 0 Hz maps to 0 mel, and 700 Hz to 2595 * log10(2), about
// 781 mel.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

// A real transform of nFFT points has nFFT / 2 + 1 distinct bins, so 2048 gives 1025. The std
// argument must not be zero, as compute() divides by it, and logEpsilon must be positive for
// silence to have a finite logarithm.
StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(checkedExtractorArguments(nFFT, winLength, hopLength, nMels, filterSampleRate)),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1),
      log2N_(static_cast<unsigned>(std::lround(std::log2(static_cast<double>(nFFT))))),
      window_(hannWindowPadded(winLength, nFFT)),
      melFilterbankFlat_(htkMelFilterbank(nMels, nFFT, filterSampleRate)),
      fftSetup_(platform::vdsp::RealDFTSetup::createForward(static_cast<std::size_t>(nFFT))) {}

std::unique_ptr<StyleTTS2MelExtractor> StyleTTS2MelExtractor::makeDefault() {
    namespace C = StyleTTS2Constants;
    return std::make_unique<StyleTTS2MelExtractor>(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels,
                                                   C::melFilterSampleRate, C::melLogMean, C::melLogStd,
                                                   C::melLogEpsilon);
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(std::max(nFFT, 0)), 0.0f);
    if (winLength <= 0 || winLength > nFFT) return window;
    // Centres the window in the transform frame and leaves zeros on both sides: a length of 1200
    // in 2048 starts at 424 and ends at 1623.
    const std::size_t offset = static_cast<std::size_t>((nFFT - winLength) / 2);
    const auto w = static_cast<float>(winLength);
    // Dividing by winLength, not winLength - 1, gives the periodic Hann form: a length of 4 yields
    // about 0, 0.5, 1, 0.5.
    for (int i = 0; i < winLength; ++i)
        window[offset + static_cast<std::size_t>(i)] =
            0.5f * (1.0f - std::cos(kMelWindowTwoPi * static_cast<float>(i) / w));
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate) {
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    // One row of bins weights per band, laid end to end, which is the layout compute() relies on
    // when it takes band * bins as a row's start.
    std::vector<float> bank(static_cast<std::size_t>(nMels) * bins, 0.0f);
    const float binWidth = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melLow = hzToMel(0.0f);
    const float melHigh = hzToMel(static_cast<float>(sampleRate) / 2.0f);
    // Neighbouring triangles share edges, so nMels bands need nMels + 2 points: 80 bands use 82,
    // and band b spans points b to b + 2 with its peak at b + 1.
    std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Runs from 0 to 1 inclusive, spacing the points evenly in mel and hence ever wider in
        // hertz.
        const float fraction = static_cast<float>(i) / static_cast<float>(nMels + 1);
        points[i] = melToHz(melLow + fraction * (melHigh - melLow));
    }
    for (std::size_t band = 0; band < static_cast<std::size_t>(nMels); ++band) {
        const float lower = points[band], centre = points[band + 1], upper = points[band + 2];
        float* row = bank.data() + band * bins;
        for (std::size_t j = 0; j < bins; ++j) {
            const float f = static_cast<float>(j) * binWidth;
            if (f < lower || f > upper) continue;
            float weight = 0.0f;
            // With edges at 100, 200 and 400 Hz, a bin at 150 Hz gets 50 / 100 = 0.5 and one at
            // 300 Hz gets 100 / 200 = 0.5. The peak is 1 for every band, with no scaling by width.
            // The zero-width tests avoid dividing by zero when two edges coincide.
            if (f <= centre) {
                const float rise = centre - lower;
                weight = rise > 0.0f ? (f - lower) / rise : 0.0f;
            } else {
                const float fall = upper - centre;
                weight = fall > 0.0f ? (upper - f) / fall : 0.0f;
            }
            row[j] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

// Mirrors the signal around its end samples without repeating them: 1, 2, 3, 4 with a pad of 2
// becomes 3, 2, 1, 2, 3, 4, 3, 2.
std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& x, std::size_t pad) {
    if (pad == 0) return x;
    // Nothing can be mirrored, so zeros stand in; this also keeps n - 1 below from wrapping
    // around.
    if (x.empty()) return std::vector<float>(2 * pad, 0.0f);
    const std::size_t n = x.size();
    std::vector<float> y;
    y.reserve(n + 2 * pad);
    // The clamp serves signals no longer than the pad: with two samples and a pad of 4, the left
    // side repeats the second sample and the right side repeats the first.
    for (std::size_t k = 0; k < pad; ++k) y.push_back(x[std::min(n - 1, pad - k)]);
    y.insert(y.end(), x.begin(), x.end());
    // x[max(n − 2 − t, 0)] without going below zero in unsigned arithmetic.
    for (std::size_t t = 0; t < pad; ++t) y.push_back(x[n >= t + 2 ? n - 2 - t : 0]);
    return y;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
    const std::vector<float> y = reflectPad(audio, static_cast<std::size_t>(nFFT_ / 2));
    const auto n = static_cast<std::size_t>(nFFT_);
    const auto hop = static_cast<std::size_t>(hopLength_);
    Mel result;
    // An odd nFFT with empty audio leaves y one sample short, and the result then has no frames.
    // The test also keeps the unsigned subtraction below from wrapping.
    if (y.size() < n) return result;
    // Counts the frames that fit whole; a shorter tail is dropped. For 24000 samples, nFFT 2048
    // and hop 300, y has 26048 samples and gives 24000 / 300 + 1 = 81 frames.
    const std::size_t frames = (y.size() - n) / hop + 1;
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    result.frames = static_cast<int64_t>(frames);
    result.mel.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

    std::vector<float> frame(n), re(bins, 0.0f), im(bins, 0.0f), power(bins, 0.0f);
    // The transform setup is shared by all callers of this object, whereas the buffers above
    // belong to this call and need no lock.
    std::lock_guard lock(transformMutex_);
    for (std::size_t i = 0; i < frames; ++i) {
        platform::vdsp::vmul(y.data() + i * hop, window_.data(), frame.data(), n);
        if (fftSetup_) fftSetup_->execute(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        for (std::size_t band = 0; band < static_cast<std::size_t>(nMels_); ++band) {
            const float energy = platform::vdsp::dotpr(melFilterbankFlat_.data() + band * bins, power.data(), bins);
            // logEps_ keeps the logarithm finite when a band has no energy. The frame index varies
            // fastest, so one band's values lie next to each other.
            result.mel[band * frames + i] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace vocalith
