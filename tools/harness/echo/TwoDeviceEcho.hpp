#pragma once

// The echo processor fed as the sidecar feeds it from two devices: the far end comes as 48 kHz stereo
// in buffers of 4096 frames (85 ms), the microphone as 44.1 kHz mono in buffers of 4096 frames
// (93 ms), and the microphone hears the far end's first channel at half its level after an echo
// path whose delay may change during the run, at once or gliding. The far end is white noise with a
// speech-like envelope: syllables of about 150 ms in talk spurts of 1.6 s out of every 2 s. Near-end
// speech, when asked for, is noise of its own with syllables of another pace, as loud as the echo
// at the level given, in stretches of kNearTalkSeconds every kNearTalkPeriod over the far end's
// talk. The two devices stamp on two clocks: the far end's stamps are off the microphone's by
// `stampError` (positive: stamped late). Each side arrives after its buffer's end, up to `jitter`
// later.

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// The echo delay from `at` (seconds of the run) on; a gliding point is reached from the point before
// at an even pace, the others at once.
struct EchoPathPoint {
    double at = 0;
    double delay = 0;
    bool glide = false;
};

// Near-end speech talks from kNearTalkFirst for kNearTalkSeconds of every kNearTalkPeriod. The
// canceller's filter drifts while it talks, louder than the echo, and takes up to kNearRecoverySeconds
// after it to cancel again at 20 dB, whatever the lead: a reading in that time is not of the far
// end alone.
inline constexpr double kNearTalkFirst = 1.5;
inline constexpr double kNearTalkPeriod = 4;
inline constexpr double kNearTalkSeconds = 2;
inline constexpr double kNearRecoverySeconds = 0.5;

struct TwoDeviceEcho {
    // The first point is at 0.
    std::vector<EchoPathPoint> path{{0, 0.02}};
    double stampError = 0;
    bool stamped = true;
    double jitter = 0;
    double seconds = 8;
    std::uint32_t seed = 1;
    // Near-end speech over the echo, in dB; none: the far end alone.
    std::optional<double> nearLevelDb;
};

// The echo delay at `t` seconds of the run.
inline double echoDelayAt(const std::vector<EchoPathPoint>& path, double t) {
    std::size_t leg = 0;
    while (leg + 1 < path.size() && t >= path[leg + 1].at) ++leg;
    if (leg + 1 < path.size() && path[leg + 1].glide) {
        const EchoPathPoint &from = path[leg], &to = path[leg + 1];
        return from.delay + (to.delay - from.delay) * (t - from.at) / (to.at - from.at);
    }
    return path[leg].delay;
}

// Whether near-end speech talks at `t` seconds of the run, or at some time from `t` to `to`.
inline bool nearTalksAt(double t, std::optional<double> to = std::nullopt) {
    for (double start = kNearTalkFirst; start < to.value_or(t) + 1e-9; start += kNearTalkPeriod)
        if (to ? start < *to && start + kNearTalkSeconds > t : t >= start && t < start + kNearTalkSeconds) return true;
    return false;
}

// Half a second of the cleaned microphone, as the bleed gate keeper reads it.
struct EchoReading {
    double at = 0;                  // seconds of the run at its end
    double raw = 0, cleaned = 0;    // mean squares at the engine's rate
    double lead = 0;                // the processor's lead at its end
    std::optional<double> measure;  // the engine's echo delay then
    bool nearTalk = false;          // near-end speech talked in it or kNearRecoverySeconds before
};

struct TwoDeviceOutcome {
    std::vector<float> raw, cleaned;  // every microphone sample the processor cleaned, at 16 kHz
    std::vector<EchoReading> readings;
    // From a microphone buffer's arrival to the cleaning of each of its frames.
    std::vector<double> addedLatency;
    std::int64_t silentRenderFrames = 0;

    // The echo removed from `from` to `to` seconds, in dB; 0 when nothing was cleaned there.
    double erleDb(double from, double to) const {
        const auto first = static_cast<std::size_t>(from * kRate);
        const auto last = std::min(cleaned.size(), static_cast<std::size_t>(to * kRate));
        if (last <= first) return 0;
        const std::span<const float> in(raw.data() + first, last - first);
        const std::span<const float> out(cleaned.data() + first, last - first);
        return db(rms(in) / std::max(rms(out), 1e-12));
    }
    // The least echo removed by a reading from `from` to `to` seconds in which the far end talked
    // alone, in dB.
    double worstReadingDb(double from, double to) const {
        double worst = 1e9;
        for (const EchoReading& r : readings)
            if (r.at - kReadingSeconds >= from - 1e-9 && r.at <= to + 1e-9 && r.raw > 1e-8 && !r.nearTalk)
                worst = std::min(worst, 10 * std::log10(r.raw / std::max(r.cleaned, 1e-30)));
        return worst;
    }
    // The most the lead rose, from `from` seconds on, in a stretch when near-end speech talks or
    // would talk (and kNearRecoverySeconds after it), over where it stood in the reading before.
    double leadRiseInNearTalk(double from) const {
        const auto stretch = [this](std::size_t i) {
            return nearTalksAt(readings[i].at - kReadingSeconds - kNearRecoverySeconds, readings[i].at);
        };
        double rise = 0;
        for (std::size_t i = 1; i < readings.size(); ++i) {
            if (readings[i].at - kReadingSeconds < from - 1e-9 || !stretch(i)) continue;
            std::size_t before = i - 1;
            while (before > 0 && stretch(before)) --before;
            rise = std::max(rise, readings[i].lead - readings[before].lead);
        }
        return rise;
    }
    // The mean and the most of the added latency from `from` seconds on.
    std::pair<double, double> latencyFrom(double from) const {
        double sum = 0, most = 0;
        std::size_t n = 0;
        for (auto i = static_cast<std::size_t>(from * kRate / kFrame); i < addedLatency.size(); ++i) {
            sum += addedLatency[i];
            most = std::max(most, addedLatency[i]);
            ++n;
        }
        return {n ? sum / static_cast<double>(n) : 0, most};
    }

