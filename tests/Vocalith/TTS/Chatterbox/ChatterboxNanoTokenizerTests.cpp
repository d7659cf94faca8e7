/*
 * Checks the Nano tokenizer on three tiny files, a vocabulary, a merge list and the added tokens,
 * which nanoTokenizer writes to a temporary folder and loads. Encoding takes added tokens out of
 * the text, maps the other bytes to characters, joins neighbours by merge rank and looks up the
 * pieces, dropping those without an entry. The remaining tests cover malformed files, whose errors
 * name the file and the entry, and the separate range check of ids by validate.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxTestLog.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using nlohmann::json;
using NanoIds = std::vector<std::int64_t>;

namespace {

// The defaults form a complete, valid set, so a test changes just the file it is about.
struct NanoFiles {
    json vocab = {
        {"h", 1},     {"e", 2},      {"l", 3},        {"o", 4},  {"he", 5},      {"ll", 6},      {"hell", 7},
        {"hello", 8}, {"\u0120", 9}, {"\u0120w", 10}, {"w", 11}, {"\u00C3", 12}, {"\u00A9", 13}, {"\u00C3\u00A9", 14},
        {"x", 15},    {"'", 16},     {"s", 17},       {"'s", 18}};
    // "l l" stands here twice, and its later rank, 7, counts. "hello" therefore first becomes he l
    // l o, then he ll o by the only pair left with a rank, then hell o and finally hello, id 8.
    std::string merges = "#version: 0.2\nh e\nl l\n\nhe ll\nhell o\n\u0120 w\n\u00C3 \u00A9\n' s\nl l\n";
    json added = {{"<tag>", 100}, {"<t", 101}};
};

// All three files are written again on each call, so a fault put into one of them does not carry
// over to the next case in the same folder.
ChatterboxNanoTokenizer nanoTokenizer(const harness::TempFolder& folder, const NanoFiles& files) {
    const auto dir = folder / "tokenizer";
    programkit::token_tts::writeJson(dir / "vocab.json", files.vocab);
    programkit::token_tts::writeText(dir / "merges.txt", files.merges);
    programkit::token_tts::writeJson(dir / "added_tokens.json", files.added);
    return ChatterboxNanoTokenizer(dir / "vocab.json", dir / "merges.txt", dir / "added_tokens.json");
}

}  // namespace

TEST(ChatterboxNanoTokenizerEncode, MapsBytesMergesAndDropsWhatIsMissing) {
    harness::TempFolder folder("chatterbox-nano-tok");
    const auto tokenizer = nanoTokenizer(folder, {});
    const struct {
        const char* text;
        NanoIds ids;
    } cases[] = {
        {"hello", {8}},
        {"h\u00E9llo", {1, 14, 6, 4}},   // é is the bytes C3 A9, merged
        {"he<tag>llo", {5, 100, 6, 4}},  // an added token inside a word is its own id
        {"<tx", {101, 15}},              // longest first: "<tag>" does not match, "<t" does
        {"hz", {1}},                     // "z" has no entry: dropped
        {" w", {10}},                    // the space byte is U+0120
        {"hello's", {8, 18}},
        {"", {}},
        {"h\xFF", {1}},  // U+FFFD's bytes have no entries
        {"<tag><tag>", {100, 100}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
    // The space byte has an id of its own, 9, so the empty result shows that normalising removed
    // the blanks.
    EXPECT_EQ(tokenizer.encode(ChatterboxNanoTokenizer::puncNorm("   ")), NanoIds{});
    // Ranks count kept lines only: the "#" line and the empty line take none; a repeated line takes its later rank.
    EXPECT_EQ(tokenizer.mergeRank().rankOf("h e"), 0);
    EXPECT_EQ(tokenizer.mergeRank().rankOf("he ll"), 2);
    EXPECT_EQ(tokenizer.mergeRank().rankOf("l l"), 7);
    EXPECT_FALSE(tokenizer.mergeRank().rankOf("#version: 0.2"));
}

TEST(ChatterboxNanoTokenizerEncode, AnEmptyAddedTokenNeverMatches) {
    harness::TempFolder folder("chatterbox-nano-tok");
    NanoFiles files;
    // An empty token would match at every position without using up any text; its id 50 must not
    // appear, while the other added token still works.
    files.added = {{"", 50}, {"<tag>", 100}};
    EXPECT_EQ(nanoTokenizer(folder, files).encode("he<tag>"), (NanoIds{5, 100}));
}

TEST(ChatterboxNanoTokenizerLoad, RefusesMalformedFilesNamingThem) {
    harness::TempFolder folder("chatterbox-nano-tok");
    const struct {
        const char* name;
        std::function<void(NanoFiles&)> change;
        const char* message;
    } cases[] = {
        {"vocab array", [](NanoFiles& f) { f.vocab = json::array({1}); }, "vocab.json: not an object"},
        {"vocab text id",
         [](NanoFiles& f) {
             f.vocab = {{"a", 1}, {"b", "2"}};
         },
         "vocab.json: non-integer id for 'b'"},
        {"vocab fraction",
         [](NanoFiles& f) {
             // 2.0 is a whole number but is written as a floating-point value, and the type is
             // what counts. The same holds for 1e2 below.
             f.vocab = {{"a", 2.0}};
         },
         "vocab.json: non-integer id for 'a'"},
        {"added array", [](NanoFiles& f) { f.added = json::array(); }, "added_tokens.json: not an object"},
        {"added fraction",
         [](NanoFiles& f) {
             f.added = {{"<x>", 1e2}};
         },
         "added_tokens.json: non-integer id for '<x>'"},
        {"merges not UTF-8", [](NanoFiles& f) { f.merges = "h e\n\xC3\n"; }, "merges.txt: not UTF-8 text"},
    };
    for (const auto& c : cases) {
        NanoFiles files;
        c.change(files);
        EXPECT_EQ(chatterbox_tests::malformedMessage([&] { nanoTokenizer(folder, files); }), c.message) << c.name;
    }
    // Files that do not exist give the file system's own error instead of the malformed-asset one.
    EXPECT_THROW(ChatterboxNanoTokenizer(folder / "none.json", folder / "none.txt", folder / "none2.json"),
                 std::filesystem::filesystem_error);
}

TEST(ChatterboxNanoTokenizerValidate, MessagesWithoutThePrefix) {
    harness::TempFolder folder("chatterbox-nano-tok");
    NanoFiles files;
    files.vocab = {{"a", 0}};
    files.added = {{"<x>", 5}};
    const auto tokenizer = nanoTokenizer(folder, files);
    // The limit is exclusive, and the vocabulary is checked as well as the added tokens: 0 refuses
    // even id 0, 5 accepts it but refuses the added 5, and 6 accepts both.
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { tokenizer.validate(0); }), "vocab id 0 for 'a' outside 0..<0");
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { tokenizer.validate(5); }),
              "added-token id 5 for '<x>' outside 0..<5");
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { tokenizer.validate(6); }), "no error");
    files.vocab = json::object();
    files.added = json::object();
    EXPECT_EQ(chatterbox_tests::malformedMessage([&] { nanoTokenizer(folder, files).validate(0); }),
              "no error");  // no [UNK] here
}

TEST(ChatterboxNanoTokenizerEncode, MergesOnlyTheLeftmostOccurrenceInAPass) {
    harness::TempFolder folder("chatterbox-nano-tok");
    NanoFiles files;
    files.vocab["heh"] = 20;
    files.merges = "he h\nh e\n";
    // In h e h e the pair "h e" occurs twice. Joining just the first gives he h e, where the
    // better-ranked "he h" now applies and leaves heh e, ids 20 and 2. Joining both at once would
    // give he he, ids 5 and 5.
    EXPECT_EQ(nanoTokenizer(folder, files).encode("hehe"), (NanoIds{20, 2}));
}
