/*
 * Splits long text into token spans that fit one synthesis pass, and joins the audio of those
 * passes. On the text side, the limit from maxSpanTokens suits chunks, which places each cut with
 * nearestBoundaryEnd. On the audio side, speechRuns measures one pass, and its result feeds both
 * innerPauseCount and speechSlice; appendWithCrossfade then grows the joined output piece by
 * piece. Nothing is kept between calls, so spans must be appended in order.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsContinuation.hpp"

#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vocalith::LuxTtsContinuation {
namespace {

namespace C = LuxTtsConstants;

// ⌈rate × seconds ÷ window⌉ windows, at least 1.
std::int64_t luxWindowsFor(std::int64_t sampleRate, double seconds, std::int64_t window) {
    // At 22050 Hz a window has 220 samples, so 0.05 s is 1102.5 / 220 = 5.01 and becomes 6
    // windows.
    const double windows = std::ceil(static_cast<double>(sampleRate) * seconds / static_cast<double>(window));
    return windows < 1.0 ? 1 : static_cast<std::int64_t>(windows);
}

}  // namespace

bool fitsSinglePass(std::int64_t textTokenCount, std::int64_t promptFrames, std::int64_t promptTokenCount,
                    double speed) {
    if (textTokenCount > C::continuationSpanTokens) return false;
    if (textTokenCount + promptTokenCount + 1 > C::maxTokens) return false;
    // The negated comparison also catches a NaN speed.
    if (promptFrames <= 0 || promptTokenCount <= 0 || !(speed > 0.0)) return true;
    // Saturates rather than wrapping for a speed near 0.
    const std::int64_t length = LuxTtsSolver::featuresLength(promptFrames, promptTokenCount, textTokenCount, speed);
    if (length > C::maxFrames) return false;
    // The prompt counts towards the frame limit above but not towards the vocoder's. With 300
    // prompt frames, a length of 900 passes the first test, yet its 600 generated frames exceed
    // 555.
    return length - promptFrames <= C::vocoderBuckets.back();
}

std::int64_t maxSpanTokens(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed) {
    std::int64_t most = std::min<std::int64_t>(C::maxTokens - 1 - promptTokenCount, C::continuationSpanTokens);
    if (promptFrames > 0 && promptTokenCount > 0 && speed > 0.0) {
        // A prompt of 300 frames and 60 tokens gives 5 frames per token; at speed 1 that allows
        // 468 / 5 = 93 tokens, below the 102 cap.
        const double framesPerToken = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
        const double fitting = std::floor(C::continuationSpanFrameBudget * speed / framesPerToken);
        // Compared as a double first: an infinite speed leaves the other bounds alone.
        if (fitting < static_cast<double>(most)) most = static_cast<std::int64_t>(fitting);
    }
    // A result of 1 does not promise a fit: with 255 prompt tokens the bound is 0 and is raised to
    // 1, while fitsSinglePass still refuses that token.
    return std::max<std::int64_t>(most, 1);
}

std::int64_t nearestBoundaryEnd(std::span<const std::int64_t> tokenIds, std::int64_t minimumEnd, std::int64_t idealEnd,
                                std::int64_t maxEnd, std::int64_t searchRadius, const TokenSet& boundaryTokenIds) {
    // An end is exclusive, so the token tested is the one before it; the lower limit of 1 keeps
    // that index from going negative.
    const std::int64_t low = std::max({idealEnd - searchRadius, minimumEnd, std::int64_t{1}});
    const std::int64_t high = std::min({idealEnd + searchRadius, maxEnd, static_cast<std::int64_t>(tokenIds.size())});
    std::int64_t best = -1;
    for (std::int64_t end = low; end <= high; ++end) {
        if (!boundaryTokenIds.contains(tokenIds[static_cast<std::size_t>(end - 1)])) continue;
        if (best < 0 || std::llabs(end - idealEnd) < std::llabs(best - idealEnd)) best = end;
    }
    if (best >= 0) return best;
    // Also reached when the search range is empty. If the two limits conflict, maxEnd wins.
    return std::min(std::max(idealEnd, minimumEnd), maxEnd);
}

std::vector<std::vector<std::int64_t>> chunks(std::span<const std::int64_t> tokenIds, std::int64_t maxTokens,
                                              const TokenSet& boundaryTokenIds) {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    maxTokens = std::max<std::int64_t>(maxTokens, 1);
    if (n == 0) return {};
    if (n <= maxTokens) return {std::vector<std::int64_t>(tokenIds.begin(), tokenIds.end())};
    // For 250 tokens and a maximum of 102 this is 351 / 102 = 3 spans with a search radius of 25.
    // Without any boundary token the cuts fall at 83 and 167.
    const std::int64_t spans = (n + maxTokens - 1) / maxTokens;
    const std::int64_t radius = maxTokens >= 4 ? maxTokens / 4 : 1;
    std::vector<std::vector<std::int64_t>> result;
    std::int64_t start = 0;
    for (std::int64_t i = 0; i + 1 < spans; ++i) {
        const std::int64_t left = spans - i;
        const auto ideal =
            start + static_cast<std::int64_t>(std::round(static_cast<double>(n - start) / static_cast<double>(left)));
        // The minimum leaves no more than the remaining spans can hold, and the maximum leaves
        // each of them at least one token. In the 250-token example the first cut must lie in 46
        // to 102. These limits are what keep the last span, which is not checked itself, within
        // maxTokens and not empty.
        const std::int64_t minimum = std::max(n - maxTokens * (left - 1), start + 1);
        const std::int64_t maximum = std::min(n - (left - 1), start + maxTokens);
        const std::int64_t end = nearestBoundaryEnd(tokenIds, minimum, ideal, maximum, radius, boundaryTokenIds);
        result.emplace_back(tokenIds.begin() + start, tokenIds.begin() + end);
        start = end;
    }
    result.emplace_back(tokenIds.begin() + start, tokenIds.end());
    return result;
}

std::int64_t expectedPauseCount(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds,
                                const TokenSet& boundaryTokenIds) {
    // Punctuation that is in both sets is dropped at the end as well, since a pause there falls
    // after the span's speech and is not an inner one.
    std::size_t end = span.size();
    while (end > 0 && boundaryTokenIds.contains(span[end - 1])) --end;
    return std::count_if(span.begin(), span.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::int64_t id) { return pauseTokenIds.contains(id); });
}

bool endsWithPausePunctuation(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds,
                              const TokenSet& boundaryTokenIds) {
    // Unlike expectedPauseCount, this stops at a pause token even if it is also a boundary, so a
    // comma followed by a space still counts as an ending pause.
    std::size_t end = span.size();
    while (end > 0 && boundaryTokenIds.contains(span[end - 1]) && !pauseTokenIds.contains(span[end - 1])) --end;
    return end > 0 && pauseTokenIds.contains(span[end - 1]);
}

std::vector<double> textPausePositions(std::string_view text) {
    const std::vector<std::string> characters = platform::unicode::characters(text);
    const std::size_t n = characters.size();
    std::vector<double> positions;
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = [&](std::size_t k) { return static_cast<double>(k) / static_cast<double>(n); };
        // Three dots make one pause, placed at the first: "Wait... no" has 10 characters and gives
        // 0.4. A single full stop is not recorded.
        if (i + 2 < n && characters[i] == "." && characters[i + 1] == "." && characters[i + 2] == ".") {
            positions.push_back(at(i));
            i += 2;
            continue;
        }
        const std::string& c = characters[i];
        if (c == "\u2026" || c == "\"" || c == "(" || c == ")" || c == "[" || c == "]" || c == "\u00AB" ||
            c == "\u00BB")
            positions.push_back(at(i));
    }
    return positions;
}

std::vector<std::int64_t> spanPauseAllowances(std::span<const std::int64_t> spanLengths,
                                              std::span<const double> positions) {
    std::vector<std::int64_t> allowances(spanLengths.size(), 0);
    if (spanLengths.empty()) return allowances;
    std::int64_t total = 0;
    for (const auto length : spanLengths) total += length;
    if (total <= 0) return allowances;
    for (const double position : positions) {
        // Characters are mapped to tokens by proportion only, so a mark close to a span's edge may
        // be credited to its neighbour.
        const double scaled = position * static_cast<double>(total);
        std::size_t span = spanLengths.size() - 1;
        // Below the first span's end (NaN included) is span 0; at or beyond the total, the last span.
        if (spanLengths.size() == 1 || !(scaled >= static_cast<double>(spanLengths[0]))) {
            span = 0;
        } else if (scaled < static_cast<double>(total)) {
            // Here the value is finite and below the total, so the cast cannot overflow. With
            // lengths 10, 20 and 30, position 0.5 scales to 30, which is not below the running sum
            // of 30 and so goes to the third span.
            const auto x = static_cast<std::int64_t>(scaled);
            std::int64_t sum = spanLengths[0];
            for (std::size_t j = 1; j < spanLengths.size(); ++j) {
                sum += spanLengths[j];
                if (x < sum) {
                    span = j;
                    break;
                }
            }
        }
        ++allowances[span];
    }
    return allowances;
}

SpeechRuns speechRuns(std::span<const float> samples, std::int64_t sampleRate) {
    if (sampleRate <= 0 || samples.empty()) return {{}, 1};
    // Below 100 Hz the division would give an empty window.
    const std::int64_t window = sampleRate < 100 ? 1 : sampleRate / 100;
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < window) return {{}, window};
    const float peak = platform::vdsp::maxmgv(samples.data(), samples.size());
    // Digital silence has no peak to measure against, and a NaN peak is treated the same way.
    if (!(peak > 0.0f)) return {{}, window};
    const std::int64_t minimumRun = luxWindowsFor(sampleRate, 0.05, window);
    // The threshold follows the recording's own peak, so overall loudness does not matter.
    // Dividing by 10 rather than 20 fits squared amplitudes: a peak of 0.5 at 45 dB down gives
    // about 0.0000079.
    const float threshold = peak * peak * std::pow(10.0f, C::pauseFloorDb / 10.0f);
    SpeechRuns result{{}, window};
    // Samples after the last full window are not examined.
    const std::int64_t windows = n / window;
    std::int64_t open = -1;
    // The extra step past the last window counts as silence and closes a run that lasts to the
    // end.
    for (std::int64_t i = 0; i <= windows; ++i) {
        bool speech = false;
        if (i < windows) {
            const float* first = samples.data() + i * window;
            speech =
                platform::vdsp::svesq(first, static_cast<std::size_t>(window)) / static_cast<float>(window) > threshold;
        }
        if (speech) {
            if (open < 0) open = i;
            continue;
        }
        if (open >= 0) {
            // A short burst is dropped without joining its neighbours, so the gap later measured
            // between them includes the burst.
            if (i - open >= minimumRun) result.runs.emplace_back(open, i);
            open = -1;
        }
    }
    return result;
}

std::int64_t innerPauseCount(const SpeechRuns& speech, std::int64_t sampleRate) {
    if (speech.runs.size() < 2) return 0;
    // At 24000 Hz, 80 ms is 1920 / 240 = 8 windows.
    const std::int64_t minimumGap = luxWindowsFor(sampleRate, C::pauseMinimumSeconds, speech.windowSamples);
    std::int64_t count = 0;
    for (std::size_t i = 1; i < speech.runs.size(); ++i)
        if (speech.runs[i].first - speech.runs[i - 1].second >= minimumGap) ++count;
    return count;
}

std::pair<std::int64_t, std::int64_t> speechSlice(const SpeechRuns& speech, std::int64_t sampleCount,
                                                  std::int64_t sampleRate, bool trimLeading, bool trimTrailing) {
    if (speech.runs.empty()) return {0, sampleCount};
    // The margin equals the crossfade time, so a fade of that length can fall on the margin
    // instead of on speech.
    const auto margin = static_cast<std::int64_t>(static_cast<double>(sampleRate) * C::continuationCrossfadeSeconds);
    const std::int64_t start =
        trimLeading ? std::max<std::int64_t>(speech.runs.front().first * speech.windowSamples - margin, 0) : 0;
    const std::int64_t end =
        trimTrailing ? std::min(speech.runs.back().second * speech.windowSamples + margin, sampleCount) : sampleCount;
    // Keeps the range from being reversed; it is empty at worst.
    return {start, std::max(start, end)};
}

void appendWithCrossfade(std::span<const float> piece, std::vector<float>& output, std::int64_t crossfadeSamples) {
    if (output.empty()) {
        output.assign(piece.begin(), piece.end());
        return;
    }
    if (piece.empty()) return;
    // The overlap is shared, so output grows by the piece's length minus k. An output of 1000, a
    // crossfade of 720 and a piece of 500 give k = 500 and no growth. A negative crossfade becomes
    // a plain append.
    const std::size_t k = static_cast<std::size_t>(
        std::max<std::int64_t>(0, std::min({static_cast<std::int64_t>(output.size()), crossfadeSamples,
                                            static_cast<std::int64_t>(piece.size())})));
    const std::size_t base = output.size() - k;
    // The ramp below would divide 0 by 0 for a single sample, so the two are averaged.
    if (k == 1) {
        output[base] = (output[base] + piece[0]) / 2.0f;
    } else {
        for (std::size_t j = 0; j < k; ++j) {
            // The weight runs from 0 to 1 inclusive: for k = 5 it is 0, 0.25, 0.5, 0.75 and 1, so
            // the fade starts on the old sample and ends on the new one.
            const float u = static_cast<float>(j) / static_cast<float>(k - 1);
            output[base + j] = (1.0f - u) * output[base + j] + u * piece[j];
        }
    }
    output.insert(output.end(), piece.begin() + static_cast<std::ptrdiff_t>(k), piece.end());
}

}  // namespace vocalith::LuxTtsContinuation
