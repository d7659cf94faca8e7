#pragma once
// Planning and joining of LuxTTS speech longer than one pass: whether a text fits one pass, balanced
// spans that end at word or punctuation boundaries, the pauses a span's text calls for, speech runs
// and spurious pauses in a pass's audio, the speech slice kept of each span and the crossfade that
// joins them. Pure functions; the engine manager's span loop drives them.
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vocalith::LuxTtsContinuation {

using TokenSet = std::unordered_set<std::int64_t>;

// Extra pause positions per text token beyond which no span's allowance can matter: a pass of at
// most 554 frames of 512 samples has under 128 inner pauses.
inline constexpr int maxUsefulPausesPerToken = 128;

// Where speech is in a pass's audio: half-open ranges of windows in time order; window i covers
// samples i × windowSamples … (i + 1) × windowSamples − 1.
struct SpeechRuns {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::int64_t windowSamples = 1;
};

// At most 102 text tokens, prompt + text + pad slot within 256 positions, and an estimate within
// 1024 frames of which at most 555 generated. True without a prompt or a positive speed: the pass
// reports those. A speed near 0 gives an estimate beyond every bound, never a wrapped one.
bool fitsSinglePass(std::int64_t textTokenCount, std::int64_t promptFrames, std::int64_t promptTokenCount,
                    double speed);
// min(255 − promptTokenCount, 102), and with a prompt and a positive speed also
// ⌊468 × speed ÷ (promptFrames ÷ promptTokenCount)⌋; at least 1.
std::int64_t maxSpanTokens(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed);
// ⌈N ÷ maxTokens⌉ spans of at most maxTokens (> 0) tokens, each ending at the boundary nearest its
// share of the rest within a quarter of the maximum, else at the share itself; none for no tokens.
std::vector<std::vector<std::int64_t>> chunks(std::span<const std::int64_t> tokenIds, std::int64_t maxTokens,
                                              const TokenSet& boundaryTokenIds);
// The end e in max(ideal − radius, minimum) … min(ideal + radius, maximum) after a boundary token
// nearest the ideal (the earlier on a tie), else the ideal clamped to minimum … maximum.
std::int64_t nearestBoundaryEnd(std::span<const std::int64_t> tokenIds, std::int64_t minimumEnd, std::int64_t idealEnd,
                                std::int64_t maxEnd, std::int64_t searchRadius, const TokenSet& boundaryTokenIds);
// Pause tokens of the span once its trailing boundary tokens are dropped.
std::int64_t expectedPauseCount(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds,
                                const TokenSet& boundaryTokenIds);
// Whether the span's last token that is not a space-like boundary is a pause token.
bool endsWithPausePunctuation(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds,
                              const TokenSet& boundaryTokenIds);
// Relative positions (character index ÷ character count) of "...", "…", '"', brackets and
// guillemets in the caller's text, in increasing order.
std::vector<double> textPausePositions(std::string_view text);
// How many of the positions fall into each span of the given lengths (the last span takes what
// lies beyond the total).
std::vector<std::int64_t> spanPauseAllowances(std::span<const std::int64_t> spanLengths,
                                              std::span<const double> positions);
// Runs of 10 ms windows whose mean square is above the peak 45 dB down, at least 50 ms long.
SpeechRuns speechRuns(std::span<const float> samples, std::int64_t sampleRate);
// Gaps of at least 80 ms between consecutive runs; leading and trailing silence never count.
std::int64_t innerPauseCount(const SpeechRuns& speech, std::int64_t sampleRate);
// The samples kept of a span: from 30 ms before its first run and to 30 ms after its last, on the
// trimmed edges; everything without runs.
std::pair<std::int64_t, std::int64_t> speechSlice(const SpeechRuns& speech, std::int64_t sampleCount,
                                                  std::int64_t sampleRate, bool trimLeading, bool trimTrailing);
// Appends the piece, its first min(output, crossfade, piece) samples faded linearly over the
// output's tail.
void appendWithCrossfade(std::span<const float> piece, std::vector<float>& output, std::int64_t crossfadeSamples);

}  // namespace vocalith::LuxTtsContinuation
