#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/Diarizer/Offline/Manager/OfflineManagerFixture.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/ThreeVoiceKit.hpp"
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tools/harness/Signals.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::VoiceTurn;
using testsupport::caught;

// Voice, start and end in seconds. The turns touch without gap or overlap, and the voices first
// appear in the order 0, 1, 2, so voice v is expected as speaker S(v+1). Changing the order of
// first appearance would break that mapping in the end-to-end row.
const std::vector<VoiceTurn> kScript = {{0, 0, 12}, {1, 12, 24}, {2, 24, 33}, {0, 33, 42}, {1, 42, 50}, {2, 50, 60}};

std::vector<float> quantized(const std::vector<float>& samples) {
    std::vector<float> out;
    for (const float s : samples)
        out.push_back(static_cast<float>(std::lrint(std::clamp(s, -1.0f, 1.0f) * 32767.0f)) / 32768.0f);
    return out;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a caller can read it back straight away. The folder has to exist already.
void writeWav(const fs::path& path, const std::vector<float>& samples, double rate) {
    const auto bytes = AudioWAV::data(samples, rate, false);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using OfflineDiarizerManagerTest = offlinetest::OfflineManagerFixture;

// The rows below run on the stand-in bundles and on their program twins (ThreeVoiceProgramWriter.hpp),
// which the runtime runs: the pipeline meets both alike. The programs are written once.
class OfflineDiarizerBackendTest : public OfflineDiarizerManagerTest,
                                   public ::testing::WithParamInterface<const char*> {
protected:
    // Runs once for the suite, so all its rows share one set of programs and must leave that
    // folder unchanged.
    static void SetUpTestSuite() {
        programs_ = std::make_unique<harness::TempFolder>("offline-programs");
        programkit::writeOfflineDiarizerPrograms(programs_->path());
    }
    // Ends the folder object with the suite; as a static it would otherwise last until the process
    // exits.
    static void TearDownTestSuite() { programs_.reset(); }
    // Hides the fixture's manager(), so a row that calls manager() gets the backend of its
    // parameter without naming it.
    OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}) {
        OfflineDiarizerManager m(std::move(config));
        m.initialize(offlinetest::loadOfflineModels(std::string(GetParam()) == "programs" ? programs_->path()
                                                                                          : folder_ / "repo"));
        return m;
    }

    static inline std::unique_ptr<harness::TempFolder> programs_;
};

