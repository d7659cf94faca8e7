#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <array>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::ToneTurn;
using testsupport::caught;
using testsupport::DiarizerToneKit;

// MARK: - Queue

TEST(StreamingChunkQueueTest, TheFirstChunk) {
    // A padded chunk is 4 new floats with 2 before and 1 after them, 7 in all, of which 3 are
    // context. The queue starts with 2 zeros in place of the past that the first chunk lacks.
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.paddedChunkFloats, 7);
    EXPECT_EQ(queue.contextFloats, 3);
    EXPECT_EQ(queue.unreadFloats(), 2);
    EXPECT_FALSE(queue.isEmpty());
    EXPECT_EQ(queue.readyChunks(), 0);
    queue.append(std::vector<float>{1, 2, 3, 4});
    // 2 zeros and 4 values make 6 floats, one short of a padded chunk; the fifth value supplies
    // the context on the right.
    EXPECT_FALSE(queue.popNextChunk());
    queue.append(std::vector<float>{5});
    const auto chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::vector<float>(chunk->begin(), chunk->end()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    // The head advances by the 4 new floats and not by the 7 handed out, so the last 3 are read
    // again as context of the next chunk.
    EXPECT_EQ(queue.head, 4);
    EXPECT_FALSE(queue.popNextChunk());
}

TEST(StreamingChunkQueueTest, AllChunksAtOnceAndCompaction) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    std::vector<float> values(13);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    queue.append(values);  // 2 zeros + 13: two chunk lengths, the context and two more
    // 15 unread floats less 3 of context leave 12, which is three chunks of 4. Taken together they
    // form one span of 12 + 3 = 15 floats, because neighbouring chunks share their context.
    EXPECT_EQ(queue.readyChunks(), 3);
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 15u);
    EXPECT_EQ(queue.head, 12);
    EXPECT_EQ(queue.unreadFloats(), 3);
    // The 3 floats left are context alone, so there is no chunk to hand out.
    EXPECT_FALSE(queue.popAllChunks());

    // Within the capacity the head stays; beyond it the consumed floats go first.
    const std::size_t capacity = queue.buffer.capacity();
    // Fills the buffer exactly to its capacity, so the next single float is the one that forces
    // the consumed part out.
    queue.append(std::vector<float>(capacity - queue.buffer.size(), 9.0f));
    EXPECT_EQ(queue.head, 12);
    queue.append(std::vector<float>{42});
    EXPECT_EQ(queue.head, 0);
    // The buffer was 0, 0, 1, 2 and so on, so the float at the old head of 12 is 11.
    EXPECT_EQ(queue.buffer.front(), 11.0f);  // the three unread floats stay
    EXPECT_EQ(queue.buffer.back(), 42.0f);
    // A reset restores the leading zeros as well; a bare clear would leave the next stream's first
    // chunk without its left context.
    queue.reset();
    EXPECT_EQ(queue.buffer, (std::vector<float>{0, 0}));
    EXPECT_EQ(queue.head, 0);
}

// MARK: - Fixture

class LSEENDTest : public ::testing::Test {
public:
    std::shared_ptr<LSEENDModel> model(int failingPrediction = 0) {
        if (programs_ && failingPrediction == 0) {
            // The running number gives each bundle its own path, so a test can hold several models
            // without one overwriting another's files.
            const fs::path path = folder_ / ("Program" + std::to_string(models_++) + ".mlmodelc");
            programkit::writeLseendProgram(kit_, path, DiarizerToneKit::lseendConfig());
            return std::make_shared<LSEENDModel>(path, coreml::MLComputeUnits::cpuOnly);
        }
        auto description = kit_.lseendDescription(DiarizerToneKit::lseendConfig());
        if (failingPrediction > 0) description["failures"] = {{"prediction", failingPrediction}};
        const fs::path path = folder_ / ("Model" + std::to_string(models_++) + ".mlmodelc");
        coreml::testing::writeBundle(path, description);
        return std::make_shared<LSEENDModel>(path, coreml::MLComputeUnits::cpuOnly);
    }

