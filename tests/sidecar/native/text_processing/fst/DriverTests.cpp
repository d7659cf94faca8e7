/*
 * Tests the driver that carries a text through two grammars and back to plain text. A classify
 * grammar turns the text into tagged fields, TagParser reads these into nested items, and permute
 * writes an item in its possible orders. The first order that the verbalize grammar accepts
 * supplies the words, and post_process_punct settles spacing around marks. The stages are tested
 * singly, then together through normalize with small mapping grammars and with the languages. The
 * last tests check that pieces cuts long texts into bounded parts without splitting a character or
 * a number.
 */
#include "sidecar/native/text_processing/src/fst/driver.hpp"
#include "sidecar/native/text_processing/src/fst/languages.hpp"
#include "tests/sidecar/native/text_processing/fst/TestGrammars.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace textnorm::fst::driver {
namespace {

using testing::mappingGrammar;

Item text(std::string name, std::string value) { return {std::move(name), Text{std::move(value)}}; }
Item block(std::string name, std::vector<Item> items) { return {std::move(name), Fields{std::move(items)}}; }
// The item carries no value: the parser gives the same one for "true", for "false" and when the
// colon is missing.
Item flag() { return {"preserve_order", Flag{}}; }

std::vector<Item> parsed(std::string_view tagged) { return TagParser(tagged).fields(); }

// In these rows a quote closes a value only when white space or the end of the text follows, so
// "say "hi"" keeps its inner quotes. A no-break space does not count as white space, and a value
// that lacks a quote takes the rest of the text. Names are ASCII, and parsing ends at a byte that
// cannot start one.
TEST(FstTagParser, Table) {
    const std::vector<std::pair<std::string, std::vector<Item>>> cases = {
        {R"(a { b: "two words" })", {block("a", {text("b", "two words")})}},
        {R"(x: "say "hi"" y: "z")", {text("x", "say \"hi\""), text("y", "z")}},
        {R"(x: "a" b" c: "d")", {text("x", "a"), block("b", {})}},
        {R"(x: "5"" )", {text("x", "5\"")}},
        {"preserve_order: true", {flag()}},
        {"preserve_order true", {flag()}},
        {"preserve_order:false  n: \"1\"", {flag(), text("n", "1")}},
        {R"(x: "1" } y: "2")", {text("x", "1")}},
        {R"(t { a: "1" u { b: "2" } } w: "3")",
         {block("t", {text("a", "1"), block("u", {text("b", "2")})}), text("w", "3")}},
        {"x:", {text("x", "")}},
        {"x:   ", {text("x", "")}},
        {"x: \"unterminated", {text("x", "unterminated")}},
        {"x: bare y", {text("x", "bare y")}},
        {"a b: \"1\"", {block("a", {text("b", "1")})}},
        {"a { b: \"1\"", {block("a", {text("b", "1")})}},
        {"  \t\n ", {}},
        {"", {}},
        {"?x: \"1\"", {}},
        {"a ? b: \"1\"", {block("a", {})}},
        {"na\u00EFve: \"1\"", {block("na", {})}},
        {"w: \"\u00E9t\u00E9\"\u00A0v: \"1\"", {text("w", "\u00E9t\u00E9\"\u00A0v: \"1")}},
    };
    for (const auto& [tagged, expected] : cases) EXPECT_EQ(parsed(tagged), expected) << tagged;
}

TEST(FstTagParser, StopsAtTheBraceAndLeavesItForTheCaller) {
    TagParser parser(R"(x: "1" } y: "2")");
    EXPECT_EQ(parser.fields(), (std::vector<Item>{text("x", "1")}));
    // The parser keeps its position between calls, so this call starts where the first one ended.
    // Leaving the brace unread lets the level that opened the block consume it.
    EXPECT_EQ(parser.fields(), std::vector<Item>{});  // still at the brace
}

std::string nested(std::size_t depth) {
    std::string tagged;
    for (std::size_t i = 0; i < depth; ++i) tagged += "b { ";
    tagged += "v: \"deep\"";
    for (std::size_t i = 0; i < depth; ++i) tagged += " }";
    return tagged;
}

