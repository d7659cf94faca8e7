// The FSMN detector over its two models written as ML programs (FsmnProgramWriter.hpp) that the
// runtime runs: what the detector finds through the stand-ins it finds through the runtime; fetched
// from the hub and run on recorded speech it keeps its invariants; and one call of each model
// computes what a float64 peer of the program computes.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/VAD/FsmnVadManager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/FsmnProgramWriter.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef VOCALITH_FSMN_FIXTURES
#error "VOCALITH_FSMN_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::Stretch;

constexpr double kFsmnLevel = 0.5;
constexpr float kFsmnLoud = 0.9f;   // silence probability 0.1
constexpr float kFsmnQuiet = 0.1f;  // silence probability 0.9

std::vector<float> fsmnFrames(std::initializer_list<std::pair<float, int64_t>> runs) {
    std::vector<Stretch> script;
    for (const auto& [amplitude, count] : runs) script.push_back({amplitude, count * 160});
    return testsupport::stretches(script);
}

std::string fsmnPreprocessorFile() { return std::string(ModelNames::FsmnVad::preprocessorFile); }
std::string fsmnScorerFile() { return std::string(ModelNames::FsmnVad::scorerFile); }

// Both programs under the names the detector loads.
void writeFsmnProgramFolder(const fs::path& folder, double level) {
    programkit::writeFsmnPreprocessorProgram(folder / fsmnPreprocessorFile());
    programkit::writeFsmnScorerProgram(folder / fsmnScorerFile(), level);
}

// The program folders are written once for the executable and shared by the rows.
class FsmnVadProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("fsmn-programs");
        writeFsmnProgramFolder(root_->path() / "programs", kFsmnLevel);
        coreml::testing::writeBundle(root_->path() / "standins" / fsmnPreprocessorFile(),
                                     testsupport::fsmnFeaturesBundle());
        coreml::testing::writeBundle(root_->path() / "standins" / fsmnScorerFile(),
                                     testsupport::fsmnScoresBundle(kFsmnLevel));
    }
    static void TearDownTestSuite() { root_.reset(); }
    static fs::path folder(const std::string& name) { return root_->path() / name; }

    static inline std::unique_ptr<harness::TempFolder> root_;
};

