/*
 * Drives the phonemizer from text to phoneme strings and symbol ids, with tiny lexicons and a
 * scripted G2P in place of the real ones. Text is trimmed, normalised and split into tokens; a
 * word is then tried as letter names, in the lexicons and in the G2P, and passes through as its
 * own graphemes if none answers. The rig's shared counters and the captured log show which of
 * these stages ran. The last test swaps the script for the neural model's adapter.
 */
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/Vocalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/G2PStandIns.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::caught;
using vocalith::LexiconAssetCache;
using vocalith::PhonemeLexicon;
using vocalith::StyleTTS2Error;
using vocalith::StyleTTS2Phonemizer;
using Log = platform::LogType;

const std::string kPhonemizerCategory = "StyleTTS2Phonemizer";

// What the scripted G2P answers: tokens, nothing, or an error.
struct ScriptedAnswer {
    // No value means that the G2P has no answer. An empty list is a different reply, yet the
    // "blank" row of Cases expects the phonemizer to treat both alike.
    std::optional<std::vector<std::string>> tokens;
    // Takes precedence over tokens: lookup() throws before it reads them.
    bool fails = false;
};

// A word lookup over a fixed script; unknown words get none. Counts its calls.
struct ScriptedG2P {
    std::map<std::string, ScriptedAnswer> script;
    // Shared, so that the copies of the lookup held by a phonemizer write to the list that the
    // test reads.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    // The script is copied into the lambda, so a test must fill it before it calls make(); later
    // changes don't reach the phonemizer. The call list, by contrast, stays shared.
    StyleTTS2Phonemizer::WordG2P lookup() const {
        return [script = script, asked = asked](const std::string& word) -> std::optional<std::vector<std::string>> {
            asked->push_back(word);
            const auto found = script.find(word);
            if (found == script.end()) return std::nullopt;
            if (found->second.fails) throw std::runtime_error("decoder broke");
            return found->second.tokens;
        };
    }
};

PhonemeLexicon tinyLowerLexicon() {
    return {{"hello", {"h", "\u0259", "l", "O"}},
            {"world", {"w", "\u025C", "\u0279", "l", "d"}},
            {"us", {"\u028C", "s"}},
            {"ai", {"A", "I"}},
            {"empty", {}},
            {"caf\u00E9", {"k", "\u00E6", "f", "A"}}};
}

PhonemeLexicon tinyCaseLexicon() {
    return {{"U", {"j", "u"}},      {"S", {"\u025B", "s"}}, {"N", {"\u025B", "n"}}, {"A", {"A"}},
            {"B", {"b", "i"}},      {"C", {"s", "i"}},      {"D", {"d", "i"}},      {"E", {"i"}},
            {"F", {"\u025B", "f"}}, {"US", {"X"}},          {"Empty", {}}};
}

struct PhonemizerRig {
    ScriptedG2P g2p;
    std::shared_ptr<int> normalised = std::make_shared<int>(0);

    // Set g2p.script first, as the lookup is copied here. The normaliser returns its text
    // unchanged and counts its calls, so the expected phonemes depend on the phonemizer alone.
    StyleTTS2Phonemizer make(PhonemeLexicon lower = tinyLowerLexicon(),
                             PhonemeLexicon exact = tinyCaseLexicon()) const {
        return StyleTTS2Phonemizer(
            LexiconAssetCache::Lexicons{std::make_shared<const PhonemeLexicon>(std::move(lower)),
                                        std::make_shared<const PhonemeLexicon>(std::move(exact))},
            g2p.lookup(), [count = normalised](std::string_view text) {
                ++*count;
                return std::string(text);
            });
    }
};

