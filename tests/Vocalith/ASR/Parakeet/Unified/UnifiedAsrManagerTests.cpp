#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using testsupport::NemotronToneKit;
using testsupport::TonePiece;
using Tokens = ChunkProcessor::Tokens;

// Returns whatever the test has put into output, regardless of the transcript, and records the
// timings it was given. The number of entries in seen is therefore the number of rescoring calls.
struct FixedBoosting : UnifiedVocabularyBoosting {
    // Left empty, it means no rescoring result, and the engine keeps the decoded text.
    std::optional<UnifiedRescoreOutput> output;
    std::vector<std::vector<TokenTiming>> seen;
    std::optional<UnifiedRescoreOutput> rescore(const std::string&, const std::vector<TokenTiming>& timings,
                                                const std::vector<float>&) override {
        seen.push_back(timings);
        return output;
    }
};

// Only the realignment switch varies between tests; with it on, windows after the first receive
// information about the seam to their left.
UnifiedConfig offlineConfig(bool realign = true) {
    auto config = UnifiedConfig::parakeetEnglish(13, 13);
    config.seamTimingRealignment = realign;
    return config;
}

// Builds loaded offline engines, each with its own numbered folder. Files and manager get the same
// config, and the folder is written with the offline option, which the streaming tests leave off.
class UnifiedOfflineTest : public ::testing::Test {
protected:
    std::unique_ptr<UnifiedAsrManager> engine(bool realign = true) {
        const auto config = offlineConfig(realign);
        const auto path = temp_.path() / ("models" + std::to_string(++folders_));
        testsupport::writeUnifiedToneFolder(path, config, {.offline = true});
        auto made = std::make_unique<UnifiedAsrManager>(std::nullopt, config);
        made->loadModels(path);
        return made;
    }
    harness::TempFolder temp_;
    NemotronToneKit kit_;
    int folders_ = 0;
};

TEST(UnifiedBatchLayout, WindowsOfTheRegistryConfiguration) {
    const UnifiedBatchLayout layout{offlineConfig()};
    // 15 s are 187.5 frames of 1280 samples, and only whole frames count: 187 * 1280 = 239360. The
    // overlap is 25 frames, 2 s, which leaves a stride of 162 frames, 207360 samples.
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    const struct {
        int64_t n;
        std::vector<int64_t> starts;
    } cases[] = {
        {-5, {}},
        {0, {}},
        {1, {0}},
        {207360, {0}},
        {239360, {0}},
        {239361, {0, 207360}},
        {960000, {0, 207360, 414720, 622080, 829440}},
    };
    // A new window starts only while the previous one does not reach the end of the clip. 239360
    // samples fit in one window and one more sample needs a second. For 960000 the fourth window
    // ends at 861440, so a fifth starts at 829440. Zero and negative counts give no window.
    for (const auto& c : cases) EXPECT_EQ(layout.chunkStarts(c.n), c.starts) << c.n;
    // A short frame grid: O is at most half a window.
    auto small = offlineConfig();
    small.sampleRate = 100;
    small.frameSamples = 100;
    const UnifiedBatchLayout tiny{small};
    // A frame lasts one second here, so the window is 15 frames and the 2 s overlap is 2 frames.
    EXPECT_EQ(tiny.windowSamples(), 1500);
    EXPECT_EQ(tiny.overlapSamples(), 200);
}

