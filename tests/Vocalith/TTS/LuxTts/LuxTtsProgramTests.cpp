// The LuxTTS engine over its models written as ML programs (LuxTtsProgramWriter.hpp): they declare
// what the stand-ins declare, the engine fetches them from the hub and speaks through the runtime
// what it speaks through the stand-ins, and one decoder call matches a float64 reference of the
// same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/SpokenWav.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/StopOnLogRecord.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/compact/LuxTtsStandIns.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/compact/LuxTtsProgramWriter.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#ifndef VOCALITH_LUXTTS_FIXTURES
#error "VOCALITH_LUXTTS_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

namespace fs = std::filesystem;
using vocalith::LuxTtsManager;
using LuxProgramIds = std::vector<std::int64_t>;

// 10 a loud token, 20 a silent one, 1 a space, 2 a comma, 3 a full stop.
const char* const kLuxProgramTokens = "_\t0\n \t1\n,\t2\n.\t3\na\t10\nz\t20\n";
const std::map<std::int64_t, double> kLuxProgramCodes{{10, 0.5}, {20, 0.0}, {1, 0.5}, {2, 0.5}, {3, 0.5}};
constexpr double kLuxProgramK = 1e-4;  // a trace of each seed's noise, far under the pause floor

class LuxProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("luxtts-program-twin");
        testsupport::LuxTtsKitScript script;
        script.tokens = kLuxProgramTokens;
        script.codes = kLuxProgramCodes;
        script.k = kLuxProgramK;
        testsupport::writeLuxTtsRepository(standIns(), "gpu", script);
        programkit::writeLuxTtsPrograms(programs(), "gpu", kLuxProgramCodes, kLuxProgramK);
        for (const char* file : {"tokens.txt", "config.json"}) fs::copy_file(standIns() / file, programs() / file);
        std::vector<float> samples(100 * 256);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 55) % 2 == 0 ? 0.2f : -0.2f;
        const auto bytes = vocalith::AudioWAV::data(samples, 24000, false);
        std::ofstream(prompt(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path standIns() { return folder_->path() / "standins" / "luxtts"; }
    static fs::path programs() { return folder_->path() / "programs"; }
    static fs::path prompt() { return folder_->path() / "prompt.wav"; }

    static inline std::unique_ptr<harness::TempFolder> folder_;
};

TEST_F(LuxProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(), programs()), "");
}

// Fetched from the hub, the programs speak one span and two spans (the second continuing from the
// first) as the stand-ins do for the same seed, within fp32 rounding of the kit's float64 solver;
// another seed moves the noise's trace; a stop requested before the call ends it before a pass, one
// requested during the first of two spans before the second; every model is fetched once.
TEST_F(LuxProgramTest, TheHubServesProgramsThatSpeakWhatTheStandInsSpeak) {
    testsupport::LoopbackHubSession session;
    session.publish(vocalith::Repo::luxtts, programs());
    const harness::TempFolder runtimeRoot("luxtts-program-hub");
    LuxTtsManager runtime(runtimeRoot.path(), "gpu");
    LuxTtsManager standIn(standIns().parent_path(), "gpu");
    runtime.initialize();
    standIn.initialize();
    for (const auto& entry : fs::recursive_directory_iterator(runtimeRoot.path()))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    LuxProgramIds twoSpans(110, 10);
    twoSpans[30] = twoSpans[31] = 20;
    for (const auto& [ids, speed] : {std::pair{LuxProgramIds(20, 10), 1.0f}, std::pair{twoSpans, 1.2f}}) {
        SCOPED_TRACE(ids.size());
        const auto spoken = runtime.synthesizeTokenIds(ids, prompt(), LuxProgramIds(10, 10), speed, 42, 0, 0);
        const auto expected = standIn.synthesizeTokenIds(ids, prompt(), LuxProgramIds(10, 10), speed, 42, 0, 0);
        EXPECT_EQ(spoken.generatedFrames, expected.generatedFrames);
        EXPECT_EQ(spoken.featuresLength, expected.featuresLength);
        EXPECT_EQ(spoken.sampleRate, expected.sampleRate);
        ASSERT_EQ(spoken.samples.size(), expected.samples.size());
        ASSERT_FALSE(spoken.samples.empty());
        for (std::size_t i = 0; i < spoken.samples.size(); ++i)
            ASSERT_NEAR(spoken.samples[i], expected.samples[i], 1e-5) << "sample " << i;
        ASSERT_NO_FATAL_FAILURE(vocalith::spokenwav::expectSixteenBitWav(spoken.samples, spoken.sampleRate));
    }
    const LuxProgramIds short20(20, 10);
    EXPECT_NE(runtime.synthesizeTokenIds(short20, prompt(), LuxProgramIds(10, 10), 1.0f, 43, 0, 0).samples,
              runtime.synthesizeTokenIds(short20, prompt(), LuxProgramIds(10, 10), 1.0f, 42, 0, 0).samples);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
        runtime.synthesizeTokenIds(short20, prompt(), LuxProgramIds(10, 10), 1.0f, 42, 0, 0, stop.get_token());
    }));
    {
        // Stopped once the first of the two spans is spoken: the second pass never runs.
        const testsupport::StopOnLogRecord afterFirstPass("LuxTTS synth:");
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
            runtime.synthesizeTokenIds(twoSpans, prompt(), LuxProgramIds(10, 10), 1.2f, 42, 0, 0,
                                       afterFirstPass.token());
        }));
        EXPECT_EQ(afterFirstPass.matches(), 1);
    }
    for (const char* file : {"gpu/FmDecoder.mlmodelc/model.mil", "vocoder/Vocoder282.mlmodelc/model.mil"}) {
        const std::string path =
            testsupport::LoopbackHub::resolvePath(std::string(vocalith::remotePath(vocalith::Repo::luxtts)),
                                                  std::string(vocalith::revision(vocalith::Repo::luxtts)), file);
        EXPECT_EQ(session.hub().requestCount(path), 1) << path;
    }
}

