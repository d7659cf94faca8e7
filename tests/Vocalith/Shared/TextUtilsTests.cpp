#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

TEST(SharedTextUtils, Utf8ValidityTable) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"main", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", true},
        {"\xFF", false},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"a\x80", false},             // lone continuation byte
        {"nul\0inside"s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(vocalith::isValidUTF8(c.text), c.valid) << c.text;
}

// The rule's case table is with platform::unicode::repairedUtf8, which this forwards to.
TEST(SharedTextUtils, RepairReplacesIllFormedBytesAndKeepsValidText) {
    EXPECT_EQ(vocalith::repairedUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(vocalith::repairedUTF8("a\xE2\x82x\xED\xA0\x80"), "a\uFFFDx\uFFFD\uFFFD\uFFFD");
}

TEST(SharedTextUtils, AsciiCaseAndWhitespace) {
    EXPECT_EQ(vocalith::asciiLowercased("ABC-xyz \xC3\x89"), "abc-xyz \xC3\x89");  // É stays
    EXPECT_EQ(vocalith::trimmingASCIIWhitespace(" \t\r\n v1.0 \f\v"), "v1.0");
    EXPECT_EQ(vocalith::trimmingASCIIWhitespace(" \n "), "");
    EXPECT_EQ(vocalith::trimmingASCIIWhitespace("a b"), "a b");
}

TEST(SharedTextUtils, SpaceSeparatedWordsDropEmptyRunsAndSplitOnSpacesOnly) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {"   ", {}},
        {"one", {"one"}},
        {" two  words ", {"two", "words"}},
        {"tab\there", {"tab\there"}},
        {"caf\xC3\xA9 \xC3\xA0", {"caf\xC3\xA9", "\xC3\xA0"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(vocalith::spaceSeparatedWords(text), words) << text;
}

TEST(SharedTextUtils, WordMarkersBecomeSpaces) {
    const std::pair<const char*, const char*> cases[] = {
        {"\u2581hello", " hello"}, {"a\u2581\u2581b", "a  b"}, {"plain", "plain"}, {"", ""}, {"\u2580x", "\u2580x"}};
    for (const auto& [piece, text] : cases) EXPECT_EQ(vocalith::withSpacesForWordMarkers(piece), text) << piece;
}

TEST(SharedTextUtils, ReplaceAllReplacesEachOccurrenceOnceLeftToRight) {
    const struct {
        std::string text;
        std::string from;
        std::string to;
        std::string replaced;
    } cases[] = {
        {"a-b-c", "-", " ", "a b c"},
        {"\u2581hi\u2581there", "\u2581", " ", " hi there"},
        {"aaa", "a", "aa", "aaaaaa"},  // a replacement that holds `from` is not scanned again
        {"aaaa", "aa", "b", "bb"},     // occurrences do not overlap
        {"x\u027Ey", "\u027E", "T", "xTy"},
        {"abc", "d", "e", "abc"},
        {"abc", "", "e", "abc"},  // nothing to find: never loops
        {"", "a", "b", ""},
        {"a--b", "-", "", "ab"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        vocalith::replaceAll(text, c.from, c.to);
        EXPECT_EQ(text, c.replaced) << c.text << " / " << c.from;
    }
}

TEST(SharedTextUtils, EscapedForLogShowsControlBytesAndCutsBetweenCharacters) {
    const struct {
        std::string text;
        std::size_t maxBytes;
        std::string shown;
    } cases[] = {
        {"a\x01\x1B[2Jb\x7F", 100, "a\\x01\\x1B[2Jb\\x7F"},
        {"abcdef", 3, "abc\u2026"},
        {"abc", 3, "abc"},
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\u2026"},  // the second é is not split
        {"\xE2\x82\xAC", 2, "\u2026"},
        // C1 controls: the UTF-8 CSI, which terminals obey like ESC [, and both ends of the range.
        {"a\xC2\x9Bmz", 100, "a\\xC2\\x9Bmz"},
        {"\xC2\x80\xC2\x85\xC2\x9F", 100, "\\xC2\\x80\\xC2\\x85\\xC2\\x9F"},
        {"\xC2\xA0\xC2\xA9", 100, "\xC2\xA0\xC2\xA9"},  // no-break space and © stay
        {"x\xE2\x80\xA8y\xE2\x80\xA9z", 100, "x\\xE2\\x80\\xA8y\\xE2\\x80\\xA9z"},
        {"\xE2\x80\xA7\xE2\x80\xA6", 100, "\xE2\x80\xA7\xE2\x80\xA6"},  // ‧ and … stay
        // Characters that reorder or hide what follows: escaped; their neighbours stay.
        {"a\u202Eb\u2066c\u2069d", 100, "a\\xE2\\x80\\xAEb\\xE2\\x81\\xA6c\\xE2\\x81\\xA9d"},
        {"\u202A\u202D\u2067\u2068", 100, "\\xE2\\x80\\xAA\\xE2\\x80\\xAD\\xE2\\x81\\xA7\\xE2\\x81\\xA8"},
        {"\u061C\u200E\u200F\uFEFF", 100, "\\xD8\\x9C\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xEF\\xBB\\xBF"},
        {"\u061B\u200A\u2070\u2027\uFEFE", 100, "\u061B\u200A\u2070\u2027\uFEFE"},
        // Invisible characters that make names that print alike differ: both ends of each range.
        {"a\u200Bb\u200Dc", 100, "a\\xE2\\x80\\x8Bb\\xE2\\x80\\x8Dc"},
        {"\u2060\u2064\u206A\u206F", 100, "\\xE2\\x81\\xA0\\xE2\\x81\\xA4\\xE2\\x81\\xAA\\xE2\\x81\\xAF"},
        // The backslash itself, so that text reading "\x1B" stays apart from an escaped ESC.
        {"a\\x1B\x1B", 100, "a\\x5Cx1B\\x1B"},
        // Bytes of no character, each on its own: a stray CSI byte reads apart from U+009B.
        {"\x9Bm", 100, "\\x9Bm"},
        {"\xC2", 100, "\\xC2"},
        {"\xC2z", 100, "\\xC2z"},
        {"\xC0\x9B", 100, "\\xC0\\x9B"},                             // an overlong U+001B
        {"\xE2\x80", 100, "\\xE2\\x80"},                             // a truncated U+2028
        {"\xED\xA0\x80", 100, "\\xED\\xA0\\x80"},                    // a surrogate
        {"\xF4\x90\x80\x80\xFF", 100, "\\xF4\\x90\\x80\\x80\\xFF"},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", 100, "\xF0\x9F\x98\x80"},
        // Cut after whole characters and whole stray bytes, escaped or not.
        {"\x9B\x9B\x9B\x9B", 2, "\\x9B\\x9B\u2026"},
        {"a\xC2\x9B", 2, "a\u2026"},
        {"\x1B\xE2\x80\xA8", 4, "\\x1B\\xE2\\x80\\xA8"},
        {"\xF0\x9F\x98\x80z", 3, "\u2026"},
        {"", 0, ""},
        {"a", 0, "\u2026"},
    };
    for (const auto& c : cases) {
        const std::string shown = vocalith::escapedForLog(c.text, c.maxBytes);
        EXPECT_EQ(shown, c.shown) << c.text;
        EXPECT_TRUE(vocalith::isValidUTF8(shown)) << c.text;
    }
}

// Characters shown as nothing, or that change what is shown without a glyph of their own, make two
// names that print alike differ: each is escaped, byte by byte, wherever it stands, and the visible
// characters beside them (in the same blocks) stay as they are.
TEST(SharedTextUtils, EscapedForLogShowsEveryInvisibleFormatCharacter) {
    const char32_t invisible[] = {
        0x00AD,                                                // soft hyphen
        0x034F,                                                // combining grapheme joiner
        0x115F,  0x1160,  0x3164,  0xFFA0,                     // Hangul fillers
        0x180B,  0x180E,  0x180F,                              // Mongolian selectors and vowel separator
        0x2065,                                                // unassigned, reserved as invisible
        0xFE00,  0xFE0F,                                       // variation selectors
        0xFFF9,  0xFFFA,  0xFFFB,                              // interlinear annotation marks
        0x1D173, 0x1D17A,                                      // musical beams and phrases
        0xE0001, 0xE0020, 0xE007F, 0xE0100, 0xE01EF, 0xE0FFF,  // tags, supplementary selectors
        0x13430, 0x1BCA0,                                      // Egyptian format controls, shorthand overlaps
    };
    const char32_t visible[] = {0x00AC, 0x034E,  0x1161,  0x3163,  0x180A, 0x1810, 0xFE10,
                                0xFFFC, 0x1D172, 0x1D17B, 0xE1000, 0x00E9, 0x4E2D, 0x1F600};
    const auto escaped = [](const std::string& bytes) {
        std::string out;
        for (const char ch : bytes) {
            static constexpr char hex[] = "0123456789ABCDEF";
            const auto c = static_cast<unsigned char>(ch);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        return out;
    };
    for (const char32_t c : invisible) {
        const std::string bytes = platform::unicode::utf8(std::u32string(1, c));
        SCOPED_TRACE(escaped(bytes));
        EXPECT_EQ(vocalith::escapedForLog("name" + bytes + "s"), "name" + escaped(bytes) + "s");
        EXPECT_EQ(vocalith::escapedForLog(bytes), escaped(bytes));
    }
    for (const char32_t c : visible) {
        const std::string bytes = platform::unicode::utf8(std::u32string(1, c));
        SCOPED_TRACE(escaped(bytes));
        EXPECT_EQ(vocalith::escapedForLog("name" + bytes + "s"), "name" + bytes + "s");
    }
}
