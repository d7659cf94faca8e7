/*
 * Checks the rewriting of American phoneme strings into British ones, by comparing whole strings
 * before and after. Single symbols are replaced, and ɹ is dropped or changed according to its
 * neighbours, with later passes working on the result of earlier ones.
 */
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroBritishFallback.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

TEST(KokoroBritishFallbackTests, RewritesAmericanPronunciations) {
    struct Case {
        const char* name;
        std::string american;
        std::string british;
    };
    // The order of the passes shows in the short cases: ᵻɹ first becomes ɪɹ and only then ɪə. In
    // "kɑɹː" the length mark counts as a vowel, so ɹ stays. ɑ then has no length mark directly
    // after it and becomes ɒ.
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"nothing to rewrite", "ʃˈip", "ʃˈip"},
        {"O becomes Q", "bˈOt", "bˈQt"},
        {"ᵻ becomes ɪ", "wˈɪʧᵻz", "wˈɪʧɪz"},
        {"flap, T and glottal stop become t", "bˈʌɾəl Tʔ", "bˈʌtəl tt"},
        {"æ always becomes a", "kˈæt", "kˈat"},
        {"ɑ without a length mark becomes ɒ", "hˈɑt", "hˈɒt"},
        {"ɑ before ɹ ends as ɑ and a length mark", "kˈɑɹ", "kˈɑː"},
        {"ɑ before ɹ and a consonant", "stˈɑɹt", "stˈɑːt"},
        {"ɜ ɔ ɛ before ɹ lengthen", "bˈɜɹd fˈɔɹ ðˈɛɹ", "bˈɜːd fˈɔː ðˈɛː"},
        {"ɪ ʊ I W before ɹ gain a schwa", "hˈɪɹ ʃˈʊɹ fˈIɹ ˈWɹ", "hˈɪə ʃˈʊə fˈIə ˈWə"},
        {"ə before ɹ drops it", "bˈʌtəɹ", "bˈʌtə"},
        {"ɹ before a vowel stays", "vˈɛɹi", "vˈɛɹi"},
        {"ɹ looks past stress marks for a vowel", "ɛɹˈi ɔɹˌˈA", "ɛɹˈi ɔɹˌˈA"},
        {"the length mark counts as a vowel", "kɑɹː", "kɒɹː"},
        {"ɹ at the very start stays", "ɹ", "ɹ"},
        {"ɹ after a consonant stays", "pɹ", "pɹ"},
        {"ɹ after a stress mark stays", "ˈɹ", "ˈɹ"},
        {"ɹ after an ɹ that stayed", "ɹɹ", "ɹɹ"},
        {"pass 2 sees pass 1: ᵻ is ɪ before ɹ", "ᵻɹ", "ɪə"},
        {"pass 3 sees pass 2: æɹ", "æɹ", "aɹ"},
        {"a rewritten ɹ after ɑ before a stress mark", "ɑɹˈt", "ɑːˈt"},
    };
    for (const Case& c : cases) EXPECT_EQ(KokoroBritishFallback::fromAmerican(c.american), c.british) << c.name;
}

TEST(KokoroBritishFallbackTests, InvalidUTF8ReadsAsReplacementCharacters) {
    // The stray byte becomes one U+FFFD, and the æ after it is still rewritten to a.
    EXPECT_EQ(KokoroBritishFallback::fromAmerican("k\xffæt"), "k\uFFFDat");
}

}  // namespace
}  // namespace vocalith
