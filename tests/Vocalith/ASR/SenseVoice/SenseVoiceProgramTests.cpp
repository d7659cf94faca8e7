// The SenseVoice recogniser over its models written as ML programs (BatchRecogniserPrograms.hpp): the
// runtime runs them, and the frame-coded recordings transcribe through it exactly as through the
// stand-ins.
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Shared/BatchHub.hpp"
#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"
#include "tools/programkit/BatchRecogniserPrograms.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using programkit::parakeet::kSilence;

// The program folders are shared by the tests: each written at its first use.
class SenseVoiceProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = std::make_unique<harness::TempFolder>("sensevoice-programs"); }
    static void TearDownTestSuite() {
        written_.clear();
        folder_.reset();
    }
    static fs::path programs(const std::string& label, const programkit::batch_kit::SenseVoiceOptions& options = {}) {
        if (const auto it = written_.find(label); it != written_.end()) return it->second;
        const fs::path folder = folder_->path() / ("p" + std::to_string(written_.size()));
        programkit::batch_kit::writeSenseVoiceProgramFolder(folder, options);
        return written_[label] = folder;
    }
    static SenseVoiceManager manager(const std::string& label,
                                     const programkit::batch_kit::SenseVoiceOptions& options = {}, int32_t language = 0,
                                     int32_t textNorm = 15) {
        return SenseVoiceManager(
            SenseVoiceModels::load(programs(label, options), senseVoiceEncoderPrecision(options.precision).value()),
            language, textNorm);
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    static inline std::map<std::string, fs::path> written_;
};

const programkit::batch_kit::SenseVoiceOptions kHalf{.logitsType = "float16"};
const programkit::batch_kit::SenseVoiceOptions kShort{.speechLengths = {32, 64}};
const programkit::batch_kit::SenseVoiceOptions kRange{.speechAsRange = true};
const programkit::batch_kit::SenseVoiceOptions kInt8{.precision = "int8"};

// Every bundle of the twin is a program that declares the stand-in's features, types and shapes: the
// speech enumerated or ranged as the stand-ins declare it, the logits open after their four tags.
TEST_F(SenseVoiceProgramTest, TheTwinDeclaresWhatTheStandInsDeclare) {
    const std::vector<std::pair<std::string, programkit::batch_kit::SenseVoiceOptions>> cases = {
        {"fp16", {}}, {"float16 logits", kHalf}, {"32, 64", kShort}, {"range", kRange}, {"int8", kInt8}};
    harness::TempFolder temp("sensevoice-twins");
    for (const auto& [label, options] : cases) {
        SCOPED_TRACE(label);
        batch_kit::writeSenseVoiceFolder(temp / label, options);
        EXPECT_EQ(testsupport::folderDescriptionDifference(temp / label, programs(label, options)), "");
    }
}

// The stand-in rows' scripts transcribe through the runtime to the same text, tags and language: both
// logits types, the language and text-normalisation selectors, the lengths the speech input offers,
// frames past the longest cut, silent audio keeping the tags (an empty recording refused by the
// preprocessor).
TEST_F(SenseVoiceProgramTest, ScriptsTranscribeAsThroughTheStandIns) {
    const auto audio =
        programkit::batch_kit::render({{kSilence, 2}, {0, 3}, {1, 2}, {kSilence, 1}, {1, 2}, {kSilence, 3}});
    for (const auto& [label, options] : std::vector<std::pair<std::string, programkit::batch_kit::SenseVoiceOptions>>{
             {"fp16", {}}, {"float16 logits", kHalf}}) {
        SCOPED_TRACE(label);
        const auto result = manager(label, options).transcribeDetailed(audio);
        EXPECT_EQ(result.text, "hello world world");
        EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "NEUTRAL", "Speech", "withitn"}));
        EXPECT_EQ(result.language, "en");
        ASSERT_TRUE(result.emotion());
        EXPECT_EQ(result.emotion()->tag, "NEUTRAL");
    }
    const auto chinese = manager("fp16", {}, 3).transcribeDetailed(programkit::batch_kit::render({{2, 2}, {3, 1}}));
    EXPECT_EQ(chinese.text, "你好");
    EXPECT_EQ(chinese.tags, (std::vector<std::string>{"zh", "HAPPY", "BGM", "woitn"}));
    const auto plain = manager("fp16", {}, 0, 14).transcribeDetailed(programkit::batch_kit::render({{1, 2}}));
    EXPECT_EQ(plain.text, "world");
    EXPECT_TRUE(plain.tags.empty());

    EXPECT_EQ(manager("range", kRange).encoderFrameCounts(), (std::vector<int>{128, 256, 512, 1024, 1800}));
    auto short_ = manager("32, 64", kShort);
    EXPECT_EQ(short_.encoderFrameCounts(), (std::vector<int>{32, 64}));
    EXPECT_EQ(short_.transcribeDetailed(programkit::batch_kit::render({{0, 60}, {1, 4}, {2, 6}})).text, "hello world");
    EXPECT_EQ(short_.transcribe(programkit::batch_kit::render({{3, 20}})), "好");
    EXPECT_EQ(manager("int8", kInt8).transcribe(programkit::batch_kit::render({{0, 2}, {1, 2}})), "hello world");

    auto sensevoice = manager("fp16");
    for (const auto& quiet : {std::vector<float>(500, 0.3f), programkit::batch_kit::render({{kSilence, 5}})}) {
        SCOPED_TRACE(std::to_string(quiet.size()) + " samples");
        const auto result = sensevoice.transcribeDetailed(quiet);
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(result.language, "en");
    }
    EXPECT_THROW(sensevoice.transcribeDetailed(std::vector<float>{}), coreml::MLModelError);
}

// The int8 programs served by the hub download into the models folder, load through the runtime and
// hear two of alsa-utils' voice recordings: whatever the codes make of speech, the text is the
// vocabulary's words, the tags are the selected language's, and the same audio transcribes alike
// again.
TEST_F(SenseVoiceProgramTest, DownloadedProgramsHearARealRecording) {
    batch_kit::HubScope scope;
    batch_kit::publish(scope.hub(), std::string(remotePath(Repo::senseVoiceSmall)), programs("int8", kInt8));
    auto sensevoice = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8);
    EXPECT_FALSE(scope.hub().requests().empty());

    std::vector<float> audio;
    for (const char* file : {"Rear_Center.wav", "Front_Right.wav"}) {
        const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / file);
        audio.insert(audio.end(), voice.begin(), voice.end());
        audio.insert(audio.end(), 4000, 0.0f);
    }
    const auto result = sensevoice->transcribeDetailed(audio);
    EXPECT_FALSE(result.text.empty());
    EXPECT_TRUE(std::regex_match(result.text, std::regex("((hello|world|你|好) ?)+"))) << result.text;
    EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "NEUTRAL", "Speech", "withitn"}));
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(sensevoice->transcribe(audio), result.text);
}

}  // namespace