// The parameter also ends the test's name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, OfflineDiarizerBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(OfflineDiarizerBackendTest, AThreeVoiceRecordingEndToEnd) {
    const auto samples = quantized(programkit::renderModulatedVoices(kScript, 60));
    const auto wav = folder_ / "three.wav";
    writeWav(wav, samples, 16000);
    // Set before process(), so that a temporary file made on the way lands where the last check of
    // this row would find it.
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (folder_ / "tmp").string());
    fs::create_directories(folder_ / "tmp");
    auto config = OfflineDiarizerConfig{};
    config.exposeChunkEmbeddings = true;
    auto m = manager(config);
    std::vector<std::pair<int64_t, int64_t>> progress;
    const auto result = m.process(wav, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });

    // Speakers in order of appearance, at the script's turns.
    std::vector<std::tuple<std::string, double, double>> turns;
    for (const auto& segment : result.segments)
        turns.emplace_back(segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds);
    // Sorted by start, so the comparison with the script does not rest on the order in which
    // process() returns its segments.
    std::sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    for (const auto& [id, start, end] : turns) std::cerr << id << " " << start << " " << end << "\n";
    ASSERT_EQ(turns.size(), kScript.size());
    // A frame lasts about 0.017 s, so an edge of a turn may be off by about 0.034 s.
    const double frame = 10.0 / 589.0;
    for (std::size_t i = 0; i < kScript.size(); ++i) {
        EXPECT_EQ(std::get<0>(turns[i]), "S" + std::to_string(kScript[i].voice + 1)) << i;
        EXPECT_NEAR(std::get<1>(turns[i]), kScript[i].start, 2 * frame) << i;
        EXPECT_NEAR(std::get<2>(turns[i]), kScript[i].end, 2 * frame) << i;
    }
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 3u);
    // A segment carries its speaker's embedding from the database, not one of its own: the turns
    // at 0 s and 33 s, both S1, hold the same vector.
    for (const auto& segment : result.segments)
        EXPECT_EQ(result.speakerDatabase->at(segment.speakerId), segment.embedding);

    ASSERT_TRUE(result.timings);
    const auto& t = *result.timings;
    EXPECT_EQ(t.modelCompilationSeconds, 0.25);
    EXPECT_GE(t.audioLoadingSeconds, 0.0);
    EXPECT_GT(t.segmentationSeconds, 0.0);
    EXPECT_GT(t.embeddingExtractionSeconds, 0.0);
    EXPECT_GT(t.speakerClusteringSeconds, 0.0);
    EXPECT_GE(t.postProcessingSeconds, 0.0);
    // Loading, compilation and post-processing stay out of this total.
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds,
                     t.segmentationSeconds + t.embeddingExtractionSeconds + t.speakerClusteringSeconds);

    // 30 windows, estimated as ⌈960,000 / 32,000⌉.
    ASSERT_EQ(progress.size(), 30u);
    // Windows are reported singly and in order, from 1 to 30, and the total is the same from the
    // first call on.
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], std::make_pair(int64_t(i + 1), int64_t(30)));
    ASSERT_TRUE(result.chunkEmbeddings);
    for (const auto& chunk : *result.chunkEmbeddings)
        EXPECT_TRUE(chunk.speakerId == "S1" || chunk.speakerId == "S2" || chunk.speakerId == "S3");

    // The same samples in memory give the same turns.
    const auto again = m.process(samples);
    ASSERT_EQ(again.segments.size(), result.segments.size());
    for (std::size_t i = 0; i < again.segments.size(); ++i) {
        EXPECT_EQ(again.segments[i].speakerId, result.segments[i].speakerId);
        EXPECT_EQ(again.segments[i].startTimeSeconds, result.segments[i].startTimeSeconds);
        EXPECT_EQ(again.segments[i].endTimeSeconds, result.segments[i].endTimeSeconds);
    }
    // Samples already in memory need no loading, so the time is exactly zero and not merely small.
    EXPECT_EQ(again.timings->audioLoadingSeconds, 0.0);
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp"));
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale, as a recording would hold it.
TEST_P(OfflineDiarizerBackendTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    auto hostile = quantized(programkit::renderModulatedVoices({{0, 0, 12}, {1, 12, 24}}, 24));
    // Copied before anything is planted, so the two recordings differ only at the planted places.
    auto clean = hostile;
    harness::plantSamplesNoRecordingHolds(hostile, clean, {5.0, 10.3, 17.1, 21.5});
    auto m = manager();
    // The span embedder alike.
    EXPECT_EQ(m.embedSpans(ArrayAudioSampleSource(hostile), {{0.0, 12.0}, {12.0, 24.0}}),
              m.embedSpans(ArrayAudioSampleSource(clean), {{0.0, 12.0}, {12.0, 24.0}}));
    const auto heard = m.process(hostile);
    const auto expected = m.process(clean);
    ASSERT_EQ(heard.segments.size(), expected.segments.size());
    // Fixes the count as well, so that two empty results cannot pass as equal.
    ASSERT_EQ(heard.segments.size(), 2u);
    for (std::size_t i = 0; i < heard.segments.size(); ++i) {
        EXPECT_EQ(heard.segments[i].speakerId, expected.segments[i].speakerId) << i;
        EXPECT_EQ(heard.segments[i].startTimeSeconds, expected.segments[i].startTimeSeconds) << i;
        EXPECT_EQ(heard.segments[i].endTimeSeconds, expected.segments[i].endTimeSeconds) << i;
    }
}

