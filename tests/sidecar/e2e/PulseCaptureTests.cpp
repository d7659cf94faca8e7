// The sidecar on a private PulseAudio daemon, as a user of a real sound server runs it: the room's
// recording plays into the speakers (system audio left, the microphone's sound right), and the
// daemon stalls, dies and comes back under a running capture.
#include "tests/sidecar/e2e/CaptureHarness.hpp"
#include "tests/support/PulseDaemon.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace sidecartest;
using nlohmann::json;
using testsupport::PulseDaemon;
using testsupport::TonePiece;
using Events = std::vector<json>;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPulseStart = R"({"cmd":"start"})";
constexpr auto kPulseStop = R"({"cmd":"stop"})";
constexpr double kRate = 48000;
// The player starts before the capture: a sink that takes on a new stream may skip audio.
constexpr double kLeadIn = 1.0;

Strings finalTexts(const Events& events, int speaker) {
    Strings texts;
    for (const auto& e : eventsNamed(events, "transcript_chunk"))
        if (e["speaker"] == speaker && e["is_final"] == true) texts.push_back(e["text"]);
    return texts;
}

std::size_t countOf(const Events& events, const std::string& name, const std::string& member, const json& value,
                    std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < events.size(); ++i)
        n += events[i].value("event", "") == name && events[i].contains(member) && events[i][member] == value;
    return n;
}

bool bothStarted(const Events& events, std::size_t from) {
    return countOf(events, "audio_started", "source", "system", from) > 0 &&
           countOf(events, "audio_started", "source", "microphone", from) > 0;
}

std::vector<float> delayed(const std::vector<float>& x, double seconds, std::size_t length) {
    std::vector<float> out(length, 0.0f);
    const auto shift = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t i = 0; i < x.size() && i + shift < length; ++i) out[i + shift] = x[i];
    return out;
}

class PulseCapture : public ::testing::Test, protected CaptureHarness {
protected:
    PulseDaemon daemon_;

    std::unique_ptr<SidecarProcess> launch() {
        Environment extra = daemon_.clientEnvironment();
        extra["TANDU_ITN"] = "0";
        auto sidecar = std::make_unique<SidecarProcess>(LaunchOptions{{}, environment(extra)});
        EXPECT_TRUE(sidecar->waitForEvent("ready")) << sidecar->stderrText();
        return sidecar;
    }

    // The tone kit's scripts as the room plays them, after the lead-in.
    std::unique_ptr<testsupport::ChildProcess> play(const std::vector<TonePiece>& system,
                                                    const std::vector<TonePiece>& mic, double seconds, double noise = 0,
                                                    double bleedGain = 0) {
        const auto length = static_cast<std::size_t>((kLeadIn + seconds) * kRate);
        auto left = delayed(kit().samples(system, seconds, kRate), kLeadIn, length);
        if (noise > 0) {
            const auto hiss = harness::whiteNoise(length, noise, 23);
            for (std::size_t i = 0; i < length; ++i) left[i] += hiss[i];
        }
        auto right = delayed(kit().samples(mic, seconds, kRate), kLeadIn, length);
        // The loudspeakers' sound reaches the microphone 50 ms later at `bleedGain`.
        const auto bleed = delayed(left, 0.050, length);
        for (std::size_t i = 0; i < length; ++i) right[i] += static_cast<float>(bleedGain) * bleed[i];
        return daemon_.play(PulseDaemon::stereo(left, right));
    }
};

