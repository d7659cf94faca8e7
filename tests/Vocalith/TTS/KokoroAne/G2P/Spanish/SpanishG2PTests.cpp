/*
 * Follows Spanish text through the stages of its conversion: letters to sound segments, a word to
 * syllables with stress, consonants adapted to their neighbours, and whole sentences that also use
 * a lexicon. Word-level results still have plain b, d and ɡ, which soften only in the allophone
 * stage, so the same word can look different in the sentence table. The last test feeds very long
 * and malformed text to the full path in a child process, so that a crash or a runaway is reported
 * as a failed expectation.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/ChildProcess.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using EsStress = SpanishG2P::Stress;
using EsKind = SpanishG2P::SegmentKind;

// Phones joined by "." and kinds as C, V or G.
std::pair<std::string, std::string> esSegmentsOf(const std::string& word) {
    // Segmenting works on characters rather than bytes, so an accented letter or ñ is one unit.
    const auto segments = SpanishG2P::segment(platform::unicode::characters(word));
    std::string phones;
    std::string kinds;
    for (const auto& s : segments) {
        // A segment without a sound leaves two dots in a row: the h inside "ahora" gives
        // "a..o.ɾ.a" and still counts as a C. An h at the start of a word gives no segment at all,
        // as "honor" shows.
        phones += (phones.empty() ? "" : ".") + s.phone;
        kinds += s.kind == EsKind::consonant ? 'C' : s.kind == EsKind::vowel ? 'V' : 'G';
    }
    return {phones, kinds};
}

// One letter can give different results by position. The r is a trill at the start of a word and
// after n or l (rosa, honra, alrededor) but a flap between vowels (pero); u is silent in "queso"
// and "guerra" but sounded as ü in "pingüino"; x becomes the two segments k and s. An i is classed
// G even where it is the syllable's sole vowel, as in "chico".
TEST(SpanishG2PTests, LettersBecomeSoundSegments) {
    struct Case {
        std::string word, phones, kinds;
    };
    const std::vector<Case> cases{
        {"muy", "m.u.j", "CVC"},
        {"hoy", "o.i", "VG"},
        {"yo", "ʝ.o", "CV"},
        {"chico", "ʧ.i.k.o", "CGCV"},
        {"cena", "θ.e.n.a", "CVCV"},
        {"queso", "k.e.s.o", "CVCV"},
        {"guerra", "ɡ.e.r.a", "CVCV"},
        {"pingüino", "p.i.n.ɡ.u.i.n.o", "CGCCGGCV"},
        {"camping", "k.a.m.p.i.ŋ", "CVCCGC"},
        {"honor", "o.n.o.ɾ", "VCVC"},
        {"ahora", "a..o.ɾ.a", "VCVCV"},
        {"calle", "k.a.ʎ.e", "CVCV"},
        {"perro", "p.e.r.o", "CVCV"},
        {"rosa", "r.o.s.a", "CVCV"},
        {"honra", "o.n.r.a", "VCCV"},
        {"alrededor", "a.l.r.e.d.e.d.o.ɾ", "VCCVCVCVC"},
        {"pero", "p.e.ɾ.o", "CVCV"},
        {"examen", "e.k.s.a.m.e.n", "VCCVCVC"},
        {"zapato", "θ.a.p.a.t.o", "CVCVCV"},
        {"gente", "x.e.n.t.e", "CVCCV"},
        {"jamón", "x.a.m.o.n", "CVCVC"},
        {"niño", "n.i.ɲ.o", "CGCV"},
        {"vaca", "b.a.k.a", "CVCV"},
        {"rey", "r.e.i", "CVG"},
    };
    for (const Case& c : cases) EXPECT_EQ(esSegmentsOf(c.word), std::make_pair(c.phones, c.kinds)) << c.word;
    // Foreign accents are stripped (à to a, ç to c, ö to o), ß, ø and the hyphen are dropped, and
    // the Spanish letters ñ and ü stay.
    EXPECT_EQ(SpanishG2P::foldForeign("àçöß-øñü"), "acoñü");
}

TEST(SpanishG2PTests, WordsGetSyllablesAndStress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"casa", "kˈasa"},
        {"papel", "papˈel"},
        {"café", "kafˈe"},
        {"árbol", "ˈaɾbol"},
        {"universidad", "ˌunibˌeɾsidˈad"},
        {"rápidamente", "rˈapidamˈente"},
        {"bien", "bjˈen"},
        {"aire", "ˈIɾe"},
        {"causa", "kˈWsa"},
        {"entre", "ˈɛntɾe"},
        {"tren", "tɾˈen"},
        {"cliente", "kliˈɛnte"},
        {"ciudad", "θjudˈad"},
        {"hoy", "ˈoɪ"},
        {"muy", "mˈuj"},
        {"ahora", "aˈoɾa"},
        {"psst", "psst"},
        {"CASA", "kˈasa"},
        {"mente", "mˈɛnte"},
        {"demente", "demˈɛnte"},
        {"amente", "amˈɛnte"},
        {"clemente", "klemˈɛnte"},
        {"vehemente", "bˌeemˈɛnte"},
        {"comente", "komˈɛnte"},
        {"claramente", "klˈaɾamˈente"},
        {"xilófaga", "silˈofaɡa"},
        {"examen", "eksˈamen"},
        {"ágilmente", "ˈaxilmˈente"},
        {"murciélago", "muɾθjˈelaɡo"},
        {"riendo", "riˈɛndo"},
        {"peine", "pˈAne"},
        {"", ""},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(SpanishG2P::phonemizeWord(word, EsStress::primary), expected) << word;
    // "-mente" on an adjective's stem is an adverb, stressed twice; on any other it is a verb's
    // subjunctive (of "-mentar") or an adjective of its own, stressed once, on "men". A stem of one
    // syllable is an adjective's only when it ends in a consonant (fiel, vil): no feminine adjective
    // ending in a vowel is so short.
    const auto primaryStresses = [](const std::string& phonemes) {
        std::size_t count = 0;
        // The mark takes two bytes in UTF-8. Stepping on by one byte is enough, since its second
        // byte cannot begin another match.
        for (std::size_t at = phonemes.find("ˈ"); at != std::string::npos; at = phonemes.find("ˈ", at + 1)) ++count;
        return count;
    };
    for (const std::string adverb :
         {"felizmente", "cortésmente", "anteriormente", "comúnmente", "alegremente", "feamente", "píamente",
          "fríamente", "solamente", "malamente", "vilmente", "fielmente", "cruelmente", "suavemente", "brevemente"})
        EXPECT_EQ(primaryStresses(SpanishG2P::phonemizeWord(adverb, EsStress::primary)), 2u) << adverb;
    for (const std::string verb :
         {"argumente", "fragmente", "pigmente", "sedimente", "instrumente", "cumplimente", "ornamente", "fomente",
          "experimente", "documente", "parlamente", "cemente", "tremente", "temente"}) {
        const std::string phonemes = SpanishG2P::phonemizeWord(verb, EsStress::primary);
        EXPECT_EQ(primaryStresses(phonemes), 1u) << verb << " " << phonemes;
        // The open ɛ tells the two readings apart as well: an adverb's ending is written "mˈente",
        // with a plain e.
        EXPECT_TRUE(phonemes.ends_with("mˈɛnte")) << verb << " " << phonemes;
    }
    // With secondary stress the main mark becomes ˌ and the weaker ones vanish. An adverb keeps
    // just the first of its two stresses, and "entre" has a plain e instead of the ɛ it shows
    // under primary stress.
    EXPECT_EQ(SpanishG2P::phonemizeWord("universidad", EsStress::secondary), "unibeɾsidˌad");
    EXPECT_EQ(SpanishG2P::phonemizeWord("rápidamente", EsStress::secondary), "rˌapidamente");
    EXPECT_EQ(SpanishG2P::phonemizeWord("entre", EsStress::secondary), "ˌentɾe");
    EXPECT_EQ(SpanishG2P::phonemizeWord("universidad", EsStress::none), "unibeɾsidad");
}

// The stops b, d and ɡ soften after a vowel and stay hard at a start or after a nasal; d also
// stays hard before z. A nasal takes the place of the next consonant, so "ˈtenɡo" gets ŋ and
// "ˈenfase" gets m.
TEST(SpanishG2PTests, AllophonesFollowTheNeighbours) {
    struct Case {
        std::string phonemes;
        // The sound that ends the word before, or nothing when the word has no neighbour to adapt
        // to.
        std::optional<char32_t> previous;
        // Limits softening to the first consonant: after a, "ˈdedo" becomes "ˈðedo" and its inner
        // d stays hard.
        bool firstOnly;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"bˈaso", std::nullopt, false, "bˈaso"},
        {"bˈaso", U'a', false, "βˈaso"},
        {"bˈaso", U'n', false, "bˈaso"},
        {"bˈaso", U'm', false, "bˈaso"},
        {"ˈdedo", std::nullopt, false, "ˈdeðo"},
        {"ˈaɾdo", std::nullopt, false, "ˈaɾðo"},
        {"ˈtenɡo", std::nullopt, false, "ˈteŋɡo"},
        {"ˈkampo", std::nullopt, false, "ˈkampo"},
        {"ˈenfase", std::nullopt, false, "ˈemfase"},
        {"ˈapto", std::nullopt, false, "ˈapːto"},
        {"obteneɾ", std::nullopt, false, "obteneɾ"},
        {"ˈdedo", U'a', true, "ˈðedo"},
        {"ˈaɡɾo", std::nullopt, false, "ˈaɣɾo"},
        {"ˈad", std::nullopt, false, "ˈad"},
        {"ˈab", std::nullopt, false, "ˈaβ"},
        {"ˈdzeta", U'o', false, "ˈdzeta"},
        {"ˈpːdo", std::nullopt, false, "ˈpːðo"},
        {"ˈpdo", std::nullopt, false, "ˈpðo"},
        {"ˈɲdo", std::nullopt, false, "ˈɲdo"},
        {"", U'a', false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpanishG2P::applyAllophones(c.phonemes, c.previous, c.firstOnly), c.expected) << c.phonemes;
}

// Punctuation cuts the link between words: the b stays hard in "casa, beso", while the ɡ softens
// in "perros y gatos". "PP" is spelled out by letter names, but "ONU" is read as a word, and the
// digit in "3 casas" leaves nothing behind.
TEST(SpanishG2PTests, SentencesJoinStressAndAssimilate) {
    KokoroAneLexicon lexicon;
    // The upper-case entries show when the lexicon was used: "para." yields PARA, yet "para ti"
    // goes by the rules. A lexicon word is softened at its first consonant alone, hence "la
    // ˈðedo".
    lexicon.lower = {{"dedo", "ˈdedo"}, {"para", "PARA"}, {"de", "DE"}, {"gol", "ɡˈol"}};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {" , ", ","},
        {"¿Qué tal?", "¿kˈe tˈal?"},
        {"3 casas", "kˈasas"},
        {"O'Donnell", "o ðonnˈeʎ"},
        {"ONU", "ˈonu"},
        {"PP", "pˌepˈe"},
        {"B", "bˈe"},
        {"Y", "i"},
        {"A", "ˈa"},
        {"perros y gatos", "pˈeros i ɣˈatos"},
        {"para ti", "pˌaɾa tˈi"},
        {"para.", "PARA."},
        {"un beso", "ˈum bˈeso"},
        {"un gato", "ˈuŋ ɡˈato"},
        {"verdad es", "beɾðˈað ˈes"},
        {"la dedo", "la ˈðedo"},
        {"la gol", "la ɣˈol"},
        {"para de casa", "pˌaɾa ðe kˈasa"},
        {"casa, beso", "kˈasa, bˈeso"},
        {"«casa» (beso)", "“kˈasa” (bˈeso)"},
        {"bien-estar", "bjˈen - estˈaɾ"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SpanishG2P::phonemize(text, lexicon), expected) << text;
}

TEST(SpanishG2PTests, AcronymsAreShortCapitalsWithoutVowels) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"PP", true},      {"B", true},    {"ONU", false}, {"Y", false}, {"A", false}, {"Ñ", true},
        {"BCDFGH", false}, {"PSÖ", false}, {"pp", false},  {"TV", true}, {"", false}};
    for (const auto& [word, expected] : cases) EXPECT_EQ(SpanishG2P::isAcronym(word), expected) << word;
    // Letter names run together, with the main stress on the last and a weaker one before it. The
    // b is still hard here, as softening belongs to a later stage.
    EXPECT_EQ(SpanishG2P::spell("TV"), "tˌeˈube");
    EXPECT_EQ(SpanishG2P::spell("ö"), "");
}

TEST(SpanishG2PTests, HostileTextNeverFails) {
    // The child gets a 1 MiB stack, 1 GiB of memory growth and 120 seconds. A nonzero return value
    // tells which check failed.
    const auto outcome = testsupport::runInChild(
        [] {
            std::string adverbs = "rápida";
            // 12,000 endings make about 60,000 bytes. Handling them by one nested call per "mente"
            // would leave some 87 bytes of a 1 MiB stack for each call.
            for (int i = 0; i < 12000; ++i) adverbs += "mente";
            const std::string letters(60000, 'a');
            std::string apostrophes;
            std::string hyphens;
            for (int i = 0; i < 30000; ++i) apostrophes += "l'";
            for (int i = 0; i < 20000; ++i) hyphens += "de-";
            const KokoroAneLexicon& empty = KokoroAneLexicon::empty();
            const std::string spoken = SpanishG2P::phonemize(adverbs, empty);
            if (!spoken.starts_with("rˈapiðamˈente") || !spoken.ends_with("mˈente")) return 1;
            if (SpanishG2P::phonemize(letters, empty).empty()) return 2;
            if (SpanishG2P::phonemize(apostrophes, empty).empty()) return 3;
            if (SpanishG2P::phonemize(hyphens, empty).empty()) return 4;
            if (SpanishG2P::phonemize(std::string(60000, 'y'), empty).empty()) return 5;
            // The explicit length of 10 keeps the bytes after the embedded null and takes in the
            // literal's closing null. The bytes ff and fe never occur in UTF-8, and c3 lacks its
            // second byte; "casa" must still come through.
            if (SpanishG2P::phonemize(std::string("\xff\xfe casa\0\xc3", 10), empty).find("kˈasa") == std::string::npos)
                return 6;
            return 0;
        },
        {.stackBytes = std::size_t{1} << 20,
         .residentGrowthBytes = std::int64_t{1} << 30,
         .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace vocalith