// The formula inputs of fixtures/make_luxtts_reference.py, fed as float32: one decoder step at
// t = 0.375 is within fp32 rounding of float64 (a decoder of twice the k moves v by up to 1.7e-4).
// A stop asked from inside the flow decoder's third step ends that prediction (it would run for
// hours else) and the call with a cancellation; the engine then speaks as one never stopped.
TEST_F(LuxProgramTest, AStopInsideADecoderStepEndsTheCall) {
    const harness::TempFolder root("luxtts-program-seam");
    fs::copy(programs(), root / "luxtts", fs::copy_options::recursive);
    testsupport::markForPredictionSeam(root / "luxtts" / "gpu" / "FmDecoder.mlmodelc");
    LuxTtsManager runtime(root.path(), "gpu");
    runtime.initialize();
    const LuxProgramIds ids(20, 10);
    {
        std::stop_source stop;
        const testsupport::ArmedPredictionSeam seam(3, [&stop] { stop.request_stop(); });
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
            runtime.synthesizeTokenIds(ids, prompt(), LuxProgramIds(10, 10), 1.0f, 42, 0, 0, stop.get_token());
        }));
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
    }
    const auto after = runtime.synthesizeTokenIds(ids, prompt(), LuxProgramIds(10, 10), 1.0f, 42, 0, 0).samples;
    LuxTtsManager fresh(root.path(), "gpu");
    fresh.initialize();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after, fresh.synthesizeTokenIds(ids, prompt(), LuxProgramIds(10, 10), 1.0f, 42, 0, 0).samples);
}

TEST_F(LuxProgramTest, OneDecoderCallMatchesTheFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_LUXTTS_FIXTURES) / "luxtts_reference.json"));
    const auto filled = [](std::vector<int64_t> shape, const std::function<double(int64_t)>& value) {
        auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    };
    const auto decoder = coreml::MLModel::load(programs() / "gpu" / "FmDecoder.mlmodelc");
    const auto out = decoder->prediction(coreml::MLDictionaryFeatureProvider({
        {"t", filled({1}, [](int64_t) { return 0.375; })},
        {"x", filled({1, 1024, 100}, [](int64_t i) { return std::sin(0.001 * static_cast<double>(i)); })},
        {"text_condition",
         filled({1, 1024, 100}, [](int64_t i) { return static_cast<double>((i * 7) % 11) / 8.0 - 0.5; })},
        {"speech_condition", filled({1, 1024, 100}, [](int64_t) { return 0.0; })},
        {"guidance_scale", filled({1}, [](int64_t) { return 1.0; })},
        {"padding_mask", filled({1, 1024}, [](int64_t) { return 0.0; })},
    }));
    const auto v = out->featureValue("v")->multiArrayValue();
    const auto expected = reference.at("v").get<std::vector<double>>();
    ASSERT_EQ(v->shape(), (std::vector<int64_t>{1, 1024, 100}));
    ASSERT_EQ(expected.size(), 512u);
    // The first 512 values, which the reference holds.
    for (int64_t i = 0; i < 512; ++i)
        ASSERT_NEAR(v->valueAt(i), expected[static_cast<std::size_t>(i)], 1e-6) << "value " << i;
}

}  // namespace
