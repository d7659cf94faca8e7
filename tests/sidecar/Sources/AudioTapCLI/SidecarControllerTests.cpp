/*
 * Checks how model loading is reported and how the controller moves between its states, without
 * real models or downloads. The first tests feed download steps straight into a reporter whose
 * clock the test sets by hand, then read back what a recording sink collected. The remaining tests
 * script a fixture's dependencies, run the controller, and compare its event names, log lines and
 * state. A failure marker on disk and the hub's process-wide offline flag carry over from one
 * controller to the next, so the tests set both deliberately before a run.
 */
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ControllerFakes.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ProcessStateGuard.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tandu;
using sidecartest::ControllerFixture;
using vocalith::DownloadPhase;
using vocalith::DownloadProgress;
using Strings = std::vector<std::string>;

// Throws when the key is absent or holds another type, so a member sent as a double ends the test
// instead of being converted.
std::int64_t member(const Event& event, const std::string& key) { return std::get<std::int64_t>(event.at(key)); }

// Steps of 0.01 added to a clock this large round slightly down, so fifty of them stay just under
// half a second. A strict gate then opens on steps 0, 51, 102, 153, 204 and 255, which makes six
// events; exact arithmetic would make seven. That is why a range is accepted.
TEST(ModelProgressReporter, ReportsTenMillisecondsApartGiveAtMostTwoEventsPerSecond) {
    RecordingEventSink sink;
    double clock = 800000000.0;
    ModelProgressReporter reporter(sink, kNemotronByteEstimate, [&] { return clock; });
    for (int i = 0; i <= 300; ++i) {  // three seconds, the fraction rising by a third of a percent
        reporter.downloadProgress({i / 300.0, DownloadPhase::downloading(0, 3)});
        clock += 0.01;
    }
    const auto progress = sink.events("model_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_GE(progress.size(), 6u);
    EXPECT_LE(progress.size(), 7u);  // one at once, then one per half second
    // All 301 reports are in the downloading phase, yet the status is announced once, not with
    // each progress event.
    EXPECT_EQ(sink.events("status").size(), 1u);
    std::int64_t lastPercent = -1;
    for (const auto& e : progress) {
        // Strictly greater, so a repeated percent fails as surely as one that goes backwards.
        EXPECT_GT(member(e, "percent"), lastPercent);
        lastPercent = member(e, "percent");
        EXPECT_EQ(member(e, "bytes_total"), 564000000);
    }
    EXPECT_EQ(member(progress.front(), "percent"), 0);
}

// Percent is cut down, not rounded: 0.999 gives 99. Bytes come from the fraction itself, so the
// same case gives 563436000 and not 99 percent of the total, 558360000. Finite fractions outside 0
// to 1 are clamped, but NaN and infinity produce no progress event at all; infinity is not treated
// as 100.
TEST(ModelProgressReporter, PercentAndBytesFollowTheFraction) {
    struct Case {
        double fraction;
        std::optional<std::int64_t> percent;  // none: no model_progress
        std::int64_t bytes;
    };
    const Case cases[] = {
        {1.0, 100, 564000000},           {0.5, 50, 282000000},
        {0.999, 99, 563436000},          {0.0, 0, 0},
        {1.5, 100, 564000000},           {-0.2, 0, 0},
        {std::nan(""), std::nullopt, 0}, {std::numeric_limits<double>::infinity(), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        RecordingEventSink sink;
        // The clock stands still here, so each case needs its own reporter; a shared one would
        // hold back later cases as too soon after the first.
        ModelProgressReporter reporter(sink, kNemotronByteEstimate, [] { return 800000000.0; });
        reporter.downloadProgress({c.fraction, DownloadPhase::downloading(1, 1)});
        const auto progress = sink.events("model_progress");
        ASSERT_EQ(progress.size(), c.percent ? 1u : 0u);
        if (!c.percent) continue;
        EXPECT_EQ(member(progress[0], "percent"), *c.percent);
        EXPECT_EQ(member(progress[0], "bytes_downloaded"), c.bytes);
    }
}

TEST(ModelProgressReporter, SamePercentNeverRepeatsAndPhasesDecideTheStatus) {
    RecordingEventSink sink;
    double clock = 800000000.0;
    ModelProgressReporter reporter(sink, kSlidingWindowByteEstimate, [&] { return clock; });
    // A compiling step passed to the download callback is ignored, and the sink must still be
    // empty afterwards.
    reporter.downloadProgress({0.0, DownloadPhase::compiling("x")});
    EXPECT_TRUE(sink.events().empty());
    reporter.downloadProgress({0.0, DownloadPhase::listing()});
    reporter.downloadProgress({0.42, DownloadPhase::downloading(0, 2)});
    // Five seconds rule out the time limit as the cause: 0.425 is still 42 percent, and that alone
    // suppresses the event.
    clock += 5;
    reporter.downloadProgress({0.425, DownloadPhase::downloading(0, 2)});
    // The compile callback mirrors the download one: it ignores downloading steps and announces
    // compiling once, however many models report it. Seven calls therefore leave three events.
    reporter.compileStatus({0.0, DownloadPhase::downloading(0, 2)});
    reporter.compileStatus({0.5, DownloadPhase::compiling("a")});
    reporter.compileStatus({0.7, DownloadPhase::compiling("b")});
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<std::string>(events[0].at("state")), "downloading_model");
    EXPECT_EQ(member(events[1], "percent"), 42);
    EXPECT_EQ(member(events[1], "bytes_total"), 500000000);
    EXPECT_EQ(std::get<std::string>(events[2].at("state")), "compiling_model");
}

// Gives the controller tests a fixture whose backoff marker lives in a temporary folder. Members
// are destroyed in reverse order, so guard_ outlives both the folder and the fixture.
class ControllerInitialisation : public ::testing::Test {
protected:
    sidecartest::ProcessStateGuard guard_;
    harness::TempFolder folder_{"controller"};
    ControllerFixture f_;

    void SetUp() override {
        // The flag is static and may have been changed by an earlier test; starting from false
        // means a true seen later was set during this test.
        vocalith::ModelHub::setOfflineMode(false);
        f_.settings.modelLoadBackoff = ModelLoadBackoff::inApplicationSupport(folder_.path());
    }
    // The age is relative to the fixture's own now, and fractions of a second are cut off. A
    // negative age puts the marker in the future: -10 records now plus ten seconds.
    void writeMarker(double secondsAgo) {
        f_.settings.modelLoadBackoff.recordFailure(
            f_.now - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(secondsAgo)));
    }
    bool markerExists() const { return std::filesystem::exists(*f_.settings.modelLoadBackoff.markerURL); }
};

