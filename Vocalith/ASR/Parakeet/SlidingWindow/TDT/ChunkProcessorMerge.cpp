// Joining the token lists of overlapping windows so that each stretch of speech appears once, cut
// at word boundaries, and collapsing a word repeated across a seam in two case variants.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/PieceText.hpp"
#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace vocalith {
namespace {

// mergeChunks joins two neighbouring token lists by the first method that fits: plain
// concatenation when they do not overlap in time, alignment on tokens shared in the overlap, or a
// cut at the middle of the overlap. Alignment prefers one contiguous run of matches and falls back
// to a longest common subsequence; both go to mergeUsingMatches, which takes the left list up to
// the first match and the right list after the last. The id sets derived from the vocabulary are
// handed in as arguments and decide where a cut may fall and which ids count as equal.
// collapseSeamWordDuplicates is a separate step that compares words by text instead of by token
// id.
constexpr double kFrameSeconds = 0.08;
// Six frames are 0.48 s. A matched token at least this far into the right window's decoded range
// takes its timing from that window.
constexpr int64_t kRightTimingFrames = 6;
constexpr std::string_view kMergeWordBoundary = "\u2581";

using SafeSet = std::optional<std::set<int64_t>>;

bool beginsWord(const std::string& piece) { return piece.starts_with(kMergeWordBoundary) || piece.starts_with(' '); }

bool inSet(const std::set<int64_t>& set, int64_t id) { return set.contains(id); }

std::string pieceOf(const ChunkProcessor::Vocabulary& vocabulary, int64_t id) {
    // The vocabulary is looked up by int, so a wider id is rejected before the cast could turn it
    // into some other valid key. Unknown ids give an empty piece.
    if (id < INT32_MIN || id > INT32_MAX) return {};
    auto it = vocabulary.find(int(id));
    return it == vocabulary.end() ? std::string() : it->second;
}

}  // namespace

// An empty piece also answers true, because the loop finds nothing to object to. Callers for which
// that matters test for emptiness first.
bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
    for (char32_t c : piecetext::scalars(piece))
        if (!piecetext::isPunctuation(c) && !piecetext::isSymbol(c)) return false;
    return true;
}

std::optional<std::set<int64_t>> ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    // No vocabulary means nothing is known about word boundaries, which callers treat differently
    // from an empty set, where the vocabulary is known but holds no suitable piece.
    if (vocabulary.empty()) return std::nullopt;
    std::set<int64_t> safe;
    for (const auto& [id, piece] : vocabulary)
        if (!piece.empty() && (beginsWord(piece) || isSpliceSafePiece(piece))) safe.insert(id);
    return safe;
}

