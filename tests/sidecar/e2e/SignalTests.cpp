/*
 * Sends SIGTERM or SIGINT to a running sidecar in four situations and checks how it ends. Each
 * test first waits for a sign that the situation is reached, since an earlier signal would meet
 * another one, then signals, calls wait and judges the collected output. During capture and when
 * idle the expected end is exit status 0 with closing lines on standard error. During a download
 * the signal itself ends the process, and a second launch must resume the file.
 */
#include "platform/audio/AudioFile.hpp"
#include "tests/sidecar/e2e/CaptureHarness.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/NemotronStandInRepository.hpp"
#include "tools/harness/TempFolder.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace sidecartest;
using nlohmann::json;
using testsupport::LoopbackHub;
using testsupport::TonePiece;
using Events = std::vector<json>;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

// The two signals a user or a parent application sends to end the sidecar.
struct SignalRow {
    // Becomes the suffix of the test name through rowName, so it may hold only letters, digits and
    // underscores.
    std::string name;
    int number;
};
void PrintTo(const SignalRow& row, std::ostream* out) { *out << row.name; }
const auto kSignals = ::testing::Values(SignalRow{"SIGTERM", SIGTERM}, SignalRow{"SIGINT", SIGINT});
std::string rowName(const ::testing::TestParamInfo<SignalRow>& info) { return info.param.name; }

// Waits until the run loop has answered a command: from then on it reads commands.
bool readingCommands(SidecarProcess& sidecar) {
    // An unknown command is enough, as its reply goes to standard error; that also works when
    // standard output is closed.
    sidecar.send(R"({"cmd":"signal-test-probe"})");
    return sidecar.waitForStderr("[sidecar] Unknown command: signal-test-probe\n", seconds(60));
}

class SignalWhileCapturing : public ::testing::TestWithParam<SignalRow>, protected CaptureHarness {};

