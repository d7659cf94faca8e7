// The echo lead over every echo path the sweep knows and the far end's stamp error from -200 to
// +120 ms in 20 ms steps: per cell, the echo removed over each leg from 5 s after it began (the
// whole leg and its worst half-second reading, as the bleed gate keeper reads them) and the
// microphone's added latency there. The tests run the ends and the middle of this grid. ECHO_TRACE=1
// prints each cell's half-second readings with the lead and the engine's measure.
#include "tools/harness/echo/TwoDeviceEcho.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void runCell(benchmark::State& state, const testsupport::EchoPathTrajectory& trajectory, double error) {
    testsupport::TwoDeviceOutcome outcome;
    for (auto _ : state)
        outcome = testsupport::runTwoDeviceEcho({trajectory.path, error, true, 0, trajectory.seconds, 1});
    double worstLeg = 1e9, worstReading = 1e9;
    for (double leg = 0; leg < trajectory.seconds - 1e-9; leg += testsupport::kEchoLegSeconds) {
        const double from = leg + testsupport::kEchoSettleSeconds, to = leg + testsupport::kEchoLegSeconds;
        worstLeg = std::min(worstLeg, outcome.erleDb(from, to));
        worstReading = std::min(worstReading, outcome.worstReadingDb(from, to));
    }
    const auto [mean, most] = outcome.latencyFrom(testsupport::kEchoSettleSeconds);
    state.counters["leg_db"] = worstLeg;
    state.counters["reading_db"] = worstReading;
    state.counters["latency_mean_ms"] = mean * 1000;
    state.counters["latency_max_ms"] = most * 1000;
    state.counters["silent_frames"] = static_cast<double>(outcome.silentRenderFrames);
    if (std::getenv("ECHO_TRACE")) {
        for (const auto& r : outcome.readings)
            std::printf("  %5.1f s: kept %6.1f dB, lead %6.1f ms, measure %6.1f ms\n", r.at,
                        r.raw > 1e-8 ? 10 * std::log10(r.raw / std::max(r.cleaned, 1e-30)) : 0.0, r.lead * 1000,
                        r.measure.value_or(-1) * 1000);
    }
}

const bool registered = [] {
    for (const auto& trajectory : testsupport::echoPathTrajectories())
        for (int error = -200; error <= 120; error += 20)
            benchmark::RegisterBenchmark(
                ("echo_lead/" + trajectory.name + "/error " + std::to_string(error) + " ms").c_str(),
                [trajectory, error](benchmark::State& state) { runCell(state, trajectory, error / 1000.0); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
