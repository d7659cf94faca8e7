/*
 * Checks the Unicode helpers on literal UTF-8 and UTF-16: case mapping, normal forms, splitting
 * into characters, repair of ill-formed bytes, scalar classes and canonical equivalence. Most
 * tests are tables of input and expected output run through one loop. Where two functions must
 * agree, such as characterBoundaries with characters, or repairedUtf8 with a round trip through
 * scalars, both are run on the same text. Ill-formed input is expected to become U+FFFD and not to
 * fail.
 */
#include "platform/unicode/UnicodeText.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::unicode {
namespace {

// Joins the characters with a bar so that one string shows where the splits fall; a bar in the
// input would be ambiguous. The empty text gives an empty string.
std::string joinedCharacters(std::string_view text) {
    std::string out;
    for (const std::string& character : characters(text)) out += (out.empty() ? "" : "|") + character;
    return out;
}

// Decodes and encodes again, so valid text returns unchanged and ill-formed bytes come back as
// U+FFFD.
std::string throughScalars(std::string_view text) { return utf8(scalars(text)); }

TEST(UnicodeTextTests, TextOperations) {
    using Operation = std::string (*)(std::string_view);
    // Results may be longer than their input: ß becomes SS, and the ligature U+FB01 becomes FI.
    // That ligature also separates the forms, since nfc and nfd keep it while nfkc and nfkd break
    // it up. The literal ending in \xFF is split before b because a hex escape would take the b as
    // another digit.
    const struct {
        const char* name;
        Operation operation;
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"lowercased", lowercased, "ABC xyz", "abc xyz"},
        {"lowercased", lowercased, "\u0130", "i\u0307"},                         // İ keeps its dot as a mark
        {"lowercased", lowercased, "\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
        {"lowercased", lowercased, "\xC3", "\uFFFD"},                            // truncated UTF-8
        {"uppercased", uppercased, "stra\u00DFe", "STRASSE"},
        {"uppercased", uppercased, "\uFB01x", "FIX"},
        {"nfc", nfc, "e\u0301", "\u00E9"},
        {"nfc", nfc, "\u212B", "\u00C5"},  // the ångström sign is a singleton
        {"nfc", nfc, "\uFB01", "\uFB01"},
        {"nfc", nfc, "a\xFF", "a\uFFFD"},
        {"nfkc", nfkc, "\uFB01 \u2460 x\u00B2", "fi 1 x2"},
        {"nfkc", nfkc, "e\u0301", "\u00E9"},
        {"nfd", nfd, "\u00E9", "e\u0301"},
        {"nfd", nfd, "\u1E69", "s\u0323\u0307"},  // ṩ: marks in canonical order
        {"nfd", nfd, "\uFB01", "\uFB01"},
        {"nfd", nfd, "\uAC00", "\u1100\u1161"},  // Hangul syllable
        {"nfd", nfd, "plain", "plain"},
        {"nfkd", nfkd, "\uFB01\u00E9\u2460", "fie\u03011"},
        {"nfkd", nfkd, "\xE2\x82", "\uFFFD"},
        {"scalars", throughScalars,
         "a\xFF"
         "b\U0001F600",
         "a\uFFFDb\U0001F600"},
        {"characters", joinedCharacters, "abc", "a|b|c"},
        {"characters", joinedCharacters, "e\u0301a\r\nb", "e\u0301|a|\r\n|b"},
        {"characters", joinedCharacters, "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA",
         "\U0001F1EB\U0001F1F7|\U0001F1E9\U0001F1EA"},
        {"characters", joinedCharacters, "\U0001F44D\U0001F3FD!", "\U0001F44D\U0001F3FD|!"},
        {"characters", joinedCharacters, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.operation(c.input), c.expected) << c.name << " of \"" << c.input << '"';
    // The three are e with its accent, one flag made of two regional indicators, and CR LF.
    EXPECT_EQ(characterCount("e\u0301\U0001F1EB\U0001F1F7\r\n"), 3u);
    // The boundaries split valid text exactly as the characters do.
    for (const std::string_view text :
         {"", "abc\r\n\r", "e\u0301a\r\nb", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\u0915\u094D\u0937",
          "\U0001F44D\U0001F3FD! \u1100\u1161\u11A8x"}) {
        // Holds one more offset than there are characters: "abc\r\n\r" gives 0, 1, 2, 3, 5, 6 for
        // five characters. The check on back() needs at least one offset, even for the empty text.
        const std::vector<size_t> bounds = characterBoundaries(text);
        std::vector<std::string> split;
        // Adding to i avoids the unsigned wrap that size() - 1 would give on an empty vector.
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            split.emplace_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
        EXPECT_EQ(split, characters(text)) << text;
        EXPECT_EQ(bounds.back(), text.size());
    }
    // The accent is a scalar of its own, though it counts as part of one character.
    EXPECT_EQ(scalars("e\u0301").size(), 2u);
}

// Each thread segments with a break iterator of its own, kept from call to call.
TEST(UnicodeTextTests, ThreadsSegmentTextsAtTheSameTime) {
    const std::vector<std::string> texts{"e\u0301a\r\nb\u00EF", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EB",
                                         "\U0001F44D\U0001F3FD! \u1100\u1161\u11A8x",
                                         "\u0915\u094D\u0937\u0300\u0301z"};
    // Filled on this thread before the others start and only read afterwards, so it needs no lock.
    std::vector<std::vector<std::string>> expected;
    for (const auto& text : texts) expected.push_back(characters(text));
    // One slot for each thread: writes to different int elements do not race, which would not hold
    // for std::vector<bool>.
    std::vector<int> mismatches(texts.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 400; ++round) {
                // Moves to another text every round, so a state left over from the previous text
                // would show up as a mismatch.
                const std::string& text = texts[(t + std::size_t(round)) % texts.size()];
                const auto& wanted = expected[(t + std::size_t(round)) % texts.size()];
                const std::vector<size_t> bounds = characterBoundaries(text);
                // The whole condition is evaluated before the addition, so a round adds at most
                // one.
                mismatches[t] += characters(text) != wanted || bounds.size() != wanted.size() + 1;
            }
        });
    // The joins must come before the counts are read, and destroying a thread that is still
    // joinable would end the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(texts.size(), 0));
}