TEST(StyleTTS2PhonemizerTests, Cases) {
    struct Row {
        std::string text;
        std::string phonemes;  // empty: phonemizationFailed
        // Words the G2P was asked for, in order. Lexicon hits, spelled initialisms and ASCII
        // punctuation such as the full stop must not appear.
        std::vector<std::string> asked;
        std::vector<std::string> notices;
        // The two counts needn't add up to the tokens: punctuation and words passed as graphemes
        // are in neither. "don't well-known 3rd" has 3 tokens but a fallback count of 1, as just
        // "don't" got an answer.
        std::string summary;
    };
    const std::string passing = "G2P returned nil for '";
    // The rows also fix the bounds of spelling out capitals: NASAS with five letters is spelled,
    // while ABCDEF with six goes to the G2P although each of its letters has an entry. Punctuation
    // is enough to make a call succeed: "zzz." returns its graphemes, but "zzz" alone fails.
    const std::vector<Row> rows{
        {"Hello, world.",
         "h\u0259lo\u028A , w\u025C\u0279ld .",
         {},
         {},
         "Phonemized 4 tokens \u2014 lexicon hits: 2, G2P fallback: 0"},
        {"...", ". . .", {}, {}, "Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 0"},
        // Letter names before the lexicon's own entry for US; us is an ordinary word.
        {"US", "ju \u025Bs", {}, {}, "Phonemized 1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
        {"us", "\u028Cs", {}, {}, "Phonemized 1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
        {"NASA NASAS",
         "\u025Bn e\u026A \u025Bs e\u026A \u025Bn e\u026A \u025Bs e\u026A \u025Bs",
         {},
         {},
         "Phonemized 2 tokens \u2014 lexicon hits: 2, G2P fallback: 0"},
        {"ABCDEF NaSA",
         "\u0251\u0251 n\u00E6s\u0259",
         {"ABCDEF", "NaSA"},
         {},
         "Phonemized 2 tokens \u2014 lexicon hits: 0, G2P fallback: 2"},
        // One letter is no initialism: the lexicon answers it.
        {"A", "e\u026A", {}, {}, "Phonemized 1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
        // Only U+0027 joins a word: the typographic apostrophe is a token of its own.
        {"don\u2019t",
         "d\u0251n \u2019 t",
         {"don", "\u2019", "t"},
         {passing + "\u2019'; passing graphemes"},
         "Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 2"},
        {"don't well-known 3rd",
         "do\u028Ant well-known 3rd",
         {"don't", "well-known", "3rd"},
         {passing + "well-known'; passing graphemes", passing + "3rd'; passing graphemes"},
         "Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 1"},
        // Found under the normalised key in the lower-case lexicon; shorthand W expanded.
        {"Hello!", "h\u0259lo\u028A !", {}, {}, "Phonemized 2 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
        {"HeLLo how",
         "h\u0259lo\u028A ha\u028A",
         {"how"},
         {},
         "Phonemized 2 tokens \u2014 lexicon hits: 1, G2P fallback: 1"},
        // An empty entry is none: the word goes on to the G2P model.
        {"Empty", "\u025Bmpti", {"Empty"}, {}, "Phonemized 1 tokens \u2014 lexicon hits: 0, G2P fallback: 1"},
        // AI has no letter I here: the override falls back to the lexicon.
        {"AI",
         "e\u026Aa\u026A",
         {},
         {"Letter-name override 'AI' unspellable (missing per-letter lexicon entries); falling back to the bundled "
          "pronunciation"},
         "Phonemized 1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
        // NFC keys: the decomposed spelling finds the composed entry.
        {"cafe\u0301", "k\u00E6fe\u026A", {}, {}, "Phonemized 1 tokens \u2014 lexicon hits: 1, G2P fallback: 0"},
        {"zzz.",
         "zzz .",
         {"zzz"},
         {passing + "zzz'; passing graphemes"},
         "Phonemized 2 tokens \u2014 lexicon hits: 0, G2P fallback: 0"},
        {"zzz",
         "",
         {"zzz"},
         {passing + "zzz'; passing graphemes"},
         "Phonemized 1 tokens \u2014 lexicon hits: 0, G2P fallback: 0"},
        {"blank",
         "",
         {"blank"},
         {passing + "blank'; passing graphemes"},
         "Phonemized 1 tokens \u2014 lexicon hits: 0, G2P fallback: 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Capture and rig are new for each row, so that log lines and call counts can't carry over
        // from the row before.
        testsupport::LogCapture log;
        PhonemizerRig rig;
        rig.g2p.script = {{"ABCDEF", {std::vector<std::string>{"\u0251", "\u0251"}}},
                          {"NaSA", {std::vector<std::string>{"n", "\u00E6", "s", "\u0259"}}},
                          {"don", {std::vector<std::string>{"d", "\u0251", "n"}}},
                          {"t", {std::vector<std::string>{"t"}}},
                          {"don't", {std::vector<std::string>{"d", "O", "n", "t"}}},
                          {"how", {std::vector<std::string>{"h", "W"}}},
                          {"Empty", {std::vector<std::string>{"\u025B", "m", "p", "t", "i"}}},
                          {"blank", {std::vector<std::string>{}}}};
        const auto phonemizer = rig.make();
        if (row.phonemes.empty()) {
            const auto error = caught<StyleTTS2Error>([&] { phonemizer.phonemize(row.text); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), StyleTTS2Error::Case::phonemizationFailed);
        } else {
            EXPECT_EQ(phonemizer.phonemize(row.text), row.phonemes);
        }
        EXPECT_EQ(*rig.g2p.asked, row.asked);
        EXPECT_EQ(log.lines(kPhonemizerCategory, Log::defaultType), row.notices);
        // Checked for the failing rows too: the summary must be logged before the error is thrown.
        EXPECT_EQ(log.lines(kPhonemizerCategory, Log::debug), std::vector<std::string>{row.summary});
        EXPECT_EQ(*rig.normalised, 1);
    }
}

TEST(StyleTTS2PhonemizerTests, FailuresQuoteTheUntrimmedInput) {
    testsupport::LogCapture log;
    PhonemizerRig rig;
    // This word makes the G2P throw. The phonemizer must absorb that, log it as an error rather
    // than a notice, and fail only because no word was resolved.
    rig.g2p.script = {{"qq", {std::nullopt, true}}};
    const auto phonemizer = rig.make({}, {});
    const auto error = caught<StyleTTS2Error>([&] { phonemizer.phonemize("qq"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='qq')");
    EXPECT_EQ(log.lines(kPhonemizerCategory, Log::error),
              std::vector<std::string>{"G2P failed for 'qq': decoder broke; passing graphemes"});
    // Without a lower-case lexicon there is no summary line.
    EXPECT_TRUE(log.lines(kPhonemizerCategory, Log::debug).empty());

    // The first 40 characters of the input as given, leading spaces and composed clusters counted once.
    const std::string input = "  \u00E9e\u0301" + std::string(60, 'q');
    const auto quoted = caught<StyleTTS2Error>([&] { phonemizer.phonemize(input); });
    ASSERT_TRUE(quoted);
    EXPECT_EQ(std::string(quoted->what()),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='  \u00E9e\u0301" +
                  std::string(36, 'q') + "')");
    // Unlike the message, the G2P gets the word trimmed, composed to NFC and at full length.
    EXPECT_EQ(rig.g2p.asked->back(), "\u00E9\u00E9" + std::string(60, 'q'));
}

TEST(StyleTTS2PhonemizerTests, BlankInputReachesNeitherNormaliserNorG2P) {
    PhonemizerRig rig;
    const auto phonemizer = rig.make();
    // The no-break space and the line separator count as blank as well. Such input isn't an error:
    // it gives no phonemes, and encode() still returns its leading 0.
    for (const std::string blank : {"", " ", "\n\t \u00A0\u2028"}) {
        EXPECT_EQ(phonemizer.phonemize(blank), "");
        EXPECT_EQ(phonemizer.encode(blank), (std::vector<std::int32_t>{0}));
    }
    EXPECT_EQ(*rig.normalised, 0);
    EXPECT_TRUE(rig.g2p.asked->empty());
    // The text the normaliser gets is trimmed.
    std::string seen;
    const StyleTTS2Phonemizer spy(
        LexiconAssetCache::Lexicons{std::make_shared<const PhonemeLexicon>(tinyLowerLexicon()),
                                    std::make_shared<const PhonemeLexicon>()},
        rig.g2p.lookup(), [&seen](std::string_view text) {
            seen = text;
            return std::string("hello");
        });
    EXPECT_EQ(spy.encode("  Twelve\n"), (std::vector<std::int32_t>{0, 50, 83, 54, 57, 135}));
    EXPECT_EQ(seen, "Twelve");
}

TEST(StyleTTS2PhonemizerTests, HostileText) {
    PhonemizerRig rig;
    const auto phonemizer = rig.make();
    // Invalid bytes read as U+FFFD, a token of its own; a NUL is one too; neither has a symbol id.
    EXPECT_EQ(phonemizer.phonemize("\xFF"
                                   "hello"),
              "\uFFFD h\u0259lo\u028A");
    EXPECT_EQ(phonemizer.phonemize(std::string("hello\0world", 11)),
              std::string("h\u0259lo\u028A \0 w\u025C\u0279ld", 17));
    // The NUL is dropped for want of an id, but the space set before it stays as the closing 16.
    EXPECT_EQ(phonemizer.encode(std::string("hello\0", 6)), (std::vector<std::int32_t>{0, 50, 83, 54, 57, 135, 16}));
    // One endless word reaches the G2P model once, whole.
    const std::string endless(200000, 'q');
    // The full stop keeps the call from failing, as the word itself is unanswered and passes as
    // graphemes.
    EXPECT_EQ(phonemizer.phonemize(endless + "."), endless + " .");
    EXPECT_EQ(rig.g2p.asked->back(), endless);
}

TEST(StyleTTS2PhonemizerTests, HelpersFollowTheirRules) {
    EXPECT_EQ(StyleTTS2Phonemizer::expandKokoroShorthand("AOIYWx"), "e\u026Ao\u028Aa\u026A\u0254\u026Aa\u028Ax");
    // A no-break space separates words; a combining mark, an inner hyphen and the fraction sign
    // stay within theirs.
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("word, don't\u00A0x\u0301-y 3\u00BD!"),
              (std::vector<std::string>{"word", ",", "don't", "x\u0301-y", "3\u00BD", "!"}));
    // Keys keep letters, ASCII digits and the apostrophe; the hyphen, the underscore, the
    // superscript and the exclamation mark go.
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't-STOP_42\u00B2!"), "don'tstop42");
    // Full Unicode lowercasing turns this one letter into an i and a combining dot, and the key
    // must keep both.
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("\u0130STANBUL"), "i\u0307stanbul");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("--"), "");

    PhonemizerRig rig;
    const auto phonemizer = rig.make();
    // A direct lookup gives the exact-case entry; the preference for letter names seen in Cases
    // belongs to phonemize(). WORLD has no such entry and is found by its normalised key.
    EXPECT_EQ(phonemizer.lookupLexicon("US"), "X");
    EXPECT_EQ(phonemizer.lookupLexicon("WORLD"), "w\u025C\u0279ld");
    EXPECT_EQ(phonemizer.lookupLexicon("--"), std::nullopt);
    EXPECT_EQ(phonemizer.spellAsLetterNames("USA"), "ju \u025Bs e\u026A");
    // One letter without an entry voids the whole spelling; U alone must not be returned.
    EXPECT_EQ(phonemizer.spellAsLetterNames("UX"), std::nullopt);
    EXPECT_EQ(phonemizer.spellAsLetterNames(""), std::nullopt);
}

// The engine's G2P is the neural model; CI decides whether its missing files are an error or none.
TEST(StyleTTS2PhonemizerTests, TheModelAnswersThroughTheNarrowInterface) {
    harness::TempFolder folder;
    const auto models = folder.path() / "Models";
    const auto model = std::make_shared<vocalith::G2PModel>(models);
    // Empty lexicons send each word on to the model.
    const LexiconAssetCache::Lexicons none{std::make_shared<const PhonemeLexicon>(),
                                           std::make_shared<const PhonemeLexicon>()};
    const auto identity = [](std::string_view text) { return std::string(text); };
    const StyleTTS2Phonemizer phonemizer(none, StyleTTS2Phonemizer::modelG2P(model), identity);
    {
        testsupport::LogCapture log;
        // With CI unset, missing model files surface as an error, which is logged before the lone
        // word fails the call. With CI set, below, the same absence is a plain "no answer" and
        // gets a notice instead.
        const harness::ScopedEnvironmentVariable ci("CI", nullptr);
        EXPECT_TRUE(caught<StyleTTS2Error>([&] { phonemizer.phonemize("cat"); }));
        const auto warnings = log.lines(kPhonemizerCategory, Log::error);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("G2P failed for 'cat': ")) << warnings[0];
    }
    {
        testsupport::LogCapture log;
        const harness::ScopedEnvironmentVariable ci("CI", "1");
        EXPECT_EQ(phonemizer.phonemize("cat."), "cat .");
        EXPECT_TRUE(log.has(kPhonemizerCategory, Log::defaultType, "G2P returned nil for 'cat'; passing graphemes"));
    }
    // The files arrive after the same model object has been asked twice without them, so a failed
    // load must not be remembered.
    folder.write("Models/kokoro/g2p_vocab.json", g2p_tests::englishVocabulary().dump());
    testsupport::writeG2PBundles(models, testsupport::g2pEncoderBundle(),
                                 testsupport::g2pDecoderBundle(g2p_tests::catScript()));
    const harness::ScopedEnvironmentVariable ci("CI", nullptr);
    EXPECT_EQ(phonemizer.phonemize("cat"), "k\u00E6t");
}

}  // namespace
