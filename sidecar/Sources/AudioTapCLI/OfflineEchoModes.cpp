/*
 * Replays a recorded microphone and system-audio pair in 100 ms chunks, render side first, through
 * an echo canceller, and measures over sliding windows how strongly the system audio shows up in
 * the microphone. One mode writes the cancelled signal, one switches between cancelled and raw
 * audio as a gate decides, and one prints statistics of the window correlations. Cancelled audio
 * and output files run at 16 kHz, detection at 2 kHz, so one detector sample spans eight output
 * samples. Loading and replay helpers turn file errors into empty results, which the modes turn
 * into a failure line and exit status 1.
 */
#include "sidecar/Sources/AudioTapCLI/OfflineEchoModes.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileWriter.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"
#include "sidecar/Sources/AudioTapCLI/BleedGateKeeper.hpp"
#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"
#include "sidecar/Sources/AudioTapCore/AECState.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace tandu {

namespace {

namespace fs = std::filesystem;

// Counted in samples at the 2 kHz detector rate: a window of 2048 is 1.024 s, a hop of 512 is 256
// ms and a lag of 400 is 200 ms. The gated mode's 16384 and 4096 are the same window and hop at 16
// kHz, so changing either value here means changing those too.
constexpr std::int64_t kEchoWindow = 2048;
constexpr std::int64_t kHop = 512;
constexpr std::int64_t kEchoMaxLag = 400;

// No recording is made above this rate either. A file claiming a higher one would size each
// 100 ms reading buffer by its claim, not by what it holds.
constexpr int kHighestRecordingRate = 768000;

// Throws platform::AudioFileError for something other than a file, an unreadable file or a rate
// no recording has.
std::unique_ptr<platform::AudioFile> openForReading(const fs::path& path) {
    // Checked before the open, so a path that is not a regular file is turned away without being
    // opened as audio.
    requireRegularFileOrNothing(path);
    auto file = std::make_unique<platform::AudioFile>(path);
    requireRecordingRate(path, file->sampleRate(), kHighestRecordingRate);
    return file;
}

// Why a file whose rate no recording has is refused; none for every other file, whose failures
// are told where it is read.
std::optional<std::string> rateRefusal(const fs::path& path) {
    // Two separate try blocks keep the causes apart: an error while opening gives none, while an
    // error from the rate check gives its message.
    double rate = 0;
    try {
        requireRegularFileOrNothing(path);
        rate = platform::AudioFile(path).sampleRate();
    } catch (const platform::AudioFileError&) {
        return std::nullopt;
    }
    try {
        requireRecordingRate(path, rate, kHighestRecordingRate);
    } catch (const platform::AudioFileError& error) {
        return error.what();
    }
    return std::nullopt;
}

// The refusal of the first of the files with such a rate, told as the gated modes tell failures.
bool refusesRates(const std::vector<fs::path>& paths, const OfflineModeOutput& io) {
    for (const auto& path : paths)
        if (const auto refusal = rateRefusal(path)) {
            // Returns at the first refusal, so one failure line is printed even when both files
            // have such a rate.
            io.out("FAIL: " + vocalith::escapedForLog(*refusal));
            return true;
        }
    return false;
}

std::uint32_t chunkFrames(const platform::AudioFile& file) { return replayChunkFrames(file.sampleRate()); }

// A size that does not fit and a failed allocation both end as the same AudioFileError, so callers
// of the replay need to handle just one kind of failure. The size is tested first, so an oversized
// request never reaches the allocation.
std::unique_ptr<platform::PcmBuffer> chunkBuffer(const platform::AudioFile& file, const fs::path& path) {
    const std::uint32_t frames = chunkFrames(file);
    std::unique_ptr<platform::PcmBuffer> buffer;
    if (fitsInMemory(frames, file.channelCount())) buffer = platform::PcmBuffer::make(file.processingFormat(), frames);
    if (!buffer) throw platform::AudioFileError("No reading buffer can be had for \"" + path.string() + "\"");
    return buffer;
}

// Owns both open files. Their frame positions are the replay's progress, so one Replay serves a
// single pass from start to end.
struct Replay {
    std::unique_ptr<platform::AudioFile> mic;
    std::unique_ptr<platform::AudioFile> system;
};

// The microphone is opened first, so when both files are bad its error is the one reported.
Replay openReplay(const fs::path& micPath, const fs::path& systemPath) {
    Replay replay;
    replay.mic = openForReading(micPath);
    replay.system = openForReading(systemPath);
    return replay;
}

// Every pass hands the render side its 100 ms chunk before the capture side gets the matching
// microphone chunk, each stamped by its place in its file (both files start together). Throws
// platform::AudioFileError.
void runReplay(Replay& replay, const fs::path& micPath, const fs::path& systemPath, AECProcessor& processor,
               const std::function<void(const platform::PcmBuffer&)>& cleaned) {
    const auto micBuffer = chunkBuffer(*replay.mic, micPath);
    const auto systemBuffer = chunkBuffer(*replay.system, systemPath);
    const std::uint32_t micChunk = chunkFrames(*replay.mic);
    const std::uint32_t systemChunk = chunkFrames(*replay.system);
    // Stamped by the first frame's place; arrived at the last one's.
    const auto position = [](const platform::AudioFile& file) {
        return static_cast<double>(file.framePosition()) / file.sampleRate();
    };
    // Drains what the processor has cleaned so far and passes it on as one buffer in the engine's
    // format. An empty drain makes no call, so the callback never sees a buffer without frames.
    // The size is checked before it is narrowed to 32 bits.
    const auto handOver = [&] {
        const std::vector<float> samples = processor.takeCleaned().cleaned;
        if (samples.empty() || samples.size() > std::numeric_limits<std::uint32_t>::max()) return;
        const auto frames = static_cast<std::uint32_t>(samples.size());
        const auto output = platform::PcmBuffer::make(processor.engineFormat(), frames);
        if (!output) return;
        std::copy(samples.begin(), samples.end(), output->floatChannelData(0));
        output->setFrameLength(frames);
        cleaned(*output);
    };
    // The microphone's length governs the pass. If the system file ends earlier, the remaining
    // microphone chunks are fed without render audio; if it is longer, its tail is not read.
    while (replay.mic->framePosition() < replay.mic->length()) {
        if (replay.system->framePosition() < replay.system->length()) {
            // Taken before the read, because reading moves the position on. The first 4800 frames
            // of a 48 kHz file are stamped 0 s and arrive at 0.1 s.
            const double at = position(*replay.system);
            replay.system->read(*systemBuffer, systemChunk);
            if (systemBuffer->frameLength() > 0) processor.feedRender(*systemBuffer, {at, position(*replay.system)});
        }
        const double at = position(*replay.mic);
        replay.mic->read(*micBuffer, micChunk);
        // A file may claim more frames than it delivers; without this exit the position would stop
        // short of the length and the loop would not end.
        if (micBuffer->frameLength() == 0) break;
        processor.feedCapture(*micBuffer, {at, position(*replay.mic)});
        handOver();
    }
    // Flushed once no input is left, then drained a last time, so audio that becomes available
    // through the flush still reaches the callback.
    processor.flush();
    handOver();
}

std::string rateText(const platform::AudioFile& file) { return vocalith::decimalText(file.sampleRate()); }

}  // namespace

