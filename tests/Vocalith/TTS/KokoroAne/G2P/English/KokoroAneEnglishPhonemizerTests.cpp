/*
 * Checks how English text becomes a phoneme string, from splitting into words to the final joined
 * output. A word may be answered by user pronunciations, letter names, one of two lexicons, its
 * possessive stem or its hyphenated pieces, and what remains unknown goes to a fallback function.
 * The tests share a small fixed phonemizer and a fallback that records its questions, so they can
 * check the output, the order of the questions and the warnings on stderr together. Separate tests
 * cover the static helpers for splitting, keys and possessive endings, and a child process bounds
 * the cost of very long words.
 */
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace vocalith {
namespace {

using testsupport::caught;
using Tokens = std::vector<std::string>;

// A small lexicon in the file's shape: one-symbol tokens.
PhonemeLexicon tokenized(const std::vector<std::pair<std::string, std::string>>& entries) {
    PhonemeLexicon lexicon;
    for (const auto& [word, phonemes] : entries) {
        Tokens tokens;
        // The braced list has one element, so this loop runs once and merely gives a view of
        // phonemes, whose substr makes no copies.
        for (const std::string_view character : {phonemes}) {
            // Split into scalars; the test phonemes have no combining marks.
            for (std::size_t i = 0; i < character.size();) {
                // Where char is signed, a byte from 0x80 up would be negative and pass the test
                // for ASCII below. The cast keeps the lead byte in the range 0 to 255.
                const auto lead = static_cast<unsigned char>(character[i]);
                // The lead byte gives the length of the UTF-8 sequence. For "kæt", k is below 0x80
                // and takes one byte, æ starts with 0xC3 and takes two, and t takes one, which
                // gives three tokens. Continuation bytes are not checked, so the input has to be
                // valid UTF-8.
                const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                tokens.emplace_back(character.substr(i, length));
                i += length;
            }
        }
        lexicon.emplace(word, std::move(tokens));
    }
    return lexicon;
}

// Builds the phonemizer that most tests here share. Its entries are chosen to compete with each
// other: "us" is a lexicon word while US must be spelled out, and "polish" has a pronunciation
// while "Polish" has an empty one. The single capitals in the second lexicon supply the letter
// names. Changing an entry can alter the expected output of several tests.
KokoroAneEnglishPhonemizer phonemizer(bool british) {
    return KokoroAneEnglishPhonemizer{
        std::make_shared<const PhonemeLexicon>(tokenized({
            {"cat", "kæt"},
            {"john", "ʤɑn"},
            {"dogs", "dɔɡz"},
            {"boss", "bɔs"},
            {"well", "wɛl"},
            {"known", "nOn"},
            {"don't", "dOnt"},
            {"'twas", "twʌz"},
            {"'tis", "tɪz"},
            {"rock'n'roll", "ɹɑkənɹOl"},
            {"us", "ʌs"},
            {"mother-in-law", "mʌðəɹɪnlɔ"},
            {"polish", "pɑlɪʃ"},
            {"café", "kæfA"},
        })),
        std::make_shared<const PhonemeLexicon>([] {
            PhonemeLexicon lexicon = tokenized({{"A", "A"}, {"I", "I"}, {"N", "ɛn"}, {"S", "ɛs"}, {"U", "ju"}});
            lexicon["Polish"] = {};  // every token of it outside the engine's set
            return lexicon;
        }()),
        {{"Vocalith", "vOkəlɪθ"}, {"tandu", "tændu"}},
        {",", ".", "!", "?"},
        british,
    };
}

// Answers from a table, records every key it is asked, and throws for "boom".
struct RecordingFallback {
    // Keys in the order they were asked, including those that got no answer or threw.
    std::vector<std::string> asked;
    KokoroAneEnglishPhonemizer::Fallback function() {
        // The lambda holds a pointer to this object, so the object has to outlive the returned
        // function and stay where it is.
        return [this](const std::string& key) -> std::optional<Tokens> {
            asked.push_back(key);
            if (key == "boom") throw std::runtime_error("kaboom");
            static const std::map<std::string, Tokens> answers{
                {"nasa", {"n", "æ", "s", "ə"}},
                {"polish", {"p", "O", "l", "ɪ", "ʃ"}},
                {"zork's", {"z", "ɔ", "ɹ", "k", "s"}},
                {"zork", {"z", "ɔ", "ɹ", "k"}},
                {"hollow", {}},
            };
            const auto answer = answers.find(key);
            // No answer and an empty answer are different results here: "blorp" gives nullopt,
            // "hollow" an empty token list. The phonemizer has to leave the word out in both
            // cases.
            if (answer == answers.end()) return std::nullopt;
            return answer->second;
        };
    }
};

// Runs each text through the whole pipeline and compares three things: the output, the keys that
// reached the fallback and the log. An empty list of keys is a real check, as it shows that the
// word was settled without the fallback.
TEST(KokoroAneEnglishPhonemizerTests, PhonemizesWordsThroughEveryStep) {
    struct Case {
        const char* name;
        std::string text;
        bool british;
        std::string expected;
        std::vector<std::string> asked;  // of the fallback, in order
        std::string logged;              // a text the warnings hold, or "" for no log line at all
    };
    // Possessives build on the stem: cat's is kæt plus s, and cat's's then ends in s, so it takes
    // ᵻz. For "cat-blorp's" the piece cat is known and "blorp's" is asked. When that gives
    // nothing, the whole key "catblorp's" is asked, and the word is left out with one warning
    // text. "Polish" stops at its empty entry and goes to the fallback, not on to the lower-case
    // pɑlɪʃ.
    const std::vector<Case> cases{
        {"lexicon words joined by one blank", "cat  john", false, "kæt ʤɑn", {}, ""},
        {"curly apostrophe as straight", "don\u2019t don't", false, "dOnt dOnt", {}, ""},
        {"modifier apostrophe as straight", "don\u02BCt", false, "dOnt", {}, ""},
        {"'twas and 'Tis stay whole", "'twas 'Tis", false, "twʌz tɪz", {}, ""},
        {"an apostrophe before another word stands alone", "'cat", false, "kæt", {}, ""},
        {"rock'n'roll is one word", "rock'n'roll", false, "ɹɑkənɹOl", {}, ""},
        {"a plural possessive", "dogs' cat", false, "dɔɡz kæt", {}, ""},
        {"a hyphenated compound by its pieces", "well-known", false, "wɛl nOn", {}, ""},
        {"a compound piece through the fallback", "cat-zork", false, "kæt zɔɹk", {"zork"}, ""},
        {"a whole compound's possessive", "mother-in-law's", false, "mʌðəɹɪnlɔz", {}, ""},
        {"John's is john then z", "John's", false, "ʤɑnz", {}, ""},
        {"after a sibilant, American", "boss's", false, "bɔsᵻz", {}, ""},
        {"after a sibilant, British", "boss's", true, "bɔsɪz", {}, ""},
        {"after t, s", "cat's", false, "kæts", {}, ""},
        {"a possessive of a possessive", "cat's's", false, "kætsᵻz", {}, ""},
        {"an unknown stem: the fallback gets the whole key", "Zork's", false, "zɔɹks", {"zork's"}, ""},
        {"a possessive's compound stem is not asked for its pieces",
         "cat-blorp's cat",
         false,
         "kæt",
         {"blorp's", "catblorp's"},
         "G2P returned nil for word 'catblorp's'"},
        {"an unspelled initialism", "NASA", false, "ɛn A ɛs A", {}, ""},
        {"the same word in lower case goes to the fallback", "nasa", false, "næsə", {"nasa"}, ""},
        {"AI and US are always letter names", "AI US us", false, "A I ju ɛs ʌs", {}, ""},
        {"an empty first hit ends the look-up", "Polish polish", false, "pOlɪʃ pɑlɪʃ", {"polish"}, ""},
        {"a user pronunciation as written", "Vocalith", false, "vOkəlɪθ", {}, ""},
        {"a user pronunciation by key, before letter names", "TANDU", false, "tændu", {}, ""},
        {"a key drops hyphens and keeps letters with marks", "CAF\u00C9-", false, "kæfA", {}, ""},
        {"leading punctuation is its own part", ", cat.", false, ", kæt.", {}, ""},
        {"allowed punctuation joins the word before it", "cat, john! cat?", false, "kæt, ʤɑn! kæt?", {}, ""},
        {"disallowed punctuation is dropped", "cat; (john)", false, "kæt ʤɑn", {}, ""},
        {"hyphens alone are silent", "cat -- cat", false, "kæt kæt", {}, ""},
        {"a lone hyphen is punctuation", "cat - cat", false, "kæt kæt", {}, ""},
        {"no answer leaves the word out",
         "cat blorp",
         false,
         "kæt",
         {"blorp"},
         "G2P returned nil for word 'blorp' — skipping"},
        {"an empty answer leaves the word out",
         "hollow cat",
         false,
         "kæt",
         {"hollow"},
         "G2P returned nil for word 'hollow' — skipping"},
        {"a word quoted in a warning is cut short",
         "cat " + std::string(300, 'q'),
         false,
         "kæt",
         {std::string(300, 'q')},
         "word '" + std::string(200, 'q') + "…' — skipping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder per case, so that the list of questions starts empty.
        RecordingFallback fallback;
        ::testing::internal::CaptureStderr();
        std::string output;
        // An exception is turned into output text, so the capture of stderr is ended below in this
        // case too and the loop can go on to the next one.
        try {
            output = phonemizer(c.british).phonemize(c.text, fallback.function());
        } catch (const std::exception& error) {
            output = std::string("threw: ") + error.what();
        }
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(output, c.expected);
        EXPECT_EQ(fallback.asked, c.asked);
        // A case without an expected warning demands complete silence on stderr. Otherwise it is
        // enough that the log holds the given text.
        if (c.logged.empty())
            EXPECT_EQ(logged, "");
        else
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
}

TEST(KokoroAneEnglishPhonemizerTests, InputThatGivesNothingFails) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Blank input, including the em space U+2003, is reported as empty. Other input that yields no
    // phonemes is quoted with its outer blanks removed, so " @ # ; " appears as '@ # ;'. In the
    // last case the fallback has no answer for blorp and the hyphens are silent.
    const std::vector<Case> cases{
        {"", "KokoroAne input processing failed: (empty input)"},
        {" \t\n\u2003 ", "KokoroAne input processing failed: (empty input)"},
        {" @ # ; ", "KokoroAne input processing failed: produced no phonemes for input '@ # ;'"},
        {"blorp --", "KokoroAne input processing failed: produced no phonemes for input 'blorp --'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingFallback fallback;
        ::testing::internal::CaptureStderr();
        // The warning for blorp would otherwise clutter the test output, so stderr is captured
        // here and then thrown away.
        const auto error = caught<KokoroAneError>([&] { phonemizer(false).phonemize(c.text, fallback.function()); });
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(std::string(error->what()), c.message);
    }
}

TEST(KokoroAneEnglishPhonemizerTests, AThrowingFallbackEndsTheCall) {
    RecordingFallback fallback;
    ::testing::internal::CaptureStderr();
    const auto error =
        caught<std::runtime_error>([&] { phonemizer(false).phonemize("cat boom zork", fallback.function()); });
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "kaboom");
    // The words are taken in order and zork comes after boom, so its absence shows that nothing is
    // asked once the fallback has thrown. The error is logged and still reaches the caller with
    // its own type and text.
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"boom"}));
    EXPECT_NE(logged.find("G2P failed on word 'boom': kaboom"), std::string::npos) << logged;
}

