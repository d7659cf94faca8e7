/*
 * Pins the symbol table and the encoding of text into its ids. The first test fixes the table's
 * size and the ids of chosen symbols, and the second relies on those ids to check whole strings,
 * with and without the leading pad.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

namespace Cleaner = vocalith::StyleTTS2TextCleaner;

TEST(StyleTTS2TextCleanerTests, SymbolTable) {
    EXPECT_EQ(Cleaner::vocabularySize(), 177);
    ASSERT_EQ(Cleaner::symbols().size(), 177u);
    EXPECT_EQ(Cleaner::dictionary().size(), 177u);
    // The set merges equal symbols, so one listed twice would bring the count below 177.
    EXPECT_EQ(std::set<std::string>(Cleaner::symbols().begin(), Cleaner::symbols().end()).size(), 177u);
    const std::vector<std::pair<std::string, int>> anchors{
        {"$", 0},        {";", 1},         {" ", 16},       {"\u2014", 9},   {"\u201D", 15},  {"A", 17},
        {"Z", 42},       {"a", 43},        {"z", 68},       {"\u0251", 69},  {"\u0259", 83},  {"\u026A", 102},
        {"\u014B", 112}, {"\u0279", 123},  {"\u0283", 131}, {"\u028A", 135}, {"\u02C8", 156}, {"\u02CC", 157},
        {"\u02D0", 158}, {"'\u0329", 174}, {"'", 175},      {"\u1D7B", 176},
    };
    // Both directions are checked, as the dictionary and the list must agree on an id.
    for (const auto& [symbol, id] : anchors) {
        ASSERT_TRUE(Cleaner::dictionary().contains(symbol)) << symbol;
        EXPECT_EQ(Cleaner::dictionary().at(symbol), id) << symbol;
        EXPECT_EQ(Cleaner::symbols()[static_cast<std::size_t>(id)], symbol);
    }
}

TEST(StyleTTS2TextCleanerTests, EncodeTakesCharactersWhole) {
    struct Row {
        std::string text;
        bool pad;
        std::vector<std::int32_t> ids;
    };
    // The pad is put in front even of empty text. In the row of dropped characters the literal is
    // split after \xFF, since a hex escape would otherwise take in the b that follows.
    const std::vector<Row> rows{
        {"", true, {0}},
        {"", false, {}},
        {"\u02C8a", true, {0, 156, 43}},
        // ɪ with a combining inverted breve below is one character, not in the table.
        {"\u026A\u032F", true, {0}},
        {"'\u0329", true, {0, 174}},
        {"'", true, {0, 175}},
        {"\u1D7B", false, {176}},
        {"h\u0259l\u02C8o\u028A , w.", false, {50, 83, 54, 156, 57, 135, 16, 3, 16, 65, 4}},
        // Characters without an id drop out: a digit, an emoji, é (composed or not), invalid bytes.
        {"a7\U0001F600e\u0301\u00E9\xFF"
         "b",
         false,
         {43, 44}},
        {"$$", false, {0, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(Cleaner::encode(row.text, row.pad), row.ids) << row.text;
}

}  // namespace