std::optional<std::unordered_map<int64_t, int64_t>> ChunkProcessor::caseVariantCanonicalIds(
    const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Pieces that become equal when lowercased share one group, and the lowercased text is the
    // key.
    std::map<std::string, std::vector<int64_t>> groups;
    for (const auto& [id, piece] : vocabulary) groups[piecetext::lowercased(piece)].push_back(id);
    std::unordered_map<int64_t, int64_t> canonical;
    for (auto& [key, ids] : groups) {
        // A piece without a case variant gets no entry, so a missing id in the result means that
        // only the same id can match it.
        if (ids.size() < 2) continue;
        // Sorting makes the choice independent of the order in which the vocabulary is walked.
        // With ids 5 "The" and 9 "the", the key is "the" and both map to 9; if no piece equals the
        // key, the smallest id stands for the group.
        std::sort(ids.begin(), ids.end());
        // Several ids with the key itself as piece: the smallest of them.
        int64_t chosen = ids.front();
        for (int64_t id : ids)
            if (pieceOf(vocabulary, id) == key) {
                chosen = id;
                break;
            }
        for (int64_t id : ids) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

std::optional<size_t> ChunkProcessor::wordInitialIndex(const Tokens& in, size_t endingAt,
                                                       const std::set<int64_t>& safeIds) {
    if (in.empty()) return std::nullopt;
    // An index past the end is clamped to the last token. The counter starts one too high and is
    // lowered in the test, so index 0 is still examined and the unsigned value does not wrap
    // inside the body.
    for (size_t i = std::min(endingAt, in.size() - 1) + 1; i-- > 0;)
        if (inSet(safeIds, in[i].token)) return i;
    return std::nullopt;
}

// Cuts the list back to just before its last splice-safe token. On false the list is unchanged,
// either because there is no set or because no token is in it.
bool ChunkProcessor::popSeamWord(Tokens& from, const SafeSet& safeIds) {
    if (!safeIds) return false;
    for (size_t i = from.size(); i-- > 0;)
        if (inSet(*safeIds, from[i].token)) {
            from.erase(from.begin() + std::ptrdiff_t(i), from.end());
            return true;
        }
    return false;
}

ChunkProcessor::Tokens ChunkProcessor::mergeChunks(const Tokens& left, const Tokens& right, const SafeSet& safe,
                                                   const std::optional<std::unordered_map<int64_t, int64_t>>& variants,
                                                   const std::optional<SeamWindows>& seam) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // The last token is counted as one frame long; its stored duration plays no part here. A left
    // list ending at frame 99 and a right list starting at frame 100 both give 8.0 s and are
    // simply concatenated.
    const double leftEnd = double(left.back().timestamp + 1) * kFrameSeconds;
    const double rightStart = double(right.front().timestamp) * kFrameSeconds;
    if (leftEnd <= rightStart) {
        Tokens out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }
    const double ov = overlapSeconds;
    // Each entry keeps its index in the full list, since the matches found below are positions in
    // these shorter lists and have to be translated back.
    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (size_t i = 0; i < left.size(); ++i) {
        const double start = double(left[i].timestamp) * kFrameSeconds;
        const double end = double(left[i].timestamp + 1) * kFrameSeconds;
        // The overlap zone is widened by the configured overlap on both sides, so tokens whose
        // timing differs between the two windows still get a chance to match.
        if (end > rightStart - ov) overlapLeft.push_back({int64_t(i), left[i], start, end});
    }
    for (size_t i = 0; i < right.size(); ++i) {
        const double start = double(right[i].timestamp) * kFrameSeconds;
        const double end = double(right[i].timestamp + 1) * kFrameSeconds;
        if (start < leftEnd + ov) overlapRight.push_back({int64_t(i), right[i], start, end});
    }
    // With fewer than two tokens on a side, a match would say too little about the alignment, so
    // time alone decides.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEnd, rightStart, kFrameSeconds, safe);

    const bool useVariants = variants && !variants->empty();
    // Tokens match when their ids or canonical ids agree and their starts differ by less than half
    // the overlap. With an overlap of 2.0 s the limit is 1.0 s, so 12 frames (0.96 s) pass and 13
    // (1.04 s) do not. The time limit keeps a common word from matching a later use of itself.
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        bool same = a.token.token == b.token.token;
        if (!same && useVariants) {
            auto x = variants->find(a.token.token);
            auto y = variants->find(b.token.token);
            same = x != variants->end() && y != variants->end() && x->second == y->second;
        }
        return same && std::abs(a.start - b.start) < ov / 2;
    };

    std::vector<std::pair<size_t, size_t>> best;
    for (size_t i = 0; i < overlapLeft.size(); ++i)
        for (size_t k = 0; k < overlapRight.size(); ++k) {
            if (!matches(overlapLeft[i], overlapRight[k])) continue;
            size_t l = 0;
            while (i + l < overlapLeft.size() && k + l < overlapRight.size() &&
                   matches(overlapLeft[i + l], overlapRight[k + l]))
                ++l;
            // Only a strictly longer run replaces the current one, so among runs of equal length
            // the earliest in the left list wins.
            if (l > best.size()) {
                best.clear();
                for (size_t m = 0; m < l; ++m) best.emplace_back(i + m, k + m);
            }
        }
    // The run must cover at least half of the left overlap, rounded down: with 7 tokens, 3 in a
    // row are enough. A shorter run could be chance, and the subsequence search gets its turn.
    if (best.size() >= overlapLeft.size() / 2 && !best.empty())
        return mergeUsingMatches(best, overlapLeft, overlapRight, left, right, safe, seam);

    // Pairs from the subsequence search may have unmatched tokens between them, which
    // mergeUsingMatches fills from one side or the other.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (const SequenceMatch& m : SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches))
        pairs.emplace_back(size_t(m.leftStartIndex), size_t(m.rightStartIndex));
    if (pairs.empty()) return mergeByMidpoint(left, right, leftEnd, rightStart, kFrameSeconds, safe);
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, safe, seam);
}