TEST(KokoroAneEnglishPhonemizerTests, AnUnspellableOverrideFallsBackToTheLexicon) {
    // AI is normally spelled by letter names, but this second lexicon has A and no I. The first
    // lexicon holds "ai" as the two tokens A and I.
    const KokoroAneEnglishPhonemizer withoutLetterI{std::make_shared<const PhonemeLexicon>(tokenized({{"ai", "AI"}})),
                                                    std::make_shared<const PhonemeLexicon>(tokenized({{"A", "A"}})),
                                                    {},
                                                    {},
                                                    false};
    ::testing::internal::CaptureStderr();
    // The result has no blank, which tells the two routes apart: letter names would give "A I", as
    // in the table above.
    EXPECT_EQ(withoutLetterI.phonemize("AI", {}), "AI");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); falling back "
                          "to the bundled pronunciation"),
              std::string::npos)
        << logged;
}

TEST(KokoroAneEnglishPhonemizerTests, SplitsWords) {
    // An apostrophe stays inside a word when letters or digits stand on both sides, as in don't
    // and 4'9. At the start it stays only for certain whole words, so 'twas is one token while
    // 'tisn't and 'hello lose theirs to a separate token. A trailing one is also separate. Blanks,
    // the no-break space among them, divide words and yield no tokens.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"don't stop", {"don't", "stop"}},
        {"'twas 'TIS 'Cause 'em", {"'twas", "'TIS", "'Cause", "'em"}},
        {"'tisn't", {"'", "tisn't"}},
        {"'hello", {"'", "hello"}},
        {"rock'n'roll", {"rock'n'roll"}},
        {"dogs' toys", {"dogs", "'", "toys"}},
        {"it' s", {"it", "'", "s"}},
        {"well-known, fine.", {"well-known", ",", "fine", "."}},
        {"a\tb\r\nc\u00A0d", {"a", "b", "c", "d"}},
        {"--", {"--"}},
        {"(x)", {"(", "x", ")"}},
        {"4'9", {"4'9"}},
        {"e\u0301te\u0301", {"e\u0301te\u0301"}},
        {"", {}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords(text), tokens) << text;
}

