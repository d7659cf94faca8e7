// One window of a live stream against the tokens the stream has produced so far, and the word
// helpers that reconcile the previous window's last word with the new window's first words.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/PieceText.hpp"
#include "Vocalith/ASR/Parakeet/TokenDeduplication/TokenDeduplication.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"

#include <algorithm>

namespace vocalith {
namespace {

// Decodes one window of a stream and fits its tokens to those already produced. When earlier
// tokens with frames exist, transcribeChunk starts from a fresh decoder state and asks for tokens
// from shortly before the last word onwards. The overlap is then removed in a fixed order: first
// the repeated head of a word split by the stable floor, then the seam around the last word, then
// a general duplicate search. The helpers split pieces into words and compare them by normalized
// text and by frame, so the window's own frames must be shifted by the global offset first.
constexpr std::string_view kBoundary = "\u2581";
// Emission starts this many frames ahead of the last word, so that a decode which places the word
// slightly earlier is still emitted.
constexpr int64_t kEmitMarginFrames = 5;
// Without a re-decode plan the window was decoded on a carried state: the previous frames are
// only a rough guide.
constexpr int64_t kFrameTolerance = 25;
constexpr int kMaxOverlap = 12;

bool isBoundaryPiece(const std::string& piece) { return piece.starts_with(kBoundary) || piece.starts_with(' '); }

std::string removingAll(std::string text, std::string_view from, std::string_view to = "") {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot loop. An empty search text must not be passed, as it would match forever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string coreOf(const std::string& piece) {
    std::string_view view = piece;
    if (view.starts_with(kBoundary)) view.remove_prefix(kBoundary.size());
    return piecetext::trimming(view, piecetext::isWhitespace);
}

// Marks that can hold a word together; extentFrom walks over one only when a plain word piece
// follows it.
bool isJoiner(std::string_view text) { return text == "'" || text == "\u2019" || text == "-"; }

// Frames come from callers and models: differences and margins must not overflow.
bool within(int64_t a, int64_t b, int64_t tolerance) {
    const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
    return (d < 0 ? -d : d) <= tolerance;
}

// The range test lets callers ask about the piece after the last one.
bool isPlainWordPiece(const std::vector<std::string>& pieces, size_t i) {
    return i < pieces.size() && !isBoundaryPiece(pieces[i]) && !AsrManager::isPunctuationPiece(pieces[i]);
}

// The walk of wordExtent from index j, piece j included.
size_t extentFrom(const std::vector<std::string>& pieces, size_t j) {
    while (j < pieces.size()) {
        const std::string& piece = pieces[j];
        if (isBoundaryPiece(piece)) break;
        if (!AsrManager::isPunctuationPiece(piece)) {
            ++j;
            continue;
        }
        // For the pieces don, ' and t the walk runs on past t, while a closing quote with no plain
        // piece behind it ends the word. Stepping by two stays in range because the check has
        // confirmed that the next piece exists.
        if (isJoiner(piece) && isPlainWordPiece(pieces, j + 1)) {
            j += 2;
            continue;
        }
        break;
    }
    return j;
}

std::vector<int64_t> shifted(std::span<const int64_t> frames, int64_t offset) {
    std::vector<int64_t> out;
    out.reserve(frames.size());
    for (int64_t f : frames) out.push_back(saturatingAdd(f, offset));
    return out;
}

// The [start, end) pieces of each word that begins below `n`, cut at `n`.
std::vector<std::pair<size_t, size_t>> pieceWordRanges(const std::vector<std::string>& pieces, size_t n) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i < n;) {
        // Loose punctuation and continuation pieces with no start before them belong to no range,
        // so there can be gaps between ranges.
        if (!AsrManager::startsWordPiece(pieces, i)) {
            ++i;
            continue;
        }
        const size_t e = std::min(AsrManager::wordExtent(pieces, i), n);
        out.emplace_back(i, e);
        i = e;
    }
    return out;
}

template <class T>
void dropLeading(std::vector<T>& list, int64_t count) {
    // The count is clamped to the list's size, so a negative count removes nothing and a large one
    // empties the list.
    const auto n = static_cast<size_t>(std::clamp<int64_t>(count, 0, int64_t(list.size())));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// ---- Piece helpers ---------------------------------------------------------------------------

bool AsrManager::isPunctuationPiece(const std::string& piece) {
    // A bare boundary mark has an empty core and does not count as punctuation.
    const auto scalars = piecetext::scalars(coreOf(piece));
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), piecetext::isPunctuation);
}

