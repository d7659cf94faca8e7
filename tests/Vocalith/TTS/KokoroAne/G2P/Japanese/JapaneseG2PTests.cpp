#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "sidecar/native/text_processing/textnorm.h"
#include "tests/support/Caught.hpp"
#include "tests/support/SweepSeeds.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <random>
#include <thread>
#include <time.h>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;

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

// All the work a conversion counted.
std::uint64_t japaneseWorkTotal(const JapaneseCutlet::Work& work) {
    return work.lattice.candidates + work.lattice.joins + work.lattice.nodes + work.groupBytes;
}

TEST(JapaneseG2PTests, LongRunsOfOneCategoryCostWorkLinearInTheirLength) {
    // Runs of kanji words with no punctuation between them, known words and unknown kanji alike,
    // are grouped into compounds; that grouping once tried every prefix of the whole run. The work
    // counted at 8 KB and 64 KB must grow eightfold: a square would be 64-fold, the old cube 512-fold.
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
    JapaneseG2P g2p(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto work = [&](std::size_t bytes) {
            JapaneseCutlet::Work counted;
            const auto error = caught<KokoroAneError>(
                [&] { g2p.phonemize(japaneseRepeated(c.unit, bytes), {}, FrontendTextLimit::theText, &counted); });
            EXPECT_NE(c.reads, bool(error));
            if (error) {
                EXPECT_LT(std::string(error->what()).size(), 300u);
            }
            return japaneseWorkTotal(counted);
        };
        const auto small = work(8 << 10), large = work(64 << 10);
        ASSERT_GT(small, 0u);
        EXPECT_LE(large, small * 9) << "8 KB: " << small << ", 64 KB: " << large;
    }
}

// What a hostile hub may send for the Japanese front end, with the text that makes each costly: a
// word list of 100 short lines and one of 60 KB, met by a run of kanji words that keeps matching the
// long line's head ("語" then "日本語" repeated, whose groups jump by two words and never start at
// a multiple of 256); dictionaries whose nested keys あ, ああ, … (341 of them, the 1,023 bytes a walk
// reads) carry 255 entries each, in one context or in 255, or one entry each, met by a run of あ; and
// 1,023 keys a, aa, … of 255 entries in 255 contexts, met by a run of a.
struct HostileJapaneseHub {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    std::function<std::string(std::size_t bytes)> text;
};

std::vector<HostileJapaneseHub> hostileJapaneseHubs() {
    const auto longLine = [](const std::filesystem::path& folder) {
        std::string words;
        for (int k = 0; k < 100; ++k) words += "日本語" + std::to_string(k) + "\n";
        words += "日本語\n" + japaneseRepeated("日本語", 60000) + "\n";
        programkit::writeMecabDictionary(folder, g2pLayout(words));
    };
    const auto nested = [](programkit::MecabNestedKeys keys) {
        return [keys](const std::filesystem::path& folder) { programkit::writeNestedKeysDictionary(folder, keys); };
    };
    const auto run = [](std::string unit) {
        return [unit](std::size_t bytes) { return japaneseRepeated(unit, bytes); };
    };
    return {
        {"one 60 KB line in the word list", longLine,
         [](std::size_t bytes) { return "語" + japaneseRepeated("日本語", bytes - 3); }},
        {"341 keys of 255 entries, one context", nested({"あ", 341, 255, 1}), run("あ")},
        {"341 keys of 255 entries, 255 contexts", nested({"あ", 341, 255, 255}), run("あ")},
        {"341 keys of one entry", nested({"あ", 341, 1, 1}), run("あ")},
        {"1,023 ASCII keys of 255 entries, 255 contexts", nested({"a", 1023, 255, 255}), run("a")},
    };
}

TEST(JapaneseG2PTests, HostileHubFilesCostAFixedBoundPerCharacter) {
    // A start joins at most 256 candidates to the beam of the nodes ending there, and the grouping's
    // walk from a word narrows the listed compounds by at most the 256 bytes of the longest kept.
    // So the work counted grows fourfold from 4 KB to 16 KB (a little more, as the texts' last 1,023
    // bytes match shorter keys): once the long line cost each start its whole length and the dense
    // keys joined every candidate to every node before it, it grew by the square or the cube, and the
    // dense keys took minutes on 2 KB.
    for (const auto& hub : hostileJapaneseHubs()) {
        SCOPED_TRACE(hub.name);
        const TempFolder folder;
        hub.write(folder.path());
        JapaneseG2P g2p(folder.path());
        const auto work = [&](std::size_t bytes) {
            JapaneseCutlet::Work counted;
            EXPECT_FALSE(g2p.phonemize(hub.text(bytes), {}, FrontendTextLimit::theText, &counted).empty());
            const auto& lattice = counted.lattice;
            EXPECT_LE(lattice.candidates, 256 * lattice.starts);
            EXPECT_LE(lattice.joins, 256 * JapaneseTokenizer::beamWidth * lattice.starts);
            EXPECT_LE(counted.groupBytes, 256 * counted.groupStarts);
            return japaneseWorkTotal(counted);
        };
        const auto small = work(4 << 10), large = work(16 << 10);
        std::printf("%s: work 4 KB %llu, 16 KB %llu\n", hub.name, static_cast<unsigned long long>(small),
                    static_cast<unsigned long long>(large));
        ASSERT_GT(small, 0u);
        EXPECT_LE(large, small * 5);
    }
}

