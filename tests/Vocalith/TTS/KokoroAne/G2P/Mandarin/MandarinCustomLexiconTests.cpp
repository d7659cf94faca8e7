/*
 * Checks the custom pronunciation lexicon: parsing its line format, building it from token texts,
 * merging two lexicons and loading one from disk. Most tests hand text straight to parse and
 * compare entries, the entry count and the longest key length. Failures are turned into strings by
 * lexiconMessage, so one table can pin their exact wording. Only the last test touches files,
 * where content errors and file system errors surface as different exception types.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Token = MandarinCustomLexicon::Token;
using Bopomofo = MandarinCustomLexicon::Bopomofo;

Token lexiconSyllable(const char* base, int tone) {
    MandarinPinyinNormalizer::Syllable s;
    s.base = base;
    s.tone = tone;
    return s;
}

// Makes any outcome comparable as text: the payload of the input-processing error, or a bracketed
// marker when there was no error or another case of it. A wrong outcome then shows as a plain
// mismatch instead of a null dereference.
std::string lexiconMessage(const std::function<void()>& body) {
    const auto error = testsupport::caught<KokoroAneError>(body);
    if (!error) return "(no error)";
    const auto* payload = error->as<KokoroAneError::InputProcessingFailed>();
    return payload ? payload->text : std::string("(another case)");
}

TEST(MandarinCustomLexiconTests, ParsesSyllablesBopomofoAndComments) {
    // The first field of a line is the word and the rest are its tokens, split on runs of spaces
    // or tabs. A # opens a comment only as the first non-blank character, which keeps a#b a word.
    // The @ marks bopomofo and is stripped; what follows it is kept as written.
    const auto lexicon = MandarinCustomLexicon::parse(
        "# my words\n\n   # indented comment\n银行 yin2  hang2\n\t长大\tzhang3 da4 \n重庆 @ㄔㄨㄥ2 @ㄑ应4\n"
        "a#b ni3\n");
    const MandarinCustomLexicon::Entries expected{
        {"银行", {lexiconSyllable("yin", 2), lexiconSyllable("hang", 2)}},
        {"长大", {lexiconSyllable("zhang", 3), lexiconSyllable("da", 4)}},
        {"重庆", {Bopomofo{"ㄔㄨㄥ2"}, Bopomofo{"ㄑ应4"}}},
        {"a#b", {lexiconSyllable("ni", 3)}},
    };
    EXPECT_EQ(lexicon.entries, expected);
    // The length counts characters, not UTF-8 bytes: a#b gives 3, while 银行 counts as 2 although it
    // takes 6 bytes.
    EXPECT_EQ(lexicon.maxKeyCharCount, 3);
    EXPECT_EQ(lexicon.count(), 4u);
    const auto comments = MandarinCustomLexicon::parse("# only\n\n  \n#x y\n");
    EXPECT_TRUE(comments.isEmpty());
    EXPECT_EQ(comments.maxKeyCharCount, 0);
}

TEST(MandarinCustomLexiconTests, CrLfFileParsesLikeItsLfTwin) {
    const std::string lf = "# c\n银行 yin2 hang2\n\n重庆 @ㄔㄨㄥ2\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(MandarinCustomLexicon::parse(crlf), MandarinCustomLexicon::parse(lf));
    // Two empty lexicons would also compare equal, so the count proves that the CRLF text was
    // really parsed.
    EXPECT_EQ(MandarinCustomLexicon::parse(crlf).count(), 2u);
}

TEST(MandarinCustomLexiconTests, EveryFailureHasItsMessage) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"a b_1\n", "MandarinCustomLexicon: 'a' has invalid pinyin token 'b_1' (expected base+tone-digit, e.g. 'zi4')"},
        {"#\n\n银行 yin2\n\n\n\n银行 hang2\n", "MandarinCustomLexicon: duplicate word '银行' on line 7"},
        {"  银行  \n重庆 ng5\n", "MandarinCustomLexicon: line 1 has no tokens: '银行'"},
        {"重庆 ng5\n银行\n", "MandarinCustomLexicon: line 2 has no tokens: '银行'"},
        {"字 @\n", "MandarinCustomLexicon: '字' has a bare '@' token"},
        {"字 @ㄗx4\n", "MandarinCustomLexicon: '字' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {"字 zi\n", "MandarinCustomLexicon: '字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"嗯 ng5\n", "MandarinCustomLexicon: '嗯' token 'ng5' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexiconMessage([&] { MandarinCustomLexicon::parse(c.text); }), c.message);
    // fromTokenTexts skips the line format, so it can be given an empty word or an empty token,
    // which splitting on blanks does not yield. Its messages carry no line number.
    EXPECT_EQ(lexiconMessage([] {
                  MandarinCustomLexicon::fromTokenTexts({{"", {"a1"}}});
              }),
              "MandarinCustomLexicon: empty word");
    EXPECT_EQ(lexiconMessage([] {
                  MandarinCustomLexicon::fromTokenTexts({{"字", {}}});
              }),
              "MandarinCustomLexicon: '字' has no tokens");
    EXPECT_EQ(lexiconMessage([] {
                  MandarinCustomLexicon::fromTokenTexts({{"字", {""}}});
              }),
              "MandarinCustomLexicon: '字' has an empty token");
}

TEST(MandarinCustomLexiconTests, MergedKeepsTheArgumentsTokens) {
    const auto mine = MandarinCustomLexicon::parse("银行 yin2 hang2\n长 chang2\n");
    const auto theirs = MandarinCustomLexicon::parse("银行 @ㄧㄣ2ㄏㄤ2\n中国人 zhong1 guo2 ren2\n");
    const auto merged = mine.merged(theirs);
    // The argument's token list replaces the old one as a whole; nothing is appended to yin2
    // hang2.
    EXPECT_EQ(merged.entries.at("银行"), (std::vector<Token>{Bopomofo{"ㄧㄣ2ㄏㄤ2"}}));
    EXPECT_EQ(merged.count(), 3u);
    // The longest key has to be brought up to date by the merge: mine alone has 2, and 中国人 raises
    // it to 3.
    EXPECT_EQ(merged.maxKeyCharCount, 3);
    EXPECT_EQ(MandarinCustomLexicon::empty().merged(mine), mine);
}

TEST(MandarinCustomLexiconTests, LoadRefusesBadBytesAndSpecialFiles) {
    const harness::TempFolder folder;
    EXPECT_EQ(MandarinCustomLexicon::load(folder.write("ok.txt", "字 zi4\n")).count(), 1u);
    // The byte FF occurs nowhere in valid UTF-8. It refuses the whole file, even though the first
    // line would parse by itself.
    const auto bad = folder.write("bad.txt", "字 zi4\n\xFF\n");
    EXPECT_EQ(lexiconMessage([&] { MandarinCustomLexicon::load(bad); }),
              "MandarinCustomLexicon: file is not valid UTF-8 at " + bad.string());
    EXPECT_THROW(MandarinCustomLexicon::load("/dev/zero"), std::filesystem::filesystem_error);
    EXPECT_THROW(MandarinCustomLexicon::load(folder / "absent.txt"), std::filesystem::filesystem_error);
    // The hostile files are built around the cap in customLexicon.maxBytes, but the expected
    // message spells it out as 16 MiB, so the two have to change together.
    for (const auto& file :
         testsupport::hostileFiles(folder / "hostile", "lexicon.txt", HubFileKinds::customLexicon.maxBytes)) {
        const auto outcome = testsupport::mandarin::refusalOf(
            [&] { MandarinCustomLexicon::load(file.path); }, file,
            "KokoroAne input processing failed: MandarinCustomLexicon: " + file.path.string() +
                " is larger than the 16 MiB cap of a custom pronunciation lexicon");
        EXPECT_TRUE(outcome.passed()) << file.what << ": " << outcome.describe();
    }
}

}  // namespace
}  // namespace vocalith
