/*
 * Drives DiarizerManager from rendered three-voice audio to its results and checks speaker ids,
 * times, embeddings, progress calls and errors. The fixture's models() picks a bundle folder by
 * test parameter, and manager() loads those models into a new instance; a test then renders
 * samples, diarizes them and compares the segments, often through expectSegments. Speaker state
 * lives in the manager, so calls on one instance share ids while a new instance numbers from "1"
 * again. Two tests build the manager themselves, one to see it before initialize() and one to swap
 * in an odd segmentation model.
 */
#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/DiarizerManager.hpp"
#include "tests/Vocalith/Diarizer/ChunkedDiarizerFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ThreeVoiceKit.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>

namespace vocalith {
namespace {

using programkit::renderVoices;
using programkit::renderVoiceSpans;
using testsupport::caught;

// Seconds per segmentation frame: 270 samples at 16 kHz, 270 / 16000 = 0.016875. The tests that
// place voices by frame multiply by the same 270, so the two numbers must change together.
constexpr double kFrame = 0.016875;
// The 589 frames of a window end this far into the chunk.
constexpr double kCovered = 589 * kFrame;
// A voice's number is also the embedding axis it lights up and the slot reported as speakerIndex:
// the tests expect about 1 at embedding[0] for kA and at embedding[1] for kB. Renumbering the
// voices would break those checks.
constexpr int kA = 0;
constexpr int kB = 1;
constexpr int kC = 2;

// One segment as a row expects it. The speaker is the id the manager hands out, numbered from "1"
// in order of first appearance, so it need not match the voice's number; times are seconds
// including any time offset.
struct Expected {
    std::string speaker;
    double start;
    double end;
};

// Every row runs on the stand-in bundles and on their program twins (ThreeVoiceProgramWriter.hpp),
// which the runtime runs: the diarizer meets both alike. The programs are written once.
class DiarizerManagerTest : public ::testing::TestWithParam<const char*> {
protected:
    // Googletest calls this once for the suite, so both parameter values share one copy of the
    // programs. Tests must leave that folder unchanged, because later ones load from it; extra
    // bundles go into folder_, which is new for each test.
    static void SetUpTestSuite() {
        programs_ = std::make_unique<harness::TempFolder>("diarizer-programs");
        programkit::writeDiarizerPrograms(programs_->path());
    }
    static void TearDownTestSuite() { programs_.reset(); }
    void SetUp() override { testsupport::writeDiarizerBundles(folder_.path()); }

    // Any parameter other than "programs" selects folder_. Both branches name existing folders, so
    // the reference binds to one of them and no temporary folder is made.
    DiarizerModels models() const {
        const auto& from = std::string(GetParam()) == "programs" ? *programs_ : folder_;
        return DiarizerModels::load(from / "pyannote_segmentation.mlmodelc", from / "wespeaker_v2.mlmodelc");
    }
    // Each call loads the models afresh and returns a manager that knows no speakers yet. Tests
    // that look at speakerManager afterwards must therefore keep the pointer instead of calling
    // manager() again.
    std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = {}) const {
        auto made = std::make_unique<DiarizerManager>(config);
        made->initialize(models());
        return made;
    }

    // Compares ids exactly and times to within one frame, since a boundary such as 8 s falls
    // between frames (8 / 0.016875 is about 474.07).
    static void expectSegments(const DiarizationResult& result, const std::vector<Expected>& expected,
                               const std::string& name) {
        // The size check guards the indexing below. A failed ASSERT returns from this helper
        // alone, so the calling test goes on to its next check or row.
        ASSERT_EQ(result.segments.size(), expected.size()) << name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(result.segments[i].speakerId, expected[i].speaker) << name << " segment " << i;
            EXPECT_NEAR(result.segments[i].startTimeSeconds, expected[i].start, kFrame) << name << " segment " << i;
            EXPECT_NEAR(result.segments[i].endTimeSeconds, expected[i].end, kFrame) << name << " segment " << i;
        }
    }

