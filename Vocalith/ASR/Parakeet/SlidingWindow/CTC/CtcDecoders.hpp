#pragma once
// General decoders of CTC frame log-probabilities (rows of frames, columns of ids): greedy
// decoding, ids to text, and a prefix beam search with an optional word bigram language model.
// Frames shorter than the first read the missing ids as −∞; NaN values read as −∞.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

using CtcVocabulary = std::map<int64_t, std::string>;  // id to piece text

// One hypothesis of the beam search. Its prefix is a node of the search's prefix trie (each node
// its parent and last token), so growing a prefix by a token costs the same at any length.
struct CtcBeam {
    int prefixNode = 0;                // 0: the empty prefix
    std::optional<int> lastToken;      // of the prefix
    std::optional<uint64_t> grownKey;  // a prefix not yet in the trie: its parent node and token
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces;  // the word being built; its first piece without "▁"
    std::optional<std::string> prevWord;

    float totalAcoustic() const;
    float total() const;
};

// ln(eˣ + eʸ) in 32-bit arithmetic; the other value when one is −∞.
float logAddExp(float a, float b);

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId);
// [batch, frames, classes, …]: the first batch, read through strides and data type; "" below three
// dimensions.
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId);

// The pieces joined, "▁" as a space, spaces and tabs trimmed; unknown ids dropped.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary);

// A negative beam width or candidate count acts as 0.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates);
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates);

}  // namespace vocalith
