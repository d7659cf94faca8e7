/*
 * Checks how French words become IPA phonemes with stress marks, using tables of inputs and exact
 * expected strings. A lookup answers a word with a stored lexicon entry, a raw string or nothing,
 * and wordPhonemes turns that answer into phonemes carrying the requested stress. Other tests call
 * the smaller operations directly: placing and stripping marks, adapting raw strings to the
 * spelling, spelling acronyms, liaison and splitting text into tokens. The tests share no state;
 * each builds its own lexicon or lookup.
 */
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using FrStress = FrenchPhonology::Stress;
using FrPronunciation = FrenchPhonology::Pronunciation;
using FrKind = FrPronunciation::Kind;

// The answer is captured by value, so the returned lookup outlives the argument. It ignores the
// word it is asked for, which lets a row pair any spelling with any answer.
FrenchPhonology::Lookup frAnswering(std::optional<FrPronunciation> answer) {
    return [answer](const std::string&) { return answer; };
}

TEST(FrenchPhonologyTests, CitationFormsWinOverTheLexicon) {
    KokoroAneLexicon lexicon;
    lexicon.lower = {{"plus", "plys"}, {"maison", "mɛzˈɔ̃"}, {"hibou", "ibu"}};
    lexicon.caseSensitive = {{"Paris", "paʁˈi"}};
    lexicon.hAspireWords = {"hibou"};
    // The lexicon holds "plys" for this word, yet "ply" comes back as raw: the built-in form is
    // consulted before the lexicon.
    EXPECT_EQ(FrenchPhonology::lookup("plus", lexicon), (FrPronunciation{FrKind::raw, "ply", false}));
    // No key is in capitals, so this hit depends on trying the lower-case form.
    EXPECT_EQ(FrenchPhonology::lookup("MAISON", lexicon), (FrPronunciation{FrKind::lexiconEntry, "mɛzˈɔ̃", false}));
    EXPECT_EQ(FrenchPhonology::lookup("Paris", lexicon), (FrPronunciation{FrKind::lexiconEntry, "paʁˈi", false}));
    // The last field is true because the word is in hAspireWords; the stored phonemes are the same
    // as without it.
    EXPECT_EQ(FrenchPhonology::lookup("hibou", lexicon), (FrPronunciation{FrKind::lexiconEntry, "ibu", true}));
    EXPECT_EQ(FrenchPhonology::lookup("chat", lexicon), std::nullopt);
    const auto viaLexicon = [&](const std::string& word) { return FrenchPhonology::lookup(word, lexicon); };
    // A raw form carries no mark of its own, so the stress rule puts one before the vowel: "ply"
    // gives "plˈy".
    EXPECT_EQ(FrenchPhonology::wordPhonemes("plus", FrStress::primary, viaLexicon).phonemes, "plˈy");
}

