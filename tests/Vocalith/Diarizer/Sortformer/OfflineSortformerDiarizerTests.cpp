#include "Vocalith/Diarizer/Sortformer/OfflineSortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/CallLog.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

// What the recording stand-in saw of each window.
struct WindowCall {
    int64_t melLength;
    float firstValue;      // mel[0, 0, 0]
    // Element 0 is the same in either memory order, so firstValue can't reveal a transposed input.
    // This off-diagonal element can.
    float probe;           // mel[0, 5, 10]
    bool zeroAfterLength;  // every frame at or after mel_length is zero
};

testsupport::CallLog<WindowCall>& recorder() {
    // The executor is created while a model loads and the tests have no handle on it, so both
    // sides meet in this one static log.
    static testsupport::CallLog<WindowCall> instance;
    return instance;
}

// Window w (counting from 0 in each load) answers w + 1 in every slot, so no overlap can prefer
// one slot permutation over another and the stored values show the averaging.
class WindowRecorder : public coreml::standin::Executor {
public:
    explicit WindowRecorder(std::string output) : output_(std::move(output)) {}

    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const auto& mel = invocation.inputs.at("mel").multiArrayValue();
        const auto length = static_cast<int64_t>(invocation.inputs.at("mel_length").multiArrayValue()->valueAt(0));
        bool zero = true;
        // The input is stored bin by bin, 3072 frames each. The break leaves the frame loop and
        // the condition on zero ends the outer one. A full window has no frames after its length,
        // so it reports true.
        for (int64_t b = 0; b < 128 && zero; ++b)
            for (int64_t t = length; t < 3072; ++t)
                if (mel->valueAt(b * 3072 + t) != 0) {
                    zero = false;
                    break;
                }
        recorder().add(
            {length, static_cast<float>(mel->valueAt(0)), static_cast<float>(mel->valueAt(5 * 3072 + 10)), zero});
        auto out = coreml::MLMultiArray::make({1, 384, 4}, coreml::MLMultiArrayDataType::float32);
        const auto value = static_cast<float>(++windows_);
        std::fill_n(out->dataAs<float>(), out->count(), value);
        return {{output_, coreml::MLFeatureValue::featureValueWithMultiArray(std::move(out))}};
    }

private:
    std::string output_;
    int windows_ = 0;
};

// The same name goes into the declared output and the executor's parameters, so the bundle agrees
// with itself even when a test picks a name the diarizer does not look for.
nlohmann::json recorderDescription(const std::string& output = "speaker_preds") {
    nlohmann::json description;
    description["functions"] = nlohmann::json::array({{
        {"name", "main"},
        {"inputs",
         {{{"name", "mel"}, {"shape", {1, 128, 3072}}},
          {{"name", "mel_length"}, {"dataType", "int32"}, {"shape", {1}}}}},
        {"outputs", {{{"name", output}, {"shape", {1, 384, 4}}}}},
        {"executor", {{"kind", "offline-window-recorder"}, {"params", {{"output", output}}}}},
    }});
    return description;
}

// Samples that give exactly `melFrames` frames from the centred front end.
std::vector<float> samplesForMelFrames(int64_t melFrames) {
    // For 6001 frames this is 6000 * 160 - 112 = 959888 samples. melFrames must be at least 2:
    // with 1 the count is negative and the cast makes it enormous.
    std::vector<float> samples(static_cast<std::size_t>((melFrames - 1) * 160 - 112));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * std::sin(0.013f * static_cast<float>(i)) + 0.1f * std::sin(0.31f * static_cast<float>(i));
    return samples;
}

class OfflineSortformerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kind has to be registered before a bundle that names it is loaded.
        coreml::standin::registerExecutor("offline-window-recorder", [](const nlohmann::json& params, const auto&) {
            return std::make_unique<WindowRecorder>(params.at("output").get<std::string>());
        });
        recorder().clear();
    }

    std::vector<WindowCall> calls() { return recorder().calls(); }

    // The overlap is in output frames, each worth 8 mel frames. Every call loads the bundle again,
    // so the window values start from 1 for each diarizer.
    std::unique_ptr<OfflineSortformerDiarizer> recordingDiarizer(int overlap) {
        coreml::testing::writeBundle(folder_ / "Recorder.mlmodelc", recorderDescription());
        auto diarizer = std::make_unique<OfflineSortformerDiarizer>(
            OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, overlap));
        diarizer->initialize(folder_ / "Recorder.mlmodelc", coreml::MLComputeUnits::cpuOnly);
        return diarizer;
    }

    harness::TempFolder folder_{"offline-sortformer"};
    testsupport::LogCapture log_;
};