// The stand-ins' scripts give the same segments through the runtime, the chunk walk of a recording
// longer than one chunk, a recording of no whole frame and samples no recording holds included,
// and a file is converted first.
TEST_F(FsmnVadProgramTest, TheProgramsFindWhatTheStandInsFind) {
    FsmnVadManager programs(FsmnVadModels::load(folder("programs")));
    FsmnVadManager standIns(FsmnVadModels::load(folder("standins")));
    EXPECT_FALSE(fs::exists(folder("programs") / fsmnScorerFile() / "standin.json"));
    struct Case {
        std::string name;
        std::vector<float> samples;
        std::vector<FsmnVadSegment> expected;
    };
    const std::vector<Case> cases = {
        {"silence, speech, silence",
         fsmnFrames({{kFsmnQuiet, 100}, {kFsmnLoud, 200}, {kFsmnQuiet, 300}}),
         {{790, 3130}}},
        {"a short script", fsmnFrames({{kFsmnQuiet, 50}, {kFsmnLoud, 100}, {kFsmnQuiet, 150}}), {{290, 1630}}},
        {"never pausing, three chunks", fsmnFrames({{kFsmnLoud, 7000}}), {{0, 60000}, {59660, 70000}}},
        {"part of a frame", fsmnFrames({{kFsmnLoud, 30}, {kFsmnQuiet, 1}}), {{0, 310}}},
        {"less than a frame", std::vector<float>(159, kFsmnLoud), {}},
        {"infinite samples are loud",
         fsmnFrames({{kFsmnQuiet, 100}, {INFINITY, 200}, {kFsmnQuiet, 300}}),
         {{790, 3130}}},
        {"samples that are no numbers are quiet", fsmnFrames({{kFsmnQuiet, 100}, {NAN, 200}, {kFsmnQuiet, 300}}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(programs.detect(c.samples), c.expected) << c.name;
        EXPECT_EQ(standIns.detect(c.samples), c.expected) << c.name;
    }
    const auto wav = testsupport::writeFloatWav(folder("script.wav"), 16000, {cases[0].samples});
    EXPECT_EQ(programs.detect(wav), cases[0].expected);
}

// The scorer takes only the frame counts its description enumerates: the detector pads to the
// bucket the count falls in, and a scorer enumerating another bucket is refused by the runtime.
TEST_F(FsmnVadProgramTest, TheScorerTakesOnlyItsEnumeratedFrameCounts) {
    struct Case {
        int64_t frames, bucket;
    };
    for (const auto& c : std::vector<Case>{{1, 512}, {512, 512}, {513, 1024}, {1500, 2048}, {3052, 3072}}) {
        SCOPED_TRACE(c.frames);
        const harness::TempFolder exact("fsmn-bucket");
        programkit::writeFsmnPreprocessorProgram(exact / fsmnPreprocessorFile());
        programkit::writeFsmnScorerProgram(exact / fsmnScorerFile(), kFsmnLevel, {c.bucket});
        FsmnVadManager fitting(FsmnVadModels::load(exact.path()));
        EXPECT_EQ(fitting.detect(fsmnFrames({{kFsmnLoud, c.frames}})).size(), c.frames >= 15 ? 1u : 0u);
        programkit::writeFsmnScorerProgram(exact / fsmnScorerFile(), kFsmnLevel, {c.bucket == 512 ? 1024 : 512});
        FsmnVadManager other(FsmnVadModels::load(exact.path()));
        EXPECT_THROW(other.detect(fsmnFrames({{kFsmnLoud, c.frames}})), coreml::MLModelError);
    }
}

class FsmnVadProgramHubTest : public FsmnVadProgramTest {
protected:
    void SetUp() override {
        // A level that recorded speech reaches: a 10 ms mean magnitude of −34 dBFS.
        writeFsmnProgramFolder(staging_.path(), kFsmnSpeechLevel);
        session_.publish(Repo::fsmnVad, staging_.path());
    }

    static constexpr double kFsmnSpeechLevel = 0.02;
    harness::TempFolder staging_{"fsmn-hub"};
    harness::TempFolder data_{"fsmn-data"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", data_.path().string()};
    testsupport::LoopbackHubSession session_;
};

// Fetched from the hub and run on recorded voices longer than one chunk: one segment for each
// voice, in order, around it; the same
// recording again, or as a file, gives the same segments (nothing is carried between calls); a
// forced fetch replaces the folder with the hub's files and nothing else.
TEST_F(FsmnVadProgramHubTest, RecordedVoicesFetchedFromTheHubKeepTheInvariants) {
    FsmnVadManager manager = FsmnVadManager::load();
    const fs::path cached = data_ / "Vocalith" / "Models" / "fsmn-vad";
    for (const auto& entry : fs::recursive_directory_iterator(cached))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    std::vector<float> samples;
    std::vector<harness::SpeechInterval> speech;
    for (const auto& timeline : harness::alsaTimelines()) {
        if (timeline.name != "clean" && timeline.name != "noisy") continue;
        const auto at = static_cast<int64_t>(samples.size());
        for (const auto& s : timeline.speech) speech.push_back({at + s.start, at + s.end});
        samples.insert(samples.end(), timeline.samples.begin(), timeline.samples.end());
    }
    ASSERT_GT(static_cast<int64_t>(samples.size()), FsmnVadManager::chunkSamples);
    const auto found = manager.detect(samples);
    // One segment per recorded voice: opened before it (dated back 350 ms), closed within 300 ms of
    // its end (the window and the closing run are measured from the louder frames).
    ASSERT_EQ(found.size(), speech.size());
    const auto ms = [](int64_t sample) { return static_cast<int>(sample / 16); };
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(found[i].startMs, found[i].endMs);
        EXPECT_LE(found[i].startMs, ms(speech[i].start));
        EXPECT_GE(found[i].startMs, ms(speech[i].start) - 400);
        EXPECT_NEAR(found[i].endMs, ms(speech[i].end), 300);
        if (i > 0) {
            EXPECT_GT(found[i].startMs, found[i - 1].endMs);
        }
    }
    EXPECT_EQ(manager.detect(fsmnFrames({{kFsmnLoud, 300}})), (std::vector<FsmnVadSegment>{{0, 3000}}));
    EXPECT_EQ(manager.detect(samples), found);
    EXPECT_EQ(manager.detect(testsupport::writeFloatWav(staging_ / "voices.wav", 16000, {samples})), found);

    std::ofstream(cached / "stray.txt") << "x";
    EXPECT_EQ(FsmnVadModels::download(true), cached);
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(cached))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), cached).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{
                         "FsmnVad.mlmodelc/coremldata.bin", "FsmnVad.mlmodelc/metadata.json",
                         "FsmnVad.mlmodelc/model.mil", "FsmnVadPreprocessor.mlmodelc/coremldata.bin",
                         "FsmnVadPreprocessor.mlmodelc/metadata.json", "FsmnVadPreprocessor.mlmodelc/model.mil"}));
}