// A token starts at its frame times 0.08 and ends one frame later, or earlier if the next token or
// the clip's end comes first. Frame 10 spans 0.80 to 0.88: a clip of 0.85 s cuts the end to 0.85,
// and a clip of 0.5 s gives zero length, since the end may not fall before the start.
TEST(UnifiedOfflineTimings, TimingsTable) {
    const std::unordered_map<int64_t, std::string> vocabulary{{1, "\u2581a"}, {2, "b"}, {3, "\u2581c\u2581d"}};
    const struct {
        const char* label;
        Tokens tokens;
        std::optional<double> clip;
        std::vector<std::pair<double, double>> spans;
        std::vector<std::string> texts;
    } cases[] = {
        {"one frame each", {{1, 0, 0.9f, 0}, {2, 2, 0.8f, 0}}, std::nullopt, {{0, 0.08}, {0.16, 0.24}}, {" a", "b"}},
        {"same frame", {{1, 5, 0.9f, 0}, {2, 5, 0.8f, 0}}, std::nullopt, {{0.4, 0.4}, {0.4, 0.48}}, {" a", "b"}},
        {"no piece",
         {{1, 0, 0.9f, 0}, {9, 1, 0.8f, 0}, {3, 1, 0.5f, 0}},
         std::nullopt,
         {{0, 0.08}, {0.08, 0.16}},
         {" a", " c d"}},
        {"cut to the clip", {{1, 10, 0.9f, 0}}, 0.85, {{0.8, 0.85}}, {" a"}},
        {"never before its start", {{1, 10, 0.9f, 0}}, 0.5, {{0.8, 0.8}}, {" a"}},
        {"clip beyond", {{1, 10, 0.9f, 0}}, 2.0, {{0.8, 0.88}}, {" a"}},
    };
    for (const auto& c : cases) {
        const auto timings = UnifiedAsrManager::tokenTimings(c.tokens, 0.08, vocabulary, c.clip);
        // The sizes are asserted first because the loop indexes spans and texts by the position in
        // timings.
        ASSERT_EQ(timings.size(), c.spans.size()) << c.label;
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-12) << c.label;
            EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-12) << c.label;
            EXPECT_EQ(timings[i].token, c.texts[i]) << c.label;
        }
    }
    // With an empty vocabulary no token has a piece, so nothing is left to time.
    EXPECT_TRUE(UnifiedAsrManager::tokenTimings({{1, 0, 0.9f, 0}}, 0.08, {}, 1.0).empty());
}

// The result is the mean of the token confidences, held between 0.1 and 1. Blank text gives the
// floor whatever its tokens say. A NaN still counts in the divisor: (0 + 0.8) / 2 = 0.4.
TEST(UnifiedOfflineTimings, ConfidenceTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::string text;
        std::vector<float> confidences;
        float expected;
    } cases[] = {
        {"", {}, 0.1f},
        {" \n\t", {0.9f}, 0.1f},  // line breaks count as whitespace here
        {"a", {0.9f, 0.7f}, 0.8f},
        {"a", {0.01f}, 0.1f},
        {"a", {1.5f, 1.5f}, 1.0f},
        {"a", {nan, 0.8f}, 0.4f},  // NaN counts as 0
        {"a", {nan}, 0.1f},
    };
    for (const auto& c : cases) {
        Tokens tokens;
        for (float p : c.confidences) tokens.push_back({1, 0, p, 0});
        const float got = UnifiedAsrManager::confidence(c.text, tokens);
        EXPECT_FALSE(std::isnan(got));
        EXPECT_FLOAT_EQ(got, c.expected) << c.text << " " << c.confidences.size();
    }
}

// Rescoring replaces the text and fills the term fields, while timings and confidence stay those
// of the decoder.
TEST(UnifiedOfflineTimings, ApplyingKeepsOnlyReplacementsToApply) {
    ASRResult result;
    result.text = "before";
    result.confidence = 0.7f;
    result.tokenTimings = std::vector<TokenTiming>{{" before", 1, 0, 0.08, 0.7f}};
    const RescoringResult kept{"a", -2, std::string("A"), -1, true, "ok"};
    // Marked to be applied but without a replacement word; it is still reported, because the
    // filter looks at the flag and not at the word.
    const RescoringResult noWord{"b", -2, std::nullopt, std::nullopt, true, "ok"};
    const RescoringResult dropped{"c", -2, std::string("C"), -1, false, "no"};
    auto out = UnifiedAsrManager::applying({"after", {dropped}, false, {}}, result);
    EXPECT_EQ(out.text, "after");
    // After rescoring, the detected terms are an empty list and not an absent value, whereas
    // applied terms and replacements are absent when there are none.
    EXPECT_EQ(out.ctcDetectedTerms, std::vector<std::string>{});
    EXPECT_FALSE(out.ctcAppliedTerms);
    EXPECT_FALSE(out.ctcReplacements);
    EXPECT_EQ(out.tokenTimings, result.tokenTimings);
    EXPECT_FLOAT_EQ(out.confidence, 0.7f);
    out = UnifiedAsrManager::applying({"after", {kept, noWord, dropped}, true, {"A"}}, result);
    EXPECT_EQ(out.ctcAppliedTerms, std::vector<std::string>{"A"});
    EXPECT_EQ(out.ctcReplacements, (std::vector<RescoringResult>{kept, noWord}));
}