// A boundary piece opens a word unless it is punctuation. The exception is a joiner with a plain
// piece after it, as when 'tis is split into a marked ' and tis.
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, size_t index) {
    if (index >= pieces.size() || !isBoundaryPiece(pieces[index])) return false;
    if (!isPunctuationPiece(pieces[index])) return true;
    const std::string bare = piecetext::trimming(removingAll(pieces[index], kBoundary), piecetext::isWhitespace);
    return isJoiner(bare) && isPlainWordPiece(pieces, index + 1);
}

// The first piece is taken untested, since its own boundary mark would end the walk at once. A
// start past the end gives the number of pieces.
size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, size_t start) {
    return extentFrom(pieces, std::min(start + 1, pieces.size()));
}

// Gives the form in which words are compared: boundary marks become spaces, curly apostrophes
// straight ones, letters lower case, and then spaces and punctuation are cut from both ends.
// "Don't," becomes "don't", and punctuation alone gives an empty text, which callers must not take
// for a match.
std::string AsrManager::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    joined = piecetext::lowercased(removingAll(removingAll(joined, kBoundary, " "), "\u2019", "'"));
    return piecetext::trimming(joined,
                               [](char32_t c) { return piecetext::isWhitespace(c) || piecetext::isPunctuation(c); });
}

// Each word carries the frame of its first piece. The shortest of the three bounds applies, so
// lists of unequal length are cut and not read past their end.
std::vector<AsrManager::Word> AsrManager::words(const std::vector<std::string>& pieces,
                                                const std::vector<int64_t>& timestamps, size_t upTo) {
    std::vector<Word> out;
    for (const auto& [start, end] : pieceWordRanges(pieces, std::min({pieces.size(), upTo, timestamps.size()})))
        out.push_back({wordCore(std::span(pieces).subspan(start, end - start)), timestamps[start]});
    return out;
}

// Skips leading continuation pieces and loose punctuation; the result is empty when no word
// starts.
std::vector<std::string> AsrManager::firstWordPieces(std::span<const std::string> pieces) {
    const std::vector<std::string> all(pieces.begin(), pieces.end());
    for (size_t i = 0; i < all.size(); ++i)
        if (startsWordPiece(all, i))
            return {all.begin() + static_cast<std::ptrdiff_t>(i),
                    all.begin() + static_cast<std::ptrdiff_t>(wordExtent(all, i))};
    return {};
}

// Goes by the boundary mark alone, so a marked punctuation piece at the end counts as the trailing
// start, unlike in startsWordPiece.
std::optional<size_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    for (size_t j = pieces.size(); j-- > 0;)
        if (isBoundaryPiece(pieces[j])) return j;
    return std::nullopt;
}

// The start is moved up to the stable floor even if that lies inside the word: with the last word
// at piece 7, a floor of 9 and ten pieces, it is 9. A floor at or past the end leaves nothing to
// decode again and gives no value.
std::optional<size_t> AsrManager::redecodeWordStart(const std::vector<std::string>& pieces, int64_t stableTokenFloor) {
    const auto j = trailingWordStartIndex(pieces);
    if (!j) return std::nullopt;
    const int64_t r = std::max<int64_t>(int64_t(*j), stableTokenFloor);
    if (r >= int64_t(pieces.size())) return std::nullopt;
    return size_t(r);
}

