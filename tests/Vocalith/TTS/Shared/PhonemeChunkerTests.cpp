#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace vocalith {
namespace {

using Chunks = std::vector<std::string>;

TEST(PhonemeChunkerTests, CutsAfterTheLastBlankOrMarkBeforeTheLimit) {
    const struct {
        std::string text;
        int maxLength;
        bool scalars;
        Chunks expected;
    } cases[] = {
        {"", 10, false, {}},
        {"   ", 10, false, {}},
        {"       ", 3, true, {}},
        {" abcdefgh ", 10, false, {"abcdefgh"}},  // exactly the limit: one trimmed chunk
        {"aaaa bbbb cccc", 10, false, {"aaaa bbbb", "cccc"}},
        {std::string(25, 'a'), 10, true, {std::string(10, 'a'), std::string(10, 'a'), std::string(5, 'a')}},
        {",abcdefghijk", 5, false, {",abcd", "efghi", "jk"}},  // a mark at the start is no cut point
        {"a,bcdefg", 5, false, {"a,", "bcdef", "g"}},          // the shortest chunk at a found cut
        {"ab c,def", 6, false, {"ab c,", "def"}},
        {"abcd,ef", 4, false, {"abcd", ",ef"}},  // a mark just past the limit would overfill the chunk              //
                                                 // the mark after the blank is met first
        {"ab,c def", 6, false, {"ab,c", "def"}},
        {"aaa\u2026bbbbbb", 6, false, {"aaa\u2026", "bbbbbb"}},
        {"aa\u2014bb\u2014cc", 4, false, {"aa\u2014", "bb\u2014", "cc"}},
        {"aaaa\nbbbb", 6, false, {"aaaa", "bbbb"}},
        {"   aaaa bbbb", 5, false, {"aaaa", "bbbb"}},
        {"aaaa   \t  bbbb", 6, false, {"aaaa", "bbbb"}},
        {"a-b/c'd(e", 4, false, {"a-b/", "c'd(", "e"}},  // other marks are not boundaries
        {"ab\xFF"
         "cd",
         10,
         false,
         {"ab\uFFFDcd"}},
        {" \u0301abc", 10, false, {"\u0301abc"}},  // trimming goes by scalar
        {"h\u0259 lo\u028A w\u025Dld", 6, false, {"h\u0259", "lo\u028A", "w\u025Dld"}},
        {"\u02C8h\u025Bl\u02CCo\u028A.", 510, true, {"\u02C8h\u025Bl\u02CCo\u028A."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhonemeChunker::chunk(c.text, c.maxLength, c.scalars), c.expected)
            << '"' << c.text << "\" at " << c.maxLength;
}

TEST(PhonemeChunkerTests, ACombiningMarkCountsOnlyInScalarMode) {
    // Five scalars, four characters.
    EXPECT_EQ(PhonemeChunker::chunk("ab\u0303cd", 4, false), Chunks{"ab\u0303cd"});
    EXPECT_EQ(PhonemeChunker::chunk("ab\u0303cd", 4, true), (Chunks{"ab\u0303c", "d"}));
    // A hard cut in scalar mode may part the mark from its base; in character mode it cannot.
    EXPECT_EQ(PhonemeChunker::chunk("abc\u0303d", 3, true), (Chunks{"abc", "\u0303d"}));
    EXPECT_EQ(PhonemeChunker::chunk("abc\u0303d", 3, false), (Chunks{"abc\u0303", "d"}));
    // A flag is one character of two scalars.
    EXPECT_EQ(PhonemeChunker::chunk("\U0001F1EB\U0001F1F7a", 2, false), Chunks{"\U0001F1EB\U0001F1F7a"});
    EXPECT_EQ(PhonemeChunker::chunk("\U0001F1EB\U0001F1F7a", 2, true), (Chunks{"\U0001F1EB\U0001F1F7", "a"}));
}

TEST(PhonemeChunkerTests, OwnPunctuationComparesByCanonicalEquivalence) {
    const std::set<std::string> marks{"\u00E9", "|"};
    EXPECT_EQ(PhonemeChunker::chunk("abce\u0301defgh", 6, marks, false), (Chunks{"abce\u0301", "defgh"}));
    EXPECT_EQ(PhonemeChunker::chunk("ab|cd,efgh", 6, marks, false), (Chunks{"ab|", "cd,efg", "h"}));
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation(),
              (std::set<std::string>{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"}));
}

TEST(PhonemeChunkerTests, ALimitBelowOneIsRefused) {
    for (const int maxLength : {0, -1, INT32_MIN})
        EXPECT_THROW(PhonemeChunker::chunk("abc def", maxLength, false), std::invalid_argument) << maxLength;
}

TEST(PhonemeChunkerTests, LongTextKeepsEveryNonBlankScalarInOrder) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += (i % 7 == 0 ? " " : i % 11 == 0 ? "\u02C8" : "a") + std::string(i % 13 == 0 ? "," : "");
    const Chunks chunks = PhonemeChunker::chunk(text, 510, true);
    std::string joined, original;
    for (const std::string& chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(std::count_if(chunk.begin(), chunk.end(), [](char c) { return (c & 0xC0) != 0x80; }), 510);
        joined += chunk;
    }
    for (const char c : text)
        if (c != ' ') original += c;
    std::erase(joined, ' ');
    EXPECT_EQ(joined, original);
}

}  // namespace
}  // namespace vocalith
