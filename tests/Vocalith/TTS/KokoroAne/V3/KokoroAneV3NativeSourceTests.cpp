/*
 * Checks the path from an F0 curve to a waveform of 300 samples per frame, and from a waveform to
 * a spectrum of 11 magnitude rows followed by 11 phase rows. Seeded parameters go both to the
 * class and to a plain scalar formula, so the expected numbers come from the same weights. The
 * spectrum is checked with a basis that hands samples straight back, which makes framing and edge
 * extension visible. The last test loads parameters from JSON and sorts the failures by exception
 * type and message.
 */
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Error.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>

namespace vocalith {
namespace {

using Source = KokoroAneV3NativeSource;

// One generator feeds the draws in a fixed order, so a seed gives the same parameters on each call
// within a build. The sizes are 9 harmonic weights and two bases of 220 values, read as 11 rows of
// 20 taps. Reordering the draws changes the values behind each seed.
Source::Parameters nativeParameters(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    Source::Parameters p;
    for (int i = 0; i < 9; ++i) p.linearWeights.push_back(value(random));
    p.linearBias = value(random) * 0.1f;
    for (int i = 0; i < 220; ++i) p.realBasis.push_back(value(random));
    for (int i = 0; i < 220; ++i) p.imagBasis.push_back(value(random));
    return p;
}

// The formula written out sample by sample, in the same float order, with no shared code.
std::vector<float> nativeReferenceWaveform(const Source::Parameters& p, const std::vector<float>& f0) {
    const std::size_t m = f0.size();
    std::vector<float> out(m * 300);
    for (std::size_t n = 0; n < out.size(); ++n) {
        float acc = p.linearBias;
        // Maps a sample to a frame position measured from frame centres. Sample 0 gives about
        // -0.498 and clamps to 0, while sample 450 gives 450.5 / 300 - 0.5, about 1.002, so i is 1
        // and u about 0.002.
        float pos = (float(n) + 0.5f) * 0.0033333334f - 0.5f;
        pos = std::clamp(pos, 0.0f, float(m - 1));
        const std::size_t i = std::size_t(pos);
        const std::size_t i2 = std::min(i + 1, m - 1);
        const float u = pos - float(i);
        // Voicing follows the frame that holds the sample, not the interpolation index. Sample 300
        // lies in frame 1 although its position is about 0.502 and i is still 0.
        const std::size_t frame = n / 300;
        for (int h = 1; h <= 9; ++h) {
            // The running sum of cycles is kept in double and narrowed to float just for the
            // phase. Summing in float would round differently on long curves.
            double c = 0;
            float pi = 0, pi2 = 0;
            for (std::size_t j = 0; j <= i2; ++j) {
                const float x = (f0[j] * float(h)) / 24000.0f;
                float r = 0;
                // Adding x 300 times and dividing by 300 is not the same as using x: each float
                // addition rounds, and the comparison depends on that rounding.
                for (int k = 0; k < 300; ++k) r += x;
                c += double(r / 300.0f);
                const float phase = (float(c) * 6.283185f) * 300.0f;
                // At the last frame i2 equals i, so both phases are taken in the same pass and the
                // interpolation has no neighbour beyond the end.
                if (j == i) pi = phase;
                if (j == i2) pi2 = phase;
            }
            const float v = f0[frame] > 10.0f ? 1.0f : 0.0f;
            // A voiced frame gives 0.003 * 0.01 = 0.00003 and an unvoiced one about 0.00033. The
            // sine term below is multiplied by v, so it vanishes when unvoiced.
            const float a = (v * 0.003f + (1 - v) * 0.033333335f) * 0.01f;
            const float s = std::sin((1 - u) * pi + u * pi2);
            acc += p.linearWeights[std::size_t(h - 1)] * (a + (s * 0.1f) * v);
        }
        out[n] = std::tanh(acc);
    }
    return out;
}

// Returns the message of a KokoroAneV3Error, or "" when nothing was thrown. Another exception type
// is not caught here and fails the calling test.
std::string nativeError(const std::function<void()>& run) {
    try {
        run();
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::invalidInput);
        return error.what();
    }
    return "";
}

TEST(KokoroAneV3NativeSourceTests, PitchBoundsAndLengths) {
    const Source source(nativeParameters(1));
    const std::string bad = "Expected 1...4000 finite F0 frames";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> f0;
        std::string error;
    };
    // 4001 frames is one past the limit, and the NaN sits after a valid frame so that checking
    // just the first value would miss it.
    const std::vector<Case> cases{
        {{}, bad}, {std::vector<float>(4001, 100), bad}, {{100, nan}, bad}, {{inf}, bad}, {{100}, ""}};
    for (const Case& c : cases) EXPECT_EQ(nativeError([&] { source.waveform(c.f0); }), c.error) << c.f0.size();

