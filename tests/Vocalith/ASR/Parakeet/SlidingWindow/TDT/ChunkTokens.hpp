#pragma once
// Token lists of the chunk processor's tests, written and read as (token, frame) pairs.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace chunktokens {

// (token, frame) pairs with confidence 0.9 and duration 1.
inline vocalith::ChunkProcessor::Tokens list(std::initializer_list<std::pair<int64_t, int64_t>> pairs) {
    vocalith::ChunkProcessor::Tokens out;
    for (const auto& [token, frame] : pairs) out.push_back({token, frame, 0.9f, 1});
    return out;
}

inline std::vector<std::pair<int64_t, int64_t>> pairsOf(const vocalith::ChunkProcessor::Tokens& tokens) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& t : tokens) out.emplace_back(t.token, t.timestamp);
    return out;
}

}  // namespace chunktokens
