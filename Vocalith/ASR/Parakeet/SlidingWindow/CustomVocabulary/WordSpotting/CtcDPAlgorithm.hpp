#pragma once
// Keyword spotting over per-frame CTC log-probabilities: a Viterbi pass over the keyword's tokens
// with blanks between them, free to start and to end on any frame, scores every end frame; the
// keyword's occurrences are the peaks of those scores. Pure computation; never throws.
#include <span>
#include <vector>

namespace vocalith {

using CtcLogProbs = std::vector<std::vector<float>>;

struct CtcWordSpot {
    float score = 0;     // summed log-probabilities / number of non-wildcard tokens
    int startFrame = 0;  // the frame that enters the first token
    int endFrame = 0;    // the frame after the last one in a token state
    bool operator==(const CtcWordSpot&) const = default;
};

struct CtcDPAlgorithm {
    // Every good occurrence (peak score ≥ minScore, or the single best one when there is no peak),
    // merged where they overlap when `mergeOverlap`, ordered by start frame. A token id of -1 is a
    // wildcard for any one symbol; other ids outside a frame never match.
    static std::vector<CtcWordSpot> ctcWordSpotMultiple(const CtcLogProbs& logProbs, std::span<const int> keywordTokens,
                                                        float minScore, bool mergeOverlap, int blankId);
    // The best occurrence inside frames [searchStartFrame, searchEndFrame) (clamped), with absolute
    // frames; (-inf, lo, lo) when the range cannot hold the keyword.
    static CtcWordSpot ctcWordSpotConstrained(const CtcLogProbs& logProbs, std::span<const int> keywordTokens,
                                              int searchStartFrame, int searchEndFrame, int blankId);

    // The keyword aligned over exactly frames [startFrame, endFrame) (clamped): every frame in a token
    // or a blank, the first token entered at the start or after blanks, the last one left at the end
    // or followed by blanks. The summed log-probability / number of non-wildcard tokens; -inf when
    // the frames cannot hold the keyword.
    static float ctcForcedAlignmentScore(const CtcLogProbs& logProbs, std::span<const int> keywordTokens,
                                         int startFrame, int endFrame, int blankId);

private:
    friend struct CtcDPAlgorithmTestAccess;

    struct Terminal {
        std::vector<float> scores;
        std::vector<int> starts;
        std::vector<int> ends;
    };
    static Terminal terminalStates(std::span<const std::vector<float>> logProbs, std::span<const int> keywordTokens,
                                   int blankId);
    static int nonWildcardCount(std::span<const int> keywordTokens);
    // Sorted by start frame (stably); a report starting at or before the previous entry's end
    // folds into it.
    static std::vector<CtcWordSpot> mergeOverlapping(std::vector<CtcWordSpot> reports);
};

}  // namespace vocalith