// Counts the tokens before the last boundary piece, as the word from there on may still grow with
// the next window. Without a boundary piece nothing is stable.
int64_t AsrManager::stableStreamingTokenCount(const std::vector<int>& tokens) const {
    const auto all = pieces(vocabulary()->pieces, tokens);
    for (size_t j = all.size(); j-- > 0;)
        if (isBoundaryPiece(all[j])) return int64_t(j);
    return 0;
}

std::string AsrManager::trailingWordText(const std::vector<int>& tokens) const {
    // Holding on to this result keeps the piece table alive while vocab refers to it.
    const auto shared = vocabulary();
    const auto& vocab = shared->pieces;
    const size_t start = trailingWordStartIndex(pieces(vocab, tokens)).value_or(0);
    return text(vocab, std::vector<int>(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end()));
}

// Plans a decode from the window's first frame that emits only from near the last word on. Without
// a start frame for that word, the latest known frame takes its place. The plan is empty when
// there is no request for it, no earlier token or no frame list.
AsrManager::RedecodePlan AsrManager::redecodePlan(bool redecode, const std::vector<int>& previousTokens,
                                                  const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                                  int64_t globalFrameOffset,
                                                  std::optional<int64_t> lastWordStartFrame) {
    if (!redecode || !previousTokenTimestamps || previousTokens.empty()) return {};
    int64_t f = 0;
    if (lastWordStartFrame)
        f = *lastWordStartFrame;
    else if (!previousTokenTimestamps->empty())
        f = *std::max_element(previousTokenTimestamps->begin(), previousTokenTimestamps->end());
    // Turns the stream's frame into one of this window and subtracts the margin: a word at frame
    // 130 with an offset of 100 gives 25. A word before the window gives 0.
    const __int128 emit = static_cast<__int128>(f) - globalFrameOffset - kEmitMarginFrames;
    const int64_t clamped = emit < 0 ? 0 : emit > INT64_MAX ? INT64_MAX : static_cast<int64_t>(emit);
    return {int64_t{0}, clamped};
}

// Counts the leading current tokens that only repeat the part of the last word below the stable
// floor. It is all or nothing: every token of that part must match in id and lie within the frame
// tolerance, otherwise the result is 0 and nothing is cut at this step.
int64_t AsrManager::reemittedStableWordHead(const std::vector<int>& previousTokens,
                                            const std::vector<int64_t>& previousTimestamps, int64_t wordStart,
                                            int64_t flooredStart, const std::vector<int>& currentTokens,
                                            const std::vector<int64_t>& currentTimestamps, int64_t frameTolerance) {
    if (wordStart < 0 || wordStart >= flooredStart) return 0;
    if (int64_t(previousTokens.size()) < flooredStart || previousTimestamps.size() != previousTokens.size()) return 0;
    if (currentTimestamps.size() != currentTokens.size()) return 0;
    const int64_t length = flooredStart - wordStart;
    if (int64_t(currentTokens.size()) < length) return 0;
    for (int64_t i = 0; i < length; ++i) {
        const size_t p = size_t(wordStart + i);
        if (currentTokens[size_t(i)] != previousTokens[p] ||
            !within(currentTimestamps[size_t(i)], previousTimestamps[p], frameTolerance))
            return 0;
    }
    return length;
}