TEST(KokoroAneEnglishPhonemizerTests, NormalizesKeysAndApostrophes) {
    const std::vector<std::pair<std::string, std::string>> keys{
        {"Don't", "don't"},       {"X-Ray", "xray"}, {"CAFE\u0301", "cafe\u0301"}, {"R2-D2", "r2d2"},
        {"\u0663rd", "\u0663rd"}, {"½", ""},         {"a\u2019b", "ab"},           {"--", ""},
    };
    for (const auto& [word, key] : keys) EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey(word), key) << word;
    EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeApostrophes("\u2018a\u2019 b\u02BC"), "'a' b'");
    // The backtick and the acute accent are not taken for apostrophes and stay as they are.
    EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeApostrophes("plain `text´"), "plain `text´");
}

TEST(KokoroAneEnglishPhonemizerTests, CliticEndings) {
    struct Case {
        std::string phonemes;
        std::string american;
        std::string british;
    };
    // The last symbol decides. After s, z, ʃ, ʒ, ʧ or ʤ the ending gets a vowel, ᵻz in American
    // and ɪz in British. After the other voiceless consonants listed here it is s. Voiced
    // consonants, vowels and empty input give z.
    const std::vector<Case> cases{
        {"", "z", "z"},      {"kæt", "s", "s"},   {"kʌp", "s", "s"},   {"bʊk", "s", "s"},   {"kʌf", "s", "s"},
        {"mʌnθ", "s", "s"},  {"bɔs", "ᵻz", "ɪz"}, {"ɹOz", "ᵻz", "ɪz"}, {"bʊʃ", "ᵻz", "ɪz"}, {"ɡəɹɑʒ", "ᵻz", "ɪz"},
        {"wɪʧ", "ᵻz", "ɪz"}, {"ʤʌʤ", "ᵻz", "ɪz"}, {"ʤɑn", "z", "z"},   {"dˈɔɡ", "z", "z"},  {"sˈi", "z", "z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KokoroAneEnglishPhonemizer::clitic(c.phonemes, false), c.american) << c.phonemes;
        EXPECT_EQ(KokoroAneEnglishPhonemizer::clitic(c.phonemes, true), c.british) << c.phonemes;
    }
}

// "'s" endings and a hyphen chain as long as the front end takes, and invalid UTF-8: bounded work
// on a small stack.
TEST(KokoroAneEnglishPhonemizerTests, HostileWordsCostNeitherTheStackNorQuadraticTime) {
    // The work runs in a child process with a 256 KiB stack, 512 MiB of memory growth and 60
    // seconds, so a stack overflow or runaway loop ends the child and not the test run. Each check
    // returns its own number, which tells the failures apart.
    const auto outcome = testsupport::runInChild(
        [] {
            std::string possessives = "cat";
            for (int i = 0; i < 32000; ++i) possessives += "'s";
            std::string hyphens;
            for (int i = 0; i < 16000; ++i) hyphens += "cat-";
            std::size_t askedBytes = 0;
            const auto fallback = [&](const std::string& key) -> std::optional<Tokens> {
                askedBytes += key.size();
                return Tokens{"x"};
            };
            const auto speaker = phonemizer(false);
            // cat is a lexicon word and cat's's is built from it, but a chain of 32000 endings is
            // not unwound that far: the fallback's x is the whole output.
            if (speaker.phonemize(possessives, fallback) != "x") return 1;
            // The word has 3 + 2 × 32000 = 64003 bytes, and the fallback got exactly that many.
            // Asking again for each shorter stem would add up to about a billion.
            if (askedBytes != possessives.size()) return 2;
            // kæt takes 4 bytes, as æ has two. 16000 pieces with 15999 blanks between them make
            // 79999 bytes, which is 16000 * 5 - 1, so the trailing hyphen adds nothing.
            if (speaker.phonemize(hyphens, fallback).size() != 16000 * 5 - 1) return 3;
            // The bytes 0xFF and 0xFE never occur in valid UTF-8. They add no phonemes, and the
            // words around them are still read.
            if (speaker.phonemize("cat \xff\xfe cat", fallback) != "kæt kæt") return 4;
            return 0;
        },
        {.stackBytes = std::size_t{256} << 10,
         .residentGrowthBytes = std::int64_t{512} << 20,
         .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace vocalith