TEST_P(SignalWhileCapturing, FinishesTheWordCompletesTheRecordingsAndExitsNormally) {
    // The microphone speaks a word every 0.32 s from 0.48 s to 3.36 s: speaking when the signal comes.
    std::vector<TonePiece> talk;
    // The pieces start at 0.48, 0.80 and so on. k stays below 13, so the remainder is k itself and
    // the first piece is {0, 0.48}, which the text check below relies on.
    for (int k = 0; k < 10; ++k) talk.push_back({k % 13, 0.48 + 0.32 * k});
    Scenario scenario;
    scenario.mic = ScenarioTrack{talk, 4.0};
    scenario.system = ScenarioTrack{{{2, 0.48}}, 4.0, 48000, 2};
    const fs::path folder = home() / "captures";
    auto sidecar = launch(scenario, {{"TANDU_AEC_CAPTURE_DIR", folder.string()}});
    sidecar->send(R"({"cmd":"start"})");
    ASSERT_TRUE(waitUntil(*sidecar, [](const Events& e) { return indexOf(e, "vad_start", "speaker", 1).has_value(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    // Counted before the signal, so whatever the shutdown adds has an index of at least this
    // value; the searches below start there.
    const std::size_t before = sidecar->events().size();
    sidecar->signal(GetParam().number);
    const auto status = sidecar->wait(seconds(60));
    const Events events = sidecar->events();
    const std::string err = sidecar->stderrText();
    SCOPED_TRACE(dump(events) + err);
    ASSERT_EQ(status, 0);
    // A shutdown by signal sends no "stopped" event; it shows in the last two lines of standard
    // error, whose order is checked too.
    EXPECT_EQ(eventsNamed(events, "stopped").size(), 0u);
    EXPECT_TRUE(err.ends_with("[sidecar] Audio capture stopped\n[sidecar] Exiting\n"));
    // The word under way comes as a final chunk, then the microphone's speech ends with "ts" 0.
    std::optional<std::size_t> lastMicChunk;
    for (std::size_t i = before; i < events.size(); ++i)
        if (events[i]["event"] == "transcript_chunk" && events[i]["speaker"] == 1) lastMicChunk = i;
    ASSERT_TRUE(lastMicChunk);
    EXPECT_EQ(events[*lastMicChunk]["is_final"], true);
    EXPECT_TRUE(events[*lastMicChunk]["text"].get<std::string>().starts_with(text({{0, 0.48}})));
    const auto closing = indexOf(events, "vad_end", "speaker", 1, before);
    ASSERT_TRUE(closing);
    EXPECT_LT(*lastMicChunk, *closing);
    EXPECT_EQ(events[*closing]["ts"], 0.0);
    // Both recordings declare every sample they hold, and replay.
    const struct {
        std::string file;
        double rate;
        std::uint32_t channels;
    } recordings[] = {{"mic.wav", 48000, 1}, {"system.wav", 48000, 2}};
    for (const auto& r : recordings) {
        SCOPED_TRACE(r.file);
        const platform::AudioFile file(folder / r.file);
        EXPECT_GT(file.length(), static_cast<std::int64_t>(0.5 * r.rate));
        const auto samples = static_cast<std::uintmax_t>(file.length()) * r.channels * sizeof(float);
        const auto bytes = fs::file_size(folder / r.file);
        // Asserted before the subtraction, which is unsigned and would wrap if the file held fewer
        // bytes than it declares. 24000 stereo frames, for example, need 24000 * 2 * 4 = 192000
        // bytes.
        ASSERT_GE(bytes, samples);
        EXPECT_LT(bytes - samples, 4096u);  // the header and nothing undeclared
    }
    SidecarProcess replay({{"--aec-process", (folder / "mic.wav").string(), (folder / "system.wav").string(),
                            (home() / "out.wav").string()},
                           environment(),
                           false,
                           sidecartest::kShippedSidecar});
    EXPECT_EQ(replay.wait(seconds(60)), 0) << replay.stderrText();
    EXPECT_EQ(replay.stdoutLines(), Strings{(home() / "out.wav").string()});
    EXPECT_GT(platform::AudioFile(home() / "out.wav").length(), 8000);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileCapturing, kSignals, rowName);

class SignalWhenIdle : public ::testing::TestWithParam<SignalRow>, protected SidecarHome {};

TEST_P(SignalWhenIdle, EndsTheSidecarAsTheEndOfInputDoes) {
    testsupport::publishNemotronStandInRepository(hub(), kNemotronRemote, kNemotronRevision);
    SidecarProcess sidecar({{}, environment()});
    ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
    // The ready event alone does not show that commands are read; the probe's reply does, and only
    // then is the signal sent.
    ASSERT_TRUE(readingCommands(sidecar)) << sidecar.stderrText();
    sidecar.signal(GetParam().number);
    EXPECT_EQ(sidecar.wait(seconds(60)), 0) << sidecar.stderrText();
    EXPECT_TRUE(sidecar.stderrText().ends_with("[sidecar] Exiting\n")) << sidecar.stderrText();
    EXPECT_EQ(sidecar.eventNames().back(), "ready");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhenIdle, kSignals, rowName);

class ClosedStandardDescriptor : public ::testing::Test, protected SidecarHome {};

// Some launchers start the sidecar with a standard descriptor closed. Each then reads as
// /dev/null: a closed input is an input that ends (the sidecar exits once ready), and a
// descriptor the sidecar opens later (its signal descriptor among them) never takes the number of
// its input or its output, so a SIGTERM after `ready` still ends it.
TEST_F(ClosedStandardDescriptor, ReadsAsDevNullAndTheSidecarEndsOnSigterm) {
    testsupport::publishNemotronStandInRepository(hub(), kNemotronRemote, kNemotronRevision);
    for (const int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        LaunchOptions options{{}, environment()};
        options.closedDescriptors = {closed};
        SidecarProcess sidecar(options);
        // Commands are read (the signal ends the input then), as the one stream left open shows.
        if (closed == 0) {
            // Nothing can be sent to a closed input, so ready is the sign to wait for.
            ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        } else if (closed == 1) {
            ASSERT_TRUE(readingCommands(sidecar)) << sidecar.stderrText();
        } else {
            // The probe's reply would be lost with standard error closed; "stop" is answered by an
            // event on standard output instead.
            sidecar.send(R"({"cmd":"stop"})");
            ASSERT_TRUE(sidecar.waitForEvent("stopped"));
        }
        sidecar.signal(SIGTERM);
        const auto status = sidecar.wait(seconds(60));
        // A closed input ends at once: the signal may meet the sidecar on its way out.
        if (closed == 0 && !status) {
            // wait also gives none on a timeout, but terminatedBy() is then empty, so this accepts
            // only a death by SIGTERM.
            EXPECT_EQ(sidecar.terminatedBy(), SIGTERM) << sidecar.stderrText();
            continue;
        }
        EXPECT_EQ(status, 0) << sidecar.stderrText();
        // A closed stream delivers nothing to its pipe, so each check runs only where its stream
        // is open.
        if (closed != 2) {
            EXPECT_TRUE(sidecar.stderrText().ends_with("[sidecar] Exiting\n")) << sidecar.stderrText();
        }
        if (closed != 1) {
            EXPECT_EQ(sidecar.eventNames().back(), closed == 0 ? "ready" : "stopped");
        }
    }
}

class SignalDuringDownload : public ::testing::TestWithParam<SignalRow>, protected SidecarHome {};

TEST_P(SignalDuringDownload, EndsTheProcessAndTheNextStartResumes) {
    testsupport::publishNemotronStandInRepository(hub(), kNemotronRemote, kNemotronRevision);
    const std::string weights(4096, '\x5a');
    const std::string path = LoopbackHub::resolvePath(
        kNemotronRemote, kNemotronRevision, "nemotron_coreml_560ms/encoder/encoder_int8.mlmodelc/weights/weight.bin");
    testsupport::CannedResponse slow;
    slow.body = weights;
    slow.contentType = "application/octet-stream";
    slow.headers = {{"ETag", "\"" + LoopbackHub::gitBlobSHA1(weights) + "\""}};
    // 4096 bytes in pieces of 512 make 8 chunks; at 400 ms apiece the transfer takes about three
    // seconds, which leaves time to signal midway.
    slow.chunkSize = 512;
    slow.chunkDelay = std::chrono::milliseconds(400);
    hub().respondNext(path, slow);

    const fs::path destination = data(kNemotronFolder / "encoder/encoder_int8.mlmodelc/weights/weight.bin");
    const fs::path partial = destination.string() + ".partial";
    {
        SidecarProcess sidecar({{}, environment()});
        bool started = false;
        // Up to 3000 tries 10 ms apart, about 30 s. A missing file makes file_size return the
        // largest value, which is above 0, so the error must be checked too.
        for (int i = 0; i < 3000 && !started; ++i) {
            std::error_code error;
            started = fs::file_size(partial, error) > 0 && !error;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(started) << sidecar.stderrText();
        sidecar.signal(GetParam().number);
        EXPECT_EQ(sidecar.wait(seconds(60)), std::nullopt);
        EXPECT_EQ(sidecar.terminatedBy(), GetParam().number);
        EXPECT_EQ(eventsNamed(sidecar.events(), "ready").size(), 0u);
    }
    // Read after the first process was reaped, so that process can no longer make it grow.
    const auto kept = fs::file_size(partial);
    // Only a partly filled file tests the resume: with 0 bytes there is nothing to continue from,
    // and with all 4096 nothing would be left to fetch.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, weights.size());
    SidecarProcess sidecar({{}, environment()});
    ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
    sidecar.closeInput();
    EXPECT_EQ(sidecar.wait(seconds(60)), 0);
    EXPECT_EQ(harness::TempFolder::read(destination), weights);
    const auto requests = hub().requests();
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : requests)
        if (request.path == path) ranges.push_back(request.header("Range"));
    // Exactly two requests for this path: a full one, then one for the rest. With 1024 bytes kept
    // the second asks for "bytes=1024-"; a restart from zero or an extra retry would change the
    // list.
    EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=" + std::to_string(kept) + "-"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringDownload, kSignals, rowName);

}  // namespace
