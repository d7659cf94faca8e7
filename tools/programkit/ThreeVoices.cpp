/*
 * Renders test audio in which each voice is a plain sine at its own frequency, from spans in
 * samples or from turns in seconds. Turns are rounded to samples and clipped to the buffer, and
 * overlapping voices are added without limiting, so two at 0.5 can reach 1.0.
 */
#include "tools/programkit/ThreeVoices.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace programkit {

// `samples` must not be negative, and each voice must be a valid index, as neither is checked.
// Spans that are empty or outside the buffer add nothing.
std::vector<float> renderVoiceSpans(const std::vector<VoiceSpan>& spans, int64_t samples, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(samples), 0.0f);
    for (const VoiceSpan& span : spans) {
        const double omega = 2.0 * std::numbers::pi * kVoiceFrequencies[span.voice] / kVoiceSampleRate;
        // The phase follows the absolute sample index, so back-to-back spans of one voice join
        // without a jump.
        for (int64_t i = std::max<int64_t>(span.first, 0); i < std::min(span.end, samples); ++i)
            out[static_cast<std::size_t>(i)] +=
                amplitude * static_cast<float>(std::sin(omega * static_cast<double>(i)));
    }
    return out;
}

std::vector<float> renderVoices(const std::vector<VoiceTurn>& script, double seconds, float amplitude) {
    std::vector<VoiceSpan> spans;
    // Turns sharing a boundary round to the same sample, leaving no gap or overlap.
    for (const VoiceTurn& turn : script)
        spans.push_back(
            {turn.voice, std::llround(turn.start * kVoiceSampleRate), std::llround(turn.end * kVoiceSampleRate)});
    return renderVoiceSpans(spans, std::llround(seconds * kVoiceSampleRate), amplitude);
}

std::vector<float> renderModulatedVoices(const std::vector<VoiceTurn>& script, double seconds, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * kVoiceSampleRate)), 0.0f);
    const auto samples = static_cast<int64_t>(out.size());
    const double swing = 2.0 * std::numbers::pi * 2.5 / kVoiceSampleRate;
    for (const VoiceTurn& turn : script) {
        const double omega = 2.0 * std::numbers::pi * kVoiceFrequencies[turn.voice] / kVoiceSampleRate;
        const int64_t first = std::max<int64_t>(std::llround(turn.start * kVoiceSampleRate), 0);
        const int64_t end = std::min<int64_t>(std::llround(turn.end * kVoiceSampleRate), samples);
        for (int64_t i = first; i < end; ++i) {
            // Swings between 0.5 and 1.0 at 2.5 cycles per second, in step for all voices.
            const double envelope = 0.75 + 0.25 * std::sin(swing * static_cast<double>(i));
            out[static_cast<std::size_t>(i)] +=
                static_cast<float>(amplitude * envelope * std::sin(omega * static_cast<double>(i)));
        }
    }
    return out;
}

}  // namespace programkit
