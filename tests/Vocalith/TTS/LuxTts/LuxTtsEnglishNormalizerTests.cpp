/*
 * Checks how English text is rewritten for LuxTTS, with numbers, money, ordinals and abbreviations
 * turned into words. A table fixes whole results byte for byte, and smaller checks cover the word
 * builders for cardinals and ordinals. The hand-written number scanners are compared with ICU
 * running the equivalent regular expressions on random text, so the expressions act as the
 * definition of a match. The last test feeds very long digit runs through the number pass, an
 * input on which backtracking expressions would be too slow.
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace N = vocalith::LuxTtsEnglishNormalizer;

// Both strings are UTF-8. A hex escape takes in every hex digit after it, so a literal is split
// where a digit follows one, as before "1,000".
struct LuxNormalizeCase {
    const char* input;
    const char* output;
};

TEST(LuxTtsEnglishNormalizerTests, ExamplesReadByteExact) {
    const std::vector<LuxNormalizeCase> cases{
        {"Mr. Smith paid $3.50 on the 21st.",
         "mister. Smith paid   three  dollars,  fifty  cents  on the  twenty-first ."},
        {"It costs \xC2\xA3"
         "1,000 or $1.",
         "It costs  one thousand  pounds or   one  dollar ."},
        {"1984 1905 1900 2000 2005 2010 3000 1000 1001 2999 1500 2100",
         " nineteen eighty-four   nineteen oh five   nineteen hundred   two thousand   two thousand five  "
         " twenty ten   three thousand   one thousand   ten oh one   twenty-nine ninety-nine   fifteen hundred  "
         " twenty-one hundred "},
        {"3/4 1/2 2/3 1/3 5/0 7/2", " three quarters   one half   two third   one third   five zeroth   seven halves "},
        {"45%", " forty-five  percent"},
        {"1,234,567", " one million, two hundred thirty-four thousand, five hundred sixty-seven "},
        {"1,2", " twelve "},
        {"$0.99 $1.01 $2.00 $.5", "  ninety-nine  cents    one  dollar,  one  cent    two  dollars    five  cents "},
        {"$1.2.3", "  one  point  two . three  dollars "},
        {"12th 20th 101st 4st", " twelfth   twentieth   one hundred first   fourth "},
        {"ST St st 1st", "saint saint saint  first "},
        {"co-op etc. MRS Mrs.", "company-op et cetera. misess misess."},
        {"99999999999999999999 007", " zero   seven "},
        {"99999999999999999999/99999999999999999999 3/99999999999999999999", " zero first   three first "},
        {"3.14 and 2.5%", " three  point  fourteen  and  two  point  five  percent"},
        {"\xEF\xBC\x8C\xE3\x80\x82\xEF\xBC\x81\xEF\xBC\x9F\xEF\xBC\x9B\xEF\xBC\x9A\xE3\x80\x81\xE2\x80\x98\xE2\x80\x9C"
         "\xE2\x80\x9D\xE2\x80\x99\xE2\x8B\xAF\xC2\xB7\xC2\xB7\xC2\xB7\xE3\x83\xBB\xE3\x83\xBB\xE3\x83\xBB...",
         ",.!?;:,'\"\"'\xE2\x80\xA6\xE2\x80\xA6\xE2\x80\xA6\xE2\x80\xA6"},
        {"  Plain\ttext,\n  KEPT as IS  ", "  Plain\ttext,\n  KEPT as IS  "},
        {"caf\xC3\xA9 st mr\xC3\xA9 \xC3\xA9st", "caf\xC3\xA9 saint mr\xC3\xA9 \xC3\xA9st"},
        {"bad \xFF byte 2", "bad \xEF\xBF\xBD byte  two "},
    };
    for (const auto& c : cases) EXPECT_EQ(N::normalize(c.input), c.output) << c.input;
}

TEST(LuxTtsEnglishNormalizerTests, CardinalsOrdinalsAndTheirEdges) {
    struct WordsCase {
        std::int64_t value;
        const char* words;
    };
    // Groups of three digits are joined with commas, but a last part under one hundred or in the
    // hundreds follows the same rule, as in "two million, one". Trillion is the largest scale, so
    // the count before it is itself spelled out and may pass a thousand. The smallest std::int64_t
    // is listed because its magnitude does not fit the type, and negating it would overflow.
    for (const auto& c : {WordsCase{0, "zero"}, WordsCase{19, "nineteen"}, WordsCase{90, "ninety"},
                          WordsCase{105, "one hundred five"}, WordsCase{2000001, "two million, one"},
                          WordsCase{-21, "minus twenty-one"}, WordsCase{1'000'000'000'000'000, "one thousand trillion"},
                          WordsCase{std::numeric_limits<std::int64_t>::min(),
                                    "minus nine million, two hundred twenty-three thousand, three hundred seventy-two "
                                    "trillion, thirty-six billion, eight hundred fifty-four million, seven hundred "
                                    "seventy-five thousand, eight hundred eight"}})
        EXPECT_EQ(N::cardinalWords(c.value), c.words) << c.value;
    // Only the last word changes, and a hyphen separates words too: "twenty-one" becomes
    // "twenty-first".
    EXPECT_EQ(N::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(N::ordinalize("one hundred one"), "one hundred first");
    EXPECT_EQ(N::ordinalize("twenty"), "twentieth");
    EXPECT_EQ(N::ordinalize("hundred"), "hundredth");
    EXPECT_EQ(N::ordinalize("twelve"), "twelfth");
    EXPECT_EQ(N::ordinalWords("21st"), "twenty-first");
    // With no digits, or with more than std::int64_t can hold, the text comes back unchanged.
    EXPECT_EQ(N::ordinalWords("st"), "st");
    EXPECT_EQ(N::ordinalWords("99999999999999999999th"), "99999999999999999999th");
    // A non-ASCII digit joins the run, which then is no decimal number.
    EXPECT_EQ(N::ordinalWords("1\xD9\xA3th"), "1\xD9\xA3th");
}

// ICU's matches as UTF-8 byte ranges of the text.
std::vector<N::NumberMatch> luxIcuMatches(const platform::unicode::Regex& regex, const std::string& text) {
    const std::u16string units = platform::unicode::toUTF16(text);
    // One entry more than there are units, because a match that ends with the text needs the
    // offset after the last one. For "£7" the entries are 0, 2 and 3, so the digit's units 1 to 2
    // become bytes 2 to 3.
    std::vector<std::size_t> byteAt(units.size() + 1, 0);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        byteAt[i] = bytes;
        // Sizes are worked out per UTF-16 unit, which holds for text without surrogate pairs. The
        // pieces used below are ASCII or two bytes long, so text with characters beyond U+FFFF
        // would need another rule here.
        bytes += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
    }
    byteAt[units.size()] = bytes;
    std::vector<N::NumberMatch> found;
    for (const auto& match : regex.matches(units)) {
        N::NumberMatch converted;
        // No group in the expressions below is optional, so each one has a range in every match.
        for (const auto& group : match.groups) converted.groups.emplace_back(byteAt[group.start], byteAt[group.end()]);
        found.push_back(converted);
    }
    return found;
}

TEST(LuxTtsEnglishNormalizerTests, ScannersFindWhatTheExpressionsFind) {
    struct PatternCase {
        N::NumberPattern pattern;
        // Must stay equivalent to the scanner for its pattern: a change to what a scanner accepts
        // needs the same change here.
        const char16_t* expression;
    };
    const std::vector<PatternCase> patterns{
        {N::NumberPattern::commaNumber, u"([0-9][0-9\\,]+[0-9])"},
        {N::NumberPattern::pounds, u"\u00A3([0-9\\,]*[0-9]+)"},
        {N::NumberPattern::dollars, u"\\$([0-9\\.\\,]*[0-9]+)"},
        {N::NumberPattern::fraction, u"([0-9]+)/([0-9]+)"},
        {N::NumberPattern::decimal, u"([0-9]+\\.[0-9]+)"},
        {N::NumberPattern::percent, u"([0-9\\.\\,]*[0-9]+%)"},
        {N::NumberPattern::ordinal, u"[0-9]+(st|nd|rd|th)"},
        {N::NumberPattern::number, u"[0-9]+"},
    };
    // Separators, signs and whole or broken ordinal suffixes are mixed so that near misses such as
    // "1s" or "7." come up often. The two-byte pieces move byte offsets away from UTF-16 offsets,
    // which would expose a scanner that mixes them up.
    const std::vector<std::string> pieces{"0", "1",  "7",  "9",  "12", ".", ",", "%", "$", "\xC2\xA3",
                                          "/", "st", "nd", "rd", "th", "s", "t", "x", " ", "\xC3\xA9"};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (const auto& p : patterns) {
        const platform::unicode::Regex regex(p.expression);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            // 0 to 11 pieces, so the empty text is covered too.
            const int length = static_cast<int>(random() % 12);
            for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
            const auto expected = luxIcuMatches(regex, text);
            const auto actual = N::numberMatches(p.pattern, text);
            // Equal counts are required first, since the loop below indexes both lists; the
            // message prints the pattern's number and the text that broke it.
            ASSERT_EQ(actual.size(), expected.size()) << static_cast<int>(p.pattern) << " '" << text << "'";
            for (std::size_t m = 0; m < actual.size(); ++m)
                ASSERT_EQ(actual[m].groups, expected[m].groups) << static_cast<int>(p.pattern) << " '" << text << "'";
        }
    }
}

TEST(LuxTtsEnglishNormalizerTests, LongDigitRunsWithoutPercentStayLinear) {
    // 20,000 digits with separators: the expressions would backtrack for minutes here.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += static_cast<char>('0' + i % 10);
    // The right side is built from the old value before it is appended, so the text is the digits,
    // ".5,5 $" and the same digits again. There is no percent sign, so a percent search fails from
    // every start.
    text += ".5,5 $" + text;
    const std::string out = N::normalizeNumbers(text);
    // No digit may be left over, however long the run it came from.
    EXPECT_EQ(out.find_first_of("0123456789"), std::string::npos);
    // A run this long is beyond std::int64_t and reads as zero, like the twenty nines in the first
    // table.
    EXPECT_NE(out.find(" zero "), std::string::npos);
}

}  // namespace
