/*
 * Checks how text becomes model input for Supertonic-3: the chunker cuts it to a limited length,
 * preprocess normalises a piece and puts it in language tags, and encode turns the tagged scalars
 * into rows of 128 ids with a mask. The last test joins these steps, because a chunk within the
 * chunker's limit can still outgrow 128 scalars once decomposed, and piecesThatFit then has to
 * split it again.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vocalith::Supertonic3Error;
using vocalith::Supertonic3UnicodeProcessor;
namespace Chunker = vocalith::Supertonic3TextChunker;
namespace C = vocalith::Supertonic3Constants;
using Chunks = std::vector<std::string>;

std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

TEST(Supertonic3TextTests, ChunkingTable) {
    // Sized for the edge of the limit: a33 has 34 characters and b34 has 36 with its leading
    // blank, 70 together. The row with one more "b" makes 71 and is split.
    const std::string a33 = std::string(33, 'a') + ".";
    const std::string b34 = " " + std::string(34, 'b') + ".";
    const std::string hangul28 = repeated("\uD55C", 28);  // 한, one character of three bytes
    struct Row {
        std::string label;
        std::string text;
        int maxLen;
        Chunks expected;
    };
    // Lengths count characters, not bytes: 57 Hangul characters with their blank take 169 bytes
    // and stay whole. A paragraph within the limit keeps its inner blanks, while a longer one is
    // repacked with single blanks. "Go Dr. Amy now." has 15 characters for a limit of 12, and
    // "Dr." ends no sentence, so words are packed up to "Go Dr. Amy", which has 10.
    const std::vector<Row> rows{
        {"empty", "", 70, {}},
        {"blank", " \n\t\u3000 \u0085", 70, {}},
        {"70 characters whole", a33 + b34, C::maxChunkLength("en"), {a33 + b34}},
        {"71 characters packed", a33 + " b" + b34.substr(1), C::maxChunkLength("en"), {a33, "b" + b34.substr(1)}},
        {"inner line breaks kept", "line one\nline  two", 70, {"line one\nline  two"}},
        {"57 Hangul characters whole in ko",
         hangul28 + " " + hangul28,
         C::maxChunkLength("ko"),
         {hangul28 + " " + hangul28}},
        {"58 Hangul characters packed in ko",
         hangul28 + "\uD55C " + hangul28,
         C::maxChunkLength("ko"),
         {hangul28 + "\uD55C", hangul28}},
        {"58 Hangul characters whole in en",
         hangul28 + "\uD55C " + hangul28,
         C::maxChunkLength("en"),
         {hangul28 + "\uD55C " + hangul28}},
        {"58 characters in ja",
         hangul28 + "\uD55C " + hangul28,
         C::maxChunkLength("ja"),
         {hangul28 + "\uD55C", hangul28}},
        {"paragraphs never joined", "Hi.\n\nThere.\n \t\n Again.", 70, {"Hi.", "There.", "Again."}},
        {"Dr. holds", "Go Dr. Amy now.", 12, {"Go Dr. Amy", "now."}},
        {"dr. splits", "Go dr. Amy now.", 12, {"Go dr.", "Amy now."}},
        {"St. holds before blanks", "Go St.  Amy now.", 12, {"Go St. Amy", "now."}},
        {"no word boundary", "Go xDr. Amy now.", 12, {"Go xDr. Amy", "now."}},
        {"Ph.D. holds", "A Ph.D. ends here.", 12, {"A Ph.D. ends", "here."}},
        {"a mark without white space", "Hi!Bob said no.", 10, {"Hi!Bob", "said no."}},
        {"commas at cuts dropped",
         "alpha beta, gamma delta, epsilon zeta",
         20,
         {"alpha beta", "gamma delta", "epsilon zeta"}},
        {"comma parts rejoined",
         "one,two,   three, four five six seven",
         25,
         {"one, two, three", "four five six seven"}},
        {"a long word alone", "tiny supercalifragilistic end", 10, {"tiny", "supercalifragilistic", "end"}},
        {"unspaced Japanese one chunk",
         repeated("\u65E5\u672C\u3001\u8A9E\u3002", 16),
         C::maxChunkLength("ja"),
         {repeated("\u65E5\u672C\u3001\u8A9E\u3002", 16)}},
    };
    for (const auto& row : rows) EXPECT_EQ(Chunker::chunk(row.text, row.maxLen), row.expected) << row.label;
}

TEST(Supertonic3TextTests, PreprocessingTable) {
    struct Row {
        std::string text;
        std::string expected;  // inside the tags
    };
    // A full stop is added unless the text already ends in a mark such as "?" or a closing quote,
    // and empty text stays empty. Compatibility decomposition turns an accented letter into the
    // letter and a combining accent, and the "fi" ligature into two letters.
    const std::vector<Row> rows{
        {"Hello", "Hello."},
        {"Hello?", "Hello?"},
        {"\u300CHi\u300D", "\u300CHi\u300D"},
        {"\U0001F389\U0001F1E9\U0001F1EA \u2600", ""},
        {"", ""},
        {"e.g., this", "for example, this."},
        {"i.e., that", "that is, that."},
        {"a\u2014b\u2013c", "a-b-c."},
        {"x@y", "x at y."},
        {"Hi , there !", "Hi, there!"},
        {"He said \"\"\"yes\"\"", "He said \"yes\""},
        {"\u201Cit\u2019s\u201D", "\"it's\""},
        {"\uFB01ne", "fine."},
        {"a\u00A0\t\n  b", "a b."},
        {"C:\\path\u00A9 \u2665", "C:path."},
        {"[x]/y#z|w_v", "x y z w v."},
        {"rock 'n' roll", "rock'n' roll."},
        {"caf\u00E9", "cafe\u0301."},
        {"end\u2026", "end..."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(row.text, "en"), "<en>" + row.expected + "</en>") << row.text;
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess("\uD55C", "ko"), "<ko>\u1112\u1161\u11AB.</ko>");
}

TEST(Supertonic3TextTests, EncodingTable) {
    std::vector<std::int64_t> table(0x800);
    // Table ids start at 5, so none can be taken for the 0 of padding or the -1 of a code point
    // beyond the table.
    for (std::size_t p = 0; p < table.size(); ++p) table[p] = static_cast<std::int64_t>(p) + 5;
    const Supertonic3UnicodeProcessor processor(table);
    const auto encoded = processor.encode({"Hi \u20AC", std::string(200, 'a')}, {"en", "ko"});
    ASSERT_EQ(encoded.ids.size(), 2u);
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    // Fourteen scalars: four of opening tag, four of text, the added full stop and five of closing
    // tag. The euro sign at index 7 lies outside the table, so its id is -1 while its mask stays
    // 1; indices 14 to 127 are padding.
    const std::u32string first = U"<en>Hi \u20AC.</en>";
    for (std::size_t i = 0; i < 128; ++i) {
        const std::int64_t expected =
            i < first.size() ? (first[i] < 0x800 ? static_cast<std::int64_t>(first[i]) + 5 : -1) : 0;
        EXPECT_EQ(encoded.ids[0][i], expected) << i;
        EXPECT_EQ(encoded.mask[0][0][i], i < first.size() ? 1.0f : 0.0f) << i;
    }
    // Cut at 128 scalars: the closing tag is lost and the mask is full.
    EXPECT_EQ(encoded.ids[1].size(), 128u);
    EXPECT_EQ(encoded.ids[1][0], '<' + 5);
    EXPECT_EQ(encoded.ids[1][127], 'a' + 5);
    EXPECT_EQ(encoded.mask[1], std::vector<std::vector<float>>{std::vector<float>(128, 1.0f)});

    // The unsupported code stands first in one pair and second in the other, so checking just one
    // entry would not pass. Codes are case-sensitive.
    for (const auto& languages : {std::vector<std::string>{"EN", "en"}, std::vector<std::string>{"en", "zh"}}) {
        const auto error = testsupport::caught<Supertonic3Error>([&] { processor.encode({"a", "b"}, languages); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->as<Supertonic3Error::UnsupportedLanguage>()->code, languages[0] == "en" ? "zh" : "EN");
    }
    // A length beyond the width is clamped: 200 in a mask of width 4 gives four ones.
    EXPECT_EQ(Supertonic3UnicodeProcessor::mask({0, 3, 200}, 4),
              (std::vector<std::vector<std::vector<float>>>{{{0, 0, 0, 0}}, {{1, 1, 1, 0}}, {{1, 1, 1, 1}}}));
}

TEST(Supertonic3TextTests, ChunksThatWouldBeCutAreSplitAgain) {
    namespace uni = platform::unicode;
    const auto scalarCount = [](const std::string& text) { return uni::scalars(text).size(); };
    // 48 Hangul syllables in eight words, each three scalars once decomposed: one chunk, far beyond
    // 128 encoded.
    std::string korean;
    // Seven blanks make 55 characters, within the limit for ko. Decomposed, that is 48 * 3 + 7 =
    // 151 scalars, and the tags and full stop bring it to 161.
    for (int i = 0; i < 48; ++i) korean += (i > 0 && i % 6 == 0) ? " \uD55C" : "\uD55C";
    ASSERT_EQ(Chunker::chunk(korean, C::maxChunkLength("ko")).size(), 1u);
    const auto pieces = Supertonic3UnicodeProcessor::piecesThatFit(korean, "ko");
    ASSERT_GT(pieces.size(), 1u);
    std::string rejoined;
    for (const auto& piece : pieces) {
        EXPECT_LE(scalarCount(Supertonic3UnicodeProcessor::preprocess(piece, "ko")), 128u) << piece;
        // One blank between pieces restores the text when the cuts fell between words; a cut
        // inside a word would add a blank and fail the comparison below.
        rejoined += (rejoined.empty() ? "" : " ") + piece;
    }
    EXPECT_EQ(rejoined, korean);

    // One word too long: cut between characters, each piece as long as fits ("<en>" + n + ".</en>").
    const auto word = Supertonic3UnicodeProcessor::piecesThatFit(std::string(300, 'a'), "en");
    // 118 is 128 less the ten scalars of tags and full stop, and 300 = 118 + 118 + 64.
    EXPECT_EQ(word, (Chunks{std::string(118, 'a'), std::string(118, 'a'), std::string(64, 'a')}));
    // What fits stays whole; a single character too long alone stays a piece of its own.
    EXPECT_EQ(Supertonic3UnicodeProcessor::piecesThatFit("short text", "en"), Chunks{"short text"});
    // A letter with 200 combining accents is one character of 201 scalars. Cuts do not part
    // accents from their letter, so this piece stays over the limit.
    const std::string heavy = "x" + repeated("\u0301", 200);
    EXPECT_EQ(Supertonic3UnicodeProcessor::piecesThatFit("ab " + heavy, "en"), (Chunks{"ab", heavy}));
}

}  // namespace
