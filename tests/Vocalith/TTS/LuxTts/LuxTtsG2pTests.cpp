#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/Vocalith/TTS/LuxTts/LuxTtsG2pTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/SweepSeeds.hpp"
#include "tests/support/TextOfSize.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Columns: key, mid, final, unstr, vowel, pause, start, rvar.
const char* const luxClauseLexicon =
    "hello\thˈelo\nworld\twˈɜːld\nhi\thˈaɪ\nbye\tbˈaɪ\nalpha\tˈalfa\nbeta\tbˈeta\nwow\twˈaʊ\ngreat\tɡɹˈeɪt\n"
    "what\twˈʌt\nreally\tɹˈili\nwait\twˈeɪt\nwell\twˈɛl\nyes\tjˈɛs\nknown\tnˈoʊn\tnˈoʊnF\n"
    "he\thˈi\nsaid\tsˈɛd\t\t\t\tsˈɛdP\nvery\tvˈɛɹi\nmuch\tmˈʌtʃ\tmˈʌtʃF\n"
    "far\tfˈɑ\tfˈɑF\tfɑ\tfˈɑɹ\t\tfˈɑS\tfˈɑR\nat\tˈat\t\tət\tˈaɾ\nit\tit\nto\ttə\nrun\tɹʌn\n"
    "read\tɹˈiːd\nnot\tnɑt\nhave\thav\nthe\tðə\nreads\tɹˈiːdz\nus\tʌs\nnice\tnˈaɪs\nna\tna\nve\tve\n"
    "naive\tnaˈiv\ncafe\tkafˈeɪ\n"
    "and\tand\nboth\tbˈoθ\nkind\tkˈaɪnd\nof\tʌv\n";

json luxClauseAux() {
    json aux = luxtts_tests::minimalAux();
    aux["letters"] = {{"a", "ˈeɪ"}, {"i", "ˈaɪ"}, {"s", "ˈɛs"}, {"u", "jˈuː"}};
    aux["homographs"] = {{"read", {{"verb", "ɹiːdV"}, {"past", "ɹɛdP"}, {"noun", "ɹiːdN"}}},
                         {"reads", {{"verb", "ɹiːdzV"}}}};
    aux["flag_sets"] = {{"verbf", {"to", "i"}}, {"pastf", {"have"}}, {"verbextend", {"not"}}, {"nounf", {"the"}},
                        {"verbsf", {"he"}},     {"pause", {"and"}},  {"allcaps", {"us"}}};
    aux["phrases"] = {{"said very", {{"mid", "PHRASE"}}},
                      {"kind of", {{"final", "kˈaɪndəF"}, {"start", "KINDOF"}, {"flags", {"$atend"}}}},
                      {"both of", {{"start", "BOTHOF"}, {"startcap", "BothOf"}, {"vowel", "bˈoθəv"}}}};
    return aux;
}

struct LuxG2pCase {
    const char* name;
    const char* text;
    const char* phonemes;
};