TEST_F(OfflineSortformerTest, ConfigurationValues) {
    const auto config = OfflineSortformerConfig::offlineV2_1();
    EXPECT_EQ(config.windowMelFrames(), 3072);
    // A window of 3072 mel frames yields 384 output frames, so one output frame is 8 hops of 160
    // samples, or 1280 samples: 0.08 s at 16 kHz.
    EXPECT_EQ(config.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(config.overlapOutputFrames, 100);
    EXPECT_EQ(config.precision, ModelNames::Sortformer::ModelPrecision::fp16);
    EXPECT_EQ(config.numSpeakers, 4);
    EXPECT_EQ(config.melFeatures, 128);
    const OfflineSortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timelineConfig(), DiarizerTimelineConfig::defaults(4, 0.08f));
    DiarizerTimelineConfig two = DiarizerTimelineConfig::defaults(2, 0.08f);
    two.minFramesOn = 3;
    const OfflineSortformerDiarizer forced(config, two);
    // The speaker count of a supplied timeline gives way to the model's four slots, while its
    // other settings are kept.
    EXPECT_EQ(forced.timelineConfig().numSpeakers, 4);
    EXPECT_EQ(forced.timelineConfig().minFramesOn, 3);
}

TEST_F(OfflineSortformerTest, WindowsOfALongRecording) {
    auto diarizer = recordingDiarizer(100);
    EXPECT_TRUE(diarizer->isAvailable());
    const auto samples = samplesForMelFrames(6001);
    const auto timeline = diarizer->processComplete(samples);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].melLength, 3072);
    EXPECT_EQ(seen[1].melLength, 3072);
    // An overlap of 100 leaves a step of 284 output frames, or 2272 mel frames. The third window
    // starts at 4544 and has 6001 - 4544 = 1457 frames left.
    EXPECT_EQ(seen[2].melLength, 1457);
    EXPECT_TRUE(seen[2].zeroAfterLength);
    EXPECT_TRUE(log_.contains("Offline diarization: 3 window(s), 751 frames"));
    // 6001 mel frames divided by 8 is 750.125, and the part frame at the end counts as a whole
    // one.
    EXPECT_EQ(timeline->numFinalizedFrames(), 751);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);

    // The windows start at mel frames 0, 2272 and 4544, and the model sees them channel-major.
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 0, AudioMelSpectrogram::defaultLogFloor,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto features = mel.computeFlatTransposed(samples);
    ASSERT_EQ(features.melLength, 6001);
    const int64_t starts[] = {0, 2272, 4544};
    for (int w = 0; w < 3; ++w) {
        EXPECT_EQ(seen[static_cast<std::size_t>(w)].firstValue,
                  features.mel[static_cast<std::size_t>(starts[w] * 128)]);
        // The reference is stored frame by frame, 128 bins each, so bin 5 of frame 10 in the
        // second window is at (2272 + 10) * 128 + 5 = 292101. Equality also shows that each window
        // is a slice of the whole recording's spectrogram.
        EXPECT_EQ(seen[static_cast<std::size_t>(w)].probe,
                  features.mel[static_cast<std::size_t>((starts[w] + 10) * 128 + 5)]);
    }

    // Window values 1, 2, 3: frames 0–283 hold 1, 284–383 the mean of 1 and 2, 384–567 2,
    // 568–667 the mean of 2 and 3, 668–750 3.
    const auto p = timeline->finalizedPredictions();
    ASSERT_EQ(p.size(), 751u * 4);
    // Each pair of entries holds the first and last frame of a stretch, so a boundary that is off
    // by one fails.
    const std::pair<int64_t, float> expected[] = {{0, 1},   {283, 1},    {284, 1.5f}, {383, 1.5f}, {384, 2},
                                                  {567, 2}, {568, 2.5f}, {667, 2.5f}, {668, 3},    {750, 3}};
    for (const auto& [frame, value] : expected)
        for (int s = 0; s < 4; ++s) EXPECT_EQ(p[static_cast<std::size_t>(frame * 4 + s)], value) << frame;
}

