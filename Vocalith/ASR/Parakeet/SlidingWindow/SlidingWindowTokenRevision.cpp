/*
 * Builds token revisions and refuses any that do not continue the job's last one. A cursor starts
 * with fresh, and each next call compares the proposed counts and audio ranges with the cursor,
 * checks the tokens, then builds the update and advances. A terminal revision ends the job: every
 * later call throws.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.hpp"

#include "platform/host/Random.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

std::string SlidingWindowTokenStreamErrorCases::describe(const Payload& payload) {
    // The order must match the alternatives of Payload, because the variant's index picks the
    // name: InvalidLineage is index 3 and gives "invalidLineage".
    static constexpr const char* names[] = {"multipleSubscribers", "unavailableJob", "invalidNativeUpdate",
                                            "invalidLineage"};
    return names[payload.index()];
}

SlidingWindowTokenCursor SlidingWindowTokenCursor::fresh() {
    SlidingWindowTokenCursor cursor;
    cursor.jobID = platform::uuidString();
    return cursor;
}

namespace {

bool tokensAreValid(const std::vector<TokenTiming>& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        const TokenTiming& token = tokens[i];
        // Needed for infinity, which would pass the ordering test below as an end time.
        if (!std::isfinite(token.startTime) || !std::isfinite(token.endTime)) return false;
        if (!(token.startTime >= 0 && token.startTime <= token.endTime)) return false;
        // Written as a negated range test so that NaN, which fails every comparison, is rejected
        // too.
        if (!(token.confidence >= 0.0f && token.confidence <= 1.0f)) return false;
        // Only start times must not go backwards; equal starts and overlapping tokens are
        // accepted.
        if (i > 0 && token.startTime < tokens[i - 1].startTime) return false;
    }
    return true;
}

}  // namespace

SlidingWindowTokenUpdate SlidingWindowTokenCursor::next(std::vector<TokenTiming> tokens, int64_t previous,
                                                        int64_t retained, int64_t newStable, SampleRange newWindow,
                                                        SampleRange newCenter, bool terminal, bool isConfirmed) {
    const auto invalid = [] { return SlidingWindowTokenStreamError::invalidLineage(); };
    if (isTerminal) throw invalid();
    const auto tokenCount = static_cast<int64_t>(tokens.size());
    // The total after this revision: with 10 published, 8 retained and 5 new tokens it is 8 + 5 =
    // 13.
    int64_t resulting = 0;
    if (__builtin_add_overflow(retained, tokenCount, &resulting) || ordinal == std::numeric_limits<int64_t>::max())
        throw invalid();
    if (previous != count) throw invalid();
    // Final tokens may not be replaced: with 6 stable and 10 published, retained must be from 6 to
    // 10.
    if (!(stable <= retained && retained <= previous)) throw invalid();
    if (newStable < stable) throw invalid();
    if (newStable > resulting) throw invalid();
    // The last revision must make every token final, so a total of 13 needs a stable count of 13.
    if (terminal && newStable != resulting) throw invalid();
    if (!(newWindow.lower >= 0 && newWindow.lower <= newCenter.lower && newCenter.upper <= newWindow.upper))
        throw invalid();
    // Neither end of the centre may move back, though both may stay put.
    if (newCenter.lower < center.lower || newCenter.upper < center.upper) throw invalid();
    if (!tokensAreValid(tokens)) throw invalid();

    // Built before the cursor changes, so a failed allocation here also leaves it untouched. A
    // fresh job's first revision has ordinal 1.
    SlidingWindowTokenUpdate update{std::move(tokens),
                                    {jobID, ordinal + 1, previous, retained, newStable, newWindow, newCenter, terminal},
                                    isConfirmed};
    ordinal += 1;
    count = resulting;
    stable = newStable;
    isTerminal = terminal;
    window = newWindow;
    center = newCenter;
    return update;
}

}  // namespace vocalith