TEST(LuxTtsG2pTests, ClausesUnitsAndVariants) {
    const harness::TempFolder folder("lux-g2p");
    const auto g2p = luxtts_tests::g2pFrom(folder, luxClauseLexicon, luxClauseAux());
    const std::vector<LuxG2pCase> cases{
        {"comma and full stop", "Hello, world.", "hˈelo, wˈɜːld."},
        {"full stops close without a space", "Hi. Bye.", "hˈaɪ.bˈaɪ."},
        {"a glued full stop reads dot", "alpha.beta", "ˈalfa dˈɑːt bˈeta"},
        {"a glued exclamation mark is read", "wow!great", "wˈaʊ ˈɛkskləmˌeɪʃən ɡɹˈeɪt"},
        {"a glued comma is dropped", "hi,bye", "hˈaɪ bˈaɪ"},
        {"a glued question mark closes silently", "what?really", "wˈʌtɹˈili"},
        {"a free question mark is emitted", "what ? really", "wˈʌt?ɹˈili"},
        {"em dash", "Wait — what", "wˈeɪt; wˈʌt"},
        {"en dash", "Wait – what", "wˈeɪt; wˈʌt"},
        {"colon", "Wait: what", "wˈeɪt: wˈʌt"},
        {"ellipsis closes without output", "Well… yes", "wˈɛljˈɛs"},
        {"brackets break phrases and give pause forms", "He said (very) much", "hˈi sˈɛdP vˈɛɹi mˈʌtʃF"},
        {"the phrase without the bracket", "He said very much", "hˈi PHRASE mˈʌtʃF"},
        {"a bracket opening the clause sets no break", "(very) much", "vˈɛɹi mˈʌtʃF"},
        {"linking r before a vowel, nothing stressed after", "far it", "fɑɹ it"},
        {"weak form before a consonant", "far to it", "fɑ tə it"},
        {"flap before a vowel", "at it", "əɾ it"},
        {"stressed after: the vowel form", "far it well", "fˈɑɹ it wˈɛl"},
        {"stressed after: the r form", "far run well", "fˈɑR ɹʌn wˈɛl"},
        {"stressed after: the start form", "far hello", "fˈɑS hˈelo"},
        {"clause end takes final", "to far", "tə fˈɑF"},
        {"pause word after two items", "he said and much", "hˈi sˈɛdP and mˈʌtʃF"},
        {"pause word as second item", "said and much", "sˈɛd and mˈʌtʃF"},
        {"pause word as last item", "he said and", "hˈi sˈɛd and"},
        {"verb after a verb flag", "to read it", "tə ɹiːdV it"},
        {"verb expectation reaches one word", "to very read it", "tə vˈɛɹi ɹˈiːd it"},
        {"verbextend passes it on", "to not read it", "tə nɑt ɹiːdV it"},
        {"past reaches two words", "have very read it", "hav vˈɛɹi ɹɛdP it"},
        {"noun after a noun flag", "the read it", "ðə ɹiːdN it"},
        {"verb with s", "he reads it", "hˈi ɹiːdzV it"},
        {"the pronoun I", "I read it", "ˈaɪ ɹiːdV it"},
        {"a lower-case i is no pronoun", "i read it", "ˈaɪ ɹˈiːd it"},
        {"initialism spelled", "USA", "jˌuːˌɛsˈeɪ"},
        {"allcaps word looked up", "US", "ʌs"},
        {"hyphenated compound from its parts", "nice-known", "nˈaɪsnˈoʊnF"},
        {"a lone hyphen is dropped", "nice - known", "nˈaɪs nˈoʊnF"},
        {"a hyphen glued on one side is dropped", "nice -known", "nˈaɪs nˈoʊnF"},
        {"a comma glued to the word after only", "hi ,bye", "hˈaɪ, bˈaɪ"},
        {"a full stop opening the text", ".hi", ".hˈaɪ"},
        {"a word may end in an apostrophe", "the reads' it", "ðə ɹˈiːdz it"},
        // Letters beyond ASCII are the word's; the lexicon's words have no accents.
        {"a letter beyond ASCII", "naïve", "naˈiv"},
        {"a composed accent", "caf\u00E9 it", "kafˈeɪ it"},
        {"a combining accent", "cafe\u0301 it", "kafˈeɪ it"},
        {"an unknown accented word is one word, spelled by its bare letters", "ï", "ˈaɪ"},
        // A quote's closing apostrophe is no part of the word it closes.
        {"a word in single quotes", "'hello' it", "hˈelo it"},
        {"a quoted word ending in s", "'reads' it", "ɹˈiːdz it"},
        {"an apostrophe before a letter", "it's", "its"},
        {"phrase at clause start", "Both of it", "BothOf it"},
        {"phrase start form, lower case", "both of it", "BOTHOF it"},
        {"phrase vowel form inside a clause", "well both of it", "wˈɛl bˈoθəv it"},
        {"end-only phrase at the end", "it kind of", "it kˈaɪndəF"},
        {"start form wins at start and end", "kind of", "KINDOF"},
        {"end-only phrase not at the end is words", "kind of it", "kˈaɪnd ʌv it"},
        {"empty", "", ""},
        {"only symbols and spaces", "  @ # \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemizeNormalized(c.text), c.phonemes) << c.name;
}

TEST(LuxTtsG2pTests, HyphenatedWordInTheLexiconIsOneWord) {
    const harness::TempFolder folder("lux-g2p-hyph");
    const auto g2p =
        luxtts_tests::g2pFrom(folder, std::string(luxClauseLexicon) + "well-known\twɛlnˈoʊnW\n", luxClauseAux());
    EXPECT_EQ(g2p.phonemizeNormalized("well-known"), "wɛlnˈoʊnW");
    EXPECT_EQ(g2p.phonemizeNormalized("nice-well-known"), "nˈaɪswˈɛlnˈoʊnF");
}

TEST(LuxTtsG2pTests, PhonemizeNormalisesFirst) {
    const harness::TempFolder folder("lux-g2p-norm");
    const auto g2p = luxtts_tests::g2pFrom(folder, std::string(luxClauseLexicon) + "two\ttˈuː\n", luxClauseAux());
    EXPECT_EQ(g2p.phonemize("Hello\xEF\xBC\x8C 2."), "hˈelo, tˈuː.");
}

TEST(LuxTtsG2pTests, HostileTextsEndWithBoundedOutput) {
    const harness::TempFolder folder("lux-g2p-hostile");
    json aux = luxClauseAux();
    // A phrase of 2,000 words: candidates are built once per word as growing prefixes.
    std::string longPhrase = "it";
    for (int i = 1; i < 2000; ++i) longPhrase += " it";
    aux["phrases"][longPhrase] = {{"mid", "LONG"}};
    const auto g2p = luxtts_tests::g2pFrom(folder, luxClauseLexicon, aux);
    struct HostileCase {
        const char* name;
        std::string text;
        std::size_t maxBytes;
    };
    const auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::vector<HostileCase> cases{
        {"a hyphen chain", repeated("it-", 5000) + "it", 5001 * 2},
        {"one long word", repeated("x", 30000), 30000 * 3},
        {"apostrophes", "a" + repeated("'", 30000), 8},
        {"glued full stops", repeated("it.", 5000), 5000 * 12},
        {"brackets only", repeated("(", 30000), 0},
    };
    for (const auto& c : cases) EXPECT_LE(g2p.phonemizeNormalized(c.text).size(), c.maxBytes) << c.name;
    // Its mid form serves inside the clause; at the clause's end it is read word by word.
    EXPECT_EQ(g2p.phonemizeNormalized(repeated("it ", 2001)), "LONG it");
    EXPECT_EQ(g2p.phonemizeNormalized(repeated("it ", 4001)), "LONG LONG it");
}

TEST(LuxTtsG2pTests, LettersThatDoNotDecomposeFoldToTheirSpelling) {
    using vocalith::LuxTtsG2p;
    const std::vector<std::pair<std::string, std::string>> words{
        {"Øresund", "Oresund"},
        {"Łódź", "Lodz"},
        {"Straße", "Strasse"},
        {"STRAßE", "STRASSE"},
        // No word begins with ß: a capital one among small letters is a small one written large.
        {"straẞe", "strasse"},
        {"STRAẞE", "STRASSE"},
        {"ẞ", "SS"},
        {"œuvre", "oeuvre"},
        {"Œuvre", "Oeuvre"},
        {"Æsir", "Aesir"},
        {"ÆON", "AEON"},
        {"Þór", "Thor"},
        {"ÞÓR", "THOR"},
        {"Đakovo", "Dakovo"},
        {"Guðrún", "Gudrun"},
        {"Diyarbakır", "Diyarbakir"},
        {"Ħamrun", "Hamrun"},
        {"ŋaŋ", "ngang"},
        {"\uFB01ne", "fine"},    // the ligature ﬁ
        {"\uFF21BC", "ABC"},     // full-width Ａ
        {"\U0001D400x", "Ax"},   // mathematical bold A
        {"cafe\u0301", "cafe"},  // a combining accent
        {"caf\u00E9's", "cafe's"},
        {"\u03AC\u03BB\u03C6\u03B1", "\u03B1\u03BB\u03C6\u03B1"},  // another script keeps its base letters
        {"plain", "(none)"},
        {"\u03B1\u03BB", "(none)"},
    };
    for (const auto& [word, expected] : words) EXPECT_EQ(LuxTtsG2p::folded(word).value_or("(none)"), expected) << word;
    // Every letter of Latin-1 and Latin Extended-A folds to ASCII letters but the two out of use (ĸ and
    // ŉ), and a capital folds as its small letter does.
    namespace uni = platform::unicode;
    for (char32_t c = 0xC0; c <= 0x17F; ++c) {
        const std::string letter = uni::utf8(std::u32string(1, c));
        if (!uni::isLetterCharacter(letter) || c == 0x138 || c == 0x149) continue;
        const std::string folded = LuxTtsG2p::folded(letter).value_or(letter);
        EXPECT_TRUE(!folded.empty() &&
                    std::all_of(folded.begin(), folded.end(),
                                [](char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }))
            << "U+" << std::hex << std::uint32_t(c) << " " << letter << " → " << folded;
        EXPECT_EQ(uni::lowercased(folded),
                  uni::lowercased(LuxTtsG2p::folded(uni::lowercased(letter)).value_or(uni::lowercased(letter))))
            << "U+" << std::hex << std::uint32_t(c);
    }
    // Folded, the words read from the lexicon; a letter's name is its folded letter's.
    const harness::TempFolder folder("lux-g2p-fold");
    const auto g2p = luxtts_tests::g2pFrom(
        folder, std::string(luxClauseLexicon) + "oresund\tˈɔɹəsˌʊnd\nstrasse\tʃtɹˈɑsə\noeuvre\tˈɜːvɹə\nfine\tfˈaɪn\n",
        luxClauseAux());
    const std::vector<LuxG2pCase> readings{
        {"a letter with no decomposition", "Øresund", "ˈɔɹəsˌʊnd"},
        {"sharp s", "Straße", "ʃtɹˈɑsə"},
        {"a capital sharp s among small letters is one word", "straẞe", "ʃtɹˈɑsə"},
        {"a ligature of two letters", "œuvre", "ˈɜːvɹə"},
        {"a typographic ligature", "\uFB01ne", "fˈaɪn"},
        {"a full-width capital is spelled as its letter", "\uFF21", "ˈeɪ"},
        {"a sharp s is spelled as two", "ß", "ˌɛsˈɛs"},
    };
    for (const auto& c : readings) EXPECT_EQ(g2p.phonemizeNormalized(c.text), c.phonemes) << c.name;
}

TEST(LuxTtsG2pTests, APossessiveAfterASpelledWordIsItsEnding) {
    // Spelled or read by its parts, the word takes its possessive as the -s ending after its last
    // sound, never as the letter S.
    const harness::TempFolder folder("lux-g2p-possessive");
    const auto g2p = luxtts_tests::g2pFrom(folder, std::string(luxClauseLexicon) + "usa\tjˈuːsə\n", luxClauseAux());
    const std::vector<LuxG2pCase> cases{
        {"an unknown word, spelled", "SIA's", "ˌɛsˌaɪˈeɪz"},
        {"folded first", "Šiá's", "ˌɛsˌaɪˈeɪz"},
        {"an ending after a sibilant", "US's", "ʌsɪz"},
        {"a word of the lexicon", "usa's", "jˈuːsəz"},
        {"an unknown word of small letters", "ias's", "ˌaɪˌeɪˈɛsɪz"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemizeNormalized(c.text), c.phonemes) << c.name;
}

TEST(LuxTtsG2pTests, TheFrontEndTakesTheLimitAndRefusesMore) {
    // The caller's text is held to the front end's limit before the normaliser runs, and a
    // normalised text to the limit of what a normaliser writes from one within it.
    using vocalith::FrontendTextLimit;
    const harness::TempFolder folder("lux-g2p-limit");
    const auto g2p = luxtts_tests::g2pFrom(folder, luxClauseLexicon, luxClauseAux());
    const auto refusal = [&](const std::function<void()>& call) {
        const auto error = testsupport::caught<vocalith::LuxTtsError>(call);
        const auto* payload = error ? error->as<vocalith::LuxTtsError::InputTooLong>() : nullptr;
        if (!payload) return std::string("(none)");
        // The refusal speaks of the text's limit, never of the models' shapes.
        EXPECT_EQ(std::string(error->what()), "LuxTTS input is too long: " + payload->detail);
        return payload->detail;
    };
    constexpr std::size_t limit = FrontendTextLimit::bytes, derived = FrontendTextLimit::derivedBytes;
    for (const std::size_t size : {limit - 1, limit, limit + 1, limit + 64}) {
        const std::string text = testsupport::textOfSize("hello world, 12. ", size);
        const std::string expected = size > limit ? FrontendTextLimit::refusal(size) : "(none)";
        EXPECT_EQ(refusal([&] { g2p.phonemize(text); }), expected) << size;
        EXPECT_EQ(refusal([&] { g2p.phonemizeNormalized(text); }), expected) << size;
    }
    // Refused before any of it is read: the boundary itself is FrontendTextLimit's own row.
    const std::string overDerived = testsupport::textOfSize("hello world ", derived + 1);
    for (const std::size_t sent : {std::size_t{0}, std::size_t{5}, limit})
        EXPECT_EQ(refusal([&] { g2p.phonemizeNormalized(overDerived, sent); }),
                  FrontendTextLimit::derivedRefusal(derived + 1))
            << sent;
    EXPECT_EQ(refusal([&] { g2p.phonemizeNormalized("hello", limit + 1); }), FrontendTextLimit::refusal(limit + 1));
}

TEST(LuxTtsG2pTests, TheShippedLexiconReadsTexts) {
    const vocalith::LuxTtsG2p g2p;
    const std::vector<LuxG2pCase> cases{
        {"a sentence", "Hello, world.", "həlˈoʊ, wˈɜːld."},
        {"an abbreviation", "Mr. Smith", "mˈɪstɚ.smˈɪθ"},
        // Words the tables read in capitals are words, not letters; the suffix rules build on them.
        {"COVID is a word", "COVID", "kˈoʊvɪd"},
        {"FIFA is a word", "FIFA", "fˈiːfə"},
        {"its possessive", "FIFA's rules", "fˈiːfəz ɹˈuːlz"},
        {"so is NASA", "NASA", "nˈæsə"},
        {"an initialism is spelled", "USA", "jˌuːˌɛsˈeɪ"},
        // Ordinary texts read as they always have.
        {"running prose", "The meeting starts at nine, and everyone should read the notes before we begin.",
         "ðə mˈiːtɪŋ stˈɑːɹts æt nˈaɪn, ænd ˈɛvɹiwˌʌn ʃʊd ɹˈiːd ðə nˈoʊts bɪfˈɔːɹ wiː bɪɡˈɪn."},
        {"numbers and amounts", "Dr. Smith paid $3.50 for 2/3 of the 1,234 units on the 21st — 15% more than in 1999!",
         "dˈɑːktɚ.smˈɪθ pˈeɪd θɹˈiː dˈɑːlɚz, fˈɪfti sˈɛnts fɔːɹ tˈuː θˈɜːd ʌv ðə twˈɛlv θˈɜːdifˈɔːɹ jˈuːnəts ɑːn ðə "
         "twˈɛntifˈɜːst; fɪftˈiːn pɚsˈɛnt mˈɔːɹ ðæn ɪn nˈaɪntˌiːn nˈaɪntinˈaɪn!"},
        {"quotes, brackets and contractions",
         "NASA's well-received plan (the second one) didn't fail; we'll discuss it… “Really?” she asked.",
         "nˈæsəz wˈɛlɹəsˈiːvd plˈæn ðə sˈɛkənd wˈʌn dˈɪdənt fˈeɪl; wiːl dɪskˈʌs ɪtɹˈɪliʃiː ˈæskt."},
        {"letters beyond ASCII, camel case",
         "A naïve café-goer said to the iPhone-toting McDonald’s crew from the USA.",
         "ə nˈaɪˌiːv kəfˈeɪɡˈoʊɚ sˈɛd tuː ðə ˈaɪfoʊntˈoʊtɪŋ məkdˈɑːnəldz kɹˈuː fɹʌm ðə jˌuːˌɛsˈeɪ."},
        {"a word in curly quotes", "Say ‘hello’ to the dogs’ owner.", "sˈeɪ həlˈoʊ tuː ðə dˈɔːɡz ˈoʊnɚ."},
        // Letters that do not decompose are folded to the lexicon's spelling; a spelled word's
        // possessive is its ending.
        // Words the lexicon lacks are spelled, now with every letter.
        {"folded letters", "Øresund, Łódź, Straße, œuvre, Æsir, Þór",
         "ˌoʊˌɑːɹˌiːˌɛsjˌuːˌɛndˈiː, ˌɛlˌoʊdˌiːzˈiː, ˌɛstˌiːˌɑːɹˌeɪˌɛsˌɛsˈiː, ˈuːvɹə, ˌeɪˌiːˌɛsˌaɪˈɑːɹ, θˈɔːɹ"},
        {"a spelled possessive", "Beyoncé's tour and the USA's", "bˌiːˌiːwˌaɪˌoʊˌɛnsˌiːˈiːz tˈʊɹ ænd ðə jˈuːˌɛsˌeɪz"},
        {"glued marks and phrases",
         "alpha.beta wow!great a,b what?really ， thank you, a lot of it, as well as going to.",
         "ˈælfə dˈɑːt bˈeɪtə wˈaʊ ˈɛkskləmˌeɪʃən ɡɹˈeɪɾ ə bˈiː wʌtɹˈɪli, θˈæŋk juː, ə lˈɑːɾ ʌv ɪt, æz wˈɛl æz ɡˈoʊɪŋ "
         "tuː."},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.name;
}

// A word of another script, drawn letter by letter from its block: Cyrillic (Russian and Ukrainian),
// Greek (with and without tonos), Han, Arabic (harakat between letters), Devanagari (vowel signs and
// virama after consonants), or emoji (with variation selectors, skin tones and zero-width joiners).
std::string luxForeignWord(std::mt19937& random, int script) {
    namespace uni = platform::unicode;
    const auto in = [&random](char32_t low, char32_t high) {
        return char32_t(std::uniform_int_distribution<std::uint32_t>(low, high)(random));
    };
    const auto chance = [&random](int percent) { return int(random() % 100) < percent; };
    std::u32string word;
    const int letters = 1 + int(random() % 8);
    for (int k = 0; k < letters; ++k) {
        switch (script) {
            case 0: word += chance(10) ? std::u32string(U"ЁёЄєІіЇїҐґ").at(random() % 10) : in(0x410, 0x44F); break;
            case 1: {
                char32_t c = chance(15) ? std::u32string(U"ΆΈΉΊΌΎΏάέήίόύώϊϋ").at(random() % 16) : in(0x391, 0x3C9);
                if (c == 0x3A2 || (c > 0x3A9 && c < 0x3B1)) c = 0x3C3;
                word += c;
                break;
            }
            case 2: word += in(0x4E00, 0x9FFF); break;
            case 3:
                word += in(0x621, 0x64A);
                if (chance(30)) word += in(0x64B, 0x652);
                break;
            case 4:
                if (chance(25)) {
                    word += in(0x905, 0x914);
                } else {
                    word += in(0x915, 0x939);
                    if (chance(50)) word += chance(80) ? in(0x93E, 0x94C) : char32_t(0x94D);
                }
                break;
            default:
                word += chance(50) ? in(0x1F600, 0x1F64F) : in(0x1F300, 0x1F5FF);
                if (chance(20)) word += in(0x1F3FB, 0x1F3FF);
                if (chance(20)) word += char32_t(0xFE0F);
                if (chance(15) && k + 1 < letters) word += char32_t(0x200D);
                break;
        }
    }
    return uni::utf8(word);
}

// Whether a run of the output between blanks and clause marks is stress marks alone.
bool luxOnlyStressMarks(const std::string& phonemes) {
    namespace uni = platform::unicode;
    bool any = false, onlyMarks = true;
    for (const char32_t c : uni::scalars(phonemes + " ")) {
        if (c == U' ' || c == U',' || c == U'.' || c == U';' || c == U':' || c == U'!' || c == U'?') {
            if (any && onlyMarks) return true;
            any = false;
            onlyMarks = true;
            continue;
        }
        any = true;
        onlyMarks = onlyMarks && (c == U'\u02C8' || c == U'\u02CC');
    }
    return false;
}

TEST(LuxTtsG2pTests, WordsOfOtherScriptsAreSkippedNeverLeftAsStressMarks) {
    // The shipped tables name the letters a to z. A word with none of them is skipped: a sentence
    // reads as it does with such words left out (their brackets kept), and a word mixing them with
    // Latin letters is spelled by its Latin letters. Once such letters were kept and spelled as
    // nothing, "Москва" reading as five "ˌ" and a "ˈ".
    const vocalith::LuxTtsG2p g2p;
    const std::vector<std::pair<std::string, std::string>> rows{
        {"Москва", ""},
        {"北京", ""},
        {"Kyiv (Київ)", g2p.phonemize("Kyiv ()")},
        {"Αθήνα and Δελφοί", g2p.phonemize("and")},
        {"नमस्ते 😀👍🏽 مرحبا", ""},
    };
    for (const auto& [text, phonemes] : rows) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;
    std::vector<std::string> lexiconWords;
    for (const auto& [word, row] : g2p.entries())
        if (std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            lexiconWords.push_back(word);
    std::sort(lexiconWords.begin(), lexiconWords.end());
    ASSERT_GT(lexiconWords.size(), 1000u);
    const auto [first, last] = testsupport::sweepSeeds("VOCALITH_LUXTTS_SWEEP_SEEDS", 1, 300);
    int failures = 0;
    for (std::uint32_t seed = first; seed <= last && failures < 5; ++seed) {
        std::mt19937 random(seed);
        const auto latinWord = [&] {
            if (random() % 3 != 0) return lexiconWords[random() % lexiconWords.size()];
            std::string word;
            for (int k = 0, n = 1 + int(random() % 7); k < n; ++k) word += char('a' + random() % 26);
            return word;
        };
        // Sentences of Latin words with words of other scripts between them, some in brackets or
        // before a clause mark, read as the sentences without them.
        std::string with, without;
        for (int k = 0, n = 2 + int(random() % 8); k < n; ++k) {
            if (random() % 2 == 0) {
                const std::string foreign = luxForeignWord(random, int(random() % 6));
                const bool bracketed = random() % 4 == 0;
                with += bracketed ? "(" + foreign + ") " : foreign + " ";
                without += bracketed ? "() " : " ";
            }
            const std::string word = latinWord();
            const char* after = random() % 5 == 0 ? ", " : " ";
            with += word + after;
            without += word + after;
        }
        const std::string read = g2p.phonemizeNormalized(with);
        bool failed = false;
        if (read != g2p.phonemizeNormalized(without)) {
            failed = true;
            ADD_FAILURE() << "seed " << seed << ": \"" << with << "\" reads " << read << ", without its other scripts "
                          << g2p.phonemizeNormalized(without);
        }
        // Latin capitals with capitals or uncased letters of another script among them are spelled
        // by the Latin ones.
        std::string capitals, mixed;
        for (int k = 0, n = 2 + int(random() % 5); k < n; ++k) {
            const char letter = char('A' + random() % 26);
            capitals += letter;
            mixed += letter;
            if (random() % 2 == 0) mixed += platform::unicode::uppercased(luxForeignWord(random, int(random() % 5)));
        }
        const bool listed = g2p.allcapsWords().contains(platform::unicode::lowercased(capitals));
        if (!listed && g2p.phonemizeNormalized(mixed) != g2p.phonemizeNormalized(capitals)) {
            failed = true;
            ADD_FAILURE() << "seed " << seed << ": " << mixed << " reads " << g2p.phonemizeNormalized(mixed)
                          << ", its capitals " << g2p.phonemizeNormalized(capitals);
        }
        // No reading leaves a word of stress marks, however the scripts meet inside a word.
        std::string glued = latinWord();
        for (int k = 0, n = 1 + int(random() % 3); k < n; ++k)
            glued += luxForeignWord(random, int(random() % 6)) + (random() % 2 ? latinWord() : "");
        for (const std::string& text : {with, mixed, glued, glued + " " + luxForeignWord(random, 5)})
            if (luxOnlyStressMarks(g2p.phonemize(text))) {
                failed = true;
                ADD_FAILURE() << "seed " << seed << ": \"" << text << "\" reads " << g2p.phonemize(text);
            }
        failures += failed;
    }
}

TEST(LuxTtsG2pTests, ACapitalSharpSReadsAsTheSmallOneButInCapitals) {
    // Words of small letters and ß, each ß drawn small or capital: they fold and read as with every ß
    // small. The same words in capitals, each ß drawn ẞ or SS, fold to SS throughout.
    using vocalith::LuxTtsG2p;
    const LuxTtsG2p g2p;
    const auto [first, last] = testsupport::sweepSeeds("VOCALITH_LUXTTS_SWEEP_SEEDS", 1, 300);
    for (std::uint32_t seed = first; seed <= last; ++seed) {
        std::mt19937 random(seed);
        std::string small, drawn, capitals, capitalsDrawn;
        for (int k = 0, n = 2 + int(random() % 8); k < n; ++k) {
            if (k == 0 || random() % 3 != 0) {
                const char letter = char('a' + random() % 26);
                small += letter;
                drawn += letter;
                capitals += char(letter - 'a' + 'A');
                capitalsDrawn += char(letter - 'a' + 'A');
            } else {
                small += "ß";
                drawn += random() % 2 ? "ẞ" : "ß";
                capitals += "SS";
                capitalsDrawn += random() % 2 ? "ẞ" : "SS";
            }
        }
        EXPECT_EQ(LuxTtsG2p::folded(drawn), LuxTtsG2p::folded(small)) << "seed " << seed << ": " << drawn;
        EXPECT_EQ(g2p.phonemizeNormalized(drawn), g2p.phonemizeNormalized(small)) << "seed " << seed << ": " << drawn;
        EXPECT_EQ(LuxTtsG2p::folded(capitalsDrawn).value_or(capitalsDrawn), capitals) << "seed " << seed;
    }
}

}  // namespace