TEST_F(OfflineSortformerTest, OverlapLimits) {
    struct Case {
        int overlap;
        int64_t melFrames;
        std::vector<int64_t> lengths;
    };
    // A negative overlap acts as 0, giving windows at 0 and 3072. An overlap of a full window or
    // more is cut to 383, so that the step stays at one output frame: 3100 mel frames then give
    // starts 0, 8, 16, 24 and 32, and the last window holds 3100 - 32 = 3068.
    const Case cases[] = {
        {0, 6001, {3072, 2929}},
        {-7, 6001, {3072, 2929}},
        {384, 3100, {3072, 3072, 3072, 3072, 3068}},
        {5000, 3100, {3072, 3072, 3072, 3072, 3068}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overlap);
        // The log is shared, so without this the lengths of earlier cases would be counted again.
        recorder().clear();
        auto diarizer = recordingDiarizer(c.overlap);
        const auto timeline = diarizer->processComplete(samplesForMelFrames(c.melFrames));
        std::vector<int64_t> lengths;
        for (const auto& call : calls()) lengths.push_back(call.melLength);
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(timeline->numFinalizedFrames(), (c.melFrames + 7) / 8);
    }
}

TEST_F(OfflineSortformerTest, AFrameOfThreeWindowsWeighsTheLastByHalf) {
    // Overlap 300: windows every 84 frames, so frame 200 lies in windows 1, 2 and 3.
    auto diarizer = recordingDiarizer(300);
    const auto timeline = diarizer->processComplete(samplesForMelFrames(6001));
    const auto p = timeline->finalizedPredictions();
    // Each window is averaged with what is already stored: (1 + 2) / 2 = 1.5, then (1.5 + 3) / 2 =
    // 2.25. An equal mean of the three would be 2. Frame 100 lies in the first two windows and
    // frame 10 in the first alone.
    EXPECT_FLOAT_EQ(p[200 * 4], 0.25f * 1 + 0.25f * 2 + 0.5f * 3);
    EXPECT_FLOAT_EQ(p[100 * 4 + 3], 1.5f);
    EXPECT_FLOAT_EQ(p[10 * 4 + 2], 1.0f);
}

TEST_F(OfflineSortformerTest, ShortEmptyAndUninitialised) {
    OfflineSortformerDiarizer bare;
    const auto notReady = caught<SortformerError>([&] { bare.processComplete(std::vector<float>(1600)); });
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->errorCase(), SortformerError::Case::notInitialized);

    auto diarizer = recordingDiarizer(100);
    const auto empty = diarizer->processComplete(std::vector<float>{});
    EXPECT_EQ(empty->numFrames(), 0);
    // Empty audio returns an empty timeline without running the model.
    EXPECT_TRUE(calls().empty());
    const auto emptyResampled = diarizer->processComplete(std::vector<float>{}, 44100.0);
    EXPECT_EQ(emptyResampled->numFrames(), 0);

    const auto short1s = diarizer->processComplete(std::vector<float>(16000, 0.1f), 16000.0);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].melLength, 101);
    EXPECT_TRUE(seen[0].zeroAfterLength);
    // One second gives 101 mel frames, and (101 + 7) / 8 rounds down to 13 output frames.
    EXPECT_EQ(short1s->numFinalizedFrames(), 13);
    EXPECT_TRUE(log_.contains("Offline diarization: 1 window(s), 13 frames"));

    // Another rate is converted first: 2 s at 8 kHz become 2 s at 16 kHz.
    diarizer->processComplete(std::vector<float>(16000, 0.1f), 8000.0);
    EXPECT_EQ(calls().back().melLength, 201);
}