// The tones at 13.20, 14.00 and 26.40 s lie in an overlap and are heard by two windows. The merge
// must keep one copy of each, with its time measured from the start of the clip and not of the
// window.
TEST_F(UnifiedOfflineTest, AToneScriptAcrossSeamsYieldsEachTokenOnce) {
    // Windows [0, 14.96), [12.96, 27.92), [25.92, 30): tones inside both overlaps.
    const std::vector<TonePiece> script{{0, 1.04},  {1, 6.00},  {2, 13.20}, {3, 14.00},
                                        {4, 18.00}, {5, 26.40}, {6, 29.04}};
    const auto samples = kit_.samples(script, 30.0);
    auto e = engine();
    std::vector<std::pair<int64_t, int64_t>> windows;
    // The observer has to be set before the call, as it reports windows while they are being
    // decoded. The last one ends at the clip's 480000 samples and not at a full window length.
    e->windowObserver = [&](int64_t a, int64_t b, const auto&) { windows.emplace_back(a, b); };
    const auto result = e->transcribeDetailed(samples);
    EXPECT_EQ(windows, (std::vector<std::pair<int64_t, int64_t>>{{0, 239360}, {207360, 446720}, {414720, 480000}}));
    EXPECT_EQ(result.text, kit_.text(script));
    ASSERT_TRUE(result.tokenTimings);
    std::vector<double> starts;
    for (const auto& t : *result.tokenTimings) starts.push_back(t.startTime);
    ASSERT_EQ(starts.size(), script.size());
    const auto expected = NemotronToneKit::startTimes(script);
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], expected[i], 1e-9) << i;
    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
    EXPECT_DOUBLE_EQ(result.duration, 30.0);
    // No boosting is configured, so the field is absent, in contrast to the empty list that
    // rescoring sets.
    EXPECT_FALSE(result.ctcDetectedTerms);
    EXPECT_EQ(e->transcribe(samples), kit_.text(script));
}

// The two "delta" tones at 10.00 and 16.00 s lie outside the overlap from 12.96 to 14.96 s, so
// each is heard by one window only and the merge cannot hide a lost word.
TEST_F(UnifiedOfflineTest, EveryWindowDecodesFromAFreshDecoderState) {
    // The stand-in decision answers blank for the token the decoder was last fed: a state carried
    // from window 1 (last token "delta") would swallow window 2's first token, also "delta".
    const std::vector<TonePiece> script{{0, 1.04}, {3, 10.00}, {3, 16.00}, {5, 20.00}};
    auto e = engine();
    EXPECT_EQ(e->transcribe(kit_.samples(script, 22.0)), kit_.text(script));
}

TEST_F(UnifiedOfflineTest, SeamsOnlyWithRealignment) {
    // 60 s of silence are 750 frames and five windows, so there are four seams to look at and no
    // tokens.
    const auto samples = std::vector<float>(960000, 0.0f);
    for (const bool realign : {true, false}) {
        auto e = engine(realign);
        std::vector<std::optional<SeamWindows>> seams;
        e->windowObserver = [&](int64_t, int64_t, const std::optional<SeamWindows>& s) { seams.push_back(s); };
        EXPECT_EQ(e->transcribe(samples), "");
        ASSERT_EQ(seams.size(), 5u);
        EXPECT_FALSE(seams[0]);
        for (std::size_t i = 1; i < seams.size(); ++i) {
            ASSERT_EQ(seams[i].has_value(), realign) << i;
            if (!realign) continue;
            // Seam i joins windows i - 1 and i, counted in frames of the whole clip with a stride
            // of 162 and a length of 187. For i = 1 the left window is 0 to 187 and the right one
            // 162 to 349. For i = 4 the right one would end at 835 and is cut to 750.
            EXPECT_EQ(seams[i]->left.decodeStart, static_cast<int64_t>(i - 1) * 162);
            EXPECT_EQ(seams[i]->left.end, static_cast<int64_t>(i - 1) * 162 + 187);
            EXPECT_EQ(seams[i]->right.decodeStart, static_cast<int64_t>(i) * 162);
            EXPECT_EQ(seams[i]->right.end, std::min<int64_t>(static_cast<int64_t>(i) * 162 + 187, 750));
        }
    }
}

// An empty clip is not an error: it gives empty text, zero duration and the confidence floor of
// 0.1.
TEST_F(UnifiedOfflineTest, AnEmptyClipAndAShortOne) {
    auto e = engine();
    EXPECT_EQ(e->transcribe(std::vector<float>{}), "");
    const auto empty = e->transcribeDetailed({});
    EXPECT_EQ(empty.text, "");
    EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
    EXPECT_DOUBLE_EQ(empty.duration, 0.0);
    EXPECT_TRUE(!empty.tokenTimings || empty.tokenTimings->empty());

    // A tone on the clip's last whole frame (the cut to the clip's end is in the timings table).
    const std::vector<TonePiece> script{{2, 0.40}, {4, 1.68}};
    const auto samples = kit_.samples(script, 1.8);
    const auto timed = e->transcribeWithTimings(samples);
    EXPECT_EQ(timed.text, kit_.text(script));
    ASSERT_EQ(timed.tokenTimings.size(), 2u);
    EXPECT_NEAR(timed.tokenTimings[1].startTime, 1.68, 1e-9);
    // 1.8 s are 22.5 frames, so frame 21 is the last whole one. It ends at 1.76 s, before the clip
    // does, and the token keeps its full length.
    EXPECT_NEAR(timed.tokenTimings[1].endTime, 1.76, 1e-9);
}

