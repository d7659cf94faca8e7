/*
 * Pins the Japanese number reader and the kana tables to literal expectations. One test turns
 * digit strings into hiragana; the other looks up table entries, set sizes and voicing pairs. The
 * tests share no state, so either can run alone.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

// Sound changes depend on position: 1000 is plain せん, but 11000 ends in いっせん after いちまん. Leading
// zeros drop out, so 007 reads なな, while 000 still gives one ゼロ. Nine digits are read as a
// quantity, ten digit by digit. Commas are skipped, and input without digits reads as empty.
TEST(JapaneseNumberReaderTests, ReadsQuantitiesWithTheirSoundChanges) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0", "ゼロ"},
        {"007", "なな"},
        {"000", "ゼロ"},
        {"10", "じゅう"},
        {"11", "じゅういち"},
        {"20", "にじゅう"},
        {"25", "にじゅうご"},
        {"100", "ひゃく"},
        {"101", "ひゃくいち"},
        {"300", "さんびゃく"},
        {"610", "ろっぴゃくじゅう"},
        {"850", "はっぴゃくごじゅう"},
        {"1000", "せん"},
        {"3000", "さんぜん"},
        {"8000", "はっせん"},
        {"1234", "せんにひゃくさんじゅうよん"},
        {"1005", "せんご"},
        {"1010", "せんじゅう"},
        {"10000", "いちまん"},
        {"11000", "いちまんいっせん"},
        {"10000000", "いっせんまん"},
        {"30000000", "さんぜんまん"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        {",", ""},
        {",,,", ""},
        {"", ""},
        {"1,000", "せん"},
        {"12,345", "いちまんにせんさんびゃくよんじゅうご"},
    };
    for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
}

TEST(JapaneseKanaTablesTests, SpotChecksOfTheInventory) {
    const auto& table = JapaneseCutlet::kanaTable();
    // The exact size catches an entry gained or lost outside the sampled cases.
    EXPECT_EQ(table.size(), 189u);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ゔゅ", "bʲɨ"}, {"ゔょ", "bʲo"}, {"くぁ", "kᵝa"}, {"ぐぉ", "ɡᵝo"}, {"ず", "zɨ"}, {"づ", "zɨ"},
        {"じ", "ʥi"},   {"ぢ", "ʥi"},   {"が", "ɡa"},   {"・", " "},    {"〜", "—"},  {"\u3099", ""},
        {"を", "o"},    {"ヺ", "vo"},   {"「", "“"},    {"《", "("},
    };
    for (const auto& [kana, phonemes] : cases) {
        // Presence is asserted first because U+3099 legitimately maps to an empty string; a
        // missing kana ends the test before at() is reached.
        ASSERT_TRUE(table.contains(kana)) << kana;
        EXPECT_EQ(table.at(kana), phonemes) << kana;
    }
    // ɡ is U+0261, ᵝ U+1D5D: the look-alike ASCII g and β do not stand in.
    EXPECT_EQ(table.at("が"), "\u0261a");
    EXPECT_EQ(table.at("くぁ"), "k\u1D5Da");
    EXPECT_EQ(JapaneseCutlet::sutegana().size(), 8u);
    EXPECT_FALSE(JapaneseCutlet::sutegana().contains("ゎ"));
    EXPECT_FALSE(JapaneseCutlet::odoriji().contains("ヾ"));
    EXPECT_EQ(JapaneseCutlet::katakanaPhoneticExtensions().size(), 16u);
    EXPECT_EQ(JapaneseCutlet::voicedPartner("ほ"), "ぼ");
    // An empty result means the kana has no voiced partner.
    EXPECT_EQ(JapaneseCutlet::voicedPartner("あ"), "");
}

}  // namespace
}  // namespace vocalith
