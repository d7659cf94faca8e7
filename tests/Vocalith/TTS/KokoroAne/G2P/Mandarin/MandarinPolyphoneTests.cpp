/*
 * Tests the two text files behind choosing a reading for a character with several: the BERT
 * vocabulary, whose line numbers become token ids, and the catalogue that lists the candidate
 * bopomofo labels of each character. The tokenizer is checked from loading through to padded,
 * fixed-length input arrays, and the catalogue from parsing through to label lookup. Both loaders
 * must also refuse special and oversized files.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphone.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Vocab = std::unordered_map<std::string, std::int32_t>;

TEST(MandarinPolyphoneTests, VocabularyLinesAreTakenWholeWithTheirLineNumbers) {
    const harness::TempFolder folder;
    const std::string lf = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n\n 好\n行\n行\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The empty token shows that the final line break starts no further line: since the last
    // duplicate wins, an extra empty line would move its id from 4 to 8.
    const Vocab expected{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"", 4}, {" 好", 5}, {"行", 7}};
    EXPECT_EQ(MandarinBertTokenizer::load(folder.write("lf.txt", lf)).vocab, expected);
    EXPECT_EQ(MandarinBertTokenizer::load(folder.write("crlf.txt", crlf)).vocab, expected);
    const auto noFinal = MandarinBertTokenizer::load(folder.write("nofinal.txt", lf.substr(0, lf.size() - 1)));
    EXPECT_EQ(noFinal.vocab, expected);
}

TEST(MandarinPolyphoneTests, VocabularyFailures) {
    const harness::TempFolder folder;
    const auto empty = folder.write("vocab.txt", "");
    const auto emptyError =
        testsupport::caught<MandarinBertTokenizerError>([&] { MandarinBertTokenizer::load(empty); });
    ASSERT_TRUE(emptyError);
    EXPECT_EQ(std::string(emptyError->what()), "BERT vocab at " + empty.string() + " is empty");
    // The second row lacks both [CLS] and [SEP], and the message names [CLS], so the order in
    // which the constructor checks the tokens is visible here.
    const struct {
        Vocab vocab;
        const char* message;
    } cases[] = {
        {{{"[CLS]", 0}, {"[SEP]", 1}, {"[UNK]", 2}}, "BERT vocab is missing required special token '[PAD]'"},
        {{{"[PAD]", 0}, {"[UNK]", 1}}, "BERT vocab is missing required special token '[CLS]'"},
        {{{"[CLS]", 0}, {"[SEP]", 1}, {"[PAD]", 2}}, "BERT vocab is missing required special token '[UNK]'"},
    };
    for (const auto& c : cases) {
        const auto error =
            testsupport::caught<MandarinBertTokenizerError>([&] { MandarinBertTokenizer tokenizer(c.vocab); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_STREQ(error->what(), c.message);
    }
    // This device has no end, so it must be refused before reading for a line break or the end of
    // the file.
    EXPECT_THROW(MandarinBertTokenizer::load("/dev/zero"), std::filesystem::filesystem_error);
}

TEST(MandarinPolyphoneTests, HostileFilesAreRefusedAtOnce) {
    const harness::TempFolder folder;
    const struct {
        const char* name;
        // Hides the differing return types of the two loaders, so one loop can drive both and
        // ignore what they return.
        std::function<void(const std::filesystem::path&)> load;
        std::uintmax_t cap;
        const char* capText;
    } loaders[] = {
        {"vocab.txt", [](const auto& file) { MandarinBertTokenizer::load(file); }, HubFileKinds::vocabulary.maxBytes,
         " is larger than the 16 MiB cap of a vocabulary or tokenizer"},
        {"POLYPHONIC_CHARS.txt", [](const auto& file) { MandarinPolyphoneCatalog::load(file); },
         HubFileKinds::polyphoneCatalogue.maxBytes, " is larger than the 1 MiB cap of a polyphone catalogue"},
    };
    for (const auto& loader : loaders) {
        // Each loader gets its own subfolder, so the files made for one cannot collide with those
        // of the other.
        for (const auto& file : testsupport::hostileFiles(folder / loader.name, loader.name, loader.cap)) {
            const auto outcome = testsupport::mandarin::refusalOf(
                [&] { loader.load(file.path); }, file,
                "KokoroAne input processing failed: " + file.path.string() + loader.capText);
            EXPECT_TRUE(outcome.passed()) << loader.name << ", " << file.what << ": " << outcome.describe();
        }
    }
    // An ordinary small file still loads, which shows that the catalogue loader does not simply
    // refuse everything.
    const auto catalogue = MandarinPolyphoneCatalog::load(folder.write("catalogue.txt", "行\tㄒㄧㄥˊ\n"));
    EXPECT_EQ(catalogue.labels, std::vector<std::string>{"ㄒㄧㄥˊ"});
}

TEST(MandarinPolyphoneTests, EncodeKeepsCharactersWholeAndPads) {
    const MandarinBertTokenizer tokenizer(
        Vocab{{"[PAD]", 0}, {"[UNK]", 100}, {"[CLS]", 101}, {"[SEP]", 102}, {"好", 7}, {"a", 8}});
    // Of the eight places, [CLS] and [SEP] take two and the four characters take four, leaving two
    // for padding with a mask of 0. A has no entry of its own and becomes [UNK], not the id of a,
    // so case is not folded.
    const auto encoded = tokenizer.encode({"好", "A", "a", "é"}, 8);
    EXPECT_EQ(encoded.inputIds, (std::vector<std::int32_t>{101, 7, 100, 8, 100, 102, 0, 0}));
    EXPECT_EQ(encoded.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(encoded.tokenTypeIds, std::vector<std::int32_t>(8, 0));
    // Positions start at 1 because [CLS] holds place 0.
    EXPECT_EQ(encoded.tokenPositionForChar, (std::vector<int>{1, 2, 3, 4}));
    // A length of four leaves room for two characters, and [SEP] is kept at the cost of the third.
    // The position list is cut as well, so an index into the original characters can lie beyond
    // its end.
    const auto cut = tokenizer.encode({"好", "好", "好"}, 4);
    EXPECT_EQ(cut.inputIds, (std::vector<std::int32_t>{101, 7, 7, 102}));
    EXPECT_EQ(cut.tokenPositionForChar.size(), 2u);
    // Two is the smallest valid length: both markers fit and no character does.
    EXPECT_EQ(tokenizer.encode({"好"}, 2).inputIds, (std::vector<std::int32_t>{101, 102}));
    for (int tooShort : {1, 0, -5}) EXPECT_THROW(tokenizer.encode({"好"}, tooShort), std::invalid_argument);
}

TEST(MandarinPolyphoneTests, CatalogueSortsLabelsAndKeepsCandidatesInFileOrder) {
    // Mixes the three line endings, tab and space separators, and padding that includes an
    // ideographic space, along with a comment, a blank line and a repeated entry.
    const MandarinPolyphoneCatalog catalog(
        "# comment\r\n行\tㄒㄧㄥˊ\r\n  行 ㄏㄤˊ  \n\n行\tㄒㄧㄥˊ\r好 ㄏㄠˇ\n好 ㄏㄠˋ\u3000\n");
    EXPECT_EQ(catalog.labels, (std::vector<std::string>{"ㄏㄠˇ", "ㄏㄠˋ", "ㄏㄤˊ", "ㄒㄧㄥˊ"}));
    EXPECT_EQ(catalog.chars, (std::vector<std::string>{"好", "行"}));
    // Candidates are indexes into the sorted labels but keep the order of the file: 行 lists ㄒㄧㄥˊ
    // first, which is label 3, then ㄏㄤˊ, which is label 2. Its repeated line adds nothing.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{3, 2}));
    EXPECT_EQ(catalog.charIndex.at("行"), 1);
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    EXPECT_EQ(catalog.bopomofo(2), "ㄏㄤˊ");
    EXPECT_EQ(catalog.bopomofoDigitForm(0), "ㄏㄠ3");
    // With four labels, index 4 is the first one out of range, and negative indexes are also
    // answered with no value.
    EXPECT_EQ(catalog.bopomofo(4), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
}

TEST(MandarinPolyphoneTests, CatalogueErrors) {
    // The first two rows lack a second column, one because it is absent and one because no
    // separator divides the line. The third has both columns but two characters in the first.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行ㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行ㄏㄤˊ'"},
        {"银行 ㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '银行'"},
    };
    for (const auto& c : cases) {
        const auto error =
            testsupport::caught<MandarinPolyphoneCatalogError>([&] { MandarinPolyphoneCatalog catalog(c.text); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_STREQ(error->what(), c.message);
    }
}

}  // namespace
}  // namespace vocalith