// Follows only the first item of each level. The leaf is written just when the descent ends at a
// text; at an empty block it keeps its old value, so a caller must clear it between uses.
std::size_t depthOf(const std::vector<Item>& items, std::string* leaf) {
    if (items.empty()) return 0;
    if (const auto* fields = std::get_if<Fields>(&items.front().value)) return 1 + depthOf(fields->items, leaf);
    if (const auto* value = std::get_if<Text>(&items.front().value)) *leaf = value->value;
    return 0;
}

// Level 64 is the deepest one read. With 65 levels the innermost text is lost and the 64th block
// comes back empty.
TEST(FstTagParser, NestingBeyondTheLimitEndsTheParse) {
    std::string leaf;
    EXPECT_EQ(depthOf(parsed(nested(64U)), &leaf), 64U);
    EXPECT_EQ(leaf, "deep");
    leaf.clear();
    const auto cut = parsed(nested(65) + " after: \"1\"");
    EXPECT_EQ(depthOf(cut, &leaf), 64U);
    EXPECT_EQ(leaf, "");
    EXPECT_EQ(cut.size(), 1U);  // nothing after the cut is read
    // A hundred thousand levels, and names without values (each a nested block), end as promptly.
    EXPECT_EQ(depthOf(parsed(nested(100000)), &leaf), 64U);
    std::string names;
    for (int i = 0; i < 100000; ++i) names += "n ";
    EXPECT_EQ(depthOf(parsed(names), &leaf), 64U);
}

// Each string is one candidate for the verbalize grammar, its odd spacing included. The outer
// order changes slowest: for a block of x and y beside z, both inner orders come with the block in
// front, then both again with z in front, four in all. A flag among the fields leaves only the
// given order.
TEST(FstPermute, Table) {
    const std::vector<std::pair<std::vector<Item>, std::vector<std::string>>> cases = {
        {{text("a", "1"), text("b", "2")}, {R"(a: "1" b: "2" )", R"(b: "2" a: "1" )"}},
        {{text("a", "1"), text("b", "2"), flag()}, {R"(a: "1" b: "2" preserve_order: true )"}},
        {{block("t", {text("x", "1")})}, {R"( t { x: "1"  } )"}},
        {{flag()}, {"preserve_order: true "}},
        {{}, {""}},
        {{block("t", {})}, {" t {  } "}},
        {{block("t", {text("x", "1"), text("y", "2")}), text("z", "3")},
         {R"( t { x: "1" y: "2"  } z: "3" )", R"( t { y: "2" x: "1"  } z: "3" )", R"(z: "3"  t { x: "1" y: "2"  } )",
          R"(z: "3"  t { y: "2" x: "1"  } )"}},
    };
    for (const auto& [items, expected] : cases) EXPECT_EQ(permute(items), expected);
}

TEST(FstPermute, OrderingsAreLexicographicInThePositions) {
    const auto orders = perms({text("a", ""), text("b", ""), text("c", "")});
    std::vector<std::string> names;
    for (const auto& order : orders) {
        std::string name;
        for (const auto& item : order) name += item.name;
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));
}

// Twelve fields have 479001600 orderings, so the cap has to stop the work while they are
// generated. Because the given order comes first, the cap cannot drop it.
TEST(FstPermute, ManyFieldsStopAtTheCapWithTheGivenOrderFirst) {
    std::vector<Item> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(text(std::string("f").append(std::to_string(i)), std::to_string(i)));
    const auto candidates = permute({block("big", twelve)});
    ASSERT_EQ(candidates.size(), 720U);
    EXPECT_EQ(candidates.front(), " big { " + permute(twelve).front() + " } ");
    EXPECT_EQ(perms(twelve).size(), 720U);
    // Six fields give exactly 720 orderings; nested blocks multiply, still capped.
    std::vector<Item> six(twelve.begin(), twelve.begin() + 6);
    EXPECT_EQ(permute(six).size(), 720U);
    // Without the cap this would be 2 times 720 times 720, or 1036800 candidates.
    EXPECT_EQ(permute({block("p", six), block("q", six)}).size(), 720U);
    std::vector<Item> three(twelve.begin(), twelve.begin() + 3);
    // Two orders of the blocks times six inside each make 72, which is under the cap, so none may
    // be missing.
    EXPECT_EQ(permute({block("p", three), block("q", three)}).size(), 2U * 6U * 6U);
}

