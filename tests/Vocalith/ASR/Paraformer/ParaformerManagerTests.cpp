/*
 * Plays scripts of coded sounds through the recogniser and checks the text, the times, the warning
 * and the errors that come back. Each test writes a model folder, changes it if the case needs
 * that, loads a manager over it and feeds it audio rendered from pairs of code and block count.
 * Codes 0 to 3 read as 你, 好, 世 and 界, codes 4 and 5 as the pieces hel@@ and lo, and kSilence as
 * nothing. The folder has to be complete before managerOf loads it, so writing and swapping models
 * come first.
 */
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using nlohmann::json;
using programkit::parakeet::kSilence;

// Length of one script block in seconds: 960 samples at 16 kHz. A run's times are its block
// positions times this, so a run that starts after two blocks starts at 0.12 s.
constexpr double kBlockSec = 0.06;

// The default precision fits folders written with default options; a folder written as int8 has to
// be loaded with int8 passed here.
ParaformerManager managerOf(const fs::path& folder, ParaformerPrecision precision = ParaformerPrecision::fp16) {
    return ParaformerManager(ParaformerModels::load(folder, precision));
}

// GoogleTest builds a new fixture for every test, so each has its own folder and can write models
// at its root without meeting another test's files.
class ParaformerRecognition : public ::testing::Test {
protected:
    harness::TempFolder folder_{"paraformer"};
};

// Only the way the models store their values differs between layouts, so the expected text is one
// and the same. A reader that took float16 for float32, or padded rows for dense ones, would pick
// up wrong values after the first row and lose the script.
TEST_F(ParaformerRecognition, AScriptOfCodesGivesItsCharactersInEveryOutputLayout) {
    const struct {
        std::string name;
        programkit::batch_kit::ParaformerOptions options;
    } layouts[] = {
        {"float32", {}},
        {"float16 rows and scores", {.encOutType = "float16", .logitsType = "float16"}},
        {"padded rows", {.encOutPadding = 5}},
        {"float16 features, padded float16 rows",
         {.featuresType = "float16", .encOutType = "float16", .encOutPadding = 3}},
        {"int8", {.precision = "int8"}},
    };
    // 你 好 你 世 界: the same code twice with silence between is two characters.
    const auto audio =
        programkit::batch_kit::render({{kSilence, 2}, {0, 4}, {1, 3}, {kSilence, 1}, {0, 2}, {2, 5}, {3, 2}});
    for (const auto& layout : layouts) {
        const fs::path folder = folder_ / layout.name;
        batch_kit::writeParaformerFolder(folder, layout.options);
        auto manager = managerOf(
            folder, layout.options.precision == "int8" ? ParaformerPrecision::int8 : ParaformerPrecision::fp16);
        EXPECT_EQ(manager.transcribe(audio), "你好你世界") << layout.name;
    }
}

// The times are checked as bounds, not exact values: segments are ordered, lie within the audio,
// and stay on the run that sounded them.
TEST_F(ParaformerRecognition, TimestampsFollowTheScript) {
    batch_kit::writeParaformerFolder(folder_.path());
    auto manager = managerOf(folder_.path());
    // 你 over blocks 2–5, 好 over 8–10, 世 over 14–19, in 1.5 s of audio.
    const auto audio = programkit::batch_kit::render(
        {{kSilence, 2}, {0, 4}, {kSilence, 2}, {1, 3}, {kSilence, 3}, {2, 6}, {kSilence, 5}});
    const double duration = double(audio.size()) / 16000.0;
    const auto segments = manager.transcribeWithTimestamps(audio);
    // Stops the test on a wrong count, since the loop below indexes three-element arrays by
    // segment.
    ASSERT_EQ(segments.size(), 3u);
    const char* texts[] = {"你", "好", "世"};
    // Starts and ends count the blocks before and through each run: 好 follows 2 + 4 + 2 = 8 blocks
    // and lasts 3, so it spans 0.48 s to 0.66 s.
    const double runStarts[] = {2 * kBlockSec, 8 * kBlockSec, 14 * kBlockSec};
    const double runEnds[] = {6 * kBlockSec, 11 * kBlockSec, 20 * kBlockSec};
    double previousEnd = 0;
    for (size_t j = 0; j < segments.size(); ++j) {
        EXPECT_EQ(segments[j].text, texts[j]);
        // Adjacent segments may touch; the tiny slack only absorbs floating-point rounding.
        EXPECT_GE(segments[j].startTime, previousEnd - 1e-9) << j;
        EXPECT_LE(segments[j].startTime, segments[j].endTime) << j;
        EXPECT_LE(segments[j].endTime, duration) << j;
        // Each token's span lies on its own sounding run (within the smoothing's 10 ms).
        EXPECT_GE(segments[j].startTime, runStarts[j] - 0.011) << j;
        // The bound is 10 ms plus 1 ms of slack, so 你, sounding from 0.12 s to 0.36 s, has to lie
        // between 0.109 s and 0.371 s.
        EXPECT_LE(segments[j].endTime, runEnds[j] + 0.011) << j;
        previousEnd = segments[j].endTime;
    }
}