// Processing does no work here and needs no models, unlike in the streaming engine; the transcript
// appears at finish(). A failed finish() keeps the samples, so loading the models late still
// yields the whole text.
TEST_F(UnifiedOfflineTest, TheStreamingInterfaceCollectsAndTranscribesAtFinish) {
    const std::vector<TonePiece> script{{0, 0.40}, {1, 1.20}};
    const auto samples = kit_.samples(script, 2.0);
    UnifiedAsrManager unloaded(std::nullopt, offlineConfig());
    EXPECT_EQ(unloaded.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    unloaded.appendAudio(*testsupport::pcmBuffer(samples));
    unloaded.processBufferedAudio();
    EXPECT_EQ(unloaded.getPartialTranscript(), "");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { unloaded.finish(); }, [&] { unloaded.transcribe(samples); },
             [&] { unloaded.transcribeDetailed(samples); }, [&] { unloaded.transcribeWithTimings(samples); }}) {
        const auto error = testsupport::caught<ASRError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
    }
    EXPECT_EQ(unloaded.bufferedSampleCount(), samples.size());

    const auto path = temp_.path() / "late";
    testsupport::writeUnifiedToneFolder(path, offlineConfig(), {.offline = true});
    unloaded.loadModels(path);
    std::vector<std::string> partials;
    unloaded.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
    EXPECT_EQ(unloaded.finish(), kit_.text(script));
    EXPECT_EQ(partials, std::vector<std::string>{kit_.text(script)});
    EXPECT_EQ(unloaded.getPartialTranscript(), kit_.text(script));
    // A successful finish() empties the buffer. The next one therefore has no audio and returns an
    // empty text instead of repeating the last transcript.
    EXPECT_EQ(unloaded.bufferedSampleCount(), 0u);
    EXPECT_EQ(unloaded.finish(), "");
    unloaded.reset();
    EXPECT_EQ(unloaded.getPartialTranscript(), "");
    unloaded.cleanup();
    // After cleanup the missing models are reported even though no audio is waiting.
    EXPECT_TRUE(testsupport::caught<ASRError>([&] { unloaded.finish(); }));
}

// Rescoring changes the text that callers see, but the token timings keep the decoded pieces: the
// text says "Bravo" while the second token stays " bravo".
TEST_F(UnifiedOfflineTest, VocabularyRescoresTextNotTimings) {
    const std::vector<TonePiece> script{{0, 0.40}, {1, 1.20}};
    const auto samples = kit_.samples(script, 2.0);
    auto e = engine();
    // The test keeps its own shared pointer, so it can clear the output between calls and read the
    // recorded timings at the end.
    auto boosting = std::make_shared<FixedBoosting>();
    boosting->output =
        UnifiedRescoreOutput{"alpha Bravo", {{"bravo", -3, std::string("Bravo"), -1, true, "r"}}, true, {"Bravo"}};
    e->configureVocabularyBoosting(boosting, 1);
    const auto timed = e->transcribeWithTimings(samples);
    EXPECT_EQ(timed.text, "alpha Bravo");
    ASSERT_EQ(timed.tokenTimings.size(), 2u);
    EXPECT_EQ(timed.tokenTimings[1].token, " bravo");
    const auto detailed = e->transcribeDetailed(samples);
    EXPECT_EQ(detailed.text, "alpha Bravo");
    EXPECT_EQ(detailed.ctcAppliedTerms, std::vector<std::string>{"Bravo"});
    EXPECT_EQ(e->transcribe(samples), "alpha Bravo");
    boosting->output.reset();
    EXPECT_EQ(e->transcribe(samples), "alpha bravo");
    // Four transcriptions, four rescoring calls: the last one also asked, although its answer was
    // empty and the decoded text stood.
    ASSERT_EQ(boosting->seen.size(), 4u);
    EXPECT_NEAR(boosting->seen[0][1].startTime, 1.2, 1e-9);
}

}  // namespace
}  // namespace vocalith