    // Every script opens with a second of silence, so the running mean leaves onsets visible;
    // enrolment samples end with silence, so their segments close.
    std::vector<float> samples(const std::vector<ToneTurn>& script, double seconds) const {
        return kit_.samples(script, seconds);
    }

    // Slot → frames of its finalized segments.
    static std::map<int64_t, int64_t> framesBySlot(const DiarizerTimeline& timeline) {
        // A slot gets an entry only when it has a finalized segment, so the size of the map counts
        // the speakers that were heard and leaves out those that merely exist or are enrolled.
        std::map<int64_t, int64_t> out;
        for (const auto& [slot, speaker] : timeline.speakers())
            for (const auto& s : speaker->finalizedSegments()) out[slot] += s.length();
        return out;
    }

    harness::TempFolder folder_{"lseend"};
    DiarizerToneKit kit_ = DiarizerToneKit::lseend();
    testsupport::LogCapture log_;
    int models_ = 0;
    bool programs_ = false;  // program twins (DiarizerToneProgramWriter.hpp) in place of the stand-ins
};

// The rows below run on the stand-in and on its program twin, which the runtime runs: the diarizer
// meets both alike.
class LSEENDBackendTest : public LSEENDTest, public ::testing::WithParamInterface<const char*> {
public:
    void SetUp() override {
        LSEENDTest::SetUp();
        // The parameter is a C string; without the conversion to std::string the comparison would
        // be between pointers.
        programs_ = std::string(GetParam()) == "programs";
    }
};

// The parameter's text becomes part of the test name, so a new value may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, LSEENDBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

// MARK: - Front end

TEST_F(LSEENDTest, MasksAndWarmUp) {
    const auto m = model();
    LSEENDFeatureProvider provider(m->metadata());
    // 160 x 5 + 256 = 1056 samples are needed to push the last real audio through the front end.
    EXPECT_EQ(provider.flushSampleCount(), 160 * (1 * 2 + 3) + 256);
    provider.enqueueAudio(std::vector<float>(1280 * 4, 0.0f), std::nullopt, true);
    // The first decoder frame of a stream is warm-up: it is masked with 0 and counted in
    // warmupFrames. From the second chunk on, all four frames count.
    const std::vector<std::pair<std::vector<float>, int64_t>> expected = {{{0, 1, 1, 1}, 1}, {{1, 1, 1, 1}, 0}};
    for (const auto& [mask, warmup] : expected) {
        LSEENDInput* input = provider.emitNextChunk();
        ASSERT_TRUE(input);
        EXPECT_EQ(input->warmupFrames, warmup);
        for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(input->decoderMask()->valueAt(i), mask[static_cast<std::size_t>(i)]);
    }
}

TEST_F(LSEENDTest, DrainsEndOnWholeAudioChunks) {
    const auto m = model();
    LSEENDFeatureProvider provider(m->metadata());
    provider.enqueueAudio(std::vector<float>(1280, 0.25f), std::nullopt, true);
    EXPECT_FALSE(provider.emitNextChunk());  // the window's context has not arrived

    // Adds silence until the audio beyond the context is a whole number of chunks, and leaves it
    // unread. A partial chunk here would put later audio out of step.
    provider.drainRightContextWithSilence(false);
    // The auto variable holds a copy of the queue, so it has to be fetched again after the next
    // drain.
    auto audio = provider.audioQueue();
    EXPECT_GT(audio.unreadFloats(), audio.contextFloats);
    EXPECT_EQ((audio.unreadFloats() - audio.contextFloats) % audio.chunkFloats, 0);
    // With true the padded audio is also consumed: just the context stays unread, and the mel
    // frames made from it complete the chunk that was refused above.
    provider.drainRightContextWithSilence(true);
    audio = provider.audioQueue();
    EXPECT_EQ(audio.unreadFloats(), audio.contextFloats);
    EXPECT_TRUE(provider.emitNextChunk());
}

