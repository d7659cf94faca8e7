/*
 * Drives LexiconAssetCache through ensureLoaded with small JSON files in a temporary folder, then
 * checks the published lexicons, the loaded flag and the error text. A failed load ends in one of
 * two ways: a missing file or an empty "lower" map leaves the earlier state alone, while a file
 * that cannot be decoded empties the cache. Once the case-sensitive map has entries, later calls
 * change nothing. Tests that load twice into one cache therefore start from a lexicon without such
 * entries, or the second call would not reach the file.
 */
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TTSError.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vocalith {
namespace {

using testsupport::caught;
using harness::TempFolder;
using Tokens = std::vector<std::string>;

// Has no stress or length marks and neither "ʧ" nor "ɪ", so a lexicon that uses them shows what
// the filter drops.
const std::unordered_set<std::string> kCacheTokens{"k", "æ", "t", "ʤ", "ɑ", "n", "A", "I"};
constexpr const char* kUsLexicon = "us_lexicon_cache.json";

// "lower": cat with a stress mark outside the token set; "caseSensitive": the letter A.
const std::string kGoodLexicon = R"({"lower": {"cat": ["ˈ", "k", "æ", "t"], "john": ["ʤ", "ɑ", "n"]},
                                     "caseSensitive": {"A": ["A"]}, "version": 3})";
// The starting state for tests of a second load: with "caseSensitive" empty, the next ensureLoaded
// reads the file again. Starting from kGoodLexicon would make that call return early, and the
// expected error would not come.
const std::string kNoCaseSensitiveEntries = R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {}})";

// An error of another case gives a placeholder text, so the comparison fails with a readable
// message instead of dereferencing null.
std::string processingText(const TTSError& error) {
    const auto* payload = error.as<TTSError::ProcessingFailed>();
    return payload ? payload->text : "(another case)";
}

TEST(LexiconAssetCacheTests, EnglishFileNames) {
    EXPECT_EQ(LexiconAssetCache::englishFileName(false), "us_lexicon_cache.json");
    EXPECT_EQ(LexiconAssetCache::englishFileName(true), "gb_lexicon_cache.json");
}

// Both maps can be dereferenced before the first load: they are empty maps, not null pointers.
TEST(LexiconAssetCacheTests, LexiconsBeforeAnyLoadAreEmpty) {
    const LexiconAssetCache cache;
    EXPECT_TRUE(cache.lexicons().word->empty());
    EXPECT_TRUE(cache.lexicons().caseSensitive->empty());
    EXPECT_FALSE(cache.isLoaded());
}

// The order is that of the file, not of the token set: "ˈ t ˌ k æ" becomes "t k æ". A word that
// loses all its tokens, such as "tick", stays as a key with an empty list. The same filter runs
// over the case-sensitive map.
TEST(LexiconAssetCacheTests, KeepsOnlyAllowedTokensInTheirOrder) {
    const TempFolder folder;
    folder.write(kUsLexicon, R"({"lower": {"cat": ["ˈ", "t", "ˌ", "k", "æ"], "tick": ["ʧ", "ɪ"]},
                                "caseSensitive": {"A": ["ˈ", "A"], "I": ["I", "ː"]}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon);
    EXPECT_TRUE(cache.isLoaded());
    const auto lexicons = cache.lexicons();
    EXPECT_EQ(*lexicons.word, (PhonemeLexicon{{"cat", {"t", "k", "æ"}}, {"tick", {}}}));
    EXPECT_EQ(*lexicons.caseSensitive, (PhonemeLexicon{{"A", {"A"}}, {"I", {"I"}}}));
}

// An empty set means that no token is allowed, not that filtering is off. The load still succeeds,
// because success depends on "lower" having words, not on the words having tokens left.
TEST(LexiconAssetCacheTests, AnEmptyAllowedSetKeepsEveryWordWithoutTokens) {
    const TempFolder folder;
    folder.write(kUsLexicon, kGoodLexicon);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), {}, kUsLexicon);
    EXPECT_EQ(*cache.lexicons().word, (PhonemeLexicon{{"cat", {}}, {"john", {}}}));
    EXPECT_EQ(*cache.lexicons().caseSensitive, (PhonemeLexicon{{"A", {}}}));
}