    const std::vector<float> one = source.waveform(std::vector<float>{220});
    ASSERT_EQ(one.size(), 300u);
    // 300 samples at a hop of 5 give 300 / 5 + 1 = 61 columns, with 22 rows for magnitudes and
    // phases together.
    EXPECT_EQ(source.spectrum(one).size(), 22u * 61);
    EXPECT_EQ(source.waveform(std::vector<float>(4000, 150)).size(), 1'200'000u);
    // M = 1: the position clamps to 0, so every sample is the same.
    for (float sample : one) EXPECT_EQ(sample, one[0]);
}

TEST(KokoroAneV3NativeSourceTests, VoicingAndTheUnvoicedConstant) {
    const Source::Parameters p = nativeParameters(2);
    const Source source(p);
    // With v = 0 the sine term adds zero, leaving the bias plus nine weighted constants. The sum
    // runs in harmonic order and multiplies the two constants first, because the comparisons below
    // are exact.
    float acc = p.linearBias;
    for (int h = 0; h < 9; ++h) acc += p.linearWeights[std::size_t(h)] * (0.033333335f * 0.01f);
    const std::vector<float> silent = source.waveform(std::vector<float>(7, 0));
    for (float sample : silent) ASSERT_EQ(sample, std::tanh(acc));
    // Exactly 10 is unvoiced; just above is voiced.
    const std::vector<float> ten = source.waveform(std::vector<float>(3, 10.0f));
    for (float sample : ten) ASSERT_EQ(sample, std::tanh(acc));
    const std::vector<float> above = source.waveform(std::vector<float>(3, 10.001f));
    // Sample 450 is the middle of the 900 samples. It must leave the unvoiced constant, which
    // shows that the threshold was crossed.
    EXPECT_NE(above[450], std::tanh(acc));
    EXPECT_EQ(above, nativeReferenceWaveform(p, std::vector<float>(3, 10.001f)));
}

TEST(KokoroAneV3NativeSourceTests, RandomCurvesMatchTheScalarFormula) {
    const Source::Parameters p = nativeParameters(3);
    const Source source(p);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> pitch(0, 400);
    // One frame has no neighbour to interpolate with, and two frames have a single transition. The
    // longer curves accumulate phase over more steps.
    for (const std::size_t frames : {1u, 2u, 5u, 23u}) {
        std::vector<float> f0(frames);
        for (float& f : f0) f = pitch(random);
        // Forces an unvoiced start. The one-frame curve is therefore wholly unvoiced, and in
        // longer curves the phase still has to run on correctly from a frame of zero pitch.
        f0[0] = 0;
        const std::vector<float> got = source.waveform(f0);
        const std::vector<float> want = nativeReferenceWaveform(p, f0);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t n = 0; n < got.size(); ++n) ASSERT_NEAR(got[n], want[n], 1e-5) << frames << " " << n;
        // A second call must repeat the first bit for bit, so no phase may carry over between
        // calls.
        EXPECT_EQ(source.waveform(f0), got);
    }
}

