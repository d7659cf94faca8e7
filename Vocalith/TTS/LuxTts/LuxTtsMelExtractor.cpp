/*
 * Turns audio into log-mel frames. extract() pads the signal, then for each hop windows a frame,
 * takes its spectrum, weights the magnitudes into mel bands and takes the logarithm. The window
 * and the filterbank are built once and shared by all extractors, while the transform setup
 * belongs to one extractor and is used under its mutex.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"

#include "Vocalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/accel/VForce.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

// The float just below 2π, as the model's training front end computes its window.
constexpr float kLuxMelTwoPi = 6.283185f;

// The 2595 / 700 mel formula, on which 1000 Hz lies at about 1000 mel; luxMelToHz() is its exact
// inverse, and the two must change together.
double luxHzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double luxMelToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Divides by nFFT rather than nFFT - 1, which makes the Hann window periodic: it starts at zero
// but does not end there.
std::vector<float> luxMakeWindow() {
    std::vector<float> window(LuxTtsMelExtractor::nFFT);
    for (int i = 0; i < LuxTtsMelExtractor::nFFT; ++i)
        window[static_cast<std::size_t>(i)] =
            (1.0f - std::cos(static_cast<float>(i) * kLuxMelTwoPi / static_cast<float>(LuxTtsMelExtractor::nFFT))) *
            0.5f;
    return window;
}

// In double, stored as float: the triangles are narrow at the low end, where float edges would move
// the weights visibly.
std::vector<float> luxMakeFilterbank() {
    constexpr int mels = LuxTtsMelExtractor::nMels;
    constexpr int bins = LuxTtsMelExtractor::binCount;
    const double nyquist = LuxTtsMelExtractor::sampleRate / 2.0;
    const double melTop = luxHzToMel(nyquist);
    // Two more edges than bands: band m rises from edge m, peaks at m + 1 and ends at m + 2, so
    // neighbours overlap.
    std::vector<double> edges(mels + 2);
    for (int i = 0; i < mels + 2; ++i) edges[static_cast<std::size_t>(i)] = luxMelToHz(melTop * i / (mels + 1));
    std::vector<float> bank(static_cast<std::size_t>(mels) * bins, 0.0f);
    for (int m = 0; m < mels; ++m) {
        const double lower = edges[static_cast<std::size_t>(m)];
        const double centre = edges[static_cast<std::size_t>(m) + 1];
        const double upper = edges[static_cast<std::size_t>(m) + 2];
        for (int k = 0; k < bins; ++k) {
            const double f = nyquist * k / (bins - 1);
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            // The lower slope wins and negatives become zero. With edges 100, 200 and 300, 150 Hz
            // gives min(0.5, 1.5) = 0.5, and 350 Hz gives -0.5, hence 0.
            bank[static_cast<std::size_t>(m) * bins + static_cast<std::size_t>(k)] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)));
        }
    }
    return bank;
}

}  // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor()
    : fftSetup_(platform::vdsp::RealDFTSetup::createForward(static_cast<std::size_t>(nFFT))) {
    // Builds the shared tables now, so the first extract() does not bear the cost.
    hannWindow();
    melFilterbankFlat();
}

LuxTtsMelExtractor::~LuxTtsMelExtractor() = default;

const std::vector<float>& LuxTtsMelExtractor::hannWindow() {
    static const std::vector<float> window = luxMakeWindow();
    return window;
}

const std::vector<float>& LuxTtsMelExtractor::melFilterbankFlat() {
    static const std::vector<float> bank = luxMakeFilterbank();
    return bank;
}

// Rounds to the nearest whole hop. For a hop of 256, 127 samples give 0 frames, 128 to 383 give 1,
// and 384 give 2.
std::int64_t LuxTtsMelExtractor::frameCount(std::int64_t sampleCount) {
    if (sampleCount < hop / 2) return 0;
    return (sampleCount + hop / 2) / hop;
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) const {
    const auto frames = static_cast<std::size_t>(frameCount(static_cast<std::int64_t>(audio.size())));
    if (frames == 0 || !fftSetup_) return {};
    // Half a transform of padding centres frame t on sample t * hop and keeps the last frame's
    // read inside the buffer.
    const std::vector<float> padded =
        StyleTTS2MelExtractor::reflectPad(std::vector<float>(audio.begin(), audio.end()), nFFT / 2);
    const std::vector<float>& window = hannWindow();
    const std::vector<float>& bank = melFilterbankFlat();
    std::vector<float> frame(nFFT), re(binCount), im(binCount), reSquared(binCount), imSquared(binCount);
    std::vector<std::vector<float>> result;
    result.reserve(frames);
    // Concurrent calls share fftSetup_; the work buffers are local to each call.
    std::lock_guard lock(transformMutex_);
    for (std::size_t t = 0; t < frames; ++t) {
        platform::vdsp::vmul(padded.data() + t * hop, window.data(), frame.data(), nFFT);
        fftSetup_->execute(frame.data(), re.data(), im.data());
        platform::vdsp::vsq(re.data(), reSquared.data(), binCount);
        platform::vdsp::vsq(im.data(), imSquared.data(), binCount);
        platform::vdsp::vadd(reSquared.data(), imSquared.data(), reSquared.data(), binCount);
        // The bank weights magnitudes, not powers, hence the root.
        platform::vforce::vvsqrtf(reSquared.data(), reSquared.data(), binCount);
        std::vector<float> row(nMels);
        platform::blas::cblas_sgemv(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans, nMels,
                                    binCount, 1.0f, bank.data(), binCount, reSquared.data(), 1, 0.0f, row.data(), 1);
        // fmax keeps the floor for a NaN too, so no NaN leaves the extractor.
        for (float& value : row) value = std::fmax(value, LuxTtsConstants::logMelFloor);
        // Must follow the floor, or a silent band would give minus infinity.
        platform::vforce::vvlogf(row.data(), row.data(), nMels);
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace vocalith
