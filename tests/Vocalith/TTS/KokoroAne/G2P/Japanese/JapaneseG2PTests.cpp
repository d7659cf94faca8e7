#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::caught;
using testsupport::TempFolder;

programkit::MecabDictionaryLayout g2pLayout(std::string words) {
    auto layout = programkit::standardJapaneseDictionary();
    layout.system.push_back({"人々", 0, 0, 100, "名詞,ヒト々,ヒトビト"});
    layout.words = std::move(words);
    return layout;
}

TEST(JapaneseG2PTests, PhonemisesKanaNumbersMarksAndCompounds) {
    const TempFolder folder;
    programkit::writeMecabDictionary(folder.path(), g2pLayout("日本語\n日本語学校\n日本abc\n"));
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
    programkit::writeMecabDictionary(folder.path(), g2pLayout("日本語\n"));
    JapaneseG2P g2p(folder.path());
    EXPECT_EQ(g2p.phonemize("日本語学校"), "ɲihoŋɡo ɡaʔkoɯ");
    EXPECT_EQ(g2p.phonemize("語日本語"), "ɡo ɲihoŋɡo");
}

TEST(JapaneseG2PTests, BlankAndSilentTextsFailWithTheirTexts) {
    const TempFolder folder;
    programkit::writeMecabDictionary(folder.path(), g2pLayout("x"));
    JapaneseG2P g2p(folder.path());
    std::string longSilent, quoted;
    for (int k = 0; k < 100; ++k) longSilent += "丁";
    for (int k = 0; k < 64; ++k) quoted += "丁";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Japanese G2P received empty text."},
        // A long text is quoted by its first 64 characters.
        {longSilent, "Japanese G2P produced no phonemes for '" + quoted + "…'."},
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

TEST(JapaneseG2PTests, AStopRequestedEndsTheConversion) {
    const TempFolder folder;
    programkit::writeMecabDictionary(folder.path(), g2pLayout("日本語\n"));
    JapaneseG2P g2p(folder.path());
    std::stop_source source;
    EXPECT_EQ(g2p.phonemize("日本語", source.get_token()), "ɲihoŋɡo");
    source.request_stop();
    EXPECT_THROW(g2p.phonemize("日本語", source.get_token()), platform::CancellationError);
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
    programkit::writeMecabDictionary(folder.path(), g2pLayout("\xff\xfe"));
    EXPECT_EQ(modelNotLoaded(folder.path()), "Japanese G2P asset ja_words.txt is not UTF-8");
    std::filesystem::remove(folder / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P g2p(folder.path()), std::system_error);
    std::filesystem::create_symlink("/dev/zero", folder / "ja_words.txt");
    EXPECT_EQ(modelNotLoaded(folder.path()), "Japanese G2P asset ja_words.txt is not a regular file");
    // A list beyond its cap is refused before any of it is read: a sparse file, never held.
    std::filesystem::remove(folder / "ja_words.txt");
    programkit::writeMecabDictionary(folder.path(), g2pLayout("x\n"));
    std::filesystem::resize_file(folder / "ja_words.txt", HubFileKinds::japaneseWordList.maxBytes + 1);
    EXPECT_EQ(modelNotLoaded(folder.path()), "Japanese G2P asset ja_words.txt: " + (folder / "ja_words.txt").string() +
                                                 " is larger than the 8 MiB cap of a Japanese word list");
}

std::string japaneseRepeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    while (text.size() + unit.size() <= bytes) text += unit;
    return text;
}

TEST(JapaneseG2PTests, LongRunsOfOneCategoryTakeTimeLinearInTheirLength) {
    // Runs of kanji words with no punctuation between them, known words and unknown kanji alike,
    // are grouped into compounds; that grouping once tried every prefix of the whole run. Time at
    // 8 KB and 64 KB, the best of five each, must grow about eightfold (held under 40-fold, for a
    // loaded machine): a square would be 64-fold, the old cube 512-fold.
    // The unknown kanji read as nothing, and the refusal quotes only the head of the text.
    struct Case {
        const char* name;
        std::string unit;
        bool reads;
    };
    const std::vector<Case> cases{
        {"known words", "日本語学校東京今日", true},
        {"unknown kanji", "丁七万丈三上下不与丐丑且丕世丗丘", false},
    };
    const TempFolder folder;
    programkit::writeMecabDictionary(folder.path(), g2pLayout("日本語\n日本語学校\n東京今日\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = testsupport::runInChild(
            [&] {
                JapaneseG2P g2p(folder.path());
                const auto best = [&](const std::string& text) {
                    auto fastest = std::chrono::steady_clock::duration::max();
                    for (int k = 0; k < 5; ++k) {
                        const auto start = std::chrono::steady_clock::now();
                        const auto error = caught<KokoroAneError>([&] { g2p.phonemize(text); });
                        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
                        if (c.reads == bool(error)) return std::chrono::steady_clock::duration::zero();
                        if (error && std::string(error->what()).size() > 300)
                            return std::chrono::steady_clock::duration::zero();
                    }
                    return fastest;
                };
                const auto small = best(japaneseRepeated(c.unit, 8 << 10));
                const auto large = best(japaneseRepeated(c.unit, 64 << 10));
                const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
                std::printf("%s: 8 KB %.1f ms, 64 KB %.1f ms\n", c.name, ms(small), ms(large));
                if (small.count() == 0 || large.count() == 0) return 1;
                return large < small * 40 ? 0 : 2;
            },
            {.residentGrowthBytes = std::int64_t{1} << 30, .timeout = std::chrono::seconds(180)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

}  // namespace
}  // namespace vocalith
