/*
 * Follows where the newest attention row peaks within the text and edits the logits in place, so
 * that speech neither stops early nor runs on. A call to step cuts the new rows down to the text
 * columns, adds them to the history and moves the reading position. Once the reading counts as
 * complete, it also sums the attention gathered since then. Those sums and the last tokens decide
 * whether the stop token is held back or forced. State builds up from call to call, so the calls
 * must follow the order of decoding.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"

#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vocalith {
namespace {

// The reading may step back a little or skip ahead a few positions; a larger jump is noise.
constexpr std::int64_t kAlignLowestStep = -3;
constexpr std::int64_t kAlignHighestStep = 6;
// Positions before the text end from which the reading counts as complete.
constexpr std::int64_t kAlignCompleteMargin = 3;
// Columns at the end of the text whose attention makes a long tail, and the mass that does.
constexpr std::int64_t kAlignTailColumns = 3;
constexpr float kAlignTailMass = 5.0f;
// Columns excluded from the end when looking for a jump back, and the mass that makes one.
constexpr std::int64_t kAlignRepeatMargin = 5;
constexpr float kAlignRepeatMass = 5.0f;
constexpr std::size_t kAlignRecentTokens = 8;
constexpr float kAlignSuppressed = -32768.0f;
constexpr float kAlignForced = 32768.0f;

}  // namespace

ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd,
                                                         std::int64_t eosToken)
    : textStart_(textStart), textEnd_(textEnd), eosToken_(eosToken) {}

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<std::int64_t> nextToken) {
    if (alignRows.empty()) throw ChatterboxError::processingFailed("alignment step without rows");
    const std::int64_t span = std::max<std::int64_t>(textEnd_ - textStart_, 0);
    const auto width = static_cast<std::size_t>(span);

    for (const std::vector<float>& source : alignRows) {
        std::vector<float> row(width, 0.0f);
        const auto length = static_cast<std::int64_t>(source.size());
        for (std::int64_t c = textStart_; c < std::min(length, textEnd_); ++c)
            if (c >= 0) row[static_cast<std::size_t>(c - textStart_)] = source[static_cast<std::size_t>(c)];
        // The text may not be read ahead of the steps taken.
        for (std::int64_t c = frame_ + 1; c < span; ++c) row[static_cast<std::size_t>(c)] = 0.0f;
        alignment_.push_back(std::move(row));
    }

    const std::vector<float>& last = alignment_.back();
    std::int64_t pos = 0;
    // The strict comparison keeps the first of equal peaks, so an all-zero row reads as position
    // 0.
    float best = -INFINITY;
    for (std::size_t c = 0; c < last.size(); ++c) {
        if (last[c] > best) {
            best = last[c];
            pos = static_cast<std::int64_t>(c);
        }
    }

    // From position 10, a peak at 7 to 16 is followed; one at 17 leaves the position at 10.
    const std::int64_t jump = pos - textPosition_;
    if (jump >= kAlignLowestStep && jump <= kAlignHighestStep) textPosition_ = pos;
    // Completion latches: with 20 text positions it is set at 17 and a later step back does not
    // clear it.
    if (!complete_) complete_ = textPosition_ >= span - kAlignCompleteMargin;

    bool longTail = false;
    bool repetition = false;
    if (complete_) {
        const auto rows = static_cast<std::int64_t>(alignment_.size());
        // The count already includes the current row, so the sums below start with the next call's
        // row.
        if (!completedAt_) completedAt_ = rows;
        std::array<float, kAlignTailColumns> tail{};
        const std::int64_t tailStart = std::max<std::int64_t>(span - kAlignTailColumns, 0);
        float revisited = 0.0f;
        for (std::int64_t r = *completedAt_; r < rows; ++r) {
            const std::vector<float>& row = alignment_[static_cast<std::size_t>(r)];
            for (std::int64_t c = tailStart; c < span; ++c)
                tail[static_cast<std::size_t>(c - tailStart)] += row[static_cast<std::size_t>(c)];
            if (span > kAlignRepeatMargin) {
                float rowMax = 0.0f;
                for (std::int64_t c = 0; c < span - kAlignRepeatMargin; ++c)
                    rowMax = std::max(rowMax, row[static_cast<std::size_t>(c)]);
                revisited += rowMax;
            }
        }
        // One column must reach the mass alone: 0.5 on the same column in ten rows is enough, but
        // 5.0 spread over three columns is not.
        longTail = *std::max_element(tail.begin(), tail.end()) >= kAlignTailMass;
        repetition = span > kAlignRepeatMargin && revisited > kAlignRepeatMass;
    }

    if (nextToken) {
        recentTokens_.push_back(*nextToken);
        if (recentTokens_.size() > kAlignRecentTokens)
            recentTokens_.erase(recentTokens_.begin(), recentTokens_.end() - kAlignRecentTokens);
    }
    const std::size_t n = recentTokens_.size();
    // Only the last two tokens are compared, but a third must exist: 7, 7 at the very start
    // passes, 3, 7, 7 forces the stop.
    const bool tokenRepeat = n >= 3 && recentTokens_[n - 1] == recentTokens_[n - 2];

    const bool eosInRange = eosToken_ >= 0 && eosToken_ < static_cast<std::int64_t>(logits.size());
    // Tests this step's raw peak, not the smoothed position, so a peak rejected as a jump still
    // holds back the stop.
    if (span > kAlignRepeatMargin && pos < span - kAlignCompleteMargin && eosInRange)
        logits[static_cast<std::size_t>(eosToken_)] = kAlignSuppressed;
    // Runs after the suppression above, so a forced stop overrides it.
    if (longTail || repetition || tokenRepeat) {
        std::fill(logits.begin(), logits.end(), kAlignSuppressed);
        if (eosInRange) logits[static_cast<std::size_t>(eosToken_)] = kAlignForced;
    }
    ++frame_;
}

}  // namespace vocalith