TEST_P(OfflineDiarizerBackendTest, AConvertedFileIsRemovedAfterSuccessAndFailure) {
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (folder_ / "tmp").string());
    fs::create_directories(folder_ / "tmp");
    auto m = manager();
    // 8 kHz: converted into a temporary file.
    const auto speech = programkit::renderModulatedVoices({{0, 0, 12}}, 12);
    // Keeping every second sample turns 12 s at 16 kHz, 192,000 samples, into 96,000 at 8 kHz with
    // the same length in seconds.
    std::vector<float> half;
    for (std::size_t i = 0; i < speech.size(); i += 2) half.push_back(speech[i]);
    writeWav(folder_ / "speech.wav", half, 8000);
    const auto result = m.process(folder_ / "speech.wav");
    EXPECT_FALSE(result.segments.empty());
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp"));
    // One second of zeros takes the same conversion and then ends in an error, which checks the
    // removal on the failing path.
    writeWav(folder_ / "silence.wav", std::vector<float>(8000, 0.0f), 8000);
    const auto silent = caught<OfflineDiarizationError>([&] { m.process(folder_ / "silence.wav"); });
    ASSERT_TRUE(silent);
    EXPECT_STREQ(silent->what(), "No speech detected in audio");
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp"));
    // An unreadable file fails before the configuration is looked at.
    auto invalid = OfflineDiarizerConfig{};
    invalid.segmentation.batchSize = 0;
    // Never initialised either, so the missing file is reported ahead of absent models too.
    // Samples in memory skip the file step and meet the diarizer's own error.
    OfflineDiarizerManager broken(invalid);
    EXPECT_THROW(broken.process(folder_ / "missing.wav"), AudioSourceError);
    EXPECT_THROW(broken.process(std::vector<float>(10)), OfflineDiarizationError);
}

TEST_P(OfflineDiarizerBackendTest, EmptyAudioEndsInNoSpeech) {
    auto m = manager();
    // No samples at all end in the same error as a silent recording, so callers have one case to
    // handle.
    const auto error = caught<OfflineDiarizationError>([&] { m.process(std::vector<float>{}); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "No speech detected in audio");
}

// Kinds that fail on demand and tell the test how far the other worker got.
struct FailingKinds {
    static inline std::atomic<int> fbankRuns{0};
    static inline std::atomic<bool> fbankFailed{false};
    // Registers the executor under the name that the test's bundle refers to, so it has to run
    // before that bundle is used. Its run() throws on the first call, the warm-up included if
    // there is one.
    static void install() {
        coreml::standin::registerExecutor(
            "offline-test-failing-fbank", [](const nlohmann::json&, const coreml::MLModelDescription&) {
                struct Executor : coreml::standin::Executor {
                    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation&) override {
                        ++fbankRuns;
                        fbankFailed = true;
                        throw coreml::MLModelError(coreml::MLModelError::Kind::generic, "fbank exploded");
                    }
                };
                return std::make_unique<Executor>();
            });
    }
};