TEST_F(LSEENDTest, RunningMeanAndQueueing) {
    const auto m = model();
    LSEENDFeatureProvider provider(m->metadata());
    // A fixed seed repeats the same noise in each run.
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 0.3f);
    std::vector<float> audio(4000);
    for (float& v : audio) v = noise(random);
    provider.enqueueAudio(audio, 16000.0, true);  // the model's own rate: taken as it is
    const auto mel = provider.melQueue();
    // After the three context frames, the first frame is its own mean: zeros.
    for (int64_t b = 0; b < 16; ++b) EXPECT_EQ(mel.buffer[static_cast<std::size_t>(48 + b)], 0.0f);
    bool nonZero = false;
    // A mel frame has 16 values, so the three context frames fill 0 to 47, frame 0 starts at 48
    // and frame 1 at 64. Frame 1 is the first that can differ from the mean.
    for (int64_t b = 0; b < 16; ++b) nonZero |= mel.buffer[static_cast<std::size_t>(64 + b)] != 0.0f;
    EXPECT_TRUE(nonZero);
    // Frame 1 less the mean of frames 0 and 1: half their difference, in log10 units, from the
    // periodic-window, unemphasised, floor-clamped transform.
    AudioMelSpectrogram reference(16000, 16, 512, 160, 400, 0.0f, 0, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped,
                                  true);
    // The reference gives natural logarithms, and the factor 0.4342945 below, 1 / ln 10, turns
    // them into log10. With two frames the mean is (x0 + x1) / 2, so x1 less the mean is (x1 - x0)
    // / 2.
    const auto natural = reference.computeFlatTransposed(audio);
    for (std::size_t b = 0; b < 16; ++b)
        EXPECT_NEAR(mel.buffer[64 + b], 0.5f * (natural.mel[16 + b] - natural.mel[b]) * 0.4342945f, 1e-4f) << b;
    // The audio lies unchanged behind 256 leading floats. The buffer still has its full size after
    // the mel frames were made, since reading moves the head and does not erase.
    EXPECT_EQ(provider.audioQueue().buffer.size() - 256, audio.size());
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(provider.audioQueue().buffer[256 + i], audio[i]);

    // An empty block must leave the queue alone even when it names another sample rate.
    const auto unread = provider.audioQueue().unreadFloats();
    provider.enqueueAudio(std::vector<float>{}, 48000.0, true);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), unread);
    // The mean belongs to one stream: after a reset it is zero again and the mel queue holds just
    // its 3 x 16 context values.
    provider.reset();
    EXPECT_EQ(provider.cmnMean(), std::vector<float>(16, 0.0f));
    EXPECT_EQ(provider.melQueue().buffer.size(), 48u);
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale: the model's state carries every chunk into the next, so one NaN reaching the features would
// reach every later chunk, and an absurd value would weigh on the running mean for the rest of the
// stream. The features the model is fed stay finite and the later speakers are heard.
TEST_P(LSEENDBackendTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    const std::vector<ToneTurn> script = {{0, 2.0, 2.64}, {1, 3.2, 3.84}};
    const struct {
        // What is not finite is replaced by 0, whatever its sign, while a finite value is clamped
        // to the range from -1 to 1.
        float hostile, clean;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 0.0f},
                 {-1e30f, -1.0f},
                 {7.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostile);
        std::vector<float> audio = samples(script, 4.4), clean = audio;
        // Sample 8000 is half a second in at 16 kHz, well before the first turn at 2.0 s, so any
        // lasting effect would show in both speakers.
        audio[8000] = c.hostile;  // in the opening silence
        clean[8000] = c.clean;
        const auto m = model();
        LSEENDDiarizer d(m);
        d.processComplete(audio, std::nullopt, std::nullopt, true, {});
        const auto slots = framesBySlot(*d.timeline());
        ASSERT_EQ(slots.size(), 2u);
        // Each turn lasts 0.64 s, which is 32 frames of 20 ms; three frames of tolerance cover the
        // edges.
        EXPECT_NEAR(static_cast<double>(slots.at(0)), 32, 3);
        EXPECT_NEAR(static_cast<double>(slots.at(1)), 32, 3);
        // The clean recording runs through a second diarizer on the same model. The predictions
        // must be identical, not just close, which also requires that no stream state stays behind
        // in the shared model.
        LSEENDDiarizer expected(m);
        expected.processComplete(clean, std::nullopt, std::nullopt, true, {});
        EXPECT_EQ(d.timeline()->finalizedPredictions(), expected.timeline()->finalizedPredictions());

        // The scores alone would not show a bad feature that the model happens to absorb, so a
        // separate provider is drained and its features are checked directly.
        LSEENDFeatureProvider provider(m->metadata());
        provider.enqueueAudio(audio, std::nullopt, true);
        while (LSEENDInput* input = provider.emitNextChunk())
            for (int64_t i = 0; i < input->melFeatures()->count(); ++i)
                ASSERT_TRUE(std::isfinite(input->melFeatures()->valueAt(i))) << i;
    }
}

