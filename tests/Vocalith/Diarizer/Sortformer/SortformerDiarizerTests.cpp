/*
 * Drives the diarizer end to end on synthetic voices, one tone per speaker, so that the expected
 * segments are known to the frame. The fixture writes a model bundle, initializes a diarizer on it
 * and captures the log; in its default mode each model step also passes through recordStep into a
 * log shared by the whole process. Tests then feed audio in pieces or whole, finalize, and compare
 * timelines, model inputs, log messages or the streaming state. Tests that read the recorded steps
 * use the base fixture, and the parameterized ones run on both kinds of model. Since diarizers in
 * one test share the step log, it has to be cleared between runs that are compared.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/CallLog.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/RecordingExecutor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <string>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::ToneTurn;
using testsupport::caught;
using testsupport::ExpectedSegment;
using Model = testsupport::DiarizerToneKit::StreamingSortformerModel;

// Every step the tone model ran: its mel input and lengths.
struct StepCall {
    // Holds just the chunkLength valid mel frames, 128 values each, and not whatever follows them
    // in the model's input array.
    std::vector<float> chunk;
    int64_t chunkLength;
    int64_t cacheLength;
    int64_t fifoLength;
};

// The log is a function-local static because recordStep is a free function with no fixture to
// write to. It outlives each test, which is why SetUp clears it.
testsupport::CallLog<StepCall>& steps() {
    static testsupport::CallLog<StepCall> instance;
    return instance;
}

void recordStep(const coreml::standin::Invocation& invocation) {
    // The lengths reach the model as arrays, and the number is their first element.
    const auto value = [&](const char* name) {
        return static_cast<int64_t>(invocation.inputs.at(name).multiArrayValue()->valueAt(0));
    };
    StepCall call{{}, value("chunk_lengths"), value("spkcache_lengths"), value("fifo_lengths")};
    const auto& chunk = invocation.inputs.at("chunk").multiArrayValue();
    // The size depends on chunkLength, so the features are copied only after the lengths have been
    // read.
    call.chunk.resize(static_cast<std::size_t>(call.chunkLength * 128));
    for (std::size_t i = 0; i < call.chunk.size(); ++i)
        call.chunk[i] = static_cast<float>(chunk->valueAt(static_cast<int64_t>(i)));
    steps().add(std::move(call));
}

// Gathers finalized and tentative segments alike, then sorts by speaker and start frame, so that
// comparisons do not depend on which list a segment was in. Tests wanting only settled results
// call finalizeSession() first.
std::vector<ExpectedSegment> streamedSegmentsOf(const DiarizerTimeline& timeline) {
    std::vector<ExpectedSegment> out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& s : speaker->finalizedSegments())
            out.push_back({static_cast<int>(s.speakerIndex), s.startFrame, s.endFrame});
        for (const auto& s : speaker->tentativeSegments())
            out.push_back({static_cast<int>(s.speakerIndex), s.startFrame, s.endFrame});
    }
    std::sort(out.begin(), out.end(), [](const ExpectedSegment& a, const ExpectedSegment& b) {
        return std::tie(a.speaker, a.startFrame) < std::tie(b.speaker, b.startFrame);
    });
    return out;
}

// Three speakers in order of first appearance, so speaker k takes slot k.
const std::vector<ToneTurn>& threeSpeakers() {
    // The times are multiples of 0.08 s, the length of one output frame, so segments have exact
    // bounds: 1.04 s is frame 13 and 2.4 s is frame 30.
    static const std::vector<ToneTurn> script = {
        {0, 1.04, 2.4}, {1, 3.2, 4.8}, {2, 5.6, 7.2}, {0, 8.0, 9.6}, {1, 10.4, 11.2},
    };
    return script;
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Wraps the ordinary tone executor under a second name; bundles that ask for this name
        // have recordStep called with their invocations.
        coreml::standin::registerExecutor("sortformer-tones-recorder", [](const nlohmann::json& p, const auto& d) {
            return std::make_unique<coreml::standin::RecordingExecutor>("sortformer-tones", p, d, recordStep);
        });
        steps().clear();
        sink_ = platform::MemoryLogSink::install();
    }
    void TearDown() override { platform::installLogSink(nullptr); }

    // The counter gives each bundle its own folder, so one test can load several models. With
    // programs_ set the recorder is not involved, and calls() stays empty.
    fs::path bundle(const Model& model = {}) {
        const fs::path path = folder_ / ("Tones" + std::to_string(bundles_++) + ".mlmodelc");
        if (programs_) {
            programkit::writeStreamingSortformerProgram(kit_, path, model);
            return path;
        }
        auto description = kit_.streamingSortformerDescription(model);
        // The description is otherwise the ordinary tone model's; only the executor name changes,
        // which routes the steps through the recorder.
        description["functions"][0]["executor"]["kind"] = "sortformer-tones-recorder";
        coreml::testing::writeBundle(path, description);
        return path;
    }

    // Uses the diarizer's default configuration. The model argument changes only the bundle, which
    // is how the mismatch test makes the two disagree.
    std::unique_ptr<SortformerDiarizer> diarizer(const Model& model = {}) {
        auto d = std::make_unique<SortformerDiarizer>();
        d->initialize(bundle(model), coreml::MLComputeUnits::cpuOnly);
        return d;
    }

    std::vector<StepCall> calls() { return steps().calls(); }

    // Counts records whose whole message equals the given text, so a test using it pins the exact
    // wording and the number of times it was logged.
    int count(const std::string& message) const {
        int n = 0;
        for (const auto& r : sink_->records()) n += r.message == message;
        return n;
    }

    // Feeds the samples in pieces of 1 to `largest` samples, processing after each.
    static void stream(SortformerDiarizer& d, const std::vector<float>& samples, uint32_t seed, std::size_t largest) {
        // The standard fixes the output of mt19937, so a seed always yields the same cuts. The
        // session is left open, and the caller has to finalize it to get the last frames.
        std::mt19937 random(seed);
        std::size_t at = 0;
        while (at < samples.size()) {
            const std::size_t n = std::min(samples.size() - at, std::size_t{1} + random() % largest);
            d.process(std::span<const float>(samples).subspan(at, n));
            at += n;
        }
    }

    harness::TempFolder folder_{"sortformer-diarizer"};
    testsupport::DiarizerToneKit kit_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    int bundles_ = 0;
    bool programs_ = false;  // program twins (DiarizerToneProgramWriter.hpp) in place of the stand-ins
};

// The rows below run on the stand-in and on its program twin, which the runtime runs: the diarizer
// meets both alike. (The rows above read the stand-in's record of its calls.)
class SortformerBackendTest : public SortformerDiarizerTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SortformerDiarizerTest::SetUp();
        // Has to be set before the test body first calls bundle(), which reads it to choose the
        // kind of model.
        programs_ = std::string(GetParam()) == "programs";
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, SortformerBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SortformerDiarizerTest, PropertiesBeforeAnyModel) {
    SortformerDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    EXPECT_EQ(d.targetSampleRate(), 16000);
    EXPECT_NEAR(*d.modelFrameHz(), 12.5, 1e-5);
    EXPECT_EQ(d.numSpeakers(), 4);
    EXPECT_EQ(d.timeline()->speakerCapacity(), 4);
    // 20000 samples are more than the 16680 a first step needs, so process() below has work
    // waiting and still has to report the absent model.
    d.addAudio(std::vector<float>(20000, 0.1f));  // buffers without a model
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"process", [&] { d.process(); }},
        {"finalizeSession", [&] { d.finalizeSession(); }},
        {"processComplete", [&] { d.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, {}); }},
        {"enrollSpeaker", [&] { d.enrollSpeaker(std::vector<float>(100), std::nullopt, "Ann", false); }},
    };
    for (const Case& c : cases) {
        const auto error = caught<SortformerError>(c.call);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->errorCase(), SortformerError::Case::notInitialized) << c.what;
    }
}

// A first chunk has no left context and needs 48 + 56 = 104 mel frames. The last, frame 103, is
// centred on sample 103 · 160 = 16480, and its 400-sample window reaches 200 further, to 16680.
TEST_F(SortformerDiarizerTest, FirstUpdateAtExactly16680Samples) {
    auto d = diarizer();
    const auto samples = kit_.samples({{1, 0.0, 1.2}}, 1.2);
    // 119 pieces of 139 samples and a last one of 138 make 16679, one sample short of the first
    // step.
    for (std::size_t at = 0; at < 16679; at += 139) {
        const std::size_t n = std::min<std::size_t>(139, 16679 - at);
        EXPECT_FALSE(d->process(std::span<const float>(samples).subspan(at, n))) << at;
    }
    EXPECT_TRUE(calls().empty());
    const auto update = d->process(std::span<const float>(samples).subspan(16679, 1));
    ASSERT_TRUE(update);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].chunkLength, 104);  // no left context, 56 frames of right context
    const auto& chunk = update->chunkResult;
    EXPECT_EQ(chunk.startFrame, 0);
    // The 48 core mel frames give 48 / 8 = 6 final frames and the 56 of right context give 7
    // tentative ones. With 4 speakers a frame, that is 24 and 28 predictions.
    EXPECT_EQ(chunk.finalizedFrameCount, 6);
    EXPECT_EQ(chunk.finalizedPredictions.size(), 24u);
    EXPECT_EQ(chunk.tentativeFrameCount, 7);
    EXPECT_EQ(chunk.tentativePredictions.size(), 28u);
    EXPECT_EQ(chunk.finalizedPredictions[0], 0.95f);  // speaker 1 took slot 0
    EXPECT_EQ(chunk.finalizedPredictions[1], 0.02f);
    EXPECT_EQ(d->numFramesProcessed(), 6);

    // The model saw the centred features of the stream from frame 0.
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 0, AudioMelSpectrogram::defaultLogFloor,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto features = mel.computeFlatTransposed(std::span<const float>(samples).first(16680));
    // The loop stops at the 104 frames the model received. The offline result has one more,
    // centred on sample 16640, whose window runs past the 16680 samples given.
    for (std::size_t i = 0; i < seen[0].chunk.size(); ++i) ASSERT_NEAR(seen[0].chunk[i], features.mel[i], 1e-4f) << i;
}

TEST_F(SortformerDiarizerTest, PiecesDoNotChangeTheFramesOrTheTimeline) {
    // Twelve seconds, and 75 s: a recording longer than the slices one call takes it in.
    std::vector<ToneTurn> longScript;
    // Turns start every 4 s and cycle through three speakers; the last ends at 17 · 4 + 3.2 = 71.2
    // s, inside the 75 s recording.
    for (int i = 0; i < 18; ++i) longScript.push_back({i % 3, i * 4.0 + 1.04, i * 4.0 + 3.2});
    const std::vector<std::pair<std::vector<ToneTurn>, double>> scripts = {{threeSpeakers(), 12.0}, {longScript, 75.0}};
    for (const auto& [script, seconds] : scripts) {
        SCOPED_TRACE(seconds);
        const auto samples = kit_.samples(script, seconds);
        steps().clear();
        auto whole = diarizer();
        const auto update = whole->process(samples);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->chunkResult.startFrame, 0);
        // One process() call may run many steps, and its update joins their frames: it starts at 0
        // and covers all that was processed.
        EXPECT_EQ(update->chunkResult.finalizedFrameCount, whole->numFramesProcessed());
        whole->finalizeSession();
        const auto wholeCalls = calls();
        steps().clear();
        auto pieces = diarizer();
        // A chunk advances by 48 · 160 = 7680 samples. Pieces of up to 3000 make several calls
        // share one step, while pieces of up to 30000 can hold several steps.
        stream(*pieces, samples, 7, seconds > 20 ? 30000 : 3000);
        pieces->finalizeSession();
        const auto pieceCalls = calls();

        ASSERT_EQ(wholeCalls.size(), pieceCalls.size());
        for (std::size_t i = 0; i < wholeCalls.size(); ++i) {
            EXPECT_EQ(wholeCalls[i].chunkLength, pieceCalls[i].chunkLength);
            // Exact equality is meant: a mel frame must not depend on where the audio was cut.
            EXPECT_EQ(wholeCalls[i].chunk, pieceCalls[i].chunk) << "step " << i;
        }
        EXPECT_EQ(whole->timeline()->finalizedPredictions(), pieces->timeline()->finalizedPredictions());
        EXPECT_EQ(streamedSegmentsOf(*whole->timeline()), streamedSegmentsOf(*pieces->timeline()));
    }
}

TEST_F(SortformerDiarizerTest, TheFlushedStreamSeesWhatTheWholeRecordingSees) {
    // Speech up to the last sample, so the end pad matters.
    const auto samples = kit_.samples({{0, 0.2, 1.37}, {2, 0.6, 1.37}}, 1.37);
    auto streamed = diarizer();
    stream(*streamed, samples, 5, 2000);
    streamed->finalizeSession();
    const auto streamedCalls = calls();
    // The streamed steps have been copied out above, so the shared log can be emptied for the
    // second run.
    steps().clear();
    auto complete = diarizer();
    complete->processComplete(samples, std::nullopt, std::nullopt, true, {});
    const auto completeCalls = calls();
    ASSERT_EQ(streamedCalls.size(), completeCalls.size());
    for (std::size_t i = 0; i < streamedCalls.size(); ++i) {
        // Stops the test on a difference, because the loop below indexes both chunks by the
        // streamed one's size.
        ASSERT_EQ(streamedCalls[i].chunkLength, completeCalls[i].chunkLength) << i;
        for (std::size_t v = 0; v < streamedCalls[i].chunk.size(); ++v)
            ASSERT_NEAR(streamedCalls[i].chunk[v], completeCalls[i].chunk[v], 2e-3f) << "step " << i << " value " << v;
    }
    EXPECT_EQ(streamed->timeline()->finalizedPredictions(), complete->timeline()->finalizedPredictions());
}

TEST_P(SortformerBackendTest, StreamThenFinalizeMatchesTheScriptAndProcessComplete) {
    const auto samples = kit_.samples(threeSpeakers(), 12.0);
    const auto expected = testsupport::DiarizerToneKit::expectedSegments(threeSpeakers());
    auto streamed = diarizer();
    stream(*streamed, samples, 11, 4000);
    ASSERT_TRUE(streamed->finalizeSession());
    EXPECT_EQ(streamedSegmentsOf(*streamed->timeline()), expected);
    EXPECT_EQ(streamed->timeline()->numTentativeFrames(), 0);
    EXPECT_EQ(streamed->numFramesProcessed(), 151);  // ⌈1201 mel frames / 8⌉
    EXPECT_EQ(streamed->timeline()->numFinalizedFrames(), 151);

    auto complete = diarizer();
    const auto timeline = complete->processComplete(samples, std::nullopt, std::nullopt, true, {});
    // Compares pointers: the call hands back the diarizer's own timeline, not a copy.
    EXPECT_EQ(timeline, complete->timeline());
    EXPECT_EQ(streamedSegmentsOf(*timeline), expected);
    EXPECT_EQ(complete->numFramesProcessed(), 151);
    EXPECT_EQ(timeline->finalizedPredictions(), streamed->timeline()->finalizedPredictions());
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale: the speaker cache and FIFO carry every chunk into the next, so taken as it is one NaN would
// reach the rest of the stream.
TEST_P(SortformerBackendTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    // Both signals start out equal and are handed together to the planting call, so the second can
    // serve as the reference for the first.
    auto hostile = kit_.samples(threeSpeakers(), 12.0);
    auto clean = hostile;
    harness::plantSamplesNoRecordingHolds(hostile, clean, {1.5, 3.9, 6.1, 8.7});
    auto heard = diarizer();
    stream(*heard, hostile, 11, 4000);
    heard->finalizeSession();
    auto expected = diarizer();
    // The same seed and piece limit cut both streams at the same samples, which leaves the planted
    // samples as the only difference.
    stream(*expected, clean, 11, 4000);
    expected->finalizeSession();
    EXPECT_EQ(heard->timeline()->finalizedPredictions(), expected->timeline()->finalizedPredictions());
    EXPECT_EQ(streamedSegmentsOf(*heard->timeline()), testsupport::DiarizerToneKit::expectedSegments(threeSpeakers()));
    // A whole recording and an enrolment alike.
    EXPECT_EQ(diarizer()->processComplete(hostile, std::nullopt, std::nullopt, true, {})->finalizedPredictions(),
              diarizer()->processComplete(clean, std::nullopt, std::nullopt, true, {})->finalizedPredictions());
    auto enrolled = diarizer();
    auto voice = kit_.samples({{1, 0, 2}}, 2);
    voice[100] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(enrolled->enrollSpeaker(voice, std::nullopt, "Ann", false));
    // The FIFO of an enrolment with a NaN at sample 100 must equal that of one with 0 there. Since
    // NaN differs even from itself, a single NaN reaching the FIFO would fail this.
    EXPECT_EQ(enrolled->state().fifo, [&] {
        auto quiet = diarizer();
        auto calm = kit_.samples({{1, 0, 2}}, 2);
        calm[100] = 0.0f;
        quiet->enrollSpeaker(calm, std::nullopt, "Ann", false);
        return quiet->state().fifo;
    }());
}

TEST_P(SortformerBackendTest, Input48kHzIsConverted) {
    std::vector<float> samples(static_cast<std::size_t>(12 * 48000), 0.0f);
    for (const ToneTurn& turn : threeSpeakers()) {
        // Phase advance per sample at 48 kHz. The tones are generated at that rate, so the
        // diarizer's own conversion is what gets tested.
        const double step = 2 * std::numbers::pi * kit_.frequency(turn.speaker) / 48000;
        for (auto i = static_cast<std::size_t>(std::llround(turn.start * 48000));
             i < static_cast<std::size_t>(std::llround(turn.end * 48000)); ++i)
            samples[i] += 0.5f * static_cast<float>(std::sin(step * static_cast<double>(i)));
    }
    auto d = diarizer();
    // The recording is exactly 12 · 48000 samples, so each one-second subspan fits; a count
    // running past the end would be undefined behaviour.
    for (std::size_t at = 0; at < samples.size(); at += 48000)
        d->addAudio(std::span<const float>(samples).subspan(at, 48000), 48000);
    d->process();
    d->finalizeSession();
    const auto found = streamedSegmentsOf(*d->timeline());
    const auto expected = testsupport::DiarizerToneKit::expectedSegments(threeSpeakers());
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].speaker, expected[i].speaker);
        // Resampling can soften the edges of a turn, so a bound may move by one frame.
        EXPECT_NEAR(static_cast<double>(found[i].startFrame), static_cast<double>(expected[i].startFrame), 1);
        EXPECT_NEAR(static_cast<double>(found[i].endFrame), static_cast<double>(expected[i].endFrame), 1);
    }
}

TEST_F(SortformerDiarizerTest, FinalizeSession) {
    const std::string ignored = "Audio added after finalizeSession is ignored; call reset() to start a new session";
    struct Case {
        const char* what;
        double seconds;  // of speaker 0 from the start; negative: no audio at all
        bool expectUpdate;
        int64_t frames;     // finalized after finalizeSession
        std::size_t steps;  // model steps
    };
    // Frames are ⌈mel frames / 8⌉, so 81 give 11 and 121 give 16. Steps follow from the core of
    // 48: 81 is 48 + 33, two final steps; 121 loses 48 to the streaming step, and the remaining 73
    // is 48 + 25.
    const Case cases[] = {
        {"no audio", -1, false, 0, 0},
        {"shorter than a chunk", 0.8, true, 11, 2},  // 81 mel frames: two final steps
        {"one streaming chunk", 1.2, true, 16, 3},   // 121 mel frames: one streaming step, two final
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the sink for each case makes the count of the ignored-audio warning below a
        // count for one session.
        sink_->clear();
        steps().clear();
        auto d = diarizer();
        if (c.seconds > 0) d->process(kit_.samples({{0, 0, c.seconds}}, c.seconds));
        const auto update = d->finalizeSession();
        EXPECT_EQ(update.has_value(), c.expectUpdate);
        EXPECT_EQ(d->timeline()->numFinalizedFrames(), c.frames);
        EXPECT_EQ(d->numFramesProcessed(), c.frames);
        EXPECT_EQ(d->timeline()->numTentativeFrames(), 0);
        EXPECT_EQ(calls().size(), c.steps);
        // The last frame holds only the end of the turn and the pad.
        if (c.seconds > 0) {
            EXPECT_EQ(streamedSegmentsOf(*d->timeline()), (std::vector<ExpectedSegment>{{0, 0, c.frames - 1}}));
        }

        EXPECT_FALSE(d->finalizeSession());  // twice: nothing more
        d->addAudio(std::vector<float>(16000, 0.1f));
        d->addAudio(std::vector<float>(16000, 0.1f));
        EXPECT_FALSE(d->process(std::vector<float>(16000, 0.1f)));
        // Three attempts to add audio give one warning, so a caller that keeps sending does not
        // fill the log.
        EXPECT_EQ(count(ignored), 1);
        EXPECT_EQ(calls().size(), c.steps);

        d->reset();  // a new session takes audio again
        d->addAudio(kit_.samples({{0, 0, 2}}, 2));
        // 2 s are 32000 samples, beyond the 16680 of a first step, so an update shows that reset()
        // has lifted the block.
        EXPECT_TRUE(d->process());
    }
}

TEST_P(SortformerBackendTest, MismatchedModelIsNamedAndStillProcesses) {
    Model model;
    model.creatorDefined = {{"chunk_len", "6"},
                            {"chunk_left_context", "1"},
                            {"chunk_right_context", "7"},
                            {"fifo_len", "40"},
                            {"spkcache_len", "188"}};
    auto matching = diarizer(model);
    const std::string prefix = "Sortformer config mismatch";
    // Looks for the prefix in place of a full message, so that a mismatch warning with any numbers
    // would fail the matching model.
    for (const auto& r : sink_->records()) EXPECT_FALSE(r.message.starts_with(prefix));

    model.creatorDefined["chunk_len"] = "25";
    auto d = diarizer(model);
    EXPECT_EQ(count("Sortformer config mismatch — diarizer config does not match the loaded model. This produces "
                    "incorrect and much slower diarization (issue #726). diarizer(chunkLen=6, leftCtx=1, "
                    "rightCtx=7, fifoLen=40, spkcacheLen=188) vs model(chunkLen=25, leftCtx=1, rightCtx=7, "
                    "fifoLen=40, spkcacheLen=188). Construct SortformerDiarizer with the SortformerConfig matching "
                    "the model variant."),
              1);
    // A mismatch is logged but does not stop the diarizer: initialization succeeded and steps
    // still run.
    EXPECT_TRUE(d->process(kit_.samples({{0, 0, 2}}, 2)));
}

TEST_F(SortformerDiarizerTest, AStopRequestEndsProcessingBetweenChunks) {
    const auto samples = kit_.samples({{0, 0.0, 3.0}}, 3.0);
    auto reference = diarizer();
    reference->addAudio(samples);
    const auto expected = reference->process();
    ASSERT_TRUE(expected);
    // The reference run has filled the shared log, which must be empty for the check that the
    // cancelled calls ran no step.
    steps().clear();

    auto d = diarizer();
    std::stop_source source;
    d->setStopToken(source.get_token());
    d->addAudio(samples);
    // The stop comes before the call, so the token must be looked at before the first chunk and
    // not just after one has run.
    source.request_stop();
    EXPECT_THROW(d->process(), platform::CancellationError);
    EXPECT_THROW(d->finalizeSession(), platform::CancellationError);
    EXPECT_TRUE(calls().empty());

    // Nothing buffered was consumed by the cancelled calls.
    d->setStopToken({});
    const auto resumed = d->process();
    ASSERT_TRUE(resumed);
    // Equal to an undisturbed run over the same samples, which shows that the cancelled process()
    // and finalizeSession() neither dropped audio nor closed the session.
    EXPECT_EQ(resumed->chunkResult.finalizedPredictions, expected->chunkResult.finalizedPredictions);
    EXPECT_EQ(resumed->chunkResult.tentativePredictions, expected->chunkResult.tentativePredictions);

    d->setStopToken(source.get_token());
    EXPECT_THROW(d->processComplete(samples, std::nullopt, std::nullopt, true, {}), platform::CancellationError);
}

TEST_P(SortformerBackendTest, ProcessCompleteReportsProgress) {
    auto d = diarizer();
    std::vector<std::array<int64_t, 3>> progress;
    d->processComplete(std::vector<float>(16000, 0.0f), std::nullopt, std::nullopt, true,
                       [&](int64_t done, int64_t total, int64_t chunks) {
                           progress.push_back({done, total, chunks});
                       });
    // Each chunk advances 48 · 160 = 7680 samples. The third would reach 23040, so the count is
    // capped at the 16000 samples there are.
    EXPECT_EQ(progress, (std::vector<std::array<int64_t, 3>>{{7680, 16000, 1}, {15360, 16000, 2}, {16000, 16000, 3}}));
    EXPECT_EQ(d->numFramesProcessed(), 13);  // ⌈101 / 8⌉
    // An empty recording is accepted and still starts over: the 13 frames of the previous one are
    // gone and the timeline has no speakers.
    EXPECT_TRUE(d->processComplete(std::vector<float>{}, std::nullopt, std::nullopt, true, {})->speakers().empty());
    EXPECT_EQ(d->numFramesProcessed(), 0);
}

// MARK: - Enrolment

TEST_P(SortformerBackendTest, TooShortEnrolmentKeepsTheCacheAndSpeakers) {
    auto d = diarizer();
    ASSERT_TRUE(d->enrollSpeaker(kit_.samples({{1, 0, 2}}, 2), std::nullopt, "Ann", false));
    const auto before = d->state();
    // Guards the comparison below, which would prove nothing if the FIFO were empty both before
    // and after.
    ASSERT_GT(before.fifoLength, 0);

    // 0.5 s is below the 1.04 s of a first chunk, 104 mel frames of 10 ms each. The failed call
    // must leave Ann's frames and name untouched.
    EXPECT_FALSE(d->enrollSpeaker(kit_.samples({{2, 0, 0.5}}, 0.5), std::nullopt, "Bob", false));
    EXPECT_EQ(count("Failed to enroll speaker named 'Bob': not enough audio was provided. Please provide at least "
                    "1.04 seconds of speech."),
              1);
    const auto after = d->state();
    EXPECT_EQ(after.fifo, before.fifo);
    EXPECT_EQ(after.fifoLength, before.fifoLength);
    EXPECT_EQ(after.spkcacheLength, before.spkcacheLength);
    const auto speakers = d->timeline()->speakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers.at(0)->name(), "Ann");
}

TEST_F(SortformerDiarizerTest, EnrolmentWithoutSpeech) {
    auto d = diarizer();
    const auto before = calls().size();
    EXPECT_FALSE(d->enrollSpeaker(std::vector<float>{}, std::nullopt, std::nullopt, false));
    EXPECT_EQ(count("Failed to enroll speaker (no name) because no speech detected"), 1);
    EXPECT_EQ(calls().size(), before);
    SortformerDiarizer unloaded;
    // Empty audio is turned down before the model is looked for, so there is no notInitialized
    // error here, unlike the 100-sample enrolment in PropertiesBeforeAnyModel.
    EXPECT_FALSE(unloaded.enrollSpeaker(std::vector<float>{}, std::nullopt, "Ann", false));
    EXPECT_EQ(count("Failed to enroll speaker named 'Ann' because no speech detected"), 1);

    EXPECT_FALSE(d->enrollSpeaker(std::vector<float>(32000, 0.0f), std::nullopt, "Ann", false));
    // The count is 2 because the diarizer without a model has already logged the same message for
    // 'Ann'.
    EXPECT_EQ(count("Failed to enroll speaker named 'Ann' because no speech detected"), 2);
    EXPECT_TRUE(d->timeline()->speakers().empty());
    EXPECT_EQ(d->numFramesProcessed(), 0);
}

TEST_P(SortformerBackendTest, EnrolmentOverANamedSlot) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        sink_->clear();
        auto d = diarizer();
        const auto ann = d->enrollSpeaker(kit_.samples({{1, 0, 2}}, 2), std::nullopt, "Ann", false);
        ASSERT_TRUE(ann);
        EXPECT_EQ(ann->index(), 0);
        // fifo=18 is three chunks of 6 frames. That is below the FIFO's 40, so nothing has moved
        // on to the speaker cache yet.
        EXPECT_EQ(count("Enrolled speaker named 'Ann' with 32000 samples (2.0s), spkcache=0, fifo=18"), 1);
        // The same voice under another name: the model recognises it in slot 0, and the flag
        // decides whether Ann's name gives way.
        const auto again = d->enrollSpeaker(kit_.samples({{1, 0, 2}}, 2), std::nullopt, "Cat", overwrite);
        const auto speakers = d->timeline()->speakers();
        ASSERT_EQ(speakers.size(), 1u);
        if (!overwrite) {
            EXPECT_FALSE(again);
            EXPECT_EQ(speakers.at(0)->name(), "Ann");
            EXPECT_EQ(count("Failed to enroll speaker named 'Cat': diarizer matched existing speaker 'Ann' at index 0 "
                            "and overwritingAssignedSpeakerName=false"),
                      1);
        } else {
            ASSERT_TRUE(again);
            EXPECT_EQ(again->name(), "Cat");
            EXPECT_EQ(speakers.at(0)->name(), "Cat");
            EXPECT_EQ(count("Newly-enrolled speaker named 'Cat' will overwrite the old one named Ann at index 0"), 1);
        }
        // Enrolment fills the model's memory but leaves no trace in time, so the stream that
        // follows begins at frame 0.
        EXPECT_FALSE(d->timeline()->hasSegments());
        EXPECT_EQ(d->numFramesProcessed(), 0);
    }
}

TEST_P(SortformerBackendTest, TwoEnrolmentsThenAStreamKeepTheirSlotsAndNames) {
    auto d = diarizer();
    const auto ann = d->enrollSpeaker(kit_.samples({{1, 0, 2}}, 2), std::nullopt, "Ann", false);
    const auto bob = d->enrollSpeaker(kit_.samples({{2, 0, 2}}, 2), 16000, "Bob", false);
    ASSERT_TRUE(ann && bob);
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(bob->index(), 1);
    EXPECT_EQ(d->timeline()->speakers().size(), 2u);

    // Speaker 0 speaks first, yet the enrolled voices hold slots 0 and 1.
    const std::vector<ToneTurn> script = {{0, 0.8, 2.4}, {2, 3.2, 4.0}, {1, 4.8, 6.4}};
    stream(*d, kit_.samples(script, 8.0), 3, 5000);
    d->finalizeSession();
    const auto speakers = d->timeline()->speakers();
    ASSERT_EQ(speakers.size(), 3u);
    EXPECT_EQ(speakers.at(0)->name(), "Ann");
    EXPECT_EQ(speakers.at(1)->name(), "Bob");
    EXPECT_FALSE(speakers.at(2)->name());
    // Frames count from the start of the stream, not of the enrolments: Ann's tone at 4.8–6.4 s is
    // 60–80, Bob's at 3.2–4.0 s is 40–50, and the unnamed voice at 0.8–2.4 s is 10–30.
    EXPECT_EQ(streamedSegmentsOf(*d->timeline()),
              (std::vector<ExpectedSegment>{{0, 60, 80}, {1, 40, 50}, {2, 10, 30}}));
}

TEST_P(SortformerBackendTest, WholeRecordingsKeepEnrolledSpeakers) {
    const std::vector<ToneTurn> script = {{0, 0.8, 2.4}, {1, 3.2, 4.0}};
    const auto samples = kit_.samples(script, 5.0);
    struct Case {
        const char* what;
        bool streamFirst;
        // With nullopt the diarizer decides: enrolled speakers are kept if no stream has begun
        // since, and dropped otherwise. A value overrides that either way.
        std::optional<bool> keeping;
        bool annKept;
    };
    const Case cases[] = {
        {"after enrolment", false, std::nullopt, true},
        {"after streaming", true, std::nullopt, false},
        {"forced off", false, false, false},
        {"forced on after streaming", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = diarizer();
        ASSERT_TRUE(d->enrollSpeaker(kit_.samples({{1, 0, 2}}, 2), std::nullopt, "Ann", false));
        // Merely buffering 1000 samples, far too few for a step, already counts as streaming.
        if (c.streamFirst) d->addAudio(std::vector<float>(1000, 0.0f));
        const auto timeline = d->processComplete(samples, std::nullopt, c.keeping, true, {});
        const auto speakers = timeline->speakers();
        if (c.annKept) {
            // The cache knows speaker 1's voice: it keeps slot 0, speaker 0 comes second.
            ASSERT_TRUE(speakers.contains(0));
            EXPECT_EQ(speakers.at(0)->name(), "Ann");
            EXPECT_EQ(streamedSegmentsOf(*timeline), (std::vector<ExpectedSegment>{{0, 40, 50}, {1, 10, 30}}));
        } else {
            for (const auto& [slot, speaker] : speakers) EXPECT_FALSE(speaker->name());
            // Without the enrolment, slots follow first appearance again: speaker 0, heard at 0.8
            // s (frame 10), takes slot 0 and speaker 1 takes slot 1.
            EXPECT_EQ(streamedSegmentsOf(*timeline), (std::vector<ExpectedSegment>{{0, 10, 30}, {1, 40, 50}}));
        }
    }
}

}  // namespace
}  // namespace vocalith