TEST(UnicodeTextTests, RepairReplacesEachMaximalIllFormedSubpart) {
    // The UTF-8 bytes of U+FFFD, held as a std::string so that the table can join copies with +.
    const std::string fffd = "\xEF\xBF\xBD";
    // One replacement covers the longest run that could still begin a valid sequence. E2 82 before
    // x is such a run and gives one; in E0 80 AF the 80 cannot follow E0, so each byte gives its
    // own. The texts with a zero byte pass their length, 10, because construction from a plain
    // literal would stop at the zero.
    const struct {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF",
         "\xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF"},  // the edges of the valid ranges
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {"\xFF", fffd},
        {"\xF5\x80\xFE", fffd + fffd + fffd},                 // bytes that never lead
        {"a\x80", "a" + fffd},                                // lone continuation byte
        {"\xBF\xBF", fffd + fffd},                            // each stray continuation byte on its own
        {"a\xC3", "a" + fffd},                                // truncated at the end
        {"\xF0\x9F\x98", fffd},                               // truncated four-byte sequence at the end
        {"\xE2\x82x", fffd + "x"},                            // truncated inside: one replacement
        {"\xF0\x9F\x98x", fffd + "x"},                        // truncated four-byte sequence inside
        {"\xC0\xAF", fffd + fffd},                            // overlong lead is never valid
        {"\xC1\xBF", fffd + fffd},                            // overlong lead is never valid
        {"\xE0\x80\xAF", fffd + fffd + fffd},                 // overlong three bytes: no valid prefix
        {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},      // overlong four bytes: no valid prefix
        {"\xED\xA0\x80", fffd + fffd + fffd},                 // surrogate: no valid prefix
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},      // beyond U+10FFFF: no valid prefix
        {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + fffd},  // emoji, then a stray byte
        // Unicode's worked example: three replacements after a, one after b, two after c.
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairedUtf8(c.bytes), c.repaired) << c.bytes;
        // The same text as the platform string decodes from these bytes.
        EXPECT_EQ(utf8(scalars(c.bytes)), c.repaired) << c.bytes;
    }
}

// One letter per class a scalar belongs to.
std::string classesOf(char32_t c) {
    const struct {
        char letter;
        bool (*test)(char32_t);
    } classes[] = {
        {'C', isControl},
        {'W', isWhiteSpace},
        {'N', isNewline},
        {'D', isDecimalDigit},
        {'L', isLetterOrMark},
        {'S', isSpaceSeparator},
        {'A', isLetterMarkOrNumber},
        {'M', isMark},
        {'P', isPunctuation},
        {'$', isMathOrCurrencySymbol},
        {'U', isUppercase},
        {'l', isLowercase},
        {'E', isEmoji},
        {'e', isEmojiPresentation},
    };
    std::string out;
    for (const auto& k : classes)
        if (k.test(c)) out += k.letter;
    return out;
}