// Decides how many trailing previous tokens and how many leading current tokens to drop where two
// windows meet. The index k moves over the current tokens, past repeated earlier words, then the
// repeated last word, then leftover repeats, and ends as the number to drop. Lists of unequal
// length, a start out of range or an empty window give a default decision.
AsrManager::SeamDecision AsrManager::reconcileFinalWindowSeam(
    const std::vector<int>& previousTokens, const std::vector<int64_t>& previousTimestamps, int64_t trailingWordStart,
    const std::vector<int>& currentTokens, const std::vector<int64_t>& currentTimestamps,
    const std::vector<std::string>& currentPieces, const std::vector<std::string>& previousPieces,
    const std::vector<std::string>& suppressedPieces, const std::vector<int64_t>& suppressedTimestamps,
    int64_t jitterFrames, int64_t frameTolerance) {
    const auto& P = previousTokens;
    const auto& PT = previousTimestamps;
    const auto& PP = previousPieces;
    const auto& C = currentTokens;
    const auto& CT = currentTimestamps;
    const auto& CP = currentPieces;
    const size_t nP = P.size();
    const size_t nC = C.size();
    if (trailingWordStart < 0 || trailingWordStart >= int64_t(nP) || PT.size() != nP || PP.size() != nP ||
        CT.size() != nC || CP.size() != nC || nC < 1)
        return {};
    const size_t W = size_t(trailingWordStart);
    const int64_t J = jitterFrames;
    const int64_t T = frameTolerance;
    const int64_t Tw = PT[W];
    const int64_t Tlast = PT[nP - 1];
    // A window that reaches no further than the previous tokens, give or take the jitter, may not
    // replace their last word.
    const bool contained = *std::max_element(CT.begin(), CT.end()) <= saturatingAdd(Tlast, J);

    // Leading pieces that continue a word whose start the window lacks. As k begins here and only
    // grows, they are always among the dropped tokens.
    const size_t h = extentFrom(CP, 0);
    // Each previous token stands for at most one current token: a word the window decodes again
    // next to its re-emission, a frame or two on, is the same word said again, which the previous
    // window had not reached.
    std::vector<bool> answered(nP, false);
    const auto prevWords = pieceWordRanges(PP, W);
    std::vector<std::string> prevCores;
    for (const auto& [start, end] : prevWords) prevCores.push_back(wordCore(std::span(PP).subspan(start, end - start)));
    auto isLoosePunctuation = [&](size_t k) { return isPunctuationPiece(CP[k]) && !startsWordPiece(CP, k); };

    size_t k = h;
    // Steps over whole words already present before the last previous word. It stops at the first
    // word with no unanswered counterpart, or one that starts later than the last word plus the
    // jitter.
    while (k < nC) {
        if (isLoosePunctuation(k) && CT[k] <= Tw) {
            ++k;
            continue;
        }
        if (!startsWordPiece(CP, k)) break;
        const size_t e = wordExtent(CP, k);
        const std::string core = wordCore(std::span(CP).subspan(k, e - k));
        if (CT[k] > saturatingAdd(Tw, J) || core.empty()) break;
        size_t seen = 0;
        while (seen < prevWords.size() && (answered[prevWords[seen].first] || prevCores[seen] != core ||
                                           !within(PT[prevWords[seen].first], CT[k], T)))
            ++seen;
        if (seen == prevWords.size()) break;
        std::fill(answered.begin() + std::ptrdiff_t(prevWords[seen].first),
                  answered.begin() + std::ptrdiff_t(prevWords[seen].second), true);
        k = e;
    }

    const std::string prevTail = wordCore(std::span(PP).subspan(W));
    const std::string curFirst = wordCore(firstWordPieces(std::span(CP).subspan(k)));
    std::optional<size_t> fw;
    for (size_t i = k; i < nC && !fw; ++i)
        if (startsWordPiece(CP, i)) fw = i;
    // The previous last word gives way only if the window reaches further and offers a different
    // word in time. On top of that, the new word must extend the old one, as transcribe extends
    // trans, or the window must start without a fragment, or its first token must precede the old
    // word.
    const bool dropPrevious = !contained && !curFirst.empty() && !prevTail.empty() && curFirst != prevTail && fw &&
                              CT[*fw] <= saturatingAdd(Tlast, J) &&
                              (curFirst.starts_with(prevTail) || h == 0 || CT[0] < Tw);
    const int64_t droppedPrevious = dropPrevious ? int64_t(nP - W) : 0;
    const size_t kept = dropPrevious ? W : nP;
    const int64_t lastKept = kept > 0 ? PT[kept - 1] : -1;

    if (!dropPrevious) {
        bool suppressedEcho = false;
        if (suppressedPieces.size() == suppressedTimestamps.size()) {
            // If the window decoded the last word but held it back, an emitted word with the same
            // text is a second utterance and has to stay.
            for (const Word& w : words(suppressedPieces, suppressedTimestamps, suppressedPieces.size()))
                suppressedEcho = suppressedEcho || (w.core == prevTail && within(w.frame, Tw, T));
        }
        if (!suppressedEcho && curFirst == prevTail && fw && within(CT[*fw], Tw, T)) {
            // The last word is now used up, so the sweep below cannot match a second utterance
            // against it.
            std::fill(answered.begin() + std::ptrdiff_t(W), answered.end(), true);
            k = wordExtent(CP, *fw);
            // Punctuation after the repeated word is dropped here only when the previous tokens
            // already end in punctuation; otherwise it may be new.
            if (isPunctuationPiece(PP[nP - 1]) && k < nC && isLoosePunctuation(k)) {
                ++k;
                while (k < nC && isLoosePunctuation(k)) ++k;
            }
            if (k == nC) return {droppedPrevious, int64_t(nC)};
        }
    }

    while (k < nC) {
        if (isLoosePunctuation(k) && CT[k] <= Tw) {
            ++k;
            continue;
        }
        if (CT[k] > saturatingAdd(lastKept, J)) break;
        // A unit is a whole word, or a single piece that starts none. It is dropped entirely or
        // not at all.
        const size_t e = startsWordPiece(CP, k) ? wordExtent(CP, k) : k + 1;
        if (kept == 0) break;
        // Matches are marked in a copy, so a unit that fails halfway leaves no previous token
        // wrongly answered.
        std::vector<bool> taken = answered;
        bool repeated = true;
        for (size_t j = k; j < e && repeated; ++j) {
            size_t i = 0;
            while (i < kept && (taken[i] || P[i] != C[j] || !within(PT[i], CT[j], T))) ++i;
            repeated = i < kept;
            if (repeated) taken[i] = true;
        }
        if (!repeated) break;
        answered = std::move(taken);
        k = e;
    }
    return {droppedPrevious, int64_t(k)};
}