std::uint32_t replayChunkFrames(double sampleRate) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // gives one frame.
    if (!(sampleRate >= 1)) return 1;
    // The cap keeps the cast below defined: 4.0e9 gives 400000000 frames, well inside 32 bits.
    // Ordinary rates round down, so 11025 Hz gives 1102 frames, and a rate of 5 would give 0 but
    // is raised to 1.
    const double rate = std::min(std::trunc(sampleRate), 4.0e9);
    return static_cast<std::uint32_t>(std::max(1.0, std::floor(rate / 10)));
}

std::optional<std::vector<float>> loadMono(const fs::path& path, double sampleRate) {
    try {
        const auto file = openForReading(path);
        if (file->length() == 0) return std::nullopt;
        const auto to = platform::AudioFormat::monoFloat32(sampleRate);
        if (!to) return std::nullopt;
        // One converter over the whole file, fed piece by piece: the pieces join without a seam,
        // and the end of the file is the end of the stream, so what the filter still holds comes
        // out too.
        auto converter = platform::AudioFormatConverter::make(file->processingFormat(), *to);
        if (!converter) return std::nullopt;
        const std::uint32_t pieceFrames = readingPieceFrames(file->sampleRate(), file->channelCount());
        const std::uint32_t outputFrames = readingPieceFrames(sampleRate, 1);
        // Both buffer sizes are tested before either buffer is allocated.
        if (!fitsInMemory(pieceFrames, file->channelCount()) || !fitsInMemory(outputFrames, 1)) return std::nullopt;
        const auto piece = platform::PcmBuffer::make(file->processingFormat(), pieceFrames);
        const auto output = platform::PcmBuffer::make(*to, outputFrames);
        if (!piece || !output) return std::nullopt;
        // Tells a file that delivered audio from one that claims a length but yields no frames;
        // the latter counts as empty.
        bool readAny = false;
        std::vector<float> samples;
        for (;;) {
            std::string error;
            const auto status = converter->convert(
                *output, error,
                [&](std::uint32_t, platform::ConverterInputStatus& input) -> const platform::PcmBuffer* {
                    // The converter pulls input through this callback as it needs it, possibly
                    // several times or not at all per convert call. The same piece buffer is
                    // refilled on each pull, and a read of no frames is what signals the end of
                    // the stream.
                    file->read(*piece, pieceFrames);
                    if (piece->frameLength() == 0) {
                        input = platform::ConverterInputStatus::endOfStream;
                        return nullptr;
                    }
                    readAny = true;
                    input = platform::ConverterInputStatus::haveData;
                    return piece.get();
                });
            if (status == platform::ConverterOutputStatus::error) return std::nullopt;
            const float* data = output->floatChannelData(0);
            // Tested before the vector grows, so a file too long to hold gives none instead of an
            // allocation failure.
            if (!fitsInMemory(static_cast<std::int64_t>(samples.size() + output->frameLength()), 1))
                return std::nullopt;
            samples.insert(samples.end(), data, data + output->frameLength());
            // The status is looked at after the append, so frames delivered together with the end
            // of the stream are kept.
            if (status != platform::ConverterOutputStatus::haveData) break;
        }
        if (!readAny) return std::nullopt;
        return samples;
    } catch (const platform::AudioFileError&) {
        return std::nullopt;
    }
}

