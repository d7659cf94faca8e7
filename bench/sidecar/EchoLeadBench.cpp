// The echo lead over every echo path the sweep knows, the far end's stamp error from -200 to +120 ms
// in 20 ms steps and near-end speech over the far end in stretches (none, or 10 dB under, as loud as
// or 10 dB over the echo): per cell, the echo removed by the worst half-second reading of the far end
// alone in the judged spans (as the bleed gate keeper reads them), the most the lead rose in a stretch
// of near-end speech, and the microphone's added latency from 5 s on; and, as the real-daemon check
// counts them, the worst such reading from 5 s to the end, gliding paths included. The tests run the ends and the
// middle of this grid. ECHO_TRACE=1 prints each cell's half-second readings with the lead and the
// engine's measure.
#include "tools/harness/echo/TwoDeviceEcho.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

void runCell(benchmark::State& state, const harness::TwoDeviceEcho& feed) {
    harness::TwoDeviceOutcome outcome;
    for (auto _ : state) outcome = harness::runTwoDeviceEcho(feed);
    const auto [mean, most] = outcome.latencyFrom(harness::kEchoSettleSeconds);
    state.counters["reading_db"] = harness::worstJudgedReadingDb(outcome, feed);
    state.counters["after_5s_db"] = outcome.worstReadingDb(harness::kEchoSettleSeconds, feed.seconds);
    state.counters["near_rise_ms"] = outcome.leadRiseInNearTalk(harness::kEchoSettleSeconds) * 1000;
    state.counters["latency_mean_ms"] = mean * 1000;
    state.counters["latency_max_ms"] = most * 1000;
    state.counters["silent_frames"] = static_cast<double>(outcome.silentRenderFrames);
    if (std::getenv("ECHO_TRACE")) {
        for (const auto& r : outcome.readings)
            std::printf("  %5.1f s: kept %6.1f dB, lead %6.1f ms, measure %6.1f ms%s\n", r.at,
                        r.raw > 1e-8 ? 10 * std::log10(r.raw / std::max(r.cleaned, 1e-30)) : 0.0, r.lead * 1000,
                        r.measure.value_or(-1) * 1000, r.nearTalk ? ", near end talks" : "");
    }
}

const bool registered = [] {
    const std::optional<double> nearLevels[] = {std::nullopt, -10.0, 0.0, 10.0};
    for (const auto& trajectory : harness::echoPathTrajectories())
        for (const auto near : nearLevels)
            for (int error = -200; error <= 120; error += 20) {
                const harness::TwoDeviceEcho feed{
                    trajectory.path, error / 1000.0, true, 0, trajectory.seconds, 1, near};
                const std::string talk =
                    near ? "/near " + std::to_string(static_cast<int>(*near)) + " dB" : std::string("/far alone");
                benchmark::RegisterBenchmark(
                    ("echo_lead/" + trajectory.name + talk + "/error " + std::to_string(error) + " ms").c_str(),
                    [feed](benchmark::State& state) { runCell(state, feed); })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