ChunkProcessor::Tokens ChunkProcessor::mergeByMidpoint(const Tokens& left, const Tokens& right, double leftEndTime,
                                                       double rightStartTime, double frameDuration,
                                                       const SafeSet& safe) const {
    // With the left list ending at 10.0 s and the right one starting at 8.0 s the cut is at 9.0 s:
    // left tokens starting before it and right tokens starting at or after it are kept.
    const double mid = (leftEndTime + rightStartTime) / 2;
    const auto firstAtOrAfter = [&](const Tokens& list) {
        size_t i = 0;
        while (i < list.size() && double(list[i].timestamp) * frameDuration < mid) ++i;
        return i;
    };
    size_t i = firstAtOrAfter(left);
    size_t n = firstAtOrAfter(right);
    if (safe) {
        // The left cut moves later, so the last word kept is completed. If no splice-safe token
        // follows, the whole left list stays. A cut at 0 is not moved, as no word has been begun.
        if (i > 0 && i < left.size()) {
            while (i < left.size() && !inSet(*safe, left[i].token)) ++i;
        }
        // The right cut also moves later, past the rest of a word whose beginning was cut off.
        // When no splice-safe token follows, the cut by time stands, so that the right list is not
        // lost altogether.
        size_t m = n;
        while (m < right.size() && !inSet(*safe, right[m].token)) ++m;
        if (m < right.size()) n = m;
    }
    Tokens out(left.begin(), left.begin() + std::ptrdiff_t(i));
    out.insert(out.end(), right.begin() + std::ptrdiff_t(n), right.end());
    return out;
}

// Needs at least one match, since the first and last are used unconditionally, and each pair holds
// positions in overlapLeft and overlapRight, not in the full lists.
ChunkProcessor::Tokens ChunkProcessor::mergeUsingMatches(const std::vector<std::pair<size_t, size_t>>& matches,
                                                         const std::vector<IndexedToken>& overlapLeft,
                                                         const std::vector<IndexedToken>& overlapRight,
                                                         const Tokens& left, const Tokens& right, const SafeSet& safe,
                                                         const std::optional<SeamWindows>& seam) const {
    std::vector<size_t> li, ri;
    for (const auto& [a, b] : matches) {
        li.push_back(size_t(overlapLeft[a].index));
        ri.push_back(size_t(overlapRight[b].index));
    }
    std::vector<TokenRecord> matched;
    for (size_t m = 0; m < matches.size(); ++m) {
        // Id and confidence come from the left token in every case; only timestamp and duration
        // may be replaced by the right window's.
        TokenRecord record = left[li[m]];
        if (seam) {
            const TokenRecord& r = right[ri[m]];
            // dR is how far the token lies from the right window's decode start, dL how far from
            // the left window's end. With dR 4 and dL 10 the left timing stays; with dR 4 and dL
            // 3, or with dR 6 and more, the right timing is used.
            const int64_t dR = r.timestamp - seam->right.decodeStart;
            const int64_t dL = seam->left.end - left[li[m]].timestamp;
            if (dR >= kRightTimingFrames || dL < dR) {
                record.timestamp = r.timestamp;
                record.duration = r.duration;
            }
        }
        matched.push_back(record);
    }
    // Everything in the left list before the first match is kept as it is.
    Tokens out(left.begin(), left.begin() + std::ptrdiff_t(li[0]));
    for (size_t m = 0; m < matches.size(); ++m) {
        out.push_back(matched[m]);
        if (m + 1 == matches.size()) break;
        const auto slice = [](const Tokens& list, size_t from, size_t to) {
            return from < to ? Tokens(list.begin() + std::ptrdiff_t(from), list.begin() + std::ptrdiff_t(to))
                             : Tokens{};
        };
        const Tokens gapL = slice(left, li[m] + 1, li[m + 1]);
        const Tokens gapR = slice(right, ri[m] + 1, ri[m + 1]);
        // Between two matches the side with more tokens wins, and a tie goes to the left. Taking
        // one side whole avoids mixing two readings of the same sound.
        const bool takeRight = gapR.size() > gapL.size();
        Tokens taken = takeRight ? gapR : gapL;
        if (seam) {
            // Left tokens move along with the match before them. If that match went from frame 100
            // to 102, a left token at 103 becomes 105, or 104 if the next match is at 104. Right
            // tokens start from their own timestamps.
            const int64_t shift = takeRight ? 0 : matched[m].timestamp - left[li[m]].timestamp;
            // Clamped between this match and the next one.
            for (TokenRecord& t : taken)
                t.timestamp = std::min(matched[m + 1].timestamp, std::max(matched[m].timestamp, t.timestamp + shift));
        }
        out.insert(out.end(), taken.begin(), taken.end());
    }
    const size_t h = ri.back();
    const size_t t = h + 1;
    if (t >= right.size()) return out;
    // The next right token opens a word or is punctuation, or no set is available to tell, so the
    // right list can continue directly after the last match.
    if (!safe || inSet(*safe, right[t].token)) {
        out.insert(out.end(), right.begin() + std::ptrdiff_t(t), right.end());
        return out;
    }
    // The seam falls inside a word, so the right window's whole copy is tried. If out ends in
    // "trans" and the right list has "trans" and "lation", "trans" is popped and both right tokens
    // are appended.
    const std::optional<size_t> w = wordInitialIndex(right, h, *safe);
    if (w) {
        // Works on a copy, because out is still needed unchanged by the fallback when no word can
        // be popped.
        Tokens popped = out;
        if (popSeamWord(popped, safe)) {
            popped.insert(popped.end(), right.begin() + std::ptrdiff_t(*w), right.end());
            return popped;
        }
    }
    // Fallback: the word is finished with the left list's own remaining tokens, and the right list
    // then resumes at its next splice-safe token, skipping its rest of the same word.
    for (size_t j = li.back() + 1; j < left.size() && !inSet(*safe, left[j].token); ++j) out.push_back(left[j]);
    size_t from = t;
    while (from < right.size() && !inSet(*safe, right[from].token)) ++from;
    // With no later word start in the right list, all tokens after the last match are taken
    // instead of dropping them.
    if (from >= right.size()) from = t;
    out.insert(out.end(), right.begin() + std::ptrdiff_t(from), right.end());
    return out;
}