// A stored mark stays in place only for primary stress. Secondary stress strips it and marks the
// last vowel instead, so "kˈafe" gives "kafˌe", and no stress just strips it. In a raw answer a
// leading ʼ is removed and sets the result's flag, even though the answer's own flag is false.
TEST(FrenchPhonologyTests, WordPhonemesPlacesMarksByItsSource) {
    struct Case {
        std::optional<FrPronunciation> answer;
        std::string word;
        FrStress stress;
        FrenchPhonology::WordPhonemes expected;
    };
    const std::vector<Case> cases{
        // A stored primary mark is kept where the lexicon put it, not where the rule would.
        {FrPronunciation{FrKind::lexiconEntry, "kˈafe", false}, "café", FrStress::primary, {"kˈafe", false}},
        {FrPronunciation{FrKind::lexiconEntry, "kˈafe", true}, "café", FrStress::secondary, {"kafˌe", true}},
        {FrPronunciation{FrKind::lexiconEntry, "kˈafe", false}, "café", FrStress::none, {"kafe", false}},
        {FrPronunciation{FrKind::lexiconEntry, "kafe", false}, "café", FrStress::primary, {"kafˈe", false}},
        {FrPronunciation{FrKind::raw, "ʼaʁi", false}, "hardi", FrStress::primary, {"aʁˈi", true}},
        {FrPronunciation{FrKind::raw, "pti", false}, "petit", FrStress::none, {"pəti", false}},
        {std::nullopt, "chat", FrStress::primary, {"", false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrenchPhonology::wordPhonemes(c.word, c.stress, frAnswering(c.answer)), c.expected) << c.word;
}

// The lookup has nothing for the whole compound, so its pieces are looked up, their stored marks
// dropped and one mark set on the joined result: "pˈø" and "ˈɛtʁ" give "pøˈɛtʁ".
TEST(FrenchPhonologyTests, UnknownCompoundIsItsPiecesMarkedOnce) {
    const auto pieces = [](const std::string& word) -> std::optional<FrPronunciation> {
        if (word == "peut") return FrPronunciation{FrKind::lexiconEntry, "pˈø", false};
        if (word == "être") return FrPronunciation{FrKind::lexiconEntry, "ˈɛtʁ", false};
        return std::nullopt;
    };
    EXPECT_EQ(FrenchPhonology::wordPhonemes("peut-être", FrStress::primary, pieces).phonemes, "pøˈɛtʁ");
    // The lookup knows "peut" but not "peut'", so this result requires the apostrophe to be gone
    // before the piece is asked for.
    EXPECT_EQ(FrenchPhonology::wordPhonemes("peut'-être", FrStress::secondary, pieces).phonemes, "pøˌɛtʁ");
}

// ə takes the mark only when there is no other vowel: "mɔ̃də" is marked before ɔ̃, but "ʒə" before
// its ə. Text without a vowel comes back unchanged.
TEST(FrenchPhonologyTests, AddStressMarksTheLastFullVowel) {
    struct Case {
        std::string phonemes;
        FrStress stress;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"ʒə", FrStress::primary, "ʒˈə"},         {"lə fʁɛʁ", FrStress::primary, "lə fʁˈɛʁ"},
        {"paʁi", FrStress::secondary, "paʁˌi"},   {"mɔ̃də", FrStress::primary, "mˈɔ̃də"},
        {"pst", FrStress::primary, "pst"},         {"", FrStress::primary, ""},
        {"paʁi", FrStress::none, "paʁi"},
    };
    for (const Case& c : cases) EXPECT_EQ(FrenchPhonology::addStress(c.phonemes, c.stress), c.expected) << c.phonemes;
    // The index counts UTF-32 characters, not bytes, and -1 means no vowel.
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"ə"), 0);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"pst"), -1);
    EXPECT_EQ(FrenchPhonology::stripStress("ˌaˈbˈc"), "abc");
}

// The spelling decides some changes: ɔ becomes o in "chaussée" but stays in "pommé", and ô and û
// lengthen their vowel while â in "gâteau" does not. In "revenir" only the second ə goes.
TEST(FrenchPhonologyTests, MapToEspeakAdaptsNeuralAnswers) {
    struct Case {
        std::string phonemes;
        std::string word;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"pti", "petit", "pəti"},
        {"el", "elle", "ɛl"},
        {"samədi", "samedi", "samdi"},
        {"bel", "belle", "bɛl"},
        {"teʁ", "terre", "tɛʁ"},
        {"apsɑ̃", "absent", "absɑ̃"},
        {"gato", "gâteau", "ɡato"},
        {"ʼaʁi‿", "hardi", "aʁi"},
        {"ɥit", "huit", "yit"},
        {"ʃɔse", "chaussée", "ʃose"},
        {"pɔme", "pommé", "pɔme"},
        {"pœtɛtʁ", "peut-être", "pøtɛtʁ"},
        {"œf", "œuf", "œf"},
        {"aɲo", "agneau", "anjo"},
        {"montaɲ", "montagne", "montanj"},
        {"liɲ", "ligne", "liɲ"},
        {"pʁije", "prier", "pʁie"},
        {"apotʁ", "apôtre", "apoːtʁ"},
        {"flyt", "flûte", "flyːt"},
        {"ʁəvəniʁ", "revenir", "ʁəvniʁ"},
    };
    for (const Case& c : cases) EXPECT_EQ(FrenchPhonology::mapToEspeak(c.phonemes, c.word), c.expected) << c.word;
}