TEST_F(OfflineSortformerTest, MissingOutputIsAnInferenceFailure) {
    // The bundle loads and runs, but answers under "logits", so the fault shows up when the output
    // is read.
    coreml::testing::writeBundle(folder_ / "Wrong.mlmodelc", recorderDescription("logits"));
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(folder_ / "Wrong.mlmodelc", coreml::MLComputeUnits::all);
    const auto error = caught<SortformerError>([&] { diarizer.processComplete(std::vector<float>(16000)); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Inference failed: Missing speaker_preds");
    // A failed run does not unload the model.
    EXPECT_TRUE(diarizer.isAvailable());
}

TEST(SortformerSpeakerStitcher, Alignment) {
    struct Case {
        const char* label;
        std::vector<float> global, window;
        int64_t frames;
        int slots;
        std::vector<int> expected;
    };
    // Activities are stored frame by frame with one value per slot, and entry w of the result is
    // the global slot for window slot w. In "swapped" window slot 1 is active where global slot 0
    // is, hence 1, 0. When there is nothing to compare, or fewer than frames * slots values, the
    // result is the identity.
    const Case cases[] = {
        {"swapped", {1, 0, 1, 0}, {0, 1, 0, 1}, 2, 2, {1, 0}},
        {"silent global", {0, 0, 0, 0}, {0, 1, 1, 0}, 2, 2, {0, 1}},
        {"no slots", {}, {}, 0, 0, {}},
        {"no frames", {1, 0}, {0, 1}, 0, 2, {0, 1}},
        {"arrays too short", {1, 0}, {0, 1}, 2, 2, {0, 1}},
        // Window slot 0 is global 2, slot 1 is global 0, slot 2 is global 1.
        {"three slots", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 1, 1, 0, 0}, 3, 3, {2, 0, 1}},
        // Orderings 012 and 021 score the same; the first generated wins.
        {"ties keep the first ordering", {1, 0, 0}, {1, 0, 0}, 1, 3, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SortformerSpeakerStitcher::alignment(c.global, c.window, c.frames, c.slots), c.expected);
    }
}

// Three tone speakers over 70 s; every overlap hears all three, and each window numbers its
// slots by first appearance, so only the stitching gives them one numbering.
const std::vector<programkit::ToneTurn>& seventySeconds() {
    // Each turn is a voice with its start and end in seconds, all whole multiples of the 0.08 s
    // frame. With windows at frames 0, 284 and 568, the voices first appear in the order 0, 1, 2,
    // then 2, 1, 0 (from frame 290), then 1, 0, 2 (from frame 580), so slots left unaligned would
    // mix the speakers.
    static const std::vector<programkit::ToneTurn> script = {
        {0, 0.8, 6.4},   {1, 7.2, 12.8},  {2, 13.6, 20.0}, {2, 23.2, 24.8}, {1, 25.6, 27.2},
        {0, 28.0, 29.6}, {0, 31.2, 36.0}, {1, 36.8, 40.0}, {2, 40.8, 44.0}, {1, 46.4, 48.0},
        {0, 48.8, 50.4}, {2, 51.2, 52.8}, {0, 54.4, 60.0}, {2, 60.8, 64.0}, {1, 64.8, 69.6},
    };
    return script;
}

// Segments come out grouped by speaker in the timeline's own order. The callers compare whole
// vectors, so that order matters as well as the content.
std::vector<testsupport::ExpectedSegment> segmentsOf(const DiarizerTimeline& timeline) {
    std::vector<testsupport::ExpectedSegment> out;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const auto& s : speaker->finalizedSegments())
            out.push_back({static_cast<int>(s.speakerIndex), s.startFrame, s.endFrame});
    return out;
}

