// The streaming recognisers pass their caller's stop into their encoders' predictions and load their
// models under their own cap on a prediction's work. Each row runs the engine over its models
// written as ML programs, the encoder's runs passing the prediction seam (PredictionSeam.hpp).
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModelSet.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/NemotronProgramWriter.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numbers>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// One engine over one model folder: the audio it is given, the work a stop may end, and what it
// gives at the end without a stop.
struct StreamingRun {
    std::function<void()> prime;
    std::function<void(std::stop_token)> work;
    std::function<std::string()> finish;
};

struct StreamingStopRow {
    const char* name;
    std::int64_t cap;     // the engine's cap on a prediction's work
    std::int64_t stopAt;  // the encoder call the stop ends: one that hears a word
    // Writes the engine's models as programs under the folder; the encoder bundle, which the seam marks.
    std::function<fs::path(const fs::path&)> write;
    std::function<StreamingRun(const fs::path&)> engine;
};

std::vector<float> streamingToneSamples(double seconds) {
    const testsupport::NemotronToneKit kit;
    return kit.samples({{0, 0.00, 0.24}, {1, 0.40}, {2, 0.80}, {3, 1.60}}, seconds);
}

// Chunks of a rising sweep, enough for several Nemotron chunks.
std::vector<float> streamingSweep(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (100 + 2000 * std::fmod(t, 0.37)) * t));
    }
    return samples;
}

template <class Engine>
StreamingRun bufferedRun(std::shared_ptr<Engine> engine, std::vector<float> samples) {
    return {[engine, samples] { engine->appendAudio(*testsupport::monoPcm(samples)); },
            [engine](std::stop_token stop) { engine->processBufferedAudio(stop); },
            [engine] { return engine->finish(); }};
}

std::vector<StreamingStopRow> streamingStopRows() {
    const auto unified = UnifiedConfig::parakeetEnglish(2, 2);
    const auto offline = UnifiedConfig::parakeetEnglish(13, 13);
    return {
        {"end of utterance", StreamingEouAsrManager::maxElementOperations, 1,
         [](const fs::path& folder) {
             testsupport::writeEouToneFolder(folder, StreamingChunkSize::ms160, {.programs = true});
             return folder / "streaming_encoder.mlmodelc";
         },
         [](const fs::path& folder) {
             auto engine =
                 std::make_shared<StreamingEouAsrManager>(coreml::MLModelConfiguration{}, StreamingChunkSize::ms160);
             engine->loadModels(folder);
             return bufferedRun(engine, streamingToneSamples(2.0));
         }},
        {"nemotron", NemotronStreamingLimits::elementOperations, 2,
         [](const fs::path& folder) {
             const auto figures = programkit::nemotronProgramFigures(programkit::NemotronProgramSize::small);
             programkit::writeNemotronProgramFolder(folder, figures);
             return folder / StreamingNemotronAsrManager::encoderFile;
         },
         [](const fs::path& folder) {
             auto engine = std::make_shared<StreamingNemotronAsrManager>(std::nullopt, NemotronChunkSize::ms560);
             engine->loadModels(folder);
             return bufferedRun(engine, streamingSweep(static_cast<std::size_t>(3 * engine->config().chunkSamples())));
         }},
        {"unified streaming", UnifiedModelSet::maxElementOperations, 3,
         [unified](const fs::path& folder) {
             testsupport::writeUnifiedToneFolder(folder, unified, {.programs = true});
             return folder /
                    unified.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, unified.contextSuffix());
         },
         [unified](const fs::path& folder) {
             auto engine = std::make_shared<StreamingUnifiedAsrManager>(std::nullopt, unified);
             engine->loadModels(folder);
             return bufferedRun(engine, streamingToneSamples(2.5));
         }},
        {"unified offline", UnifiedModelSet::maxElementOperations, 1,
         [offline](const fs::path& folder) {
             testsupport::writeUnifiedToneFolder(folder, offline, {.offline = true, .programs = true});
             return folder / offline.family.offlineEncoderFile(UnifiedEncoderPrecision::int8);
         },
         [offline](const fs::path& folder) {
             auto engine = std::make_shared<UnifiedAsrManager>(std::nullopt, offline);
             engine->loadModels(folder);
             const auto samples = streamingToneSamples(2.5);
             return StreamingRun{[] {}, [engine, samples](std::stop_token stop) { engine->transcribe(samples, stop); },
                                 [engine, samples] { return engine->transcribe(samples); }};
         }},
    };
}

class StreamingStopTest : public ::testing::TestWithParam<StreamingStopRow> {
protected:
    // The row's models, the encoder marked for the seam.
    fs::path models() {
        const fs::path folder = root_.path() / "models";
        testsupport::markForPredictionSeam(GetParam().write(folder));
        return folder;
    }

    harness::TempFolder root_{"streaming-stop"};
};

// A stop asked from inside an encoder prediction ends it there (it would run for hours else),
// and the call ends with a cancellation; nothing the call began is kept, so the engine then gives
// what an engine that was never stopped gives over the same audio.
TEST_P(StreamingStopTest, AStopInsideAnEncoderPredictionEndsTheCallAndKeepsTheEngine) {
    const fs::path folder = models();
    const StreamingRun stopped = GetParam().engine(folder);
    stopped.prime();
    {
        std::stop_source stop;
        const testsupport::ArmedPredictionSeam seam(GetParam().stopAt, [&stop] { stop.request_stop(); });
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { stopped.work(stop.get_token()); }));
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
    }
    const std::string after = stopped.finish();

    const StreamingRun fresh = GetParam().engine(folder);
    fresh.prime();
    EXPECT_EQ(after, fresh.finish());
    EXPECT_FALSE(after.empty());
}

// The encoder is loaded under the engine's cap: a prediction declaring one operation more is refused
// with the model's error, one declaring the cap itself runs.
TEST_P(StreamingStopTest, TheEncoderRunsUnderTheEnginesWorkCap) {
    const fs::path folder = models();
    const std::int64_t cap = GetParam().cap;
    {
        const StreamingRun run = GetParam().engine(folder);
        run.prime();
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] {
            run.work({});
            run.finish();
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::resourceLimit);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
    const StreamingRun run = GetParam().engine(folder);
    run.prime();
    const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
    EXPECT_NO_THROW({
        run.work({});
        run.finish();
    });
    EXPECT_GT(seam.record().runs, 0);
    EXPECT_EQ(seam.record().cap, cap);
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamingStopTest, ::testing::ValuesIn(streamingStopRows()),
                         [](const ::testing::TestParamInfo<StreamingStopRow>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
}  // namespace vocalith
