/*
 * Tests how text is cut into chunks that fit a token budget, using a fake tokenizer whose ids are
 * the scalars themselves, so token counts can be worked out by counting characters. The chunker
 * encodes a probe of sentence-ending marks as well as the text, splits the ids after such marks,
 * decodes the pieces and packs them together up to the budget. The fake records its calls and can
 * fail on a chosen one. Use a new one for each case, since its counters are not reset.
 */
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetScalar.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextChunker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vocalith {
namespace {

// A type of its own, so that the catch in the fault test accepts the tokenizer's exception and not
// some other runtime_error.
struct PlimetTokenizerFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One id per scalar; optionally a marker id opening every encoding, a probe read as one id, and
// a fault on a chosen call.
class ScalarTokenizer : public PlimetChunkTokenizer {
 public:
  // One past 0x10FFFF, the last code point, so it cannot be mistaken for a character of the text.
  static constexpr int64_t marker = 0x110000;
  bool withMarker = false;
  bool probeAsOneId = false;
  int failingEncode = 0;  // 1-based call number; 0: never
  int failingDecode = 0;
  int encodeCalls = 0;
  // The ids of each decode call, in order; its size doubles as the call count.
  std::vector<std::vector<int64_t>> decoded;

  std::vector<int64_t> encode(const std::string& text) override {
    // The count goes up before the comparison, so the first call is number 1 and a setting of 0
    // never matches.
    if (++encodeCalls == failingEncode) throw PlimetTokenizerFault("encode " + std::to_string(encodeCalls));
    if (probeAsOneId && text == ".!...?") return {'.'};
    std::vector<int64_t> ids;
    if (withMarker) ids.push_back(marker);
    for (char32_t c : PlimetScalar::fromUTF8(text)) ids.push_back(c);
    return ids;
  }

  std::string decode(const std::vector<int64_t>& ids) override {
    // Recorded before the fault is thrown, so a failing call is counted too.
    decoded.push_back(ids);
    if (static_cast<int>(decoded.size()) == failingDecode) throw PlimetTokenizerFault("decode");
    std::string text;
    for (int64_t id : ids) text += id == marker ? "<s>" : PlimetScalar::toUTF8(std::u32string(1, char32_t(id)));
    return text;
  }
};

// Costs letters + 1 tokens, the full stop included.
std::string plimetSentence(size_t letters) { return std::string(letters, 'b').append("."); }

TEST(PlimetTextChunkerTests, PacksWholeSentencesUpToTheBudget) {
  ScalarTokenizer tokenizer;
  // 20 tokens each: the first sentence, then a space and 18 letters and "." twice.
  std::string text = std::string("B").append(plimetSentence(18)).append(" ").append(plimetSentence(18));
  text.append(" ").append(plimetSentence(18));
  // Two sentences take 40 of the 50 tokens and a third would make 60, so it opens the next chunk.
  // Within a chunk the second sentence follows two spaces; at the start of one its leading space
  // is gone.
  auto chunks = PlimetTextChunker::chunk(text, tokenizer, 50);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::string("B").append(plimetSentence(18)).append("  ").append(plimetSentence(18)));
  EXPECT_EQ(chunks[1], plimetSentence(18));
}

TEST(PlimetTextChunkerTests, TheOfferedBudgetHoldsExactlyFiftyTokens) {
  // Two sentences of 25 tokens fill a chunk exactly; 24 + 24 and the 3 tokens of " c." overflow it.
  for (size_t letters : {23u, 22u}) {
    ScalarTokenizer tokenizer;
    std::string text = std::string("B").append(plimetSentence(letters)).append(" ").append(plimetSentence(letters));
    text.append(" c");
    // Together the two lengths fix the limit: at 49 the pair of 25s would be parted, and at 51 the
    // row of 24s would take in " c." as well, 24 + 24 + 3 = 51.
    auto chunks = PlimetTextChunker::splitIntoBestSentences(text, tokenizer, PlimetTextChunker::maxTokensPerChunk);
    const std::string first =
        std::string("B").append(plimetSentence(letters)).append("  ").append(plimetSentence(letters));
    EXPECT_EQ(chunks, (std::vector<std::string>{first, "c."})) << letters;
  }
}

TEST(PlimetTextChunkerTests, SegmentsKeepTheirClosingPunctuation) {
  struct Case {
    std::string text;
    int maxTokens;
    std::vector<std::string> chunks;
  };
  // A budget of zero or less puts each sentence in a chunk of its own, and a sentence over the
  // budget is kept whole, not cut.
  const std::vector<Case> cases{
      {"why?! yes... no", 0, {"Why?!", "yes...", "no."}},
      {"why?! yes... no", -3, {"Why?!", "yes...", "no."}},
      {"one long sentence without an end", 3, {"One long sentence without an end."}},
      {"Hi. Yo.", 100, {"Hi.  Yo."}},
  };
  for (const Case& c : cases) {
    ScalarTokenizer tokenizer;
    EXPECT_EQ(PlimetTextChunker::splitIntoBestSentences(c.text, tokenizer, c.maxTokens), c.chunks) << c.text;
  }
}

TEST(PlimetTextChunkerTests, ProbeDropsItsFirstIdOnlyWhenItHasMore) {
  ScalarTokenizer marked;
  marked.withMarker = true;
  // Encoded with the marker, the probe starts with an id that ends no sentence and has to be
  // dropped. In the second half the probe is a single ".", and dropping that would leave nothing
  // to split at.
  EXPECT_EQ(PlimetTextChunker::splitIntoBestSentences("Hi. Yo.", marked, 0),
            (std::vector<std::string>{"<s>Hi.", "Yo."}));
  ScalarTokenizer single;
  single.probeAsOneId = true;
  EXPECT_EQ(PlimetTextChunker::splitIntoBestSentences("Hi. Yo.", single, 0),
            (std::vector<std::string>{"Hi.", "Yo."}));
}

TEST(PlimetTextChunkerTests, EmptyTextDecodesNothingOnce) {
  for (std::string text : {"", "  \n\t", "\U0001F600"}) {
    ScalarTokenizer tokenizer;
    EXPECT_TRUE(PlimetTextChunker::chunk(text, tokenizer, 50).empty()) << text;
    // Exactly one decode call, with no ids. The emoji is removed before encoding, so it behaves
    // like blank text.
    EXPECT_EQ(tokenizer.decoded, (std::vector<std::vector<int64_t>>{{}})) << text;
  }
}

TEST(PlimetTextChunkerTests, TokenizerFaultsComeOutUnchanged) {
  struct Case {
    int failingEncode, failingDecode;
    std::string message;
  };
  // The chunker encodes twice, hence both encode rows. The second decode is reached because a
  // budget of 0 keeps "One." and "Two." apart.
  const std::vector<Case> cases{{1, 0, "encode 1"}, {2, 0, "encode 2"}, {0, 1, "decode"}, {0, 2, "decode"}};
  for (const Case& c : cases) {
    ScalarTokenizer tokenizer;
    tokenizer.failingEncode = c.failingEncode;
    tokenizer.failingDecode = c.failingDecode;
    try {
      PlimetTextChunker::chunk("One. Two.", tokenizer, 0);
      ADD_FAILURE() << c.message << " did not end the chunking";
    } catch (const PlimetTokenizerFault& fault) {
      EXPECT_EQ(std::string(fault.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vocalith