    harness::TempFolder folder_{"diarizer-manager"};
    static inline std::unique_ptr<harness::TempFolder> programs_;
};

// The generator turns the parameter into the test name's suffix, which googletest restricts to
// letters, digits and underscores; a hyphenated value would be refused. "programs" must stay
// spelled as models() compares it.
INSTANTIATE_TEST_SUITE_P(Backends, DiarizerManagerTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

// Voice, start and end in seconds. With 10 s chunks the script has B crossing the first chunk
// boundary, A and B talking at once from 16 to 17, A crossing the boundary at 20, and C appearing
// in the last chunk alone.
const std::vector<programkit::VoiceTurn> kScript = {{kA, 0, 8}, {kB, 8, 17}, {kA, 16, 23}, {kC, 23, 30}};

// Three chunks with two voices in each give six segments, because a turn that crosses a chunk
// boundary is reported once per chunk: B's turn from 8 to 17 becomes 8 to 9.94 and 10 to 17. The
// gap is the part of the first chunk that its 589 frames do not reach.
TEST_P(DiarizerManagerTest, ThirtySecondScriptKeepsItsSpeakersAcrossCalls) {
    const auto samples = renderVoices(kScript, 30);
    auto diarizer = manager();
    const std::vector<Expected> expected = {
        {"1", 0, 8},   {"2", 8, kCovered},       {"2", 10, 17}, {"1", 16, 10 + kCovered},
        {"1", 20, 23}, {"3", 23, 20 + kCovered},
    };
    expectSegments(diarizer->performCompleteDiarization(samples), expected, "first call");
    // The second call must match the same voices to the speakers stored by the first. Were they
    // registered anew, the ids would go on from "4" and the count below would pass 3.
    expectSegments(diarizer->performCompleteDiarization(samples), expected, "second call");
    EXPECT_EQ(diarizer->speakerManager.speakerCount(), 3);
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale: taken as it is, one NaN makes every voice of its chunk unembeddable (the programs lose all
// three chunks) and an absurd value outweighs the chunk's voices.
TEST_P(DiarizerManagerTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    auto hostile = renderVoices(kScript, 30);
    auto clean = hostile;
    harness::plantSamplesNoRecordingHolds(hostile, clean, {2.0, 12.3, 25.1, 5.5});
    // Separate managers let both runs number their speakers from "1". With ids starting alike,
    // times and embeddings can be compared for exact equality instead of within a tolerance.
    const auto heard = manager()->performCompleteDiarization(hostile);
    const auto expected = manager()->performCompleteDiarization(clean);
    ASSERT_EQ(heard.segments.size(), expected.segments.size());
    ASSERT_EQ(heard.segments.size(), 6u);
    for (std::size_t i = 0; i < heard.segments.size(); ++i) {
        EXPECT_EQ(heard.segments[i].speakerId, expected.segments[i].speakerId) << i;
        EXPECT_EQ(heard.segments[i].startTimeSeconds, expected.segments[i].startTimeSeconds) << i;
        EXPECT_EQ(heard.segments[i].endTimeSeconds, expected.segments[i].endTimeSeconds) << i;
        EXPECT_EQ(heard.segments[i].embedding, expected.segments[i].embedding) << i;
    }
    // A speaker's enrolment recording alike.
    auto voice = renderVoices({{kB, 0, 3}}, 3);
    // The copy is taken before the NaN is planted, so the two recordings differ in sample 100
    // alone, and equal embeddings mean that the NaN was heard as 0.
    auto quiet = voice;
    voice[100] = std::numeric_limits<float>::quiet_NaN();
    quiet[100] = 0.0f;
    EXPECT_EQ(manager()->extractSpeakerEmbedding(voice), manager()->extractSpeakerEmbedding(quiet));
}

// Enrols B from a separate 3 s clip, then expects B's two segments, 8 to 9.94 and 10 to 17, to
// carry the enrolled id. The other four must keep ids of their own: segments 0 and 3 are both A,
// and segment 5 is C.
TEST_P(DiarizerManagerTest, AKnownSpeakerLabelsItsVoice) {
    auto diarizer = manager();
    const auto bob = diarizer->extractSpeakerEmbedding(renderVoices({{kB, 0, 3}}, 3));
    ASSERT_EQ(bob.size(), 256u);
    EXPECT_NEAR(bob[1], 1.0f, 0.01f);
    EXPECT_NEAR(bob[0], 0.0f, 0.01f);
    // Enrolment has to come before the diarization, on the same instance: a voice is matched
    // against the speakers known when its chunk is processed.
    diarizer->initializeKnownSpeakers({Speaker("bob", "Bob", bob, 0, std::nullopt, std::nullopt, true)});
    const auto result = diarizer->performCompleteDiarization(renderVoices(kScript, 30));
    ASSERT_EQ(result.segments.size(), 6u);
    EXPECT_EQ(result.segments[1].speakerId, "bob");
    EXPECT_EQ(result.segments[2].speakerId, "bob");
    for (std::size_t i : {0u, 3u, 4u, 5u}) EXPECT_NE(result.segments[i].speakerId, "bob") << i;
    EXPECT_EQ(result.segments[0].speakerId, result.segments[3].speakerId);
    EXPECT_NE(result.segments[0].speakerId, result.segments[5].speakerId);
}

// Progress is the end of each chunk step over the sample count, capped at 1, plus a closing 1.0.
// For 250,000 samples in steps of 160,000 that is 0.64, then 320,000 / 250,000 capped to 1.0, then
// the closing call; with no samples the closing call is the only one. The second chunk holds
// 90,000 samples, so its segment ends 5.625 s after 10 s, where the padding starts.
TEST_P(DiarizerManagerTest, ChunkWalkProgressAndPadding) {
    const struct {
        const char* name;
        float chunkDuration;
        float chunkOverlap;
        int64_t samples;
        double atTime;
        std::vector<double> progress;
        std::vector<Expected> segments;
    } cases[] = {
        {"default chunks, the last padded",
         10,
         0,
         250000,
         0,
         {0.64, 1.0, 1.0},
         {{"1", 0, kCovered}, {"1", 10, 10 + 90000.0 / 16000}}},
        {"at a time offset",
         10,
         0,
         250000,
         100,
         {0.64, 1.0, 1.0},
         {{"1", 100, 100 + kCovered}, {"1", 110, 110 + 90000.0 / 16000}}},
        {"9.6 s is 10 s", 9.6f, 0, 250000, 0, {0.64, 1.0, 1.0}, {{"1", 0, kCovered}, {"1", 10, 10 + 90000.0 / 16000}}},
        {"9.4 s is 9 s, zero-filled for the model",
         9.4f,
         0,
         250000,
         0,
         {0.576, 1.0, 1.0},
         {{"1", 0, 9}, {"1", 9, 9 + 106000.0 / 16000}}},
        {"5 s overlap steps 80,000",
         10,
         5,
         250000,
         0,
         {0.32, 0.64, 0.96, 1.0, 1.0},
         {{"1", 0, kCovered},
          {"1", 5, 5 + kCovered},
          {"1", 10, 10 + 90000.0 / 16000},
          {"1", 15, 15 + 10000.0 / 16000}}},
        {"no samples", 10, 0, 0, 0, {1.0}, {}},
    };
    // Chunk lengths are taken in whole seconds: 9.4 becomes 9, or 144,000 samples, hence a first
    // progress of 0.576 and a second chunk of 106,000 samples. Its first segment ends at 9 s
    // instead of kCovered, since the rest of the model's window is zeros.
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        // With 5 s overlap the fourth chunk starts at sample 240,000 and has 10,000 left, 0.625 s
        // of speech. The default minimum drops a segment that short, so the row needs this lower
        // one.
        config.minSpeechDuration = 0.5f;
        auto diarizer = manager(config);
        std::vector<double> progress;
        const auto samples = renderVoiceSpans({{kA, 0, c.samples}}, c.samples);
        const auto result = diarizer->performCompleteDiarization(
            samples, 16000, c.atTime, [&](double fraction) { progress.push_back(fraction); });
        ASSERT_EQ(progress.size(), c.progress.size()) << c.name;
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], c.progress[i]) << c.name;
        expectSegments(result, c.segments, c.name);
    }
}

