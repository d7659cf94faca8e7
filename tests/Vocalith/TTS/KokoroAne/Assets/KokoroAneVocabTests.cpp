/*
 * Checks how a vocabulary file becomes a map from one-character names to int32 ids, and how
 * phoneme text becomes an id sequence through that map. The loading tests write small JSON files
 * into a temporary folder and compare what is kept, or which error comes back. The encoding tests
 * build the map in memory instead, so they need no file. They pin down the zero id at both ends,
 * the dropping of unknown scalars, the 510-scalar limit and the look-up by canonical equivalence.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;
using VocabEntries = std::map<std::string, std::int32_t>;

// Copies into an ordered map, so that a comparison and a printed failure do not depend on the
// order of the vocabulary's own container.
VocabEntries kokoroEntries(const KokoroAneVocab& vocab) { return {vocab.map().begin(), vocab.map().end()}; }

TEST(KokoroAneVocabTests, KeepsOneCharacterNamesWithInt32Ids) {
    struct Case {
        const char* name;
        std::string json;
        VocabEntries kept;
    };
    // An entry needs a name of exactly one user-visible character and an id written as an integer.
    // In the first case "bc" is too long, "" too short, "x" a string and 2.5 a fraction, which
    // leaves a and f. The spelling counts, not the value: 2.0 and 1E2 are skipped although they
    // are whole numbers. Entries that do not fit are passed over without failing the load.
    const Case cases[] = {
        {"the usual mix", R"({"a": 1, "bc": 2, "": 3, "d": "x", "e": 2.5, "f": 7})", {{"a", 1}, {"f", 7}}},
        {"fractions and exponents are no integers",
         R"({"a": 2.0, "b": 2e0, "c": 1E2, "d": -0.0, "g": -4})",
         {{"g", -4}}},
        {"ids outside int32 are skipped",
         R"({"a": 2147483647, "b": -2147483648, "c": 2147483648, "d": -2147483649, "e": 18446744073709551615})",
         {{"a", 2147483647}, {"b", -2147483648}}},
        {"one character of several scalars",
         "{\"e\\u0301\": 9, \"ʤ\": 8, \"ab\": 1, \"x\": null, \"y\": [1]}",
         {{"e\u0301", 9}, {"ʤ", 8}}},
        {"nothing kept", R"({"ab": 1})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        EXPECT_EQ(kokoroEntries(KokoroAneVocab::load(folder.write("vocab.json", c.json))), c.kept);
    }
}

TEST(KokoroAneVocabTests, RefusesWhatIsNoVocabularyObject) {
    const TempFolder folder;
    const auto array = caught<KokoroAneError>([&] { KokoroAneVocab::load(folder.write("vocab.json", "[1, 2]")); });
    ASSERT_TRUE(array);
    EXPECT_EQ(array->errorCase(), KokoroAneError::Case::vocabParseFailed);
    // The message has to carry the full path, so the expected text is built from the folder at run
    // time.
    EXPECT_EQ(std::string(array->what()), "KokoroAne vocab.json at " + (folder / "vocab.json").string() +
                                              " is malformed: expected top-level JSON object");

    const auto missing = caught<KokoroAneError>([&] { KokoroAneVocab::load(folder / "none.json"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), KokoroAneError::Case::vocabMissing);

    // The raw string ends at its first closing parenthesis and quote, so the file holds {"a": 1
    // without the final brace. Such a syntax error arrives as the JSON library's own exception,
    // not as a KokoroAneError.
    EXPECT_THROW(KokoroAneVocab::load(folder.write("broken.json", R"({"a": 1)")), nlohmann::json::parse_error);
}

TEST(KokoroAneVocabTests, HostileFilesFailWithoutBeingRead) {
    const TempFolder folder;
    // Sparse, so nothing is written: read whole it would take 17 MiB.
    const auto huge = folder.write("huge.json", "{");
    // 16 << 20 is 16777216 bytes, and the file is one byte longer. Had its text been parsed, the
    // lone brace would have raised parse_error as above, so vocabParseFailed shows that the size
    // was refused first.
    std::filesystem::resize_file(huge, (std::uintmax_t{16} << 20) + 1);
    const auto tooLarge = caught<KokoroAneError>([&] { KokoroAneVocab::load(huge); });
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->errorCase(), KokoroAneError::Case::vocabParseFailed);

    std::filesystem::create_directories(folder / "folder.json");
    EXPECT_THROW(KokoroAneVocab::load(folder / "folder.json"), std::filesystem::filesystem_error);
    // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so a
    // loader that opened the path before checking its kind would hang the test.
    ASSERT_EQ(mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    EXPECT_THROW(KokoroAneVocab::load(folder / "fifo.json"), std::filesystem::filesystem_error);
}

TEST(KokoroAneVocabTests, EncodesBetweenBoundaryIdsAndDropsUnknownScalars) {
    const KokoroAneVocab vocab(std::unordered_map<std::string, std::int32_t>{{"a", 1}, {"f", 7}, {"ʃ", 40}});
    // In "afz" the z has no id and vanishes, which gives 0, 1, 7, 0. The blank in "ʃa ʃ" is
    // dropped the same way. With nothing left, the two boundary zeros remain.
    const struct {
        std::string phonemes;
        std::vector<std::int32_t> ids;
    } cases[] = {{"afz", {0, 1, 7, 0}}, {"", {0, 0}}, {"ʃa ʃ", {0, 40, 1, 40, 0}}, {"zzz", {0, 0}}};
    for (const auto& c : cases) EXPECT_EQ(vocab.encode(c.phonemes), c.ids) << c.phonemes;
}

TEST(KokoroAneVocabTests, LengthLimitCountsDroppedScalars) {
    const KokoroAneVocab vocab(std::unordered_map<std::string, std::int32_t>{{"a", 1}});
    // 255 known and 255 unknown two-byte scalars: 510 pass.
    std::string phonemes;
    for (int i = 0; i < 255; ++i) phonemes += "aé";
    EXPECT_EQ(KokoroAneVocab::phonemeLength(phonemes), 510);
    const auto ids = vocab.encode(phonemes);
    // The 255 known scalars plus two boundary ids make 257.
    EXPECT_EQ(ids.size(), 257u);
    // One more unknown scalar would add no id, yet it brings the count to 511 and the call fails.
    // The limit is therefore checked on the input, before dropping.
    const auto tooLong = caught<KokoroAneError>([&] { vocab.encode(phonemes + "é"); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->errorCase(), KokoroAneError::Case::phonemeSequenceTooLong);
    EXPECT_EQ(std::string(tooLong->what()), "KokoroAne phoneme sequence has 511 characters (max 510).");
}

TEST(KokoroAneVocabTests, LooksUpScalarsByCanonicalEquivalence) {
    const KokoroAneVocab decomposed(
        std::unordered_map<std::string, std::int32_t>{{"e\u0301", 5}, {"e", 2}, {"\u00c5", 6}});
    // The precomposed é alone matches the two-scalar key; e followed by the combining accent is
    // two lookups, and the accent alone is unknown.
    EXPECT_EQ(decomposed.encode("\u00e9"), (std::vector<std::int32_t>{0, 5, 0}));
    // Here e finds its own id 2 and the accent finds nothing, so the key made of both scalars is
    // not matched and id 5 stays out.
    EXPECT_EQ(decomposed.encode("e\u0301"), (std::vector<std::int32_t>{0, 2, 0}));
    // The angstrom sign composes to Å alone.
    EXPECT_EQ(decomposed.encode("\u212b"), (std::vector<std::int32_t>{0, 6, 0}));
    // Lengths count scalars as written: e, the accent and the angstrom sign make three, with no
    // composing beforehand.
    EXPECT_EQ(KokoroAneVocab::phonemeLength("e\u0301\u212b"), 3);
}

}  // namespace
}  // namespace vocalith