// The columns are the original text, the generated text and the result. A mark takes the spacing
// it has in the original: "a - b" puts spaces back into "a-b", and "Hi, there." removes the one
// before the comma. Runs of spaces shrink to one. With an empty original, "a , b" is left as it
// is.
TEST(FstPostProcessPunct, Table) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Hi, there.", "hi , there .", "hi, there."},
        {"a - b", "a-b", "a - b"},
        {"no marks here", "no  marks   here ", "no marks here "},
        {"(x)", "( x )", "(x)"},
        {"``quoted''", "\" quoted ''", "\"quoted''"},
        {"``quoted``", "`` quoted``", "``quoted``"},
        {"a,b", "a , b", "a,b"},
        {"5 , 6", "5,6", "5 , 6"},
        {"x.", "", ""},
        {"", "a , b", "a , b"},
        {"1,2 and 3,4", "1 , 2 and 3 , 4", "1,2 and 3,4"},
        {"a: b", "a : b", "a: b"},
        {"a. b", "one x. y", "one x. y"},
        {"\u00E9 , \u00E8", "\u00E9,\u00E8", "\u00E9 , \u00E8"},
    };
    for (const auto& [input, output, expected] : cases) {
        EXPECT_EQ(post_process_punct(input, output), expected) << input << " | " << output;
    }
}

// Classify: "twelve apples" → a block and a word; verbalize accepts only the block's second order.
TEST(FstDriver, VerbalisesEachItemInTheFirstAcceptedOrder) {
    const auto classify = mappingGrammar({
        {"12 apples", R"(card { b: "2" a: "1" } word: "apples")"},
        {"1 pear", R"(word: "one" drop: "x" word: "pear")"},
    });
    // These keys must equal the strings of permute byte for byte, down to the two spaces before
    // the closing brace, or the grammar rejects them.
    const auto verbalize = mappingGrammar({
        {R"( card { a: "1" b: "2"  } )", "twelve"},
        {R"(word: "apples" )", "apples"},
        {R"(word: "one" )", "one"},
        {R"(word: "pear" )", "pear ."},
    });
    EXPECT_EQ(normalize(classify, verbalize, nullptr, "12 apples", " "), "twelve apples");
    // The last argument goes between the words of neighbouring items, so an empty one joins them
    // directly.
    EXPECT_EQ(normalize(classify, verbalize, nullptr, "12 apples", ""), "twelveapples");
    // The item nobody accepts contributes nothing; the doubled space and the space before "." go.
    EXPECT_EQ(normalize(classify, verbalize, nullptr, "1 pear", " "), "one pear.");
}

// Text that the classify grammar rejects skips the later stages, so even doubled and outer spaces
// survive. "known " is rejected for its trailing space, as the grammar has to match the whole
// text.
TEST(FstDriver, RejectedTextComesBackByteForByte) {
    const auto classify = mappingGrammar({{"known", R"(word: "known")"}});
    const auto verbalize = mappingGrammar({{R"(word: "known" )", "KNOWN"}});
    for (const std::string text : {"  Unknown ,  text\t", "", " ", "known "}) {
        EXPECT_EQ(normalize(classify, verbalize, nullptr, text, " "), text);
    }
    EXPECT_EQ(normalize(classify, verbalize, nullptr, "known", " "), "KNOWN");
}

