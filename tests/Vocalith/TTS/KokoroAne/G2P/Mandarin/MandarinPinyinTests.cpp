/*
 * Tables of examples pin the conversions between the written forms of a Mandarin syllable: pinyin
 * with tone marks, pinyin with a tone digit, bopomofo labels, and the symbols that encode
 * produces. The pinyin and label parsers all meet in Syllable, a base spelling plus a tone, where
 * ü is written v and 5 is the neutral tone. Text that cannot be converted gives an empty optional
 * rather than an error.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyin.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphone.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vocalith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// Assigns the fields by name, so the expected rows do not depend on their order in Syllable.
Syllable syllableOf(std::string base, int tone) {
    Syllable s;
    s.base = std::move(base);
    s.tone = tone;
    return s;
}

TEST(MandarinPinyinTests, NormalizeStripsMarksAndKeepsTheLastTone) {
    // Precomposed letters and combining marks must give the same result: u with U+0308 and U+0300
    // becomes lv with tone 4, just like lǜ. A syllable without a mark gets tone 5, as does empty
    // text, and capitals are kept.
    const struct {
        const char* input;
        const char* base;
        int tone;
    } cases[] = {
        {"zhōng", "zhong", 1}, {"lǜ", "lv", 4},  {"ma", "ma", 5},       {"nǚ", "nv", 3},
        {"lüè", "lve", 4},     {"ḿ", "m", 2},    {"ńg", "ng", 2},       {"Hǎo", "Hao", 3},
        {"zho\u0304ng", "zhong", 1}, {"lu\u0308\u0300", "lv", 4}, {"", "", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.input), syllableOf(c.base, c.tone)) << c.input;
}

TEST(MandarinPinyinTests, ParseDigitFormNeedsLettersAndAToneDigit) {
    // Unlike normalize, this form lowers capitals, so Zi4 gives zi. It accepts tone digits 1 to 5
    // and rejects a syllable that still carries a tone mark, as in mā1.
    const struct {
        const char* input;
        std::optional<Syllable> expected;
    } cases[] = {
        {"Zi4", syllableOf("zi", 4)}, {"lü3", syllableOf("lv", 3)}, {"ma5", syllableOf("ma", 5)},
        {"ma0", std::nullopt},        {"ma6", std::nullopt},        {"ma", std::nullopt},
        {"4", std::nullopt},          {"ma-4", std::nullopt},       {"", std::nullopt},
        {"mā1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.input), c.expected) << c.input;
}

TEST(MandarinPinyinTests, EncodeRendersInitialsFinalsErhuaAndTone) {
    // Erhua puts ㄦ before the tone digit, so hua with tone 1 ends in ㄦ1. A tone outside 1 to 5
    // only loses its digit, while a spelling that does not split into a known initial and final,
    // such as ui or zhx, yields nothing.
    const struct {
        const char* syllable;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    } cases[] = {
        {"zhi", 4, false, "ㄓ十4"}, {"si", 1, false, "ㄙㄭ1"},  {"ju", 2, false, "ㄐㄩ2"},
        {"gui", 4, false, "ㄍ为4"}, {"liu", 2, false, "ㄌ又2"}, {"yue", 4, false, "月4"},
        {"wo", 3, false, "我3"},    {"er", 2, false, "ㄦ2"},    {"hua", 1, true, "ㄏ穵ㄦ1"},
        {"lun", 2, false, "ㄌ文2"}, {"xuan", 3, false, "ㄒ元3"}, {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},   {"ng", 2, false, std::nullopt}, {"", 1, false, std::nullopt},
        {"ui", 1, false, std::nullopt}, {"zhx", 1, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected) << c.syllable;
}

TEST(MandarinPinyinTests, DecodeReadsBopomofoLabels) {
    // A label without a mark is tone 1, and ˙ is tone 5. Spelling depends on the initial: ㄨㄥ alone
    // is weng but after ㄉ it is ong, and ㄧㄡ is you but after ㄌ it is iu. ㄓ stands alone as zhi,
    // whereas ㄅ needs a final.
    const struct {
        const char* label;
        std::optional<Syllable> expected;
    } cases[] = {
        {"ㄓ", syllableOf("zhi", 1)},    {"ㄉㄨㄥˋ", syllableOf("dong", 4)}, {"ㄐㄩㄢ3", syllableOf("juan", 3)},
        {"ㄧㄡ", syllableOf("you", 1)},  {"ㄨㄥ", syllableOf("weng", 1)},   {"ㄌㄨㄣˊ", syllableOf("lun", 2)},
        {"ㄍㄨㄟ˙", syllableOf("gui", 5)}, {"ㄌㄧㄡˇ", syllableOf("liu", 3)}, {"ㄐㄩㄥ", syllableOf("jiong", 1)},
        {"ㄅ", std::nullopt},            {"ㄝ", std::nullopt},              {"", std::nullopt},
        {"5", std::nullopt},             {"ㄅㄅ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinBopomofoMap::decode(c.label), c.expected) << c.label;
}

TEST(MandarinPinyinTests, ToneDigitFormAndPublishedTables) {
    // A tone mark becomes its digit, a bare label gains 1, and an existing digit stays. The empty
    // label must stay empty and not turn into a lone 1.
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄏㄠˇ"), "ㄏㄠ3");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄏㄠ"), "ㄏㄠ1");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄏㄠ5"), "ㄏㄠ5");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(""), "");
    // The sizes catch an entry that is added, lost or merged with a duplicate key, which the
    // example rows above might not touch.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
}

}  // namespace
}  // namespace vocalith