// A 5 s step puts chunks at 0, 5, 10 and 15 s. The voice from 5 to 8 lies in the first two, and
// each reports it: overlapping chunks are not merged, but both segments get the same speaker id.
TEST_P(DiarizerManagerTest, OverlappingChunksReportASharedVoiceTwice) {
    DiarizerConfig config;
    config.chunkOverlap = 5;
    const auto result = manager(config)->performCompleteDiarization(renderVoices({{kA, 5, 8}}, 15.625));
    expectSegments(result, {{"1", 5, 8}, {"1", 5, 8}}, "overlap");
}

// The third chunk starts at sample 320,000, or 20 s. Frame 100 adds 1.6875 s and frame 200 adds
// 3.375 s, giving 21.6875 and 23.375; a float holds both exactly, so the test can ask for
// equality. B is "1" here because it is the first voice heard.
TEST_P(DiarizerManagerTest, FramesMapToTimesFromTheChunkOffset) {
    // Frames 100-199 of the third chunk.
    const auto samples = renderVoiceSpans({{kB, 320000 + 27000, 320000 + 54000}}, 480000);
    const auto result = manager()->performCompleteDiarization(samples);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].startTimeSeconds, 21.6875f);
    EXPECT_EQ(result.segments[0].endTimeSeconds, 23.375f);
    EXPECT_EQ(result.segments[0].speakerId, "1");
}