TEST_F(PulseCapture, BothSpeakersAreTranscribedApart) {
    const std::vector<TonePiece> mic = {{0, 0.48}, {1, 0.96}}, system = {{2, 1.60}, {3, 2.08}};
    auto sidecar = launch();
    auto player = play(system, mic, 3.5);
    sidecar->send(kPulseStart);
    ASSERT_TRUE(waitUntil(
        *sidecar, [](const Events& e) { return !finalTexts(e, 1).empty() && !finalTexts(e, 2).empty(); }, seconds(30)))
        << dump(sidecar->events()) << sidecar->stderrText();
    sidecar->send(kPulseStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped"));
    sidecar->closeInput();
    EXPECT_EQ(sidecar->wait(seconds(30)), 0);
    const Events events = sidecar->events();
    SCOPED_TRACE(dump(events) + sidecar->stderrText());
    EXPECT_EQ(finalTexts(events, 1), Strings{text(mic)});
    EXPECT_EQ(finalTexts(events, 2), Strings{text(system)});
    EXPECT_TRUE(eventsNamed(events, "error").empty());
}

// The microphone hears the speakers at half their level 50 ms later: the two streams' stamps line
// the windows up, the gate engages, and the microphone's later chunks count as bleed.
TEST_F(PulseCapture, TheBleedGateEngagesOnAlignedWindows) {
    auto sidecar = launch();
    auto player = play({{2, 0.48}, {3, 0.96}}, {{4, 3.52}}, 5.0, 0.05, 0.5);
    sidecar->send(kPulseStart);
    ASSERT_TRUE(waitUntil(
        *sidecar,
        [&](const Events& e) {
            const auto texts = finalTexts(e, 1);
            return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
                return contains(t, text({{4, 0}}));
            });
        },
        seconds(40)))
        << dump(sidecar->events()) << sidecar->stderrText();
    const std::size_t beforeStop = sidecar->events().size();
    sidecar->send(kPulseStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped"));
    sidecar->closeInput();
    EXPECT_EQ(sidecar->wait(seconds(30)), 0);
    const Events events = sidecar->events();
    const std::string err = sidecar->stderrText();
    SCOPED_TRACE(dump(events) + err);

    const auto evaluations = eventsNamed(events, "bleed_eval");
    ASSERT_GE(evaluations.size(), 6u);
    // Up to the verdict the windows hold the speakers' speech on whole stream clocks, so each aligned
    // one must clear the engage threshold. A slow host evaluates later windows that may hold only the
    // microphone's own speech, where a low peak and a release vote are right, and once the player
    // ends a loaded server may drop audio, which rightly counts as a break.
    std::size_t aligned = 0, whole = 0;
    bool verdictSeen = false;
    for (std::size_t i = 0; i < evaluations.size(); ++i) {
        const auto& e = evaluations[i];
        if (!verdictSeen) {
            EXPECT_EQ(e["breaks"], 0) << i;
        }
        if (e["breaks"] == 0) {
            ++whole;
            aligned += e["aligned"] == true;
            // Each stream's clock is anchored once, by the server's timing of its first chunk,
            // which a busy host can date some ms late.
            if (e["aligned"] == true) {
                EXPECT_NEAR(e["lag_ms"].get<double>(), 50, 15) << i;
            }
        }
        if (e["aligned"] == true && !verdictSeen) {
            EXPECT_GE(e["peak"].get<double>(), 0.22) << i;
        }
        verdictSeen = verdictSeen || e["suppress"] == true;
    }
    // The first evaluation may come before both sources hold a second of audio.
    EXPECT_GE(aligned + 1, whole);
    EXPECT_EQ(linesWith(err, "[bleed-gate] engaged").size(), 1u);
    const auto engaged = indexOf(events, "bleed_eval", "suppress", true);
    ASSERT_TRUE(engaged);
    const double verdictAt = (*std::find_if(evaluations.begin(), evaluations.end(),
                                            [](const json& e) { return e["suppress"] == true; }))["at_ms"];
    std::size_t marked = 0;
    for (std::size_t i = *engaged + 1; i < beforeStop; ++i) {
        const auto& e = events[i];
        if (e["event"] != "transcript_chunk" || e["speaker"] != 1 || e["is_final"] != true ||
            e["speech_start_at_ms"].get<double>() < verdictAt)
            continue;
        EXPECT_EQ(e["bleed"], true) << e;
        ++marked;
    }
    EXPECT_GE(marked, 1u);
}

