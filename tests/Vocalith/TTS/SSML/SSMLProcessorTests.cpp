/*
 * Checks how speech markup becomes plain text with phonetic overrides, and how the tag parser
 * finds the elements that this rewriting rests on. The processor tests compare the returned text
 * and the word index of each override. The parser tests look at order, attributes and byte ranges
 * in the input, and the last one holds the element scanner to a regular expression on random text.
 * Non-ASCII characters in the narrow strings are written as UTF-8 bytes, since ranges count bytes.
 */
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"
#include "platform/unicode/Regex.hpp"

#include <gtest/gtest.h>
#include <random>

namespace {

using vocalith::SSMLParsedTag;
using vocalith::SSMLProcessor;
using vocalith::SSMLTagParser;
using vocalith::TtsPhoneticOverride;

TEST(SSMLProcessor, APhonemeElementLeavesItsWordAndAnOverride) {
    const auto result =
        SSMLProcessor::process("Hello <phoneme alphabet='ipa' ph='h \xC9\x99 l o\xCA\x8A'>world</phoneme>");
    EXPECT_EQ(result.text, "Hello world");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& o = result.phoneticOverrides[0];
    // Word indexes start at 0, so "Hello" is 0 and "world" is 1.
    EXPECT_EQ(o.wordIndex, 1);
    // Tokens are split at the spaces, which keeps the two-character "oʊ" together.
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"h", "\xC9\x99", "l", "o\xCA\x8A"}));
    // The scalar form splits the same value into single code points, spaces included, so the four
    // tokens become eight entries.
    EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{"h", " ", "\xC9\x99", " ", "l", " ", "o", "\xCA\x8A"}));
    EXPECT_EQ(o.raw, "h \xC9\x99 l o\xCA\x8A");
    EXPECT_EQ(o.word, "world");
}

TEST(SSMLProcessor, RewritesTheElementsItKnowsAndLeavesOtherMarkup) {
    struct Case {
        std::string input;
        std::string text;
        std::size_t overrides;
    };
    // An element without the attribute it needs (ph, alias or interpret-as) stays as written, as
    // does an unknown one such as break. An element's content may not hold "<", so in the nested
    // case only the inner sub is replaced and the outer one keeps its tags. The currency content
    // comes back unchanged, spaces and all, but without its tags.
    const std::vector<Case> cases{
        {"a & b > c", "a & b > c", 0},
        {"x <PHONEME PH=\"t\">tomato</Phoneme> y", "x tomato y", 1},
        {"<phoneme alphabet='ipa'>no ph</phoneme>", "<phoneme alphabet='ipa'>no ph</phoneme>", 0},
        {"<sub>W3C</sub>", "<sub>W3C</sub>", 0},
        {"<say-as format='mdy'>1/2/2003</say-as>", "<say-as format='mdy'>1/2/2003</say-as>", 0},
        {"<sub alias=\"World Wide Web\">WWW</sub>!", "World Wide Web!", 0},
        {"<speak><break time='1s'/>hi</speak>", "<speak><break time='1s'/>hi</speak>", 0},
        {"<sub alias='outer'>a <sub alias='inner'>b</sub></sub>", "<sub alias='outer'>a inner</sub>", 0},
        {"I have <say-as interpret-as='cardinal'>42</say-as> cats", "I have forty-two cats", 0},
        {"<say-as interpret-as=\"currency\"> $5 </say-as>", " $5 ", 0},
        {"on <say-as interpret-as='date' format='dmy'>4/7/1999</say-as>", "on fourth July nineteen ninety-nine", 0},
        // The double-quoted value ends at the apostrophe.
        {"<phoneme ph=\"a'b\">w</phoneme>", "w", 1},
    };
    for (const Case& c : cases) {
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        EXPECT_EQ(result.phoneticOverrides.size(), c.overrides) << c.input;
    }
    // The table only counts overrides, so the shortened value is checked here.
    EXPECT_EQ(SSMLProcessor::process("<phoneme ph=\"a'b\">w</phoneme>").phoneticOverrides[0].raw, "a");
}

// A word index is the word's position in the returned text, whatever elements come before it.
TEST(SSMLProcessor, WordIndexesCountWordsOfTheReturnedText) {
    struct Case {
        std::string input;
        std::string text;
        std::vector<std::pair<int, std::string>> overrides;  // index and word, in order
    };
    // In the first row the alias takes indexes 0 to 2 and "and" 3, which puts "bee" at 4. In the
    // second, "thirty-four" counts as two words, so "cat" is 6 and not 5; its spaces stay in the
    // text but not in the override's word. In the last row the emoji takes index 0.
    const std::vector<Case> cases{
        {"<sub alias='very long alias'>x</sub> and <phoneme ph='b'>bee</phoneme>, <phoneme ph='s'>sea</phoneme>",
         "very long alias and bee, sea",
         {{4, "bee"}, {5, "sea"}}},
        {"<say-as interpret-as='cardinal'>1234</say-as> <phoneme ph='k'> cat </phoneme>",
         "one thousand two hundred thirty-four  cat ",
         {{6, "cat"}}},
        // Glued to the word before: the same index as that word.
        {"Hi <phoneme ph='x'>there</phoneme><phoneme ph='y'>you</phoneme>", "Hi thereyou", {{1, "you"}, {1, "there"}}},
        // A typographic apostrophe keeps the word whole.
        {"don\xE2\x80\x99t <phoneme ph='g'>go</phoneme>", "don\xE2\x80\x99t go", {{1, "go"}}},
        {"\xF0\x9F\x98\x80 <phoneme ph='g'>go</phoneme>", "\xF0\x9F\x98\x80 go", {{1, "go"}}},
    };
    for (const Case& c : cases) {
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        std::vector<std::pair<int, std::string>> overrides;
        for (const TtsPhoneticOverride& o : result.phoneticOverrides) overrides.emplace_back(o.wordIndex, o.word);
        // The order counts as well: overrides come by rising index, and of two with the same index
        // the later element comes first.
        EXPECT_EQ(overrides, c.overrides) << c.input;
    }
}