TEST_F(OfflineDiarizerManagerTest, AFailingWorkerStopsTheOther) {
    FailingKinds::install();
    auto config = OfflineDiarizerConfig{};
    // With one window per batch, progress moves window by window, which the counts below rely on.
    config.segmentation.batchSize = 1;
    config.embedding.batchSize = 1;
    // 600 s at a step of 2 s make 300 windows, enough for an early stop to show clearly in the
    // count.
    const auto samples = programkit::renderModulatedVoices({{0, 0, 600}}, 600);

    // The embedding side fails at its first window: segmentation is stopped long before its 300.
    coreml::testing::writeBundle(folder_ / "repo" / "BadFBank.mlmodelc",
                                 offlinetest::fbankBundle("offline-test-failing-fbank"));
    auto models = offlinetest::loadOfflineModels(folder_ / "repo");
    // Only the filter bank is swapped, so the segmentation still works and would run to its end if
    // nothing stopped it.
    models.fbankModel = coreml::MLModel::load(folder_ / "repo" / "BadFBank.mlmodelc");
    OfflineDiarizerManager m(config);
    m.initialize(models);
    std::atomic<int64_t> chunks{0};
    const auto error = caught<coreml::MLModelError>([&] { m.prepare(samples, [&](int64_t, int64_t) { ++chunks; }); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("fbank exploded"), std::string::npos);
    EXPECT_LT(chunks.load(), 300);
    // A failed run does not unload the models.
    EXPECT_TRUE(m.models());

    // The segmentation fails at its third window (the warm-up is its first prediction): the error
    // reaches the caller and the embedding worker ends.
    auto failing = offlinetest::segmentationBundle();
    // Prediction 1 is the warm-up and 2 and 3 are the first two windows, so the fourth is the
    // third window.
    failing["failures"] = {{"prediction", 4}};
    coreml::testing::writeBundle(folder_ / "repo" / "BadSegmentation.mlmodelc", failing);
    // Loaded anew, so this manager has a working filter bank and its error can only come from the
    // segmentation.
    auto second = offlinetest::loadOfflineModels(folder_ / "repo");
    second.segmentationModel = coreml::MLModel::load(folder_ / "repo" / "BadSegmentation.mlmodelc");
    OfflineDiarizerManager n(config);
    n.initialize(second);
    int64_t seen = 0;
    EXPECT_THROW(n.prepare(samples, [&](int64_t, int64_t) { ++seen; }), coreml::MLModelError);
    // Progress is reported for finished windows only: two succeed and the failing third is not
    // counted.
    EXPECT_EQ(seen, 2);
}

TEST_P(OfflineDiarizerBackendTest, ACancelledCallerStopsBothWorkers) {
    auto m = manager();
    std::stop_source stop;
    // Requested before prepare() starts, so the row covers a token that is already stopped on
    // entry, and no progress callback is needed to trigger it.
    stop.request_stop();
    EXPECT_THROW(m.prepare(programkit::renderModulatedVoices({{0, 0, 30}}, 30), nullptr, stop.get_token()),
                 platform::CancellationError);
    EXPECT_TRUE(m.models());
}

TEST_F(OfflineDiarizerManagerTest, PlatformVersion14Warns) {
    const testsupport::LogCapture logs;
    // Versions on both sides of 14 are tried too, so a count of one shows that neither 13 nor 15
    // brings the warning.
    for (const int major : {14, 15, 13}) {
        coreml::setPlatformVersion({major, 0, 0});
        manager();
    }
    // The version is set globally and not per manager, so it is put back; otherwise later rows
    // would run as version 13.
    coreml::setPlatformVersion({15, 0, 0});
    const auto warnings = logs.lines("OfflineDiarizer", platform::LogType::error);
    std::size_t bnns = 0;
    for (const auto& line : logs.all("OfflineDiarizer"))
        if (line.starts_with("macOS 14 has a known Apple BNNS bug")) ++bnns;
    EXPECT_EQ(bnns, 1u);
    (void)warnings;
}

TEST_P(OfflineDiarizerBackendTest, SpanEmbeddingBuildsItsExtractorOnce) {
    // Capturing starts before the manager exists, so an extractor built during initialisation
    // would be counted as well.
    const testsupport::LogCapture logs;
    auto m = manager();
    const ArrayAudioSampleSource source(programkit::renderModulatedVoices({{0, 0, 5}, {1, 5, 30}}, 30));
    // The first span, 5 s, is shorter than the extractor's input of 160,000 samples (10 s), and
    // the second, 25 s, is longer.
    const auto first = m.embedSpans(source, {{0.0, 5.0}, {5.0, 30.0}});
    const auto second = m.embedSpans(source, {{5.0, 30.0}});
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    // Equal to the last bit: a span's embedding depends neither on the other spans in the call nor
    // on earlier calls.
    EXPECT_EQ(first[1], second[0]);
    // In these models value j of an embedding belongs to voice j mod 3, so value 0 dominates for
    // voice 0 and value 1 for voice 1.
    EXPECT_GT(first[0][0], 10 * std::abs(first[0][1]));
    EXPECT_GT(first[1][1], 10 * std::abs(first[1][0]));
    // The extractor logs this line when it is configured, so counting the lines counts the builds
    // over both calls.
    std::size_t built = 0;
    for (const auto& line : logs.all("OfflineEmbedding"))
        if (line.starts_with("Offline embedding configured with FBANK input audio[1×1×160000]")) ++built;
    EXPECT_EQ(built, 1u);
    // A span that runs backwards is refused with an error that names its bounds, not skipped or
    // swapped.
    const auto error = caught<OfflineDiarizationError>([&] { m.embedSpans(source, {{2.0, 1.0}}); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Invalid span: span [2.0s, 1.0s) ends before it starts");
}

}  // namespace
}  // namespace vocalith