// (i·37 + salt) mod 41 − 20 at flat index i, as make_fsmn_reference.py computes it (exact in fp32).
double fsmnFormula(int64_t i, int64_t salt) { return static_cast<double>((i * 37 + salt) % 41) - 20; }

// One call of each program on formula inputs both sides compute gives what make_fsmn_reference.py
// computes in float64 (fixtures/): the preprocessor's means of 160 magnitudes, summed in fp32, within
// 1e-6 of the exact means (all below 1); the scorer's classes exactly, as fp32 roundings of 0.1 and
// 0.9, no frame's value lying within 0.01 of the level.
TEST_F(FsmnVadProgramTest, OneCallOfEachComputesWhatItsFloat64PeerComputes) {
    const auto index = testsupport::readReference(VOCALITH_FSMN_FIXTURES, "fsmn_reference.json");
    const auto reference = testsupport::readFloat64Values(fs::path(VOCALITH_FSMN_FIXTURES) / "fsmn_reference.bin");
    const auto samples = index.at("samples").get<int64_t>();
    const auto scoredFrames = index.at("scored_frames").get<int64_t>();
    EXPECT_EQ(index.at("level").get<double>(), kFsmnLevel);

    const auto value = [](std::shared_ptr<coreml::MLMultiArray> a) {
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    auto waveform = coreml::MLMultiArray::make({1, samples}, coreml::MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < samples; ++i) waveform->setValue(i, fsmnFormula(i, 3) * 1000);
    auto feats = coreml::MLMultiArray::make({1, scoredFrames, 400}, coreml::MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < feats->count(); ++i) feats->setValue(i, fsmnFormula(i, 7) / 32 + 1.0 / 64);
    const auto features = coreml::MLModel::load(folder("programs") / fsmnPreprocessorFile())
                              ->prediction(coreml::MLDictionaryFeatureProvider({{"waveform", value(waveform)}}));
    const auto scores = coreml::MLModel::load(folder("programs") / fsmnScorerFile())
                            ->prediction(coreml::MLDictionaryFeatureProvider({{"feats", value(feats)}}));
    testsupport::expectFloat64Reference(
        index, reference,
        [&](const std::string& name) {
            return (name == "features" ? features : scores)->featureValue(name)->multiArrayValue();
        },
        [](const std::string& name, double) { return name == "features" ? 1e-6 : 1e-7; });
}

}  // namespace
}  // namespace vocalith
