/*
 * Checks how a lexicon is read from a JSON cache file and how words are then looked up in it. The
 * reading tests write JSON into a temporary folder, pass the path to contentsOf and compare the
 * two pronunciation maps and the hAspireWords set with expected values, or catch the
 * KokoroAneError and compare its text. The lookup test uses no file and fills the maps by hand, so
 * that only the matching rules are at stake there.
 */
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;
using Pronunciations = std::unordered_map<std::string, std::string>;

TEST(KokoroAneLexiconTests, LowerOnlyGivesEmptyCaseSensitiveAndHAspire) {
    const TempFolder folder;
    // Tokens are joined without a separator and an empty one adds nothing, so k, ˈa, s, a and the
    // empty text become kˈasa. The unknown member extra must not make the file fail.
    const auto lexicon = KokoroAneLexicon::contentsOf(
        folder.write("es_lexicon_cache.json", R"({"lower": {"casa": ["k", "ˈa", "s", "a", ""]}, "extra": 1})"));
    EXPECT_EQ(lexicon.lower, (Pronunciations{{"casa", "kˈasa"}}));
    EXPECT_TRUE(lexicon.caseSensitive.empty());
    EXPECT_TRUE(lexicon.hAspireWords.empty());
}

TEST(KokoroAneLexiconTests, ReadsAllThreeMembersAndKeepsEmptyPronunciations) {
    struct Case {
        const char* name;
        std::string json;
        Pronunciations lower;
        Pronunciations caseSensitive;
        std::unordered_set<std::string> hAspire;
    };
    // A word with an empty token list, like muet, stays in the map with an empty pronunciation
    // instead of being dropped. The second héros collapses because the result is a set, and null
    // for an optional member reads the same as leaving it out.
    const std::vector<Case> cases{
        {"all three",
         R"({"lower": {"paris": ["p", "a", "ʁ", "i"], "muet": []}, "caseSensitive": {"Paris": ["p", "a", "ʁ", "i"]},
             "hAspire": ["héros", "haricot", "héros"]})",
         {{"paris", "paʁi"}, {"muet", ""}},
         {{"Paris", "paʁi"}},
         {"héros", "haricot"}},
        {"nulls are absent",
         R"({"lower": {"a": ["a"]}, "caseSensitive": null, "hAspire": null})",
         {{"a", "a"}},
         {},
         {}},
        {"empty members", R"({"lower": {}, "caseSensitive": {}, "hAspire": []})", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        const auto lexicon = KokoroAneLexicon::contentsOf(folder.write("fr_lexicon_cache.json", c.json));
        EXPECT_EQ(lexicon.lower, c.lower);
        EXPECT_EQ(lexicon.caseSensitive, c.caseSensitive);
        EXPECT_EQ(lexicon.hAspireWords, c.hAspire);
    }
}

TEST(KokoroAneLexiconTests, ContainsLooksThroughBothMaps) {
    KokoroAneLexicon lexicon;
    lexicon.caseSensitive = {{"Lyon", "ljɔ̃"}};
    lexicon.lower = {{"paris", "paʁi"}, {"élan", "elɑ̃"}};
    // caseSensitive is matched exactly, so lyon and LYON miss the Lyon entry, while lower is
    // matched after lowercasing the word, so PARIS finds paris. The lowercasing has to reach
    // beyond ASCII: ÉLAN must become élan. A mere prefix such as pari is no match.
    const std::vector<std::pair<std::string, bool>> cases{
        {"Lyon", true},  {"lyon", false}, {"LYON", false}, {"Paris", true}, {"PARIS", true},
        {"paris", true}, {"ÉLAN", true},  {"Élan", true},  {"", false},     {"pari", false},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(lexicon.contains(word), expected) << word;
    EXPECT_FALSE(KokoroAneLexicon::empty().contains("paris"));
    EXPECT_TRUE(KokoroAneLexicon::empty().lower.empty());
}

TEST(KokoroAneLexiconTests, AnythingUnreadableIsOneInputProcessingError) {
    struct Case {
        const char* name;
        std::string json;
    };
    // lower is the one required member: leaving it out or setting it to null fails, though null is
    // accepted for the other two.
    const std::vector<Case> cases{
        {"not JSON", "{lower}"},
        {"lower missing", R"({"caseSensitive": {}})"},
        {"lower null", R"({"lower": null})"},
        {"lower a list", R"({"lower": ["a"]})"},
        {"caseSensitive a list", R"({"lower": {}, "caseSensitive": []})"},
        {"hAspire an object", R"({"lower": {}, "hAspire": {"h": 1}})"},
        {"hAspire holding a number", R"({"lower": {}, "hAspire": ["h", 2]})"},
        {"a pronunciation a text", R"({"lower": {"a": "a"}})"},
        {"a token a number", R"({"lower": {"a": [1]}})"},
        {"top level a text", R"("lower")"},
    };
    // The message names the file without its folder, so the expected text does not depend on where
    // the temporary folder lies.
    const std::string prefix =
        "KokoroAne input processing failed: Failed to load lexicon cache fr_lexicon_cache.json: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        const auto file = folder.write("fr_lexicon_cache.json", c.json);
        const auto error = caught<KokoroAneError>([&] { KokoroAneLexicon::contentsOf(file); });
        // error is dereferenced below, so the test has to stop here when nothing was thrown.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_TRUE(std::string(error->what()).starts_with(prefix)) << error->what();
        // Some cause must follow the prefix, but its wording is left open.
        EXPECT_GT(std::string(error->what()).size(), prefix.size());
    }
}

TEST(KokoroAneLexiconTests, MissingAndHostileFilesFailWithoutBeingRead) {
    const TempFolder folder;
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so
    // plainly opening and reading these would hang or fill memory. The first name in the loop
    // below is never created and stands for the absent file.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder / "zero");
    for (const char* name : {"fr_lexicon_cache.json", "fifo", "zero"}) {
        SCOPED_TRACE(name);
        const auto error = caught<KokoroAneError>([&] { KokoroAneLexicon::contentsOf(folder / name); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(std::string(error->what())
                        .starts_with(std::string("KokoroAne input processing failed: Failed to load lexicon cache ") +
                                     name + ": "));
    }
}

}  // namespace
}  // namespace vocalith
