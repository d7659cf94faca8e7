/*
 * Scores how well a token sequence matches CTC log-probability frames and finds where it does, by
 * dynamic programming over the tokens with blanks between them. terminalStates lets a match start
 * at any frame and gives, for each number of frames consumed, the best score with its start and
 * end. ctcWordSpotMultiple picks the peaks of that curve and can merge overlapping ones, while
 * ctcWordSpotConstrained takes the best point inside a frame range. ctcForcedAlignmentScore has
 * its own recurrence, in which the sequence must account for the whole range. Scores are averaged
 * over the non-wildcard tokens.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vocalith {
namespace {

constexpr float NEG = -std::numeric_limits<float>::max();
// With the limit at half of NEG, a path that took a NEG emission still counts as impossible after
// ordinary log-probabilities are added.
constexpr float unreachable = NEG / 2;

enum class SymbolKind : uint8_t { token, blank, wildcard };

// id has a meaning only for a token; the other kinds carry 0.
struct Symbol {
    SymbolKind kind;
    int id;
};

// blank, s1, blank, s2, …, blank, sn, blank.
std::vector<Symbol> buildExpandedSequence(std::span<const int> tokens) {
    // Tokens {5, 9} give blank, 5, blank, 9, blank. Token j sits at index 2j + 1 and blanks at the
    // even indexes, which terminalStates relies on.
    std::vector<Symbol> sequence;
    sequence.reserve(2 * tokens.size() + 1);
    sequence.push_back({SymbolKind::blank, 0});
    for (const int token : tokens) {
        if (token == ContextBiasingConstants::wildcardTokenId)
            sequence.push_back({SymbolKind::wildcard, 0});
        else
            sequence.push_back({SymbolKind::token, token});
        sequence.push_back({SymbolKind::blank, 0});
    }
    return sequence;
}

// Tells whether a path may go straight from one token to the next without the blank between them.
// CTC collapses repeats, so {7, 7} needs that blank while {7, 9} does not; two wildcards in a row
// need it as well. A blank is never reached by a skip, since that would leave out a token.
bool skipAllowed(const Symbol& to, const Symbol& twoBack) {
    switch (to.kind) {
        case SymbolKind::token: return !(twoBack.kind == SymbolKind::token && twoBack.id == to.id);
        case SymbolKind::wildcard: return twoBack.kind != SymbolKind::wildcard;
        case SymbolKind::blank: return false;
    }
    return false;
}

// A wildcard takes any frame at no cost, and a blank id outside the row costs nothing either. A
// token id outside the row gets NEG, which rules out paths through it.
float emission(const Symbol& symbol, const std::vector<float>& row, int blankId) {
    const auto inRow = [&](int id) { return id >= 0 && static_cast<size_t>(id) < row.size(); };
    switch (symbol.kind) {
        case SymbolKind::blank: return inRow(blankId) ? row[static_cast<size_t>(blankId)] : 0.0f;
        case SymbolKind::wildcard: return 0.0f;
        case SymbolKind::token: return inRow(symbol.id) ? row[static_cast<size_t>(symbol.id)] : NEG;
    }
    return NEG;
}

}  // namespace

// Wildcards add 0 to a score, so counting them would pull the average towards zero: -4 over two
// tokens and a wildcard is -2, not -1.33.
int CtcDPAlgorithm::nonWildcardCount(std::span<const int> tokens) {
    return static_cast<int>(std::count_if(tokens.begin(), tokens.end(),
                                          [](int t) { return t != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPAlgorithm::Terminal CtcDPAlgorithm::terminalStates(std::span<const std::vector<float>> logProbs,
                                                        std::span<const int> tokens, int blankId) {
    // Index i of the result stands for i frames consumed, hence T + 1 entries. One frame can reach
    // at most one new token, so with n tokens no match ends before index n.
    const size_t T = logProbs.size();
    const size_t n = tokens.size();
    Terminal out{std::vector<float>(T + 1, n == 0 ? 0.0f : NEG), std::vector<int>(T + 1, 0),
                 std::vector<int>(T + 1, 0)};
    if (n == 0) return out;

    const std::vector<Symbol> sequence = buildExpandedSequence(tokens);
    const size_t S = sequence.size();
    std::vector<float> prevScore(S, NEG), curScore(S, NEG);
    std::vector<int> prevStart(S, 0), curStart(S, 0), prevEnd(S, 0), curEnd(S, 0);
    prevScore[0] = 0;

    // Emissions are gathered for a block of frames before the recurrence runs over it: the frames'
    // rows lie all over memory, and independent loads overlap where the recurrence's would not.
    // Column 0 is the blank, column 1 + j token j.
    constexpr size_t blockFrames = 256;
    const size_t columns = n + 1;
    std::vector<uint8_t> skips(S), blanks(S);
    std::vector<size_t> column(S);
    for (size_t k = 0; k < S; ++k) {
        skips[k] = k >= 2 && skipAllowed(sequence[k], sequence[k - 2]);
        blanks[k] = sequence[k].kind == SymbolKind::blank;
        // Token j is at k = 2j + 1, so k = 3, the second token, gives column 2.
        column[k] = blanks[k] ? 0 : (k + 1) / 2;
    }
    std::vector<float> emissions(blockFrames * columns);
    // Only the emissions are gathered per block; the prev vectors carry over, so 600 frames run as
    // 256, 256 and 88 with the result of a single pass.
    for (size_t blockStart = 0; blockStart < T; blockStart += blockFrames) {
        const size_t blockEnd = std::min(T, blockStart + blockFrames);
        for (size_t f = blockStart; f < blockEnd; ++f) {
            float* e = &emissions[(f - blockStart) * columns];
            const std::vector<float>& row = logProbs[f];
            e[0] = emission({SymbolKind::blank, 0}, row, blankId);
            for (size_t j = 0; j < n; ++j) e[1 + j] = emission(sequence[2 * j + 1], row, blankId);
        }
        for (size_t i = blockStart + 1; i <= blockEnd; ++i) {
            const float* e = &emissions[(i - 1 - blockStart) * columns];
            const int frame = static_cast<int>(i);
            // The leading blank is free at every frame, which lets a match start anywhere without
            // paying for the frames before it.
            curScore[0] = 0;
            curStart[0] = 0;
            curEnd[0] = 0;
            for (size_t k = 1; k < S; ++k) {
                const float stay = prevScore[k];
                const float advance = prevScore[k - 1];
                const float skip = skips[k] ? prevScore[k - 2] : NEG;
                size_t from;
                float chosen;
                // On equal scores staying beats advancing, and advancing beats skipping. The
                // choice matters beyond the score, because start and end are inherited from the
                // chosen state.
                if (stay >= advance) {
                    if (stay >= skip) {
                        from = k, chosen = stay;
                    } else {
                        from = k - 2, chosen = skip;
                    }
                } else if (advance >= skip) {
                    from = k - 1, chosen = advance;
                } else {
                    from = k - 2, chosen = skip;
                }
                // The negated test also catches a chosen NaN. Resetting to NEG keeps impossible
                // scores from sinking further with each frame.
                if (!(chosen > unreachable)) {
                    curScore[k] = NEG;
                    curStart[k] = 0;
                    curEnd[k] = 0;
                    continue;
                }
                curScore[k] = e[column[k]] + chosen;
                // A path leaves the free state only into state 1, and that frame's zero-based
                // index is its start. The end moves only on a token or wildcard, so trailing
                // blanks stay outside, and it is exclusive: a token matched in frame 4 alone has i
                // = 5, start 4 and end 5.
                curStart[k] = (from == 0 && k == 1) ? frame - 1 : prevStart[from];
                curEnd[k] = blanks[k] ? prevEnd[from] : frame;
            }
            const size_t lastSymbol = 2 * n - 1;
            const size_t trailing = 2 * n;
            // A match may end on its last token or on the blank after it; a tie goes to the token.
            const size_t winner = curScore[lastSymbol] >= curScore[trailing] ? lastSymbol : trailing;
            out.scores[i] = curScore[winner];
            out.starts[i] = curStart[winner];
            out.ends[i] = curEnd[winner];
            // Each frame rewrites the cur vectors in full, impossible states included, so values
            // left over from the swap are never read.
            prevScore.swap(curScore);
            prevStart.swap(curStart);
            prevEnd.swap(curEnd);
        }
    }
    return out;
}

std::vector<CtcWordSpot> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbs& logProbs, std::span<const int> tokens,
                                                             float minScore, bool mergeOverlap, int blankId) {
    const size_t n = tokens.size();
    const size_t T = logProbs.size();
    if (n == 0 || T == 0 || T < n) return {};
    const Terminal terminal = terminalStates(logProbs, tokens, blankId);
    // A sequence of wildcards alone would otherwise divide by zero.
    const float c = static_cast<float>(std::max(nonWildcardCount(tokens), 1));
    const auto s = [&](size_t t) { return terminal.scores[t] / c; };

    std::vector<CtcWordSpot> reports;
    for (size_t t = n; t <= T; ++t) {
        const float here = s(t);
        const float left = t > n ? s(t - 1) : NEG;
        const float right = t < T ? s(t + 1) : NEG;
        // The uneven comparisons report a plateau once, at its last frame: of -3, -2, -2, -4 only
        // the second -2 passes. NEG is used beyond either end, so the first and last points can be
        // peaks.
        if (left <= here && right < here && here >= minScore)
            reports.push_back({here, terminal.starts[t], terminal.ends[t]});
    }
    if (reports.empty()) {
        float best = NEG;
        size_t bestIndex = 0;
        for (size_t t = n; t <= T; ++t) {
            // The strict comparison keeps the earliest of equal scores, and bestIndex stays 0 when
            // none is above NEG.
            if (s(t) > best) {
                best = s(t);
                bestIndex = t;
            }
        }
        if (best >= minScore)
            reports.push_back(
                {best, bestIndex == 0 ? 0 : terminal.starts[bestIndex], bestIndex == 0 ? 0 : terminal.ends[bestIndex]});
    }
    if (!mergeOverlap) return reports;
    return mergeOverlapping(std::move(reports));
}

std::vector<CtcWordSpot> CtcDPAlgorithm::mergeOverlapping(std::vector<CtcWordSpot> reports) {
    // In order of start, a report can overlap only the last merged range, so one comparison for
    // each is enough.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const CtcWordSpot& a, const CtcWordSpot& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcWordSpot> merged;
    for (const CtcWordSpot& report : reports) {
        // endFrame is exclusive, so ranges that merely touch, such as 3 to 7 and 7 to 9, are
        // merged too.
        if (!merged.empty() && report.startFrame <= merged.back().endFrame) {
            CtcWordSpot& last = merged.back();
            // The better report brings its start, while the end is the later of the two: score -2
            // over 3 to 10 and score -1 over 5 to 8 give -1 over 5 to 10. This must come before
            // the score is raised, or the test would never hold.
            if (report.score > last.score) last.startFrame = report.startFrame;
            last.score = std::max(last.score, report.score);
            last.endFrame = std::max(last.endFrame, report.endFrame);
        } else {
            merged.push_back(report);
        }
    }
    return merged;
}

CtcWordSpot CtcDPAlgorithm::ctcWordSpotConstrained(const CtcLogProbs& logProbs, std::span<const int> tokens,
                                                   int searchStartFrame, int searchEndFrame, int blankId) {
    const int T = static_cast<int>(std::min<size_t>(logProbs.size(), std::numeric_limits<int>::max()));
    const int lo = std::max(0, searchStartFrame);
    const int hi = std::min(T, searchEndFrame);
    const size_t n = tokens.size();
    // lo >= hi is tested before the cast, which would turn a negative length into a huge one. A
    // range with fewer frames than tokens cannot hold a match.
    if (n == 0 || lo >= hi || static_cast<size_t>(hi - lo) < n)
        return {-std::numeric_limits<float>::infinity(), lo, lo};
    const std::span<const std::vector<float>> slice(logProbs.data() + lo, static_cast<size_t>(hi - lo));
    const Terminal terminal = terminalStates(slice, tokens, blankId);
    size_t best = 0;
    float bestScore = NEG;
    for (size_t t = n; t <= slice.size(); ++t) {
        if (terminal.scores[t] > bestScore) {
            bestScore = terminal.scores[t];
            best = t;
        }
    }
    const int count = nonWildcardCount(tokens);
    // When nothing in the slice is reachable, best stays 0 and the score is NEG over the count:
    // hugely negative yet finite, unlike the early return.
    const float score = count > 0 ? terminal.scores[best] / static_cast<float>(count) : terminal.scores[best];
    // The frames found count from the slice's start: with lo at 100, 4 and 9 become 104 and 109.
    return {score, lo + terminal.starts[best], lo + terminal.ends[best]};
}

float CtcDPAlgorithm::ctcForcedAlignmentScore(const CtcLogProbs& logProbs, std::span<const int> tokens, int startFrame,
                                              int endFrame, int blankId) {
    constexpr float impossible = -std::numeric_limits<float>::infinity();
    const int T = static_cast<int>(std::min<size_t>(logProbs.size(), std::numeric_limits<int>::max()));
    const int lo = std::max(0, startFrame);
    const int hi = std::min(T, endFrame);
    const size_t n = tokens.size();
    if (n == 0 || lo >= hi || static_cast<size_t>(hi - lo) < n) return impossible;
    const std::vector<Symbol> sequence = buildExpandedSequence(tokens);
    const size_t S = sequence.size();
    std::vector<float> previous(S, NEG), current(S, NEG);
    const auto& first = logProbs[static_cast<size_t>(lo)];
    // The first frame can hold only the leading blank or the first token; the other states stay
    // impossible.
    previous[0] = emission(sequence[0], first, blankId);
    previous[1] = emission(sequence[1], first, blankId);
    for (int f = lo + 1; f < hi; ++f) {
        const auto& row = logProbs[static_cast<size_t>(f)];
        for (size_t k = 0; k < S; ++k) {
            // State 0 has no other move than staying, and here it pays the blank's log-probability
            // for each frame, unlike the free start in terminalStates.
            float best = previous[k];
            if (k >= 1) best = std::max(best, previous[k - 1]);
            if (k >= 2 && skipAllowed(sequence[k], sequence[k - 2])) best = std::max(best, previous[k - 2]);
            current[k] = best > unreachable ? best + emission(sequence[k], row, blankId) : NEG;
        }
        previous.swap(current);
    }
    // The last frame must hold the final token or the blank after it. With at least one token S is
    // 3 or more, so both indexes exist.
    const float total = std::max(previous[S - 1], previous[S - 2]);
    if (!(total > unreachable)) return impossible;
    const int count = nonWildcardCount(tokens);
    // The total covers each frame of the range but is divided by tokens: one token whose path
    // scores -0.5, -0.2 and -0.3 over three frames gives -1.0.
    return count > 0 ? total / static_cast<float>(count) : total;
}

}  // namespace vocalith
