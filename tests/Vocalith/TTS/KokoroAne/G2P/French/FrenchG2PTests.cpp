/*
 * Checks how French text becomes a phoneme string with stress marks, liaison and dropped schwas.
 * Words come from a small lexicon, and those it lacks go to a fallback that stands for the model.
 * Its answers, and the lack of one, are cached for the life of the instance, so several tests
 * count the questions over repeated calls. Others let the fallback throw, run two calls at once,
 * or feed very long and broken text in a child process with limited stack, memory and time.
 */
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vocalith {
namespace {

// A small lexicon read from a file in the engine's format: one token per phoneme symbol.
KokoroAneLexicon frSmallLexicon() {
    // The static is built on the first call and shared after that. Callers get a copy, so a test
    // may erase entries from its own lexicon without affecting the others.
    static const KokoroAneLexicon lexicon = [] {
        const harness::TempFolder folder;
        return KokoroAneLexicon::contentsOf(folder.write("fr_lexicon_cache.json", R"({
            "lower": {
                "bonjour": ["b", "ɔ̃", "ʒ", "u", "ʁ"], "monde": ["m", "ɔ̃", "d"], "pommes": ["p", "ɔ", "m"],
                "homme": ["ɔ", "m"], "ami": ["a", "m", "i"], "amis": ["a", "m", "i"], "les": ["l", "e"],
                "tout": ["t", "u"], "le": ["l", "ə"], "dis": ["d", "i"], "moi": ["m", "w", "a"], "a": ["a"],
                "il": ["i", "l"], "ils": ["i", "l"], "héros": ["e", "ʁ", "o"], "avec": ["a", "v", "ɛ", "k"],
                "lui": ["l", "ɥ", "i"], "aujourd'hui": ["o", "ʒ", "u", "ʁ", "d", "ɥ", "ˈi"],
                "petit": ["p", "ə", "t", "i"], "eau": ["o"], "sont": ["s", "ɔ̃"]
            },
            "caseSensitive": {"Paris": ["p", "a", "ʁ", "i"]},
            "hAspire": ["héros"]
        })"));
    }();
    return lexicon;
}

// Records every word it is asked for and answers from a fixed table (a missing word: none).
struct FrRecordingFallback {
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
    // The word whose first question throws. Empty means that no letter word throws.
    std::string throwOnceFor;

    FrenchG2P::Fallback callable() {
        // The lambda keeps a pointer to this object, so the tests declare it before the FrenchG2P
        // that holds the lambda.
        return [this](const std::string& word) -> std::optional<std::string> {
            asked.push_back(word);
            if (word == throwOnceFor) {
                // Cleared before the throw, so the next question for the same word gets its answer
                // from the table.
                throwOnceFor.clear();
                throw std::runtime_error("model failed");
            }
            const auto found = answers.find(word);
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST(FrenchG2PTests, SentencesFromTheLexicon) {
    FrRecordingFallback fallback;
    FrenchG2P g2p(frSmallLexicon(), fallback.callable());
    // Neighbouring words change each other. In "Tout le monde" the schwa of le is dropped and its
    // l joins the words around it, while in "tout le" the final le keeps its schwa and takes the
    // stress. "les amis" gains a z before the vowel, but "les héros" does not, as héros is listed
    // under hAspire. A comma ends a group: avec has secondary stress before lui, and main stress
    // before the comma. Digits give no sound and separate words, as in "ami1monde".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {" \t\n ", ""},
        {"3 pommes", "pˈɔm"},
        {"Tout le monde", "tulmˈɔ̃d"},
        {"tout le", "tu lˈə"},
        {"Bonjour, monde !", "bɔ̃ʒˈuʁ, mˈɔ̃d !"},
        {"ami1monde", "amˈi mˈɔ̃d"},
        {"l'homme", "lˈɔm"},
        {"l’homme", "lˈɔm"},
        {"qu'", "k"},
        {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
        {"A", "ˈa"},
        {"Y", "ˈi"},
        {"Dis-moi", "dˈimwˌa"},
        {"a-t-il", "atil"},
        {"les amis", "lez amˈi"},
        {"les héros", "le eʁˈo"},
        {"avec lui", "avˌɛk lɥˈi"},
        {"avec, lui", "avˈɛk, lɥˈi"},
        {"aujourd'hui", "oʒuʁdɥˈi"},
        {"petit ami", "pətˈit amˈi"},
        {"sont-ils", "sˈɔ̃til"},
        {"«monde»", "“mˈɔ̃d”"},
        {"parce que tout le monde etc", "paʁskˌə tulmˈɔ̃d ɛtseteʁˈa"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;
}

TEST(FrenchG2PTests, FallbackIsAskedOncePerLetterWord) {
    FrRecordingFallback fallback;
    fallback.answers = {{"chat", "ʃa"}, {"peut", "pø"}, {"être", "ɛtʁ"}, {"xyz", ""}};
    FrenchG2P g2p(frSmallLexicon(), fallback.callable());
    // qwrt has no answer and is left out, while the comma after it stays. peut-être is asked for
    // as two words, and l'homme is found in the lexicon.
    EXPECT_EQ(g2p.phonemize("chat l'homme peut-être chat 3 qwrt, chat"), "ʃˈa lˈɔm pˈøtˈɛtʁ ʃˈa , ʃˈa");
    // The capital makes no new word, and the missing answer for qwrt is remembered too, so this
    // call asks nothing.
    EXPECT_EQ(g2p.phonemize("Chat qwrt"), "ʃˈa");
    // Only whole letter words reach the model, once each over the instance's life.
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"chat", "peut", "être", "qwrt"}));
}

TEST(FrenchG2PTests, WordsWithApostrophesGoToTheModelInPieces) {
    FrRecordingFallback fallback;
    fallback.answers = {{"jusqu", "ʒysk"}, {"hier", "jɛʁ"}};
    KokoroAneLexicon lexicon = frSmallLexicon();
    // With its entry gone, the word has to be split at the apostrophe.
    lexicon.lower.erase("aujourd'hui");
    FrenchG2P g2p(std::move(lexicon), fallback.callable());
    // Neither aujourd nor hui has an answer, so the word is silent and hier alone is heard.
    EXPECT_EQ(g2p.phonemize("aujourd'hui hier"), "jˈɛʁ");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"aujourd", "hui", "hier"}));
}

TEST(FrenchG2PTests, ThrowingFallbackKeepsTheAnswersBeforeIt) {
    FrRecordingFallback fallback;
    fallback.answers = {{"chat", "ʃa"}, {"bête", "bɛt"}};
    fallback.throwOnceFor = "bête";
    FrenchG2P g2p(frSmallLexicon(), fallback.callable());
    // chat is answered before bête throws, and that answer has to survive the failed call.
    EXPECT_THROW(g2p.phonemize("chat bête"), std::runtime_error);
    // Only bête is asked again, which is why the list below holds chat once and bête twice.
    EXPECT_EQ(g2p.phonemize("chat bête"), "ʃˈa bˈɛt");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"chat", "bête", "bête"}));
}

