/*
 * Checks how chunk probabilities become speech segments, and which segmentation settings are
 * accepted. One test runs audio through the fixture model; the others feed made-up probabilities
 * straight to VadManager, so each boundary can be worked out by hand. Expected ranges are sample
 * positions at 16 kHz, where one chunk is 4,096 samples or 0.256 s. Helpers build the probability
 * runs and the changed configurations, and table-driven cases compare the resulting ranges
 * exactly.
 */
#include "Vocalith/VAD/VadManager.hpp"
#include "tests/Vocalith/VAD/VadFixtures.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

using vadtest::chunksOf;
using vadtest::sileroManager;

// The second field stays false even for high probabilities, so the segments expected below can
// come only from the probability and the thresholds.
std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    for (float p : probabilities) results.push_back(VadResult{p, false, 0, VadState::initial()});
    return results;
}

using SampleSegments = std::vector<std::pair<int64_t, int64_t>>;

// Converting back to whole samples lets the cases compare integers instead of rounded seconds.
SampleSegments samplesOf(const std::vector<VadSegment>& segments) {
    SampleSegments out;
    for (const auto& s : segments) out.emplace_back(s.startSample(16000), s.endSample(16000));
    return out;
}

std::vector<float> repeated(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> out;
    for (const auto& [p, n] : runs) out.insert(out.end(), static_cast<size_t>(n), p);
    return out;
}

// Speech fills chunks 0 and 1 and ends at 8,192; padding of 0.1 s, 1,600 samples, moves the end to
// 9,792, or 0.612 s. The last chunk starts at 32,768 and is padded back to 31,168, or 1.948 s. Its
// end stays at 36,864, because padding cannot pass the end of the audio.
TEST(VadSegmentationTest, EndToEndThroughTheModel) {
    const harness::TempFolder folder("vad-seg");
    const auto manager = sileroManager(folder);
    const auto samples = chunksOf({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f});
    ASSERT_EQ(samples.size(), 36864u);
    const auto segments = manager->segmentSpeech(samples, VadSegmentationConfig{});
    EXPECT_EQ(samplesOf(segments), (SampleSegments{{0, 9792}, {31168, 36864}}));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 0.612);
    EXPECT_DOUBLE_EQ(segments[1].startTime, 1.948);
    EXPECT_DOUBLE_EQ(segments[1].endTime, 2.304);
    // The audio form must cut at the same sample positions as the ranges above, with the end
    // exclusive.
    const auto audio = manager->segmentSpeechAudio(samples, VadSegmentationConfig{});
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0], std::vector<float>(samples.begin(), samples.begin() + 9792));
    EXPECT_EQ(audio[1], std::vector<float>(samples.begin() + 31168, samples.end()));

    const auto one = manager->segmentSpeech(chunksOf({0.9f}), VadSegmentationConfig{});
    EXPECT_EQ(one, (std::vector<VadSegment>{{0.0, 0.256}}));
}

// Starts from the default settings, so a case states only the fields it depends on.
VadSegmentationConfig with(const std::function<void(VadSegmentationConfig&)>& change) {
    VadSegmentationConfig config;
    change(config);
    return config;
}

