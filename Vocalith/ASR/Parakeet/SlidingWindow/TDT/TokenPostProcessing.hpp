#pragma once
// What the engine makes of decoded tokens: a pass's confidence, token time spans in seconds, and
// token lists without unknown pieces. Lists are parallel, in decoder order; timestamps and
// durations are in encoder frames of 0.08 s.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

// 0.1 for an empty text; 0.5 (with a warning) when the confidences are missing or do not match
// the token count; else their mean in 32-bit arithmetic, limited to [0.1, 1.0].
float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger);

// The emission delay D in frames: "TDT_EMISSION_DELAY_FRAMES" read at this call as an optional
// sign and decimal digits within 64 bits, else 1; limited to ±kMaxEmissionDelayFrames so that
// frame arithmetic with it cannot overflow.
inline constexpr int64_t kMaxEmissionDelayFrames = 1'000'000;
int64_t emissionDelayFrames();

// Timings sorted by timestamp (stably): start 0.08 × max(t − D, 0); end after the known duration
// (at least one frame), else at the next token's start (at least one frame later), the last one
// frame after its start; never less than 1 ms after the start. Text is the vocabulary's piece, or
// "token_<id>", with every "▁" made a space. Empty when timestamps or confidences do not match
// the ids in number; an empty duration list means durations are unknown.
std::vector<TokenTiming> createTokenTimings(const std::unordered_map<int, std::string>& vocabulary,
                                            const std::vector<int>& tokenIds, const std::vector<int64_t>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations);

struct TokenLists {
    std::vector<int> tokenIds;
    std::vector<int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<int> tokenDurations;

    bool operator==(const TokenLists&) const = default;
};

// Drops the tokens whose piece is exactly "<unk>"; a parallel list of another length than the ids
// is returned unchanged.
TokenLists droppingUnknownTokens(const std::unordered_map<int, std::string>& vocabulary, TokenLists lists);

}  // namespace vocalith
