#include "Vocalith/ASR/LFM3Audio/LFM3AudioConfig.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <stdexcept>

using namespace vocalith;
namespace cfg = vocalith::LFM3AudioConfig;

TEST(LFM3AudioPrompts, AreTheChatTemplateByteForByte) {
    const struct {
        std::string actual;
        std::string expected;
    } cases[] = {
        {cfg::asrPrompt(std::nullopt).prefix,
         "<|startoftext|><|im_start|>system\nPerform ASR.<|im_end|>\n<|im_start|>user\n"},
        {cfg::asrPrompt("English").prefix,
         "<|startoftext|><|im_start|>system\nPerform ASR in English.<|im_end|>\n<|im_start|>user\n"},
        {cfg::asrPrompt(std::nullopt).suffix, "<|im_end|>\n<|im_start|>assistant\n"},
        {cfg::asrPrompt("Deutsch").suffix, "<|im_end|>\n<|im_start|>assistant\n"},
        {cfg::liveAsrPrompt(),
         "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n"},
        {cfg::ttsPrompt("Hello there.", "English", "female"),
         "<|startoftext|><|im_start|>system\nPerform TTS in English using a female voice.<|im_end|>\n"
         "<|im_start|>user\nHello there.<|im_end|>\n<|im_start|>assistant\n<|audio_start|>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(LFM3AudioBackends, FollowTheirRawValuesOnly) {
    const struct {
        const char* raw;
        std::optional<LFM3AudioBackend> backend;
    } cases[] = {{"coreml", LFM3AudioBackend::coreML},
                 {"coreai", LFM3AudioBackend::coreAI},
                 {"CoreML", std::nullopt},
                 {"coreAI", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(lfm3AudioBackend(c.raw), c.backend) << c.raw;
    EXPECT_EQ(rawValue(LFM3AudioBackend::coreML), "coreml");
    EXPECT_EQ(rawValue(LFM3AudioBackend::coreAI), "coreai");
}

TEST(LFM3AudioFreeDisk, ReadsTheCachesVolumeOrTheProbe) {
    harness::TempFolder folder("lfm3-disk");
    // A caches folder that does not exist yet is measured on its nearest existing parent.
    harness::ScopedEnvironmentVariable caches("XDG_CACHE_HOME", (folder / "not/yet/there").string());
    const std::optional<std::int64_t> free = cfg::freeDiskBytes();
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);

    cfg::setFreeDiskProbe([] { return std::optional<std::int64_t>(29'999'999'999); });
    EXPECT_EQ(cfg::freeDiskBytes(), 29'999'999'999);
    cfg::setFreeDiskProbe([] { return std::optional<std::int64_t>(); });
    EXPECT_EQ(cfg::freeDiskBytes(), std::nullopt);
    cfg::setFreeDiskProbe({});
    EXPECT_TRUE(cfg::freeDiskBytes().has_value());
}

namespace {

// Where each segment after the first begins.
std::vector<std::size_t> lfmCuts(const std::vector<std::span<const float>>& segments, std::span<const float> all) {
    std::vector<std::size_t> cuts;
    std::size_t expectedStart = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].data(), all.data() + expectedStart) << "segments must be contiguous";
        if (i > 0) cuts.push_back(expectedStart);
        expectedStart += segments[i].size();
    }
    EXPECT_EQ(expectedStart, all.size()) << "segments must cover the input";
    return cuts;
}

std::vector<std::span<const float>> lfmSplitForTranscription(std::span<const float> samples) {
    return cfg::splitLongAudio(samples, 30, 40, 5, 16000);
}

// Samples of magnitude 1 with random signs: every window of 320 samples has the energy 320, so a
// stretch of zeros decides where the quietest window is, and equal windows go to the earliest.
std::vector<float> lfmUnitNoise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<float> samples(count);
    for (float& s : samples) s = (random() & 1) ? 1.0f : -1.0f;
    return samples;
}

// The split computed directly: every window's energy summed on its own, not rolled.
std::vector<std::size_t> lfmReferenceCuts(std::span<const float> x, std::int64_t single, std::int64_t limit,
                                          std::int64_t win, std::int64_t radius) {
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<std::size_t> cuts;
    if (n <= single || n <= limit) return cuts;
    std::int64_t start = 0;
    while (true) {
        const std::int64_t target = start + limit;
        double best = std::numeric_limits<double>::infinity();
        std::int64_t at = -1;
        for (std::int64_t s = target - radius; s <= target - win; ++s) {
            double e = 0;
            for (std::int64_t k = s; k < s + win; ++k) {
                const float square = x[k] * x[k];  // squares in single precision, sums in double
                e += square;
            }
            if (e < best) best = e, at = s;
        }
        const std::int64_t cut = at + win / 2;
        cuts.push_back(static_cast<std::size_t>(cut));
        if (n - cut <= limit) break;
        start = cut;
    }
    return cuts;
}

}  // namespace

TEST(LFM3AudioSplit, KeepsShortRecordingsWhole) {
    const std::vector<float> empty;
    const auto none = lfmSplitForTranscription(empty);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].empty());

    const std::vector<float> fortySeconds = lfmUnitNoise(640'000, 1);
    const auto whole = lfmSplitForTranscription(fortySeconds);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].size(), 640'000u);
}

TEST(LFM3AudioSplit, CutsInTheMiddleOfTheQuietestWindowOfTheSearchSpan) {
    // 640,001 samples: the search runs over windows starting at 400,000 ... 479,680.
    const struct {
        std::size_t quietFrom;
        std::size_t quietLength;
        std::size_t cut;
    } cases[] = {
        {450'000, 320, 450'160},  // a silent window inside the span
        {399'700, 320, 400'160},  // only its tail reaches the span: the first window holds 20 zeros
        {479'681, 320, 479'840},  // the last window holds 319 zeros; one further would hold 320
        {300'000, 320, 400'160},  // silence before the span is not seen: every window ties, the earliest wins
        {440'000, 100, 440'000 - 220 + 160},  // a shorter silence: the earliest window holding all of it
    };
    for (const auto& c : cases) {
        std::vector<float> samples = lfmUnitNoise(640'001, 7);
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(c.quietFrom), c.quietLength, 0.0f);
        const auto segments = lfmSplitForTranscription(samples);
        ASSERT_EQ(segments.size(), 2u) << c.quietFrom;
        EXPECT_EQ(lfmCuts(segments, samples), std::vector<std::size_t>{c.cut}) << c.quietFrom;
    }
}

TEST(LFM3AudioSplit, SilenceIsCutTwentyFiveSecondsAndTenMillisecondsAfterEachStart) {
    const std::vector<float> silence(1'200'000, 0.0f);
    const auto segments = lfmSplitForTranscription(silence);
    EXPECT_EQ(lfmCuts(segments, silence), (std::vector<std::size_t>{400'160, 800'320}));
}

TEST(LFM3AudioSplit, AgreesWithADirectWindowSearchOnRandomRecordings) {
    std::mt19937 random(93);
    std::normal_distribution<float> gaussian;
    // 1 kHz: 20-sample windows, 3 s segments, 4 s single pass, 1 s search.
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = 4'001 + random() % 16'000;
        std::vector<float> samples(n);
        float loudness = 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 97 == 0) loudness = 0.01f + static_cast<float>(random() % 1000) / 250.0f;
            samples[i] = loudness * gaussian(random);
        }
        const auto segments = cfg::splitLongAudio(samples, 3, 4, 1, 1000);
        EXPECT_EQ(lfmCuts(segments, samples), lfmReferenceCuts(samples, 4000, 3000, 20, 1000)) << "trial " << trial;
    }
}

