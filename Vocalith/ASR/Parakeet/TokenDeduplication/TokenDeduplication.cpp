/*
 * Removes from the start of one token list what repeats the end of the list before it. A doubled
 * punctuation token goes first, then an exact overlap of end and start is looked for, and only if
 * there is none a looser search near the boundary. Both searches compare ids paired with
 * timestamps, and the count returned covers each token dropped from the front of the caller's
 * list.
 */
#include "Vocalith/ASR/Parakeet/TokenDeduplication/TokenDeduplication.hpp"

#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <cstdlib>
#include <string>

namespace vocalith {
namespace {

struct TimedToken {
    int id = 0;
    int64_t timestamp = -1;  // -1: unknown
};

// Timestamps are used for the whole list or not at all: a missing list or one of another length
// marks each token as unknown, and the matcher then goes by id alone.
std::vector<TimedToken> timed(const std::vector<int>& ids, const std::vector<int64_t>* timestamps) {
    const bool known = timestamps && timestamps->size() == ids.size();
    std::vector<TimedToken> tokens;
    tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) tokens.push_back({ids[i], known ? (*timestamps)[i] : -1});
    return tokens;
}

bool withinTolerance(int64_t a, int64_t b, int64_t tolerance) {
    // Both are known, hence not negative: the difference cannot overflow.
    const int64_t difference = a > b ? a - b : b - a;
    return difference <= tolerance;
}

}  // namespace

DeduplicatedTokens removeDuplicateTokenSequence(const ASRConfig& config, const std::vector<int>& previous,
                                                const std::vector<int>& current, int maxOverlap,
                                                const std::optional<std::vector<int64_t>>& previousTimestamps,
                                                const std::optional<std::vector<int64_t>>& currentTimestamps,
                                                int64_t frameTolerance,
                                                const std::optional<std::set<int>>& punctuationTokens,
                                                const AppLogger& logger) {
    static const std::set<int> defaults(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end());
    const std::set<int>& punctuation = punctuationTokens ? *punctuationTokens : defaults;

    // Works on copies, so the caller's lists stay as they were and removedCount can be applied to
    // them afterwards.
    std::vector<int> remaining = current;
    std::optional<std::vector<int64_t>> remainingTimestamps = currentTimestamps;
    int repeatedMark = 0;
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        punctuation.contains(current.front())) {
        remaining.erase(remaining.begin());
        // The timestamps lose their first entry together with the ids; otherwise the lengths would
        // differ and timed() would discard all of them.
        if (remainingTimestamps && !remainingTimestamps->empty())
            remainingTimestamps->erase(remainingTimestamps->begin());
        repeatedMark = 1;
    }

    const auto left = timed(previous, previousTimestamps ? &*previousTimestamps : nullptr);
    const auto right = timed(remaining, remainingTimestamps ? &*remainingTimestamps : nullptr);
    const auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        return withinTolerance(a.timestamp, b.timestamp, frameTolerance);
    };

    if (auto match = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matcher)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        // With previous {1, 2, 3}, remaining {2, 3, 4} and unknown timestamps the length is 2 and
        // {4} is left. The match is counted in `remaining`, so repeatedMark is added to count from
        // the start of `current`.
        return {std::vector<int>(remaining.begin() + match->length, remaining.end()), match->length + repeatedMark};
    }
    const int bound = config.tdtConfig.boundarySearchFrames;
    const int searchLength = std::min(static_cast<int>(previous.size()), 15);
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(left, right, searchLength, bound, matcher)) {
        // Tokens in front of the match go too: a match of length 3 at index 1 removes 4 tokens.
        const int removed = match->rightStartIndex + match->length;
        logger.debug("Found duplicate sequence length=" + std::to_string(match->length) + " at currStart=" +
                     std::to_string(match->rightStartIndex) + " (boundarySearch=" + std::to_string(bound) + ")");
        return {std::vector<int>(remaining.begin() + removed, remaining.end()), removed + repeatedMark};
    }
    return {std::move(remaining), repeatedMark};
}

}  // namespace vocalith