bool writeMono16k(const std::vector<float>& samples, const fs::path& path) {
    try {
        const auto format = platform::AudioFormat::monoFloat32(16000);
        if (!format || samples.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
        auto buffer =
            platform::PcmBuffer::make(*format, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(samples.size())));
        if (!buffer) return false;
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
        buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
        platform::AudioFileWriter writer(path, *format);
        writer.write(*buffer);
        // Closed inside the try, so an AudioFileError raised while finishing the file gives false
        // as well.
        writer.close();
        return true;
    } catch (const platform::AudioFileError&) {
        return false;
    }
}

// Runs the replay with a callback that appends each buffer, so the whole result is held in memory.
// Audio gathered before a read error is discarded, since a partial signal would look like a
// complete one to the caller.
std::optional<std::vector<float>> aecCleanedSamples(const fs::path& micPath, const fs::path& systemPath,
                                                    const DiagnosticWriter& log) {
    std::shared_ptr<AECEngine> engine = TevrinAECEngine::make(16000, log);
    if (!engine) return std::nullopt;
    const auto processor = AECProcessor::make(engine, log);
    if (!processor) return std::nullopt;
    try {
        Replay replay = openReplay(micPath, systemPath);
        std::vector<float> samples;
        runReplay(replay, micPath, systemPath, *processor, [&](const platform::PcmBuffer& output) {
            const float* data = output.floatChannelData(0);
            samples.insert(samples.end(), data, data + output.frameLength());
        });
        return samples;
    } catch (const platform::AudioFileError&) {
        return std::nullopt;
    }
}

// Streams each cleaned buffer straight to the output file, so memory use does not grow with the
// recording. Progress and errors go to the error stream; standard output receives just the output
// path, and that only on success.
int runAECProcess(const fs::path& micPath, const fs::path& systemPath, const fs::path& outPath,
                  const OfflineModeOutput& io) {
    std::shared_ptr<AECEngine> engine = TevrinAECEngine::make(16000, io.err);
    if (!engine) {
        io.err("[aec-process] ERROR: Tevrin engine init failed");
        return 1;
    }
    const auto processor = AECProcessor::make(engine, io.err);
    if (!processor) {
        io.err("[aec-process] ERROR: AECProcessor init failed");
        return 1;
    }
    const auto outputFormat = platform::AudioFormat::monoFloat32(16000);
    if (!outputFormat) {
        io.err("[aec-process] ERROR: bad output format");
        return 1;
    }
    try {
        // Both inputs are opened before the writer, so an unreadable input fails before the output
        // path is touched.
        Replay replay = openReplay(micPath, systemPath);
        platform::AudioFileWriter writer(outPath, *outputFormat);
        io.err("[aec-process] mic " + rateText(*replay.mic) + "Hz/" + std::to_string(replay.mic->channelCount()) +
               "ch, system " + rateText(*replay.system) + "Hz/" + std::to_string(replay.system->channelCount()) + "ch");
        std::uint64_t total = 0;
        runReplay(replay, micPath, systemPath, *processor, [&](const platform::PcmBuffer& output) {
            writer.write(output);
            total += output.frameLength();
        });
        writer.close();
        // Frames are at 16 kHz, so 40000 of them are told as 2.5s.
        io.err("[aec-process] wrote " + std::to_string(total) + " frames (" +
               vocalith::fixedText(static_cast<double>(total) / 16000, 1) + "s) \u2192 " + vocalith::escapedForLog(outPath.string()));
        io.out(outPath.string());
        return 0;
    } catch (const platform::AudioFileError& error) {
        io.err("[aec-process] ERROR: " + vocalith::escapedForLog(error.what()));
        return 1;
    }
}