TEST(LFM3AudioSplit, RefusesArgumentsThatCannotSplit) {
    const std::vector<float> samples(100, 0.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double maxSegment, singlePass, search;
        int rate;
    } cases[] = {
        {30, 40, 5, 0},      {30, 40, 5, -16000}, {-1, 40, 5, 16000},    {30, -1, 5, 16000},
        {30, 40, -5, 16000}, {nan, 40, 5, 16000}, {30, nan, 5, 16000},   {30, 40, nan, 16000},
        {inf, 40, 5, 16000}, {30, inf, 5, 16000}, {30, 40, 0.01, 16000},  // the search is shorter than one window
        {30, 40, 31, 16000},  // the search reaches back past the segment start
        {30, 40, 5, 49},      // a 20 ms window of no sample
    };
    for (const auto& c : cases)
        EXPECT_THROW(cfg::splitLongAudio(samples, c.maxSegment, c.singlePass, c.search, c.rate), std::invalid_argument)
            << c.maxSegment << " " << c.singlePass << " " << c.search << " " << c.rate;
}

TEST(LFM3AudioSplit, EveryCutMovesOnAtLowRatesAndFullSearch) {
    // 60 Hz: a window of one sample, half a window of none, and a search as long as the segment:
    // the quietest window of silence is the one at the segment start.
    const auto outcome = testsupport::runInChild(
        [] {
            const std::vector<float> silence(200, 0.0f);
            const auto segments = cfg::splitLongAudio(silence, 1, 0, 1, 60);
            std::size_t covered = 0;
            for (const auto& segment : segments) {
                if (segment.empty()) return 1;
                covered += segment.size();
            }
            return covered == silence.size() && segments.back().size() <= 60 ? 0 : 2;
        },
        {.residentGrowthBytes = std::int64_t{256} << 20, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}