// The third grammar gets the joined words, and mark spacing is settled after it: "alpha" becomes
// "ALPHA !" and then "ALPHA!". It rejects "beta", which therefore stays.
TEST(FstDriver, PostProcessingResultReplacesTheTextOnlyWhenThereIsOne) {
    const auto classify = mappingGrammar({{"a", R"(w: "a")"}, {"b", R"(w: "b")"}});
    const auto verbalize = mappingGrammar({{R"(w: "a" )", "alpha"}, {R"(w: "b" )", "beta"}});
    const auto post = mappingGrammar({{"alpha", "ALPHA !"}});
    EXPECT_EQ(normalize(classify, verbalize, &post, "a", " "), "ALPHA!");
    EXPECT_EQ(normalize(classify, verbalize, &post, "b", " "), "beta");
}

// Japanese and Chinese words are joined with nothing between them, those of the other languages
// here with one space. Spaces around words are dropped, yet a text of spaces alone comes back
// unchanged.
TEST(FstLanguages, WordsPassThroughAndJoinAsTheLanguageSays) {
    const std::vector<std::tuple<Language, std::string, std::string>> cases = {
        {Language::en, "  Hello,   world!  ", "Hello, world!"},
        {Language::de, "Hallo", "Hallo"},
        {Language::fr, "l'\u00E9t\u00E9  \"chaud\"", "l'\u00E9t\u00E9 \"chaud\""},
        {Language::es, "a\tb c", "a b c"},  // any white space separates words, written as one space
        {Language::hi, "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E",
         "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E"},
        {Language::ja, "\u3053\u3093\u306B\u3061\u306F \u4E16\u754C", "\u3053\u3093\u306B\u3061\u306F\u4E16\u754C"},
        {Language::zh, "\u4F60\u597D \u4E16\u754C", "\u4F60\u597D\u4E16\u754C"},
        {Language::en, "   ", "   "},
        {Language::en, "", ""},
        {Language::en, "\"", "\""},
        {Language::en, "say \"x\" now", "say \"x\" now"},
    };
    for (const auto& [language, input, expected] : cases) EXPECT_EQ(normalize(language, input), expected) << input;
}

}  // namespace
}  // namespace textnorm::fst::driver