TEST(UnicodeTextTests, ScalarClassesAndNumericTypes) {
    using enum NumericType;
    // The classes overlap and are easily confused. U+01C5 is titlecase, so it is neither U nor l;
    // the Roman numeral U+2160 is uppercase without being a letter; U+2028 is a newline but no
    // space separator; U+200B counts as a control and not as white space; and U+0301 is accepted
    // by L, A and M alike.
    const struct {
        char32_t scalar;
        const char* classes;
        NumericType numeric;
    } cases[] = {
        {U'A', "LAU", none},         {U'a', "LAl", none},      {U'7', "DAE", decimal},    {U'\u0667', "DA", decimal},
        {U'\u00B2', "A", digit},     {U'\u2460', "A", digit},  {U'\u00BD', "A", numeric}, {U'\u4E94', "LA", numeric},
        {U'\u2160', "AU", numeric},  {U'\u01C5', "LA", none},  {U' ', "WS", none},        {U'\t', "CW", none},
        {U'\n', "CWN", none},        {U'\u0085', "CWN", none}, {U'\u00A0', "WS", none},   {U'\u2028', "WN", none},
        {U'\u200B', "C", none},      {U'\u00AD', "C", none},   {U'\u0301', "LAM", none},  {U'.', "P", none},
        {U'$', "$", none},           {U'+', "$", none},        {U'#', "PE", none},        {U'*', "PE", none},
        {U'\U0001F600', "Ee", none}, {U'\u263A', "E", none},   {U'\u00A9', "E", none},
    };
    for (const auto& c : cases) {
        // The cast is needed because C++20 deletes the stream operator for char32_t on narrow
        // streams.
        EXPECT_EQ(classesOf(c.scalar), c.classes) << "U+" << std::hex << static_cast<uint32_t>(c.scalar);
        EXPECT_EQ(numericType(c.scalar), c.numeric) << "U+" << std::hex << static_cast<uint32_t>(c.scalar);
    }
}

TEST(UnicodeTextTests, CharacterPropertiesAndCanonicalEquivalence) {
    // Letter and number do not exclude each other: U+4E94 and U+216B are both. The letter ø has no
    // canonical decomposition and reports no diacritics, while é reports them composed or
    // decomposed. A mark alone is neither letter nor number, and the empty text is false for all
    // three.
    const struct {
        std::string_view text;
        bool letter, number, diacritics;
    } characterCases[] = {
        {"e\u0301", true, false, true}, {"\u00E9", true, false, true},  {"\u00F8", true, false, false},
        {"\u4E94", true, true, false},  {"\u216B", true, true, false},  {"7\u20E3", false, true, false},
        {"\u00BD", false, true, false}, {"\u0301", false, false, true}, {"\uFB01", true, false, false},
        {"-", false, false, false},     {"", false, false, false},      {"cafe", true, false, false},
    };
    for (const auto& c : characterCases) {
        EXPECT_EQ(isLetterCharacter(c.text), c.letter) << c.text;
        EXPECT_EQ(isNumberCharacter(c.text), c.number) << c.text;
        EXPECT_EQ(hasDiacritics(c.text), c.diacritics) << c.text;
    }
    const struct {
        std::string_view a, b;
        bool equivalent;
    } pairs[] = {
        {"caf\u00E9", "cafe\u0301", true},
        {"\u212B", "\u00C5", true},
        {"q\u0323\u0307", "q\u0307\u0323", true},   // marks of different classes commute
        {"q\u0301\u0300", "q\u0300\u0301", false},  // marks of one class do not
        {"\uFB01", "fi", false},                    // compatibility is not canonical
        {"a", "A", false},
        {"", "", true},
        {"abc", "abd", false},
        {"\uAC00", "\u1100\u1161", true},
    };
    // Equivalence is symmetric, so each pair is tried in both orders.
    for (const auto& p : pairs) {
        EXPECT_EQ(canonicallyEquivalent(p.a, p.b), p.equivalent) << p.a << " / " << p.b;
        EXPECT_EQ(canonicallyEquivalent(p.b, p.a), p.equivalent) << p.b << " / " << p.a;
    }
}

TEST(UnicodeText, ConvertsBetweenUTF8AndUTF16) {
    // The four bytes of the emoji become a surrogate pair, so the UTF-16 text has four units for
    // three scalars.
    EXPECT_EQ(toUTF16("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
    EXPECT_EQ(fromUTF16(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // Ill-formed input reads as U+FFFD, one for each maximal subpart.
    EXPECT_EQ(toUTF16("a\xE2\x82z\xFF"), u"a\uFFFDz\uFFFD");
    EXPECT_EQ(fromUTF16(std::u16string(1, char16_t(0xD800)) + u"b"),
              "\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace platform::unicode
