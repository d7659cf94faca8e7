/*
 * Tests the batch recogniser from samples or a WAV file to text, tags and tag scores. Each test
 * writes a model folder, loads it into a manager and feeds audio rendered from a script of piece
 * and frame-count pairs, so the expected text can be read off the script. Variants of the folder
 * change element types, accepted lengths or whole models; the language and text normalisation
 * selectors are given to the manager's constructor. Broken outputs are swapped in before loading,
 * yet the errors appear only when transcribing.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using nlohmann::json;
using programkit::parakeet::kSilence;

class SenseVoiceRecognition : public ::testing::Test {
protected:
    // Each call gets a numbered folder of its own, so several managers in one test do not
    // overwrite each other's models. An unknown precision name makes value() throw. The text
    // normalisation selector is fixed at 15 here; a test that needs another builds its manager
    // itself.
    SenseVoiceManager managerOf(const programkit::batch_kit::SenseVoiceOptions& options = {}, int32_t language = 0) {
        const fs::path folder = folder_ / std::to_string(folders_++);
        batch_kit::writeSenseVoiceFolder(folder, options);
        const auto precision = senseVoiceEncoderPrecision(options.precision).value();
        return SenseVoiceManager(SenseVoiceModels::load(folder, precision), language, 15);
    }

    harness::TempFolder folder_{"sensevoice"};
    int folders_ = 0;
};

TEST_F(SenseVoiceRecognition, AScriptGivesTextTagsLanguageAndRankedScores) {
    // Repeated frames of a piece collapse into one, so three frames of 0 give a single "hello".
    // The silent frame between the two runs of 1 keeps them apart and yields "world world".
    const auto audio =
        programkit::batch_kit::render({{kSilence, 2}, {0, 3}, {1, 2}, {kSilence, 1}, {1, 2}, {kSilence, 3}});
    for (const char* type : {"float32", "float16"}) {
        auto manager = managerOf({.logitsType = type});
        const auto result = manager.transcribeDetailed(audio);
        EXPECT_EQ(result.text, "hello world world") << type;
        EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "NEUTRAL", "Speech", "withitn"}));
        EXPECT_EQ(result.language, "en");
        // One-hot rows: the tag's own candidate has e / (e + n − 1), every other 1 / (e + n − 1),
        // in candidate order.
        const float e = std::exp(1.0f);
        ASSERT_EQ(result.scores.language.size(), 6u);
        EXPECT_EQ(result.scores.language[0].tag, "en");
        // With six candidates this is 2.718 / 7.718, about 0.352, and about 0.130 for each of the
        // others.
        EXPECT_NEAR(result.scores.language[0].probability, e / (e + 5), 1e-3);
        std::vector<std::string> rest;
        for (size_t i = 1; i < result.scores.language.size(); ++i) rest.push_back(result.scores.language[i].tag);
        // These five have equal scores, so the ranking has to leave ties in candidate order.
        EXPECT_EQ(rest, (std::vector<std::string>{"zh", "yue", "ja", "ko", "nospeech"}));
        std::vector<std::string> emotions;
        for (const auto& s : result.scores.emotion) emotions.push_back(s.tag);
        EXPECT_EQ(emotions, (std::vector<std::string>{"NEUTRAL", "HAPPY", "SAD", "EMO_UNKNOWN"}));
        ASSERT_TRUE(result.emotion());
        EXPECT_EQ(result.emotion()->tag, "NEUTRAL");
        ASSERT_TRUE(result.event());
        EXPECT_EQ(result.event()->tag, "Speech");
        // Only two events compete, which gives 2.718 / 3.718, about 0.731.
        EXPECT_NEAR(result.event()->probability, e / (e + 1), 1e-3);
        EXPECT_EQ(manager.transcribe(audio), "hello world world");
    }
}

TEST_F(SenseVoiceRecognition, TheLanguageSelectorReachesTheEncoder) {
    // Language 3 is the only setting that differs from the first test, so the changed tags show
    // that the selector arrived.
    auto manager = managerOf({}, 3);
    const auto result = manager.transcribeDetailed(programkit::batch_kit::render({{2, 2}, {3, 1}}));
    EXPECT_EQ(result.text, "你好");
    EXPECT_EQ(result.tags, (std::vector<std::string>{"zh", "HAPPY", "BGM", "woitn"}));
    EXPECT_EQ(result.language, "zh");
    // The chosen tag ranks first, though it is not the one that led with language 0.
    EXPECT_EQ(result.scores.event.front().tag, "BGM");
}

TEST_F(SenseVoiceRecognition, TheTextNormalisationSelectorReachesTheEncoder) {
    const fs::path folder = folder_ / "selectors";
    batch_kit::writeSenseVoiceFolder(folder);
    // Built by hand because the selector is 14 here. With it this model set emits no tags, and the
    // result has an empty list and no language instead of a guess.
    SenseVoiceManager manager(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16), 0, 14);
    const auto result = manager.transcribeDetailed(programkit::batch_kit::render({{1, 2}}));
    EXPECT_EQ(result.text, "world");
    EXPECT_TRUE(result.tags.empty());
    EXPECT_EQ(result.language, std::nullopt);
}

// The lengths come out sorted and without repeats, and a plain range falls back to the default
// list. In the last case a frame has 560 values: 29959 × 560 = 16777040 stays below 2^24 =
// 16777216 and is accepted, while 29960 × 560 = 16777600 exceeds it and is dropped.
TEST_F(SenseVoiceRecognition, AcceptedLengthsComeFromTheSpeechInput) {
    const struct {
        std::string name;
        programkit::batch_kit::SenseVoiceOptions options;
        std::vector<int> counts;
    } cases[] = {
        {"default enumeration", {}, {128, 256, 512, 1024, 1800}},
        {"enumerated, unsorted, repeated", {.speechLengths = {300, 40, 300, 90}}, {40, 90, 300}},
        {"one shape", {.speechLengths = {64}}, {64}},
        {"a range", {.speechAsRange = true}, {128, 256, 512, 1024, 1800}},
        {"lengths at and past 2^24 values", {.speechLengths = {64, 29959, 29960}}, {64, 29959}},
    };
    for (const auto& c : cases) EXPECT_EQ(managerOf(c.options).encoderFrameCounts(), c.counts) << c.name;
}

TEST_F(SenseVoiceRecognition, FramesBeyondTheLongestLengthAreCutWithOneWarning) {
    auto manager = managerOf({.speechLengths = {32, 64}});
    // Starts after the models are loaded, so that only messages from transcribing are captured.
    const testsupport::LogCapture log;
    // "你" sounds only after frame 64.
    const auto result = manager.transcribeDetailed(programkit::batch_kit::render({{0, 60}, {1, 4}, {2, 6}}));
    // The script has 60 + 4 + 6 = 70 frames; the cut at 64 falls exactly between the second and
    // the third piece.
    EXPECT_EQ(result.text, "hello world");
    EXPECT_EQ(log.messages("Audio exceeds"),
              (std::vector<std::string>{"Audio exceeds max length; truncating 70 \xE2\x86\x92 64 frames"}));
    // A short recording takes the shortest length that holds it.
    EXPECT_EQ(manager.transcribe(programkit::batch_kit::render({{3, 20}})), "好");
}

// Silence and fewer samples than a frame keep the tags. No samples at all are no waveform the
// preprocessor takes (its length ranges from 1): its error propagates.
TEST_F(SenseVoiceRecognition, SilentAudioKeepsTheTagsAndNoSamplesAreRefused) {
    auto manager = managerOf();
    // The 500 samples are not silent, so the first input tests shortness alone and the second
    // silence alone.
    for (const auto& audio : {std::vector<float>(500, 0.3f), programkit::batch_kit::render({{kSilence, 5}})}) {
        const auto result = manager.transcribeDetailed(audio);
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(result.language, "en");
        EXPECT_EQ(result.scores.emotion.front().tag, "NEUTRAL");
    }
    EXPECT_THROW(manager.transcribeDetailed(std::vector<float>{}), coreml::MLModelError);
}

TEST_F(SenseVoiceRecognition, MissingOrShortOutputsAreNamed) {
    // The swapped models keep the input names and types of the real ones, so each case differs
    // only in what its model returns.
    const json waveform = {{"name", "waveform"}, {"shape", {1, 960}}, {"shapeRange", {{1, 1}, {1, -1}}}};
    const json speechInputs = {{{"name", "speech"}, {"shape", {1, 128, 560}}},
                               {{"name", "speech_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
                               {{"name", "language"}, {"dataType", "int32"}, {"shape", {1}}},
                               {{"name", "textnorm"}, {"dataType", "int32"}, {"shape", {1}}}};
    const batch_kit::SwappedModelCase cases[] = {
        {"no features",
         "SenseVoicePreprocessor",
         {waveform},
         {{{"name", "mel"}, {"shape", {1, 2, 560}}}},
         "SenseVoice preprocessor produced no `features`"},
        {"features short",
         "SenseVoicePreprocessor",
         {waveform},
         {{{"name", "features"}, {"shape", {1, 30, 9}}}},
         "SenseVoice preprocessor produced too few `features` values"},
        {"no ctc_logits",
         "SenseVoiceSmall",
         speechInputs,
         {{{"name", "logits"}, {"shape", {1, 8, 19}}}},
         "SenseVoice encoder produced no `ctc_logits`"},
    };
    for (const auto& c : cases) {
        const fs::path folder = folder_ / c.name;
        batch_kit::writeSenseVoiceFolder(folder);
        batch_kit::replaceModel(folder, c.model, c.inputs, c.outputs);
        // Loading is outside the caught block: a model with a missing or short output still loads,
        // and the error belongs to transcribing.
        SenseVoiceManager manager(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16));
        const auto error = testsupport::caught<ASRError>([&] {
            manager.transcribe(programkit::batch_kit::render({{0, 5}}));
        });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->what(), "ASR processing failed: " + c.message) << c.name;
    }
    // Scores of fewer rows than the frames: what there is is decoded; fewer than three rows rank nothing.
    const fs::path folder = folder_ / "two rows";
    batch_kit::writeSenseVoiceFolder(folder);
    // The output has the expected name but only two rows, so this goes through without an error.
    batch_kit::replaceModel(folder, "SenseVoiceSmall", speechInputs, {{{"name", "ctc_logits"}, {"shape", {1, 2, 19}}}});
    SenseVoiceManager manager(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16));
    const auto result = manager.transcribeDetailed(programkit::batch_kit::render({{0, 5}}));
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.scores, SenseVoiceTagScores::empty());
}

TEST_F(SenseVoiceRecognition, TranscribesAFile) {
    auto manager = managerOf();
    // Takes the route through encoded WAV bytes and a file on disk. The pieces come in the reverse
    // order of the selector test, so the text must follow the audio.
    const auto bytes = AudioWAV::data(programkit::batch_kit::render({{3, 2}, {2, 2}}), 16000, false);
    EXPECT_EQ(manager.transcribe(folder_.write("script.wav", std::string(bytes.begin(), bytes.end()))), "好你");
}

}  // namespace