namespace textnorm::fst::driver {
namespace {

std::string repeatedText(std::string_view unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

// Compares the byte directly, because std::isdigit is undefined for negative values, which the
// bytes of a UTF-8 character can be where char is signed.
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

// The pieces cover the text in order, none starts inside a UTF-8 character, and a cut inside a
// digit run leaves more digits on each side than any language reads as one number.
void expectWellCut(const std::string& text, const std::vector<Piece>& cut, const char* name) {
    std::size_t at = 0;
    for (const Piece& piece : cut) {
        ASSERT_EQ(piece.begin, at) << name;
        ASSERT_GT(piece.end, piece.begin) << name;
        at = piece.end;
        // The first piece has no cut before it, and the index one below its start would fall
        // outside the text.
        if (piece.begin == 0) continue;
        // A UTF-8 continuation byte has 10 as its top two bits.
        EXPECT_NE(static_cast<unsigned char>(text[piece.begin]) & 0xC0, 0x80) << name << " at " << piece.begin;
        if (!isDigitByte(text[piece.begin - 1]) || !isDigitByte(text[piece.begin])) continue;
        // Counted only as far as the bound: a megabyte of digits would make each count a megabyte.
        std::size_t before = 0;
        // Stops at one more than the bound, which is all the comparison below needs. The test
        // against piece.begin keeps the index from running past the start of the text.
        while (before <= kWholeNumberDigits && before < piece.begin && isDigitByte(text[piece.begin - 1 - before]))
            ++before;
        std::size_t after = 0;
        while (after <= kWholeNumberDigits && piece.begin + after < text.size() &&
               isDigitByte(text[piece.begin + after]))
            ++after;
        EXPECT_GT(before, kWholeNumberDigits) << name << " at " << piece.begin;
        EXPECT_GT(after, kWholeNumberDigits) << name << " at " << piece.begin;
    }
    // Pieces that follow each other correctly could still end early; this shows that no tail is
    // lost.
    EXPECT_EQ(at, text.size()) << name;
}

TEST(FstPieces, HostileTextsComeInBoundedPieces) {
    struct Case {
        const char* name;
        std::string text;
        bool unspaced;
        std::size_t innerBytes;  // every piece but the last
        // The last piece may be longer than the others, in most rows 1024 bytes against 256.
        std::size_t lastBytes;
        Join join;  // of every piece after the first
    };
    // Twelve characters of three bytes each, so 225 repeats make 2700 characters or 8100 bytes.
    const std::string zhChars = "\u6211\u4eec\u4eca\u5929\u53bb\u770b\u7535\u5f71\u7136\u540e\u5403\u996d";
    // Numbers every few characters leave no cut between characters: only the sentence ends.
    const std::string zhSentences = "\u4ef7\u683c\u662f1234\u5143\uff01\u8fd8\u662f5678\u5143\uff1f";
    const Case cases[] = {
        {"8 KB of digits, unspaced", std::string(8192, '9'), true, 256, 1024, Join::joiner},
        {"8 KB of digits, spaced", std::string(8192, '9'), false, 256, 1024, Join::joiner},
        {"10 KB of \"!\"", std::string(10240, '!'), true, 256, 1024, Join::nothing},
        {"10,000 \"(\" around a 5", std::string(10000, '(') + "5" + std::string(10000, ')'), false, 256, 1024,
         Join::nothing},
        {"2,700 zh characters ending in a full-width \"!\"", repeatedText(zhChars, 225) + "\uff01", true, 256, 1024,
         Join::nothing},
        {"zh sentences with numbers ending in full-width marks", repeatedText(zhSentences, 300), true, 1024, 1024,
         Join::nothing},
        {"1 MB of digits", std::string(1 << 20, '9'), false, 256, 1024, Join::joiner},
        {"10 KB of letters", repeatedText("\u00e9", 5120), false, 8192, 8192, Join::joiner},
    };
    for (const Case& c : cases) {
        const auto cut = pieces(c.text, c.unspaced);
        ASSERT_GT(cut.size(), 1U) << c.name;
        for (std::size_t i = 0; i + 1 < cut.size(); ++i) EXPECT_LE(cut[i].end - cut[i].begin, c.innerBytes) << c.name;
        EXPECT_LE(cut.back().end - cut.back().begin, c.lastBytes) << c.name;
        // Starts at the second piece, since the join tells how a piece meets the one before it.
        for (std::size_t i = 1; i < cut.size(); ++i) EXPECT_EQ(cut[i].join, c.join) << c.name << " piece " << i;
        expectWellCut(c.text, cut, c.name);
    }
}

TEST(FstPieces, DigitRunsJoinedToOtherTextAreNotCut) {
    // The unit, sign or word attached to a long digit run is read with the whole run; in a
    // language written with spaces, a CJK character attaches as well.
    const std::string digits(600, '7');
    const std::vector<std::pair<std::string, bool>> cases = {
        {"$" + digits, false},  {digits + "%", true},       {"-" + digits, false}, {"1," + digits, false},
        {digits + "th", false}, {digits + "\u5e74", false}, {"x" + digits, true},  {digits + ".5", false},
    };
    for (const auto& [text, unspaced] : cases) {
        for (const Piece& piece : pieces(text, unspaced, {100, 50, 8192})) {
            if (piece.begin == 0) continue;
            EXPECT_FALSE(isDigitByte(text[piece.begin - 1]) && isDigitByte(text[piece.begin])) << text.substr(0, 3);
        }
    }
    // Standing alone, between spaces or (unspaced) between CJK characters, it is cut.
    for (const auto& [text, unspaced] : std::vector<std::pair<std::string, bool>>{
             {"a " + digits + " b", false}, {"\u4ef7" + digits + "\u5143", true}}) {
        const auto cut = pieces(text, unspaced, {100, 50, 8192});
        // Both texts hold the same 600 digits as above, now with nothing attached, and the same
        // limits split them into at least six pieces.
        EXPECT_GT(cut.size(), 5U) << text.substr(0, 3);
        expectWellCut(text, cut, "standing alone");
    }
}

}  // namespace
}  // namespace textnorm::fst::driver