// The second call asks for a file that was never written, and "cat" from the first load must
// survive the error.
TEST(LexiconAssetCacheTests, AMissingFileFailsAndLeavesALoadedCacheAsItWas) {
    const TempFolder folder;
    folder.write(kUsLexicon, kNoCaseSensitiveEntries);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon);
    const auto error =
        caught<TTSError>([&] { cache.ensureLoaded(folder.path(), kCacheTokens, "gb_lexicon_cache.json"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(processingText(*error), "Missing lexicon cache (expected gb_lexicon_cache.json)");
    EXPECT_EQ(std::string(error->what()), "Processing failed: Missing lexicon cache (expected gb_lexicon_cache.json)");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(*cache.lexicons().word, (PhonemeLexicon{{"cat", {"k", "æ", "t"}}}));
}

// Only "lower" decides this failure. The "A" entry in the second file does not rescue the load and
// is not published either, so the case-sensitive map stays empty as the first load left it.
TEST(LexiconAssetCacheTests, NoEntryInLowerFailsAndLeavesTheStateEvenWithCaseSensitiveEntries) {
    const TempFolder folder;
    folder.write(kUsLexicon, kNoCaseSensitiveEntries);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon);
    folder.write(kUsLexicon, R"({"lower": {}, "caseSensitive": {"A": ["A"]}})");
    const auto error = caught<TTSError>([&] { cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon); });
    ASSERT_TRUE(error);
    EXPECT_EQ(processingText(*error), "us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(*cache.lexicons().word, (PhonemeLexicon{{"cat", {"k", "æ", "t"}}}));
    EXPECT_TRUE(cache.lexicons().caseSensitive->empty());

    // On a cache that never loaded, keeping the state means staying unloaded.
    LexiconAssetCache fresh;
    EXPECT_TRUE(caught<TTSError>([&] { fresh.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon); }));
    EXPECT_FALSE(fresh.isLoaded());
}