// With the last element first, a caller can replace ranges in the order given without shifting
// those still to come.
TEST(SSMLTagParser, ReportsElementsLastFirstWithByteRanges) {
    const std::string text =
        "\xC3\xA9 <sub alias='a'>b</sub><phoneme ph='p'>q</phoneme><say-as interpret-as='digits'>1</say-as>";
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"digits", std::nullopt, "1"}));
    // The element names no alphabet, and "ipa" is filled in.
    EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::Phoneme{"ipa", "p", "q"}));
    EXPECT_EQ(tags[2].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"a", "b"}));
    // The "é" before it takes two bytes, so a range counted in characters would cut the element
    // one byte early.
    EXPECT_EQ(text.substr(tags[2].range.start, tags[2].range.end - tags[2].range.start), "<sub alias='a'>b</sub>");
    EXPECT_EQ(text.substr(tags[0].range.start), "<say-as interpret-as='digits'>1</say-as>");
    // Positions stay those of the text given when ill-formed bytes come first.
    const std::string damaged = "\xFF\xE2\x82 \xF0\x9F\x98\x80<sub alias='a'>b</sub>.";
    const std::vector<SSMLParsedTag> found = SSMLTagParser::parse(damaged);
    ASSERT_EQ(found.size(), 1u);
    // Three ill-formed bytes, a space and a four-byte emoji put the start at 8, and the 22 bytes
    // of the element put the end at 30. Repairing the text first and counting in the result could
    // move both.
    EXPECT_EQ(found[0].range, (SSMLParsedTag::Range{8, 30}));
}

// The element scanner against the element pattern itself, on random text built from the pieces
// that matter: start and end tags in mixed case (also with "ſ", which folds to "s"), both angles,
// white space of several kinds and characters outside the BMP.
TEST(SSMLTagParser, TheElementScannerFindsWhatThePatternFinds) {
    // The fixed seed gives the same texts on every run, so the round number printed on failure is
    // enough to find the case again.
    std::mt19937 random(1703);
    for (const std::u16string name : {u"sub", u"say-as", u"phoneme"}) {
        std::u16string upper = name;
        // Only ASCII letters are shifted, so the hyphen of "say-as" stays.
        for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        std::u16string folded = name;
        // "phoneme" has no "s", so for that name this equals the plain form.
        for (char16_t& c : folded) c = c == u's' ? u'\u017F' : c;
        // Start tags come without their ">" and one end tag is left open, so the pieces also join
        // into broken and nearly complete elements.
        const std::u16string pieces[] = {u"<" + name,
                                         u"<" + upper,
                                         u"<" + folded,
                                         u"</" + name + u">",
                                         u"</" + upper + u">",
                                         u"</" + folded + u">",
                                         u"</" + name,
                                         u"<",
                                         u">",
                                         u"/",
                                         u" ",
                                         u"\t",
                                         u"\n",
                                         u"\u000B",
                                         u"\u0085",
                                         u"\u2028",
                                         u"\u00A0",
                                         u"a",
                                         u"ph='x'",
                                         u"\U0001F600"};
        // Asks for white space, at least one character of attributes without ">", content without
        // "<", and an end tag of the same name in any case.
        const platform::unicode::Regex pattern(u"<" + name + u"\\s+([^>]+)>([^<]*)</" + name + u">",
                                               {.caseInsensitive = true});
        int matched = 0;
        for (int round = 0; round < 12000; ++round) {
            std::u16string text;
            // From 0 to 11 pieces. Zero tests the empty text, and a match needs at least five:
            // start tag, white space, attribute, ">" and end tag.
            const int length = static_cast<int>(random() % 12);
            for (int k = 0; k < length; ++k) text += pieces[random() % std::size(pieces)];
            const auto expected = pattern.matches(text);
            matched += static_cast<int>(!expected.empty());
            // Compares the complete match lists, not just whether something was found.
            ASSERT_EQ(SSMLTagParser::elementMatches(text, name), expected) << round;
        }
        // If hardly any text matched, the two would agree mostly on finding nothing, and the
        // comparison would prove little.
        EXPECT_GT(matched, 100);
    }
    // A fixed case with "ſ" in the start tag and capitals in the end tag, which does not depend on
    // the random texts.
    EXPECT_EQ(SSMLTagParser::elementMatches(u"<\u017Fub alias='a'>b</SUB>", u"sub").size(), 1u);
}

}  // namespace