TEST(JapaneseG2PTests, EveryStartOfAConversionChecksTheStop) {
    // A start's work is bounded, so a stop looked at before each start ends a conversion within one
    // start's work: the lattice looks at it before every scalar, the grouping before every word.
    // The stop was once looked at before every 256th start, which let the long line's groups (which
    // never start at a multiple of 256) and the dense keys run minutes past it.
    std::vector<HostileJapaneseHub> hubs = hostileJapaneseHubs();
    hubs.push_back(
        {"ordinary text",
         [](const std::filesystem::path& folder) {
             programkit::writeMecabDictionary(folder, g2pLayout("日本語\n日本語学校\n"));
         },
         [](std::size_t bytes) { return japaneseRepeated("日本語学校で、きってを２枚かいました。 ", bytes); }});
    for (const auto& hub : hubs) {
        SCOPED_TRACE(hub.name);
        const TempFolder folder;
        hub.write(folder.path());
        const JapaneseTokenizer tokenizer{std::make_shared<const JapaneseMecabDictionary>(folder.path())};
        const JapaneseCutlet::CompoundWords compounds(
            JapaneseG2P::parseWordList(harness::TempFolder::read(folder / "ja_words.txt")));
        for (const std::size_t bytes : {6, 255, 256, 257, 4096}) {
            const std::string text = hub.text(bytes);
            if (text.empty()) continue;
            JapaneseCutlet::Work work;
            JapaneseCutlet::phonemize(text, tokenizer, compounds, {}, &work);
            const auto scalars = platform::unicode::scalars(JapaneseCutlet::normalize(text)).size();
            EXPECT_EQ(work.lattice.starts, scalars) << bytes;
            EXPECT_EQ(work.lattice.stopChecks, work.lattice.starts) << bytes;
            EXPECT_EQ(work.groupStopChecks, work.groupStarts) << bytes;
            EXPECT_GT(work.groupStarts, 0u) << bytes;
            // Asked before the call, the stop ends it at its first look.
            std::stop_source stop;
            stop.request_stop();
            JapaneseCutlet::Work stopped;
            EXPECT_THROW(JapaneseCutlet::phonemize(text, tokenizer, compounds, stop.get_token(), &stopped),
                         platform::CancellationError);
            EXPECT_EQ(stopped.lattice.stopChecks, 1u);
            EXPECT_EQ(stopped.lattice.candidates, 0u);
        }
    }
}