// The limit is strict: 10 active frames are refused and 11 accepted. A refused voice must not
// enter the speaker database either, which is why the count is compared with the segments.
TEST_P(DiarizerManagerTest, ASpeakerNeedsMoreThanTheMinimumActivity) {
    const struct {
        int64_t frames;
        std::size_t segments;
    } cases[] = {{9, 0}, {10, 0}, {11, 1}, {40, 1}};
    for (const auto& c : cases) {
        DiarizerConfig config;
        // Even 9 frames last about 0.152 s, above this 0.1 s minimum, so the duration rule cannot
        // drop any row and the activity rule alone decides.
        config.minSpeechDuration = 0.1f;
        auto diarizer = manager(config);
        const auto result = diarizer->performCompleteDiarization(renderVoiceSpans({{kC, 0, 270 * c.frames}}, 160000));
        ASSERT_EQ(result.segments.size(), c.segments) << c.frames;
        EXPECT_EQ(diarizer->speakerManager.speakerCount(), static_cast<int64_t>(c.segments)) << c.frames;
        if (c.segments) {
            EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds, static_cast<float>(c.frames * kFrame));
        }
    }
}

// 59 frames last 0.9956 s and 60 last 1.0125 s, so the default minimum duration falls between
// them. The short turn starts at sample 54,000, frame 200, which is 3.375 s.
TEST_P(DiarizerManagerTest, SegmentsShorterThanTheMinimumAreDropped) {
    const struct {
        int64_t frames;
        std::size_t segments;
    } cases[] = {{59, 1}, {60, 2}};
    for (const auto& c : cases) {
        // 100 frames of voice A, a gap, then the short turn.
        const auto samples = renderVoiceSpans({{kA, 0, 27000}, {kA, 54000, 54000 + 270 * c.frames}}, 160000);
        const auto result = manager()->performCompleteDiarization(samples);
        ASSERT_EQ(result.segments.size(), c.segments) << c.frames;
        if (c.segments == 2) {
            EXPECT_FLOAT_EQ(result.segments[1].startTimeSeconds, 3.375f);
            // The quality divides the slot's whole activity by one segment's frames.
            EXPECT_GT(result.segments[1].qualityScore, 1.0f);
            // Both segments share one activity of 100 + 60 = 160 frames and one embedding.
            // Dividing by their own lengths gives factors of 1.6 and about 2.67, so the shorter
            // segment scores higher.
            EXPECT_LT(result.segments[0].qualityScore, result.segments[1].qualityScore);
            // Activity 160 over the first segment's 100 frames, times the norm over 10.
            float squares = 0;
            for (float v : result.segments[0].embedding) squares += v * v;
            const float norm = std::sqrt(squares);
            ASSERT_LT(norm, 10.0f);
            EXPECT_NEAR(result.segments[0].qualityScore, 1.6f * norm / 10.0f, 1e-4f);
        }
    }
}

