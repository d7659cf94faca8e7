// Prints the 30-second echo scenario, window by window and as a summary, at 16, 32 and 48 kHz in
// the sidecar configuration (with every stage on when given "--all"; with a stereo render of the
// same or of different content in its two channels when given "--stereo-same" or "--stereo-different").
#include "tools/harness/WapScenario.hpp"

#include <cstdio>
#include <cstring>

using namespace tevrin::testing;

// Builds a scenario for each sample rate, runs it and prints one row per window followed by a
// summary. It then runs the scenario built without echo, whose result is the reference for the
// double-talk figures: they set the two outputs against each other instead of comparing an output
// with its microphone input. Both results therefore have to stay alive until the last window gain
// is printed.
int main(int argc, char** argv) {
    bool everyStage = false;
    RenderContent content = RenderContent::Mono;
    for (int i = 1; i < argc; ++i) {
        // The tests are independent, so arguments may come in any order and unknown ones are
        // ignored without a message. If both stereo switches are given, the later one wins because
        // each overwrites content.
        if (std::strcmp(argv[i], "--all") == 0) everyStage = true;
        if (std::strcmp(argv[i], "--stereo-same") == 0) content = RenderContent::StereoSame;
        if (std::strcmp(argv[i], "--stereo-different") == 0) content = RenderContent::StereoDifferent;
    }
    for (const double rate : {16000.0, 32000.0, 48000.0}) {
        const PhasedScenario s = makePhasedScenario(rate, true, content);
        const ScenarioResult r = runScenario(s, everyStage ? everyStageConfig() : sidecarConfig());
        std::printf("== %.0f Hz, %s configuration\n", rate, everyStage ? "every-stage" : "sidecar");
        std::printf("%6s %-6s %8s %8s %8s %8s %6s %7s\n", "t(s)", "phase", "ERLE", "out", "echo", "near", "delay",
                    "ERL");
        for (const ScenarioWindow& w : r.windows) {
            std::printf("%6.1f %-6s %8.1f %8.1f %8.1f %8.1f %6d %7.1f\n", w.start_seconds, phaseName(w.phase),
                        w.erle_db, w.out_dbfs, w.echo_dbfs, w.near_dbfs, w.delay_ms, w.erl_db);
        }
        // The two ERL figures have different sources: the first comes from the run's result, the
        // one in brackets from the scenario itself, so they can be compared.
        std::printf(
            "summary: ERLE 4-8 s %.1f dB, 23-30 s %.1f dB; near-end loss %.2f dB; double-talk g %.2f dB "
            "at tau %zu; comfort noise %.1f dB vs input noise; delay %d ms (D 100), %d ms (D 160); "
            "ERL %.1f dB (path %.1f); finite %s\n",
            r.erle_after_4s_db, r.erle_after_change_db, r.near_loss_db, r.double_talk_gain_db, r.double_talk_lag,
            r.comfort_noise_db, r.delay_before_ms, r.delay_after_ms, r.erl_db, s.path_erl_db, r.finite ? "yes" : "NO");
        const ScenarioResult quiet = runScenario(makePhasedScenario(rate, false, content), sidecarConfig());
        std::printf("without echo: near-end loss %.2f dB, double-talk g %.2f dB; double-talk g against it %.2f dB\n",
                    quiet.near_loss_db, quiet.double_talk_gain_db, doubleTalkGainAgainstDb(r, quiet, rate));
        std::printf("double-talk g against it per 0.5 s window (start s: dB):");
        for (const WindowGain& w : doubleTalkWindowGainsDb(r, quiet, rate)) {
            std::printf(" %.1f: %.1f", w.start_seconds, w.gain_db);
        }
        std::printf("\n");
    }
    return 0;
}