// The reported fractions differ, so it is the half-second limit that leaves a single
// model_progress. The loading status appears twice because two recogniser instances are loaded one
// after the other, the second from the cache.
TEST_F(ControllerInitialisation, ColdStartOfTheDefaultRecogniser) {
    f_.provisioningProgress = {{0.0, DownloadPhase::listing()},
                               {0.1, DownloadPhase::downloading(0, 7)},
                               {1.0, DownloadPhase::downloading(7, 7)}};
    SidecarController controller(f_.dependencies());
    EXPECT_EQ(controller.state(), SidecarController::State::initialising);
    controller.initialize();
    EXPECT_EQ(controller.state(), SidecarController::State::idle);
    EXPECT_EQ(f_.names(), (Strings{"starting", "status:downloading_model", "model_progress", "status:loading_model",
                                   "status:loading_model", "ready"}));
    EXPECT_EQ(member(f_.sink.events("model_progress")[0], "bytes_total"), 564000000);
    EXPECT_EQ(f_.log, (Strings{"[sidecar] Starting Tandu sidecar (Linux 6.1.0-test)",
                               "[sidecar] ASR engine: nemotron (tier 560ms, CPU, downloads ~564MB on first run)",
                               "[sidecar] Loading second Nemotron instance (cache hit)...",
                               "[sidecar] Models loaded, sidecar ready"}));
    ASSERT_EQ(f_.nemotron.configurations.size(), 2u);
    // On the CPU both instances must get an explicit configuration; the Neural Engine test below
    // expects none for either.
    for (const auto& configuration : f_.nemotron.configurations) {
        ASSERT_TRUE(configuration.has_value());
        EXPECT_EQ(configuration->computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(f_.nemotron.loads, 2);
}

// With no provisioning progress scripted, nothing triggers the downloading status. The engine log
// line mentions the download size regardless, since it describes the engine and not what this run
// did.
TEST_F(ControllerInitialisation, WarmStartOnTheNeuralEngineLoadsWithoutDownloadStatus) {
    f_.settings.tanduAsrUsesNeuralEngine = true;
    SidecarController controller(f_.dependencies());
    controller.initialize();
    EXPECT_EQ(f_.names(), (Strings{"starting", "status:loading_model", "status:loading_model", "ready"}));
    EXPECT_EQ(f_.log[1], "[sidecar] ASR engine: nemotron (tier 560ms, Neural Engine, downloads ~564MB on first run)");
    ASSERT_EQ(f_.nemotron.configurations.size(), 2u);
    EXPECT_FALSE(f_.nemotron.configurations[0].has_value());
    EXPECT_FALSE(f_.nemotron.configurations[1].has_value());
}

// A failing instance of 0 means neither load fails, while 1 and 2 pick the load that throws. The
// loading status is sent before its load starts, so a failure in the second still leaves two of
// them, and a provisioning failure leaves none.
TEST_F(ControllerInitialisation, AFailureIsRaisedUnchangedAndLeavesTheStateInitialising) {
    struct Case {
        std::string name;
        bool provisioning;
        int failingInstance;
        Strings events;
    };
    const Case cases[] = {
        {"provisioning", true, 0, {"starting"}},
        {"first", false, 1, {"starting", "status:loading_model"}},
        {"second", false, 2, {"starting", "status:loading_model", "status:loading_model"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture keeps events from piling up across cases, while the copied settings
        // point it at the same marker that markerExists() looks for.
        ControllerFixture f;
        f.settings = f_.settings;
        writeMarker(100);
        const auto failure = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::generic, "bad"));
        if (c.provisioning) f.provisioningFailure = failure;
        f.nemotron.failingInstance = c.failingInstance;
        f.nemotron.failure = failure;
        SidecarController controller(f.dependencies());
        std::exception_ptr raised;
        try {
            controller.initialize();
        } catch (...) {
            raised = std::current_exception();
        }
        // Equality of exception pointers compares the exception object, not its type or text, so
        // wrapping the error in a new one would fail here.
        EXPECT_EQ(raised, failure);
        EXPECT_EQ(controller.state(), SidecarController::State::initialising);
        EXPECT_EQ(f.names(), c.events);
        EXPECT_TRUE(markerExists());  // only a successful load clears it
        // Keeps offline mode switched on by one case from reaching the next.
        vocalith::ModelHub::setOfflineMode(false);
    }
}

TEST_F(ControllerInitialisation, AnActiveBackoffLoadsOfflineAndASuccessClearsIt) {
    writeMarker(60);
    bool offlineWhileProvisioning = false;
    // The flag is sampled inside provisioning, because that is when it matters; its value after
    // initialize() would not prove what the download step saw.
    f_.duringProvisioning = [&] { offlineWhileProvisioning = vocalith::ModelHub::offlineMode(); };
    SidecarController controller(f_.dependencies());
    controller.initialize();
    EXPECT_TRUE(offlineWhileProvisioning);
    // This line comes right after the start line, in the place where a cold start logs its engine.
    EXPECT_EQ(f_.log[1],
              "[sidecar] Model failed to load recently \u2014 loading offline (no re-download) until retried");
    EXPECT_FALSE(markerExists());
}

TEST_F(ControllerInitialisation, RetryClearsTheMarkerAndStaysOnline) {
    writeMarker(60);
    f_.settings.tanduModelRetry = true;
    // Both flags start true, so the test also fails if the provisioning hook never runs.
    bool markerWhileProvisioning = true;
    bool offlineWhileProvisioning = true;
    f_.duringProvisioning = [&] {
        markerWhileProvisioning = markerExists();
        offlineWhileProvisioning = vocalith::ModelHub::offlineMode();
    };
    SidecarController controller(f_.dependencies());
    controller.initialize();
    // The marker must be gone before provisioning begins, not merely after a successful load as in
    // the backoff test.
    EXPECT_FALSE(markerWhileProvisioning);
    EXPECT_FALSE(offlineWhileProvisioning);
    // Four lines, as in a cold start, so the offline notice was not logged.
    EXPECT_EQ(f_.log.size(), 4u);
}

// A day-old marker has expired. One ten seconds ahead has a negative age, which a plain "younger
// than the limit" check would take for active. In both cases the load runs online and its success
// still removes the marker.
TEST_F(ControllerInitialisation, AnOldOrFutureMarkerKeepsTheHubOnline) {
    for (const double age : {86400.0, -10.0}) {
        SCOPED_TRACE(age);
        writeMarker(age);
        ControllerFixture f;
        f.settings = f_.settings;
        bool offline = true;
        f.duringProvisioning = [&] { offline = vocalith::ModelHub::offlineMode(); };
        SidecarController controller(f.dependencies());
        controller.initialize();
        EXPECT_FALSE(offline);
        EXPECT_FALSE(markerExists());
    }
}

// Can stay empty because load only has to hand back a model object.
class FakeSlidingWindowModels final : public SlidingWindowModels {};

TEST_F(ControllerInitialisation, TheSlidingWindowRecogniserDownloadsLoadsAndCompiles) {
    f_.settings.tanduAsrEngine = AsrEngine::slidingWindow;
    auto deps = f_.dependencies();
    // The compiling step here and the downloading step in load below are strays: each reaches a
    // callback that handles the other phase, and neither may add an event.
    deps.slidingWindowModels.download = [](const vocalith::DownloadProgressHandler& handler) {
        handler({0.0, DownloadPhase::listing()});
        handler({1.0, DownloadPhase::downloading(3, 3)});
        handler({1.0, DownloadPhase::compiling("ignored")});
        return std::filesystem::path("/models/parakeet");
    };
    std::filesystem::path loadedFrom;
    deps.slidingWindowModels.load = [&](const std::filesystem::path& folder,
                                        const vocalith::DownloadProgressHandler& handler) {
        loadedFrom = folder;
        handler({0.9, DownloadPhase::downloading(0, 0)});
        handler({0.5, DownloadPhase::compiling("Encoder")});
        handler({0.7, DownloadPhase::compiling("Decoder")});
        return std::make_shared<FakeSlidingWindowModels>();
    };
    SidecarController controller(std::move(deps));
    controller.initialize();
    // The folder returned by download must be the one passed to load.
    EXPECT_EQ(loadedFrom, "/models/parakeet");
    EXPECT_EQ(f_.names(), (Strings{"starting", "status:downloading_model", "model_progress", "status:loading_model",
                                   "status:compiling_model", "ready"}));
    EXPECT_EQ(member(f_.sink.events("model_progress")[0], "bytes_total"), 500000000);
    EXPECT_EQ(f_.log,
              (Strings{"[sidecar] Starting Tandu sidecar (Linux 6.1.0-test)", "[sidecar] ASR engine: sliding-window",
                       "[sidecar] Checking Vocalith v3 model (downloads ~500MB on first run)...",
                       "[sidecar] Loading model weights...", "[sidecar] Models loaded, sidecar ready"}));
    EXPECT_TRUE(f_.nemotron.configurations.empty());
}

// Refused starts are reported as error events and not thrown. The first start comes before the
// models are loaded, the second succeeds, and the third is refused without leaving the capturing
// state.
TEST_F(ControllerInitialisation, StartAnswersConditionsItselfWhenItCannotCapture) {
    SidecarController controller(f_.dependencies());
    controller.start();
    controller.initialize();
    controller.start();
    controller.start();
    EXPECT_EQ(controller.state(), SidecarController::State::capturing);
    controller.stop();
    EXPECT_EQ(controller.state(), SidecarController::State::idle);
    const auto errors = f_.sink.events("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(std::get<std::string>(errors[0].at("message")), "Models not loaded");
    EXPECT_EQ(std::get<std::string>(errors[1].at("message")), "Already capturing");
}

}  // namespace