// A and B talk at once from 3 to 5 s. The segments must still span that stretch, while the
// embeddings must stay on one axis each; had the shared frames been used, A's embedding would show
// some of B on axis 1.
TEST_P(DiarizerManagerTest, OverlappedFramesFeedNoEmbeddingButCountAsSpeech) {
    DiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    const auto result = manager(config)->performCompleteDiarization(renderVoices({{kA, 0, 5}, {kB, 3, 8}}, 10));
    expectSegments(result, {{"1", 0, 5}, {"2", 3, 8}}, "overlap");
    ASSERT_TRUE(result.chunkEmbeddings);
    ASSERT_EQ(result.chunkEmbeddings->size(), 2u);
    const auto& a = (*result.chunkEmbeddings)[0];
    EXPECT_NEAR(a.embedding256[0], 1.0f, 0.01f);
    EXPECT_NEAR(a.embedding256[1], 0.0f, 0.01f);
    EXPECT_NEAR((*result.chunkEmbeddings)[1].embedding256[1], 1.0f, 0.01f);
}

// The two switches are independent, so all four combinations run: debugMode governs the speaker
// database and timings, exposeChunkEmbeddings the per-chunk embeddings. When a switch is off its
// optional must be absent, not merely empty.
TEST_P(DiarizerManagerTest, DebugAndChunkEmbeddingSwitches) {
    const struct {
        bool debug;
        bool expose;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.debugMode = c.debug;
        config.exposeChunkEmbeddings = c.expose;
        auto diarizer = manager(config);
        const auto result = diarizer->performCompleteDiarization(renderVoices({{kA, 0, 8}, {kC, 12, 15}}, 15));
        const std::string name = std::string(c.debug ? "debug" : "plain") + (c.expose ? " exposed" : "");
        ASSERT_EQ(result.segments.size(), 2u) << name;
        EXPECT_EQ(result.speakerDatabase.has_value(), c.debug) << name;
        EXPECT_EQ(result.timings.has_value(), c.debug) << name;
        EXPECT_EQ(result.chunkEmbeddings.has_value(), c.expose) << name;
        if (c.debug) {
            EXPECT_EQ(result.speakerDatabase->size(), 2u) << name;
            EXPECT_EQ(result.speakerDatabase->at("1"), diarizer->speakerManager.getSpeaker("1")->currentEmbedding);
            EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
            EXPECT_GE(result.timings->segmentationSeconds, 0.0);
        }
        if (c.expose) {
            ASSERT_EQ(result.chunkEmbeddings->size(), 2u) << name;
            const auto& first = (*result.chunkEmbeddings)[0];
            EXPECT_EQ(first.speakerId, "1");
            EXPECT_EQ(first.chunkIndex, 0);
            EXPECT_EQ(first.speakerIndex, kA);
            EXPECT_EQ(first.startTimeSeconds, 0.0);
            EXPECT_NEAR(first.endTimeSeconds, 8.0, kFrame);
            EXPECT_EQ(first.embedding256, result.segments[0].embedding);
            EXPECT_TRUE(first.rho128.empty());
            const auto& second = (*result.chunkEmbeddings)[1];
            EXPECT_EQ(second.chunkIndex, 1);
            // C is the only voice in the second chunk yet keeps slot 2, so speakerIndex is not
            // renumbered by who speaks. The start time, 12 s, already includes the chunk's 10 s
            // offset.
            EXPECT_EQ(second.speakerIndex, kC);
            EXPECT_NEAR(second.startTimeSeconds, 12.0, kFrame);
        }
    }
}

