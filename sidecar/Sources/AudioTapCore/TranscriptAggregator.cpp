/*
 * Gathers timed sub-word tokens in pending_ and turns them into confirmed text chunks. advance
 * takes tokens in time order, closes the open chunk as its rules demand, then tests the silence
 * after the last token. Closing goes through appendFlush, which empties pending_ and drops a chunk
 * with no letter or number. partial and takePauseHint read the open chunk without closing it;
 * finish closes what is left.
 */
#include "sidecar/Sources/AudioTapCore/TranscriptAggregator.hpp"

#include <cstdint>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tandu {
namespace {

constexpr std::string_view kWordMarker = "\u2581";

bool hasLetterOrNumber(const std::string& piece) {
    if (piece.size() > static_cast<size_t>(INT32_MAX)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    const auto length = static_cast<int32_t>(piece.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // c is negative for ill-formed bytes, which are skipped. The word marker is a symbol, so a
        // piece of just the marker or punctuation has no word content.
        if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return true;
    }
    return false;
}

}  // namespace

TranscriptAggregator::TranscriptAggregator(double gapSeconds, double capSeconds, double capGraceSeconds,
                                           double pauseHintSeconds)
    : gapSeconds_(gapSeconds),
      capSeconds_(capSeconds),
      capGraceSeconds_(capGraceSeconds),
      pauseHintSeconds_(pauseHintSeconds) {}

bool TranscriptAggregator::isWordStart(const std::string& piece) { return piece.starts_with(kWordMarker); }

bool TranscriptAggregator::isSentenceEnd(const std::string& piece) {
    // The three marks are ASCII, so the last byte is the last scalar exactly when it is one of them.
    if (piece.empty()) return false;
    const char last = piece.back();
    return last == '.' || last == '!' || last == '?';
}

std::string TranscriptAggregator::detokenize(const std::vector<AggregatorToken>& tokens) {
    std::string joined;
    for (const auto& token : tokens) {
        std::string_view rest = token.piece;
        for (auto at = rest.find(kWordMarker); at != std::string_view::npos; at = rest.find(kWordMarker)) {
            joined.append(rest.substr(0, at));
            joined.push_back(' ');
            rest.remove_prefix(at + kWordMarker.size());
        }
        joined.append(rest);
    }
    return std::string(trimmingHorizontalWhitespace(joined));
}

bool TranscriptAggregator::pendingHasWordContent() const {
    for (const auto& token : pending_)
        if (hasLetterOrNumber(token.piece)) return true;
    return false;
}

void TranscriptAggregator::appendFlush(std::vector<TranscriptUpdate>& into) {
    capDeferred_ = false;
    if (pending_.empty()) return;
    const bool wordContent = pendingHasWordContent();
    std::string text = detokenize(pending_);
    const double start = pending_.front().startTime;
    const double end = pending_.back().endTime;
    pending_.clear();
    if (wordContent && !text.empty()) into.push_back({std::move(text), true, start, end, false});
}

std::vector<TranscriptUpdate> TranscriptAggregator::advance(double audioTime,
                                                            const std::vector<AggregatorToken>& newTokens) {
    std::vector<TranscriptUpdate> closed;
    for (const auto& token : newTokens) {
        const bool wordStart = isWordStart(token.piece);
        // The gap counts in front of a word start alone, so a late continuation piece stays with
        // its word.
        if (!pending_.empty() && wordStart && token.startTime - pending_.back().endTime >= gapSeconds_)
            appendFlush(closed);
        if (wordStart && capDeferred_) appendFlush(closed);
        pending_.push_back(token);
        // A mark with no word before it, such as a leading "...", stays pending and joins the text
        // that follows.
        if (isSentenceEnd(token.piece) && pendingHasWordContent()) {
            appendFlush(closed);
            continue;
        }
        // With the default 5 and 1 seconds, a chunk starting at 10 whose token ends at 15.5 waits
        // for the next word start. A continuation piece ending at 16 makes the span 6 and closes
        // it at once, even inside a word.
        const double span = token.endTime - pending_.front().startTime;
        if (span >= capSeconds_ + capGraceSeconds_)
            appendFlush(closed);
        else if (span >= capSeconds_)
            capDeferred_ = true;
    }
    // Tokens may stop arriving, so decoded audio time also closes the chunk, with no next word
    // needed.
    if (!pending_.empty() && audioTime - pending_.back().endTime >= gapSeconds_) appendFlush(closed);
    return closed;
}

std::optional<TranscriptUpdate> TranscriptAggregator::partial() const {
    if (pending_.empty() || !pendingHasWordContent()) return std::nullopt;
    std::string text = detokenize(pending_);
    if (text.empty()) return std::nullopt;
    return TranscriptUpdate{std::move(text), false, pending_.front().startTime, pending_.back().endTime, false};
}

std::optional<TranscriptUpdate> TranscriptAggregator::takePauseHint(double audioTime) {
    if (pending_.empty()) return std::nullopt;
    const double lastEnd = pending_.back().endTime;
    if (audioTime - lastEnd < pauseHintSeconds_) return std::nullopt;
    // Both are stored token ends, so exact comparison works. With the 0.4 default and a last end
    // of 2, a call at 2.5 hints and one at 2.6 does not.
    if (hintedThrough_ == lastEnd) return std::nullopt;
    auto hint = partial();
    if (!hint) return std::nullopt;
    // Recorded after partial succeeds, so a chunk still without words does not use up its hint.
    hintedThrough_ = lastEnd;
    hint->paused = true;
    return hint;
}

std::optional<TranscriptUpdate> TranscriptAggregator::finish() {
    // Forgotten here so that a following stream whose times start over can hint at an equal token
    // end.
    hintedThrough_.reset();
    std::vector<TranscriptUpdate> closed;
    appendFlush(closed);
    if (closed.empty()) return std::nullopt;
    return std::move(closed.front());
}

}  // namespace tandu