// Each of these was loaded over a good cache (one without case-sensitive entries, so it reads again).
TEST(LexiconAssetCacheTests, AFileThatCannotBeDecodedEmptiesTheCache) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string detail;  // what follows "Failed to load lexicon cache: ", or "" for the parser's own words
    };
    // The apostrophes in these two texts are the typographic ones and are compared byte for byte.
    const std::string missing = "The data couldn’t be read because it is missing.";
    const std::string wrongType = "The data couldn’t be read because it isn’t in the correct format.";
    const std::vector<Case> cases{
        {"not JSON", "lower: cat", ""},
        {"truncated", R"({"lower": {"cat": ["k", "æ")", ""},
        {"top level a list", R"([{"lower": {}}])", wrongType},
        {"lower missing", R"({"caseSensitive": {}})", missing},
        {"caseSensitive missing", R"({"lower": {"cat": ["k"]}})", missing},
        {"caseSensitive null", R"({"lower": {"cat": ["k"]}, "caseSensitive": null})", missing},
        {"lower a list", R"({"lower": [["k"]], "caseSensitive": {}})", wrongType},
        {"an entry a text", R"({"lower": {"cat": "kæt"}, "caseSensitive": {}})", wrongType},
        {"a token a number", R"({"lower": {"cat": ["k", 1]}, "caseSensitive": {}})", wrongType},
        {"a case-sensitive token null", R"({"lower": {"cat": ["k"]}, "caseSensitive": {"A": [null]}})", wrongType},
        {"invalid UTF-8", "{\"lower\": {\"c\xff\": [\"k\"]}, \"caseSensitive\": {}}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        folder.write(kUsLexicon, kNoCaseSensitiveEntries);
        LexiconAssetCache cache;
        // This load has to succeed first: the empty maps checked below then prove that the failure
        // cleared them, not that they were never filled.
        cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon);
        folder.write(kUsLexicon, c.bytes);
        const auto error = caught<TTSError>([&] { cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(processingText(*error).starts_with("Failed to load lexicon cache: ")) << processingText(*error);
        // For malformed JSON and bad UTF-8 only the prefix is fixed, so the parser's wording may
        // change without breaking the test.
        if (!c.detail.empty()) {
            EXPECT_EQ(processingText(*error), "Failed to load lexicon cache: " + c.detail);
        }
        EXPECT_FALSE(cache.isLoaded());
        EXPECT_TRUE(cache.lexicons().word->empty());
        EXPECT_TRUE(cache.lexicons().caseSensitive->empty());
    }
}

TEST(LexiconAssetCacheTests, HostileFilesAreRefusedWithoutReadingThem) {
    const TempFolder folder;
    const auto fifo = folder / "fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // loader that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Reading this device never reaches an end, and the link makes it look like an ordinary entry
    // of the folder.
    std::filesystem::create_symlink("/dev/zero", folder / "zero");
    std::filesystem::create_directory(folder / "folder");
    {
        // Sparse: past the cap without writing it.
        std::filesystem::path huge = folder.write("huge", "{");
        // One byte over the cap is the smallest size that must be refused.
        std::filesystem::resize_file(huge, HubFileKinds::pronunciationLexicon.maxBytes + 1);
    }
    for (const char* name : {"fifo", "zero", "folder", "huge"}) {
        SCOPED_TRACE(name);
        LexiconAssetCache cache;
        const auto error = caught<TTSError>([&] { cache.ensureLoaded(folder.path(), kCacheTokens, name); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(processingText(*error).starts_with("Failed to load lexicon cache: "));
        EXPECT_FALSE(cache.isLoaded());
    }
    // A link to nothing is a missing file.
    std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
    // Unlike the names above, this one is reported as missing and not as failed to load, so the
    // presence check looks at the link's target.
    LexiconAssetCache cache;
    const auto error = caught<TTSError>([&] { cache.ensureLoaded(folder.path(), kCacheTokens, "dangling"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(processingText(*error), "Missing lexicon cache (expected dangling)");
}

TEST(LexiconAssetCacheTests, ReadsAgainOnlyWhileTheCaseSensitiveMapIsEmpty) {
    const TempFolder folder;
    folder.write(kUsLexicon, kNoCaseSensitiveEntries);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon);

    // Loaded but without case-sensitive entries: the next call reads the (changed) file again,
    // with the new token set.
    folder.write(kUsLexicon, kGoodLexicon);
    // With the set {k, t, A}, "cat" keeps "k" and "t" but loses "æ", and "john" keeps nothing. The
    // result shows that both the new file and the new set were used.
    cache.ensureLoaded(folder.path(), {"k", "t", "A"}, kUsLexicon);
    EXPECT_EQ(*cache.lexicons().word, (PhonemeLexicon{{"cat", {"k", "t"}}, {"john", {}}}));

    // Now it has them: neither another file nor another token set changes it.
    folder.write(kUsLexicon, kNoCaseSensitiveEntries);
    cache.ensureLoaded(folder.path(), {}, kUsLexicon);
    // With the file gone, a call that still looked for it would throw the missing-file error, so
    // passing shows that it returns before that.
    std::filesystem::remove(folder / kUsLexicon);
    cache.ensureLoaded(folder.path(), {}, kUsLexicon);
    EXPECT_EQ(*cache.lexicons().word, (PhonemeLexicon{{"cat", {"k", "t"}}, {"john", {}}}));
    EXPECT_EQ(*cache.lexicons().caseSensitive, (PhonemeLexicon{{"A", {"A"}}}));
}

TEST(LexiconAssetCacheTests, ConcurrentFirstCallsLoadOneLexicon) {
    const TempFolder folder;
    // The lexicon needs a case-sensitive entry here. Without one, every call would read the file
    // again and could publish a map of its own.
    folder.write(kUsLexicon, kGoodLexicon);
    LexiconAssetCache cache;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own slot and the vector never
    // reallocates under them.
    std::vector<std::shared_ptr<const PhonemeLexicon>> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            cache.ensureLoaded(folder.path(), kCacheTokens, kUsLexicon);
            seen[i] = cache.lexicons().word;
        });
    // All slots are written once the joins are done. The comparison below is between shared
    // pointers, so it asks for the same map object, not merely equal contents.
    for (std::thread& thread : threads) thread.join();
    // One load published one map, which every caller then shares.
    for (const auto& word : seen) EXPECT_EQ(word, seen.front());
    EXPECT_EQ(seen.front()->at("cat"), (Tokens{"k", "æ", "t"}));
}

}  // namespace
}  // namespace vocalith