TEST(FrenchG2PTests, FallbackRunsOutsideTheCacheLock) {
    // Each call's fallback waits until the other call is inside its own: were the fallback run
    // under the cache lock, the second would never arrive (the wait is bounded, so that fault
    // shows as a failure, not a hang).
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    bool overlapped = true;
    std::vector<std::string> asked;
    FrenchG2P g2p(frSmallLexicon(), [&](const std::string& word) -> std::optional<std::string> {
        // This mutex guards the test's own counters. wait_for releases it while waiting, which
        // lets the other thread enter the fallback.
        std::unique_lock lock(mutex);
        asked.push_back(word);
        // The count never goes down, so once both calls are inside, the condition holds for
        // whichever wakes later.
        ++inside;
        arrived.notify_all();
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 2; })) overlapped = false;
        return "ʃa";
    });
    std::string first;
    std::thread other([&] { first = g2p.phonemize("chat"); });
    const std::string second = g2p.phonemize("chat");
    // first is written by the other thread, so it may be read only after the join.
    other.join();
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(first, "ʃˈa");
    EXPECT_EQ(second, "ʃˈa");
    // Both calls may ask for the word; the cache then answers every later call.
    EXPECT_EQ(asked, (std::vector<std::string>{"chat", "chat"}));
    EXPECT_EQ(g2p.phonemize("chat"), "ʃˈa");
    // Still two questions, so the call just above was answered from the cache.
    EXPECT_EQ(asked.size(), 2u);
}

TEST(FrenchG2PTests, HostileTextNeverFails) {
    // The limits are a 1 MiB stack, 1 GiB of memory growth and 120 seconds. A crash stays in the
    // child, and the returned number names the check that failed.
    const auto outcome = testsupport::runInChild(
        [] {
            FrRecordingFallback fallback;
            std::size_t askedBytes = 0;
            FrenchG2P g2p(frSmallLexicon(), [&](const std::string& word) -> std::optional<std::string> {
                askedBytes += word.size();
                // The answer is as long as the word, so the word of 60000 letters also sends an
                // answer of 60000 symbols through the later steps.
                return std::string(word.size(), 'a');
            });
            const std::string letters(60000, 'e');
            std::string apostrophes;
            std::string hyphens;
            std::string schwas;
            for (int i = 0; i < 30000; ++i) apostrophes += "l'";
            for (int i = 0; i < 30000; ++i) hyphens += "a-";
            for (int i = 0; i < 15000; ++i) schwas += "ami ";
            if (g2p.phonemize(letters).empty()) return 1;
            if (g2p.phonemize(apostrophes + "homme").empty()) return 2;
            if (g2p.phonemize(hyphens + "t").empty()) return 3;
            // Apostrophes without letters are copied through unchanged, and the hyphens below keep
            // their count.
            if (g2p.phonemize(std::string(60000, '\'')) != std::string(60000, '\'')) return 4;
            if (g2p.phonemize(std::string(60000, '-')).size() != 60000) return 5;
            if (g2p.phonemize(schwas).empty()) return 6;
            // Broken UTF-8 and NULs read as replacement characters and controls, copied through.
            if (g2p.phonemize(std::string("\xff\xfe ami\0\xc3", 9)).find("amˈi") == std::string::npos) return 9;
            // A schwa-rich neural answer shrinks in one pass.
            const std::string answer = [] {
                std::string s = "a";
                for (int i = 0; i < 30000; ++i) s += "təka";
                return s;
            }();
            // təka has 5 bytes, as ə takes two, so the answer has 150001 bytes. It has to come out
            // shorter, as dropped schwas leave nothing in their place.
            if (FrenchPhonology::mapToEspeak(answer, "").size() >= answer.size()) return 7;
            // Code 8 means that the fallback was never asked for anything, in which case the
            // checks above would have tested less than they seem to.
            return askedBytes > 0 ? 0 : 8;
        },
        {.stackBytes = std::size_t{1} << 20, .residentGrowthBytes = std::int64_t{1} << 30,
         .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace vocalith