ChunkProcessor::Tokens ChunkProcessor::collapseSeamWordDuplicates(const Tokens& tokens,
                                                                  const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const double gap = std::round(overlapSeconds / kFrameSeconds);
    // The overlap in frames limits how far apart two copies may start; 2.0 s gives 25. Infinite,
    // NaN or huge values become 0, because converting them to an integer would be undefined.
    const int64_t maxGap = std::isfinite(gap) && std::abs(gap) < 9.0e18 ? int64_t(gap) : 0;
    struct Word {
        Tokens tokens;
        std::string core;
        int64_t startTimestamp = 0;
        bool endsSentence = false;
        std::string text;
    };
    std::vector<Word> words;
    for (const TokenRecord& record : tokens) {
        const std::string piece = pieceOf(vocabulary, record.token);
        // The first token opens a word even without a boundary marker, so words.back() is valid
        // below. An unknown id has an empty piece and joins the current word.
        if (words.empty() || beginsWord(piece)) words.push_back({{}, {}, record.timestamp, false, {}});
        words.back().tokens.push_back(record);
        std::string_view part = piece;
        if (part.starts_with(kMergeWordBoundary))
            part.remove_prefix(kMergeWordBoundary.size());
        else if (part.starts_with(' '))
            part.remove_prefix(1);
        words.back().text += part;
    }
    for (Word& word : words) {
        // Removing surrounding punctuation lets "Hello," and "hello" compare as the same word. The
        // sentence-end test below uses the untrimmed text, where the mark is still present.
        word.core = piecetext::trimming(
            word.text, [](char32_t c) { return piecetext::isPunctuation(c) || piecetext::isWhitespace(c); });
        const auto all = piecetext::scalars(word.text);
        word.endsSentence =
            !all.empty() && (all.back() == U'.' || all.back() == U'?' || all.back() == U'!' || all.back() == U':');
    }
    std::vector<bool> keep(words.size(), true);
    // Index of the last word still kept, which is the one the next word is compared with.
    std::optional<size_t> p;
    for (size_t c = 0; c < words.size(); ++c) {
        bool duplicate = false;
        if (p) {
            const Word& a = words[*p];
            const Word& b = words[c];
            const std::string lowerB = piecetext::lowercased(b.core);
            const auto first = piecetext::scalars(b.core);
            // Only copies that differ in case count, so an intended "very very" survives. A
            // capital after a finished sentence, as in "so. So", is a new word and survives too.
            duplicate = !a.core.empty() && !b.core.empty() && a.core != b.core &&
                        piecetext::lowercased(a.core) == lowerB && !first.empty() &&
                        piecetext::isLetter(first.front()) && !a.endsSentence &&
                        b.startTimestamp - a.startTimestamp <= maxGap;
            if (duplicate) {
                // The lowercase copy survives if there is one: both "hello Hello" and "Hello
                // hello" leave "hello". For "HELLO Hello" the first is kept.
                if (b.core != lowerB) {
                    keep[c] = false;
                } else {
                    keep[*p] = false;
                    // The survivor becomes the reference, so a third copy is compared with a word
                    // that is still in the list.
                    p = c;
                }
            }
        }
        if (!duplicate) p = c;
    }
    Tokens out;
    for (size_t i = 0; i < words.size(); ++i)
        if (keep[i]) out.insert(out.end(), words[i].tokens.begin(), words[i].tokens.end());
    return out;
}

}  // namespace vocalith