    static constexpr double kRate = 16000;
    static constexpr std::size_t kFrame = 160;
    static constexpr double kReadingSeconds = 0.5;
};

inline TwoDeviceOutcome runTwoDeviceEcho(const TwoDeviceEcho& feed) {
    constexpr double kFarRate = 48000, kMicRate = 44100, kRate = TwoDeviceOutcome::kRate;
    constexpr std::size_t kBuffer = 4096;
    const auto farFrames = static_cast<std::size_t>(feed.seconds * kFarRate);
    std::vector<float> far = whiteNoise(farFrames, 0.2, feed.seed);
    for (std::size_t i = 0; i < farFrames; ++i) {
        const double t = static_cast<double>(i) / kFarRate;
        const double syllable = std::abs(std::sin(3.3 * M_PI * t));
        far[i] *= static_cast<float>((std::fmod(t, 2.0) < 1.6 ? 1.0 : 0.05) * (0.1 + 0.9 * syllable));
    }
    const std::vector<float> farRight = whiteNoise(farFrames, 0.2, feed.seed + 7);
    // Converted a buffer at a time: the converter takes a whole run in one piece by growing its
    // buffers step by step, which costs more than the run itself under the sanitizers.
    std::vector<float> echo;
    {
        auto converter = platform::AudioFormatConverter::make(*platform::AudioFormat::monoFloat32(kFarRate),
                                                              *platform::AudioFormat::monoFloat32(kMicRate));
        std::string error;
        for (std::size_t first = 0; first < farFrames; first += kBuffer) {
            const auto from = far.begin() + static_cast<std::ptrdiff_t>(first);
            const std::vector<float> piece(from,
                                           from + static_cast<std::ptrdiff_t>(std::min(kBuffer, farFrames - first)));
            const auto out = tandu::convertOnce(*converter, *planarBuffer(kFarRate, {piece}), 0, error);
            if (out) echo.insert(echo.end(), out->begin(), out->end());
        }
    }
    const auto micFrames = static_cast<std::size_t>(feed.seconds * kMicRate);
    std::vector<float> mic = whiteNoise(micFrames, 1e-4, feed.seed + 1);
    for (std::size_t i = 0; i < micFrames; ++i) {
        const double t = static_cast<double>(i) / kMicRate;
        // Between two samples when the path glides.
        const double at = static_cast<double>(i) - echoDelayAt(feed.path, t) * kMicRate;
        const double whole = std::floor(at);
        if (whole >= 0 && whole + 1 < static_cast<double>(echo.size())) {
            const auto k = static_cast<std::size_t>(whole);
            const auto part = static_cast<float>(at - whole);
            mic[i] += 0.5f * ((1 - part) * echo[k] + part * echo[k + 1]);
        }
    }
    if (feed.nearLevelDb) {
        // As loud as the echo's talk at 0 dB: the far end's noise and envelope, halved.
        const std::vector<float> voice = whiteNoise(micFrames, 0.2, feed.seed + 3);
        const double gain = 0.5 * std::pow(10.0, *feed.nearLevelDb / 20);
        for (std::size_t i = 0; i < micFrames; ++i) {
            const double t = static_cast<double>(i) / kMicRate;
            if (nearTalksAt(t))
                mic[i] += static_cast<float>(gain * voice[i] * (0.1 + 0.9 * std::abs(std::sin(2.7 * M_PI * t))));
        }
    }

    struct Arrival {
        double at;
        bool render;
        std::size_t first;
    };
    std::vector<Arrival> arrivals;
    std::uint32_t state = feed.seed * 2654435761u + 1;
    const auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    };
    for (const bool render : {true, false}) {
        const double rate = render ? kFarRate : kMicRate;
        double last = 0;
        for (std::size_t first = 0; first + kBuffer <= (render ? farFrames : micFrames); first += kBuffer) {
            last = std::max(last, static_cast<double>(first + kBuffer) / rate + feed.jitter * uniform());
            arrivals.push_back({last, render, first});
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    std::shared_ptr<tandu::AECEngine> engine = tandu::TevrinAECEngine::make(kRate, {});
    const auto processor = tandu::AECProcessor::make(engine, {});
    TwoDeviceOutcome outcome;
    std::vector<double> arrivedAt;  // of each converted microphone sample, by its buffer
    EchoReading reading;
    const auto take = [&](double now) {
        const tandu::CleanedCapture out = processor->takeCleaned();
        for (std::size_t i = 0; i < out.cleaned.size(); ++i) {
            const std::size_t at = outcome.cleaned.size();
            if (at % TwoDeviceOutcome::kFrame == 0 && !arrivedAt.empty())
                outcome.addedLatency.push_back(now - arrivedAt[std::min(at, arrivedAt.size() - 1)]);
            outcome.raw.push_back(out.raw[i]);
            outcome.cleaned.push_back(out.cleaned[i]);
            reading.raw += static_cast<double>(out.raw[i]) * out.raw[i];
            reading.cleaned += static_cast<double>(out.cleaned[i]) * out.cleaned[i];
            if (outcome.cleaned.size() % static_cast<std::size_t>(TwoDeviceOutcome::kReadingSeconds * kRate) == 0) {
                const double n = TwoDeviceOutcome::kReadingSeconds * kRate;
                const double end = static_cast<double>(outcome.cleaned.size()) / kRate;
                const bool nearTalk = feed.nearLevelDb &&
                                      nearTalksAt(end - TwoDeviceOutcome::kReadingSeconds - kNearRecoverySeconds, end);
                outcome.readings.push_back({end, reading.raw / n, reading.cleaned / n,
                                            tandu::AECProcessor::kStampLeadSeconds + processor->leadMove(),
                                            engine->echoDelaySeconds(), nearTalk});
                reading = {};
            }
        }
    };
    for (const auto& a : arrivals) {
        const double rate = a.render ? kFarRate : kMicRate;
        const double taken = 500 + static_cast<double>(a.first) / rate + (a.render ? feed.stampError : 0);
        const tandu::BufferTiming timing{feed.stamped ? std::optional(taken) : std::nullopt, 500 + a.at};
        const auto slice = [&a](const std::vector<float>& source) {
            const auto first = source.begin() + static_cast<std::ptrdiff_t>(a.first);
            return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(kBuffer));
        };
        if (a.render) {
            processor->feedRender(*planarBuffer(kFarRate, {slice(far), slice(farRight)}), timing);
        } else {
            const auto converted = static_cast<std::size_t>(static_cast<double>(a.first + kBuffer) * kRate / kMicRate);
            arrivedAt.resize(std::max(arrivedAt.size(), converted), a.at);
            processor->feedCapture(*planarBuffer(kMicRate, {slice(mic)}), timing);
        }
        take(a.at);
    }
    outcome.silentRenderFrames = processor->silentRenderFrames();
    processor->flush();
    take(arrivals.empty() ? 0 : arrivals.back().at);
    return outcome;
}