// A stalled server holds neither `stop` nor a later start: both are answered while it stays
// stalled (how many of the backend's bounded waits each takes is counted in PulseBackend's rows);
// once it resumes a start captures.
TEST_F(PulseCapture, AStalledServerHoldsNoCommand) {
    auto sidecar = launch();
    sidecar->send(kPulseStart);
    ASSERT_TRUE(waitUntil(*sidecar, [](const Events& e) { return bothStarted(e, 0); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    daemon_.pause();
    sidecar->send(kPulseStop);
    const bool stopped = sidecar->waitForEvent("stopped", seconds(20));
    const std::size_t failing = sidecar->events().size();
    sidecar->send(kPulseStart);
    const bool failed = waitForNth(*sidecar, "error", 1, seconds(20));
    daemon_.resume();
    ASSERT_TRUE(stopped) << sidecar->stderrText();
    ASSERT_TRUE(failed) << dump(sidecar->events()) << sidecar->stderrText();
    const std::string message = eventsNamed(sidecar->events(), "error").at(0)["message"];
    EXPECT_TRUE(message.starts_with("Failed to start: ")) << message;

    const std::size_t again = sidecar->events().size();
    sidecar->send(kPulseStart);
    EXPECT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return bothStarted(e, again); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    EXPECT_EQ(countOf(sidecar->events(), "audio_started", "source", "system", failing),
              countOf(sidecar->events(), "audio_started", "source", "system", again));
    sidecar->send(kPulseStop);
    EXPECT_TRUE(sidecar->waitForEvent("stopped"));
}

// The server freezes for 4 s under a capture whose bleed gate watches the speakers' noise reach
// the microphone, then delivers what it held in a burst: the streams' stamps stay in order, so the
// gate counts at most two breaks and lines its windows up again within a second of the resume. The
// log tells of each source's stall while it lasts, and of its end.
TEST_F(PulseCapture, AServerStalledUnderACaptureLeavesTheBleedGateAligned) {
    auto sidecar = launch();
    auto player = play({}, {}, 60.0, 0.05, 0.5);  // lasts the row however slow the host
    sidecar->send(kPulseStart);
    ASSERT_TRUE(waitUntil(
        *sidecar, [](const Events& e) { return countOf(e, "bleed_eval", "aligned", true) > 0; }, seconds(40)))
        << dump(sidecar->events()) << sidecar->stderrText();
    const auto paused = std::chrono::steady_clock::now();
    daemon_.pause();
    // Each source's stall is told while it lasts.
    for (const std::string source : {"system", "microphone"})
        EXPECT_TRUE(sidecar->waitForStderr("[sidecar] " + source + " audio stalled", seconds(20))) << source;
    std::this_thread::sleep_until(paused + seconds(4));
    const auto wallMs = [] {
        return static_cast<double>(
            std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    const double resumed = wallMs();
    daemon_.resume();
    // Three seconds of evaluations after the resume.
    ASSERT_TRUE(waitUntil(
        *sidecar,
        [&](const Events& e) {
            const auto evaluations = eventsNamed(e, "bleed_eval");
            return !evaluations.empty() && evaluations.back()["at_ms"].get<double>() > resumed + 3000;
        },
        seconds(40)))
        << dump(sidecar->events()) << sidecar->stderrText();
    sidecar->send(kPulseStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped"));
    const Events events = sidecar->events();
    const std::string err = sidecar->stderrText();
    SCOPED_TRACE(dump(events) + err);
    for (const auto& e : eventsNamed(events, "bleed_eval")) {
        const double after = e["at_ms"].get<double>() - resumed;
        EXPECT_LE(e["breaks"].get<int>(), 2) << after;
        if (after > 1000) {
            EXPECT_EQ(e["aligned"], true) << after;
        }
    }
    // The log tells of each source's stall once, and of its resume once, after it.
    for (const std::string source : {"system", "microphone"}) {
        const auto stalled = linesWith(err, "[sidecar] " + source + " audio stalled: no buffer for 2 s");
        const auto back = linesWith(err, "[sidecar] " + source + " audio resumed after ");
        ASSERT_EQ(stalled.size(), 1u) << source;
        ASSERT_EQ(back.size(), 1u) << source;
        EXPECT_LT(err.find(stalled[0]), err.find(back[0])) << source;
        EXPECT_TRUE(back[0].ends_with(" s without buffers")) << back[0];
        const auto from = back[0].find("after ") + 6;
        EXPECT_GE(std::stod(back[0].substr(from, back[0].find(' ', from) - from)), 3.5) << back[0];
    }
    EXPECT_TRUE(eventsNamed(events, "error").empty());
}

// A server that dies under a capture: both restarts fail and say so (without a wait for the server,
// as PulseBackend's rows count); once it is back, a new capture starts on it.
TEST_F(PulseCapture, AServerThatDiesIsReportedAndOneThatReturnsCapturesAgain) {
    auto sidecar = launch();
    sidecar->send(kPulseStart);
    ASSERT_TRUE(waitUntil(*sidecar, [](const Events& e) { return bothStarted(e, 0); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    daemon_.kill();
    ASSERT_TRUE(waitForNth(*sidecar, "error", 2, seconds(20))) << dump(sidecar->events()) << sidecar->stderrText();
    std::this_thread::sleep_for(milliseconds(500));  // no further notice comes
    Strings messages;
    for (const auto& e : eventsNamed(sidecar->events(), "error")) messages.push_back(e["message"]);
    ASSERT_EQ(messages.size(), 2u);
    std::sort(messages.begin(), messages.end());
    EXPECT_TRUE(messages[0].starts_with("Mic audio engine restart failed: ")) << messages[0];
    EXPECT_TRUE(messages[1].starts_with("System audio engine restart failed: ")) << messages[1];

    daemon_.restart();
    sidecar->send(kPulseStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped"));
    const std::size_t again = sidecar->events().size();
    sidecar->send(kPulseStart);
    EXPECT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return bothStarted(e, again); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    sidecar->send(kPulseStop);
    EXPECT_TRUE(sidecar->waitForEvent("stopped"));
    EXPECT_EQ(eventsNamed(sidecar->events(), "error").size(), 2u) << dump(sidecar->events());
}

// A fresh daemon's idle null sink renders in 2 s blocks: the probe hears it whenever it comes.
TEST(PulsePermission, SystemAudioIsGrantedWheneverAfterTheServerStarts) {
    const std::vector<milliseconds> delays = {milliseconds(0), milliseconds(500), milliseconds(1000),
                                              milliseconds(1500)};
    std::vector<std::unique_ptr<PulseDaemon>> daemons;
    std::vector<std::thread> runs;
    std::vector<std::string> outcomes(delays.size());
    for (std::size_t i = 0; i < delays.size(); ++i) {
        daemons.push_back(std::make_unique<PulseDaemon>(PulseDaemon::Options{"", false}));
        runs.emplace_back([&, i] {
            std::this_thread::sleep_for(delays[i]);
            SidecarHome home("permission");
            SidecarProcess probe({{"--check-permissions"},
                                  home.environment(daemons[i]->clientEnvironment()),
                                  false,
                                  sidecartest::kShippedSidecar});
            const auto status = probe.wait(seconds(30));
            std::string outcome = "status " + std::to_string(status.value_or(-1));
            for (const auto& e : eventsNamed(probe.events(), "permission_result"))
                outcome.append(" ")
                    .append(e["permission"].get<std::string>())
                    .append(":")
                    .append(e["granted"] == true ? "true" : "false");
            outcomes[i] = outcome + "\n" + probe.stderrText();
        });
    }
    for (auto& run : runs) run.join();
    for (std::size_t i = 0; i < delays.size(); ++i)
        EXPECT_TRUE(outcomes[i].starts_with("status 0 microphone:true system_audio:true\n"))
            << delays[i].count() << " ms: " << outcomes[i];
}

}  // namespace
