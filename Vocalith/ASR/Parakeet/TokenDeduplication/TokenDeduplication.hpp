#pragma once
// Removal of the tokens a window repeats from the window before it.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ASRConfig.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace vocalith {

struct DeduplicatedTokens {
    std::vector<int> deduped;
    int removedCount = 0;  // leading entries the caller drops from its parallel lists of `current`

    bool operator==(const DeduplicatedTokens&) const = default;
};

// Drops a repeated sentence mark (a punctuation id ending `previous` and starting `current`), then
// the longest end of `previous` that `current` begins with (2 to maxOverlap tokens), or else a
// stretch of the last 15 tokens of `previous` found within the first
// config.tdtConfig.boundarySearchFrames positions of `current`, together with the tokens before
// it. Tokens match by id and, when both timestamps are known (not negative), by timestamps at most
// frameTolerance apart; a timestamp list of the wrong length counts as unknown.
// `punctuationTokens` defaults to {7883, 7956, 8020}.
DeduplicatedTokens removeDuplicateTokenSequence(const ASRConfig& config, const std::vector<int>& previous,
                                                const std::vector<int>& current, int maxOverlap,
                                                const std::optional<std::vector<int64_t>>& previousTimestamps,
                                                const std::optional<std::vector<int64_t>>& currentTimestamps,
                                                int64_t frameTolerance,
                                                const std::optional<std::set<int>>& punctuationTokens,
                                                const AppLogger& logger);

}  // namespace vocalith