TEST(KokoroAneV3NativeSourceTests, SpectrumFramesEdgesAndPhases) {
    // Unit-vector basis rows: real row b picks tap b, imaginary row b picks tap 10 + b, so the
    // analysis reads the edge-extended samples back.
    Source::Parameters p = nativeParameters(4);
    std::fill(p.realBasis.begin(), p.realBasis.end(), 0.0f);
    std::fill(p.imagBasis.begin(), p.imagBasis.end(), 0.0f);
    for (int b = 0; b < 11; ++b) {
        // A basis is stored row by row with 20 taps per row, so row b starts at b * 20 and this
        // sets its tap b.
        p.realBasis[std::size_t(b * 20 + b)] = 1;
        // Row 10 would need tap 20, which is outside its 20 taps, so that row stays zero.
        if (b + 10 < 20) p.imagBasis[std::size_t(b * 20 + 10 + b)] = 1;
    }
    const Source source(p);
    const std::vector<float> wave{0.5f, -0.25f, 0.75f, -1.0f, 0.125f, 0.3f, -0.6f};
    const std::vector<float> out = source.spectrum(wave);
    const std::size_t frames = wave.size() / 5 + 1;
    ASSERT_EQ(out.size(), 22 * frames);
    // Index into the waveform with ten copies of the first sample in front and the last sample
    // repeated behind. With 7 samples, index 9 is still the first, 10 is wave[0], 16 is wave[6],
    // and 17 onwards repeats wave[6].
    auto extended = [&](std::size_t at) {
        if (at < 10) return wave.front();
        if (at - 10 >= wave.size()) return wave.back();
        return wave[at - 10];
    };
    for (std::size_t k = 0; k < frames; ++k)
        for (std::size_t b = 0; b < 11; ++b) {
            const float re = extended(b + 5 * k);
            // Imaginary row 0 does pick tap 10, yet zero is expected for it: the two edge bins are
            // treated as purely real whatever their basis says.
            const float im = (b == 0 || b == 10) ? 0.0f : extended(10 + b + 5 * k);
            // Values are laid out by bin, then by time. The small term under the root keeps the
            // magnitude above zero for a silent bin.
            EXPECT_EQ(out[b * frames + k], std::sqrt((re * re + im * im) + 1e-14f)) << b << " " << k;
            EXPECT_EQ(out[(11 + b) * frames + k], std::atan2(im, re)) << b << " " << k;
        }
    // The edge bins' phases are 0 or π.
    for (std::size_t k = 0; k < frames; ++k) {
        EXPECT_EQ(out[11 * frames + k], wave.front() < 0 ? std::atan2(0.0f, -1.0f) : 0.0f);
        EXPECT_EQ(out[21 * frames + k], std::atan2(0.0f, extended(10 + 5 * k)));
    }
    struct Case {
        std::size_t length;
        std::size_t frames;
    };
    // The count is length / 5 + 1 in integer division: 4 samples give one column, 5 give two and
    // 10 give three.
    for (const Case c : {Case{1, 1}, Case{4, 1}, Case{5, 2}, Case{9, 2}, Case{10, 3}})
        EXPECT_EQ(source.spectrum(std::vector<float>(c.length, 0.1f)).size(), 22 * c.frames) << c.length;
    // Silence leaves only the floor under the root; its phases are all 0.
    const std::vector<float> silent = source.spectrum(std::vector<float>(12, 0.0f));
    // 12 samples give 12 / 5 + 1 = 3 columns, so the first 33 values are magnitudes and the other
    // 33 phases.
    for (std::size_t i = 0; i < 11 * 3; ++i) ASSERT_EQ(silent[i], std::sqrt(1e-14f)) << i;
    for (std::size_t i = 11 * 3; i < silent.size(); ++i) ASSERT_EQ(silent[i], 0.0f) << i;
    const std::string bad = "Expected finite nonempty waveform";
    EXPECT_EQ(nativeError([&] { source.spectrum({}); }), bad);
    EXPECT_EQ(nativeError([&] {
                  source.spectrum(std::vector<float>{0, std::numeric_limits<float>::infinity()});
              }),
              bad);
}

