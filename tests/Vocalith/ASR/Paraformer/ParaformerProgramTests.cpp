// The Paraformer recogniser over its models written as ML programs (BatchRecogniserPrograms.hpp): the
// runtime runs them, and the frame-coded recordings transcribe through it exactly as through the
// stand-ins.
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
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
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using programkit::parakeet::kSilence;

// The program folders are shared by the tests: each written at its first use.
class ParaformerProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = std::make_unique<harness::TempFolder>("paraformer-programs"); }
    static void TearDownTestSuite() {
        written_.clear();
        folder_.reset();
    }
    static fs::path programs(const std::string& label, const programkit::batch_kit::ParaformerOptions& options = {}) {
        if (const auto it = written_.find(label); it != written_.end()) return it->second;
        const fs::path folder = folder_->path() / ("p" + std::to_string(written_.size()));
        programkit::batch_kit::writeParaformerProgramFolder(folder, options);
        return written_[label] = folder;
    }
    static ParaformerManager manager(const std::string& label,
                                     const programkit::batch_kit::ParaformerOptions& options = {}) {
        return ParaformerManager(ParaformerModels::load(programs(label, options), options.precision == "int8"
                                                                                      ? ParaformerPrecision::int8
                                                                                      : ParaformerPrecision::fp16));
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    static inline std::map<std::string, fs::path> written_;
};

// Every bundle of the twin is a program that declares the stand-in's features, types and shapes:
// the waveform and the speech flexible as the stand-ins declare them, the outputs open where their
// extent follows the input.
TEST_F(ParaformerProgramTest, TheTwinDeclaresWhatTheStandInsDeclare) {
    const std::vector<std::pair<std::string, programkit::batch_kit::ParaformerOptions>> cases = {
        {"float32", {}},
        {"float16", {.featuresType = "float16", .encOutType = "float16", .logitsType = "float16"}},
        {"int8", {.precision = "int8"}},
    };
    harness::TempFolder temp("paraformer-twins");
    for (const auto& [label, options] : cases) {
        SCOPED_TRACE(label);
        batch_kit::writeParaformerFolder(temp / label, options);
        EXPECT_EQ(testsupport::folderDescriptionDifference(temp / label, programs(label, options)), "");
    }
    EXPECT_THROW(programkit::batch_kit::writeParaformerProgramFolder(temp / "padded", {.encOutPadding = 2}),
                 std::invalid_argument);
}

// The stand-in rows' scripts transcribe through the runtime to the same characters and times: every
// output type, a continuation piece joined only in the timed form, silence and a recording shorter
// than a block (an empty one refused by the preprocessor), and audio past 512 frames cut.
TEST_F(ParaformerProgramTest, ScriptsTranscribeAsThroughTheStandIns) {
    const auto audio =
        programkit::batch_kit::render({{kSilence, 2}, {0, 4}, {1, 3}, {kSilence, 1}, {0, 2}, {2, 5}, {3, 2}});
    const std::vector<std::pair<std::string, programkit::batch_kit::ParaformerOptions>> layouts = {
        {"float32", {}},
        {"float16", {.featuresType = "float16", .encOutType = "float16", .logitsType = "float16"}},
        {"int8", {.precision = "int8"}},
    };
    for (const auto& [label, options] : layouts)
        EXPECT_EQ(manager(label, options).transcribe(audio), "你好你世界") << label;

    auto paraformer = manager("float32");
    const auto pieces =
        programkit::batch_kit::render({{kSilence, 2}, {4, 3}, {5, 3}, {kSilence, 2}, {0, 3}, {kSilence, 4}});
    EXPECT_EQ(paraformer.transcribe(pieces), "hel@@lo你");
    const auto segments = paraformer.transcribeWithTimestamps(pieces);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "hello");
    EXPECT_EQ(segments[1].text, "你");
    EXPECT_LT(segments[0].endTime, segments[1].endTime);

    for (const auto& quiet : {programkit::batch_kit::render({{kSilence, 10}}), std::vector<float>(500, 0.3f)}) {
        SCOPED_TRACE(std::to_string(quiet.size()) + " samples");
        EXPECT_EQ(paraformer.transcribe(quiet), "");
        EXPECT_TRUE(paraformer.transcribeWithTimestamps(quiet).empty());
    }
    EXPECT_THROW(paraformer.transcribe(std::vector<float>{}), coreml::MLModelError);
    EXPECT_EQ(paraformer.transcribe(programkit::batch_kit::render({{0, 100}, {1, 412}, {3, 188}})), "你好");
}

// The fp16 programs served by the hub download into the models folder, load through the runtime and
// hear two of alsa-utils' voice recordings: whatever the codes make of speech, the characters are
// the vocabulary's, the timed segments lie in order within the audio, and the same audio transcribes
// alike again.
TEST_F(ParaformerProgramTest, DownloadedProgramsHearARealRecording) {
    batch_kit::HubScope scope;
    const fs::path staging = scope.folder() / "staging";
    programkit::batch_kit::writeParaformerProgramFolder(staging);
    programkit::batch_kit::writeParaformerProgramFolder(staging, {.precision = "int8"});
    batch_kit::publish(scope.hub(), std::string(remotePath(Repo::paraformerLargeZh)), staging);
    auto paraformer = ParaformerManager::load(ParaformerPrecision::fp16);
    EXPECT_FALSE(scope.hub().requests().empty());

    std::vector<float> audio;
    for (const char* file : {"Front_Center.wav", "Side_Right.wav"}) {
        const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / file);
        audio.insert(audio.end(), voice.begin(), voice.end());
        audio.insert(audio.end(), 4000, 0.0f);
    }
    const std::string text = paraformer->transcribe(audio);
    EXPECT_FALSE(text.empty());
    const std::set<std::string> pieces{"你", "好", "世", "界", "hel@@", "lo", " world", "world"};
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        for (const auto& piece : pieces)
            if (text.compare(at, piece.size(), piece) == 0) length = std::max(length, piece.size());
        ASSERT_GT(length, 0u) << "no piece at " << at << " of " << text;
        at += length;
    }
    const double duration = static_cast<double>(audio.size()) / 16000.0;
    double previousEnd = 0;
    const auto segments = paraformer->transcribeWithTimestamps(audio);
    EXPECT_FALSE(segments.empty());
    for (const auto& segment : segments) {
        // A token's energy span is sought from the 10 ms frame that holds the previous end.
        EXPECT_GE(segment.startTime, previousEnd - 0.01 - 1e-9);
        EXPECT_LE(segment.startTime, segment.endTime);
        EXPECT_LE(segment.endTime, duration);
        previousEnd = segment.endTime;
    }
    EXPECT_EQ(paraformer->transcribe(audio), text);
}

}  // namespace
