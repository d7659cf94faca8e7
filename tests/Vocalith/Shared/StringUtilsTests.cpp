#include "Vocalith/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RecognitionEditDistance, CountsGraphemeClusters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    const Case cases[] = {
        {"flaw", "lawn", 2},
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"caf\u00E9", "cafe\u0301", 0},             // composed vs decomposed é
        {"cafe\u0301s", "cafes", 1},                // e + combining acute is one character
        {"\u1100\u1161\u11A8", "\uAC01", 0},        // conjoining jamo vs precomposed syllable
        {"\U0001F44D\U0001F3FD", "\U0001F44D", 1},  // emoji with skin tone: one cluster
        {"kitten", "sitting", 3},
        {"\u043F\u0440\u0438\u0432\u0435\u0442", "\u043F\u0440\u0438\u0432\u0435\u0442\u044B", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vocalith::StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(RecognitionEditDistance, ReportsLengthsInClusters) {
    struct Case {
        const char* a;
        const char* b;
        int distance, lengthA, lengthB;
    };
    const Case cases[] = {
        {"abc", "abd", 1, 3, 3},
        {"a\r\nb", "a\nb", 1, 3, 3},  // CR LF is one cluster, CR alone another
        {"a\rb", "a\nb", 1, 3, 3},
        {"caf\u00E9", "cafe", 1, 4, 4},
        {"", "\U0001F44D\U0001F3FD", 1, 0, 1},
        {"caf\u00E9\u00E9", "caf\u00E9", 1, 5, 4},  // Latin letters, one scalar each
        {"\u00E9\u0301", "\u00E9", 1, 1, 1},        // a combining mark joins its letter
        {"\u00E9\r\n", "\u00E9\n", 1, 2, 2},        // CR LF among Latin letters
        {"\u00FF\xC3", "\u00FF", 1, 2, 1},          // ill-formed: a replacement character
        {"\u02FF\u0300", "\u02FF", 1, 1, 1},        // U+0300 extends the modifier letter
    };
    for (const auto& c : cases) {
        const auto d = vocalith::StringUtils::graphemeDistance(c.a, c.b);
        EXPECT_EQ(d.distance, c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(d.lengthA, c.lengthA) << c.a;
        EXPECT_EQ(d.lengthB, c.lengthB) << c.b;
    }
}

TEST(RecognitionEditDistance, WorksOnAnyEquatableElements) {
    const std::vector<int> a = {1, 2, 3, 4};
    const std::vector<int> b = {2, 3, 5, 4, 6};
    EXPECT_EQ(vocalith::StringUtils::levenshteinDistance(a, b), 3);
    EXPECT_EQ(
        vocalith::StringUtils::levenshteinDistance(std::vector<std::string>{}, std::vector<std::string>{"x", "y"}), 2);
}

}  // namespace