// On the stand-in and on its program twin (DiarizerToneProgramWriter.hpp), which the runtime runs.
TEST_F(OfflineSortformerTest, ToneScriptKeepsOneNumberingAcrossWindows) {
    const testsupport::DiarizerToneKit kit;
    kit.writeOfflineSortformerBundle(folder_ / "Tones.mlmodelc");
    programkit::writeOfflineSortformerProgram(kit, folder_ / "TonesProgram.mlmodelc");
    for (const char* bundle : {"Tones.mlmodelc", "TonesProgram.mlmodelc"}) {
        SCOPED_TRACE(bundle);
        // Without this the second bundle's log check could be met by the line the first one wrote.
        log_.clear();
        OfflineSortformerDiarizer diarizer;
        diarizer.initialize(folder_ / bundle, coreml::MLComputeUnits::cpuOnly);
        const auto timeline = diarizer.processComplete(kit.samples(seventySeconds(), 70.0));
        EXPECT_TRUE(log_.contains("Offline diarization: 3 window(s), 876 frames"));
        EXPECT_EQ(segmentsOf(*timeline), testsupport::DiarizerToneKit::expectedSegments(seventySeconds()));
        // Once the whole recording is processed, no segment may be left open to change.
        for (const auto& [slot, speaker] : timeline->speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    }
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale, at the model's rate and at another, on the stand-in and on its program twin.
TEST_F(OfflineSortformerTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    const testsupport::DiarizerToneKit kit;
    kit.writeOfflineSortformerBundle(folder_ / "Tones.mlmodelc");
    programkit::writeOfflineSortformerProgram(kit, folder_ / "TonesProgram.mlmodelc");
    const std::vector<programkit::ToneTurn> script = {{0, 0.4, 3.2}, {1, 4.0, 6.4}};
    auto hostile = kit.samples(script, 8.0);
    // Both vectors start as equal copies, so the comparison below rests on the planted samples
    // alone.
    auto clean = hostile;
    harness::plantSamplesNoRecordingHolds(hostile, clean, {1.5, 3.9, 5.1, 6.0});
    for (const char* bundle : {"Tones.mlmodelc", "TonesProgram.mlmodelc"})
        for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(22050.0)}) {
            SCOPED_TRACE(std::string(bundle) + (rate ? " at 22050 Hz" : ""));
            OfflineSortformerDiarizer diarizer;
            diarizer.initialize(folder_ / bundle, coreml::MLComputeUnits::cpuOnly);
            const auto heard = diarizer.processComplete(hostile, rate);
            // The clean copy runs through the same diarizer at the same rate, so the predictions
            // must match exactly, without a tolerance.
            EXPECT_EQ(heard->finalizedPredictions(), diarizer.processComplete(clean, rate)->finalizedPredictions());
            // The script's times hold at 16 kHz only. Read as 22050 Hz, the 8 s of samples last
            // about 5.8 s, so the expected segments would not fit.
            if (!rate) {
                EXPECT_EQ(segmentsOf(*heard), testsupport::DiarizerToneKit::expectedSegments(script));
            }
        }
}

TEST_F(OfflineSortformerTest, LoadsTheBundleThroughTheHub) {
    testsupport::LoopbackHubSession session;
    auto& hub = session.hub();
    const testsupport::DiarizerToneKit kit;
    const std::string bundle =
        ModelNames::Sortformer::offlineBundle(ModelNames::Sortformer::ModelPrecision::palettized);
    EXPECT_EQ(bundle, "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    // The bundle name contains folders. The staging tree mirrors them, and the check on the
    // downloaded file below expects the same relative path under the models folder.
    kit.writeOfflineSortformerBundle(folder_ / "staging" / bundle);
    hub.addFolder(std::string(remotePath(Repo::sortformer)), "main", folder_ / "staging");

    OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1();
    config.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    const auto models =
        OfflineSortformerModels::loadFromHuggingFace(config, folder_ / "models", coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(fs::exists(folder_ / "models" / std::string(folderName(Repo::sortformer)) / bundle / "standin.json"));
    EXPECT_EQ(models.mainModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(log_.contains("Downloading offline Sortformer model: " + bundle + "..."));
    // The loaded models carry their input arrays with them: one full mel window and an int32
    // length.
    EXPECT_EQ(models.melArray->shape(), (std::vector<int64_t>{1, 128, 3072}));
    EXPECT_EQ(models.melLengthArray->dataType(), coreml::MLMultiArrayDataType::int32);

    OfflineSortformerDiarizer diarizer(config);
    diarizer.initialize(models);
    const std::vector<programkit::ToneTurn> script = {{1, 0.4, 1.2}};
    const auto timeline = diarizer.processComplete(kit.samples(script, 2.0));
    // The script uses voice 1, yet the segment is in slot 0, because slots are numbered by first
    // appearance. The frames are 0.4 / 0.08 = 5 and 1.2 / 0.08 = 15.
    EXPECT_EQ(segmentsOf(*timeline), (std::vector<testsupport::ExpectedSegment>{{0, 5, 15}}));
}

}  // namespace
}  // namespace vocalith
