/*
 * Holds the constants against values written out by hand, so a changed repository, voice list or
 * file name has to be changed here too. One table takes each variant through the lookup functions
 * for repository, voice folder, default voice and voice list. The remaining tests read the lists
 * directly and check their order, their overlap between languages and the limits that depend on
 * each other.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneVersion.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace vocalith {
namespace {

// Copies the span into a vector, because std::span has no equality operator.
std::vector<std::string> kokoroNames(std::span<const std::string> voices) { return {voices.begin(), voices.end()}; }

// Parsing is exact: a capital letter or a trailing blank is enough for no value.
TEST(KokoroAneConstantsTests, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<KokoroAneVariant>("mandarin"), KokoroAneVariant::mandarin);
    for (const char* text : {"English", "zh", "", "french "})
        EXPECT_FALSE(fromRawValue<KokoroAneVariant>(text)) << text;
    EXPECT_EQ(fromRawValue<KokoroAneVersion>("v3"), KokoroAneVersion::v3);
    EXPECT_EQ(fromRawValue<KokoroAneVersion>("legacy"), KokoroAneVersion::legacy);
    EXPECT_FALSE(fromRawValue<KokoroAneVersion>("V3"));
    const auto versions = allCases<KokoroAneVersion>();
    // The order of the cases is checked as well, with legacy before v3. The extra parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(std::vector<KokoroAneVersion>(versions.begin(), versions.end()),
              (std::vector{KokoroAneVersion::legacy, KokoroAneVersion::v3}));
}

// Spanish and French share the English repository and, like English, use no voices subfolder.
TEST(KokoroAneConstantsTests, EachVariantHasItsRepositoryVoicesAndDefault) {
    struct Case {
        KokoroAneVariant variant;
        Repo repo;
        bool voicesSubdir;
        // Must also occur in the variant's voice list, though not in first place: Mandarin
        // defaults to zf_001 while its list starts with af_maple.
        std::string_view defaultVoice;
        std::size_t voiceCount;
        std::string_view first;
        std::string_view last;
    };
    const Case cases[] = {
        {KokoroAneVariant::english, Repo::kokoroAne, false, "af_heart", 54, "af_alloy", "zm_yunyang"},
        {KokoroAneVariant::mandarin, Repo::kokoroAneZh, true, "zf_001", 103, "af_maple", "zm_100"},
        {KokoroAneVariant::japanese, Repo::kokoroAneJa, true, "jf_alpha", 5, "jf_alpha", "jm_kumo"},
        {KokoroAneVariant::spanish, Repo::kokoroAne, false, "ef_dora", 3, "ef_dora", "em_santa"},
        {KokoroAneVariant::french, Repo::kokoroAne, false, "ff_siwis", 1, "ff_siwis", "ff_siwis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.variant)));
        EXPECT_EQ(repo(c.variant), c.repo);
        EXPECT_EQ(useVoicesSubdir(c.variant), c.voicesSubdir);
        EXPECT_EQ(defaultVoice(c.variant), c.defaultVoice);
        const auto voices = knownVoices(c.variant);
        // Stops here on a wrong size, since front() and back() on an empty list would be
        // undefined.
        ASSERT_EQ(voices.size(), c.voiceCount);
        EXPECT_EQ(voices.front(), c.first);
        EXPECT_EQ(voices.back(), c.last);
        EXPECT_NE(std::find(voices.begin(), voices.end(), c.defaultVoice), voices.end());
    }
    EXPECT_EQ(folderName(repo(KokoroAneVariant::spanish)), "kokoro-82m-coreml/ANE");
}

// Positions matter, not just membership. The Mandarin list starts with three names of other
// prefixes, and 55 names with zf_ follow, so the zm_ names begin at index 3 + 55 = 58.
TEST(KokoroAneConstantsTests, VoiceListsKeepTheirOrderAndOverlap) {
    const auto english = kokoroNames(KokoroAneConstants::englishVoices());
    const auto mandarin = kokoroNames(KokoroAneConstants::mandarinVoices());
    EXPECT_EQ(std::vector<std::string>(english.begin() + 36, english.begin() + 39),
              (std::vector<std::string>{"if_sara", "im_nicola", "jf_alpha"}));
    EXPECT_EQ(std::vector<std::string>(mandarin.begin(), mandarin.begin() + 5),
              (std::vector<std::string>{"af_maple", "af_sol", "bf_vale", "zf_001", "zf_002"}));
    EXPECT_EQ(mandarin[57], "zf_099");
    EXPECT_EQ(mandarin[58], "zm_009");
    EXPECT_EQ(
        std::count_if(mandarin.begin(), mandarin.end(), [](const std::string& n) { return n.starts_with("zf_"); }), 55);
    // A set drops repeats, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(mandarin.begin(), mandarin.end()).size(), mandarin.size());
    // Japanese names are English ones in the same order; no Mandarin name is an English one.
    std::vector<std::string> japaneseInEnglish;
    for (const auto& name : english)
        if (name.starts_with("j")) japaneseInEnglish.push_back(name);
    EXPECT_EQ(japaneseInEnglish, kokoroNames(KokoroAneConstants::japaneseVoices()));
    for (const auto& name : mandarin) EXPECT_EQ(std::count(english.begin(), english.end(), name), 0) << name;
    // Exactly one match: each Spanish voice is also an English one, listed once.
    for (const auto& name : KokoroAneConstants::spanishVoices())
        EXPECT_EQ(std::count(english.begin(), english.end(), name), 1);
}

TEST(KokoroAneConstantsTests, LimitsAndAssetNames) {
    EXPECT_EQ(KokoroAneConstants::sampleRate, 24000);
    // Two places are kept for the id 0 that opens and closes each sequence, so 510 phonemes fill
    // 512 tokens.
    EXPECT_EQ(KokoroAneConstants::maxPhonemeLength + 2, KokoroAneConstants::maxInputTokens);
    // Pins the product alone; rows and columns could trade values without failing here.
    EXPECT_EQ(KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackCols, 130560);
    EXPECT_EQ(KokoroAneConstants::maxAcousticFrames, 2000);
    EXPECT_EQ(KokoroAneConstants::defaultSpeed, 1.0f);
    // Views compare by content, so a constant passes when its text is the same wherever it is
    // stored.
    const std::pair<std::string_view, std::string_view> names[] = {
        {KokoroAneConstants::g2pRemoteRepo, "Quorvane/kokoro-82m-coreml"},
        {KokoroAneConstants::g2pRemoteSubdir, "ANE-zh/assets"},
        {KokoroAneConstants::g2pPinyinPhrasesRemoteFile, "pinyin_phrases.bin"},
        {KokoroAneConstants::jiebaHmmEmitRemoteFile, "jieba_hmm_emit.bin"},
        {KokoroAneConstants::g2pwModelBundle, "g2pw.mlmodelc"},
        {KokoroAneConstants::g2pwPolyphonicCharsRemoteFile, "POLYPHONIC_CHARS.txt"},
        {KokoroAneConstants::g2pwRemoteSubdir, "ANE-zh/g2pw"},
        {KokoroAneConstants::japaneseG2PRemoteSubdir, "ANE-ja/assets"},
        {KokoroAneConstants::frenchLexiconCacheFile, "fr_lexicon_cache.json"},
        {KokoroAneConstants::spanishLexiconCacheFile, "es_lexicon_cache.json"},
    };
    for (const auto& [constant, text] : names) EXPECT_EQ(constant, text);
    // The order of the files is part of the check.
    EXPECT_EQ(kokoroNames(KokoroAneConstants::japaneseG2PFiles()),
              (std::vector<std::string>{"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}));
}

}  // namespace
}  // namespace vocalith