// With no samples no chunk runs, yet the debug results are still present: the stage sums stay at
// exactly 0 and the database is an empty map.
TEST_P(DiarizerManagerTest, NoSamplesInDebugModeGiveZeroStageSums) {
    DiarizerConfig config;
    config.debugMode = true;
    const auto result = manager(config)->performCompleteDiarization({});
    EXPECT_TRUE(result.segments.empty());
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->segmentationSeconds, 0.0);
    EXPECT_EQ(result.timings->embeddingExtractionSeconds, 0.0);
    EXPECT_EQ(result.timings->speakerClusteringSeconds, 0.0);
    EXPECT_TRUE(result.speakerDatabase->empty());
}

TEST_P(DiarizerManagerTest, NotInitializedBeforeModelsAndAfterCleanup) {
    DiarizerManager diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.segmentationModel());
    const std::vector<float> samples = renderVoices({{kA, 0, 2}}, 2);
    // Tries both entry points with the same audio. A failed ASSERT leaves the lambda alone, and
    // the lambda must return void for ASSERT to compile inside it.
    auto expectNotInitialized = [&](const char* when) {
        for (int operation = 0; operation < 2; ++operation) {
            const auto error = caught<DiarizerError>([&] {
                if (operation == 0)
                    diarizer.performCompleteDiarization(samples);
                else
                    diarizer.extractSpeakerEmbedding(samples);
            });
            ASSERT_TRUE(error) << when << " " << operation;
            EXPECT_STREQ(error->what(), "Diarization system not initialized. Call initialize() first.");
        }
    };
    expectNotInitialized("before");
    diarizer.initialize(models());
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(diarizer.segmentationModel());
    EXPECT_EQ(diarizer.performCompleteDiarization(samples).segments.size(), 1u);
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    // cleanup() gives up the models but keeps the extractor and the speaker learned by the call
    // above. Neither isAvailable() nor the entry points may therefore judge readiness by the
    // extractor being present.
    EXPECT_TRUE(diarizer.embeddingExtractor);
    EXPECT_EQ(diarizer.speakerManager.speakerCount(), 1);
    expectNotInitialized("after cleanup");
}

// Settings are checked before the first chunk. The audio holds a voice, so any chunk processed too
// early would show up as a progress call or a stored speaker. The step is chunk minus overlap
// times the rate: 60 s with 49 s overlap gives 11 * 16000 = 176,000 samples, over the 160,000 the
// model takes.
TEST_P(DiarizerManagerTest, UnusableSettingsFailBeforeAnyChunk) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        int64_t sampleRate;
        float chunkDuration;
        float chunkOverlap;
        float clusteringThreshold = 0.7f;
        // Rows without a message are checked for the error case alone.
        const char* message = nullptr;
    } cases[] = {
        {"no sample rate", 0, 10, 0},
        {"negative sample rate", -16000, 10, 0},
        {"chunk NaN", 16000, nan, 0},
        {"chunk infinite", 16000, inf, 0},
        {"chunk beyond the sample count", 16000, 1e30f, 0},
        {"chunk size overflows", std::numeric_limits<int64_t>::max() / 2, 10, 0},
        {"overlap NaN", 16000, 10, nan},
        {"step zero", 16000, 5, 5},
        {"step negative", 16000, 5, 6},
        {"chunk rounds to nothing", 16000, 0.4f, 0},
        {"negative chunk", 16000, -10, 0},
        // The model segments only the first 160,000 samples of a chunk: a longer step skips audio.
        {"60 s chunks", 16000, 60, 0, 0.7f,
         "Processing failed: Chunk step of 960000 samples (chunkDuration 60.0 s, chunkOverlap 0.0 s at 16000 Hz) "
         "exceeds the 160000-sample segmentation window"},
        {"48 kHz with 10 s chunks", 48000, 10, 0},
        {"one sample past the window", 16001, 10, 0},
        {"60 s chunks, 49 s overlap", 16000, 60, 49},
        {"threshold NaN", 16000, 10, 0, nan,
         "Processing failed: Clustering threshold must be finite (clusteringThreshold nan)"},
        {"threshold infinite", 16000, 10, 0, inf},
        {"threshold minus infinity", 16000, 10, 0, -inf},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        config.clusteringThreshold = c.clusteringThreshold;
        auto diarizer = manager(config);
        int calls = 0;
        const auto error = caught<DiarizerError>([&] {
            diarizer->performCompleteDiarization(renderVoices({{kA, 0, 3}}, 3), c.sampleRate, 0,
                                                 [&](double) { ++calls; });
        });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->errorCase(), DiarizerError::Case::processingFailed) << c.name;
        EXPECT_EQ(calls, 0) << c.name;
        EXPECT_EQ(diarizer->speakerManager.speakerCount(), 0) << c.name;
        if (c.message) {
            EXPECT_STREQ(error->what(), c.message) << c.name;
        }
    }
}