// The echo paths a sweep runs: steady, changing at once every 8 s, or jumping and gliding back as a
// sound server's loopback does when it rebuilds its latency after underruns.
struct EchoPathTrajectory {
    std::string name;
    std::vector<EchoPathPoint> path;
    double seconds = 8;
};

// A path is judged from this long after it last changed, once the lead has had time to follow, to
// its next change or the run's end. A gliding path is not: it moves the echo by some 7 ms a second
// (the loopback's resampler running 0.7 % fast), which no canceller's filter follows at 20 dB.
inline constexpr double kEchoSettleSeconds = 5;

inline std::vector<EchoPathTrajectory> echoPathTrajectories() {
    return {
        {"steady 5 ms", {{0, 0.005}}, 8},
        {"steady 20 ms", {{0, 0.02}}, 8},
        {"steady 50 ms", {{0, 0.05}}, 8},
        {"steady 100 ms", {{0, 0.1}}, 8},
        {"20 -> 100 -> 20 ms", {{0, 0.02}, {8, 0.1}, {16, 0.02}}, 24},
        {"150 -> 20 ms", {{0, 0.15}, {8, 0.02}}, 16},
        {"20 -> 92 ms, gliding back to 20 ms over 10 s", {{0, 0.02}, {8, 0.092}, {18, 0.02, true}}, 26},
    };
}

// The spans of a run over `path` that are judged.
inline std::vector<std::pair<double, double>> judgedSpans(const std::vector<EchoPathPoint>& path, double seconds) {
    std::vector<std::pair<double, double>> spans;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool holds = i + 1 == path.size() || !path[i + 1].glide;
        const double to = i + 1 < path.size() ? path[i + 1].at : seconds;
        if (holds && path[i].at + kEchoSettleSeconds < to) spans.emplace_back(path[i].at + kEchoSettleSeconds, to);
    }
    return spans;
}

// The least echo removed by a half-second reading of the far end alone in the judged spans, in dB.
inline double worstJudgedReadingDb(const TwoDeviceOutcome& outcome, const TwoDeviceEcho& feed) {
    double worst = 1e9;
    for (const auto& [from, to] : judgedSpans(feed.path, feed.seconds))
        worst = std::min(worst, outcome.worstReadingDb(from, to));
    return worst;
}

}  // namespace harness
