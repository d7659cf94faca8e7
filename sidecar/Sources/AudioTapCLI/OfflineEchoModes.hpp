#pragma once
// The diagnostic modes that replay a recorded microphone / system-audio pair through the echo
// path and the bleed detector: `--aec-process`, `--aec-gated` and `--bleed-gate-analyze`. Each
// returns the process's exit status; each refuses files below the lowest rate a recording has
// (AudioFileReading.hpp) or above 768 kHz with its failure line.
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandu {

struct OfflineModeOutput {
    DiagnosticWriter out;  // standard output
    DiagnosticWriter err;  // standard error
};

int runAECProcess(const std::filesystem::path& micPath, const std::filesystem::path& systemPath,
                  const std::filesystem::path& outPath, const OfflineModeOutput& io);
// Thresholds that are not finite, or a disengage threshold above the engage threshold, fail.
int runAECGated(const std::filesystem::path& micPath, const std::filesystem::path& systemPath,
                const std::filesystem::path& outPath, std::optional<float> engageThreshold,
                std::optional<float> disengageThreshold, const OfflineModeOutput& io);
int runBleedGateAnalyze(const std::filesystem::path& micPath, const std::filesystem::path& systemPath,
                        const OfflineModeOutput& io);

// The summary `--bleed-gate-analyze` prints for the peaks and lags of its windows.
std::vector<std::string> bleedAnalysisLines(std::vector<float> peaks, std::vector<std::int64_t> lags);

// The echo-cancelled microphone at 16 kHz; none on any failure. `log` takes the engine's lines.
std::optional<std::vector<float>> aecCleanedSamples(const std::filesystem::path& micPath,
                                                    const std::filesystem::path& systemPath,
                                                    const DiagnosticWriter& log);
// A whole file as mono (its first channel) at the rate, the end of the file included; none for an
// unreadable or empty file, one below the lowest rate a recording has or above 768 kHz, or one too
// large to hold.
std::optional<std::vector<float>> loadMono(const std::filesystem::path& path, double sampleRate);
// Frames per replay chunk of a file at that rate: 100 ms, at least one.
std::uint32_t replayChunkFrames(double sampleRate);

// A 16 kHz mono 32-bit float file, container by extension; false on any failure.
bool writeMono16k(const std::vector<float>& samples, const std::filesystem::path& path);

}  // namespace tandu