TEST(KokoroAneV3NativeSourceTests, ParameterFiles) {
    const harness::TempFolder folder;
    auto good = [] {
        const Source::Parameters p = nativeParameters(5);
        return nlohmann::json{{"linear_weights", p.linearWeights},
                              {"linear_bias", p.linearBias},
                              {"real_basis", p.realBasis},
                              {"imag_basis", p.imagBasis},
                              {"extra", "ignored"}};
    };
    // Each call edits a newly built valid document, so a case differs from a loadable file by its
    // one change.
    auto changed = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json j = good();
        change(j);
        return j.dump();
    };
    // Both invalid and refused arrive as KokoroAneV3Error with the same case and are told apart by
    // message. Decoding stands for an exception from the JSON library passed through.
    enum class Outcome { loads, invalid, decoding, refused };
    struct Case {
        const char* name;
        std::string text;
        Outcome outcome;
        std::string refusal = "";  // what the message names after the file, when refused
    };
    // 1e39 is a valid JSON number but exceeds the float maximum of about 3.4e38, so it fails as a
    // value and not as decoding. The padded text is valid JSON whose added spaces alone reach 1
    // MiB. The nested text is balanced and about 200 KB, so depth is what stops it, not size.
    const std::vector<Case> cases{
        {"good with extra key", good().dump(), Outcome::loads},
        {"8 weights", changed([](auto& j) { j["linear_weights"].erase(0); }), Outcome::invalid},
        {"221 real", changed([](auto& j) { j["real_basis"].push_back(0); }), Outcome::invalid},
        {"219 imaginary", changed([](auto& j) { j["imag_basis"].erase(0); }), Outcome::invalid},
        {"1e39 weight", changed([](auto& j) { j["linear_weights"][3] = 1e39; }), Outcome::invalid},
        {"1e39 bias", changed([](auto& j) { j["linear_bias"] = 1e39; }), Outcome::invalid},
        {"no bias", changed([](auto& j) { j.erase("linear_bias"); }), Outcome::decoding},
        {"bias as text", changed([](auto& j) { j["linear_bias"] = "0.1"; }), Outcome::decoding},
        {"basis value as text", changed([](auto& j) { j["real_basis"][0] = "0"; }), Outcome::decoding},
        {"not json", "{", Outcome::decoding},
        // Refused by the caps of a metadata file, naming the file and the cap.
        {"over the cap", good().dump() + std::string(1 << 20, ' '), Outcome::refused,
         " is larger than the 1 MiB cap of a model metadata file"},
        {"deep nesting", std::string(100'000, '[') + std::string(100'000, ']'), Outcome::refused,
         " nests deeper than the 32 levels allowed in a model metadata file"},
    };
    for (const Case& c : cases) {
        const auto path = folder.path() / "native-source.json";
        folder.write("native-source.json", c.text);
        Outcome outcome = Outcome::loads;
        try {
            Source{path};
        } catch (const KokoroAneV3Error& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::invalidInput) << c.name;
            const std::string message = error.what();
            // The bare sentence means bad values. A longer one must then match exactly, including
            // the path and the cap that was hit.
            outcome = message == "Invalid native source parameters" ? Outcome::invalid : Outcome::refused;
            if (outcome == Outcome::refused) {
                EXPECT_EQ(message, "Invalid native source parameters: " + path.string() + c.refusal);
            }
        } catch (const nlohmann::json::exception&) {
            outcome = Outcome::decoding;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    // Trouble with the file itself keeps its filesystem type and is not turned into a
    // KokoroAneV3Error.
    EXPECT_THROW(Source{folder.path() / "missing.json"}, std::filesystem::filesystem_error);
    EXPECT_THROW(Source{std::filesystem::path("/dev/zero")}, std::filesystem::filesystem_error);
    // A pipe or a link to an endless device under the file's name is refused before it is opened.
    ASSERT_EQ(mkfifo((folder.path() / "pipe.json").c_str(), 0600), 0);
    // Opening a pipe for reading waits for a writer, and none exists here, so code that opened it
    // first would hang the test.
    EXPECT_THROW(Source{folder.path() / "pipe.json"}, std::filesystem::filesystem_error);
    std::filesystem::create_symlink("/dev/zero", folder.path() / "zero.json");
    EXPECT_THROW(Source{folder.path() / "zero.json"}, std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vocalith