int runAECGated(const fs::path& micPath, const fs::path& systemPath, const fs::path& outPath,
                std::optional<float> engageThreshold, std::optional<float> disengageThreshold,
                const OfflineModeOutput& io) {
    float engage = 0.22f;
    float disengage = 0.15f;
    // The thresholds are replaced as a pair; when one is given alone, both defaults stay.
    if (engageThreshold && disengageThreshold) {
        engage = *engageThreshold;
        disengage = *disengageThreshold;
    }
    // The gate cannot be built over such thresholds.
    if (!std::isfinite(engage) || !std::isfinite(disengage) || disengage > engage) {
        io.out("FAIL: invalid thresholds");
        return 1;
    }
    // Done up front because the loaders below reduce every file error to none, which would lose
    // the reason.
    if (refusesRates({micPath, systemPath}, io)) return 1;
    const auto cleaned = aecCleanedSamples(micPath, systemPath, io.err);
    if (!cleaned) {
        io.out("FAIL: AEC processing");
        return 1;
    }
    const auto raw = loadMono(micPath, 16000);
    if (!raw) {
        io.out("FAIL: raw load");
        return 1;
    }
    // The cancelled and raw signals may differ in length; the shorter bounds both, since the
    // routing below indexes them with the same position.
    const std::size_t n = std::min(cleaned->size(), raw->size());
    if (n == 0) {
        io.out("FAIL: empty");
        return 1;
    }
    // The raw files are loaded again at the detector rate, so the gate judges the microphone as
    // recorded, not the cancelled signal.
    const auto micDet = loadMono(micPath, 2000);
    const auto sysDet = loadMono(systemPath, 2000);
    if (!micDet || !sysDet) {
        io.out("FAIL: detector-rate load");
        return 1;
    }
    const auto d = static_cast<std::int64_t>(std::min(micDet->size(), sysDet->size()));
    BleedGate gate(engage, disengage, 2, 2, LagRange{0, kEchoMaxLag}, 40, false);

    std::vector<float> out(n, 0.0f);
    std::size_t position = 0;
    std::size_t engagedSamples = 0;
    std::vector<std::pair<double, bool>> transitions;
    // Copies the next k samples from the chosen signal to the output and moves the shared position
    // on, stopping at n. Both signals are read at the output's own position, so a switch changes
    // the source without shifting time.
    const auto route = [&](std::size_t k, bool engaged) {
        const std::size_t end = std::min(position + k, n);
        const std::vector<float>& from = engaged ? *cleaned : *raw;
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(position), from.begin() + static_cast<std::ptrdiff_t>(end),
                  out.begin() + static_cast<std::ptrdiff_t>(position));
        if (engaged) engagedSamples += end - position;
        position = end;
    };

    // The first 1.024 s is raw because no decision exists before the first window is complete.
    // Each later decision governs the 256 ms after its window: the window over 0 to 1.024 s
    // decides 1.024 to 1.28 s.
    route(16384, false);
    bool state = false;
    // The counts are signed, and with fewer than 2048 detector samples the loop does not run,
    // leaving the whole output raw.
    for (std::int64_t w = 0; w + kEchoWindow <= d; w += kHop) {
        const std::span<const float> mic(micDet->data() + w, kEchoWindow);
        const std::span<const float> sys(sysDet->data() + w, kEchoWindow);
        // A window without a correlation leaves the gate as it was, and its hop is routed with the
        // current state.
        if (const auto correlation = bleedCorrelation(mic, sys, kEchoMaxLag))
            gate.update(correlation->peak, correlation->lag);
        if (gate.engaged() != state) {
            state = gate.engaged();
            // Recorded before routing, so the time is that of the first sample from the new
            // source; the earliest possible is 16384 / 16000 = 1.024 s.
            transitions.emplace_back(static_cast<double>(position) / 16000, state);
        }
        route(4096, state);
    }
    // What follows the last full window keeps the last state. The clamp in route keeps position at
    // or below n, so this unsigned difference cannot wrap.
    route(n - position, state);

    if (!writeMono16k(out, outPath)) {
        io.out("FAIL: write " + vocalith::escapedForLog(outPath.string()));
        return 1;
    }
    io.err(printed("[aec-gated] engaged %.0f%% of %.1fs; %d transition(s)",
                   static_cast<double>(engagedSamples) / static_cast<double>(n) * 100, static_cast<double>(n) / 16000,
                   static_cast<int>(transitions.size())));
    for (const auto& [time, engaged] : transitions)
        io.err(printed("[aec-gated]   %6.2fs \u2192 %s", time, engaged ? "AEC" : "raw"));
    io.out(outPath.string());
    return 0;
}