TEST_P(LSEENDBackendTest, RollbackKeepingState) {
    const auto m = model();
    LSEENDFeatureProvider provider(m->metadata());
    provider.enqueueAudio(samples({{0, 1.0, 1.4}}, 1.6), std::nullopt, true);
    auto snapshot = provider.takeSnapshot();
    // The queue and the mean are copied here because the snapshot itself is moved into the
    // rollback later.
    const auto queueBefore = provider.melQueue();
    const auto meanBefore = provider.cmnMean();
    while (LSEENDInput* input = provider.emitNextChunk()) m->predict(*input);
    provider.enqueueAudio(std::vector<float>(3000, 0.1f), std::nullopt, true);
    // The predictions have changed the recurrent state by now. A value above zero is needed, or
    // keeping the state could not be told from restoring its initial zeros.
    const double seen = provider.input().state().encRetScale->valueAt(0);
    ASSERT_GT(seen, 0);

    auto second = provider.takeSnapshot();
    // With true, the queues and the running mean return to the snapshot but the model state stays
    // as the predictions left it.
    provider.rollback(std::move(snapshot), true);
    EXPECT_EQ(provider.melQueue().buffer, queueBefore.buffer);
    EXPECT_EQ(provider.melQueue().head, queueBefore.head);
    EXPECT_EQ(provider.cmnMean(), meanBefore);
    EXPECT_EQ(provider.input().state().encRetScale->valueAt(0), seen);

    // Without keepingState the snapshot's arrays become the live ones.
    const auto installed = second.state.encRetScale;
    // The array's pointer was copied first because second is moved from here.
    provider.rollback(std::move(second), false);
    EXPECT_EQ(provider.input().state().encRetScale, installed);
    // The state's output must be written to the very array that the next prediction reads as
    // input. If the backing still pointed to the old array, the state would stop advancing after a
    // rollback.
    EXPECT_EQ(provider.input().predictionOptions().outputBackings.at("enc_scale_new"), installed);
}

// MARK: - Diarizer

