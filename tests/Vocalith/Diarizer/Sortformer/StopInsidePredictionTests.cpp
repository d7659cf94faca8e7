// The end-to-end diarizers pass their caller's stop into their models' predictions and load their
// models under their own cap on a prediction's work. Each row runs the diarizer over its model written
// as an ML program whose runs pass the prediction seam (PredictionSeam.hpp).
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"
#include "tools/programkit/diarizer/Nemotron3ProgramWriter.hpp"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// One diarizer over one model: the audio it is given, the work a stop may end, and the probabilities
// it gives at the end without a stop.
struct DiarizerStopRun {
    std::function<void(std::stop_token)> work;
    std::function<std::vector<float>()> finish;
};

struct DiarizerStopRow {
    const char* name;
    std::int64_t cap;     // the diarizer's cap on a prediction's work
    std::int64_t stopAt;  // the prediction the stop ends, one of a chunk that hears a speaker
    // Writes the model as a program under the folder; the bundle, which the seam marks.
    std::function<fs::path(const fs::path&)> write;
    std::function<DiarizerStopRun(const fs::path& folder, const fs::path& bundle)> diarizer;
};

const testsupport::DiarizerToneKit& stopToneKit() {
    static const testsupport::DiarizerToneKit kit;
    return kit;
}

std::vector<DiarizerStopRow> diarizerStopRows() {
    const Nemotron3Config& fast = Nemotron3Config::fast;
    return {
        {"sortformer", SortformerModels::maxElementOperations, 2,
         [](const fs::path& folder) {
             const fs::path bundle = folder / "Tones.mlmodelc";
             programkit::writeStreamingSortformerProgram(stopToneKit(), bundle);
             return bundle;
         },
         [](const fs::path&, const fs::path& bundle) {
             auto diarizer = std::make_shared<SortformerDiarizer>();
             diarizer->initialize(bundle, coreml::MLComputeUnits::cpuOnly);
             diarizer->addAudio(stopToneKit().samples({{0, 0.4, 1.6}, {1, 2.0, 3.2}}, 3.6));
             return DiarizerStopRun{[diarizer](std::stop_token stop) {
                                        diarizer->setStopToken(stop);
                                        diarizer->process();
                                    },
                                    [diarizer] {
                                        diarizer->setStopToken({});
                                        diarizer->process();
                                        diarizer->finalizeSession();
                                        return diarizer->timeline()->finalizedPredictions();
                                    }};
         }},
        {"nemotron3", Nemotron3Models::maxElementOperations, 3,
         [fast](const fs::path& folder) {
             programkit::writeNemotron3ProgramFolder(folder, fast.modelFileName, stopToneKit(),
                                                     {fast.chunkLen, fast.chunkLeftContext, fast.chunkRightContext,
                                                      fast.fifoLen, fast.spkcacheLen, fast.splitGraph, false});
             return folder / fast.modelFileName;
         },
         [fast](const fs::path& folder, const fs::path&) {
             auto diarizer = std::make_shared<Nemotron3Diarizer>(
                 fast, Nemotron3Models::load(fast, folder, coreml::MLComputeUnits::cpuOnly));
             const auto samples = stopToneKit().samples({{0, 0.4, 2.4}, {1, 3.2, 5.6}}, 6.0);
             return DiarizerStopRun{
                 [diarizer, samples](std::stop_token stop) { diarizer->processComplete(samples, std::nullopt, stop); },
                 [diarizer, samples] { return diarizer->processComplete(samples).probabilities; }};
         }},
    };
}

class DiarizerStopTest : public ::testing::TestWithParam<DiarizerStopRow> {
protected:
    DiarizerStopRun diarizer() {
        const fs::path folder = root_.path() / "models";
        if (!bundle_) {
            bundle_ = GetParam().write(folder);
            testsupport::markForPredictionSeam(*bundle_);
        }
        return GetParam().diarizer(folder, *bundle_);
    }

    harness::TempFolder root_{"diarizer-stop"};
    std::optional<fs::path> bundle_;
};

// A stop asked from inside a chunk's prediction ends it there (it would run for hours else) and the
// call ends with a cancellation; the diarizer's state is as it was, so it then gives what a
// diarizer that was never stopped gives.
TEST_P(DiarizerStopTest, AStopInsideAPredictionEndsTheCallAndKeepsTheState) {
    const DiarizerStopRun stopped = diarizer();
    {
        std::stop_source stop;
        const testsupport::ArmedPredictionSeam seam(GetParam().stopAt, [&stop] { stop.request_stop(); });
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { stopped.work(stop.get_token()); }));
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
    }
    const auto after = stopped.finish();
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(after, diarizer().finish());
}

// The model is loaded under the diarizer's cap: a prediction declaring one operation more is refused
// with the model's error, one declaring the cap itself runs.
TEST_P(DiarizerStopTest, TheModelRunsUnderTheDiarizersWorkCap) {
    const std::int64_t cap = GetParam().cap;
    {
        const DiarizerStopRun run = diarizer();
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
        const auto error = testsupport::caught<coreml::MLModelError>([&] { run.finish(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::resourceLimit);
        EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
            << error->what();
    }
    const DiarizerStopRun run = diarizer();
    const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
    EXPECT_FALSE(run.finish().empty());
    EXPECT_EQ(seam.record().cap, cap);
}

INSTANTIATE_TEST_SUITE_P(Diarizers, DiarizerStopTest, ::testing::ValuesIn(diarizerStopRows()),
                         [](const ::testing::TestParamInfo<DiarizerStopRow>& info) { return info.param.name; });

}  // namespace
}  // namespace vocalith
