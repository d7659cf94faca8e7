#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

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

// What a hostile hub may send for the Japanese front end, with the text that makes each costly: a
// word list of 100 short lines and one of 60 KB, met by a run of kanji words that keeps matching the
// long line's head ("語" then "日本語" repeated, whose groups jump by two words and never start at
// a multiple of 256), and a 15 KB dictionary whose 341 keys あ, ああ, … each carry 255 entries,
// met by a run of あ.
struct HostileJapaneseHub {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    std::function<std::string(std::size_t bytes)> text;
};

void hostilePutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + std::size_t(k)] = char((v >> (8 * k)) & 0xFF);
}

std::vector<HostileJapaneseHub> hostileJapaneseHubs() {
    const auto longLine = [](const std::filesystem::path& folder) {
        std::string words;
        for (int k = 0; k < 100; ++k) words += "日本語" + std::to_string(k) + "\n";
        words += "日本語\n" + japaneseRepeated("日本語", 60000) + "\n";
        programkit::writeMecabDictionary(folder, g2pLayout(words));
    };
    const auto denseKeys = [](const std::filesystem::path& folder) {
        auto layout = g2pLayout("日本語\n");
        programkit::writeMecabDictionary(folder, layout);
        // 255 tokens under one key, then the double array swapped for one of 341 keys that all name them.
        std::vector<programkit::MecabWord> tokens(255, {"あ", 0, 0, 100, "名詞,ア,ア"});
        std::string lexicon = programkit::mecabLexicon(tokens, layout.contexts, layout.contexts);
        std::uint32_t oldDarts = 0;
        for (int k = 0; k < 4; ++k)
            oldDarts |= std::uint32_t(static_cast<unsigned char>(lexicon[24 + std::size_t(k)])) << (8 * k);
        std::vector<std::pair<std::string, std::int32_t>> keys;
        for (int n = 1; n <= 341; ++n) keys.push_back({japaneseRepeated("あ", 3 * std::size_t(n)), 255});
        const auto darts = programkit::mecabDoubleArray(keys);
        std::string header = lexicon.substr(0, 72);
        hostilePutU32(header, 24, std::uint32_t(darts.size()));
        lexicon = header + darts + lexicon.substr(72 + oldDarts);
        std::ofstream(folder / "sys.dic", std::ios::binary | std::ios::trunc) << lexicon;
    };
    return {
        {"one 60 KB line in the word list", longLine,
         [](std::size_t bytes) { return "語" + japaneseRepeated("日本語", bytes - 3); }},
        {"341 keys of 255 entries each", denseKeys, [](std::size_t bytes) { return japaneseRepeated("あ", bytes); }},
    };
}

TEST(JapaneseG2PTests, HostileHubFilesCostAFixedBoundPerCharacter) {
    // Time at 2 KB and 16 KB, the best of three each, must grow about eightfold (held under 32-fold,
    // for a loaded machine): once the long line cost each start its whole length and the dense keys
    // joined every candidate to every node before it, the costs grew by the square or the cube, and
    // the dense keys took minutes on 2 KB.
    for (const auto& hub : hostileJapaneseHubs()) {
        SCOPED_TRACE(hub.name);
        const TempFolder folder;
        hub.write(folder.path());
        const auto outcome = testsupport::runInChild(
            [&] {
                JapaneseG2P g2p(folder.path());
                const auto best = [&](std::size_t bytes) {
                    const auto text = hub.text(bytes);
                    auto fastest = std::chrono::steady_clock::duration::max();
                    for (int k = 0; k < 3; ++k) {
                        const auto start = std::chrono::steady_clock::now();
                        if (g2p.phonemize(text).empty()) return std::chrono::steady_clock::duration::zero();
                        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
                    }
                    return fastest;
                };
                const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
                const auto small = best(2 << 10), large = best(16 << 10);
                std::printf("%s: 2 KB %.1f ms, 16 KB %.1f ms\n", hub.name, ms(small), ms(large));
                if (small.count() == 0 || large.count() == 0) return 1;
                return large < small * 32 ? 0 : 2;
            },
            {.residentGrowthBytes = std::int64_t{1} << 30, .timeout = std::chrono::seconds(240)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

TEST(JapaneseG2PTests, AStopOneSecondIntoAHostileConversionEndsIt) {
    // The stop was checked at group starts that are multiples of 256, which the long line's groups
    // never reach, and every 256 scalars, one of which the dense keys made cost minutes.
    for (const auto& hub : hostileJapaneseHubs()) {
        SCOPED_TRACE(hub.name);
        const TempFolder folder;
        hub.write(folder.path());
        const auto outcome = testsupport::runInChild(
            [&] {
                JapaneseG2P g2p(folder.path());
                const auto text = hub.text(64 << 10);
                std::stop_source source;
                std::atomic<std::int64_t> stoppedAt{0};
                std::jthread stopper([&] {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
                    source.request_stop();
                });
                // Calls follow one another until one is stopped: the one under way when the stop comes
                // must end soon after it, however costly.
                bool cancelled = false;
                for (int k = 0; k < 100 && !cancelled; ++k)
                    cancelled =
                        bool(caught<platform::CancellationError>([&] { g2p.phonemize(text, source.get_token()); }));
                stopper.join();
                const auto after = std::chrono::steady_clock::duration(
                    std::chrono::steady_clock::now().time_since_epoch().count() - stoppedAt.load());
                std::printf("%s: returned %.1f ms after the stop\n", hub.name,
                            std::chrono::duration<double, std::milli>(after).count());
                // Generous for a loaded machine: the unbounded calls ran for minutes past the stop.
                return cancelled && after < std::chrono::seconds(5) ? 0 : 1;
            },
            {.residentGrowthBytes = std::int64_t{1} << 30, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}
}  // namespace
}  // namespace vocalith