// A chunk longer than the model window works when its overlap keeps the step within the window: each step's
// first window is segmented, so every voice of a 30 s script is found.
TEST_P(DiarizerManagerTest, LongChunksStepWithinTheModelWindow) {
    const struct {
        const char* name;
        float chunkDuration;
        float chunkOverlap;
        std::vector<Expected> segments;
    } cases[] = {
        {"60 s chunks, 50 s overlap", 60, 50, {{"1", 1, 8}, {"2", 11, 18}, {"3", 21, 28}}},
        {"11 s chunks, 1 s overlap", 11, 1, {{"1", 1, 8}, {"2", 11, 18}, {"3", 21, 28}}},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        auto diarizer = manager(config);
        const auto result =
            diarizer->performCompleteDiarization(renderVoices({{kA, 1, 8}, {kB, 11, 18}, {kC, 21, 28}}, 30));
        expectSegments(result, c.segments, c.name);
        EXPECT_EQ(diarizer->speakerManager.speakerCount(), 3) << c.name;
    }
}

// Extracting an embedding relies on the frame count read from the segmentation model's declared
// output, the second dimension of "segments". Each row makes it unusable: output absent, dimension
// absent, zero, or more frames than the window's 160,000 samples.
TEST_P(DiarizerManagerTest, SpeakerEmbeddingNeedsTheSegmentationFrameCount) {
    using testing::arrayFeature;
    using testing::standInBundle;
    const struct {
        const char* name;
        nlohmann::json outputs;
    } cases[] = {
        {"no segments output", {arrayFeature("scores", {1, 589, 7})}},
        {"one dimension", {arrayFeature("segments", {589})}},
        {"no frames", {arrayFeature("segments", {1, 0, 7})}},
        {"more frames than samples", {arrayFeature("segments", {1, 160001, 7})}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto bundle = folder_ / ("odd" + std::to_string(index++) + ".mlmodelc");
        coreml::testing::writeBundle(bundle,
                                     standInBundle({arrayFeature("audio", {1, 1, 160000})}, c.outputs, "zeros"));
        DiarizerManager diarizer;
        // Just the segmentation model is swapped; the embedding model stays usable, so the error
        // can come from the output shape alone.
        auto set = models();
        set.segmentationModel = coreml::MLModel::load(bundle);
        diarizer.initialize(set);
        const auto error = caught<DiarizerError>([&] { diarizer.extractSpeakerEmbedding(std::vector<float>(100)); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_STREQ(error->what(),
                     "Processing failed: Cannot determine segmentation frame count from model output shape")
            << c.name;
    }
}

}  // namespace
}  // namespace vocalith
