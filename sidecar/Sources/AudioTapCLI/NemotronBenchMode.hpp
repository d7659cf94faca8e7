#pragma once
// "--nemotron-bench <file> [tier] [instances]": how far the default streaming recogniser lags
// behind real time. The file is fed to one or two fresh recognisers in 100 ms slices paced to the
// monotonic clock; every partial transcript is recorded with the audio time and the lag at that
// moment; latency statistics, the final transcript and its normalised form are printed. Always
// ends normally: failures are printed.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandu {

struct EmitRecord {
    double audioTime = 0;  // seconds of audio handed over when the partial arrived
    double lag = 0;        // seconds since the measurement start minus audioTime
    std::int64_t textLength = 0;
};

// "560" and "2240" exactly select their tiers; any other text the 1120 ms tier.
vocalith::NemotronChunkSize benchTier(std::string_view tierArg);

// "label  emissions=n  mean=…s  p50=…s  p90=…s  max=…s  first=…s", or "label: no emissions".
std::string summaryLine(const std::string& label, const std::vector<EmitRecord>& records);

// The first channel's samples and the rate. Raises the file's errors, and an error of domain
// "bench" (code 1) when the buffer cannot be had.
std::pair<std::vector<float>, double> loadSamples(const std::string& path);

struct BenchDependencies {
    DiagnosticWriter out;  // a line of standard output
    DiagnosticWriter err;  // a line of standard error
    NemotronStreamingRecogniserFactory makeNemotron;
    std::function<void(vocalith::NemotronChunkSize)> pinRevision;
    std::function<std::string(std::string_view)> normalizeSentence;
    std::function<bool()> isNativeAvailable;
};

struct InstanceResult {
    std::vector<EmitRecord> records;
    std::string transcript;
};

// One fresh recogniser fed in paced slices of sampleRate × 0.1 samples (at least 1).
InstanceResult runInstance(const std::string& label, vocalith::NemotronChunkSize tier,
                           const std::vector<float>& samples, double sampleRate,
                           std::chrono::steady_clock::time_point start, const BenchDependencies& deps,
                           std::stop_token stop = {});

void runNemotronBench(const std::string& filePath, const std::string& tierArg, std::int64_t instances,
                      const BenchDependencies& deps);

}  // namespace tandu