// Three tokens sound, but the timed form merges hel@@ and lo into one segment and drops the mark,
// leaving two segments; the plain form joins the tokens as they are.
TEST_F(ParaformerRecognition, ContinuationPiecesJoinOnlyInTheTimedForm) {
    batch_kit::writeParaformerFolder(folder_.path());
    auto manager = managerOf(folder_.path());
    const auto audio =
        programkit::batch_kit::render({{kSilence, 2}, {4, 3}, {5, 3}, {kSilence, 2}, {0, 3}, {kSilence, 4}});
    EXPECT_EQ(manager.transcribe(audio), "hel@@lo你");
    const auto segments = manager.transcribeWithTimestamps(audio);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "hello");
    EXPECT_EQ(segments[1].text, "你");
    EXPECT_LT(segments[0].endTime, segments[1].endTime);
}

// No frame: silence, or fewer samples than a frame. No samples at all are no waveform the
// preprocessor takes (its length ranges from 1): its error propagates.
TEST_F(ParaformerRecognition, SilenceGivesNothingAndNoSamplesAreRefused) {
    batch_kit::writeParaformerFolder(folder_.path());
    auto manager = managerOf(folder_.path());
    // 500 samples are about half of a 960-sample block, so the second input is too short although
    // it isn't silent.
    for (const auto& audio : {programkit::batch_kit::render({{kSilence, 10}}), std::vector<float>(500, 0.3f)}) {
        EXPECT_EQ(manager.transcribe(audio), "");
        EXPECT_TRUE(manager.transcribeWithTimestamps(audio).empty());
    }
    EXPECT_THROW(manager.transcribe(std::vector<float>{}), coreml::MLModelError);
    EXPECT_THROW(manager.transcribeWithTimestamps(std::vector<float>{}), coreml::MLModelError);
}

TEST_F(ParaformerRecognition, MoreThan512FramesAreCutWithOneWarning) {
    batch_kit::writeParaformerFolder(folder_.path());
    auto manager = managerOf(folder_.path());
    // Set up before the transcription so that it catches the warning; comparing the whole list
    // below also fails if the warning is repeated.
    const testsupport::LogCapture log;
    // 界 sounds only after frame 512, so it is cut.
    const auto audio = programkit::batch_kit::render({{0, 100}, {1, 412}, {3, 188}});
    // One block makes one frame here: 100 + 412 fills exactly 512, and the last 188 make up the
    // 700 that the warning reports.
    EXPECT_EQ(manager.transcribe(audio), "你好");
    EXPECT_EQ(log.messages("audio too long"),
              (std::vector<std::string>{"audio too long (700 frames); truncating to 512"}));
    // The limit is inclusive: 512 frames fit the bucket of 512 and don't move up to a larger one.
    EXPECT_EQ(ParaformerConfig::pickEncoderBucket(512), 512);
}

