#pragma once
// Cuts a long text into chunks a Plimet-pack model synthesises one at a time: normalised,
// tokenised by the caller's tokenizer, cut after sentence-ending punctuation, and whole sentences
// packed greedily up to a token budget. Holds no state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The caller's tokenizer; whatever either operation throws passes through the chunker unchanged.
class PlimetChunkTokenizer {
 public:
  virtual ~PlimetChunkTokenizer() = default;
  virtual std::vector<int64_t> encode(const std::string& text) = 0;
  virtual std::string decode(const std::vector<int64_t>& ids) = 0;
};

namespace PlimetTextChunker {

inline constexpr int maxTokensPerChunk = 50;

// splitIntoBestSentences of the normalised text.
std::vector<std::string> chunk(std::string_view text, PlimetChunkTokenizer& tokenizer, int maxTokens);
// A sentence longer than maxTokens is never split; with maxTokens 0 or less every sentence is a
// chunk of its own.
std::vector<std::string> splitIntoBestSentences(std::string_view text, PlimetChunkTokenizer& tokenizer,
                                                int maxTokens);

}  // namespace PlimetTextChunker

}  // namespace vocalith
