/*
 * Tests the two binary tables of pinyin readings, one keyed by a single character and one by a
 * phrase. Helpers build well-formed bytes, which the tests parse directly, cut at chosen offsets,
 * or write to a temporary folder and load as a pair. Broken contents are reported as a
 * MandarinPinyinDictError that names the field being read, whereas a file that is absent or not a
 * regular file ends in a filesystem error.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::mandarin::phrasesBytes;
using testsupport::mandarin::singlesBytes;

TEST(MandarinPinyinDictTests, ParsesRecordsAndLetsLaterRecordsWin) {
    // A repeated key replaces the earlier readings and does not add to them, so 好 ends with hào
    // alone. A record with no readings and one with a single empty reading are both kept, and they
    // stay distinct.
    const auto singles = MandarinPinyinDict::parseSingles(
        singlesBytes({{U'行', {"xíng", "háng"}}, {U'好', {"hǎo"}}, {U'好', {"hào"}}, {U'吗', {}}, {U'啊', {""}}}));
    EXPECT_EQ(singles,
              (MandarinPinyinDict::Singles{{U'行', {"xíng", "háng"}}, {U'好', {"hào"}}, {U'吗', {}}, {U'啊', {""}}}));
    const auto phrases = MandarinPinyinDict::parsePhrases(
        phrasesBytes({{"银行", {"yín", "háng"}}, {"银行", {"yin", "hang"}}, {"中国人", {"zhōng", "guó", "rén"}}}));
    EXPECT_EQ(phrases, (MandarinPinyinDict::Phrases{{"银行", {"yin", "hang"}}, {"中国人", {"zhōng", "guó", "rén"}}}));
    // No bytes at all is a valid table with no records, not a truncated one.
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
}

TEST(MandarinPinyinDictTests, MaxPhraseCharCountCountsCharactersNotBytes) {
    // The count never drops below one, even with no phrases.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount, 1);
    // 中国人 takes nine bytes in UTF-8 but counts as three characters.
    EXPECT_EQ(MandarinPinyinDict({{"中国人", {"a", "b", "c"}}, {"ab", {"a", "b"}}}, {}).maxPhraseCharCount, 3);
    // The length comes from the phrase itself: this one has no readings and still counts four.
    EXPECT_EQ(MandarinPinyinDict({{"一二三四", {}}}, {}).maxPhraseCharCount, 4);
}

TEST(MandarinPinyinDictTests, CutOrMalformedFilesNameWhereReadingStopped) {
    const std::string single = singlesBytes({{U'好', {"hǎo", "hào"}}});
    const std::string phrase = phrasesBytes({{"银行", {"yín", "háng"}}});
    // Each cut lands in a different field. A phrase record starts with three bytes of header, and
    // 银行 takes six more, so eight bytes stop inside the phrase and nine stop where its first
    // reading should begin. A complete first record does not excuse a partial second one, and a
    // declared length larger than the remaining data is reported as a truncated payload.
    const struct {
        bool singles;
        std::string data;
        const char* message;
    } cases[] = {
        {true, single.substr(0, 1), "Mandarin G2P dict singles is truncated"},
        {true, single.substr(0, 4), "Mandarin G2P dict singles is truncated"},
        {true, single.substr(0, 5), "Mandarin G2P dict singles pinyin is truncated"},
        {true, single.substr(0, 7), "Mandarin G2P dict singles pinyin payload is truncated"},
        {true, single.substr(0, single.size() - 1), "Mandarin G2P dict singles pinyin payload is truncated"},
        {true, singlesBytes({{U'好', {"h\xFF"}}}), "Mandarin G2P dict singles pinyin utf8 is truncated"},
        {true, single + single.substr(0, 3), "Mandarin G2P dict singles is truncated"},
        {false, phrase.substr(0, 2), "Mandarin G2P dict phrases is truncated"},
        {false, phrase.substr(0, 5), "Mandarin G2P dict phrases payload is truncated"},
        {false, phrase.substr(0, 8), "Mandarin G2P dict phrases payload is truncated"},
        {false, phrasesBytes({{"\xE9\x93", {"a"}}}), "Mandarin G2P dict phrases utf8 is truncated"},
        {false, phrase.substr(0, 9), "Mandarin G2P dict phrases pinyin is truncated"},
        {false, phrase.substr(0, 11), "Mandarin G2P dict phrases pinyin payload is truncated"},
        {false, phrasesBytes({{"银", {"\xC0\x80"}}}), "Mandarin G2P dict phrases pinyin utf8 is truncated"},
        {false, std::string("\xFF\xFF\x01", 3), "Mandarin G2P dict phrases payload is truncated"},
    };
    for (const auto& c : cases) {
        const auto error = testsupport::caught<MandarinPinyinDictError>([&] {
            if (c.singles)
                MandarinPinyinDict::parseSingles(c.data);
            else
                MandarinPinyinDict::parsePhrases(c.data);
        });
        // Ends the test when nothing was thrown, since the checks below dereference the error.
        ASSERT_TRUE(error) << c.message;
        // Invalid UTF-8 shares this case with data that is too short, so only the message tells
        // the two apart.
        EXPECT_EQ(error->errorCase(), MandarinPinyinDictError::Case::truncated) << c.message;
        EXPECT_STREQ(error->what(), c.message);
    }
}

TEST(MandarinPinyinDictTests, LoadsFilesAndRefusesSpecialOnes) {
    const harness::TempFolder folder;
    const auto singles = folder.write("pinyin_single.bin", singlesBytes({{U'好', {"hǎo"}}}));
    const auto phrases = folder.write("pinyin_phrases.bin", phrasesBytes({{"你好", {"nǐ", "hǎo"}}}));
    // The singles file comes first and the phrases file second. Both are paths, so swapped
    // arguments would still compile.
    const auto dict = MandarinPinyinDict::load(singles, phrases);
    EXPECT_EQ(dict.singles.at(U'好'), std::vector<std::string>{"hǎo"});
    EXPECT_EQ(dict.maxPhraseCharCount, 2);
    EXPECT_THROW(MandarinPinyinDict::load(folder / "absent.bin", phrases), std::filesystem::filesystem_error);
    // /dev/zero never reaches an end, so it has to be refused before any attempt to read it whole.
    EXPECT_THROW(MandarinPinyinDict::load(singles, "/dev/zero"), std::filesystem::filesystem_error);
}

TEST(MandarinPinyinDictTests, HostileFilesAreRefusedAtOnce) {
    const harness::TempFolder folder;
    const auto singles = folder.write("pinyin_single.bin", singlesBytes({{U'好', {"hǎo"}}}));
    const auto phrases = folder.write("pinyin_phrases.bin", phrasesBytes({{"你好", {"nǐ", "hǎo"}}}));
    // The helper is given the real size cap, so the oversized file follows the constant if that
    // changes. The 64 MiB in the expected message is literal text and would need a matching edit.
    for (const auto& file :
         testsupport::hostileFiles(folder / "hostile", "table.bin", HubFileKinds::mandarinReadings.maxBytes)) {
        const std::string tooLarge = "KokoroAne input processing failed: " + file.path.string() +
                                     " is larger than the 64 MiB cap of a Mandarin reading table";
        // The other argument is a good table, so a refusal can only come from the file under test.
        // The second call repeats this with the roles exchanged.
        const auto asSingles =
            testsupport::mandarin::refusalOf([&] { MandarinPinyinDict::load(file.path, phrases); }, file, tooLarge);
        EXPECT_TRUE(asSingles.passed()) << file.what << ": " << asSingles.describe();
        const auto asPhrases =
            testsupport::mandarin::refusalOf([&] { MandarinPinyinDict::load(singles, file.path); }, file, tooLarge);
        EXPECT_TRUE(asPhrases.passed()) << file.what << ": " << asPhrases.describe();
    }
}

}  // namespace
}  // namespace vocalith