TEST_P(LSEENDBackendTest, DiarizerCases) {
    // Each turn lasts 0.6 s, about 30 frames, and the pause of 0.4 s keeps the speakers apart.
    const std::vector<ToneTurn> script = {{0, 1.0, 1.6}, {1, 2.0, 2.6}};
    struct Case {
        const char* what;
        // The fixture is passed in so that a case can create models and samples; a case that
        // captures by reference does so for the script above.
        std::function<void(LSEENDBackendTest&)> run;
    };
    const std::vector<Case> cases = {
        {"no model",
         [](LSEENDBackendTest&) {
             LSEENDDiarizer d;
             EXPECT_FALSE(d.isAvailable());
             EXPECT_EQ(d.timeline()->speakerCapacity(), 1);
             EXPECT_EQ(d.timelineConfig().frameDurationSeconds, 0.1f);
             // Empty audio is accepted even without a model, whereas each call in the list below
             // must throw.
             d.addAudio(std::vector<float>{});
             for (const auto& call : std::vector<std::function<void()>>{
                      [&] { d.addAudio(std::vector<float>(10)); },
                      [&] { d.process(); },
                      [&] { d.finalizeSession(); },
                      [&] { d.processComplete(std::vector<float>(10), std::nullopt, std::nullopt, true, {}); },
                      [&] { d.enrollSpeaker(std::vector<float>(10), std::nullopt, "Ann", false); },
                  }) {
                 const auto error = caught<LSEENDError>(call);
                 ASSERT_TRUE(error);
                 EXPECT_EQ(error->errorCase(), LSEENDError::Case::notInitialized);
             }
         }},
        {"less than a chunk",
         [](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             EXPECT_EQ(d.targetSampleRate(), 16000);
             EXPECT_NEAR(*d.modelFrameHz(), 50, 1e-4);
             EXPECT_EQ(d.numSpeakers(), 4);
             // 1,000 samples do not complete the first chunk, so there is no update and the
             // timeline does not move.
             EXPECT_FALSE(d.process(std::vector<float>(1000, 0.0f)));
             EXPECT_EQ(d.timeline()->numFrames(), 0);
         }},
        {"warm-up then whole chunks",
         [](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             const auto first = d.process(std::vector<float>(5216, 0.0f));  // three chunks ready
             ASSERT_TRUE(first);
             // The first chunk loses its warm-up frame, so 3 + 4 + 4 = 11 frames come out while 12
             // went into the model. The two counters stay one apart for the rest of the stream.
             EXPECT_EQ(first->chunkResult.finalizedFrameCount, 3 + 4 + 4);
             EXPECT_EQ(d.numFramesProcessed(), 11);
             EXPECT_EQ(d.framesFedToModel(), 12);
             // Once the context is filled, each further 1,280 samples complete one chunk of four
             // frames.
             const auto next = d.process(std::vector<float>(1280, 0.0f));
             ASSERT_TRUE(next);
             EXPECT_EQ(next->chunkResult.finalizedFrameCount, 4);
             EXPECT_EQ(d.numFramesProcessed(), 15);
         }},
        {"finalize twice",
         [&](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             d.process(t.samples(script, 3.0));
             EXPECT_TRUE(d.finalizeSession());
             const auto frames = d.numFramesProcessed();
             // The second call finds nothing left to drain: it returns no update and adds no
             // frames.
             EXPECT_FALSE(d.finalizeSession());
             EXPECT_EQ(d.numFramesProcessed(), frames);
             EXPECT_TRUE(d.isFinalized());
             // The script's two speakers in their own slots, about 30 frames each.
             const auto slots = framesBySlot(*d.timeline());
             ASSERT_EQ(slots.size(), 2u);
             EXPECT_NEAR(static_cast<double>(slots.at(0)), 30, 2);
             EXPECT_NEAR(static_cast<double>(slots.at(1)), 30, 2);
             // Every frame of the stream came out: 3 s of 20 ms frames and the drained tail.
             EXPECT_GE(frames, 150);
         }},
        {"whole recording without finalizing",
         [&](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             std::vector<std::array<int64_t, 3>> progress;
             d.processComplete(std::vector<float>(5216, 0.0f), std::nullopt, std::nullopt, false,
                               [&](int64_t a, int64_t b, int64_t c) {
                                   progress.push_back({a, b, c});
                               });
             // The callback gets the samples done, the samples to do and the chunk number. The
             // total is 3 x 1280 = 3840 and not 5216, because without finalizing the tail that
             // fills no chunk is left out.
             EXPECT_EQ(progress,
                       (std::vector<std::array<int64_t, 3>>{{1280, 3840, 1}, {2560, 3840, 2}, {3840, 3840, 3}}));
             EXPECT_FALSE(d.isFinalized());
             EXPECT_EQ(d.numFramesProcessed(), 11);
             // The second recording starts a new session rather than continuing the first.
             // Finalizing drains the tail, so more than the 11 frames come out.
             d.processComplete(std::vector<float>(5216, 0.0f), std::nullopt, std::nullopt, true, {});
             EXPECT_TRUE(d.isFinalized());
             EXPECT_GT(d.numFramesProcessed(), 11);
         }},
        {"cleanup keeps the timeline",
         [&](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             d.processComplete(t.samples(script, 3.0), std::nullopt, std::nullopt, true, {});
             // The handle taken before cleanup must still be the diarizer's timeline afterwards:
             // the results outlive the model.
             const auto timeline = d.timeline();
             d.cleanup();
             EXPECT_FALSE(d.isAvailable());
             EXPECT_FALSE(d.targetSampleRate() || d.modelFrameHz() || d.numSpeakers());
             EXPECT_EQ(d.timeline(), timeline);
             EXPECT_TRUE(timeline->hasSegments());
         }},
        {"keeping enrolled speakers",
         [&](LSEENDBackendTest& t) {
             // An absent choice depends on the timeline: after enrolment alone there are no
             // segments yet, so Ann is kept. An explicit false drops her even then.
             for (const std::optional<bool> keeping : {std::optional<bool>(), std::optional<bool>(false)}) {
                 LSEENDDiarizer d(t.model());
                 ASSERT_TRUE(d.enrollSpeaker(t.samples({{1, 1.0, 1.6}}, 1.8), std::nullopt, "Ann", false));
                 d.processComplete(t.samples(script, 3.0), std::nullopt, keeping, true, {});
                 EXPECT_EQ(d.timeline()->speakers().at(1)->name().has_value(), !keeping.has_value());
                 // Now the timeline has segments: absent drops everyone, true keeps.
                 d.processComplete(t.samples(script, 3.0), std::nullopt, true, true, {});
                 // Where false has already dropped Ann, a later true cannot bring her name back;
                 // it keeps just what is there.
                 EXPECT_EQ(d.timeline()->speakers().at(1)->name().has_value(), !keeping.has_value());
                 // 100 samples are too few to yield a chunk, so no new speaker appears and the
                 // empty map shows the removal alone.
                 d.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, {});
                 EXPECT_TRUE(d.timeline()->speakers().empty());
             }
         }},
        {"enrolling silence changes nothing",
         [&](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             d.process(t.samples(script, 3.0));
             // These are copies taken before the attempt. The failed enrolment must leave the
             // input queues, the model state, the predictions and the frame counter exactly as
             // they were.
             const auto mel = d.session()->melQueue();
             const auto audio = d.session()->audioQueue();
             const double state = d.session()->input().state().encRetScale->valueAt(0);
             const auto predictions = d.timeline()->finalizedPredictions();
             const auto fed = d.framesFedToModel();
             EXPECT_FALSE(d.enrollSpeaker(std::vector<float>(16000, 0.0f), std::nullopt, "Ann", false));
             EXPECT_EQ(d.session()->melQueue().buffer, mel.buffer);
             EXPECT_EQ(d.session()->melQueue().head, mel.head);
             EXPECT_EQ(d.session()->audioQueue().buffer, audio.buffer);
             EXPECT_EQ(d.session()->input().state().encRetScale->valueAt(0), state);
             EXPECT_EQ(d.timeline()->finalizedPredictions(), predictions);
             EXPECT_EQ(d.framesFedToModel(), fed);
             EXPECT_TRUE(d.timeline()->speakers().at(0));
         }},
        {"named enrolment onto a named slot",
         [&](LSEENDBackendTest& t) {
             for (const bool overwrite : {false, true}) {
                 LSEENDDiarizer d(t.model());
                 ASSERT_TRUE(d.enrollSpeaker(t.samples({{1, 1.0, 1.6}}, 1.8), std::nullopt, "Ann", false));
                 // The same voice lands in the same slot, which already has a name. Without
                 // overwrite the call returns nothing and Ann stays; with it the slot becomes Cat.
                 const auto result = d.enrollSpeaker(t.samples({{1, 1.0, 1.6}}, 1.8), std::nullopt, "Cat", overwrite);
                 EXPECT_EQ(static_cast<bool>(result), overwrite);
                 EXPECT_EQ(d.timeline()->speakers().at(1)->name(), overwrite ? "Cat" : "Ann");
             }
         }},
        {"unnamed enrolment prefers a free slot that heard speech",
         [&](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             ASSERT_TRUE(d.enrollSpeaker(t.samples({{0, 1.0, 1.6}}, 1.8), std::nullopt, "Ann", false));
             // Speaker 0 (taken) talks longer than speaker 2 (free): the free slot wins.
             const auto free =
                 d.enrollSpeaker(t.samples({{0, 1.0, 2.0}, {2, 2.2, 2.4}}, 2.6), std::nullopt, std::nullopt, false);
             // Voice 0 speaks for 1.0 s and voice 2 for 0.2 s, so choosing by length alone would
             // have picked slot 0.
             ASSERT_TRUE(free);
             EXPECT_EQ(free->index(), 2);
             // Only taken slots heard speech: the best of them loses its name, no silent free slot.
             const auto taken = d.enrollSpeaker(t.samples({{0, 1.0, 1.6}}, 1.8), std::nullopt, std::nullopt, false);
             ASSERT_TRUE(taken);
             EXPECT_EQ(taken->index(), 0);
             // An unnamed enrolment gives the slot to the new speaker, so keeping the name Ann
             // would label the wrong person.
             EXPECT_FALSE(taken->name());
         }},
        {"mid-stream enrolment",
         [&](LSEENDBackendTest& t) {
             LSEENDDiarizer d(t.model());
             d.process(t.samples(script, 3.0));
             ASSERT_TRUE(d.timeline()->hasSegments());
             const auto speaker = d.enrollSpeaker(t.samples({{2, 1.0, 1.6}}, 1.8), std::nullopt, "Bob", false);
             ASSERT_TRUE(speaker);
             EXPECT_EQ(speaker->index(), 2);
             EXPECT_TRUE(t.log_.contains("Enrolling speaker mid session. The timeline will be reset if successful."));
             // Success clears the segments, frames and counters, because the timeline starts again
             // from zero. The speakers stay: the two from the script and the new one in slot 2.
             EXPECT_FALSE(d.timeline()->hasSegments());
             EXPECT_EQ(d.timeline()->numFrames(), 0);
             EXPECT_EQ(d.timeline()->speakers().size(), 3u);
             EXPECT_EQ(d.numFramesProcessed(), 0);
             EXPECT_EQ(d.framesFedToModel(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty log, so the message looked for in the enrolment case
        // cannot come from an earlier one.
        log_.clear();
        c.run(*this);
    }
}

TEST_F(LSEENDTest, AFailingEnrolmentStepPutsEverythingBack) {
    const std::vector<ToneTurn> script = {{0, 1.0, 1.6}};
    // Streaming the script runs 36 chunks; closing the stream fails at 37, the sample's run at 41.
    for (const int failing : {37, 41}) {
        SCOPED_TRACE(failing);
        LSEENDDiarizer d(model(failing));
        d.process(samples(script, 3.0));
        // The values before the attempt are copied, since enrolment works on the live session and
        // has to restore it when an exception leaves the call.
        const auto mel = d.session()->melQueue();
        const double state = d.session()->input().state().encRetScale->valueAt(0);
        const auto predictions = d.timeline()->finalizedPredictions();
        const auto fed = d.framesFedToModel();
        // The model's own error reaches the caller unchanged instead of being turned into an empty
        // result, which is what enrolling silence gives.
        EXPECT_THROW(d.enrollSpeaker(samples({{1, 1.0, 1.6}}, 1.8), std::nullopt, "Ann", false), coreml::MLModelError);
        EXPECT_EQ(d.session()->melQueue().buffer, mel.buffer);
        EXPECT_EQ(d.session()->melQueue().head, mel.head);
        EXPECT_EQ(d.session()->input().state().encRetScale->valueAt(0), state);
        EXPECT_EQ(d.timeline()->finalizedPredictions(), predictions);
        EXPECT_EQ(d.framesFedToModel(), fed);
        // The stream goes on where it was.
        EXPECT_TRUE(d.process(std::vector<float>(2560, 0.0f)));
    }
}

}  // namespace
}  // namespace vocalith
