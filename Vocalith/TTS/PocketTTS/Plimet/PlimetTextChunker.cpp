/*
 * Tidies a text, encodes it in one go, cuts it where a run of sentence-end tokens stops and
 * decodes it sentence by sentence. Neighbouring sentences are joined while the sum of their token
 * counts stays within maxTokens. The chunk entry normalises the text first; splitIntoBestSentences
 * only prepares it as a prompt, so its caller brings normalised text.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextChunker.hpp"

#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextNormalizer.hpp"

#include <unordered_set>

namespace vocalith {

namespace PlimetTextChunker {

namespace {

// Every sentence-end mark the tokenizer knows appears in this probe.
constexpr std::string_view plimetSentenceEndProbe = ".!...?";

std::string plimetTrimmed(std::string_view text) {
  return PlimetScalar::toUTF8(PlimetScalar::trimWhitespace(PlimetScalar::fromUTF8(text)));
}

}  // namespace

std::vector<std::string> chunk(std::string_view text, PlimetChunkTokenizer& tokenizer, int maxTokens) {
  return splitIntoBestSentences(PlimetTextNormalizer::normalize(text), tokenizer, maxTokens);
}

std::vector<std::string> splitIntoBestSentences(std::string_view text, PlimetChunkTokenizer& tokenizer,
                                                int maxTokens) {
  const std::string prepared = plimetTrimmed(PlimetTextNormalizer::prepareTextPrompt(text).text);
  const std::vector<int64_t> tokens = tokenizer.encode(prepared);
  // Encoding the marks with the caller's own tokenizer yields the ids to cut after, so no id is
  // fixed here.
  std::vector<int64_t> probe = tokenizer.encode(std::string(plimetSentenceEndProbe));
  // A tokenizer that opens every encoding with a marker (a word-start piece) puts it first.
  if (probe.size() > 1) probe.erase(probe.begin());
  const std::unordered_set<int64_t> ends(probe.begin(), probe.end());

  std::vector<size_t> boundaries{0};
  bool afterEnd = false;
  for (size_t t = 0; t < tokens.size(); ++t) {
    bool isEnd = ends.contains(tokens[t]);
    // A cut falls at the first token after a run of end marks, which keeps the marks with their
    // sentence: word, ".", ".", word gives boundaries 0, 3 and 4.
    if (!isEnd && afterEnd) boundaries.push_back(t);
    afterEnd = isEnd;
  }
  boundaries.push_back(tokens.size());

  std::vector<std::string> chunks;
  std::string current;
  long long currentCount = 0;
  for (size_t b = 0; b + 1 < boundaries.size(); ++b) {
    std::vector<int64_t> ids(tokens.begin() + static_cast<ptrdiff_t>(boundaries[b]),
                             tokens.begin() + static_cast<ptrdiff_t>(boundaries[b + 1]));
    const long long count = static_cast<long long>(ids.size());
    std::string segment = tokenizer.decode(ids);
    // With maxTokens 50 and sentences of 30, 15 and 10 tokens, the first two share a chunk at 45;
    // the third would make 55 and opens the next.
    if (current.empty()) {
      current = std::move(segment);
      currentCount = count;
    } else if (currentCount + count > maxTokens) {
      chunks.push_back(plimetTrimmed(current));
      current = std::move(segment);
      currentCount = count;
    } else {
      current += ' ';
      current += segment;
      currentCount += count;
    }
  }
  if (!current.empty()) chunks.push_back(plimetTrimmed(current));
  return chunks;
}

}  // namespace PlimetTextChunker

}  // namespace vocalith