// Takes copies because it sorts them. Sorting separately breaks the pairing of peak and lag, which
// none of the figures needs. There must be at least as many lags as peaks, as the median lag is
// indexed by the peak count; no peaks at all gives zeros.
std::vector<std::string> bleedAnalysisLines(std::vector<float> peaks, std::vector<std::int64_t> lags) {
    std::vector<std::string> lines;
    std::sort(peaks.begin(), peaks.end());
    std::sort(lags.begin(), lags.end());
    const std::size_t count = peaks.size();
    const auto percentile = [&](double p) -> double {
        if (count == 0) return 0;
        // Picks an actual peak without interpolating: with 10 peaks the median is index 5, the
        // sixth smallest. The clamp keeps p = 1 on the last element.
        return peaks[std::min(count - 1, static_cast<std::size_t>(static_cast<double>(count) * p))];
    };
    double sum = 0;
    for (const float peak : peaks) sum += peak;
    const double mean = count == 0 ? 0 : sum / static_cast<double>(count);
    const double max = count == 0 ? 0 : peaks.back();
    const std::int64_t medianLag = count == 0 ? 0 : lags[count / 2];
    lines.push_back(
        printed("windows=%d  peak: mean=%.3f median=%.3f p10=%.3f p90=%.3f max=%.3f  | median lag=%lld samp (~%.0f "
                "ms)",
                static_cast<int>(count), mean, percentile(0.5), percentile(0.1), percentile(0.9), max,
                static_cast<long long>(medianLag), static_cast<double>(medianLag) / 2000 * 1000));
    for (const double threshold : {0.2, 0.3, 0.4, 0.5, 0.6}) {
        // The threshold is narrowed to the peaks' own type, so a peak equal to that float value
        // counts as reaching it.
        const auto above = std::count_if(peaks.begin(), peaks.end(),
                                         [&](float peak) { return peak >= static_cast<float>(threshold); });
        lines.push_back(printed("  peak >= %.2f : %3.0f%% of windows", threshold,
                                static_cast<double>(above) / static_cast<double>(count == 0 ? 1 : count) * 100));
    }
    return lines;
}

int runBleedGateAnalyze(const fs::path& micPath, const fs::path& systemPath, const OfflineModeOutput& io) {
    if (refusesRates({micPath, systemPath}, io)) return 1;
    const auto mic = loadMono(micPath, 2000);
    const auto sys = loadMono(systemPath, 2000);
    if (!mic || !sys) {
        io.out("FAIL: could not load " + vocalith::escapedForLog(micPath.string()) + " / " +
                   vocalith::escapedForLog(systemPath.string()));
        return 1;
    }
    const auto n = static_cast<std::int64_t>(std::min(mic->size(), sys->size()));
    // Refused here because the loop below would find no window, and the summary would then show
    // zeros that look like a measurement.
    if (n < kEchoWindow) {
        io.out("FAIL: too short (" + std::to_string(n) + " samples < " + std::to_string(kEchoWindow) + ")");
        return 1;
    }
    std::vector<float> peaks;
    std::vector<std::int64_t> lags;
    // Windows overlap by three quarters: 4096 samples give five, starting at 0, 512, 1024, 1536
    // and 2048.
    for (std::int64_t w = 0; w + kEchoWindow <= n; w += kHop) {
        // A window without a correlation adds neither value, which keeps the two lists equally
        // long and leaves it out of the window count and percentages.
        if (const auto correlation =
                bleedCorrelation(std::span<const float>(mic->data() + w, kEchoWindow),
                                 std::span<const float>(sys->data() + w, kEchoWindow), kEchoMaxLag)) {
            peaks.push_back(correlation->peak);
            lags.push_back(correlation->lag);
        }
    }
    for (const std::string& line : bleedAnalysisLines(std::move(peaks), std::move(lags))) io.out(line);
    return 0;
}

}  // namespace tandu