// The CPU time the thread has used so far.
std::chrono::nanoseconds japaneseThreadTime(std::thread& thread) {
    clockid_t clock;
    timespec now{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(JapaneseG2PTests, AStopMidCallEndsEachCallerWithinAStart) {
    // Two callers convert the largest text the converter takes against 1,023 keys of 255 entries in
    // 255 contexts, seconds of work, and each is stopped once its own thread has spent 0.3 s in the
    // lattice.
    // The stop is looked at before every start, each of bounded work: a call ends at most two starts
    // past the count the stopping thread read just after asking, having made at least that many (the
    // start under way, whose look came too early, and the one before it, whose count the stopping
    // thread may not have seen yet). Looked at before every 256th start only, a call would run on for
    // up to 255.
    using namespace std::chrono_literals;
    const auto hubs = hostileJapaneseHubs();
    const auto& hub = hubs[4];
    const TempFolder folder;
    hub.write(folder.path());
    const JapaneseG2P g2p(folder.path());
    const std::string text = hub.text(JapaneseTokenizer::mostScalars);
    struct Caller {
        std::stop_source stop;
        JapaneseCutlet::Work work;
        std::atomic<bool> calling{false}, finished{false};
        bool cancelled = false;
        std::optional<std::uint64_t> seenAtStop;
        // The thread's CPU time when the lattice was first seen under way.
        std::optional<std::chrono::nanoseconds> latticeBegun;
        std::thread thread;
    };
    std::array<Caller, 2> callers;
    for (auto& caller : callers)
        caller.thread = std::thread([&g2p, &text, &caller] {
            caller.calling = true;
            caller.cancelled = bool(caught<platform::CancellationError>(
                [&] { g2p.phonemize(text, caller.stop.get_token(), FrontendTextLimit::bytes, &caller.work); }));
            caller.finished = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const auto waiting = [&callers] {
        return std::any_of(callers.begin(), callers.end(),
                           [](const Caller& c) { return !c.seenAtStop && !c.finished; });
    };
    while (waiting() && std::chrono::steady_clock::now() < deadline) {
        for (auto& caller : callers) {
            // Under way: 0.3 s of its own time spent in the lattice (the normalisation before it
            // takes longer than that in a sanitized build, and is not what is measured here).
            if (caller.seenAtStop || !caller.calling || caller.work.lattice.startsSoFar.load() == 0) continue;
            if (!caller.latticeBegun) caller.latticeBegun = japaneseThreadTime(caller.thread);
            if (japaneseThreadTime(caller.thread) < *caller.latticeBegun + 300ms) continue;
            caller.stop.request_stop();
            std::atomic_thread_fence(std::memory_order_seq_cst);
            caller.seenAtStop = caller.work.lattice.startsSoFar.load() + caller.work.groupStartsSoFar.load();
        }
        std::this_thread::yield();
    }
    for (auto& caller : callers) {
        caller.stop.request_stop();
        caller.thread.join();
    }
    for (std::size_t k = 0; k < callers.size(); ++k) {
        const auto& caller = callers[k];
        ASSERT_TRUE(caller.seenAtStop) << "caller " << k << " ended before 0.3 s of its own time in the lattice";
        EXPECT_TRUE(caller.cancelled) << k;
        const std::uint64_t made = caller.work.lattice.starts + caller.work.groupStarts;
        EXPECT_GT(*caller.seenAtStop, 0u) << k;
        EXPECT_GE(made, *caller.seenAtStop) << k;
        EXPECT_LE(made, *caller.seenAtStop + 2)
            << "caller " << k << " ran " << made - *caller.seenAtStop << " starts past its stop";
    }
}

// What the Kokoro Japanese voice gives the converter for a text: its half-width forms folded, then
// the library's Japanese grammar (numbers, money, measures, dates and times read as words).
std::string japaneseAsTheVoiceWrites(const std::string& text) {
    const std::string folded = JapaneseCutlet::foldingHalfWidthForms(text);
    char* read = textnorm_tn_fst(folded.c_str(), "ja");
    if (!read) return folded;
    std::string out(read);
    textnorm_free_string(read);
    return out;
}

// One piece of Japanese text of a form the grammar or the converter's normalisation reads, its
// numbers drawn, most of them of one digit (whose readings are the densest): integers (grouped,
// signed), decimals, money, every measure (signed), times, dates, telephone numbers, ordinals,
// ranges, full-width digits, circled and bracketed numbers, vulgar fractions, squared units, words.
std::string japanesePieceOfForm(std::mt19937& random, int form) {
    const auto digits = [&random](int low, int high) {
        std::string out;
        const int count = std::uniform_int_distribution<int>(low, high)(random);
        for (int k = 0; k < count; ++k) out += char('0' + (k == 0 && count > 1 ? 1 + random() % 9 : random() % 10));
        return out;
    };
    const auto number = [&] {
        const auto share = random() % 10;
        return share < 7 ? digits(1, 1) : share < 9 ? digits(2, 3) : digits(4, 15);
    };
    const auto sign = [&random] { return random() % 2 ? std::string("-") : std::string(); };
    const auto grouped = [](const std::string& plain) {
        std::string out;
        for (std::size_t k = 0; k < plain.size(); ++k) {
            if (k > 0 && (plain.size() - k) % 3 == 0) out += ',';
            out += plain[k];
        }
        return out;
    };
    const auto pick = [&random](std::initializer_list<const char*> list) {
        return std::string(list.begin()[random() % list.size()]);
    };
    switch (form) {
        case 0: return sign() + (random() % 3 == 0 ? grouped(digits(4, 12)) : number());
        case 1: return sign() + number() + "." + digits(1, 3);
        case 2: return pick({"$", "€", "£", "¥", "₹"}) + number() + (random() % 3 == 0 ? "." + digits(2, 2) : "");
        case 3: return number() + pick({"円", "ドル", "ユーロ"});
        case 4:
            return sign() + (random() % 4 == 0 ? number() + "." + digits(1, 2) : number()) +
                   pick({"km", "m", "cm", "mm", "kg", "g", "l", "ml", "°C", "%", "km/h"});
        case 5: return std::to_string(random() % 24) + ":" + std::to_string(10 + random() % 50);
        case 6:
            return std::to_string(1900 + random() % 200) + pick({"/", "-"}) + std::to_string(1 + random() % 12) +
                   pick({"/", "-"}) + std::to_string(1 + random() % 28);
        case 7: return "0" + digits(1, 3) + "-" + digits(4, 4) + "-" + digits(4, 4);
        case 8: return "第" + number();
        case 9: return number() + pick({"〜", "～", "~"}) + number();
        case 10: {
            std::string wide;
            for (const char d : number()) wide += platform::unicode::utf8(std::u32string(1, U'０' + char32_t(d - '0')));
            return wide;
        }
        case 11: return pick({"¼", "½", "¾", "¹", "²", "①", "⑳", "⑴", "⒇", "㉑", "㌖", "㎏", "㍻"});
        default: return pick({"日本語", "東京", "きって", "カタカナ", "ｶﾀｶﾅ", "hello", "人々", "？", "「本」"});
    }
}

TEST(JapaneseG2PTests, WhatTheGrammarWritesFromAnAcceptedTextFitsTheLattice) {
    // The lattice takes at most JapaneseTokenizer::mostScalars scalars, four for every byte of the
    // front end's limit. Drawn texts (one form repeated, the densest a text of that form can be, or
    // forms mixed, joined by nothing, blanks, marks or line breaks) go through what the voice does
    // and the converter's own normalisation: each must reach the lattice within that many scalars
    // for every byte it had, so that any such text the front end takes reaches the lattice whole.
    // The largest ratio met is printed (a signed percentage of one digit, "-1%", reads as ten
    // scalars for its three bytes).
    const double allowed = double(JapaneseTokenizer::mostScalars) / double(FrontendTextLimit::bytes);
    double largest = 0;
    std::string densest;
    const auto [first, last] = testsupport::sweepSeeds("VOCALITH_JAPANESE_SWEEP_SEEDS", 1, 40);
    for (std::uint32_t seed = first; seed <= last; ++seed) {
        std::mt19937 random(seed);
        const int form = int(random() % 13);
        const bool mixed = random() % 4 == 0;
        const std::string joints[] = {"", "", " ", "、", "。", "\n", "　"};
        const std::string joint = joints[random() % 7];
        const std::size_t size = 48 + random() % 352;
        std::string text;
        while (text.size() < size) text += japanesePieceOfForm(random, mixed ? int(random() % 13) : form) + joint;
        const auto reached =
            platform::unicode::scalars(JapaneseCutlet::normalize(japaneseAsTheVoiceWrites(text))).size();
        const double ratio = double(reached) / double(text.size());
        EXPECT_LE(ratio, allowed) << "seed " << seed << ": " << text.substr(0, 80);
        if (ratio > largest) {
            largest = ratio;
            densest = text.substr(0, 40);
        }
    }
    std::printf(
        "the grammar and the converter's normalisation wrote at most %.3f scalars a byte (\"%s…\"); the "
        "lattice takes %.3f\n",
        largest, densest.c_str(), allowed);
}

TEST(JapaneseG2PTests, ACallerIsNeverHeldByAnotherCallersConversion) {
    // One converter serves every caller at once: it reads only what construction built. A caller
    // whose stop is asked while another's long conversion runs ends at once; the other's call is
    // then still under way, and ends by the stop asked only after the first caller returned. Were
    // calls taken in turns, the first would wait for the other's call to finish unstopped. A round
    // in which the long call finished first (its thread ran on while this one waited to be run)
    // proves nothing either way and is tried again.
    const auto hubs = hostileJapaneseHubs();
    const auto& hub = hubs[2];
    const TempFolder folder;
    hub.write(folder.path());
    const JapaneseG2P g2p(folder.path());
    const std::string text = hub.text(64 << 10);
    bool held = true;
    for (int round = 0; round < 5 && held; ++round) {
        std::stop_source longStop;
        std::atomic<bool> entered{false};
        bool longCancelled = false;
        std::thread longCall([&] {
            entered = true;
            entered.notify_all();
            longCancelled =
                bool(caught<platform::CancellationError>([&] { g2p.phonemize(text, longStop.get_token()); }));
        });
        entered.wait(false);
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(g2p.phonemize(text, stop.get_token()), platform::CancellationError);
        longStop.request_stop();
        longCall.join();
        held = !longCancelled;
    }
    EXPECT_FALSE(held);
}

}  // namespace
}  // namespace vocalith