// A folder whose `model` is replaced by a bundle of `inputs` and `outputs` of zeros.
TEST_F(ParaformerRecognition, MissingOrShortOutputsAreNamed) {
    // The replaced bundles declare inputs that accept what the manager feeds them, so the
    // prediction runs and the failure comes from the outputs. The length has to be flexible, as
    // the 15-block script is 14400 samples, not 960.
    const json waveform = {{"name", "waveform"}, {"shape", {1, 960}}, {"shapeRange", {{1, 1}, {1, -1}}}};
    const json speech = {
        {"name", "speech"},
        {"shape", {1, 128, 560}},
        {"enumeratedShapes", {{1, 128, 560}, {1, 256, 560}, {1, 512, 560}, {1, 1024, 560}, {1, 1800, 560}}}};
    const json lengths = {{"name", "speech_lengths"}, {"dataType", "int32"}, {"shape", {1}}};
    const json encOut = {
        {"name", "enc_out"}, {"shape", {1, 128, 512}}, {"shapeRange", {{1, 1}, {1, 1800}, {512, 512}}}};
    const json decoderInputs = {{{"name", "enc"}, {"shape", {1, 512, 512}}},
                                {{"name", "elen"}, {"dataType", "int32"}, {"shape", {1}}},
                                {{"name", "ac"}, {"shape", {1, 128, 512}}},
                                {{"name", "tn"}, {"dataType", "int32"}, {"shape", {1}}}};
    // Each model gets a case with its output under another name, and one or two with too few
    // values. For example, enc_out of 128 rows by 8 holds 1024 values, while 15 frames of 512 need
    // 7680; alphas holds 3 values for those 15 frames.
    const batch_kit::SwappedModelCase cases[] = {
        {"no features",
         "ParaformerPreprocessor",
         {waveform},
         {{{"name", "feats"}, {"shape", {1, 4, 560}}}},
         "Paraformer preprocessor produced no `features`"},
        {"features short of their frames",
         "ParaformerPreprocessor",
         {waveform},
         {{{"name", "features"}, {"shape", {1, 40, 5}}}},
         "Paraformer preprocessor produced too few `features` values"},
        {"no enc_out",
         "ParaformerEncoder",
         {speech, lengths},
         {{{"name", "hidden"}, {"shape", {1, 4}}}},
         "Paraformer encoder produced no `enc_out`"},
        {"enc_out short of rows",
         "ParaformerEncoder",
         {speech, lengths},
         {{{"name", "enc_out"}, {"shape", {1, 2, 512}}}},
         "Paraformer encoder produced too few `enc_out` values"},
        {"enc_out too narrow",
         "ParaformerEncoder",
         {speech, lengths},
         {{{"name", "enc_out"}, {"shape", {1, 128, 8}}}},
         "Paraformer encoder produced too few `enc_out` values"},
        {"no alphas",
         "ParaformerCifAlphas",
         {encOut},
         {{{"name", "weights"}, {"shape", {1, 128}}}},
         "Paraformer CifAlphas produced no `alphas`"},
        {"alphas short",
         "ParaformerCifAlphas",
         {encOut},
         {{{"name", "alphas"}, {"shape", {1, 3}}}},
         "Paraformer CifAlphas produced too few `alphas` values"},
        {"no logits",
         "ParaformerDecoder",
         decoderInputs,
         {{{"name", "scores"}, {"shape", {1, 128, 10}}}},
         "Paraformer decoder produced no `logits`"},
        {"logits short of tokens",
         "ParaformerDecoder",
         decoderInputs,
         {{{"name", "logits"}, {"shape", {1, 1, 10}}}},
         "Paraformer decoder produced too few `logits` values"},
    };
    // The script has to sound, because silence gives an empty text without an error; its three
    // characters also need more than the single row of logits in the last case.
    const auto audio = programkit::batch_kit::render({{0, 5}, {1, 5}, {2, 5}});
    for (const auto& c : cases) {
        const fs::path folder = folder_ / c.name;
        // A complete folder is written first and one model then replaced, so the models that run
        // before it answer normally and the error names the replaced one. A folder per case keeps
        // the swaps apart.
        batch_kit::writeParaformerFolder(folder);
        batch_kit::replaceModel(folder, c.model, c.inputs, c.outputs);
        auto manager = managerOf(folder);
        const auto error = testsupport::caught<ASRError>([&] { manager.transcribe(audio); });
        ASSERT_TRUE(error) << c.name;
        // The whole message is compared, including the prefix that ASRError puts before the case's
        // text.
        EXPECT_EQ(error->what(), "ASR processing failed: " + c.message) << c.name;
    }
}

TEST_F(ParaformerRecognition, TranscribesAFile) {
    batch_kit::writeParaformerFolder(folder_.path());
    auto manager = managerOf(folder_.path());
    const auto audio = programkit::batch_kit::render({{kSilence, 2}, {1, 4}, {kSilence, 2}, {0, 4}, {kSilence, 4}});
    const auto bytes = AudioWAV::data(audio, 16000, false);
    // The string is built from a pair of iterators, so zero bytes in the WAV data are kept and
    // don't end it early.
    const fs::path file = folder_.write("script.wav", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(manager.transcribe(file), "好你");
    const auto segments = manager.transcribeWithTimestamps(file);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].text, "你");
    EXPECT_TRUE(testsupport::caught<std::exception>([&] { manager.transcribe(folder_ / "missing.wav"); }));
}

}  // namespace