TEST(VadSegmentationTest, RangesFromProbabilities) {
    const VadManager manager(true, VadConfig{});
    struct Case {
        std::string name;
        std::vector<float> probabilities;
        int64_t total;
        VadSegmentationConfig config;
        SampleSegments expected;
    };
    // Padding of 0.2 s is 3,200 samples on each side, 6,400 together, but the gap is only 4,096.
    // Each side therefore gets half of it, and the segments meet at 4,096 + 2,048 = 6,144 without
    // overlapping.
    const auto zeroSilence = with([](auto& c) {
        c.minSilenceDuration = 0;
        c.speechPadding = 0.2;
    });
    // The speech limit is the maximum less one chunk and twice the padding: 16,000 - 4,096 - 0 =
    // 11,904 samples. Chunk 3, starting at 12,288, is the first beyond it and forces the cut
    // there. That chunk does not open new speech, so the next segment begins at 16,384.
    const auto shortMax = with([](auto& c) {
        c.maxSpeechDuration = 1.0;
        c.speechPadding = 0;
    });
    // The limit is 32,000 - 4,096 = 27,904 samples, first passed by chunk 7 at 28,672. A minimum
    // silence of 10 s keeps the dips from ending speech on their own, so they serve only as places
    // to split.
    const auto equalCandidates = with([](auto& c) {
        c.maxSpeechDuration = 2.0;
        c.speechPadding = 0;
        c.minSilenceDuration = 10;
    });
    // An offset threshold of 0.6, under which the probability dips to 0.5: for two frames, then for one.
    const auto dipCandidates = with([&](auto& c) {
        // The copy has to come first, since it overwrites every field. With a negative threshold
        // set, the onset becomes 0.6 + 0.2 = 0.8, which 0.9 still passes.
        c = equalCandidates;
        c.negativeThreshold = 0.6f;
        c.negativeThresholdOffset = 0.2f;
    });
    // The dips cover samples 4,096 to 12,288 and 16,384 to 20,480, so the longest and the latest
    // are different places to split.
    const auto twoDips = repeated({{0.9f, 1}, {0.5f, 2}, {0.9f, 1}, {0.5f, 1}, {0.9f, 3}});
    const auto infinite = with([](auto& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); });
    // 16,000 samples of speech at most, no padding, no minimum speech, silences that never end speech.
    const auto splitRules = with([](auto& c) {
        // 1.256 s is 20,096 samples; less one chunk of 4,096 that leaves the 16,000.
        c.maxSpeechDuration = 1.256;
        c.speechPadding = 0;
        c.minSpeechDuration = 0;
        c.minSilenceDuration = 10;
    });
    const auto oneChunkCandidates = with([&](auto& c) {
        c = splitRules;
        c.minSilenceAtMaxSpeech = 0.256;
    });
    // The only silence runs from 12,288 to 16,384. The chunk starting at 16,384 is the first past
    // the 16,000-sample limit, so the silence ends just where the split is forced.
    const auto oneDip = repeated({{0.9f, 3}, {0.1f, 1}, {0.9f, 4}});
    // Silence is measured between chunk starts. In the 0.7 case it runs from chunk 1 at 4,096 to
    // chunk 4 at 16,384, which is 12,288 samples and enough for the default 0.75 s, or 12,000; the
    // padded end is 4,096 + 1,600 = 5,696. The dropped speech lasts 2,000 samples, under the
    // default minimum of 0.15 s, or 2,400.
    const std::vector<Case> cases = {
        {"no results", {}, 4096, {}, {}},
        {"no samples", {0.9f}, 0, {}, {}},
        {"gap below twice the padding meets in the middle",
         {0.9f, 0.1f, 0.9f},
         12288,
         zeroSilence,
         {{0, 6144}, {6144, 12288}}},
        {"forced cut without candidates", repeated({{0.9f, 6}}), 24576, shortMax, {{0, 12288}, {16384, 24576}}},
        {"equal candidates split at the earlier",
         repeated({{0.9f, 1}, {0.1f, 1}, {0.9f, 1}, {0.1f, 1}, {0.9f, 4}}),
         32768,
         equalCandidates,
         {{0, 4096}, {8192, 32768}}},
        {"the longer candidate wins",
         repeated({{0.9f, 1}, {0.1f, 1}, {0.9f, 1}, {0.1f, 2}, {0.9f, 3}}),
         32768,
         equalCandidates,
         {{0, 12288}, {20480, 32768}}},
        {"the latest candidate without the longest rule",
         twoDips,
         32768,
         with([&](auto& c) {
             c = dipCandidates;
             c.useMaxPossibleSilenceAtMaxSpeech = false;
         }),
         {{0, 16384}, {20480, 32768}}},
        {"the longest non-qualifying candidate", twoDips, 32768, dipCandidates, {{0, 4096}, {12288, 32768}}},
        {"no split with an infinite maximum", repeated({{0.9f, 200}}), 200 * 4096, infinite, {{0, 200 * 4096}}},
        // 216,704 samples of speech at most: the cut falls on chunk 53, the next speech opens at 54.
        {"default maximum", repeated({{0.9f, 60}}), 60 * 4096, {}, {{0, 218688}, {219584, 245760}}},
        {"0.7 is silence under the default offset 0.70000005",
         repeated({{0.9f, 1}, {0.7f, 4}}),
         20480,
         {},
         {{0, 5696}}},
        {"0.71 is not", repeated({{0.9f, 1}, {0.71f, 4}}), 20480, {}, {{0, 20480}}},
        {"the flush ignores a pending silence", repeated({{0.9f, 1}, {0.1f, 2}}), 12288, {}, {{0, 12288}}},
        {"short speech is dropped", repeated({{0.1f, 1}, {0.9f, 1}}), 4096 + 2000, {}, {}},
        {"speech start clamps to the audio", repeated({{0.9f, 2}}), 5000, {}, {{0, 5000}}},
        // The split silence ends exactly at the chunk that forces the split: speech does not continue from it, and
        // that chunk cannot start the next speech.
        {"a split continues only from a silence ending before the chunk",
         oneDip,
         32768,
         splitRules,
         {{0, 12288}, {20480, 32768}}},
        // A silence exactly as long as minSilenceAtMaxSpeech is no candidate: the cut falls at the chunk.
        {"a candidate is longer than minSilenceAtMaxSpeech",
         oneDip,
         32768,
         oneChunkCandidates,
         {{0, 16384}, {20480, 32768}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(c.probabilities), c.total, c.config)), c.expected)
            << c.name;
}

