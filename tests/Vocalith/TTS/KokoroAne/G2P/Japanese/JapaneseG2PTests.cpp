#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/Caught.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::caught;
using testsupport::TempFolder;

testsupport::MecabDictionaryLayout g2pLayout(std::string words) {
    auto layout = testsupport::standardJapaneseDictionary();
    layout.system.push_back({"人々", 0, 0, 100, "名詞,ヒト々,ヒトビト"});
    layout.words = std::move(words);
    return layout;
}

TEST(JapaneseG2PTests, PhonemisesKanaNumbersMarksAndCompounds) {
    const TempFolder folder;
    testsupport::writeMecabDictionary(folder.path(), g2pLayout("日本語\n日本語学校\n日本abc\n"));
    JapaneseG2P g2p(folder.path());
    const std::vector<std::pair<std::string, std::string>> cases{
        // numbers
        {"10〜20", "ʥɨɯkaɾa ɲiʥɨɯ"},
        {"１２", "ʥɨɯɲi"},
        {"か〜", "ka —"},
        // The phonemiser reads digit runs, so a comma splits "1,000" (the reader alone reads it せん).
        {"1,000", "iʨi, ʣeɾo"},
        // ASCII passes through
        {"hello!", "hello!"},
        {"Tokyo 東京", "Tokyo toːkʲoː"},
        // ん by the sound after it
        {"さんば", "samba"},
        {"さんか", "saŋka"},
        {"さんに", "saɲɲi"},
        {"さんた", "santa"},
        {"さんさ", "saɴsa"},
        {"さんあ", "saɴa"},
        {"さん", "saɴ"},
        // っ and the joins around ʔ
        {"きって", "kʲiʔte"},
        {"切手", "kʲiʔte"},
        {"あっ 日本", "aʔɲihoɴ"},
        {"あっ「日本」", "aʔ “ɲihoɴ”"},
        {"日本 っか", "ɲihoɴʔka"},
        {"日本。っか", "ɲihoɴ. ʔka"},
        // length and iteration marks
        {"カー", "kaː"},
        {"かゝ", "kaka"},
        {"かゞ", "kaɡa"},
        {"あゞ", "a"},
        {"人々", "çito"},
        // compounds: listed, longest prefix, never across categories
        {"日本語", "ɲihoŋɡo"},
        {"日本語学校", "ɲihoŋɡoɡaʔkoɯ"},
        {"日本学校", "ɲihoɴ ɡaʔkoɯ"},
        {"日本abc", "ɲihoɴ abc"},
        {"日本・語", "ɲihoɴ ɡo"},
        // brackets and quotation marks
        {"「日本」です", "“ɲihoɴ” desɨ"},
        {"x (日本) y", "x «ɲihoɴ» y"},
        {"x（日本）y", "x «ɲihoɴ» y"},
        {"《日本》", "«ɲihoɴ»"},
        {"«日本»", "“ɲihoɴ”"},
        {"日本、日本？", "ɲihoɴ, ɲihoɴ?"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;
}

TEST(JapaneseG2PTests, LongestListedPrefixWins) {
    const TempFolder folder;
    testsupport::writeMecabDictionary(folder.path(), g2pLayout("日本語\n"));
    JapaneseG2P g2p(folder.path());
    EXPECT_EQ(g2p.phonemize("日本語学校"), "ɲihoŋɡo ɡaʔkoɯ");
    EXPECT_EQ(g2p.phonemize("語日本語"), "ɡo ɲihoŋɡo");
}

TEST(JapaneseG2PTests, BlankAndSilentTextsFailWithTheirTexts) {
    const TempFolder folder;
    testsupport::writeMecabDictionary(folder.path(), g2pLayout("x"));
    JapaneseG2P g2p(folder.path());
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Japanese G2P received empty text."},
        {" \n\t\u3000", "Japanese G2P received empty text."},
        {" 丁 ", "Japanese G2P produced no phonemes for ' 丁 '."},
        {"々", "Japanese G2P produced no phonemes for '々'."},
        {"ヾ", "Japanese G2P produced no phonemes for 'ヾ'."},
    };
    for (const auto& [text, message] : cases) {
        const auto error = caught<KokoroAneError>([&] { g2p.phonemize(text); });
        ASSERT_TRUE(error) << text;
        const auto* payload = error->as<KokoroAneError::InputProcessingFailed>();
        ASSERT_NE(payload, nullptr) << text;
        EXPECT_EQ(payload->text, message);
    }
}

TEST(JapaneseG2PTests, HalfWidthFormsFoldAndNormalisationReadsDigits) {
    const std::vector<std::pair<std::string, std::string>> folds{
        {"ｶﾞ", "ガ"}, {"～5", "〜5"}, {"～", "～"}, {"aｶﾞ～x", "aガ～x"}, {"ｶﾞ５", "ガ５"}, {"", ""},
    };
    for (const auto& [text, folded] : folds) EXPECT_EQ(JapaneseCutlet::foldingHalfWidthForms(text), folded) << text;
    const std::vector<std::pair<std::string, std::string>> normal{
        {"10〜20", " じゅうから にじゅう"},
        {"〜", "〜"},
        {"～x", "~x"},
        {"ｶﾞ", "ガ"},
        {"ㇰ", "ク"},
        {"a12b", "a じゅうにb"},
        {"１２３４５６７８９０", " いちにさんよんごろくななはちきゅうゼロ"},
    };
    for (const auto& [text, normalised] : normal) EXPECT_EQ(JapaneseCutlet::normalize(text), normalised) << text;
}

TEST(JapaneseG2PTests, WordListSplitsAtEveryNewlineAndTrimsBlanks) {
    const auto words = JapaneseG2P::parseWordList("a\r\nb\u2028 c \u3000\n\n\vd\u0085e\ff\rg\u2029\t h\ti ");
    EXPECT_EQ(words, (std::unordered_set<std::string>{"a", "b", "c", "d", "e", "f", "g", "h\ti"}));
    EXPECT_TRUE(JapaneseG2P::parseWordList("\r\n\r\n  ").empty());
}

TEST(JapaneseG2PTests, WordListMustBeAReadableUtf8File) {
    const auto modelNotLoaded = [](const std::filesystem::path& dir) {
        const auto error = caught<KokoroAneError>([&] { JapaneseG2P g2p(dir); });
        const auto* payload = error ? error->as<KokoroAneError::ModelNotLoaded>() : nullptr;
        return payload ? payload->name : std::string("(none)");
    };
    const TempFolder folder;
    testsupport::writeMecabDictionary(folder.path(), g2pLayout("\xff\xfe"));
    EXPECT_EQ(modelNotLoaded(folder.path()), "Japanese G2P asset ja_words.txt is not UTF-8");
    std::filesystem::remove(folder / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P g2p(folder.path()), std::system_error);
    std::filesystem::create_symlink("/dev/zero", folder / "ja_words.txt");
    EXPECT_EQ(modelNotLoaded(folder.path()), "Japanese G2P asset ja_words.txt is not a regular file");
    // A list beyond its cap is refused before any of it is read: a sparse file, never held.
    std::filesystem::remove(folder / "ja_words.txt");
    testsupport::writeMecabDictionary(folder.path(), g2pLayout("x\n"));
    std::filesystem::resize_file(folder / "ja_words.txt", HubFileKinds::japaneseWordList.maxBytes + 1);
    EXPECT_EQ(modelNotLoaded(folder.path()), "Japanese G2P asset ja_words.txt: " + (folder / "ja_words.txt").string() +
                                                 " is larger than the 8 MiB cap of a Japanese word list");
}

}  // namespace
}  // namespace vocalith