// Y and accented É count as vowel letters, six capitals are too many, and lower case never
// qualifies.
TEST(FrenchPhonologyTests, SpelledAcronymsAreCapitalsWithoutVowelLetters) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"ONU", false}, {"Paris", false}, {"PDG", true}, {"A", false}, {"Y", false}, {"B", true},
        {"É", false},   {"SNCFBT", false}, {"", false}, {"TGV", true}, {"ÉDF", false}, {"sncf", false}};
    for (const auto& [word, expected] : cases) EXPECT_EQ(FrenchPhonology::isSpelledAcronym(word), expected) << word;
    // Each letter's name is marked before its vowel, secondary except for the last, which is
    // primary.
    EXPECT_EQ(FrenchPhonology::spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    EXPECT_EQ(FrenchPhonology::spell("b"), "bˈe");
    // One character without a letter name is enough here to leave nothing spelled.
    EXPECT_EQ(FrenchPhonology::spell("é1"), "");
}

// Liaison depends on the word as well as its ending: "bon" gains n but "non" does not. "six" turns
// its s into z, whereas "roses" gains a second z. A string holding only a mark stays as it is.
TEST(FrenchPhonologyTests, LiaisonAddsOrChangesTheFinalConsonant) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"les", "le", "lez"},        {"vous", "vu", "vuz"},       {"deux", "dø", "døz"},
        {"pays", "pɛi", "pɛiz"},     {"jadis", "ʒadis", "ʒadis"}, {"avis", "avi", "avi"},
        {"six", "sis", "siz"},       {"dix", "dis", "diz"},       {"un", "œ̃", "œ̃n"},
        {"bon", "bɔ̃", "bɔ̃n"},        {"non", "nɔ̃", "nɔ̃"},         {"petit", "pəti", "pətit"},
        {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},    {"était", "etɛ", "etɛt"},    {"chat", "ʃa", "ʃa"},
        {"parlent", "paʁl", "paʁlt"}, {"neuf", "nœf", "nœv"},     {"trop", "tʁo", "tʁop"},
        {"beaucoup", "boku", "bokup"}, {"très", "tʁɛ", "tʁɛz"},   {"mais", "mɛ", "mɛz"},
        {"chose", "ʃoz", "ʃoz"},     {"roses", "ʁoz", "ʁozz"},    {"disaient", "dizɛ", "dizɛt"},
        {"l'", "l", "l"},             {"", "a", "a"},              {"les", "ˈ", "ˈ"},
        {"pets", "pɛˈ", "pɛˈz"},     {"cap", "kap", "kap"},      {"bleu", "blø", "blø"},
    };
    for (const auto& [word, phonemes, expected] : cases)
        EXPECT_EQ(FrenchPhonology::applyLiaison(word, phonemes), expected) << word;
}

// The glides w and j count as vowels here, and a string of marks alone does not.
TEST(FrenchPhonologyTests, StartsWithVowelSkipsMarks) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"ˈami", true}, {"wazo", true}, {"ʃa", false}, {"", false}, {"ˌjø", true}, {"ˈ", false}, {"ɛ̃", true}};
    for (const auto& [phonemes, expected] : cases)
        EXPECT_EQ(FrenchPhonology::startsWithVowel(phonemes), expected) << phonemes;
}

TEST(FrenchPhonologyTests, TokensKeepElisionsCompoundsAndSpaces) {
    using Token = FrenchPhonology::Token;
    // The last field tells whether whitespace came before the token. The trailing hyphen splits
    // off as its own non-word token, while "1" and "_" vanish but still separate words, leaving b
    // and c with false.
    EXPECT_EQ(FrenchPhonology::tokenize(" l'ami  qu' peut-être- a1b_c !"),
              (std::vector<Token>{{"l'ami", true, true},
                                  {"qu'", true, true},
                                  {"peut-être", true, true},
                                  {"-", false, false},
                                  {"a", true, true},
                                  {"b", true, false},
                                  {"c", true, false},
                                  {"!", false, true}}));
    EXPECT_TRUE(FrenchPhonology::tokenize("  \t").empty());
}

}  // namespace
}  // namespace vocalith
