/*
 * Tests the mel spectrogram that describes reference audio to the style encoder, first in parts
 * and then as a whole. Audio is mirrored at both ends by half a transform, cut into windowed
 * frames of 2048 samples every 300, turned into a power spectrum, gathered into 80 bands, and put
 * through a logarithm and a fixed normalization. The result is stored band by band, so band b of
 * frame i sits at b * frames + i. The last test repeats the chain in double precision with none of
 * the extractor's code.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using vocalith::StyleTTS2MelExtractor;

TEST(StyleTTS2MelTests, FrameCounts) {
    const auto extractor = StyleTTS2MelExtractor::makeDefault();
    // The padding of 1024 on each side cancels the frame length of 2048, which leaves samples /
    // 300 + 1 with integer division: 299 gives 1, 300 gives 2 and 24000 gives 81. Empty audio
    // still yields one frame.
    for (const auto& [samples, frames] : std::vector<std::pair<std::size_t, int64_t>>{
             {0, 1}, {1, 1}, {299, 1}, {300, 2}, {599, 2}, {600, 3}, {24000, 81}}) {
        const auto mel = extractor->compute(std::vector<float>(samples, 0.25f));
        EXPECT_EQ(mel.frames, frames) << samples;
        EXPECT_EQ(mel.mel.size(), static_cast<std::size_t>(80 * frames)) << samples;
    }
}

TEST(StyleTTS2MelTests, SilenceGivesTheFloor) {
    // ln(1e-5) + 4, divided by 4.
    const auto extractor = StyleTTS2MelExtractor::makeDefault();
    // ln(1e-5) is about -11.513; adding 4 and dividing by 4 gives -1.878. Without that small
    // constant, silence would reach the logarithm as 0 and come out as minus infinity. The length
    // 0 takes the same path, since its padding is zeros.
    for (const std::size_t samples : {0, 1000}) {
        const auto mel = extractor->compute(std::vector<float>(samples, 0.0f));
        for (const float value : mel.mel) ASSERT_NEAR(value, -1.8782314f, 1e-5f) << samples;
    }
}

TEST(StyleTTS2MelTests, NonFiniteSamplesStayInTheirFrames) {
    const auto extractor = StyleTTS2MelExtractor::makeDefault();
    std::vector<float> audio(24000, 0.1f);
    audio[3000] = std::numeric_limits<float>::quiet_NaN();
    audio[20000] = std::numeric_limits<float>::infinity();
    const auto mel = extractor->compute(audio);
    ASSERT_EQ(mel.frames, 81);
    // Frame 40 covers samples 10976 to 13023 (after 1024 of padding): clear of both.
    for (int band = 0; band < 80; ++band) EXPECT_TRUE(std::isfinite(mel.mel[band * 81 + 40])) << band;
    // Frame 10 starts at sample 10 * 300 - 1024 = 1976, so the NaN at 3000 meets window position
    // 1024, where the weight is 1. The transform then spreads it over the bins, and band 10
    // becomes NaN too.
    EXPECT_TRUE(std::isnan(mel.mel[10 * 81 + 10]));
}

TEST(StyleTTS2MelTests, ReflectionClampsShortInput) {
    // One sample is repeated over 1024 + 1 + 1024 positions, and empty input becomes zeros, so
    // that there is always a full frame to transform.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({7.0f}, 1024), std::vector<float>(2049, 7.0f));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 3), std::vector<float>(6, 0.0f));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
    // The mirror does not repeat the edge sample; beyond a short input's ends it clamps.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({1, 2, 3, 4, 5}, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 5, 4, 3}));
    // The left side asks for indices 3, 2, 1 and is held at the last one, giving 2, 2, 2. The
    // right side asks for 0, -1, -2 and is held at 0, giving 1, 1, 1.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
}

TEST(StyleTTS2MelTests, WindowAndFilterBank) {
    const auto extractor = StyleTTS2MelExtractor::makeDefault();
    const auto& window = extractor->window();
    ASSERT_EQ(window.size(), 2048u);
    // The 1200-point window is centred in 2048, so it starts at (2048 - 1200) / 2 = 424 and ends
    // at 1623. Position 424 is zero as well because the window curve itself begins at 0.
    for (std::size_t i = 0; i < 2048; ++i) {
        if (i <= 424 || i >= 1624) {
            ASSERT_EQ(window[i], 0.0f) << i;
        }
    }
    EXPECT_GT(window[425], 0.0f);
    EXPECT_GT(window[1623], 0.0f);
    EXPECT_EQ(window[1024], 1.0f);
    // The constant one unit below the float nearest 2π leaves this point just under 0.5.
    EXPECT_EQ(window[724], 0x1.fffffep-2f);
    EXPECT_EQ(extractor->log2N(), 11u);

    // One row per band over 2048 / 2 + 1 = 1025 bins. The triangles are sampled at whole bins, so
    // a peak may miss its tip and stay below 1, but it has to pass 0.5. Bin 0 is the lower edge of
    // the first band and weighs nothing.
    const auto& bank = extractor->melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    for (std::size_t band = 0; band < 80; ++band) {
        const float* row = bank.data() + band * 1025;
        EXPECT_EQ(row[0], 0.0f) << band;
        float peak = 0;
        for (std::size_t j = 0; j < 1025; ++j) {
            ASSERT_GE(row[j], 0.0f);
            peak = std::max(peak, row[j]);
        }
        EXPECT_GT(peak, 0.5f) << band;
        EXPECT_LE(peak, 1.0f) << band;
    }
    // The last band's upper edge is bin 1024 (8000 Hz at 16 kHz): it reaches up to just below it.
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);
    // The edge passes through the mel scale and back, so it may land slightly off 8000 Hz; hence
    // the tolerance.
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-3f);

    // Collapsed edges give 0 instead of a division by zero.
    const auto dense = StyleTTS2MelExtractor::htkMelFilterbank(400, 16, 16000);
    for (const float weight : dense) ASSERT_TRUE(std::isfinite(weight));
}

TEST(StyleTTS2MelTests, ArgumentsAreChecked) {
    // Each call breaks one rule: a positive transform length, a window no longer than the
    // transform, a positive hop and a band count that is not negative.
    EXPECT_THROW(StyleTTS2MelExtractor(0, 0, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 2049, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 300, -1, 16000, -4, 4, 1e-5f), std::invalid_argument);
    // A length the transform does not take leaves every spectrum zero.
    const StyleTTS2MelExtractor odd(15, 10, 5, 4, 16000, -4, 4, 1e-5f);
    const auto mel = odd.compute(std::vector<float>(50, 1.0f));
    // Half of 15 is 7, so 50 samples are padded to 64, and (64 - 15) / 5 + 1 = 10. An even length
    // would have given 50 / 5 + 1 = 11.
    EXPECT_EQ(mel.frames, 10);
    for (const float value : mel.mel) ASSERT_NEAR(value, -1.8782314f, 1e-5f);
}

// The whole chain against a double-precision reference built from the definitions: the window and
// HTK bank by their formulas, a naive DFT, the power, ln(1e-5 + e), minus -4, over 4.
TEST(StyleTTS2MelTests, ChirpMatchesADoublePrecisionReference) {
    constexpr int n = 2048, win = 1200, hop = 300, mels = 80, bins = n / 2 + 1;
    std::vector<float> audio(2100);
    for (std::size_t t = 0; t < audio.size(); ++t) {
        const double seconds = t / 24000.0;
        // The frequency is the derivative of the phase, 200 + 40000 * seconds, and rises from 200
        // Hz to about 3700 Hz over the 2100 samples, so the energy passes through many bands.
        audio[t] = static_cast<float>(0.5 * std::sin(2 * M_PI * (200.0 * seconds + 0.5 * 40000.0 * seconds * seconds)));
    }
    const auto extractor = StyleTTS2MelExtractor::makeDefault();
    const auto mel = extractor->compute(audio);

    std::vector<double> window(n, 0.0);
    // Kept as the single-precision constant, widened afterwards, because the extractor's window is
    // built from that value.
    const double c = static_cast<double>(6.283185f);
    for (int i = 0; i < win; ++i) window[(n - win) / 2 + i] = 0.5 * (1.0 - std::cos(c * i / win));
    const auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> points(mels + 2);
    // 80 triangles need 82 points, evenly spaced in mel from 0 to 8000 Hz; each band takes three
    // neighbours as its lower edge, peak and upper edge.
    for (int i = 0; i < mels + 2; ++i) points[i] = toHz(toMel(0) + (double(i) / (mels + 1)) * (toMel(8000) - toMel(0)));
    std::vector<double> bank(mels * bins, 0.0);
    for (int b = 0; b < mels; ++b)
        for (int j = 0; j < bins; ++j) {
            const double f = j * 16000.0 / n, lo = points[b], mid = points[b + 1], hi = points[b + 2];
            if (f < lo || f > hi) continue;
            bank[b * bins + j] = std::max(0.0, f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid));
        }
    std::vector<double> padded;
    const int len = static_cast<int>(audio.size());
    // Index 1024 comes first and index 1 last, so the edge sample is not repeated; the right side
    // mirrors from len - 2 in the same way.
    for (int k = 0; k < n / 2; ++k) padded.push_back(audio[std::min(len - 1, n / 2 - k)]);
    padded.insert(padded.end(), audio.begin(), audio.end());
    for (int t = 0; t < n / 2; ++t) padded.push_back(audio[std::max(len - 2 - t, 0)]);
    const int frames = (static_cast<int>(padded.size()) - n) / hop + 1;
    ASSERT_EQ(mel.frames, frames);

    std::vector<double> cosTable(n), sinTable(n);
    for (int k = 0; k < n; ++k) {
        cosTable[k] = std::cos(2 * M_PI * k / n);
        sinTable[k] = std::sin(2 * M_PI * k / n);
    }
    double worst = 0;
    std::vector<double> frame(n), power(bins);
    for (int i = 0; i < frames; ++i) {
        for (int s = 0; s < n; ++s) frame[s] = padded[i * hop + s] * window[s];
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int s = 0; s < n; ++s) {
                // Reducing k * s modulo n lets two tables of n entries serve every angle. The
                // product stays below 1025 * 2048, well within an int.
                const int phase = (k * s) % n;
                re += frame[s] * cosTable[phase];
                im -= frame[s] * sinTable[phase];
            }
            power[k] = re * re + im * im;
        }
        for (int b = 0; b < mels; ++b) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += bank[b * bins + k] * power[k];
            const double expected = (std::log(1e-5 + e) + 4.0) / 4.0;
            worst = std::max(worst, std::abs(expected - mel.mel[static_cast<std::size_t>(b * frames + i)]));
        }
    }
    // The bound is on the normalized scale, so it allows 4 * 0.002 = 0.008 in the natural
    // logarithm of the energy.
    EXPECT_LT(worst, 2e-3);
}

}  // namespace