// An explicit negative threshold replaces the given onset with itself plus the offset, capped at
// 1: 0.5 + 0.15 = 0.65, while 0.9 + 0.15 becomes 1. Without one, the onset stands and the negative
// threshold is the onset less 0.15, but at least 0.01, as 0.1 shows.
TEST(VadSegmentationTest, ThresholdRule) {
    const auto half = with([](auto& c) { c.negativeThreshold = 0.5f; });
    EXPECT_FLOAT_EQ(half.onsetThreshold(0.85f), 0.65f);
    EXPECT_EQ(half.effectiveNegativeThreshold(half.onsetThreshold(0.85f)), 0.5f);
    const auto high = with([](auto& c) { c.negativeThreshold = 0.9f; });
    EXPECT_EQ(high.onsetThreshold(0.85f), 1.0f);
    EXPECT_EQ(VadSegmentationConfig{}.effectiveNegativeThreshold(0.1f), 0.01f);
    EXPECT_EQ(VadSegmentationConfig{}.effectiveNegativeThreshold(0.85f), 0.85f - 0.15f);
    EXPECT_EQ(VadSegmentationConfig{}.onsetThreshold(0.85f), 0.85f);

    const VadManager manager(true, VadConfig{});
    struct Case {
        VadSegmentationConfig config;
        float probability;
        bool speech;
    };
    // Probabilities just either side of each onset show that the comparison is inclusive: exactly
    // 0.85 and exactly 1.0 both count as speech.
    for (const auto& c : std::vector<Case>{{half, 0.651f, true},
                                           {half, 0.649f, false},
                                           {high, 0.99f, false},
                                           {high, 1.0f, true},
                                           {{}, 0.85f, true},
                                           {{}, 0.84f, false}}) {
        const auto segments = manager.segmentSpeech(resultsOf({c.probability, c.probability}), 8192, c.config);
        EXPECT_EQ(!segments.empty(), c.speech) << c.probability;
    }
}

// Sample positions are truncated, not rounded: 0.99999 s is 15,999.84 samples and gives 15,999.
// NaN becomes 0 and huge times stop at 2^40, so the conversion to an integer stays defined.
TEST(VadSegmentationTest, SegmentSampleCounts) {
    EXPECT_EQ((VadSegment{1.5, 2.0}).sampleCount(16000), 8000);
    EXPECT_DOUBLE_EQ((VadSegment{1.5, 2.25}).duration(), 0.75);
    EXPECT_EQ((VadSegment{0.99999, 2.0}).startSample(16000), 15999);
    EXPECT_EQ((VadSegment{0, std::nan("")}).endSample(16000), 0);
    EXPECT_EQ((VadSegment{0, 1e300}).endSample(16000), int64_t{1} << 40);
}

TEST(VadSegmentationTest, InitialiserRefusesValuesOutsideTheirRanges) {
    const float nanF = std::nanf("");
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string field;
        std::function<VadSegmentationConfig()> make;
    };
    // Each case spoils one argument and keeps the others valid, so the exception can be tied to
    // the field it names.
    const std::vector<Case> cases = {
        {"minSpeechDuration", [&] { return VadSegmentationConfig(-0.1, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098, true); }},
        {"minSilenceDuration", [&] { return VadSegmentationConfig(0.15, nan, 14, 0.1, 0.3f, {}, 0.15f, 0.098, true); }},
        {"maxSpeechDuration", [&] { return VadSegmentationConfig(0.15, 0.75, 0, 0.1, 0.3f, {}, 0.15f, 0.098, true); }},
        {"maxSpeechDuration",
         [&] { return VadSegmentationConfig(0.15, 0.75, -inf, 0.1, 0.3f, {}, 0.15f, 0.098, true); }},
        {"speechPadding", [&] { return VadSegmentationConfig(0.15, 0.75, 14, -1, 0.3f, {}, 0.15f, 0.098, true); }},
        {"silenceThresholdForSplit",
         [&] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.5f, {}, 0.15f, 0.098, true); }},
        {"negativeThreshold",
         [&] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, nanF, 0.15f, 0.098, true); }},
        {"negativeThresholdOffset",
         [&] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, {}, -0.01f, 0.098, true); }},
        {"minSilenceAtMaxSpeech",
         [&] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, {}, 0.15f, nan, true); }},
    };
    for (const auto& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << c.field << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
        }
    }
    // The limits themselves are accepted: zero durations, an infinite maximum speech and
    // thresholds of 0 and 1. A negative threshold of 0 is a set value, distinct from the empty one
    // in the defaults.
    const VadSegmentationConfig edges(0, 0, inf, 0, 1.0f, 0.0f, 0, 0, false);
    EXPECT_EQ(edges.negativeThreshold, 0.0f);
    const auto defaults = VadSegmentationConfig::defaults();
    EXPECT_EQ(defaults.maxSpeechDuration, 14.0);
    EXPECT_FALSE(defaults.negativeThreshold.has_value());
}

}  // namespace
}  // namespace vocalith