// ---- Window transcription --------------------------------------------------------------------

AsrManager::ChunkResult AsrManager::transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                    const std::vector<int>& previousTokens,
                                                    const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                                    int64_t globalFrameOffset, bool isLastChunk,
                                                    std::optional<Language> language, int64_t stableTokenFloor,
                                                    std::stop_token stop) {
    // A longer window would be cut by the model's fixed input; refuse it before any model call.
    if (samples.size() > size_t(ASRConstants::maxModelSamples))
        throw ASRError::processingFailed("Chunk of " + std::to_string(samples.size()) +
                                         " samples exceeds the model window of " +
                                         std::to_string(ASRConstants::maxModelSamples) + " samples");
    // Only a window without earlier tokens is rounded up to a whole frame. The padding to the
    // model's size comes afterwards, so alignedLength still tells where the audio ends.
    auto [padded, alignedLength] = frameAlignedAudio(samples, previousTokens.empty());
    if (padded.size() < size_t(ASRConstants::maxModelSamples)) padded.resize(size_t(ASRConstants::maxModelSamples), 0);

    const auto shared = vocabulary();
    const auto& vocab = shared->pieces;
    const bool redecode = isLastChunk || !previousTokens.empty();
    std::vector<std::string> previousPieces;
    std::optional<size_t> idx;
    std::optional<int64_t> lastWordStartFrame;
    // Frames can be looked up by token index only when there is one per token. Otherwise idx stays
    // empty and the seam step is skipped.
    if (redecode && previousTokenTimestamps && previousTokenTimestamps->size() == previousTokens.size()) {
        previousPieces = pieces(vocab, previousTokens);
        idx = redecodeWordStart(previousPieces, stableTokenFloor);
        if (idx) lastWordStartFrame = (*previousTokenTimestamps)[*idx];
    }
    const RedecodePlan plan =
        redecodePlan(redecode, previousTokens, previousTokenTimestamps, globalFrameOffset, lastWordStartFrame);
    const bool planActive = !previousTokens.empty() && previousTokenTimestamps.has_value();
    // The window is decoded again from its start, so a state carried over from earlier audio would
    // not fit; it is replaced in the caller's variable.
    if (planActive) {
        const auto version = modelVersion();
        decoderState = TdtDecoderState::make(version == AsrModelVersion::tdtCtc110m ? 1 : 2);
    }

    // A global offset of 0 keeps the frames relative to this window. shifted() adds the real
    // offset wherever they meet previous frames, while the returned timestamps stay relative.
    auto [hypothesis, encoderLength] =
        executeMLInferenceWithTimings(padded, alignedLength, std::nullopt, decoderState, 0, isLastChunk, 0, language,
                                      plan.emitTokensAfterFrame, plan.initialTimeIndexOverride, stop);
    std::vector<int> tokens = hypothesis.tokenIds;
    std::vector<int64_t> frames = hypothesis.timestamps;
    std::vector<float> confidences = hypothesis.confidences;

    std::vector<int> previous = previousTokens;
    std::optional<std::vector<int64_t>> previousFrames = previousTokenTimestamps;
    int64_t droppedPrevious = 0;
    if (planActive && idx) {
        const size_t floored = *idx;
        const size_t wordStart = trailingWordStartIndex(previousPieces).value_or(floored);
        const int64_t head =
            reemittedStableWordHead(previousTokens, *previousTokenTimestamps, int64_t(wordStart), int64_t(floored),
                                    tokens, shifted(frames, globalFrameOffset), reemissionFrameTolerance);
        if (head > 0) {
            // The three lists run in parallel, one entry per token, and must be cut by the same
            // count.
            dropLeading(tokens, head);
            dropLeading(frames, head);
            dropLeading(confidences, head);
        }
        // Works on the lists as the head removal left them, so pieces and shifted frames are
        // computed afresh.
        const auto seam = reconcileFinalWindowSeam(
            previousTokens, *previousTokenTimestamps, int64_t(floored), tokens, shifted(frames, globalFrameOffset),
            pieces(vocab, tokens), previousPieces, pieces(vocab, hypothesis.suppressedTokenIds),
            shifted(hypothesis.suppressedTimestamps, globalFrameOffset), seamJitterFrames, reemissionFrameTolerance);
        if (seam.droppedCurrent > 0) {
            dropLeading(tokens, seam.droppedCurrent);
            dropLeading(frames, seam.droppedCurrent);
            dropLeading(confidences, seam.droppedCurrent);
        }
        // The seam has settled the tail, so the duplicate search compares only with the tokens
        // before it and cannot remove a newly decoded last word because of its old copy.
        previous.resize(floored);
        previousFrames->resize(floored);
        if (seam.droppedPrevious > 0 || seam.droppedCurrent > 0)
            logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPrevious) +
                          " trailing previous token(s), " + std::to_string(seam.droppedCurrent) +
                          " leading current token(s)");
        droppedPrevious = seam.droppedPrevious;
    }

    if (!previous.empty() && !tokens.empty()) {
        std::optional<std::vector<int64_t>> currentFrames;
        if (previousFrames) currentFrames = shifted(frames, globalFrameOffset);
        const auto deduplicated = removeDuplicateTokenSequence(
            config_, previous, tokens, kMaxOverlap, previousFrames, currentFrames,
            planActive ? reemissionFrameTolerance : kFrameTolerance, punctuationTokenIds(), logger_);
        tokens = deduplicated.deduped;
        // The search already returns the shortened tokens, so only frames and confidences are cut
        // here to keep the lists parallel.
        if (deduplicated.removedCount >= 1) {
            dropLeading(frames, deduplicated.removedCount);
            dropLeading(confidences, deduplicated.removedCount);
        }
    }

    ChunkResult result;
    result.tokens.assign(tokens.begin(), tokens.end());
    result.timestamps = std::move(frames);
    result.confidences = std::move(confidences);
    result.encoderSequenceLength = encoderLength;
    // Reported, not applied: previousTokens is const here, so the caller has to take these tokens
    // off its own list.
    result.droppedPreviousTokens = droppedPrevious;
    return result;
}

}  // namespace vocalith
